#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Crypto {

// Our own MD5 (RFC 1321), independent of the crypto library: the discovery parsers need MD5
// even where the library's provider offers none. A context belongs to one thread at a time.
class MyMd5
{
public:
    struct Context
    {
        uint64_t size = 0;       // bytes fed so far
        uint32_t buffer[4] = {}; // state words A, B, C, D
        uint8_t input[64] = {};  // the block being filled
        uint8_t digest[16] = {}; // the result, after md5Finalize
    };

    static const uint32_t K[64];
    static const uint32_t S[64];
    static const uint8_t PADDING[64];

    static void md5Init(Context& context);
    static void md5Update(Context& context, const uint8_t* data, size_t length);
    static void md5Finalize(Context& context);
    // One compression of the state words with a block of sixteen little-endian words.
    static void md5Step(uint32_t* buffer, const uint32_t* input);
};

// The MD5 digest of the bytes as 32 upper-case hexadecimal characters.
std::string md5Digest(const void* data, size_t length);

} // namespace Crypto
