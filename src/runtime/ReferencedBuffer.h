#pragma once

#include "runtime/ReferenceCountedObject.h"
#include "runtime/SmartBuffer.h"

#include <cstddef>
#include <cstdint>

class BufferPool;

// A reference-counted byte buffer that belongs to a BufferPool: the last release hands it back to
// the pool (keeping its storage) instead of freeing it. Besides the data area it has a second area in
// which datagram sources keep the sender's address (a 128-byte socket address; readers check for at
// least 17 bytes before reading an IPv4 address from it), and a time stamp. Only its pool creates and
// destroys it.
// The areas have no lock: whoever holds the buffer's references serialises access to them.
class ReferencedBuffer : public ReferenceCountedObject
{
public:
    // Replaces the data area's contents with length bytes from source and returns its storage. With a
    // null source the area gets room for length bytes and that length without any byte written (the
    // caller fills them in); a null source with length 0 frees the storage. A locked area is left as is.
    uint8_t* allocate(const uint8_t* source, size_t length);

    // Hands the buffer back to its pool.
    void deleteThis() override;

    SmartBuffer<uint8_t>& data()
    {
        return m_data;
    }
    const SmartBuffer<uint8_t>& data() const
    {
        return m_data;
    }
    SmartBuffer<uint8_t>& secondary()
    {
        return m_secondary;
    }
    const SmartBuffer<uint8_t>& secondary() const
    {
        return m_secondary;
    }
    BufferPool* getPool() const
    {
        return m_pool;
    }
    // A time its holder notes, in the holder's ms (a datagram's arrival); 0 until set, kept across reuse.
    void setStampMs(uint64_t ms)
    {
        m_stampMs = ms;
    }
    uint64_t getStampMs() const
    {
        return m_stampMs;
    }

private:
    friend class BufferPool;

    explicit ReferencedBuffer(BufferPool* pool) : m_pool(pool)
    {}
    ~ReferencedBuffer() override = default;

    BufferPool* const m_pool;
    SmartBuffer<uint8_t> m_data;
    SmartBuffer<uint8_t> m_secondary;
    uint64_t m_stampMs = 0;
};
