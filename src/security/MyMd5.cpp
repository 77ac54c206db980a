/*
 * Computes MD5 digests step by step over a caller-owned Context. md5Update keeps an unfinished
 * block in the context and sends full 64-byte blocks through stepBlock to md5Step, which mixes
 * them into the four state words. md5Finalize pushes padding and the message length along that
 * same path before it writes the digest. The calls must run in the order md5Init, md5Update as
 * often as needed, md5Finalize; md5Digest does the whole run for one buffer.
 */
#include "security/MyMd5.h"

#include "runtime/TextUtils.h"

#include <algorithm>
#include <cstring>

namespace Crypto {

const uint32_t MyMd5::K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Rotation per step, indexed like K. The values lie between 4 and 23, which keeps rotateLeft
// within its valid range.
const uint32_t MyMd5::S[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                               14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                               4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

// One 0x80 byte followed by zeros. It spans a full block because md5Finalize may need up to 64
// bytes of it.
const uint8_t MyMd5::PADDING[64] = {0x80};

namespace {

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit value.
uint32_t rotateLeft(uint32_t x, uint32_t n)
{
    return (x << n) | (x >> (32 - n));
}

// Built from single bytes, so neither the host's byte order nor the alignment of the pointer
// matters.
uint32_t readLittleEndian32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void stepBlock(uint32_t* state, const uint8_t* block)
{
    uint32_t words[16];
    for (size_t i = 0; i < 16; ++i)
    {
        words[i] = readLittleEndian32(block + i * 4);
    }
    MyMd5::md5Step(state, words);
}

} // namespace

void MyMd5::md5Init(Context& context)
{
    context.size = 0;
    context.buffer[0] = 0x67452301;
    context.buffer[1] = 0xefcdab89;
    context.buffer[2] = 0x98badcfe;
    context.buffer[3] = 0x10325476;
}

void MyMd5::md5Update(Context& context, const uint8_t* data, size_t length)
{
    // Example: with 50 bytes pending and 100 arriving, 14 complete the pending block, the next 64
    // are compressed in place and the last 22 are stored for later. The offset must be taken
    // before size grows.
    size_t offset = static_cast<size_t>(context.size % 64);
    context.size += length;
    size_t used = 0;
    if (offset > 0)
    {
        used = std::min(length, 64 - offset);
        std::memcpy(context.input + offset, data, used);
        if (offset + used < 64)
        {
            return;
        }
        stepBlock(context.buffer, context.input);
    }
    // Whole blocks are compressed straight from the caller's bytes.
    for (; length - used >= 64; used += 64)
    {
        stepBlock(context.buffer, data + used);
    }
    if (used < length)
    {
        std::memcpy(context.input, data + used, length - used);
    }
}

void MyMd5::md5Finalize(Context& context)
{
    // Taken before the padding goes in, since md5Update adds the padding to size as well.
    const uint64_t bitCount = context.size * 8;
    const size_t offset = static_cast<size_t>(context.size % 64);
    // Pads until 8 bytes are left in a block: offset 3 takes 53 bytes, while offset 60 has no room
    // for the length and takes 60, ending in the next block. The length bytes then complete that
    // block, so no input stays pending when the digest is read.
    const size_t paddingLength = offset < 56 ? 56 - offset : 56 + 64 - offset;
    md5Update(context, PADDING, paddingLength);

    uint8_t lengthBytes[8];
    for (size_t i = 0; i < 8; ++i)
    {
        lengthBytes[i] = static_cast<uint8_t>(bitCount >> (8 * i));
    }
    md5Update(context, lengthBytes, sizeof(lengthBytes));

    for (size_t i = 0; i < 4; ++i)
    {
        for (size_t j = 0; j < 4; ++j)
        {
            context.digest[i * 4 + j] = static_cast<uint8_t>(context.buffer[i] >> (8 * j));
        }
    }
}

namespace {
// One step: a += f(b, c, d) + K[i] + word, rotated, plus b; the words then shift one place.
template <typename F>
inline void md5Round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t i, uint32_t word, F f)
{
    // Must be computed before the assignments below, which overwrite its inputs from a to d in
    // turn.
    const uint32_t rotated = rotateLeft(a + f(b, c, d) + MyMd5::K[i] + word, MyMd5::S[i]);
    a = d;
    d = c;
    c = b;
    b = b + rotated;
}
} // namespace

void MyMd5::md5Step(uint32_t* buffer, const uint32_t* input)
{
    uint32_t a = buffer[0];
    uint32_t b = buffer[1];
    uint32_t c = buffer[2];
    uint32_t d = buffer[3];

    // Four rounds of sixteen steps with F, G, H and I; a round per loop lets the compiler unroll it.
    for (uint32_t i = 0; i < 16; ++i)
    {
        md5Round(a, b, c, d, i, input[i], [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); });
    }
    for (uint32_t i = 16; i < 32; ++i)
    {
        md5Round(a, b, c, d, i, input[(i * 5 + 1) % 16],
                 [](uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); });
    }
    for (uint32_t i = 32; i < 48; ++i)
    {
        md5Round(a, b, c, d, i, input[(i * 3 + 5) % 16], [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; });
    }
    for (uint32_t i = 48; i < 64; ++i)
    {
        md5Round(a, b, c, d, i, input[(i * 7) % 16], [](uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); });
    }

    // The block's result is added to the previous state rather than replacing it, which chains the
    // blocks together.
    buffer[0] += a;
    buffer[1] += b;
    buffer[2] += c;
    buffer[3] += d;
}

std::string md5Digest(const void* data, size_t length)
{
    MyMd5::Context context;
    MyMd5::md5Init(context);
    // A null pointer gives the digest of empty input, whatever the length says.
    if (data != nullptr)
    {
        MyMd5::md5Update(context, static_cast<const uint8_t*>(data), length);
    }
    MyMd5::md5Finalize(context);
    return Utils::bytesToHexString(context.digest, sizeof(context.digest));
}

} // namespace Crypto
