#pragma once

#include "runtime/ReferenceCountedObject.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// An audio clip loaded once from a WAVE or raw PCM file and converted once to the engine's internal
// format; shared by reference. Files and clips above kMaxClipBytes are refused before anything is
// allocated for them.
//
// Threads: loaded and converted by one thread (the file microphone's reader), read by any afterwards.
class CachedAudioResource : public ReferenceCountedObject
{
public:
    // The largest file, and the largest converted clip, in bytes.
    static constexpr uint64_t kMaxClipBytes = 64ull * 1024 * 1024;

    CachedAudioResource() = default;
    ~CachedAudioResource() override = default;

    // A 16-bit PCM WAVE file; on failure the clip held before stays.
    bool load(const char* path);
    // Raw 16-bit samples in host byte order without a header, taken to be at the given format.
    bool loadRaw(const char* path, int rate, int channels);
    // Converts the clip to the format, one second at a time through one converter; true when it already
    // matches. A keepGoing flag that turns false stops the conversion between seconds (false, clip kept).
    bool ensureFormatMatches(int rate, int channels, const std::atomic<bool>* keepGoing = nullptr);

    int getChannels() const
    {
        return m_channels;
    }
    int getSamplingRate() const
    {
        return m_samplingRate;
    }
    const short* getSamples() const
    {
        return m_samples.data();
    }
    uint64_t getSampleCount() const
    {
        return m_sampleCount;
    }

private:
    int32_t m_channels = 0;
    int32_t m_samplingRate = 0;
    // Moved in whole from the reader or the converter, so a clip is never held twice.
    std::vector<short> m_samples;
    uint64_t m_sampleCount = 0;
};
