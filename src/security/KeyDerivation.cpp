/*
 * Derives AES-256 keys from passwords and expands a seed into a reproducible pool of bytes. Each
 * derivation runs PBKDF2 through one helper with the same salt. The pool takes two of them: the
 * seed alone gives the cipher key, while the seed, a constant and optionally the certificate and
 * key in DER form give a 512-byte block. That block is encrypted over and over with AES-256-ECB,
 * the output going both into the pool and back into the block. The order and sizes of these steps
 * shape the result as much as the constants do.
 */
#include "security/KeyDerivation.h"

#include "runtime/ILogger.h"
#include "runtime/TextUtils.h"
#include "security/Certificates.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace Crypto {

// Fixed for ever: changing either breaks every key and IV pool shared with existing peers.
const char* const kDerivationSalt = "5a94d571-1291-43fc-ab32-96d7e7dd91f8";
const char* const kPoolConstant = "f198b0ab-0d18-4d21-9fa4-fd5e1d6f9340";

namespace {
const char* const kTag = "Crypto";
constexpr size_t kConstantLength = 36;
constexpr size_t kMaxSniffDigits = 512;
// The generator feeds 511 of the 512 seed bytes per update, so the ECB remainder walks from 15 down to 0.
constexpr size_t kPoolSeedBytes = 512;
constexpr size_t kPoolUpdateBytes = 511;

const uint8_t kEmpty[1] = {0};

bool pbkdf2(const uint8_t* password, size_t length, unsigned iterations, uint8_t* out, size_t outLength)
{
    // The library takes the length as an int, so a longer password would not survive the cast
    // below.
    if (length > static_cast<size_t>(std::numeric_limits<int>::max()))
    {
        return false;
    }
    const int ok = PKCS5_PBKDF2_HMAC_SHA1(
        reinterpret_cast<const char*>(password != nullptr ? password : kEmpty), static_cast<int>(length),
        reinterpret_cast<const unsigned char*>(kDerivationSalt), static_cast<int>(kConstantLength),
        static_cast<int>(iterations), static_cast<int>(outLength), out);
    if (ok != 1)
    {
        // Emptied so that a later OpenSSL report on this thread does not pick up this failure.
        ERR_clear_error();
        return false;
    }
    return true;
}

// Bytes that hold secrets are wiped before their memory goes back.
class SecretBytes
{
public:
    SecretBytes() = default;
    ~SecretBytes()
    {
        wipe();
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    void append(const uint8_t* data, size_t length)
    {
        m_bytes.insert(m_bytes.end(), data, data + length);
    }
    void resize(size_t length)
    {
        m_bytes.resize(length);
    }
    uint8_t* data()
    {
        return m_bytes.data();
    }
    size_t size() const
    {
        return m_bytes.size();
    }
    // Zeroes the contents but keeps the size, so it can run early and again from the destructor.
    void wipe()
    {
        if (!m_bytes.empty())
        {
            OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
        }
    }

private:
    std::vector<uint8_t> m_bytes;
};

struct CipherCtxDeleter
{
    void operator()(EVP_CIPHER_CTX* ctx) const
    {
        EVP_CIPHER_CTX_free(ctx);
    }
};

// Appends the DER encoding made by encode (i2d_X509, i2d_PrivateKey) when it succeeds and is not empty.
template <class Object, class Encoder> void appendDer(SecretBytes& message, Object* object, Encoder encode)
{
    // A null pointer makes the encoder allocate the buffer, which is therefore freed here, and
    // zeroed first since it may hold a private key.
    unsigned char* der = nullptr;
    const int length = encode(object, &der);
    if (length > 0 && der != nullptr)
    {
        message.append(der, static_cast<size_t>(length));
        OPENSSL_clear_free(der, static_cast<size_t>(length));
    }
    else
    {
        ERR_clear_error();
        OPENSSL_free(der);
    }
}

bool nonEmpty(const char* text)
{
    return text != nullptr && text[0] != 0;
}
} // namespace

size_t aesKeyFromPassword(const uint8_t* password, size_t length, uint8_t* key)
{
    if (key == nullptr || (password == nullptr && length > 0))
    {
        return 0;
    }
    return pbkdf2(password, length, kKeyIterations, key, kDerivedKeyBytes) ? kDerivedKeyBytes : 0;
}

bool aesKeyFromPasswordhexString(const char* text, std::unique_ptr<uint8_t[]>& keyOut)
{
    const size_t length = text != nullptr ? std::strlen(text) : 0;
    if (!Utils::isValidHexString(text, length))
    {
        Log::e(kTag, "crypto password size invalid");
        return false;
    }
    SecretBytes password;
    // Two digits make one byte: 64 digits give a 32-byte password.
    password.resize(length / 2);
    Utils::hexToBytesConstrained(text, length, password.data());
    std::unique_ptr<uint8_t[]> key(new (std::nothrow) uint8_t[kDerivedKeyBytes]);
    if (!key || aesKeyFromPassword(password.data(), password.size(), key.get()) != kDerivedKeyBytes)
    {
        Log::e(kTag, "PBKDF2 algorithm failed");
        return false;
    }
    keyOut = std::move(key);
    return true;
}

bool doesCryptoPasswordPassSniffTest(const char* text)
{
    if (text == nullptr)
    {
        return false;
    }
    // Scanning stops at 513 characters, so an overlong text is refused without being read to its
    // end.
    const size_t length = strnlen(text, kMaxSniffDigits + 1);
    return length <= kMaxSniffDigits && Utils::isValidHexString(text, length);
}

bool createRandomBytesFromPassphrase(const uint8_t* seed, size_t seedLength, size_t count,
                                     std::unique_ptr<uint8_t[]>& bytesOut, const char* certificateText,
                                     const char* privateKeyText)
{
    // The cap of 1073741823 bytes leaves room to add the scratch without overflow.
    if ((seed == nullptr && seedLength > 0) || count > static_cast<size_t>(std::numeric_limits<int>::max()) / 2)
    {
        return false;
    }
    if (count == 0)
    {
        bytesOut.reset();
        return true;
    }

    SecretBytes message;
    if (seedLength > 0)
    {
        message.append(seed, seedLength);
    }
    // The order is fixed as seed, constant, certificate, private key; another order gives another
    // pool.
    message.append(reinterpret_cast<const uint8_t*>(kPoolConstant), kConstantLength);
    if (nonEmpty(certificateText) && nonEmpty(privateKeyText))
    {
        X509Ptr certificate;
        PKeyPtr privateKey;
        std::string error;
        if (!loadCertificateAndKeysFromBuffers(certificateText, privateKeyText, &certificate, nullptr, &privateKey,
                                               &error))
        {
            return false;
        }
        appendDer(message, certificate.get(), i2d_X509);
        if (privateKey)
        {
            appendDer(message, privateKey.get(), i2d_PrivateKey);
        }
    }

    uint8_t key[kDerivedKeyBytes];
    // The cipher key depends on the seed alone; certificate and private key only affect the block
    // being encrypted.
    if (aesKeyFromPassword(seed, seedLength, key) != kDerivedKeyBytes)
    {
        return false;
    }
    SecretBytes stretched;
    stretched.resize(kPoolSeedBytes);
    const bool stretchedOk =
        pbkdf2(message.data(), message.size(), kPoolSeedIterations, stretched.data(), kPoolSeedBytes);
    message.wipe();
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    const bool cipherOk =
        stretchedOk && ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key, nullptr) == 1;
    OPENSSL_cleanse(key, sizeof(key));
    if (!cipherOk)
    {
        ERR_clear_error();
        return false;
    }

    // The scratch absorbs the overshoot: an update starts at count - 1 at the latest and writes up
    // to 512 bytes, and the final padding block adds 16, so writing ends by count + 527.
    std::unique_ptr<uint8_t[]> pool(new (std::nothrow) uint8_t[count + kPoolScratchBytes]);
    if (!pool)
    {
        return false;
    }
    // Every byte of the pool is key material: a failed pool is wiped before it is freed, and the
    // scratch tail beyond count before the pool is handed out.
    struct PoolWiper
    {
        std::unique_ptr<uint8_t[]>& pool;
        size_t bytes;
        ~PoolWiper()
        {
            if (pool)
            {
                OPENSSL_cleanse(pool.get(), bytes);
            }
        }
    } failedPoolWiper{pool, count + kPoolScratchBytes};
    size_t position = 0;
    // For count 600 the first update takes in 511 bytes and writes 31 blocks (496 bytes), holding
    // back 15; the second has 526 to work with and writes 512, so the loop ends at position 1008.
    while (position < count)
    {
        int produced = 0;
        if (EVP_EncryptUpdate(ctx.get(), pool.get() + position, &produced, stretched.data(),
                              static_cast<int>(kPoolUpdateBytes)) != 1)
        {
            ERR_clear_error();
            return false;
        }
        // The output becomes the next input. After a 496-byte update the last 16 bytes of the
        // block keep their earlier values, and 15 of those are fed in again.
        std::memcpy(stretched.data(), pool.get() + position, static_cast<size_t>(produced));
        position += static_cast<size_t>(produced);
    }
    int finalBytes = 0;
    // The padded last block lands at position, which is at or beyond count by now, so it never
    // enters the pool.
    if (EVP_EncryptFinal_ex(ctx.get(), pool.get() + position, &finalBytes) != 1)
    {
        ERR_clear_error();
        return false;
    }
    OPENSSL_cleanse(pool.get() + count, kPoolScratchBytes);
    // Moving empties pool, so failedPoolWiper finds nothing to wipe on the way out.
    bytesOut = std::move(pool);
    return true;
}

} // namespace Crypto
