/*
 * Wraps one Crypto::Verifier and remembers the first failed open, add or verify in m_error: from
 * then on addData() does nothing and verify() answers false, and even a later successful init()
 * leaves the mark set.
 */
#include "api/MyVerifier.h"

MyVerifier::~MyVerifier()
{
    m_verifier.close();
}

bool MyVerifier::init(const std::string& certificatePem)
{
    if (!m_verifier.open(certificatePem))
    {
        m_error = true;
        return false;
    }
    return true;
}

void MyVerifier::deinit()
{
    m_verifier.close();
}

void MyVerifier::addData(const void* data, size_t length)
{
    if (m_error)
    {
        return;
    }
    if (!m_verifier.add(data, length))
    {
        m_error = true;
    }
}

bool MyVerifier::verify(const uint8_t* signature, size_t length)
{
    if (m_error)
    {
        return false;
    }
    if (!m_verifier.verify(signature, length))
    {
        m_error = true;
        return false;
    }
    return true;
}

bool MyVerifier::getErrorEncountered() const
{
    return m_error;
}
