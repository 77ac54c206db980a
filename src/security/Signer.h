#pragma once

#include "security/OpenSslHolders.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Crypto {

// SHA-256 signatures made with the private key of a certificate (RSA PKCS#1 v1.5 or ECDSA, as the
// key implies), incrementally. The certificate's dates and chain are not checked. One object
// belongs to one thread at a time; close and open again to reuse it.
class Signer
{
public:
    Signer() = default;
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;
    virtual ~Signer() = default;

    // Texts are PEM or certificate references. Keeps the certificates of the resolved certificate
    // text, re-encoded from their parsed form: whatever else the text held (a private key in a
    // combined file) never leaves through getCertificatePem.
    bool open(const std::string& certificateText, const std::string& privateKeyText);
    bool add(const void* data, size_t length);
    bool finalize();

    const std::string& getCertificatePem() const
    {
        return m_certificatePem;
    }
    // Upper-case hexadecimal, empty before finalize.
    const std::string& getSignatureHexString() const
    {
        return m_signatureHex;
    }

    // Frees key, certificate, context and signature bytes; the two texts stay.
    void close();

private:
    X509Ptr m_certificate;
    PKeyPtr m_privateKey;
    MdCtxPtr m_context;
    const EVP_MD* m_md = nullptr;
    std::unique_ptr<uint8_t[]> m_signature;
    size_t m_signatureLength = 0;
    std::string m_certificatePem;
    std::string m_signatureHex;
};

} // namespace Crypto
