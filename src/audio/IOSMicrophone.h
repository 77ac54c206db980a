#pragma once

#include "audio/AudioInput.h"
#include "platform/AudioQueue.h"

#include <atomic>
#include <memory>

// The platform microphone: an input audio queue of 16-bit PCM at the device's rate and channel count,
// with three buffers of the entity's buffer length. Every filled buffer is converted to the internal
// format when the formats differ and handed to notifyTargets.
//
// Threads: start and stop on "engineMainQ"; the queue callback on the queue's own thread reads only
// the open flag and uses the capture conversion, which nothing else touches while the queue runs.
class IOSMicrophone : public AudioInput
{
public:
    static constexpr int kQueueBuffers = 3;

    IOSMicrophone();
    ~IOSMicrophone() override;

    // True when open (a second start touches nothing). Logs and answers false when the queue cannot be
    // created or started; the device stays closed.
    bool start() override;
    void stop() override;

    bool isOpen() const
    {
        return m_open.load(std::memory_order_acquire);
    }
    bool isCapturing() const override
    {
        return isOpen();
    }

private:
    static void onQueueBuffer(void* device, platform::AudioQueue* queue, platform::AudioQueueBuffer* buffer);
    void closeQueue();

    std::atomic<bool> m_open{false};
    platform::PcmFormat m_streamDescription;
    std::unique_ptr<platform::AudioQueue> m_queue;
    platform::AudioQueueBuffer* m_buffers[kQueueBuffers] = {};
};
