/*
 * Fits a decoder's library format to the engine's internal one. A derived start calls
 * setUpConversion; its decode then asks implementationSamplesFitting how much it may decode, and
 * hands the samples to finishDecode for in-place conversion, or to finishDecodeFrom when they lie
 * in another area. Without a resampler the samples pass through unchanged.
 */
#include "audio/codecs/IDecoder.h"

#include "audio/Resampler.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

IDecoder::IDecoder() = default;

IDecoder::~IDecoder() = default;

void IDecoder::reset()
{}

void IDecoder::setUpConversion()
{
    // A restart keeps the converter that the first start made.
    if (getResampler() != nullptr)
    {
        return;
    }
    const int rate = getImplementationSamplingRate();
    const int channels = getImplementationChannels();
    if (rate != m_internalRate || channels != m_internalChannels)
    {
        createResampler(rate, channels, static_cast<int>(m_internalRate), static_cast<int>(m_internalChannels));
    }
}

size_t IDecoder::implementationSamplesFitting(size_t capacity)
{
    // Results are signed 32-bit counts.
    capacity = std::min<size_t>(capacity, INT32_MAX);
    if (getResampler() == nullptr)
    {
        return capacity;
    }
    const uint64_t in = static_cast<uint64_t>(std::max(1, getImplementationSamplingRate())) *
                        static_cast<uint64_t>(std::max(1, getImplementationChannels()));
    // At least 1 per factor, so that the division below cannot be by zero.
    const uint64_t out = static_cast<uint64_t>(std::max<int64_t>(1, m_internalRate)) *
                         static_cast<uint64_t>(std::max<int64_t>(1, m_internalChannels));
    // Room for 960 samples at 48000 Hz mono takes 960 x 8000 / 48000 = 160 samples at 8000 Hz.
    // With a library rate above the internal one the quotient exceeds capacity, and the cap
    // applies.
    const uint64_t fitting = static_cast<uint64_t>(capacity) * in / out;
    return static_cast<size_t>(std::min<uint64_t>(fitting, capacity));
}

int32_t IDecoder::finishDecode(short* pcm, size_t count, size_t capacity)
{
    size_t produced = count;
    if (getResampler() != nullptr)
    {
        produced = count == 0 ? 0 : getResampler()->process(pcm, count, pcm, capacity);
        if (produced == 0)
        {
            m_decodeStatus = dsConversionEmpty;
            return 0;
        }
    }
    return static_cast<int32_t>(std::min<size_t>(produced, INT32_MAX));
}

int32_t IDecoder::finishDecodeFrom(const short* decoded, size_t count, short* pcm, size_t capacity)
{
    capacity = std::min<size_t>(capacity, INT32_MAX);
    if (getResampler() == nullptr)
    {
        // Samples beyond capacity are dropped.
        const size_t copied = std::min(count, capacity);
        std::memcpy(pcm, decoded, copied * sizeof(short));
        return static_cast<int32_t>(copied);
    }
    const size_t produced = count == 0 ? 0 : getResampler()->process(decoded, count, pcm, capacity);
    if (produced == 0)
    {
        m_decodeStatus = dsConversionEmpty;
        return 0;
    }
    return static_cast<int32_t>(produced);
}
