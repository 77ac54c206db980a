/*
 * Carries raw 16-bit samples as the payload, at the engine's own rate and channel count. The
 * encoder copies one packet's worth from the cache and then shifts it out; the decoder copies
 * whole samples into the caller's buffer and leaves the rest to finishDecode(). There is no codec
 * state, so both stop() methods are empty.
 */
#include "audio/codecs/Pcm.h"

#include <algorithm>
#include <cstring>

// Payloads are the samples' bytes as they lie in memory, which must be little-endian for peers.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "PCM payloads are copied in host byte order");

PcmEncoder::PcmEncoder()
{
    setFramingMs(20);
    setRtpTsMultiplier(8);
}

PcmEncoder::~PcmEncoder() = default;

bool PcmEncoder::start()
{
    return IEncoder::start();
}

void PcmEncoder::stop()
{}

size_t PcmEncoder::largestPacketBytes()
{
    return packetSamples() * sizeof(short);
}

size_t PcmEncoder::extract(uint8_t* out, size_t* samples)
{
    *samples = 0;
    const size_t needed = packetSamples();
    if (!canMakePackets() || m_cache.length() < needed)
    {
        return 0;
    }
    const size_t bytes = needed * sizeof(short);
    // The copy must precede shiftCache(), which drops these samples; out needs
    // largestPacketBytes() of room.
    std::memcpy(out, m_cache.data(), bytes);
    shiftCache(needed);
    *samples = needed;
    return bytes;
}

int PcmEncoder::getImplementationSamplingRate()
{
    return static_cast<int>(m_internalRate);
}

int PcmEncoder::getImplementationChannels()
{
    return static_cast<int>(m_internalChannels);
}

double PcmEncoder::getSmoothingTxMs()
{
    return m_framingMs;
}

PcmDecoder::PcmDecoder() = default;

PcmDecoder::~PcmDecoder() = default;

bool PcmDecoder::start()
{
    setUpConversion();
    return true;
}

void PcmDecoder::stop()
{}

int32_t PcmDecoder::decode(const uint8_t* payload, size_t length, short* pcm, size_t capacity)
{
    m_decodeStatus = dsOk;
    if (payload == nullptr || pcm == nullptr)
    {
        return 0;
    }
    // Whole samples only: 641 bytes give 320, and the odd byte is ignored. Samples beyond what the
    // buffer takes are dropped.
    const size_t count = std::min(length / sizeof(short), implementationSamplesFitting(capacity));
    if (count == 0)
    {
        return 0;
    }
    // A byte copy also works when the payload is not aligned for short.
    std::memcpy(pcm, payload, count * sizeof(short));
    return finishDecode(pcm, count, capacity);
}

int PcmDecoder::getImplementationSamplingRate()
{
    return static_cast<int>(m_internalRate);
}

int PcmDecoder::getImplementationChannels()
{
    return static_cast<int>(m_internalChannels);
}
