#pragma once

#include "security/ISigner.h"
#include "security/Signer.h"

// Signs one timeline event file (a JSON document or a WAVE file through the RIFF writer): made for
// one save and deleted after it. The first failure is sticky. One thread at a time.
class EventSigner : public ISigner
{
public:
    EventSigner() = default;
    ~EventSigner() override;

    bool init(const std::string& certificatePem, const std::string& privateKeyPem) override;
    void deinit() override;
    void addData(const void* data, size_t length) override;
    void finalize() override;
    bool getErrorEncountered() const override;
    // Null after an error or before init succeeded.
    const char* getCertificatePem() const override;
    // Null after an error or before finalize; upper-case hexadecimal.
    const char* getSignatureHexString() const override;

private:
    Crypto::Signer m_signer;
    bool m_open = false;
    bool m_finalized = false;
    bool m_error = false;
};
