/*
 * Computes a SHA-256 digest piece by piece in an OpenSSL context that lives from open to close,
 * without which add and finalize return false.
 */
#include "security/Digester.h"

#include "runtime/TextUtils.h"
#include "security/CryptoErrors.h"

namespace Crypto {

bool Digester::open()
{
    close();
    // close leaves the text in place, so the earlier digest's text has to go here.
    m_digestHex.clear();
    m_context.reset(EVP_MD_CTX_new());
    if (!m_context || EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1)
    {
        reportLastOpenSslError();
        m_context.reset();
        return false;
    }
    return true;
}

bool Digester::add(const void* data, size_t length)
{
    // A null pointer is accepted with length 0 and leaves the digest unchanged.
    if (!m_context || (data == nullptr && length > 0))
    {
        return false;
    }
    if (EVP_DigestUpdate(m_context.get(), data, length) != 1)
    {
        reportLastOpenSslError();
        return false;
    }
    return true;
}

bool Digester::finalize()
{
    if (!m_context)
    {
        return false;
    }
    const int size = EVP_MD_get_size(EVP_sha256());
    if (size <= 0)
    {
        reportLastOpenSslError();
        return false;
    }
    std::unique_ptr<uint8_t[]> digest(new uint8_t[static_cast<size_t>(size)]);
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(m_context.get(), digest.get(), &written) != 1 || written != static_cast<unsigned int>(size))
    {
        reportLastOpenSslError();
        return false;
    }
    // Members change only past the last failure check; the 32 bytes then become 64 digits.
    m_digest = std::move(digest);
    m_digestSize = written;
    m_digestHex = Utils::bytesToHexString(m_digest.get(), m_digestSize);
    return true;
}

void Digester::close()
{
    m_context.reset();
    m_digest.reset();
    m_digestSize = 0;
}

} // namespace Crypto
