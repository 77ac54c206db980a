#include "audio/codecs/IEncoder.h"

#include "audio/Resampler.h"
#include "runtime/ILogger.h"

#include <algorithm>
#include <cstring>

IEncoder::IEncoder()
{
    m_cache.append(nullptr, kInitialCacheSamples);
}

IEncoder::~IEncoder() = default;

bool IEncoder::start()
{
    if (getResampler() != nullptr)
    {
        return true;
    }
    const int rate = getImplementationSamplingRate();
    const int channels = getImplementationChannels();
    if (rate != m_internalRate || channels != m_internalChannels)
    {
        createResampler(static_cast<int>(m_internalRate), static_cast<int>(m_internalChannels), rate, channels);
    }
    return true;
}

void IEncoder::reset()
{
    m_cache.setLength(0);
    m_converted.setLength(0);
}

void IEncoder::feed(const short* pcm, size_t count, AudioUtils::Vad::VadResult_t /*vad*/)
{
    if (pcm == nullptr || count == 0 || !isReady() || !canMakePackets())
    {
        return;
    }
    m_cache.append(pcm, count);
}

void IEncoder::setFramingMs(uint16_t ms)
{
    m_framingMs = ms;
    setMsPerBuffer(ms);
    m_refusalLogged = false;
}

uint16_t IEncoder::getFramingMs()
{
    return m_framingMs;
}

void IEncoder::setBlockCount(uint16_t count)
{
    m_blockCount = count;
}

uint16_t IEncoder::getBlockCount()
{
    return m_blockCount;
}

void IEncoder::setRtpTsMultiplier(uint16_t multiplier)
{
    m_rtpTsMultiplier = multiplier;
}

uint16_t IEncoder::getRtpTsMultiplier()
{
    return m_rtpTsMultiplier;
}

void IEncoder::shiftCache(size_t count)
{
    const size_t cached = m_cache.length();
    const size_t dropped = std::min(count, cached);
    if (dropped == 0)
    {
        return;
    }
    short* data = m_cache.data();
    std::memmove(data, data + dropped, (cached - dropped) * sizeof(short));
    m_cache.setLength(cached - dropped);
}

size_t IEncoder::packetSamples()
{
    const int rate = getSamplingRate();
    const int channels = getChannels();
    if (rate <= 0 || channels <= 0)
    {
        return 0;
    }
    return static_cast<size_t>(rate / 100) * static_cast<size_t>(channels) * (m_framingMs / 10u);
}

size_t IEncoder::implementationPacketSamples()
{
    const int rate = getImplementationSamplingRate();
    const int channels = getImplementationChannels();
    if (rate <= 0 || channels <= 0)
    {
        return 0;
    }
    return (m_framingMs / 10u) * static_cast<size_t>(channels) * static_cast<size_t>(rate / 100);
}

bool IEncoder::canMakePackets()
{
    if (packetSamples() == 0)
    {
        logRefusalOnce("framing makes no packet");
        return false;
    }
    if (largestPacketBytes() > std::min(maxPacketBytes(), kMaxEncodedBytes))
    {
        logRefusalOnce("packet would exceed the largest payload");
        return false;
    }
    return true;
}

void IEncoder::logRefusalOnce(const char* reason)
{
    if (m_refusalLogged)
    {
        return;
    }
    m_refusalLogged = true;
    Log::e(logTag(), "{%p} %s at %u ms (%zu bytes, at most %zu) - input discarded", static_cast<void*>(this), reason,
           static_cast<unsigned>(m_framingMs), largestPacketBytes(), std::min(maxPacketBytes(), kMaxEncodedBytes));
}

size_t IEncoder::convertFromCache(size_t count, const short** converted)
{
    if (getResampler() == nullptr)
    {
        *converted = m_cache.data();
        return count;
    }
    short* area = getResamplerOutput();
    *converted = area;
    return getResampler()->process(m_cache.data(), count, area, getResamplerOutputCapacity());
}

void IEncoder::abandonPacket(size_t consumed, size_t converted)
{
    Log::d(logTag(), "abandoned %zu samples due to resampling", converted);
    shiftCache(consumed);
}

const short* IEncoder::takeImplementationSamples(size_t needed)
{
    const size_t packet = packetSamples();
    if (getResampler() == nullptr)
    {
        return packet > 0 && m_cache.length() >= needed ? m_cache.data() : nullptr;
    }
    if (m_converted.length() == 0 && m_converted.capacity() < 2 * needed)
    {
        // Reserved once: a delayed converter leaves up to one packet's samples waiting besides a frame.
        m_converted.append(nullptr, 2 * needed);
    }
    while (packet > 0 && m_converted.length() < needed && m_cache.length() >= packet)
    {
        const size_t produced =
            getResampler()->process(m_cache.data(), packet, getResamplerOutput(), getResamplerOutputCapacity());
        m_converted.append(getResamplerOutput(), produced);
        shiftCache(packet);
    }
    return m_converted.length() >= needed ? m_converted.data() : nullptr;
}

void IEncoder::consumeImplementationSamples(size_t needed)
{
    if (getResampler() == nullptr)
    {
        shiftCache(needed);
        return;
    }
    const size_t kept = m_converted.length() - std::min(needed, m_converted.length());
    short* data = m_converted.data();
    std::memmove(data, data + (m_converted.length() - kept), kept * sizeof(short));
    m_converted.setLength(kept);
}
