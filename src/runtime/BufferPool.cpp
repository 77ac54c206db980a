/*
 * Hands out counted buffers from a free list and takes them back when their last reference goes.
 * allocate pops the newest buffer or makes one, then fills it; release trims it, then keeps or
 * deletes it.
 */
#include "runtime/BufferPool.h"

BufferPool::~BufferPool()
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (ReferencedBuffer* buffer : m_free)
    {
        delete buffer;
    }
    m_free.clear();
}

ReferencedBuffer* BufferPool::allocate(const uint8_t* data, size_t length)
{
    ReferencedBuffer* buffer = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_free.empty())
        {
            buffer = m_free.back();
            m_free.pop_back();
        }
    }
    if (buffer == nullptr)
    {
        // The buffer is given this pool so that its last release comes back here.
        buffer = new ReferencedBuffer(this);
    }
    // Emptied but not freed: the next datagram's source address fits the storage kept from the last.
    buffer->secondary().setLength(0);
    buffer->allocate(data, length);
    buffer->__add_a_reference();
    return buffer;
}

size_t BufferPool::freeCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_free.size();
}

void BufferPool::release(ReferencedBuffer* buffer)
{
    if (buffer->data().capacity() > m_maxKeptBytes && !buffer->data().isLocked())
    {
        buffer->data().append(nullptr, 0);
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_free.size() < m_maxFree)
        {
            m_free.push_back(buffer);
            return;
        }
    }
    // Reached when the list already holds m_maxFree buffers; with a limit of 0 every release ends
    // here.
    delete buffer;
}
