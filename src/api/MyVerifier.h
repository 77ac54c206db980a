#pragma once

#include "security/IVerifier.h"
#include "security/Verifier.h"

// The C interface's verifier for signed RIFF/WAVE files: one Crypto::Verifier with a sticky error
// mark, made for one read and deleted afterwards. One thread at a time.
class MyVerifier : public IVerifier
{
public:
    MyVerifier() = default;
    ~MyVerifier() override;
    MyVerifier(const MyVerifier&) = delete;
    MyVerifier& operator=(const MyVerifier&) = delete;

    bool init(const std::string& certificatePem) override;
    void deinit() override;
    void addData(const void* data, size_t length) override;
    bool verify(const uint8_t* signature, size_t length) override;
    bool getErrorEncountered() const override;

private:
    Crypto::Verifier m_verifier;
    bool m_error = false;
};
