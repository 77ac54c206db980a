#include "runtime/ReferencedBuffer.h"

#include "runtime/BufferPool.h"

uint8_t* ReferencedBuffer::allocate(const uint8_t* source, size_t length)
{
    if (m_data.isLocked())
    {
        return m_data.data();
    }
    if (source == nullptr)
    {
        m_data.append(nullptr, length);
        m_data.setLength(length);
    }
    else
    {
        // Emptying keeps the storage, so a recycled buffer that is large enough does not reallocate.
        m_data.setLength(0);
        m_data.append(source, length);
    }
    return m_data.data();
}

void ReferencedBuffer::deleteThis()
{
    m_pool->release(this);
}
