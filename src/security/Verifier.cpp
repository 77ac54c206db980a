/*
 * Checks a signature over data that arrives in pieces, using the public key from a certificate.
 * Calls run from open through add, in message order, to a single verify. The flag m_failed guards
 * this order: open clears it as its last step, and a failed add or any completed check sets it
 * again, so only another open makes the object usable.
 */
#include "security/Verifier.h"

#include "security/Certificates.h"

#include <openssl/err.h>

namespace Crypto {

bool Verifier::open(const std::string& certificateText)
{
    close();
    m_failed = true;
    if (!loadCertificateAndKeysFromBuffers(certificateText, std::string(), &m_certificate, &m_publicKey, nullptr,
                                           nullptr))
    {
        close();
        return false;
    }
    m_context.reset(EVP_MD_CTX_new());
    m_md = EVP_get_digestbyname("SHA256");
    if (!m_context || m_md == nullptr ||
        EVP_DigestVerifyInit(m_context.get(), nullptr, m_md, nullptr, m_publicKey.get()) != 1)
    {
        ERR_clear_error();
        close();
        return false;
    }
    m_failed = false;
    return true;
}

bool Verifier::add(const void* data, size_t length)
{
    if (!m_context || m_failed || (data == nullptr && length > 0))
    {
        // A refused piece spoils the whole run, because a signature checked without it would cover
        // different data.
        m_failed = true;
        return false;
    }
    if (EVP_DigestVerifyUpdate(m_context.get(), data, length) != 1)
    {
        ERR_clear_error();
        m_failed = true;
        return false;
    }
    return true;
}

bool Verifier::verify(const uint8_t* signature, size_t length)
{
    if (!m_context || m_failed || signature == nullptr || length == 0)
    {
        return false;
    }
    // Errors can come back as negative values, so only exactly 1 counts as a match.
    const bool matches = EVP_DigestVerifyFinal(m_context.get(), signature, length) == 1;
    // The context is spent: a second verify without a new open must not pass on stale state.
    m_failed = true;
    ERR_clear_error();
    return matches;
}

void Verifier::close()
{
    m_context.reset();
    m_publicKey.reset();
    m_certificate.reset();
    m_md = nullptr;
    m_failed = true;
}

} // namespace Crypto
