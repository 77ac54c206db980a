#pragma once

#include "audio/AudioClock.h"
#include "runtime/TextUtils.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace AudioUtils {
class Vad;

// The transmit gate: opens on speech and closes a hang time after it. In detector mode it follows a
// voice activity detector of its own; in energy mode it opens on a block of 80 samples louder than a
// multiple of the mean level of recent blocks. One thread at a time.
class AudioGate
{
public:
    // useVad: detector mode (mode 0, 8000 Hz, hang hangMs); otherwise energy mode with a history of
    // windowMax block levels, deciding once it holds windowMin. The clock times the hang.
    AudioGate(bool useVad, unsigned windowMin, unsigned windowMax, double coefficient, unsigned hangMs,
              TickNanosSource clock = systemTickNanos());
    AudioGate(const AudioGate&) = delete;
    AudioGate& operator=(const AudioGate&) = delete;
    virtual ~AudioGate();

    // Closed, hang timer stopped, level and threshold 0, history empty, detector reset.
    void restart();

    // Runs a buffer through the gate and answers whether it is open afterwards.
    bool process(const short* pcm, size_t count);

    bool isOpen() const
    {
        return m_open;
    }
    // Level (RMS) of the last block, and the threshold it was held against.
    double getLevel() const
    {
        return m_level;
    }
    double getThreshold() const
    {
        return m_threshold;
    }

private:
    struct VadRelease
    {
        void operator()(Vad* vad) const;
    };

    bool processEnergy(const short* pcm, size_t count);

    unsigned m_hangMs;
    unsigned m_windowMin;
    double m_coefficient;
    std::unique_ptr<Utils::RollingHistory<double>> m_history;
    bool m_open = false;
    uint64_t m_hangStartNanos = 0;
    bool m_hangRunning = false;
    double m_threshold = 0.0;
    double m_level = 0.0;
    std::unique_ptr<Vad, VadRelease> m_detector;
    TickNanosSource m_clock;
};
} // namespace AudioUtils
