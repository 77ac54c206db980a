#pragma once

#include "runtime/SmartBuffer.h"

#include <cstddef>
#include <cstdint>

struct SRC_STATE_tag;

namespace AudioUtils {
// Sample-rate and channel conversion of interleaved 16-bit PCM (1 or 2 channels; stereo is left,
// right). Different rates go through libsamplerate's best sinc converter on one mixed-down channel,
// kept from call to call as one continuous stream (it delays the stream by the filter's length);
// equal rates only convert channels. One thread at a time; work areas grow only for a larger buffer.
class Resampler
{
public:
    Resampler(int inRate, int inChannels, int outRate, int outChannels);
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
    virtual ~Resampler();

    // Converts count interleaved input samples and writes at most outCapacity samples (whole frames)
    // to out; answers the number of samples written, all channels counted. 0 when nothing was produced,
    // on a library failure, for null areas, for a converter built with a rate below 1 or a channel count
    // other than 1 or 2, and for equal formats. out may be in: input is read before anything is written
    // (mono to stereo at one rate writes from the end).
    size_t process(const short* in, size_t count, short* out, size_t outCapacity);

    // Output frames the converter still holds for input already given (its delay), by the running
    // totals of frames in and out; 0 without a rate conversion.
    size_t heldOutputFrames() const;

    int getInRate() const
    {
        return m_inRate;
    }
    int getInChannels() const
    {
        return m_inChannels;
    }
    int getOutRate() const
    {
        return m_outRate;
    }
    int getOutChannels() const
    {
        return m_outChannels;
    }

private:
    size_t convertChannels(const short* in, size_t count, short* out, size_t outCapacity) const;
    size_t convertRate(const short* in, size_t count, short* out, size_t outCapacity);

    double m_ratio = 0.0;
    SRC_STATE_tag* m_state = nullptr;
    int m_inRate;
    int m_inChannels;
    int m_outChannels;
    int m_outRate;
    SmartBuffer<float> m_inArea;
    SmartBuffer<float> m_outArea;
    uint64_t m_framesIn = 0;
    uint64_t m_framesOut = 0;
};
} // namespace AudioUtils
