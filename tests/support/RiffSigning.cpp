/*
 * Passes signing and verifying on to the library objects and latches the first failure: once an
 * add fails, later data is skipped until init clears the mark. The order is init, addData as often
 * as needed, then finalize or verify; the destructors run deinit.
 */
#include "support/RiffSigning.h"

CryptoRiffSigner::~CryptoRiffSigner()
{
    deinit();
}

bool CryptoRiffSigner::init(const std::string& certificatePem, const std::string& privateKeyPem)
{
    m_finalized = false;
    m_error = false;
    m_open = m_signer.open(certificatePem, privateKeyPem);
    return m_open;
}

void CryptoRiffSigner::deinit()
{
    m_signer.close();
    m_open = false;
}

void CryptoRiffSigner::addData(const void* data, size_t length)
{
    if (!m_error && !m_signer.add(data, length))
    {
        m_error = true;
    }
}

void CryptoRiffSigner::finalize()
{
    if (!m_error && !m_signer.finalize())
    {
        m_error = true;
    }
    m_finalized = !m_error;
}

const char* CryptoRiffSigner::getCertificatePem() const
{
    // Null before a successful init, after deinit and once an error has been marked.
    return m_open && !m_error ? m_signer.getCertificatePem().c_str() : nullptr;
}

const char* CryptoRiffSigner::getSignatureHexString() const
{
    return m_finalized && !m_error ? m_signer.getSignatureHexString().c_str() : nullptr;
}

CryptoRiffVerifier::~CryptoRiffVerifier()
{
    deinit();
}

bool CryptoRiffVerifier::init(const std::string& certificatePem)
{
    m_certificate = certificatePem;
    m_error = false;
    return m_verifier.open(certificatePem);
}

void CryptoRiffVerifier::deinit()
{
    m_verifier.close();
}

void CryptoRiffVerifier::addData(const void* data, size_t length)
{
    if (!m_error && !m_verifier.add(data, length))
    {
        m_error = true;
    }
}

bool CryptoRiffVerifier::verify(const uint8_t* signature, size_t length)
{
    if (m_error)
    {
        return false;
    }
    const bool matches = m_verifier.verify(signature, length);
    // A mismatch sets the mark too, so a repeated verify answers false without asking m_verifier
    // until init runs again.
    m_error = !matches;
    return matches;
}
