#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The fuzz input read as a stream of fields; past its end every read answers zero or nothing.
class FuzzInput
{
public:
    FuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size)
    {}
    bool empty() const
    {
        return m_at >= m_size;
    }
    uint8_t u8()
    {
        return m_at < m_size ? m_data[m_at++] : 0;
    }
    uint16_t u16()
    {
        return static_cast<uint16_t>((u8() << 8) | u8());
    }
    uint32_t u32()
    {
        return (static_cast<uint32_t>(u16()) << 16) | u16();
    }
    // A length (two bytes, below limit), then up to that many bytes.
    std::vector<uint8_t> bytes(size_t limit)
    {
        const size_t length = u16() % limit;
        const size_t available = m_size - (m_at < m_size ? m_at : m_size);
        const size_t taken = length < available ? length : available;
        std::vector<uint8_t> out(m_data + m_at, m_data + m_at + taken);
        m_at += taken;
        return out;
    }
    std::string text(size_t limit)
    {
        const std::vector<uint8_t> b = bytes(limit);
        return std::string(b.begin(), b.end());
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};
