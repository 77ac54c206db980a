#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Incremental verification as the RIFF/WAVE reader drives it: the reader itself calls init with the
// certificate found in the file, feeds the signed bytes and calls verify once. The first failing addData
// is sticky: later ones are ignored and verify returns false; a failed verify sets the mark too.
// The owner deletes the object afterwards. One thread at a time.
class IVerifier
{
public:
    virtual ~IVerifier() = default;

    virtual bool init(const std::string& certificatePem) = 0;
    virtual void deinit() = 0;
    virtual void addData(const void* data, size_t length) = 0;
    virtual bool verify(const uint8_t* signature, size_t length) = 0;
    virtual bool getErrorEncountered() const = 0;
};
