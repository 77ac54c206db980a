/*
 * Keeps interleaved 16-bit samples in one array filled from the front; the used and allocated
 * counts are both in samples over all channels. Without fixSize, write lengthens the array in
 * steps; after fixSize the length stays put and the oldest samples make way for the newest. A
 * growing buffer that gets no more quota drops its oldest samples in the same way. Unloading is
 * final: the array goes, the sample count stays readable. Memory is charged to the quota at two
 * bytes a sample.
 */
#include "audio/AudioRecordingBuffer.h"

#include "audio/IQuotaManager.h"
#include "runtime/ILogger.h"

#include <algorithm>
#include <cstring>

namespace {
const char* const TAG = "AudioRecordingBuffer";
}

AudioRecordingBuffer::~AudioRecordingBuffer()
{
    {
        // A busy flag left set would make unload return early and keep the quota. This guard ends
        // before unload, so that unload's own unlock really frees the recursive lock before it
        // calls the quota manager.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_busy = false;
    }
    unload();
}

void AudioRecordingBuffer::setSamplingRate(int32_t rate)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_samplingRate = rate;
}

void AudioRecordingBuffer::setChannels(int32_t channels)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_channels = channels;
}

void AudioRecordingBuffer::setQuotaManager(IQuotaManager* quotaManager)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_quotaManager = quotaManager;
}

int32_t AudioRecordingBuffer::getSamplingRate() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_samplingRate;
}

int32_t AudioRecordingBuffer::getChannels() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_channels;
}

// Samples per frame; 1 while no valid channel count is set, so the result can be divided by.
size_t AudioRecordingBuffer::frameSize() const
{
    return m_channels > 0 ? static_cast<size_t>(m_channels) : 1;
}

void AudioRecordingBuffer::freeSamples()
{
    m_samples.reset();
}

void AudioRecordingBuffer::resize(uint64_t newCount)
{
    // Allocated before the old array is let go: both exist during the copy, and a failed
    // allocation leaves the old samples in place. Entries past the used count stay uninitialized
    // and must not be read.
    std::unique_ptr<int16_t[]> larger(new int16_t[newCount]);
    if (m_usedCount > 0)
    {
        std::memcpy(larger.get(), m_samples.get(), m_usedCount * sizeof(int16_t));
    }
    m_samples = std::move(larger);
    m_allocatedCount = newCount;
}

void AudioRecordingBuffer::fixSize(size_t ms)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_loaded)
    {
        return;
    }
    m_rolling = true;
    freeSamples();
    const size_t frame = frameSize();
    const uint64_t rate = m_samplingRate > 0 ? static_cast<uint64_t>(m_samplingRate) : 0;
    // Dividing the rate first rounds down to whole frames per millisecond: 100 ms of 16000 Hz
    // stereo is 100 * 16 * 2 = 3200 samples, and 44100 Hz counts as 44 frames a millisecond. A
    // rate below 1000 gives no room.
    uint64_t count = static_cast<uint64_t>(ms) * (rate / 1000) * frame;
    if (m_quotaManager != nullptr && count > 0)
    {
        // A grant that is not a whole number of frames gives its remainder back at once.
        const size_t granted = m_quotaManager->allocateQuotaBytes(static_cast<size_t>(count * 2));
        // In stereo, 1002 granted bytes hold 250 whole frames, so 500 samples are usable and 2
        // bytes go back.
        const size_t usable = (granted / (2 * frame)) * frame;
        if (granted > usable * 2)
        {
            m_quotaManager->releaseQuotaBytes(granted - usable * 2);
        }
        count = usable;
    }
    m_allocatedCount = count;
    m_usedCount = 0;
    if (count > 0)
    {
        m_samples.reset(new int16_t[count]);
    }
}

void AudioRecordingBuffer::write(const int16_t* pcm, size_t count)
{
    std::unique_lock<std::recursive_mutex> guard(m_lock);
    if (!m_loaded || pcm == nullptr || count == 0)
    {
        return;
    }
    if (m_finalized)
    {
        Log::w(TAG, "attempt to write to an already-finalized audio recording");
        return;
    }
    // The size is zero after a zero duration, a missing rate or a grant of less than one frame.
    // The warning is given once in the buffer's life, not for each block.
    if (m_rolling && m_allocatedCount == 0)
    {
        if (!m_sizeWarningGiven)
        {
            m_sizeWarningGiven = true;
            Log::limited(ILogger::lWarning, nullptr, TAG, "fixed-size buffer has no size - not saving recording");
        }
        return;
    }
    const size_t frame = frameSize();

    if (!m_rolling && m_allocatedCount - m_usedCount < count)
    {
        const uint64_t rate = m_samplingRate > 0 ? static_cast<uint64_t>(m_samplingRate) : 0;
        uint64_t step = 0;
        IQuotaManager* quota = m_quotaManager;
        if (quota == nullptr)
        {
            step = ((rate * 5) / frame) * frame;
        }
        else
        {
            // The quota manager takes its own locks: never call it with ours held.
            guard.unlock();
            // The same step as without a quota: rate * 5 samples of two bytes, which is 80000
            // bytes at 8000 Hz.
            const size_t granted = quota->allocateQuotaBytes(static_cast<size_t>(rate * 10));
            const size_t usable = (granted / (2 * frame)) * frame;
            if (granted > usable * 2)
            {
                quota->releaseQuotaBytes(granted - usable * 2);
            }
            guard.lock();
            // Other threads may have run since the unlock, so the flags are checked again and the
            // current allocated count is used below.
            if (!m_loaded || m_finalized)
            {
                // Unloaded or finalized meanwhile: the grant is not needed.
                guard.unlock();
                if (usable > 0)
                {
                    quota->releaseQuotaBytes(usable * 2);
                }
                return;
            }
            step = usable;
        }
        if (step > 0)
        {
            resize(m_allocatedCount + step);
        }
    }

    uint64_t freeCount = m_allocatedCount - m_usedCount;
    if (freeCount < count)
    {
        // Drops are whole frames, so the channels stay in place.
        uint64_t excess = count - freeCount;
        excess = ((excess + frame - 1) / frame) * frame;
        if (m_allocatedCount < excess)
        {
            Log::w(TAG,
                   "buffer too small for write - abandoning, _allocatedCount=%zu, _usedCount=%zu, "
                   "samplesToThrowAway=%zu",
                   static_cast<size_t>(m_allocatedCount), static_cast<size_t>(m_usedCount),
                   static_cast<size_t>(excess));
            return;
        }
        // A full array of 960 taking 160 drops its oldest 160. A block larger than the array can
        // have an excess above the used count: 1000 samples into 960 with 100 used give 140, so
        // all 100 go and the copy below keeps the block's last 960.
        const uint64_t drop = std::min(excess, m_usedCount);
        if (drop > 0)
        {
            std::memmove(m_samples.get(), m_samples.get() + drop, (m_usedCount - drop) * sizeof(int16_t));
            m_usedCount -= drop;
        }
        freeCount = m_allocatedCount - m_usedCount;
    }
    uint64_t take = count;
    if (take > freeCount)
    {
        take = (freeCount / frame) * frame;
    }
    if (take == 0)
    {
        return;
    }
    std::memcpy(m_samples.get() + m_usedCount, pcm + (count - take), take * sizeof(int16_t));
    m_usedCount += take;
}

void AudioRecordingBuffer::finalize()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_loaded)
    {
        m_finalized = true;
    }
}

void AudioRecordingBuffer::unload()
{
    std::unique_lock<std::recursive_mutex> guard(m_lock);
    if (m_busy || !m_loaded)
    {
        return;
    }
    // Cleared under the lock, so a second call returns early and the quota is given back once.
    m_loaded = false;
    freeSamples();
    m_countAtUnload = static_cast<int64_t>(m_usedCount);
    const uint64_t allocated = m_allocatedCount;
    IQuotaManager* quota = m_quotaManager;
    m_allocatedCount = 0;
    m_usedCount = 0;
    guard.unlock();
    if (allocated > 0 && quota != nullptr)
    {
        quota->releaseQuotaBytes(static_cast<size_t>(allocated * 2));
    }
}

void AudioRecordingBuffer::setBusy(bool busy)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_busy = busy;
}

bool AudioRecordingBuffer::isBusy() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_busy;
}

bool AudioRecordingBuffer::isFinalized() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_finalized;
}

bool AudioRecordingBuffer::isLoaded() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_loaded;
}

void AudioRecordingBuffer::lock() const
{
    m_lock.lock();
}

void AudioRecordingBuffer::unlock() const
{
    m_lock.unlock();
}

const int16_t* AudioRecordingBuffer::getSamples() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // The pointer is usable only while the caller holds the lock: a growing write, fixSize or
    // unload frees the array behind it.
    return m_loaded ? m_samples.get() : nullptr;
}

uint64_t AudioRecordingBuffer::getSampleCount() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_loaded ? m_usedCount : static_cast<uint64_t>(m_countAtUnload);
}

uint64_t AudioRecordingBuffer::getAllocatedCount() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_allocatedCount;
}
