#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

// An owning, growable array of T (bytes, 16-bit samples, floats). Growth is exact: the capacity
// becomes precisely what the contents need, so callers that know the final size reserve first with
// append(nullptr, n). A locked buffer keeps its contents: append, setLength and reset do nothing.
// No lock: the owner serialises access.
template <typename T> class SmartBuffer
{
public:
    SmartBuffer() = default;
    SmartBuffer(const SmartBuffer&) = delete;
    SmartBuffer& operator=(const SmartBuffer&) = delete;
    virtual ~SmartBuffer() = default;

    // count is in elements.
    // - source and count > 0: appends a copy of the elements, growing the array to exactly what it needs;
    // - null source and count > 0: reserves; with less capacity than count the old contents are dropped
    //   (length 0) and a new array of exactly count elements becomes the storage;
    // - null source and count 0: frees the storage and clears the locked flag;
    // - source and count 0: nothing.
    void append(const T* source, size_t count)
    {
        if (m_locked)
        {
            return;
        }
        if (source == nullptr)
        {
            if (count == 0)
            {
                m_data.reset();
                m_capacity = 0;
                m_length = 0;
                m_locked = false;
            }
            else if (m_capacity < count)
            {
                m_data.reset(new T[count]);
                m_capacity = count;
                m_length = 0;
            }
            return;
        }
        if (count == 0)
        {
            return;
        }
        if (!m_data)
        {
            m_data.reset(new T[count]);
            m_capacity = count;
            m_length = 0;
        }
        else if (m_length + count > m_capacity)
        {
            // The source is copied before the old array goes: it may lie inside it.
            std::unique_ptr<T[]> grown(new T[m_length + count]);
            std::copy(m_data.get(), m_data.get() + m_length, grown.get());
            std::copy(source, source + count, grown.get() + m_length);
            m_data = std::move(grown);
            m_capacity = m_length + count;
            m_length += count;
            return;
        }
        std::copy(source, source + count, m_data.get() + m_length);
        m_length += count;
    }

    // Frees the storage (same as append(nullptr, 0)).
    void reset()
    {
        append(nullptr, 0);
    }

    // Sets the number of elements in use without writing any, for callers that fill the storage
    // themselves; limited to the capacity.
    void setLength(size_t length)
    {
        if (!m_locked)
        {
            m_length = std::min(length, m_capacity);
        }
    }

    // Takes ownership of an array the caller filled (length elements) and locks the buffer, which then
    // reports capacity and length equal to length. Ignored on a buffer that is already locked.
    void assignAndLock(std::unique_ptr<T[]> array, size_t length)
    {
        if (m_locked)
        {
            return;
        }
        m_data = std::move(array);
        m_capacity = m_data ? length : 0;
        m_length = m_capacity;
        m_locked = true;
    }

    T* data()
    {
        return m_data.get();
    }
    const T* data() const
    {
        return m_data.get();
    }
    size_t capacity() const
    {
        return m_capacity;
    }
    size_t length() const
    {
        return m_length;
    }
    bool isLocked() const
    {
        return m_locked;
    }

private:
    std::unique_ptr<T[]> m_data;
    size_t m_capacity = 0;
    size_t m_length = 0;
    bool m_locked = false;
};
