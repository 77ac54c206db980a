#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

// An owning byte buffer (data and length), as the certificate store hands bytes around (for
// example a PKCS#12 bundle). Movable, not copyable; one user at a time.
class ByteArray
{
public:
    ByteArray() = default;
    ByteArray(const void* data, size_t length)
    {
        assign(data, length);
    }
    ByteArray(ByteArray&&) = default;
    ByteArray& operator=(ByteArray&&) = default;
    ByteArray(const ByteArray&) = delete;
    ByteArray& operator=(const ByteArray&) = delete;

    // Replaces the contents with a copy of the bytes (none for a null source or length 0).
    void assign(const void* data, size_t length)
    {
        m_data.reset();
        m_length = 0;
        if (data != nullptr && length > 0)
        {
            m_data.reset(new uint8_t[length]);
            std::memcpy(m_data.get(), data, length);
            m_length = length;
        }
    }

    const uint8_t* data() const
    {
        return m_data.get();
    }
    size_t length() const
    {
        return m_length;
    }

private:
    std::unique_ptr<uint8_t[]> m_data;
    size_t m_length = 0;
};
