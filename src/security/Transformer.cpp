/*
 * Encrypts and decrypts single messages with AES-256-CBC or ChaCha20 through one OpenSSL context
 * that keeps its key between messages. The constructor sets the mode last, so a mode other than
 * mNone means a ready context, and transform and encryptSources check it first. Encryption lets
 * beginEncryption pick the IV and write the header, then moves a cursor through out; decryption
 * reads that header back to rebuild the IV. The context and m_iv are overwritten for each message,
 * so calls on one object must not overlap.
 */
#include "security/Transformer.h"

#include "runtime/ILogger.h"
#include "security/CryptoErrors.h"
#include "security/Random.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace Crypto {

namespace {
const char* const kTag = "Crypto";

// A value outside the enum ends in null, which makes the constructor leave the transformer in
// mNone.
const EVP_CIPHER* cipherFor(Transformer::Algorithm_t algorithm)
{
    switch (algorithm)
    {
    case Transformer::aAes256Cbc:
        return EVP_aes_256_cbc();
    case Transformer::aChaCha20:
        return EVP_chacha20();
    }
    return nullptr;
}

// EVP lengths are ints: a message must fit one.
bool fitsInt(size_t length)
{
    // With a 32-bit int the limit is 2147483647 - 64 = 2147483583, so a length plus kMaxOverhead
    // still fits an int.
    return length <= static_cast<size_t>(std::numeric_limits<int>::max() - 64);
}
} // namespace

void Transformer::CipherCtxDeleter::operator()(EVP_CIPHER_CTX* ctx) const
{
    EVP_CIPHER_CTX_free(ctx);
}

Transformer::Transformer(Mode_t mode, Algorithm_t algorithm, const uint8_t* key, size_t keyBits)
    : m_algorithm(algorithm)
{
    const EVP_CIPHER* cipher = cipherFor(algorithm);
    if (cipher == nullptr || key == nullptr || keyBits != kKeyBytes * 8 || (mode != mEncrypt && mode != mDecrypt))
    {
        Log::e(kTag, "cannot set up a cipher: algorithm %d, mode %d, %zu key bits", static_cast<int>(algorithm),
               static_cast<int>(mode), keyBits);
        return;
    }
    m_ctx.reset(EVP_CIPHER_CTX_new());
    if (!m_ctx)
    {
        reportLastOpenSslError();
        return;
    }
    // Key and direction are set without an IV here; setIv supplies one before each message.
    const int ok = EVP_CipherInit_ex(m_ctx.get(), cipher, nullptr, key, nullptr, mode == mEncrypt ? 1 : 0);
    // The cipher reads an IV of its own length from m_iv, which holds 16 bytes, so a cipher with
    // other sizes must not get past this point.
    if (ok != 1 || EVP_CIPHER_CTX_get_key_length(m_ctx.get()) != static_cast<int>(kKeyBytes) ||
        EVP_CIPHER_CTX_get_iv_length(m_ctx.get()) != static_cast<int>(kIvSize))
    {
        reportLastOpenSslError();
        m_ctx.reset();
        return;
    }
    if (algorithm == aAes256Cbc && EVP_CIPHER_CTX_set_padding(m_ctx.get(), 1) != 1)
    {
        reportLastOpenSslError();
        m_ctx.reset();
        return;
    }
    m_mode = mode;
}

Transformer::~Transformer() = default;

// Setting or dropping a pool changes the header between 2 and 16 bytes. Both peers therefore have
// to switch at the same message, or decrypt takes the header for something else.
bool Transformer::setIvPool(const uint8_t* pool, size_t length)
{
    if (pool == nullptr || length == 0)
    {
        m_ivPool = nullptr;
        m_ivPoolLength = 0;
        return true;
    }
    // The second copy in ivFromPool relies on this minimum: with fewer than 16 bytes, the part
    // continued from the pool's start could run past its end.
    if (length < kIvSize)
    {
        return false;
    }
    m_ivPool = pool;
    m_ivPoolLength = length;
    return true;
}

void Transformer::ivFromPool(size_t index)
{
    // The IV runs on from the pool's start when it reaches the end; an index equal to the length is the start.
    index %= m_ivPoolLength;
    // With a pool of 100 bytes and index 90, 10 bytes come from offset 90 and the other 6 from the
    // start. Up to index 84 the IV lies in one piece and the second copy has length 0.
    const size_t first = std::min(kIvSize, m_ivPoolLength - index);
    std::memcpy(m_iv, m_ivPool + index, first);
    std::memcpy(m_iv + first, m_ivPool, kIvSize - first);
}

bool Transformer::setIv(const uint8_t* iv)
{
    // Cipher and key stay from construction; only the IV changes, so nothing is allocated per message.
    if (EVP_CipherInit_ex(m_ctx.get(), nullptr, nullptr, nullptr, iv, -1) != 1)
    {
        ERR_clear_error();
        return false;
    }
    return true;
}

size_t Transformer::beginEncryption(uint8_t* out)
{
    if (m_ivPool != nullptr)
    {
        // The index has to fall inside the pool: with 1000 bytes, a drawn 2500 becomes 500, sent
        // as the bytes 1 and 244. Being 16 bits wide, it can start an IV only within the first
        // 65536 bytes of a larger pool.
        uint16_t index = random16();
        if (index >= m_ivPoolLength)
        {
            index = static_cast<uint16_t>(index % m_ivPoolLength);
        }
        ivFromPool(index);
        out[0] = static_cast<uint8_t>(index >> 8);
        out[1] = static_cast<uint8_t>(index & 0xFF);
    }
    else
    {
        // A predictable IV would weaken CBC: no IV from a failed generator.
        if (randomBytes(m_iv, kIvSize) != 1)
        {
            return 0;
        }
        std::memcpy(out, m_iv, kIvSize);
    }
    // The header is 2 or 16 bytes long, so 0 is free to mean failure.
    return setIv(m_iv) ? headerSize() : 0;
}

size_t Transformer::transform(const uint8_t* in, size_t length, size_t clearLength, uint8_t* out)
{
    switch (m_mode)
    {
    case mEncrypt:
        return encrypt(in, length, clearLength, out);
    case mDecrypt:
        return decrypt(in, length, clearLength, out);
    case mNone:
        break;
    }
    Log::f(kTag, "no crypto");
    return 0;
}

// The clear prefix is part of length. With a random IV, 20 bytes of input and a clearLength of 4,
// AES writes a 16-byte header, 4 clear bytes and 32 bytes of ciphertext for the 16-byte body, 52
// in all.
size_t Transformer::encrypt(const uint8_t* in, size_t length, size_t clearLength, uint8_t* out)
{
    if (out == nullptr || (in == nullptr && length > 0) || clearLength > length || !fitsInt(length))
    {
        return 0;
    }
    const size_t header = beginEncryption(out);
    if (header == 0)
    {
        return 0;
    }
    uint8_t* cursor = out + header;
    if (clearLength > 0)
    {
        std::memcpy(cursor, in, clearLength);
        cursor += clearLength;
    }
    int written = 0;
    const int bodyLength = static_cast<int>(length - clearLength);
    // An empty body skips the update, since in may be null then; for AES the final call still
    // writes a whole block of padding.
    if (bodyLength > 0 && EVP_EncryptUpdate(m_ctx.get(), cursor, &written, in + clearLength, bodyLength) != 1)
    {
        ERR_clear_error();
        return 0;
    }
    cursor += written;
    int finalWritten = 0;
    if (EVP_EncryptFinal_ex(m_ctx.get(), cursor, &finalWritten) != 1)
    {
        ERR_clear_error();
        return 0;
    }
    cursor += finalWritten;
    return static_cast<size_t>(cursor - out);
}

size_t Transformer::decrypt(const uint8_t* in, size_t length, size_t clearLength, uint8_t* out)
{
    const size_t header = headerSize();
    // PKCS#7 pads even an empty plaintext to a full block, so an AES message has at least 16 bytes
    // of ciphertext; a ChaCha20 body may be empty.
    const size_t minimumBody = m_algorithm == aAes256Cbc ? 16 : 0;
    // clearLength is compared with length before the subtraction, which would otherwise wrap
    // around.
    if (in == nullptr || out == nullptr || !fitsInt(length) || clearLength > length ||
        length - clearLength < header + minimumBody)
    {
        return 0;
    }
    if (m_ivPool != nullptr)
    {
        const size_t index = (static_cast<size_t>(in[0]) << 8) | in[1];
        if (index > m_ivPoolLength)
        {
            return 0;
        }
        ivFromPool(index);
    }
    else
    {
        std::memcpy(m_iv, in, kIvSize);
    }
    if (!setIv(m_iv))
    {
        return 0;
    }
    if (clearLength > 0)
    {
        // The header is dropped from the result: the prefix moves to the start of out and the
        // plaintext follows it. The 52-byte message from the example at encrypt thus gives 4 + 16
        // = 20 bytes.
        std::memcpy(out, in + header, clearLength);
    }
    uint8_t* cursor = out + clearLength;
    const int bodyLength = static_cast<int>(length - header - clearLength);
    int written = 0;
    if (bodyLength > 0 && EVP_DecryptUpdate(m_ctx.get(), cursor, &written, in + header + clearLength, bodyLength) != 1)
    {
        ERR_clear_error();
        return 0;
    }
    cursor += written;
    int finalWritten = 0;
    // For AES the last block is held back until this call, which checks and strips the padding.
    // Earlier blocks are already in out by then, so its content counts only when the result is not
    // 0.
    if (EVP_DecryptFinal_ex(m_ctx.get(), cursor, &finalWritten) != 1)
    {
        // A padding error is the usual answer to a wrong key or a damaged message: not logged.
        ERR_clear_error();
        return 0;
    }
    cursor += finalWritten;
    return static_cast<size_t>(cursor - out);
}

size_t Transformer::encryptSources(const _tagEncryptionSource_t* sources, size_t count, uint8_t* out)
{
    if (m_mode != mEncrypt)
    {
        Log::f(kTag, "encryptSources called but this is a decryptor!");
        return 0;
    }
    if (out == nullptr || (sources == nullptr && count > 0))
    {
        return 0;
    }
    // The sources are checked before beginEncryption runs, so a call refused here leaves out
    // untouched.
    size_t total = 0;
    for (size_t i = 0; i < count; ++i)
    {
        if (sources[i].data == nullptr && sources[i].length > 0)
        {
            return 0;
        }
        total += sources[i].length;
        if (!fitsInt(total))
        {
            return 0;
        }
    }
    const size_t header = beginEncryption(out);
    if (header == 0)
    {
        return 0;
    }
    uint8_t* cursor = out + header;
    // The context carries incomplete blocks from one source to the next, so the split doesn't
    // affect the ciphertext. Two AES sources of 10 bytes write 0 and then 16 bytes, and the final
    // call adds the remaining 16.
    for (size_t i = 0; i < count; ++i)
    {
        if (sources[i].length == 0)
        {
            continue;
        }
        int written = 0;
        if (EVP_EncryptUpdate(m_ctx.get(), cursor, &written, sources[i].data, static_cast<int>(sources[i].length)) != 1)
        {
            ERR_clear_error();
            return 0;
        }
        cursor += written;
    }
    int finalWritten = 0;
    if (EVP_EncryptFinal_ex(m_ctx.get(), cursor, &finalWritten) != 1)
    {
        ERR_clear_error();
        return 0;
    }
    cursor += finalWritten;
    return static_cast<size_t>(cursor - out);
}

namespace {
std::unique_ptr<Transformer> makeTransformer(Transformer::Mode_t mode, Transformer::Algorithm_t algorithm,
                                             const uint8_t* key, size_t keyBits)
{
    auto transformer = std::make_unique<Transformer>(mode, algorithm, key, keyBits);
    // The constructor reports a failed setup only by staying in mNone, which is turned into null
    // here.
    if (transformer->getMode() != mode)
    {
        return nullptr;
    }
    return transformer;
}
} // namespace

std::unique_ptr<Transformer> newEncryptor(Transformer::Algorithm_t algorithm, const uint8_t* key, size_t keyBits)
{
    return makeTransformer(Transformer::mEncrypt, algorithm, key, keyBits);
}

std::unique_ptr<Transformer> newDecryptor(Transformer::Algorithm_t algorithm, const uint8_t* key, size_t keyBits)
{
    return makeTransformer(Transformer::mDecrypt, algorithm, key, keyBits);
}

} // namespace Crypto
