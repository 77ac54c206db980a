#pragma once

#include "audio/AudioOutput.h"
#include "platform/AudioQueue.h"

#include <atomic>
#include <memory>

// The platform speaker: an output audio queue of 16-bit PCM at the device's rate and channel count,
// with three buffers of the entity's buffer length. Every buffer the queue hands back is refilled by
// the mixer (pollIntoV2) and enqueued again, or with comfort noise when the mixer gives no sample.
// When the device format differs from the internal one, each queue buffer has an area of one internal
// buffer: the mixer fills that, and the conversion writes the device samples into the queue buffer.
//
// Threads: startDevice, stopDevice and onAudioPolled on "engineMainQ", as is the playout conversion;
// the queue callback on the queue's own thread reads only the open flag and queues the mix.
class IOSSpeaker : public AudioOutput
{
public:
    static constexpr int kQueueBuffers = 3;

    IOSSpeaker();
    ~IOSSpeaker() override;

    // True when open. Logs and answers false when the queue cannot be created or started; the device
    // stays closed and no mix of it stays queued.
    bool startDevice() override;
    void stopDevice() override;
    // context1 is the queue, context2 the queue buffer being filled.
    void onAudioPolled(size_t count, void* context1, void* context2) override;

    bool isOpen() const
    {
        return m_open.load(std::memory_order_acquire);
    }

private:
    static void onQueueBuffer(void* device, platform::AudioQueue* queue, platform::AudioQueueBuffer* buffer);
    // Where the mixer writes for this queue buffer: its internal-format area with a conversion, else the
    // buffer itself; and how many samples it asks for.
    short* mixArea(platform::AudioQueueBuffer* buffer) const;
    size_t mixSamples() const;
    void closeQueue();

    std::atomic<bool> m_open{false};
    platform::PcmFormat m_streamDescription;
    std::unique_ptr<platform::AudioQueue> m_queue;
    platform::AudioQueueBuffer* m_buffers[kQueueBuffers] = {};
    // One internal-format buffer per queue buffer, used only with a conversion.
    std::unique_ptr<short[]> m_mixAreas;
};
