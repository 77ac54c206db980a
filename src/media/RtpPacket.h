#pragma once

#include "runtime/IPooledPacket.h"
#include "runtime/SmartBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class IDecoder;

// A pooled RTP datagram: the wire bytes, and for received packets the PCM its decoder produced.
// Packets come from the engine's pool of RTP packets; the pool readies each one with initForUse.
// A locked datagram is never changed. A packet belongs to one user at a time and has no lock.
class RtpPacket : public IPooledPacket
{
public:
    // Room for the decoded PCM of one datagram, in samples: the size of the decoding scratch area.
    static constexpr size_t kPcmCapacitySamples = 40000;
    // A PCM area or datagram storage above these sizes is given back when the packet returns to its
    // pool; smaller ones stay for reuse, so a steady stream allocates nothing once warm.
    static constexpr size_t kKeptPcmSamples = 4096;
    static constexpr size_t kKeptDatagramBytes = 8192;

    RtpPacket() = default;
    ~RtpPacket() override = default;

    uint8_t* getBuffer() override;
    size_t getSize() override;
    // Replaces the datagram bytes with a copy; a locked datagram is left as is.
    void assignBuffer(const uint8_t* data, size_t length) override;
    // Transforms the whole datagram with the transformer (encrypting or decrypting as it is set up),
    // using scratch as work space. False without a transformer, when the transform yields nothing or
    // when the datagram is locked; the datagram is then unchanged.
    bool encrypt(Crypto::Transformer* transformer, SmartBuffer<uint8_t>* scratch) override;
    // Clears the decoded-PCM bookkeeping; the datagram storage and the PCM storage stay for reuse.
    void initForUse() override;
    // Gives back a PCM area above kKeptPcmSamples and datagram storage above kKeptDatagramBytes.
    void onReturnToPool() override;
    // The packet object, its datagram storage and its PCM area.
    size_t getHeldBytes() const override;

    // Copies a received datagram in: false (nothing changed) below 12 bytes or when locked.
    bool loadFrom(const uint8_t* data, size_t length);

    // Readies the datagram for buildHeader: sized 12 + payloadLength, plus 4 + extensionLength rounded
    // up to whole words when there is an extension, with the payload copied to its place. Earlier
    // bytes are not kept. False for a locked datagram, a missing payload or an extension longer than
    // the 16-bit word count can declare. The extension bytes are copied by buildHeader.
    bool buildSkeleton(const uint8_t* extension, size_t extensionLength, const uint8_t* payload, size_t payloadLength);
    // Writes the fixed header (version 2, no padding, no CSRC) and, with extensionLength above 0, the
    // extension header, body and zero padding, in front of the payload that buildSkeleton placed. Call
    // it after buildSkeleton with the same extension length. False for a payload type above 127, a
    // missing extension, or a datagram that buildSkeleton did not size for this extension.
    bool buildHeader(uint16_t payloadType, bool marker, uint32_t ssrc, uint16_t sequence, uint32_t timestamp,
                     const uint8_t* extension, size_t extensionLength, uint16_t extensionProfile);

    // Decodes the payload (up to any padding) and answers the samples produced (0 to
    // kPcmCapacitySamples). The decoder writes into a scratch area of kPcmCapacitySamples kept per
    // decoding thread; the packet keeps only the samples produced, in a PCM area grown to fit them. A
    // datagram that is not RTP, or no decoder, gives 0 without calling the decoder; a negative decoder
    // result counts as 0.
    size_t decodeToPcm(IDecoder* decoder);
    // Samples the packet's PCM area holds (0 before the first decode).
    size_t getPcmCapacity() const
    {
        return m_pcmCapacity;
    }
    // PCM areas made by all packets so far, and decoding scratch areas made by all threads so far
    // (memory accounting and tests).
    static uint64_t getPcmAreaAllocations();
    static uint64_t getScratchAreaAllocations();
    // Drops min(count, remaining) samples from the front of the decoded audio; answers how many.
    size_t trimPcmBuffer(size_t count);

    // Samples the last decode produced.
    size_t getPcmCount() const
    {
        return m_pcmCount;
    }
    // First decoded sample not yet consumed (null before the first decode).
    int16_t* getPcmReadPosition() const
    {
        return m_pcmReadPosition;
    }
    // Samples from the read position to the end of the decoded audio.
    size_t getPcmRemaining() const
    {
        return m_pcmRemaining;
    }

protected:
    SmartBuffer<uint8_t> m_datagram;
    // Grown to what a decode produced; given back on return to the pool when large.
    std::unique_ptr<int16_t[]> m_pcm;
    size_t m_pcmCapacity = 0;
    size_t m_pcmCount = 0;
    int16_t* m_pcmReadPosition = nullptr;
    size_t m_pcmRemaining = 0;
};
