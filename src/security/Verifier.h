#pragma once

#include "security/OpenSslHolders.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Crypto {

// Checks SHA-256 signatures with the public key of a certificate, incrementally. The certificate's
// dates and chain are not checked. One object belongs to one thread at a time.
class Verifier
{
public:
    Verifier() = default;
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;
    virtual ~Verifier() = default;

    // The text is PEM or a certificate reference.
    bool open(const std::string& certificateText);
    bool add(const void* data, size_t length);
    // True only when the signature matches everything fed since open; false after a failed open or add.
    bool verify(const uint8_t* signature, size_t length);
    void close();

private:
    X509Ptr m_certificate;
    PKeyPtr m_publicKey;
    MdCtxPtr m_context;
    const EVP_MD* m_md = nullptr;
    bool m_failed = false;
};

} // namespace Crypto
