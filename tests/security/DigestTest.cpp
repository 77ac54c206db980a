/*
 * Checks MD5 and SHA-256 digests against published vectors and against OpenSSL's one-shot digest
 * of the same bytes. Generated inputs have lengths around the 64-byte block edges and are fed both
 * whole and in chunks, so any fault in carrying a partial block from one update to the next shows
 * as a different digest. The other tests pin the MD5 tables, what the SHA-256 object reports
 * before and after finalize and close, and the reading back of hex text.
 */
#include "runtime/TextUtils.h"
#include "security/Digester.h"
#include "security/MyMd5.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The digests are written in lower case, as published. The code under test returns upper case, so
// the tests pass them through upper() before comparing.
struct KnownAnswer
{
    std::string input;
    const char* digest;
};

// Byte i is i * 31 + 7 modulo 256: 7 at index 0, 255 at index 8, 30 at index 9. As 31 is odd, the
// pattern repeats only after 256 bytes, so neighbouring 64-byte blocks differ and a skipped or
// repeated block changes the digest.
std::vector<uint8_t> patternBytes(size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
    {
        bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    return bytes;
}

// The library's own digest of the bytes, as upper-case text: the reference for lengths that
// have no published vector.
std::string libraryDigest(const EVP_MD* md, const std::vector<uint8_t>& bytes)
{
    // The buffer fits the largest digest OpenSSL has; the call sets length to the real size, 16
    // for MD5 and 32 for SHA-256.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(1, EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr));
    return Utils::bytesToHexString(out, length);
}

std::string upper(std::string text)
{
    for (char& c : text)
    {
        // std::toupper is undefined for negative values other than EOF, which a signed char could
        // hold, hence the cast to unsigned char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The last chunk is cut to what is left: 1000 bytes in chunks of 63 are 15 full chunks and one of
// 55. With no bytes the loop is skipped and finalize works on the fresh context. The chunk size
// must not be 0, or the offset would never advance.
std::string md5InChunks(const std::vector<uint8_t>& bytes, size_t chunk)
{
    Crypto::MyMd5::Context context;
    Crypto::MyMd5::md5Init(context);
    for (size_t offset = 0; offset < bytes.size(); offset += chunk)
    {
        Crypto::MyMd5::md5Update(context, bytes.data() + offset, std::min(chunk, bytes.size() - offset));
    }
    Crypto::MyMd5::md5Finalize(context);
    return Utils::bytesToHexString(context.digest, sizeof(context.digest));
}

// Same splitting as md5InChunks, through the SHA-256 object. Here open, add and finalize report
// success, and a false from any of them fails the calling test.
std::string sha256InChunks(const std::vector<uint8_t>& bytes, size_t chunk)
{
    Crypto::Digester digester;
    EXPECT_TRUE(digester.open());
    for (size_t offset = 0; offset < bytes.size(); offset += chunk)
    {
        EXPECT_TRUE(digester.add(bytes.data() + offset, std::min(chunk, bytes.size() - offset)));
    }
    EXPECT_TRUE(digester.finalize());
    return digester.getDigestHexString();
}

// Both digests append a 0x80 byte and an 8-byte length. So 55 is the longest input that still fits
// one block (55 + 1 + 8 = 64) and 56 needs a second; 119 and 120 are the same edge one block
// later. The others sit on or next to whole blocks, plus one long input.
const size_t kBoundaryLengths[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000};
// Small chunks fill a block over many updates, 63 and 65 shift the block edge with every update,
// 64 matches it, and 1000 takes the longest input in one piece.
const size_t kChunkSizes[] = {1, 3, 55, 63, 64, 65, 1000};

TEST(Md5, Rfc1321Vectors)
{
    const KnownAnswer vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const KnownAnswer& vector : vectors)
    {
        EXPECT_EQ(upper(vector.digest), Crypto::md5Digest(vector.input.data(), vector.input.size()))
            << "input '" << vector.input << "'";
    }
}

TEST(Md5, BlockBoundariesMatchTheLibraryInOneChunkOrMany)
{
    for (size_t length : kBoundaryLengths)
    {
        const std::vector<uint8_t> bytes = patternBytes(length);
        const std::string expected = libraryDigest(EVP_md5(), bytes);
        EXPECT_EQ(expected, Crypto::md5Digest(bytes.data(), bytes.size())) << "length " << length;
        for (size_t chunk : kChunkSizes)
        {
            EXPECT_EQ(expected, md5InChunks(bytes, chunk)) << "length " << length << " chunk " << chunk;
        }
    }
}

TEST(Md5, TablesAreTheStandardOnes)
{
    // K[i] is floor(abs(sin(i + 1)) * 2^32); spot checks at both ends and the padding block.
    EXPECT_EQ(0xd76aa478u, Crypto::MyMd5::K[0]);
    EXPECT_EQ(0xeb86d391u, Crypto::MyMd5::K[63]);
    EXPECT_EQ(7u, Crypto::MyMd5::S[0]);
    EXPECT_EQ(21u, Crypto::MyMd5::S[63]);
    // Padding is a single one bit followed by zeros, hence 0x80 and then 63 zero bytes. 64 bytes
    // are enough for the longest padding, needed when the message ends 56 bytes into a block.
    EXPECT_EQ(0x80, Crypto::MyMd5::PADDING[0]);
    for (size_t i = 1; i < 64; ++i)
    {
        EXPECT_EQ(0, Crypto::MyMd5::PADDING[i]);
    }
}

TEST(Sha256, KnownVectors)
{
    const KnownAnswer vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const KnownAnswer& vector : vectors)
    {
        Crypto::Digester digester;
        ASSERT_TRUE(digester.open());
        ASSERT_TRUE(digester.add(vector.input.data(), vector.input.size()));
        ASSERT_TRUE(digester.finalize());
        EXPECT_EQ(upper(vector.digest), digester.getDigestHexString()) << "input '" << vector.input << "'";
        EXPECT_EQ(32u, digester.getDigestSize());
    }
}

TEST(Sha256, BlockBoundariesMatchTheLibraryInOneChunkOrMany)
{
    for (size_t length : kBoundaryLengths)
    {
        const std::vector<uint8_t> bytes = patternBytes(length);
        const std::string expected = libraryDigest(EVP_sha256(), bytes);
        // The whole input goes in as one chunk. The maximum with 1 keeps the chunk size above 0
        // for length 0, and the explicit size_t is needed because the two arguments have different
        // types.
        EXPECT_EQ(expected, sha256InChunks(bytes, std::max<size_t>(length, 1))) << "length " << length;
        for (size_t chunk : kChunkSizes)
        {
            EXPECT_EQ(expected, sha256InChunks(bytes, chunk)) << "length " << length << " chunk " << chunk;
        }
    }
}

TEST(Sha256, DigesterStatesBeforeAndAfterFinalize)
{
    Crypto::Digester digester;
    EXPECT_FALSE(digester.add("x", 1)) << "not open";
    EXPECT_FALSE(digester.finalize()) << "not open";

    ASSERT_TRUE(digester.open());
    ASSERT_TRUE(digester.add("abc", 3));
    // Until finalize there is no result: size 0, a null pointer and no text, even though data was
    // added.
    EXPECT_EQ(0u, digester.getDigestSize());
    EXPECT_EQ(nullptr, digester.getDigest());
    EXPECT_EQ("", digester.getDigestHexString());

    ASSERT_TRUE(digester.finalize());
    ASSERT_NE(nullptr, digester.getDigest());
    // A copy of the text, so the comparison after close doesn't depend on the object's own
    // storage.
    const std::string text = digester.getDigestHexString();
    EXPECT_EQ(Utils::bytesToHexString(digester.getDigest(), 32), text);

    // Close frees the bytes but keeps the text; a fresh open starts over.
    digester.close();
    EXPECT_EQ(0u, digester.getDigestSize());
    EXPECT_EQ(nullptr, digester.getDigest());
    EXPECT_EQ(text, digester.getDigestHexString());
    ASSERT_TRUE(digester.open());
    EXPECT_EQ("", digester.getDigestHexString());
    // Nothing was added since the reopen, so this must be the digest of no input. Anything left
    // over from "abc" would give another value.
    ASSERT_TRUE(digester.finalize());
    EXPECT_EQ("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", digester.getDigestHexString());
}

TEST(HexText, DigestsAreUpperCaseAndReadBackInEitherCase)
{
    Crypto::Digester digester;
    ASSERT_TRUE(digester.open());
    ASSERT_TRUE(digester.add("abc", 3));
    ASSERT_TRUE(digester.finalize());
    const std::string text = digester.getDigestHexString();
    ASSERT_EQ(64u, text.size());
    EXPECT_EQ(upper(text), text);

    std::string lower = text;
    for (char& c : lower)
    {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string mixed = text;
    // Lowers the digits at even positions, the first of each pair, so the two digits of one byte
    // can differ in case.
    for (size_t i = 0; i < mixed.size(); i += 2)
    {
        mixed[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[i])));
    }
    for (const std::string& form : {text, lower, mixed})
    {
        // Declared inside the loop and zeroed, so bytes decoded from one form can't make the next
        // one pass.
        uint8_t bytes[32] = {};
        ASSERT_EQ(32u, Utils::hexStringToBytes(form.c_str(), bytes)) << form;
        EXPECT_EQ(0, std::memcmp(bytes, digester.getDigest(), 32)) << form;
    }
}

} // namespace
