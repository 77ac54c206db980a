// Outside audio files for the file microphone: loaded as WAVE, else as raw samples at a format the first
// byte picks, then converted to 16000 Hz stereo. Nothing may crash, and no clip may exceed the cap.
#include "audio/CachedAudioResource.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const std::string& scratchFile()
{
    static const std::string path = "/tmp/vocade-clip-fuzz-" + std::to_string(getpid()) + ".bin";
    return path;
}

void checkCap(const CachedAudioResource& clip)
{
    if (clip.getSampleCount() * sizeof(short) > CachedAudioResource::kMaxClipBytes)
    {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = scratchFile();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0)
    {
        std::abort();
    }
    static const int kRates[4] = {8000, 16000, 44100, 48000};
    const uint8_t pick = size > 0 ? data[0] : 0;
    auto* clip = new CachedAudioResource();
    clip->__add_a_reference();
    if (clip->load(path.c_str()) || clip->loadRaw(path.c_str(), kRates[pick & 3], 1 + ((pick >> 2) & 1)))
    {
        checkCap(*clip);
        clip->ensureFormatMatches(16000, 2);
        checkCap(*clip);
    }
    clip->__release_a_reference();
    std::remove(path.c_str());
    return 0;
}
