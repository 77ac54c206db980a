/*
 * Collects engine-side samples until a derived encoder can take a packet's worth in its library's
 * format. feed appends to m_cache; takeImplementationSamples moves whole packets through the
 * resampler into m_converted, or serves m_cache directly when there is no resampler, and
 * consumeImplementationSamples then removes what was encoded. flush pads the end of a transmission
 * with silence so that the rest comes out. Framing sets the packet size, so changing it rebuilds
 * an existing converter.
 */
#include "audio/codecs/IEncoder.h"

#include "audio/Resampler.h"
#include "runtime/ILogger.h"

#include <algorithm>
#include <cstring>
#include <vector>

IEncoder::IEncoder()
{
    m_cache.append(nullptr, kInitialCacheSamples);
}

IEncoder::~IEncoder() = default;

bool IEncoder::start()
{
    // setUpConversion makes no such check itself; here a repeated start keeps the existing
    // converter.
    if (getResampler() == nullptr)
    {
        setUpConversion();
    }
    return true;
}

void IEncoder::setUpConversion()
{
    const int rate = getImplementationSamplingRate();
    const int channels = getImplementationChannels();
    if (rate != m_internalRate || channels != m_internalChannels)
    {
        createResampler(static_cast<int>(m_internalRate), static_cast<int>(m_internalChannels), rate, channels);
    }
}

void IEncoder::reset()
{
    m_cache.setLength(0);
    // Samples converted but not yet encoded go too; the converter itself is left as it is.
    m_converted.setLength(0);
    m_fedSinceFlush = false;
}

void IEncoder::feed(const short* pcm, size_t count, AudioUtils::Vad::VadResult_t /*vad*/)
{
    // Checked before anything is stored, so the cache cannot grow with samples that no packet
    // would use.
    if (pcm == nullptr || count == 0 || !isReady() || !canMakePackets())
    {
        return;
    }
    m_cache.append(pcm, count);
    m_fedSinceFlush = true;
}

bool IEncoder::flush()
{
    const size_t packet = packetSamples();
    if (!m_fedSinceFlush || packet == 0 || !isReady() || !canMakePackets())
    {
        return false;
    }
    // The padding below goes straight to m_cache and does not set this again, so a second flush
    // adds nothing.
    m_fedSinceFlush = false;
    const size_t cached = m_cache.length();
    // Rounded up to whole packets: 500 cached samples with packets of 960 give 960, while an empty
    // cache gives 0.
    size_t wanted = (cached + packet - 1) / packet * packet;
    if (const AudioUtils::Resampler* converter = getResampler())
    {
        // What the converter and the converted queue still hold, in engine-side samples; followed by one
        // more packet, since a conversion's output count may fall a sample short of its share.
        const int rate = getImplementationSamplingRate();
        const int channels = getImplementationChannels();
        if (rate > 0 && channels > 0 && m_internalRate > 0)
        {
            const uint64_t heldFrames =
                converter->heldOutputFrames() + m_converted.length() / static_cast<size_t>(channels);
            // Rounded up so that no held frame is left out: 50 frames at 8000 Hz become 300 at
            // 48000 Hz.
            const uint64_t engineFrames =
                (heldFrames * static_cast<uint64_t>(m_internalRate) + static_cast<uint64_t>(rate) - 1) /
                static_cast<uint64_t>(rate);
            const size_t engineSamples =
                static_cast<size_t>(engineFrames * static_cast<uint64_t>(std::max<int64_t>(m_internalChannels, 1)));
            // In the same mono example the 300 samples round up to 960 and one more packet
            // follows, so wanted is 960 + 960 + 960 = 2880 and 2380 zeros join the 500 cached.
            wanted += (engineSamples + packet - 1) / packet * packet + packet;
        }
    }
    if (wanted > cached)
    {
        // Once per transmission: a small allocation is fine here.
        const std::vector<short> silence(wanted - cached, 0);
        m_cache.append(silence.data(), silence.size());
    }
    return true;
}

void IEncoder::setFramingMs(uint16_t ms)
{
    m_framingMs = ms;
    setMsPerBuffer(ms);
    // Lets a refusal at the new framing be logged again.
    m_refusalLogged = false;
    if (getResampler() != nullptr)
    {
        // The conversion's output area holds one packet: a new framing after start needs a new one.
        cleanupResampler();
        // Converted samples still waiting are dropped, while m_cache keeps its unconverted ones.
        m_converted.setLength(0);
        setUpConversion();
    }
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
    // The two ranges overlap when more is kept than dropped, hence memmove.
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
    // 48000 Hz mono at 20 ms: 480 x 1 x 2 = 960. The framing counts in whole 10 ms steps, so 25 ms
    // gives the same as 20 and less than 10 ms gives 0.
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
    // G.711 at 8180 ms would need 818 x 80 = 65440 bytes, above the limit of 65411, and is
    // refused.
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

// Leaves the cache as it is: the caller must have count samples cached beforehand and drop them
// afterwards with shiftCache.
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
    // Each round takes a packet off the cache, so the loop ends even if the converter yields
    // nothing. If 960 samples give 150 of the 160 needed, the answer is null and the 150 wait;
    // another 160 later make 310.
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
    // With 310 queued and 160 needed, 150 are kept and move to the front for the next packet.
    const size_t kept = m_converted.length() - std::min(needed, m_converted.length());
    short* data = m_converted.data();
    std::memmove(data, data + (m_converted.length() - kept), kept * sizeof(short));
    m_converted.setLength(kept);
}
