#pragma once

#include "audio/AudioEntity.h"
#include "audio/IAudioSource.h"
#include "runtime/ReferenceCountedObject.h"
#include "runtime/SmartBuffer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class Engine;

// The base of every playout device. Playout is pulled: when the device needs a buffer it calls
// pollIntoV2, which queues the mixing task "pollIntoV2" (keyed by the device) on "engineMainQ"; the
// task polls every registered source, applies its mute, gain and volume, mixes with saturation, runs
// the output AGC and hands the buffer back through onAudioPolled. The device opens at its first source
// and housekeeping closes it after more than 5000 ms without sources.
//
// Threads: pollIntoV2 on the device's thread; everything else on "engineMainQ", so the source list
// needs no lock. Each queued mixing task holds a reference to the device.
class AudioOutput : public AudioEntity, public ReferenceCountedObject
{
public:
    // Milliseconds without sources after which housekeeping closes the device.
    static constexpr uint64_t kIdleCloseMs = 5000;

    AudioOutput();
    ~AudioOutput() override;

    // Closes an idle device (no source for more than kIdleCloseMs).
    virtual void performHousekeeping();
    virtual void setEngine(Engine* engine);
    virtual Engine* getEngine();
    // A source already registered is ignored. The first source opens the device.
    virtual void registerSource(IAudioSource* source);
    // Starts the idle time when the source was registered; the device stays open.
    virtual void unregisterSource(IAudioSource* source);
    // The device takes the mixed buffer (count samples of the dst handed to pollIntoV2).
    virtual void onAudioPolled(size_t count, void* context1, void* context2);
    // Open and close the device itself; synchronous, on "engineMainQ".
    virtual bool startDevice() = 0;
    virtual void stopDevice() = 0;
    // On the device's thread: queues the mix of count samples into dst, which must stay valid until
    // onAudioPolled has been called for it. A refused task answers silence at once.
    virtual void pollIntoV2(short* dst, size_t count, void* context1, void* context2);
    // On "engineMainQ": mixes count samples into dst, calls onAudioPolled and answers the count passed
    // to it (fewer than count while an output AGC gathers a whole frame).
    virtual size_t direct_pollIntoV2(short* dst, size_t count, void* context1, void* context2);

    // True and nothing else: subclasses call it when their device opens.
    bool start() override;
    // Cancels the device's queued mixes and closes the device.
    void stop() override;
    // A group mutes reception through its sources' traits; these only log.
    void mute() override;
    void unmute() override;

    // The millisecond clock of the idle time; Utils::getTickMs unless a test steps its own (set on
    // "engineMainQ" or before the device is shared). Null restores the default.
    void setTickMsSource(std::function<uint64_t()> clock);

    // Read on "engineMainQ".
    size_t getSourceCount() const
    {
        return m_sources.size();
    }
    int64_t getIdleSinceMs() const
    {
        return m_idleSinceMs;
    }

protected:
    uint64_t nowMs() const;
    // The cancel key of this device's mixing tasks.
    uint64_t taskKey() const
    {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this));
    }
    // Removes this device's queued mixing tasks from "engineMainQ".
    void cancelQueuedMixes();

    Engine* m_engine = nullptr;

private:
    // One queued mix: what pollIntoV2 was given. Records are kept by the device and reused, so a warm
    // device queues its mixes without allocating.
    struct _PendingPoll_t
    {
        short* dst = nullptr;
        size_t count = 0;
        void* context1 = nullptr;
        void* context2 = nullptr;
        _PendingPoll_t* next = nullptr;
    };
    _PendingPoll_t* takePoll();
    void givePoll(_PendingPoll_t* poll);
    static void runMixTask(void* device, void* poll);
    static void dropMixTask(void* device, void* poll);
    // Cancels the queued mixes, closes the device, and cancels again: the device thread may have queued
    // one more mix between the first cancellation and the close, into a buffer the close freed.
    void closeDevice();

    std::vector<IAudioSource*> m_sources; // registration order
    int64_t m_idleSinceMs = 0;
    SmartBuffer<short> m_scratch;
    std::function<uint64_t()> m_clockMs;

    std::mutex m_pollLock; // the two members below: the device thread takes, "engineMainQ" gives back
    _PendingPoll_t* m_freePolls = nullptr;
    std::vector<std::unique_ptr<_PendingPoll_t>> m_polls;
};
