/*
 * Adapts Crypto::Signer to the ISigner interface, whose addData and finalize return nothing, by
 * remembering failures in m_error. Callers run init, addData and finalize, then query the error or
 * the texts.
 */
#include "timeline/EventSigner.h"

EventSigner::~EventSigner()
{
    deinit();
}

bool EventSigner::init(const std::string& certificatePem, const std::string& privateKeyPem)
{
    // A failed init leaves m_error unset until data is added or finalize runs, so its return value
    // must be checked.
    m_finalized = false;
    m_error = false;
    m_open = m_signer.open(certificatePem, privateKeyPem);
    return m_open;
}

void EventSigner::deinit()
{
    m_signer.close();
    m_open = false;
}

void EventSigner::addData(const void* data, size_t length)
{
    if (!m_error && (!m_open || !m_signer.add(data, length)))
    {
        m_error = true;
    }
}

void EventSigner::finalize()
{
    if (!m_error && (!m_open || !m_signer.finalize()))
    {
        m_error = true;
    }
    m_finalized = !m_error;
}

bool EventSigner::getErrorEncountered() const
{
    return m_error;
}

const char* EventSigner::getCertificatePem() const
{
    return m_open && !m_error ? m_signer.getCertificatePem().c_str() : nullptr;
}

const char* EventSigner::getSignatureHexString() const
{
    // Unlike the certificate, the signature stays readable after deinit, since closing the signer
    // keeps its text. The pointer lasts until the next init or the object's destruction.
    return m_finalized && !m_error ? m_signer.getSignatureHexString().c_str() : nullptr;
}
