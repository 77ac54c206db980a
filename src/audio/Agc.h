#pragma once

#include "runtime/SmartBuffer.h"

#include <cstddef>

namespace AudioUtils {
// Automatic gain control of mono or interleaved stereo 16-bit PCM over the legacy WebRTC AGC, one
// instance per channel. Samples are fed in any amounts and come out, processed, in whole AGC frames
// (10 ms at 16000 Hz). One thread at a time; the work areas grow only for a larger buffer.
class Agc
{
public:
    // The legacy AGC's modes; the engine uses amAdaptiveDigital.
    enum AgcMode_t : int
    {
        amUnchanged = 0,
        amAdaptiveAnalog = 1,
        amAdaptiveDigital = 2,
        amFixedDigital = 3
    };

    Agc() = default;
    Agc(const Agc&) = delete;
    Agc& operator=(const Agc&) = delete;
    virtual ~Agc();

    // (Re)creates the instances. False for a rate other than 8000, 16000, 32000 or 48000 Hz, for a
    // channel count other than 1 or 2, or when the library refuses a setting; the Agc is then unusable
    // and its owner drops it. Processed samples not yet extracted are kept.
    bool initialize(int rate, int channels, AgcMode_t mode, int minLevel, int maxLevel, int compressionGainDb,
                    bool enableLimiter, int targetLevelDb);

    // Takes count interleaved samples in. Every whole frame collected is processed and queued for
    // extract; a frame the library fails on, and the later frames of the same call, are queued as they
    // came, so nothing is lost, repeated or held back for ever.
    void feed(const short* pcm, size_t count);

    // Moves up to count processed samples to out; answers how many.
    size_t extract(short* out, size_t count);

private:
    void release();
    static void dropFront(SmartBuffer<short>& buffer, size_t count);

    void* m_left = nullptr;
    void* m_right = nullptr;
    SmartBuffer<short> m_leftInput;
    SmartBuffer<short> m_rightInput;
    int m_channels = 0;
    size_t m_frameSize = 160;
    SmartBuffer<short> m_output;
    SmartBuffer<short> m_scratch;
};
} // namespace AudioUtils
