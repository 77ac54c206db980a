#pragma once

#include "runtime/ReferenceCountedObject.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

class IQuotaManager;

// In-memory 16-bit PCM behind recordings and audio timeline events. Rolling (fixSize: a fixed length
// of the newest audio) or growing in steps, optionally drawing its memory from a quota. Storage is
// counted in whole frames (one sample per channel), so stereo never swaps left and right.
//
// Threads: written on the engine's queue; read, unloaded and destroyed from any thread. The
// recursive lock guards every operation; readers of the samples hold it through lock()/unlock().
class AudioRecordingBuffer : public ReferenceCountedObject
{
public:
    AudioRecordingBuffer() = default;
    ~AudioRecordingBuffer() override;

    // Set by the owner right after construction, before any other call.
    void setSamplingRate(int32_t rate);
    void setChannels(int32_t channels);
    void setQuotaManager(IQuotaManager* quotaManager);
    int32_t getSamplingRate() const;
    int32_t getChannels() const;

    // Makes the buffer rolling, holding at most ms of audio (frees what it held).
    void fixSize(size_t ms);
    // Appends count interleaved samples (whole frames).
    void write(const int16_t* pcm, size_t count);
    // No further writes are accepted.
    void finalize();
    // Frees the samples and returns their quota, keeping the count; nothing while busy.
    void unload();

    // Another thread is reading the samples: unload does nothing meanwhile. Cleared by the destructor,
    // which then unloads.
    void setBusy(bool busy);
    bool isBusy() const;
    bool isFinalized() const;
    bool isLoaded() const;

    // Hold the lock while reading the samples and counts together.
    void lock() const;
    void unlock() const;
    // Null once unloaded or when nothing was ever allocated.
    const int16_t* getSamples() const;
    // The samples held: the used count while loaded, the count kept at unload afterwards.
    uint64_t getSampleCount() const;
    uint64_t getAllocatedCount() const;

private:
    size_t frameSize() const;
    // Replaces the array by one of newCount samples, keeping the used samples.
    void resize(uint64_t newCount);
    void freeSamples();

    mutable std::recursive_mutex m_lock;
    std::unique_ptr<int16_t[]> m_samples;
    uint64_t m_allocatedCount = 0;
    uint64_t m_usedCount = 0;
    int32_t m_samplingRate = 0;
    int32_t m_channels = 0;
    bool m_rolling = false;
    IQuotaManager* m_quotaManager = nullptr;
    bool m_sizeWarningGiven = false;
    bool m_finalized = false;
    bool m_loaded = true;
    int64_t m_countAtUnload = 0;
    bool m_busy = false;
};
