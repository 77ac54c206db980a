// Outside RIFF/WAVE files: the reader must never crash, and must never call a file verified unless the
// signature check itself said yes.
#include "security/RiffUtils.h"
#include "security/Verifier.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The usual verifier, remembering whether the library ever accepted a signature.
class RecordingVerifier : public IVerifier
{
public:
    // The result of the latest verify call. It starts false, so a reader that reports success
    // without asking for verification is caught.
    bool accepted = false;

    bool init(const std::string& certificatePem) override
    {
        return m_verifier.open(certificatePem);
    }
    void deinit() override
    {
        m_verifier.close();
    }
    void addData(const void* data, size_t length) override
    {
        // After one failed add, later data is skipped and the error stays set.
        if (!m_error && !m_verifier.add(data, length))
        {
            m_error = true;
        }
    }
    bool verify(const uint8_t* signature, size_t length) override
    {
        // An earlier error decides the answer without consulting the library, and a refused
        // signature counts as an error from then on.
        accepted = !m_error && m_verifier.verify(signature, length);
        m_error = !accepted;
        return accepted;
    }
    bool getErrorEncountered() const override
    {
        return m_error;
    }

private:
    Crypto::Verifier m_verifier;
    bool m_error = false;
};

const std::string& scratchFile()
{
    // The process id keeps fuzzers running side by side from overwriting each other's file; within
    // one process each input replaces the last.
    static const std::string path = "/tmp/vocade-riff-fuzz-" + std::to_string(getpid()) + ".wav";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = scratchFile();
    FILE* file = std::fopen(path.c_str(), "wb");
    // The file must be closed before the reader opens it, or buffered bytes might not be there
    // yet.
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0)
    {
        std::abort();
    }

    uint16_t channels = 0;
    uint32_t rate = 0;
    std::vector<int16_t> samples;
    size_t sampleCount = 0;
    std::string json;
    std::string certificate;
    std::string signature;
    // The first pass has no verifier and collects every output, so the reported count can be
    // compared with the samples delivered.
    const bool read = RiffUtils::readPcm16BitWaveFile(path, &channels, &rate, &samples, &sampleCount, &json, nullptr,
                                                      true, &certificate, &signature);
    if (read && samples.size() != sampleCount)
    {
        std::abort();
    }

    RecordingVerifier verifier;
    // The second pass wants only the verdict, so all outputs are null.
    if (RiffUtils::readPcm16BitWaveFile(path, nullptr, nullptr, nullptr, nullptr, nullptr, &verifier, false, nullptr,
                                        nullptr) &&
        !verifier.accepted)
    {
        std::abort();
    }
    std::remove(path.c_str());
    return 0;
}
