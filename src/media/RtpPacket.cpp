/*
 * Holds one RTP datagram together with the PCM samples decoded from it, for both directions of a
 * stream. Outgoing packets go through buildSkeleton, then buildHeader and, where wanted, encrypt,
 * which replaces the plain datagram. Incoming bytes enter through loadFrom, decodeToPcm turns the
 * payload into samples, and trimPcmBuffer consumes them from the front. Calls that would write the
 * datagram leave it alone while it is locked.
 */
#include "media/RtpPacket.h"

#include "audio/codecs/IDecoder.h"
#include "media/RtpUtils.h"
#include "security/Transformer.h"

#include <atomic>
#include <cstring>

namespace {
// Rounds up to a multiple of 4, the unit of RTP extension lengths: 5 gives 8, while 8 stays 8.
size_t roundUpToWord(size_t length)
{
    return (length + 3) & ~static_cast<size_t>(3);
}

// Relaxed order is enough for both counters, since no other data is published through them.
std::atomic<uint64_t> g_pcmAreaAllocations{0};
std::atomic<uint64_t> g_scratchAreaAllocations{0};

// One scratch area per decoding thread: decoders may write up to kPcmCapacitySamples whatever the
// payload, and only what they produced is kept with the packet.
int16_t* decodingScratch()
{
    // Allocated on a thread's first decode and freed when that thread ends, so concurrent decoders
    // never share it.
    thread_local std::unique_ptr<int16_t[]> scratch;
    if (!scratch)
    {
        scratch.reset(new int16_t[RtpPacket::kPcmCapacitySamples]);
        g_scratchAreaAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    return scratch.get();
}
} // namespace

uint64_t RtpPacket::getPcmAreaAllocations()
{
    return g_pcmAreaAllocations.load(std::memory_order_relaxed);
}

uint64_t RtpPacket::getScratchAreaAllocations()
{
    return g_scratchAreaAllocations.load(std::memory_order_relaxed);
}

uint8_t* RtpPacket::getBuffer()
{
    return m_datagram.data();
}

size_t RtpPacket::getSize()
{
    return m_datagram.length();
}

// Replaces the contents; null data leaves the datagram empty.
void RtpPacket::assignBuffer(const uint8_t* data, size_t length)
{
    if (m_datagram.isLocked())
    {
        return;
    }
    m_datagram.setLength(0);
    if (data != nullptr)
    {
        m_datagram.append(data, length);
    }
}

// Transforms into scratch and copies the result back, so a failed transform leaves the datagram as
// it was.
bool RtpPacket::encrypt(Crypto::Transformer* transformer, SmartBuffer<uint8_t>* scratch)
{
    if (transformer == nullptr || scratch == nullptr || m_datagram.isLocked())
    {
        return false;
    }
    const size_t size = m_datagram.length();
    scratch->append(nullptr, size + Crypto::Transformer::kMaxOverhead);
    if (scratch->data() == nullptr)
    {
        return false;
    }
    const size_t produced = transformer->transform(m_datagram.data(), size, 0, scratch->data());
    if (produced == 0)
    {
        return false;
    }
    scratch->setLength(produced);
    assignBuffer(scratch->data(), produced);
    return true;
}

void RtpPacket::initForUse()
{
    m_pcmCount = 0;
    m_pcmReadPosition = nullptr;
    m_pcmRemaining = 0;
}

// Keeps modest areas for reuse and drops a larger PCM area. The closing initForUse also clears the
// read position, which would otherwise point into freed memory.
void RtpPacket::onReturnToPool()
{
    if (m_pcmCapacity > kKeptPcmSamples)
    {
        m_pcm.reset();
        m_pcmCapacity = 0;
    }
    if (m_datagram.capacity() > kKeptDatagramBytes && !m_datagram.isLocked())
    {
        m_datagram.append(nullptr, 0);
    }
    initForUse();
}

// Counts capacities, not the lengths in use, so a nearly empty packet still reports what it
// retains.
size_t RtpPacket::getHeldBytes() const
{
    return sizeof(*this) + m_datagram.capacity() + m_pcmCapacity * sizeof(int16_t);
}

bool RtpPacket::loadFrom(const uint8_t* data, size_t length)
{
    if (data == nullptr || length < RtpUtils::kFixedHeaderSize || m_datagram.isLocked())
    {
        return false;
    }
    assignBuffer(data, length);
    return true;
}

// Places the payload behind the space its header will need and leaves that space unwritten. An
// extension of 5 bytes pads to 8, so the payload starts at 12 + 4 + 8 = 24.
bool RtpPacket::buildSkeleton(const uint8_t*, size_t extensionLength, const uint8_t* payload, size_t payloadLength)
{
    const size_t words = roundUpToWord(extensionLength) / 4;
    if (m_datagram.isLocked() || (payload == nullptr && payloadLength > 0) || words > 0xFFFF)
    {
        return false;
    }
    size_t offset = RtpUtils::kFixedHeaderSize;
    if (extensionLength > 0)
    {
        offset += RtpUtils::kExtensionHeaderSize + 4 * words;
    }
    const size_t size = offset + payloadLength;
    if (m_datagram.capacity() < size)
    {
        m_datagram.append(nullptr, size);
    }
    if (payloadLength > 0)
    {
        std::memcpy(m_datagram.data() + offset, payload, payloadLength);
    }
    m_datagram.setLength(size);
    return true;
}

// Needs the extension length given to buildSkeleton: a longer padded one would overwrite the start
// of the payload.
bool RtpPacket::buildHeader(uint16_t payloadType, bool marker, uint32_t ssrc, uint16_t sequence, uint32_t timestamp,
                            const uint8_t* extension, size_t extensionLength, uint16_t extensionProfile)
{
    const size_t padded = roundUpToWord(extensionLength);
    size_t headerSize = RtpUtils::kFixedHeaderSize;
    if (extensionLength > 0)
    {
        headerSize += RtpUtils::kExtensionHeaderSize + padded;
    }
    if (payloadType > 127 || (extension == nullptr && extensionLength > 0) || padded / 4 > 0xFFFF ||
        m_datagram.isLocked() || m_datagram.length() < headerSize)
    {
        return false;
    }
    uint8_t* out = m_datagram.data();
    // Zeroing first also clears the padding bytes after an extension that is not a multiple of 4.
    std::memset(out, 0, headerSize);
    out[0] = 0x80;
    out[1] = static_cast<uint8_t>(payloadType | (marker ? 0x80 : 0));
    RtpUtils::writeU16(out + 2, sequence);
    RtpUtils::writeU32(out + 4, timestamp);
    RtpUtils::writeU32(out + 8, ssrc);
    if (extensionLength > 0)
    {
        out[0] |= 0x10;
        RtpUtils::writeU16(out + 12, extensionProfile);
        // The length field counts 32-bit words without the extension's own 4-byte header: 5 bytes
        // give 2.
        RtpUtils::writeU16(out + 14, static_cast<uint16_t>(padded / 4));
        std::memcpy(out + 16, extension, extensionLength);
    }
    return true;
}

// Clears the sample counts first, so any failure leaves the packet with nothing to play, not with
// earlier samples.
size_t RtpPacket::decodeToPcm(IDecoder* decoder)
{
    m_pcmCount = 0;
    m_pcmRemaining = 0;
    m_pcmReadPosition = m_pcm.get();
    RtpUtils::_ParsedRtpHeader_t header;
    if (decoder == nullptr || !RtpUtils::parseRtpHeader(m_datagram.data(), m_datagram.length(), &header))
    {
        return 0;
    }
    int16_t* scratch = decodingScratch();
    const int32_t produced =
        decoder->decode(m_datagram.data() + header.payloadOffset, header.payloadLength, scratch, kPcmCapacitySamples);
    if (produced <= 0)
    {
        return 0;
    }
    const size_t count =
        static_cast<size_t>(produced) > kPcmCapacitySamples ? kPcmCapacitySamples : static_cast<size_t>(produced);
    // The area only grows here, so a reused packet allocates again only for a longer decode.
    if (m_pcmCapacity < count)
    {
        m_pcm.reset(new int16_t[count]);
        m_pcmCapacity = count;
        g_pcmAreaAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    std::memcpy(m_pcm.get(), scratch, count * sizeof(int16_t));
    // Set again because the area may just have been replaced.
    m_pcmReadPosition = m_pcm.get();
    m_pcmCount = count;
    m_pcmRemaining = count;
    return count;
}

// Moves the read position without shifting samples and answers how many went: asking for 200 with
// 160 left removes 160.
size_t RtpPacket::trimPcmBuffer(size_t count)
{
    const size_t removed = count < m_pcmRemaining ? count : m_pcmRemaining;
    m_pcmRemaining -= removed;
    if (m_pcmReadPosition != nullptr)
    {
        m_pcmReadPosition += removed;
    }
    return removed;
}
