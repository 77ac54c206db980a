/*
 * Pins the AES keys derived from passwords and the byte pool stretched from a passphrase, where a
 * changed byte would break compatibility. Keys are compared with fixed answers and with the
 * openssl command. The pool is compared with modelPool, a second, plainer implementation in this
 * test, and with a fixed prefix. The rest covers which hex passwords are accepted, how a
 * certificate and key alter the pool, when a request is refused, and the wiping of the spare bytes
 * behind the pool.
 */
#include "security/KeyDerivation.h"

#include "runtime/TextUtils.h"
#include "support/CapturingLogger.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
using KdfBytes = std::vector<uint8_t>;

// The pointer must lead to at least 32 bytes, the size of an AES-256 key.
std::string keyHex(const uint8_t* key)
{
    return Utils::bytesToHexString(key, 32);
}

KdfBytes bytesOf(const std::string& text)
{
    return KdfBytes(text.begin(), text.end());
}

// Returns what the command printed, without trailing line ends. A pipe that can't be opened and a
// non-zero exit status both give an empty string, dropping partial output, so a caller can treat
// empty as "command not available".
std::string commandOutput(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
    {
        return output;
    }
    char buffer[256];
    // fgets takes at most 255 characters at a time, so longer lines arrive in pieces and are
    // joined here.
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
    {
        output += buffer;
    }
    if (pclose(pipe) != 0)
    {
        return std::string();
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
    {
        output.pop_back();
    }
    return output;
}

// The salt and iteration count are wire format: these answers must never change.
TEST(KeyDerivationTest, PasswordKeysArePinned)
{
    EXPECT_STREQ("5a94d571-1291-43fc-ab32-96d7e7dd91f8", Crypto::kDerivationSalt);
    EXPECT_STREQ("f198b0ab-0d18-4d21-9fa4-fd5e1d6f9340", Crypto::kPoolConstant);
    // The raw form takes a pointer and a length: a password of no bytes still yields a key, and
    // the case starting with 0x00 shows that a zero byte doesn't end the password.
    const struct
    {
        KdfBytes password;
        const char* key;
    } cases[] = {
        {KdfBytes(), "6A4645F49A400A48814DF18FAC15E9E6F7F9B2200F5C2D28488844105DD58ED1"},
        {bytesOf("password"), "5F47EBAB7E097CE6031A75F5A892453A065646D33C3101B9CCFB80470A97A8E0"},
        {KdfBytes{0x00, 0xFF, 0x7E}, "0951E7D577BB278E2C575B5586FA7DF4E954C730338CF0CCAFFE691D73710733"},
    };
    for (const auto& c : cases)
    {
        uint8_t key[32] = {};
        ASSERT_EQ(32u, Crypto::aesKeyFromPassword(c.password.data(), c.password.size(), key));
        EXPECT_EQ(c.key, keyHex(key));
    }
    std::unique_ptr<uint8_t[]> key;
    // These six digits, in mixed case, are the bytes 00 FF 7E of the third case, so the hex route
    // must reach the same key.
    ASSERT_TRUE(Crypto::aesKeyFromPasswordhexString("00ff7E", key));
    EXPECT_EQ(cases[2].key, keyHex(key.get()));
}

TEST(KeyDerivationTest, KeysMatchTheOpensslKdfCommand)
{
    // Asks OpenSSL for PBKDF2 with SHA-1, the same salt text, 15000 iterations and 32 bytes. The
    // command prints upper-case hex pairs joined by colons, which is why the key is formatted with
    // a separator below. Its error output is discarded; a failure shows as an empty answer and
    // skips the test.
    const std::string answer =
        commandOutput(std::string("openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt hexpass:C0FFEE00 -kdfopt salt:") +
                      Crypto::kDerivationSalt + " -kdfopt iter:15000 PBKDF2 2>/dev/null");
    if (answer.empty())
    {
        GTEST_SKIP() << "openssl kdf not available";
    }
    std::unique_ptr<uint8_t[]> key;
    ASSERT_TRUE(Crypto::aesKeyFromPasswordhexString("c0ffee00", key));
    EXPECT_EQ(answer, Utils::bytesToHexStringWithSep(key.get(), 32, ':'));
}

TEST(KeyDerivationTest, HexPasswordsAreCheckedAndCaseBlind)
{
    CapturedLog log;
    std::unique_ptr<uint8_t[]> key;
    // The cast gives the list one element type, since a bare nullptr next to string literals would
    // not deduce. "abc" has an odd number of digits; "12 4" has an even length, so it is the space
    // that gets it refused.
    for (const char* bad : {static_cast<const char*>(nullptr), "", "abc", "0g", "12 4", "zz"})
    {
        log.clear();
        EXPECT_FALSE(Crypto::aesKeyFromPasswordhexString(bad, key)) << (bad != nullptr ? bad : "null");
        EXPECT_TRUE(log.contains("crypto password size invalid", ILogger::lError));
        // The pointer is shared by all rounds, so this also shows that no refusal left a key
        // behind.
        EXPECT_EQ(nullptr, key.get());
    }
    std::unique_ptr<uint8_t[]> lower;
    std::unique_ptr<uint8_t[]> upper;
    ASSERT_TRUE(Crypto::aesKeyFromPasswordhexString("abcdef0123", lower));
    ASSERT_TRUE(Crypto::aesKeyFromPasswordhexString("ABCDEF0123", upper));
    EXPECT_EQ(0, std::memcmp(lower.get(), upper.get(), 32));
}

TEST(KeyDerivationTest, SniffTestAcceptsUpTo512HexDigits)
{
    // 512 digits stand for 256 bytes. Adding "bb" keeps the count even, so the length limit alone
    // can refuse it; adding "b" makes the count odd as well.
    const std::string digits512(512, 'a');
    EXPECT_TRUE(Crypto::doesCryptoPasswordPassSniffTest(digits512.c_str()));
    EXPECT_TRUE(Crypto::doesCryptoPasswordPassSniffTest("0A"));
    EXPECT_FALSE(Crypto::doesCryptoPasswordPassSniffTest((digits512 + "bb").c_str()));
    EXPECT_FALSE(Crypto::doesCryptoPasswordPassSniffTest((digits512 + "b").c_str()));
    EXPECT_FALSE(Crypto::doesCryptoPasswordPassSniffTest("abc"));
    EXPECT_FALSE(Crypto::doesCryptoPasswordPassSniffTest("0x"));
    EXPECT_FALSE(Crypto::doesCryptoPasswordPassSniffTest(""));
    EXPECT_FALSE(Crypto::doesCryptoPasswordPassSniffTest(nullptr));
}

// Copies the first count bytes of the result into a vector. A failed call is recorded as a test
// failure and gives an empty vector, so comparisons in the caller fail too instead of reading a
// null pointer.
KdfBytes pool(const std::string& seed, size_t count, const char* certificate = nullptr, const char* key = nullptr)
{
    std::unique_ptr<uint8_t[]> bytes;
    EXPECT_TRUE(Crypto::createRandomBytesFromPassphrase(reinterpret_cast<const uint8_t*>(seed.data()), seed.size(),
                                                        count, bytes, certificate, key));
    return bytes ? KdfBytes(bytes.get(), bytes.get() + count) : KdfBytes();
}

// The scratch past the pool held more of the same keystream: it is handed out wiped.
TEST(KeyDerivation, ThePoolsScratchTailIsWiped)
{
    const std::string seed = "scratch";
    // Pools of 1 and 100 bytes end inside a 16-byte cipher block, while 16384 is a whole number of
    // blocks.
    for (size_t count : {size_t{1}, size_t{100}, size_t{16384}})
    {
        std::unique_ptr<uint8_t[]> bytes;
        ASSERT_TRUE(Crypto::createRandomBytesFromPassphrase(reinterpret_cast<const uint8_t*>(seed.data()), seed.size(),
                                                            count, bytes, nullptr, nullptr));
        // Reads past the requested count, which relies on the buffer being allocated with
        // kPoolScratchBytes extra.
        const KdfBytes tail(bytes.get() + count, bytes.get() + count + Crypto::kPoolScratchBytes);
        EXPECT_EQ(KdfBytes(Crypto::kPoolScratchBytes, 0), tail) << count;
    }
}

// Compares up to the shorter length, so an empty vector counts as no difference and fails the
// "greater than" checks that use this.
size_t differingBytes(const KdfBytes& a, const KdfBytes& b)
{
    size_t differing = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    {
        differing += a[i] != b[i] ? 1 : 0;
    }
    return differing;
}

// The generator written out plainly: PBKDF2 key and stretched seed, then AES-256-ECB (no padding) over the
// stream of 511-byte inputs, each input being the previous output laid over the seed.
KdfBytes modelPool(const KdfBytes& seed, size_t count)
{
    // 36 is the length of the salt text, without its terminator.
    uint8_t key[32];
    EXPECT_EQ(1, PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(seed.data()), static_cast<int>(seed.size()),
                                        reinterpret_cast<const unsigned char*>(Crypto::kDerivationSalt), 36, 15000, 32,
                                        key));
    // The second derivation uses the same salt, but its password is the seed followed by the pool
    // constant, with 10000 iterations and 512 bytes of output.
    KdfBytes message(seed);
    message.insert(message.end(), Crypto::kPoolConstant, Crypto::kPoolConstant + 36);
    KdfBytes stretched(512);
    EXPECT_EQ(1, PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(message.data()), static_cast<int>(message.size()),
                                        reinterpret_cast<const unsigned char*>(Crypto::kDerivationSalt), 36, 10000, 512,
                                        stretched.data()));
    KdfBytes stream; // every byte handed to the cipher, in order
    KdfBytes output; // ECB of the whole blocks of the stream
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    while (output.size() < count)
    {
        // Each round feeds 511 bytes, one short of 32 blocks, so the block edges shift from round
        // to round. Round one yields 31 blocks (496 bytes) and leaves 15 bytes waiting; round two
        // brings the stream to 1022 bytes, which is 63 blocks, so 512 new bytes.
        stream.insert(stream.end(), stretched.begin(), stretched.begin() + 511);
        const size_t before = output.size();
        // ECB encrypts each block on its own and output is as long as the input used so far, so
        // output.size() is also the offset of the next block to read.
        while ((output.size() + 16) <= stream.size())
        {
            uint8_t block[16];
            int length = 0;
            EVP_EncryptUpdate(ctx, block, &length, stream.data() + output.size(), 16);
            output.insert(output.end(), block, block + 16);
        }
        // Lays this round's new output over the start of the stretched seed. That is 496 or 512
        // bytes, never more than the 512 there. After a round of 496 the last 16 bytes keep their
        // earlier value, and the next round reads 15 of them.
        std::copy(output.begin() + static_cast<long>(before), output.end(), stretched.begin());
    }
    EVP_CIPHER_CTX_free(ctx);
    // Rounds yield whole blocks, so the result can overshoot: for 5000 bytes, ten rounds give 5104
    // and the last 104 are cut off.
    output.resize(count);
    return output;
}

TEST(KeyDerivationTest, BytePoolMatchesThePlainModelAndIsPinned)
{
    const std::string seed = "a seed of the byte pool";
    const KdfBytes bytes = pool(seed, 5000);
    EXPECT_EQ(modelPool(bytesOf(seed), 5000), bytes);
    // The fixed prefix catches a change made to the generator and the model alike, which the
    // comparison above would miss.
    EXPECT_EQ("E19EF3821116CFD6DFA798CF7F6A07E3", Utils::bytesToHexString(bytes.data(), 16));
}

TEST(KeyDerivationTest, BytePoolIsDeterministicAndChangesWithEveryInput)
{
    const auto& first = TestCertificates::pki().leaf;
    const auto& second = TestCertificates::pki().ecLeaf;
    const std::string seed = "0123456789ABCDEF";
    const KdfBytes plain = pool(seed, 4096);
    ASSERT_EQ(4096u, plain.size());

    std::string changed = seed;
    changed[15] = 'E';
    // Unrelated byte streams agree at about one position in 256, roughly 16 of 4096, so some 4080
    // should differ. The limit of 4000 leaves room for chance.
    EXPECT_GT(differingBytes(plain, pool(changed, 4096)), 4000u);

    const KdfBytes withFirst = pool(seed, 4096, first.certificatePem.c_str(), first.keyPem.c_str());
    EXPECT_EQ(withFirst, pool(seed, 4096, first.certificatePem.c_str(), first.keyPem.c_str()));
    EXPECT_GT(differingBytes(plain, withFirst), 4000u);
    EXPECT_GT(differingBytes(withFirst, pool(seed, 4096, second.certificatePem.c_str(), second.keyPem.c_str())), 4000u);
    // The key alone changes the pool too (same certificate, another key).
    EXPECT_GT(differingBytes(withFirst, pool(seed, 4096, first.certificatePem.c_str(), second.keyPem.c_str())), 4000u);
    // A certificate without a key is not mixed in.
    EXPECT_EQ(plain, pool(seed, 4096, first.certificatePem.c_str(), ""));
}

TEST(KeyDerivationTest, BytePoolRefusesCertificatesThatDoNotLoad)
{
    const auto& pair = TestCertificates::pki().leaf;
    std::unique_ptr<uint8_t[]> bytes;
    const uint8_t seed[4] = {1, 2, 3, 4};
    EXPECT_FALSE(Crypto::createRandomBytesFromPassphrase(seed, sizeof(seed), 64, bytes, "not a certificate",
                                                         pair.keyPem.c_str()));
    EXPECT_FALSE(Crypto::createRandomBytesFromPassphrase(seed, sizeof(seed), 64, bytes, pair.certificatePem.c_str(),
                                                         "not a key"));
    // This has to come before the calls below, which succeed and may fill the pointer. Up to here
    // both refusals must have left it null.
    EXPECT_EQ(nullptr, bytes.get());
    // A count of 0 is a valid request. A null seed is accepted with length 0 but refused with
    // length 4, where there would be nothing to read.
    EXPECT_TRUE(Crypto::createRandomBytesFromPassphrase(seed, sizeof(seed), 0, bytes, nullptr, nullptr));
    EXPECT_TRUE(Crypto::createRandomBytesFromPassphrase(nullptr, 0, 16, bytes, nullptr, nullptr));
    EXPECT_FALSE(Crypto::createRandomBytesFromPassphrase(nullptr, 4, 16, bytes, nullptr, nullptr));
}
} // namespace
