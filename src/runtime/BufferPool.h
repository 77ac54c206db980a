#pragma once

#include "runtime/ReferencedBuffer.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// A pool of ReferencedBuffers. Released buffers go on a free list (last in, first out) with their storage
// kept, so a steady flow of datagrams allocates nothing once the pool has grown to the working set. The
// free list keeps at most maxFree buffers (one released beyond is deleted), and a data area above
// maxKeptBytes is freed on release, so memory falls back after a burst of large datagrams. Allocation and release may
// happen on any thread; the mutex is held only while the list changes. Every buffer must have been released before the
// pool is destroyed.
class BufferPool
{
public:
    static constexpr size_t kUnbounded = static_cast<size_t>(-1);

    explicit BufferPool(size_t maxFree = kUnbounded, size_t maxKeptBytes = kUnbounded)
        : m_maxFree(maxFree), m_maxKeptBytes(maxKeptBytes)
    {}
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;
    virtual ~BufferPool();

    // A buffer with count 1, an empty second area (its storage kept for reuse) and its data area set as
    // ReferencedBuffer::allocate(data, length) sets it.
    ReferencedBuffer* allocate(const uint8_t* data, size_t length);

    // Number of buffers waiting on the free list (diagnostics and tests).
    size_t freeCount() const;

private:
    friend class ReferencedBuffer;
    // Reached only through the buffer's deleteThis when its last reference goes.
    void release(ReferencedBuffer* buffer);

    const size_t m_maxFree;
    const size_t m_maxKeptBytes;
    mutable std::mutex m_lock;
    std::vector<ReferencedBuffer*> m_free;
};
