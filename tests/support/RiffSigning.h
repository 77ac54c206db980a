#pragma once

#include "security/ISigner.h"
#include "security/IVerifier.h"
#include "security/Signer.h"
#include "security/Verifier.h"

// The usual signer and verifier of RIFF/WAVE files for tests: each wraps the library's Signer or
// Verifier with the sticky error mark that the writer and reader rely on.
class CryptoRiffSigner : public ISigner
{
public:
    ~CryptoRiffSigner() override;
    bool init(const std::string& certificatePem, const std::string& privateKeyPem) override;
    void deinit() override;
    void addData(const void* data, size_t length) override;
    void finalize() override;
    bool getErrorEncountered() const override
    {
        return m_error;
    }
    const char* getCertificatePem() const override;
    const char* getSignatureHexString() const override;

private:
    Crypto::Signer m_signer;
    bool m_open = false;
    bool m_finalized = false;
    bool m_error = false;
};

class CryptoRiffVerifier : public IVerifier
{
public:
    ~CryptoRiffVerifier() override;
    bool init(const std::string& certificatePem) override;
    void deinit() override;
    void addData(const void* data, size_t length) override;
    bool verify(const uint8_t* signature, size_t length) override;
    bool getErrorEncountered() const override
    {
        return m_error;
    }
    // The certificate text the reader handed to init (empty when it never called it).
    const std::string& initialisedWith() const
    {
        return m_certificate;
    }

private:
    Crypto::Verifier m_verifier;
    std::string m_certificate;
    bool m_error = false;
};
