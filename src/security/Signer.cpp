/*
 * Feeds data piece by piece into an OpenSSL signing context and keeps the resulting signature as
 * bytes and as hexadecimal text. A successful open must come first, then add for each piece in
 * message order, then finalize. The context marks an open signer: close drops it, and add and
 * finalize refuse to work without it.
 */
#include "security/Signer.h"

#include "runtime/TextUtils.h"
#include "security/Certificates.h"

#include <openssl/err.h>

namespace Crypto {

bool Signer::open(const std::string& certificateText, const std::string& privateKeyText)
{
    // Closing leaves the two texts in place, so they are emptied separately; otherwise a failed
    // open could still show the previous signer's certificate and signature.
    close();
    m_certificatePem.clear();
    m_signatureHex.clear();
    if (!loadCertificateAndKeysFromBuffers(certificateText, privateKeyText, &m_certificate, nullptr, &m_privateKey,
                                           nullptr) ||
        !m_privateKey)
    {
        close();
        return false;
    }
    m_certificatePem = certificatesOnlyPem(certificateText);
    m_context.reset(EVP_MD_CTX_new());
    m_md = EVP_get_digestbyname("SHA256");
    if (!m_context || m_md == nullptr || EVP_DigestInit_ex(m_context.get(), m_md, nullptr) != 1 ||
        EVP_DigestSignInit(m_context.get(), nullptr, m_md, nullptr, m_privateKey.get()) != 1)
    {
        ERR_clear_error();
        close();
        return false;
    }
    return true;
}

bool Signer::add(const void* data, size_t length)
{
    if (!m_context || (data == nullptr && length > 0))
    {
        return false;
    }
    if (EVP_DigestSignUpdate(m_context.get(), data, length) != 1)
    {
        ERR_clear_error();
        return false;
    }
    return true;
}

bool Signer::finalize()
{
    if (!m_context)
    {
        return false;
    }
    size_t length = 0;
    // The first call has no buffer and yields the largest possible size; the second writes the
    // signature and sets length to the size used. An ECDSA P-256 signature may be announced as 72
    // bytes and take 70, which gives 140 hexadecimal digits.
    if (EVP_DigestSignFinal(m_context.get(), nullptr, &length) != 1 || length == 0)
    {
        ERR_clear_error();
        return false;
    }
    std::unique_ptr<uint8_t[]> signature(new uint8_t[length]);
    if (EVP_DigestSignFinal(m_context.get(), signature.get(), &length) != 1)
    {
        ERR_clear_error();
        return false;
    }
    m_signature = std::move(signature);
    m_signatureLength = length;
    m_signatureHex = Utils::bytesToHexString(m_signature.get(), m_signatureLength);
    return true;
}

void Signer::close()
{
    m_context.reset();
    m_privateKey.reset();
    m_certificate.reset();
    m_md = nullptr;
    m_signature.reset();
    m_signatureLength = 0;
}

} // namespace Crypto
