#pragma once

#include "audio/AudioClock.h"
#include "runtime/ReferenceCountedObject.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

struct Fvad;

namespace AudioUtils {
// Voice activity detection over libfvad, with a speaking flag that outlasts the voice by a hang time.
// Shared by the engine and one microphone, so every operation takes the object's recursive mutex.
class Vad : public ReferenceCountedObject
{
public:
    // The per-buffer result handed along with captured audio.
    enum VadResult_t : int
    {
        vrNotUsed = 0,
        vrVoice = 2,
        vrNoVoice = 3
    };

    // libfvad's aggressiveness, 0 (least) to 3.
    enum AggressiveMode_t : int
    {
        amQuality = 0,
        amLowBitrate = 1,
        amAggressive = 2,
        amVeryAggressive = 3
    };

    // Creates the detector (mode 0, 8000 Hz) with a hang time of 15000 ms. The clock times the hang.
    explicit Vad(TickNanosSource clock = systemTickNanos());
    ~Vad() override;

    // Sets mode, then rate. A value the detector refuses is ignored and the previous one stays.
    void initialize(int rate, AggressiveMode_t mode);

    // Classifies a buffer of samples at the initialised rate (stereo is taken as one stream of
    // samples): vrVoice when whole frames with voice strictly outnumber frames without, else vrNoVoice.
    // Frames are 160 samples at 8000 and 16000 Hz and 10 ms at 32000 and 48000 Hz; a shorter tail is
    // ignored. A vrNoVoice while speaking runs the hang timer; vrVoice stops it.
    VadResult_t process(const short* pcm, size_t count);

    // Back to mode 0 and 8000 Hz with a fresh history; not speaking, hang timer stopped.
    void reset();

    void setHangTimeMs(unsigned hangMs);
    unsigned getHangTimeMs() const;

    // Applies the hang test once more (an expired hang clears the flag) and answers the speaking flag.
    bool checkSpeaking();

private:
    size_t frameSamples() const;
    void runHangTest(uint64_t now);

    Fvad* m_instance;
    mutable std::recursive_mutex m_lock;
    unsigned m_hangMs = 15000;
    bool m_speaking = false;
    uint64_t m_hangStartNanos = 0;
    bool m_hangRunning = false;
    int m_rate = 8000;
    TickNanosSource m_clock;
};
} // namespace AudioUtils
