#pragma once

#include "runtime/ReferenceCountedObject.h"
#include "runtime/SmartBuffer.h"

#include <cstdint>

// An audio clip loaded once from a WAVE or raw PCM file and converted once to the engine's internal
// format; shared by reference.
//
// Until clip loading is filled in, every load fails and the clip stays empty.
class CachedAudioResource : public ReferenceCountedObject
{
public:
    CachedAudioResource() = default;
    ~CachedAudioResource() override = default;

    // A 16-bit PCM WAVE file.
    bool load(const char* path);
    // Raw 16-bit samples in host byte order at the given format.
    bool loadRaw(const char* path, int rate, int channels);
    bool ensureFormatMatches(int rate, int channels);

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
    SmartBuffer<short> m_samples;
    uint64_t m_sampleCount = 0;
};
