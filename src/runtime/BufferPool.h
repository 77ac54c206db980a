#pragma once

#include "runtime/ReferencedBuffer.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// A pool of ReferencedBuffers. Released buffers go on a free list (last in, first out, no size limit)
// with their storage kept, so a steady flow of datagrams allocates nothing once the pool has grown to
// the working set. Allocation and release may happen on any thread; the mutex is held only while the
// list changes. Every buffer must have been released before the pool is destroyed.
class BufferPool
{
public:
    BufferPool() = default;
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

    mutable std::mutex m_lock;
    std::vector<ReferencedBuffer*> m_free;
};
