#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace Crypto {

// One symmetric encryptor or decryptor (AES-256-CBC with PKCS#7 padding, or ChaCha20), keyed once and
// reused for every message: each message only re-initialises the cipher context with its IV.
//
// Message layout: a header (16 random IV bytes, or with an IV pool the 2-byte big-endian pool index),
// then the clear prefix copied unchanged, then the ciphertext. AES adds 1 to 16 padding bytes; ChaCha20
// keeps the length and authenticates nothing.
//
// A transformer belongs to one thread at a time. The IV pool is borrowed: its owner keeps it alive and
// unchanged for as long as the transformer uses it, and both peers set identical pools.
class Transformer
{
public:
    enum Mode_t : int
    {
        mNone = 0,
        mEncrypt = 1,
        mDecrypt = 2
    };

    enum Algorithm_t : int
    {
        aAes256Cbc = 1,
        aChaCha20 = 2
    };

    struct _tagEncryptionSource_t
    {
        const uint8_t* data;
        size_t length;
    };

    static constexpr size_t kIvSize = 16;
    static constexpr size_t kPoolIndexSize = 2;
    static constexpr size_t kKeyBytes = 32;
    // The most an encrypted message grows beyond its plaintext: an IV header and a full padding block.
    static constexpr size_t kMaxOverhead = 32;

    // Sets the cipher up for the mode; on failure (bad algorithm, mode, key or key length, or a library
    // failure, which is logged with tag "Crypto") the transformer stays in mNone.
    Transformer(Mode_t mode, Algorithm_t algorithm, const uint8_t* key, size_t keyBits);
    virtual ~Transformer();

    Transformer(const Transformer&) = delete;
    Transformer& operator=(const Transformer&) = delete;

    Mode_t getMode() const
    {
        return m_mode;
    }
    Algorithm_t getAlgorithm() const
    {
        return m_algorithm;
    }

    // Borrows length bytes of IV material; null or 0 goes back to random IVs in the header. A pool
    // shorter than one IV is refused (false) and leaves the previous setting.
    bool setIvPool(const uint8_t* pool, size_t length);
    const uint8_t* getIvPool() const
    {
        return m_ivPool;
    }
    size_t getIvPoolLength() const
    {
        return m_ivPoolLength;
    }

    // Encrypts (mode 1) or decrypts (mode 2) one message; returns the bytes written to out, 0 on failure.
    // Encrypting: out holds at least length + kMaxOverhead bytes. Decrypting: out holds at least length
    // bytes, and the result is clearLength + plaintext length. in and out must not overlap.
    size_t transform(const uint8_t* in, size_t length, size_t clearLength, uint8_t* out);

    // Encrypts the concatenation of the sources as one message without a clear prefix; out holds at
    // least the sum of the lengths + kMaxOverhead bytes. Encryptors only.
    size_t encryptSources(const _tagEncryptionSource_t* sources, size_t count, uint8_t* out);

private:
    // Chooses the IV, writes the header to out and re-initialises the cipher; returns the header size or 0.
    size_t beginEncryption(uint8_t* out);
    bool setIv(const uint8_t* iv);
    void ivFromPool(size_t index);
    size_t headerSize() const
    {
        return m_ivPool != nullptr ? kPoolIndexSize : kIvSize;
    }
    size_t encrypt(const uint8_t* in, size_t length, size_t clearLength, uint8_t* out);
    size_t decrypt(const uint8_t* in, size_t length, size_t clearLength, uint8_t* out);

    struct CipherCtxDeleter
    {
        void operator()(EVP_CIPHER_CTX* ctx) const;
    };

    Mode_t m_mode = mNone;
    Algorithm_t m_algorithm;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> m_ctx;
    const uint8_t* m_ivPool = nullptr;
    size_t m_ivPoolLength = 0;
    uint8_t m_iv[kIvSize] = {};
};

// A new transformer in mode 1 or 2; null when the cipher cannot be set up. keyBits is 256 (32-byte keys).
std::unique_ptr<Transformer> newEncryptor(Transformer::Algorithm_t algorithm, const uint8_t* key, size_t keyBits);
std::unique_ptr<Transformer> newDecryptor(Transformer::Algorithm_t algorithm, const uint8_t* key, size_t keyBits);

} // namespace Crypto
