#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Bit strings for codecs whose frames are not whole bytes. Bit 7 of a byte is the first bit on the
// wire; frames follow one another without padding and zero bits fill the last byte. No lock: each
// codec owns its packer or unpacker.
class WirelineBuffer
{
public:
    WirelineBuffer() = default;
    WirelineBuffer(const WirelineBuffer&) = delete;
    WirelineBuffer& operator=(const WirelineBuffer&) = delete;
    virtual ~WirelineBuffer() = default;

    // Frees the area.
    virtual void clear();

    const uint8_t* data() const
    {
        return m_bytes.get();
    }
    // Bytes in the area.
    size_t length() const
    {
        return m_length;
    }

protected:
    std::unique_ptr<uint8_t[]> m_bytes;
    size_t m_length = 0;
};

class WirelineBitPacker : public WirelineBuffer
{
public:
    // Replaces the area by a zero-filled one of ceil(bits / 8) bytes and starts at its first byte.
    void allocate(size_t bits);
    // Zero-fills the area and starts again at its first byte.
    void reset();
    // Appends the count (1 to 8) most significant bits of value. Bits that would not fit the area are
    // dropped.
    void appendBits(uint8_t value, unsigned count);
    // Appends bits taken from consecutive bytes, most significant bit first: whole bytes while 8 or more
    // remain, then the top bits of the next byte.
    void appendBlock(const uint8_t* bytes, size_t bits);
    void clear() override;

    // Bits appended since the last allocate or reset.
    size_t bitsUsed() const
    {
        return m_current * 8 + (8 - m_freeBits);
    }

private:
    unsigned m_freeBits = 8;
    // Index of the byte being filled.
    size_t m_current = 0;
};

class WirelineBitUnpacker : public WirelineBuffer
{
public:
    // Copies the bytes into the area (replaced only when the length differs) and starts at the first bit.
    void assign(const uint8_t* bytes, size_t length);
    // The next count (1 to 8) bits as the most significant bits of a byte, the low bits zero. Bits past
    // the end read as zero.
    uint8_t pullBits(unsigned count);
    // True for 0 bits. False, with nothing pulled, when fewer than bits unread bits remain. Otherwise
    // writes the bits to consecutive bytes of out (ceil(bits / 8) of them), the rest in the top of the
    // last byte with its low bits zero.
    bool pullBlock(uint8_t* out, size_t bits);
    void clear() override;

    size_t bitsPulled() const
    {
        return m_pulled;
    }
    size_t bitsRemaining() const
    {
        return m_length * 8 - m_pulled;
    }

private:
    unsigned m_unreadBits = 0;
    uint8_t m_currentByte = 0;
    size_t m_pulled = 0;
};
