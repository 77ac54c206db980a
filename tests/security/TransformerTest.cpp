/*
 * Tests message encryption and decryption by round trips, against ciphertexts built with raw
 * OpenSSL calls, and with the openssl command. A message starts with a 16-byte IV, or with a
 * 2-byte index into an IV pool that both sides must have been given alike. Patterned keys and
 * messages go through run, which turns a refusal by the transformer into an empty vector. The
 * negative tests rely on that, and the round trips compare bytes.
 */
#include "security/Transformer.h"

#include "runtime/TextUtils.h"
#include "support/CapturingLogger.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
using Crypto::Transformer;
using TransformBytes = std::vector<uint8_t>;

// Gives 32 bytes, the 256 bits the factories are asked for. Byte i is start + 7i modulo 256, so
// makeKey(40) ends with 40 + 217 = 257, stored as 1. Keys from different starts differ at every
// position.
TransformBytes makeKey(uint8_t start)
{
    TransformBytes key(32);
    for (size_t i = 0; i < key.size(); ++i)
    {
        key[i] = static_cast<uint8_t>(start + i * 7);
    }
    return key;
}

// The odd step of 31 makes the first 256 bytes all different (5, 36, 67 and so on), so a shifted
// or misplaced piece shows up in a comparison. The same bytes also serve as IVs, pools and
// malformed messages.
TransformBytes makeMessage(size_t length)
{
    TransformBytes message(length);
    for (size_t i = 0; i < length; ++i)
    {
        message[i] = static_cast<uint8_t>(i * 31 + 5);
    }
    return message;
}

// transform is told no output capacity, so the buffer gets room for the input plus kMaxOverhead
// and is then cut to the count written. A return of 0 becomes an empty vector.
TransformBytes run(Transformer& transformer, const TransformBytes& in, size_t clearLength = 0)
{
    TransformBytes out(in.size() + Transformer::kMaxOverhead);
    const size_t written = transformer.transform(in.data(), in.size(), clearLength, out.data());
    out.resize(written);
    return out;
}

// A message made with raw EVP calls: the header given, then the ciphertext of plain under iv.
TransformBytes referenceMessage(Transformer::Algorithm_t algorithm, const TransformBytes& key, const uint8_t* iv,
                                const TransformBytes& header, const TransformBytes& plain)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* cipher = algorithm == Transformer::aAes256Cbc ? EVP_aes_256_cbc() : EVP_chacha20();
    TransformBytes out(header);
    // Spare room beyond the plaintext, of which CBC padding takes 1 to 16 bytes.
    out.resize(header.size() + plain.size() + 32);
    int written = 0;
    int finalWritten = 0;
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv));
    EXPECT_EQ(
        1, EVP_EncryptUpdate(ctx, out.data() + header.size(), &written, plain.data(), static_cast<int>(plain.size())));
    // CBC writes its padded last block here: 100 plaintext bytes give 96 from the update and 16
    // more now, so 112. ChaCha20 is a stream cipher and adds nothing.
    EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + header.size() + written, &finalWritten));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(header.size() + static_cast<size_t>(written + finalWritten));
    return out;
}

struct LengthCase
{
    Transformer::Algorithm_t algorithm;
    bool pool;
    size_t in;
    size_t out;
};

TEST(TransformerTest, OutputLengthsFollowHeaderAndPadding)
{
    const TransformBytes key = makeKey(1);
    const TransformBytes pool = makeMessage(40);
    // CBC padding adds at least one byte, so a full block gains another: 16 bytes become 32, plus
    // the 16-byte IV makes 48, and 1400 become 1408 + 16 = 1424. With a pool the header is 2
    // bytes, giving 34 for 16. ChaCha20 keeps the length, so 160 gives 176 or 162.
    const LengthCase cases[] = {
        {Transformer::aAes256Cbc, false, 0, 32},  {Transformer::aAes256Cbc, false, 15, 32},
        {Transformer::aAes256Cbc, false, 16, 48}, {Transformer::aAes256Cbc, false, 1400, 1424},
        {Transformer::aAes256Cbc, true, 0, 18},   {Transformer::aAes256Cbc, true, 15, 18},
        {Transformer::aAes256Cbc, true, 16, 34},  {Transformer::aChaCha20, false, 0, 16},
        {Transformer::aChaCha20, false, 1, 17},   {Transformer::aChaCha20, false, 160, 176},
        {Transformer::aChaCha20, true, 0, 2},     {Transformer::aChaCha20, true, 160, 162},
    };
    for (const LengthCase& c : cases)
    {
        SCOPED_TRACE("algorithm " + std::to_string(c.algorithm) + " pool " + std::to_string(c.pool) + " in " +
                     std::to_string(c.in));
        auto encryptor = Crypto::newEncryptor(c.algorithm, key.data(), 256);
        auto decryptor = Crypto::newDecryptor(c.algorithm, key.data(), 256);
        ASSERT_TRUE(encryptor && decryptor);
        if (c.pool)
        {
            ASSERT_TRUE(encryptor->setIvPool(pool.data(), pool.size()));
            ASSERT_TRUE(decryptor->setIvPool(pool.data(), pool.size()));
        }
        const TransformBytes plain = makeMessage(c.in);
        const TransformBytes cipher = run(*encryptor, plain);
        EXPECT_EQ(c.out, cipher.size());
        // For an empty plaintext a successful decryption would look the same as a refusal, both
        // being an empty vector.
        if (c.in > 0)
        {
            EXPECT_EQ(plain, run(*decryptor, cipher));
        }
    }
}

TEST(TransformerTest, RoundTripsInEveryModeWithClearPrefixAndReuse)
{
    const TransformBytes key = makeKey(9);
    const TransformBytes pool = makeMessage(8192 + 77);
    for (auto algorithm : {Transformer::aAes256Cbc, Transformer::aChaCha20})
    {
        for (bool withPool : {false, true})
        {
            SCOPED_TRACE("algorithm " + std::to_string(algorithm) + " pool " + std::to_string(withPool));
            auto encryptor = Crypto::newEncryptor(algorithm, key.data(), 256);
            auto decryptor = Crypto::newDecryptor(algorithm, key.data(), 256);
            ASSERT_TRUE(encryptor && decryptor);
            if (withPool)
            {
                encryptor->setIvPool(pool.data(), pool.size());
                decryptor->setIvPool(pool.data(), pool.size());
            }
            // The same objects serve many messages, including after a message that failed to decrypt.
            for (size_t length : {1u, 160u, 17u, 1400u, 33u})
            {
                const TransformBytes plain = makeMessage(length);
                // Lengths 160, 1400 and 33 leave their first 12 bytes unencrypted; 1 and 17 are
                // encrypted whole.
                const size_t clear = length > 20 ? 12 : 0;
                const TransformBytes cipher = run(*encryptor, plain, clear);
                ASSERT_FALSE(cipher.empty());
                const size_t header = withPool ? 2 : 16;
                EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + clear, cipher.begin() + header));
                EXPECT_EQ(plain, run(*decryptor, cipher, clear));
                // Cutting one byte leaves AES with a partial block, which cannot decrypt, while
                // ChaCha20 just has a byte less to work on. The result is ignored; what counts is
                // that the next length still round-trips.
                TransformBytes damaged(cipher.begin(), cipher.end() - 1);
                run(*decryptor, damaged, clear);
            }
        }
    }
}

// Object, key and plaintext are the same for both calls, so it is the fresh IV that has to set the
// outputs apart.
TEST(TransformerTest, RandomIvsMakeEveryMessageDifferent)
{
    const TransformBytes key = makeKey(3);
    auto encryptor = Crypto::newEncryptor(Transformer::aAes256Cbc, key.data(), 256);
    const TransformBytes plain = makeMessage(64);
    EXPECT_NE(run(*encryptor, plain), run(*encryptor, plain));
}

// A round trip would miss an error made alike on both sides, so here the ciphertext comes from
// OpenSSL directly. The iv serves twice, as the cipher's IV and as the message header.
TEST(TransformerTest, DecryptsWhatRawEvpMadeWithTheHeaderIv)
{
    const TransformBytes key = makeKey(11);
    const TransformBytes plain = makeMessage(100);
    const TransformBytes iv = makeMessage(16);
    for (auto algorithm : {Transformer::aAes256Cbc, Transformer::aChaCha20})
    {
        auto decryptor = Crypto::newDecryptor(algorithm, key.data(), 256);
        EXPECT_EQ(plain, run(*decryptor, referenceMessage(algorithm, key, iv.data(), iv, plain)));
    }
}

TEST(TransformerTest, PoolIndexSelectsAndWrapsTheIv)
{
    const TransformBytes key = makeKey(21);
    TransformBytes pool(20);
    for (size_t i = 0; i < pool.size(); ++i)
    {
        pool[i] = static_cast<uint8_t>(0xA0 + i);
    }
    const TransformBytes plain = makeMessage(40);
    // Works out the expected IV independently: 16 pool bytes from index on, wrapping at the end.
    // It returns by value, and the pointers taken from it below stay valid until the enclosing
    // expression has finished.
    auto ivAt = [&](size_t index) {
        TransformBytes iv(16);
        for (size_t i = 0; i < 16; ++i)
        {
            iv[i] = pool[(index + i) % pool.size()];
        }
        return iv;
    };
    for (auto algorithm : {Transformer::aAes256Cbc, Transformer::aChaCha20})
    {
        auto decryptor = Crypto::newDecryptor(algorithm, key.data(), 256);
        ASSERT_TRUE(decryptor->setIvPool(pool.data(), pool.size()));
        // Index 10 takes pool bytes 10..19 then 0..5.
        EXPECT_EQ(plain, run(*decryptor, referenceMessage(algorithm, key, ivAt(10).data(), {0, 10}, plain)));
        // Index 20 (the pool's length) takes bytes 0..15.
        EXPECT_EQ(plain, run(*decryptor, referenceMessage(algorithm, key, ivAt(0).data(), {0, 20}, plain)));
        // Index 21 lies beyond the pool.
        EXPECT_TRUE(run(*decryptor, referenceMessage(algorithm, key, ivAt(1).data(), {0, 21}, plain)).empty());
        // Big-endian: 0x0100 is 256, far beyond a 20-byte pool.
        EXPECT_TRUE(run(*decryptor, referenceMessage(algorithm, key, ivAt(0).data(), {1, 0}, plain)).empty());
    }
    auto encryptor = Crypto::newEncryptor(Transformer::aAes256Cbc, key.data(), 256);
    ASSERT_TRUE(encryptor->setIvPool(pool.data(), pool.size()));
    // Fifty messages sample the indexes the encryptor picks. With a 20-byte pool the high byte
    // must be 0 and the low byte at most 19, one less than the decryptor accepts.
    for (int i = 0; i < 50; ++i)
    {
        const TransformBytes cipher = run(*encryptor, plain);
        ASSERT_EQ(0, cipher[0]);
        ASSERT_LT(cipher[1], pool.size());
    }
    // 15 bytes cannot supply one 16-byte IV. The refusal must leave the earlier 20-byte pool in
    // place.
    EXPECT_FALSE(encryptor->setIvPool(pool.data(), 15));
    EXPECT_EQ(pool.size(), encryptor->getIvPoolLength());
}

TEST(TransformerTest, ShortDamagedOrWronglyKeyedMessages)
{
    const TransformBytes key = makeKey(5);
    const TransformBytes other = makeKey(6);
    auto aesDecryptor = Crypto::newDecryptor(Transformer::aAes256Cbc, key.data(), 256);
    // After the 16-byte IV come 15 and then 17 bytes, neither a whole number of AES blocks; 5
    // bytes do not even hold the IV.
    EXPECT_TRUE(run(*aesDecryptor, makeMessage(16 + 15)).empty());
    EXPECT_TRUE(run(*aesDecryptor, makeMessage(16 + 17)).empty());
    EXPECT_TRUE(run(*aesDecryptor, makeMessage(5)).empty());

    auto chachaDecryptor = Crypto::newDecryptor(Transformer::aChaCha20, key.data(), 256);
    // An IV with nothing after it gives an empty result, although encrypting an empty plaintext
    // produces just such a 16-byte message.
    EXPECT_TRUE(run(*chachaDecryptor, makeMessage(16)).empty());
    EXPECT_TRUE(run(*chachaDecryptor, makeMessage(15)).empty());

    // A wrong key: AES nearly always fails its padding, ChaCha20 cannot tell and returns the length.
    const TransformBytes plain = makeMessage(300);
    auto otherAes = Crypto::newEncryptor(Transformer::aAes256Cbc, other.data(), 256);
    int aesFailures = 0;
    // Fresh IVs make the 20 ciphertexts differ. A garbled last block ends in valid padding about
    // once in 256, so a few may pass, and the bound of 15 leaves room for five.
    for (int i = 0; i < 20; ++i)
    {
        aesFailures += run(*aesDecryptor, run(*otherAes, plain)).empty() ? 1 : 0;
    }
    EXPECT_GE(aesFailures, 15);
    auto otherChacha = Crypto::newEncryptor(Transformer::aChaCha20, other.data(), 256);
    const TransformBytes garbled = run(*chachaDecryptor, run(*otherChacha, plain));
    EXPECT_EQ(plain.size(), garbled.size());
    EXPECT_NE(plain, garbled);

    // A clear prefix longer than the message.
    EXPECT_TRUE(run(*chachaDecryptor, makeMessage(40), 41).empty());
}

// The 15-byte first source stops one short of an AES block, so a block has to span two sources,
// with an empty null one between them.
TEST(TransformerTest, EncryptSourcesIsOneMessageOfTheConcatenation)
{
    const TransformBytes key = makeKey(17);
    const TransformBytes header = makeMessage(15);
    const TransformBytes payload = makeMessage(333);
    TransformBytes joined(header);
    joined.insert(joined.end(), payload.begin(), payload.end());
    for (auto algorithm : {Transformer::aAes256Cbc, Transformer::aChaCha20})
    {
        auto encryptor = Crypto::newEncryptor(algorithm, key.data(), 256);
        auto decryptor = Crypto::newDecryptor(algorithm, key.data(), 256);
        const Transformer::_tagEncryptionSource_t sources[] = {
            {header.data(), header.size()}, {nullptr, 0}, {payload.data(), payload.size()}};
        TransformBytes out(joined.size() + Transformer::kMaxOverhead);
        const size_t written = encryptor->encryptSources(sources, 3, out.data());
        // Lengths are compared, not bytes, because the two encryptions use different random IVs.
        // For AES the 348 joined bytes pad to 352, and the IV makes 368.
        ASSERT_EQ(run(*encryptor, joined).size(), written);
        out.resize(written);
        EXPECT_EQ(joined, run(*decryptor, out));
    }
}

TEST(TransformerTest, RefusalsAreLogged)
{
    CapturedLog log;
    const TransformBytes key = makeKey(2);
    auto decryptor = Crypto::newDecryptor(Transformer::aAes256Cbc, key.data(), 256);
    const Transformer::_tagEncryptionSource_t source{key.data(), key.size()};
    TransformBytes out(128);
    EXPECT_EQ(0u, decryptor->encryptSources(&source, 1, out.data()));
    EXPECT_TRUE(log.contains("encryptSources called but this is a decryptor!", ILogger::lFatal));

    EXPECT_EQ(nullptr, Crypto::newEncryptor(Transformer::aAes256Cbc, key.data(), 128));
    EXPECT_EQ(nullptr, Crypto::newEncryptor(static_cast<Transformer::Algorithm_t>(3), key.data(), 256));
    EXPECT_EQ(nullptr, Crypto::newDecryptor(Transformer::aChaCha20, nullptr, 256));

    // A constructor cannot return null as the factories do, so a bad key length shows as mode
    // mNone, and later calls return 0.
    Transformer broken(Transformer::mEncrypt, Transformer::aAes256Cbc, key.data(), 255);
    EXPECT_EQ(Transformer::mNone, broken.getMode());
    EXPECT_EQ(0u, broken.transform(key.data(), key.size(), 0, out.data()));
    EXPECT_TRUE(log.contains("no crypto", ILogger::lFatal));
    EXPECT_EQ(0u, broken.encryptSources(&source, 1, out.data()));
}

// The message format is checked against the openssl command-line tool where it is installed.
std::string hex(const uint8_t* data, size_t length)
{
    return Utils::bytesToHexString(data, length);
}

TEST(TransformerTest, OpensslCommandDecryptsOurMessages)
{
    if (std::system("openssl version > /dev/null 2>&1") != 0)
    {
        GTEST_SKIP() << "openssl command not installed";
    }
    const TransformBytes key = makeKey(40);
    const TransformBytes plain = makeMessage(1000);
    char directory[] = "/tmp/transformerXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(directory));
    const std::string in = std::string(directory) + "/in";
    const std::string out = std::string(directory) + "/out";
    for (auto algorithm : {Transformer::aAes256Cbc, Transformer::aChaCha20})
    {
        auto encryptor = Crypto::newEncryptor(algorithm, key.data(), 256);
        const TransformBytes cipher = run(*encryptor, plain);
        {
            // The inner block closes the file, so its bytes are written out before the command
            // reads them.
            std::ofstream file(in, std::ios::binary);
            file.write(reinterpret_cast<const char*>(cipher.data() + 16),
                       static_cast<std::streamsize>(cipher.size() - 16));
        }
        // The command takes ciphertext without our header, so the file starts at byte 16 of the
        // message and the first 16 bytes go in as -iv. With -K the key is given directly, with no
        // password or salt involved.
        const std::string command = std::string("openssl enc -d ") +
                                    (algorithm == Transformer::aAes256Cbc ? "-aes-256-cbc" : "-chacha20") + " -K " +
                                    hex(key.data(), key.size()) + " -iv " + hex(cipher.data(), 16) + " -in " + in +
                                    " -out " + out + " 2>/dev/null";
        ASSERT_EQ(0, std::system(command.c_str())) << command;
        std::ifstream result(out, std::ios::binary);
        const TransformBytes decrypted((std::istreambuf_iterator<char>(result)), std::istreambuf_iterator<char>());
        EXPECT_EQ(plain, decrypted);
    }
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(directory);
}
} // namespace
