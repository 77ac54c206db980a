#pragma once

#include <cstdint>
#include <memory>

// Our audio queue layer: 16-bit signed linear PCM queues that hand buffers back to their owner
// through a callback on the queue's own thread. Output buffers are filled by the owner and
// enqueued to be played; input buffers are enqueued empty and come back filled.
//
// Back ends (AudioQueueBackends.h): ALSA for real sound cards, and a virtual device paced by a
// clock (output is consumed at real-time pace and discarded, input is silence). Unless one is
// installed, each queue creation takes ALSA when the system has a sound card, else the virtual one.
// Statuses are ours (below) or, from the ALSA back end, alsa-lib's negative error codes.
namespace platform {
using AudioStatus = int32_t;

enum AudioStatusCode : AudioStatus
{
    asOk = 0,
    asInvalidParameter = -50,
    asInvalidBuffer = -51,
    asNotRunning = -52,
    asBackendFailure = -53,
    asUnknownDevice = -54,
    asQueueRunning = -55
};

enum class AudioDirection
{
    input,
    output
};

// Always signed 16-bit, packed, interleaved.
struct PcmFormat
{
    uint32_t sampleRate = 8000;
    uint32_t channels = 1;

    uint32_t bytesPerFrame() const
    {
        return channels * 2;
    }
    bool isValid() const
    {
        return sampleRate >= 1000 && sampleRate <= 192000 && channels >= 1 && channels <= 8;
    }
};

struct AudioQueueBuffer
{
    uint8_t* data = nullptr;
    uint32_t capacityBytes = 0;
    // Output: bytes the owner filled. Input: bytes the queue filled.
    uint32_t sizeBytes = 0;
    void* userData = nullptr;
};

class AudioQueue;

// Called on the queue's thread with a played (output) or filled (input) buffer. The owner may
// enqueue the buffer again from inside the callback.
using AudioQueueCallback = void (*)(void* userData, AudioQueue* queue, AudioQueueBuffer* buffer);

class AudioQueue
{
public:
    AudioQueue(AudioDirection direction, const PcmFormat& format, AudioQueueCallback callback, void* userData);
    AudioQueue(const AudioQueue&) = delete;
    AudioQueue& operator=(const AudioQueue&) = delete;
    // Disposing stops the queue at once and frees its buffers.
    virtual ~AudioQueue();

    // Creates a queue on the installed back end. On failure `out` stays empty.
    static AudioStatus newOutput(const PcmFormat& format, AudioQueueCallback callback, void* userData,
                                 std::unique_ptr<AudioQueue>& out);
    static AudioStatus newInput(const PcmFormat& format, AudioQueueCallback callback, void* userData,
                                std::unique_ptr<AudioQueue>& out);

    // Buffers belong to the queue and live until freed or until the queue is disposed.
    virtual AudioStatus allocateBuffer(uint32_t capacityBytes, AudioQueueBuffer** out) = 0;
    virtual AudioStatus freeBuffer(AudioQueueBuffer* buffer) = 0;
    virtual AudioStatus enqueueBuffer(AudioQueueBuffer* buffer) = 0;
    virtual AudioStatus start() = 0;
    // Immediate: no callback runs once this returns. Otherwise enqueued buffers finish first.
    virtual AudioStatus stop(bool immediate) = 0;
    // Hands every enqueued buffer to the device without waiting for more.
    virtual AudioStatus flush() = 0;
    virtual bool isRunning() const = 0;
    // Selects the device by its hardware id, before start. A refused id keeps the current device.
    // The base refuses every id.
    virtual AudioStatus setCurrentDevice(const char* hardwareId);

    AudioDirection direction() const
    {
        return m_direction;
    }
    const PcmFormat& format() const
    {
        return m_format;
    }

    // Queues that exist right now, across back ends; lets tests see what was left open.
    static int liveQueueCount();

protected:
    void deliver(AudioQueueBuffer* buffer)
    {
        m_callback(m_userData, this, buffer);
    }

private:
    const AudioDirection m_direction;
    const PcmFormat m_format;
    const AudioQueueCallback m_callback;
    void* const m_userData;
};

// A source of audio queues: the virtual device by default; real sound cards or test doubles
// install their own.
class IAudioBackend
{
public:
    virtual ~IAudioBackend() = default;
    virtual AudioStatus createQueue(AudioDirection direction, const PcmFormat& format, AudioQueueCallback callback,
                                    void* userData, std::unique_ptr<AudioQueue>& out) = 0;
};

// Installs a back end for queues created from now on; null restores the default one. The caller
// keeps ownership and keeps it alive while it is installed.
void installAudioBackend(IAudioBackend* backend);
// The installed back end, null when none is.
IAudioBackend* installedAudioBackend();
// What null restores: null again means the choice between ALSA and the virtual device per queue
// creation. Test programs make the virtual device their default.
void installDefaultAudioBackend(IAudioBackend* backend);
// The virtual device on the monotonic clock.
IAudioBackend& virtualAudioBackend();
} // namespace platform
