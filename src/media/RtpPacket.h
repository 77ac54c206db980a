#pragma once

#include "runtime/IPooledPacket.h"
#include "runtime/SmartBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// A pooled RTP datagram: the wire bytes, and for received packets the PCM its decoder produced.
// Packets come from the engine's pool of RTP packets; the pool readies each one with initForUse.
// A packet belongs to one user at a time and has no lock.
class RtpPacket : public IPooledPacket
{
public:
    // Room for the decoded PCM of one datagram, in samples.
    static constexpr size_t kPcmCapacitySamples = 40000;

    RtpPacket() = default;
    ~RtpPacket() override = default;

    uint8_t* getBuffer() override;
    size_t getSize() override;
    // Replaces the datagram bytes with a copy; a locked datagram is left as is.
    void assignBuffer(const uint8_t* data, size_t length) override;
    // No transformer is available to packets yet: always false, the datagram unchanged.
    bool encrypt(Crypto::Transformer* transformer, SmartBuffer<uint8_t>* scratch) override;
    // Clears the decoded-PCM bookkeeping; the datagram storage and the PCM storage stay for reuse.
    void initForUse() override;

protected:
    SmartBuffer<uint8_t> m_datagram;
    // Allocated on the first decode and kept for the packet's life.
    std::unique_ptr<int16_t[]> m_pcm;
    size_t m_pcmCount = 0;
    int16_t* m_pcmReadPosition = nullptr;
    size_t m_pcmRemaining = 0;
};
