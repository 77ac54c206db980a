#pragma once

#include "audio/AudioEntity.h"
#include "audio/IAudioCapturedNotification.h"
#include "audio/Vad.h"
#include "audio/codecs/IEncoder.h"
#include "runtime/ReferenceCountedObject.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class Engine;
class ReferencedBuffer;

// The base of every capture device. A device produces PCM on its own thread, converted to the internal
// format, and hands it to notifyTargets; the capture path then runs on "engineMainQ" as the task
// "notifyTargets": voice detection, gain control, and fan-out to the subscribers. Subscribers asking
// for the same codec key, framing and block count share one encoder.
//
// Threads: notifyTargets on any thread (the device's); everything else, the capture task included, on
// "engineMainQ", so the subscriber lists need no lock. Each queued capture task holds a reference.
class AudioInput : public AudioEntity, public ReferenceCountedObject
{
public:
    // One encoder shared by every subscriber that asked for its format.
    struct _CachedEncoder_t
    {
        uint32_t key = 0;
        // The subscriber's framing in ms when its block count is below 1, otherwise 0.
        uint32_t framing = 0;
        int32_t blockCount = 0;
        std::unique_ptr<IEncoder> encoder;                    // started at creation
        std::vector<IAudioCapturedNotification*> subscribers; // not owned, registration order
        uint64_t subscriberCount = 0;
    };

    // Where every encoder writes the packet it extracts.
    static constexpr size_t kEncodedOutputBytes = IEncoder::kMaxEncodedBytes;

    AudioInput();
    ~AudioInput() override;

    virtual void setEngine(Engine* engine);
    // Takes over the reference the engine created; the engine releases it when it destroys the input.
    virtual void setVad(AudioUtils::Vad* vad);
    virtual AudioUtils::Vad* getVad();
    // Answers the subscriber count. added is false for a target already registered; failed is true when
    // no encoder could be made for the target's format (nothing registered then).
    virtual size_t registerNotificationTarget(IAudioCapturedNotification* target, bool* added, bool* failed);
    // Answers the subscriber count; removed is false when the target was not registered.
    virtual size_t unregisterNotificationTarget(IAudioCapturedNotification* target, bool* removed);
    // Stops and deletes every encoder and forgets every subscriber.
    virtual void unregisterAllNotificationTargets();
    // At the end of a transmission, on "engineMainQ": the target's encoder pads what it holds with
    // silence and hands the packets that gives to the target, so the transmission keeps its end.
    // Only an encoder the target has to itself is flushed: a shared one goes on for the others
    // unbroken. Answers the packets handed over.
    virtual size_t flushEncoderOf(IAudioCapturedNotification* target);

    // Creates the device-to-internal conversion when the formats differ; true. Subclasses call it first.
    bool start() override;
    void stop() override;
    // False while a device that opens a queue has none open (its start failed or it was stopped).
    virtual bool isCapturing() const
    {
        return true;
    }

    // Hands count samples in the internal format to the capture path; any thread. One copy into a
    // pooled buffer; dropped silently when the pool has none.
    void notifyTargets(const short* pcm, size_t count);

    // Read on "engineMainQ".
    size_t getSubscriberCount() const
    {
        return static_cast<size_t>(m_subscriberCount);
    }
    size_t getCachedEncoderCount() const
    {
        return static_cast<size_t>(m_cachedEncoderCount);
    }
    const std::vector<std::unique_ptr<_CachedEncoder_t>>& getCachedEncoders() const
    {
        return m_cachedEncoders;
    }

protected:
    Engine* m_engine = nullptr;

private:
    // The capture task's two ends: run on "engineMainQ", or drop when the task is discarded unrun. Both
    // release the buffer and the input's reference.
    static void runCaptureTask(void* input, void* buffer);
    static void dropCaptureTask(void* input, void* buffer);
    void processCapturedBuffer(ReferencedBuffer* buffer);
    // Stops and deletes the entry's encoder, at once or, while the capture task walks the list, when
    // the task is done: a subscriber may unregister from inside its own callback.
    void retireEntry(std::unique_ptr<_CachedEncoder_t> entry);

    std::vector<std::unique_ptr<_CachedEncoder_t>> m_cachedEncoders; // creation order
    uint64_t m_cachedEncoderCount = 0;
    uint64_t m_subscriberCount = 0;
    uint8_t m_encodedOutput[kEncodedOutputBytes];
    AudioUtils::Vad* m_vad = nullptr;
    bool m_dispatching = false;
    std::vector<std::unique_ptr<_CachedEncoder_t>> m_retired;
};
