#pragma once

#include "runtime/IPooledPacket.h"
#include "runtime/SmartBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// A pooled packet of plain bytes (blobs, presence announcements, raw and discovery datagrams). Its
// storage only grows, and a recycled packet keeps storage and size until the next assignBuffer.
// A packet belongs to one user at a time and has no lock.
class BlobPacket : public IPooledPacket
{
public:
    // Extra room given whenever the storage grows, so that similar sizes reuse it.
    static constexpr size_t kGrowthSlack = 512;

    BlobPacket() = default;
    ~BlobPacket() override = default;

    uint8_t* getBuffer() override;
    size_t getSize() override;
    // Replaces the bytes with a copy; a null source or a length of 0 changes nothing.
    void assignBuffer(const uint8_t* data, size_t length) override;
    // Transforms the bytes with the transformer (encrypting or decrypting as it is set up), using
    // scratch as work space. False without a transformer or when the transform yields nothing; the
    // bytes are then unchanged.
    bool encrypt(Crypto::Transformer* transformer, SmartBuffer<uint8_t>* scratch) override;
    // Nothing to ready: the contents stay until replaced.
    void initForUse() override;

    // Replaces the bytes with a copy (length 0 empties the packet); false only for a null source with
    // a length above 0.
    bool loadFrom(const uint8_t* data, size_t length);
    // The same with the concatenation of two byte runs (a header and what follows it).
    bool loadFrom(const uint8_t* first, size_t firstLength, const uint8_t* second, size_t secondLength);

    size_t getCapacity() const
    {
        return m_capacity;
    }

protected:
    std::unique_ptr<uint8_t[]> m_storage;
    size_t m_size = 0;
    size_t m_capacity = 0;
};
