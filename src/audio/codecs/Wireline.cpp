/*
 * Writes and reads bit strings through a cursor that moves along one owned byte area. The packer
 * ORs bits into a zeroed area, so allocate has to come before the first append, and reset before
 * the area is filled again. The unpacker keeps its own copy of the input and shifts the current
 * byte left as bits leave it. Both block methods go through the single-byte ones, so a block may
 * start at any bit position.
 */
#include "audio/codecs/Wireline.h"

#include <cstring>

void WirelineBuffer::clear()
{
    m_bytes.reset();
    m_length = 0;
}

void WirelineBitPacker::allocate(size_t bits)
{
    m_length = (bits + 7) / 8;
    m_bytes = m_length > 0 ? std::make_unique<uint8_t[]>(m_length) : nullptr;
    m_current = 0;
    m_freeBits = 8;
}

void WirelineBitPacker::reset()
{
    if (m_length > 0)
    {
        std::memset(m_bytes.get(), 0, m_length);
    }
    m_current = 0;
    m_freeBits = 8;
}

void WirelineBitPacker::appendBits(uint8_t value, unsigned count)
{
    if (count == 0 || count > 8)
    {
        return;
    }
    // Only the top count bits take part.
    value = static_cast<uint8_t>(value & static_cast<uint8_t>(0xFF << (8 - count)));
    // With 3 bits free, appending the 5 bits 10110 puts 101 at the low end of this byte and 10 at
    // the top of the next. A full or unallocated area ends the loop, which drops the rest.
    while (count > 0 && m_current < m_length)
    {
        const unsigned taken = count < m_freeBits ? count : m_freeBits;
        // The first `taken` bits of value go right after the bits already used in the current byte.
        m_bytes[m_current] = static_cast<uint8_t>(m_bytes[m_current] | (value >> (8 - m_freeBits)));
        value = static_cast<uint8_t>(value << taken);
        count -= taken;
        m_freeBits -= taken;
        if (m_freeBits == 0)
        {
            ++m_current;
            m_freeBits = 8;
        }
    }
}

void WirelineBitPacker::appendBlock(const uint8_t* bytes, size_t bits)
{
    if (bytes == nullptr)
    {
        return;
    }
    size_t at = 0;
    while (bits >= 8)
    {
        appendBits(bytes[at++], 8);
        bits -= 8;
    }
    // Tested so that a block of whole bytes does not read one byte past the caller's data.
    if (bits > 0)
    {
        appendBits(bytes[at], static_cast<unsigned>(bits));
    }
}

void WirelineBitPacker::clear()
{
    WirelineBuffer::clear();
    m_current = 0;
    m_freeBits = 8;
}

void WirelineBitUnpacker::assign(const uint8_t* bytes, size_t length)
{
    if (bytes == nullptr)
    {
        length = 0;
    }
    if (length != m_length)
    {
        m_bytes = length > 0 ? std::make_unique<uint8_t[]>(length) : nullptr;
        m_length = length;
    }
    if (length > 0)
    {
        std::memcpy(m_bytes.get(), bytes, length);
    }
    m_pulled = 0;
    m_unreadBits = 0;
    m_currentByte = 0;
}

uint8_t WirelineBitUnpacker::pullBits(unsigned count)
{
    if (count == 0 || count > 8)
    {
        return 0;
    }
    unsigned result = 0;
    unsigned wanted = count;
    while (wanted > 0)
    {
        if (m_unreadBits == 0)
        {
            // With no unread bits left, m_pulled is a multiple of 8, so the division gives the
            // index of the next byte.
            const size_t next = m_pulled / 8;
            if (next >= m_length)
            {
                break;
            }
            m_currentByte = m_bytes[next];
            m_unreadBits = 8;
        }
        const unsigned taken = wanted < m_unreadBits ? wanted : m_unreadBits;
        // The unread bits sit at the top of m_currentByte.
        result = (result << taken) | (static_cast<unsigned>(m_currentByte) >> (8 - taken));
        m_currentByte = static_cast<uint8_t>(m_currentByte << taken);
        m_unreadBits -= taken;
        m_pulled += taken;
        wanted -= taken;
    }
    // Missing bits past the end count as zero.
    result <<= wanted;
    // Left-aligns the result: the 3 bits 101 come back as 10100000, the form appendBits takes.
    return static_cast<uint8_t>(result << (8 - count));
}

bool WirelineBitUnpacker::pullBlock(uint8_t* out, size_t bits)
{
    if (bits == 0)
    {
        return true;
    }
    // Checked up front because pullBits would fill a shortfall with zeros and report nothing.
    if (out == nullptr || bitsRemaining() < bits)
    {
        return false;
    }
    size_t at = 0;
    while (bits >= 8)
    {
        out[at++] = pullBits(8);
        bits -= 8;
    }
    if (bits > 0)
    {
        out[at] = pullBits(static_cast<unsigned>(bits));
    }
    return true;
}

void WirelineBitUnpacker::clear()
{
    WirelineBuffer::clear();
    m_pulled = 0;
    m_unreadBits = 0;
    m_currentByte = 0;
}
