#pragma once

#include <cstddef>
#include <string>

// Incremental signing as the RIFF/WAVE writer drives it. The owner calls init with its certificate and
// key before handing the object to the writer, and deletes it afterwards (the destructor closes whatever
// the implementation wraps). The first failing addData or finalize is sticky: later addData calls are
// ignored and both getters return null. One thread at a time.
class ISigner
{
public:
    virtual ~ISigner() = default;

    // PEM texts or certificate references.
    virtual bool init(const std::string& certificatePem, const std::string& privateKeyPem) = 0;
    virtual void deinit() = 0;
    virtual void addData(const void* data, size_t length) = 0;
    virtual void finalize() = 0;
    virtual bool getErrorEncountered() const = 0;
    // Null when there is none; otherwise valid until the next init or deinit.
    virtual const char* getCertificatePem() const = 0;
    // Upper-case hexadecimal; null before a successful finalize or after an error.
    virtual const char* getSignatureHexString() const = 0;
};
