#pragma once

#include "audio/AudioInput.h"
#include "runtime/IHighResTimerNotification.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CachedAudioResource;

// A microphone that streams a PCM file (WAVE, else raw samples in the internal format) into the capture
// path, once, a number of extra times or endlessly; a pass's last delivery is filled up with silence. The reader thread
// "fileMicrophone" loads and converts the file, then registers for the engine's 10 ms core timer; deliveries run in the
// timer's tick on "engineMainQ", one every uriStreamingIntervalMs / 10 ticks.
//
// Threads: start, stop and ticks on "engineMainQ"; the reader thread touches only the clip, the running
// flag and the registration. The engine creates it with the internal format as its device format.
class FileMicrophone : public AudioInput, public IHighResTimerNotification
{
public:
    // The core timer interval the file is paced by.
    static constexpr uint64_t kTickNs = 10000000;

    FileMicrophone() = default;
    ~FileMicrophone() override;

    // The path without a leading "file://".
    void setFilePath(const std::string& path)
    {
        m_filePath = path;
    }
    const std::string& getFilePath() const
    {
        return m_filePath;
    }
    void setRepeatCount(uint32_t count)
    {
        m_repeatsLeft = count;
    }
    uint32_t getRepeatCount() const
    {
        return m_repeatsLeft;
    }
    void setEndlessRepeat(bool endless)
    {
        m_endless = endless;
    }
    bool getEndlessRepeat() const
    {
        return m_endless;
    }

    bool start() override;
    void stop() override;
    void pause() override;
    void resume() override;
    void mute() override;
    void unmute() override;

    void onHighResTimerPreTick(uint64_t intervalNs, uint64_t tickCount) override;
    void onHighResTimerTick(uint64_t intervalNs, uint64_t tickCount) override;
    void onHighResTimerPostTick(uint64_t intervalNs, uint64_t tickCount) override;
    void onAddHighResTimerReference() override;
    void onReleaseHighResTimerReference() override;

    bool isRunning() const
    {
        return m_running.load();
    }
    // Read on "engineMainQ" (tests and diagnostics).
    uint64_t getTicksPerDelivery() const
    {
        return m_ticksPerDelivery;
    }
    uint64_t getSamplesPerDelivery() const
    {
        return m_samplesPerDelivery;
    }
    uint64_t getPosition() const
    {
        return m_position;
    }
    // True once the reader has loaded the clip and registered for the timer (any thread).
    bool isStreaming() const
    {
        return m_streaming.load();
    }

private:
    void readerThread(int intervalMs);
    void report(IAudioEntityNotification::NotificationEvent_t event);

    std::thread m_reader;
    std::atomic<bool> m_running{false};
    // Orders the reader's timer registration against stop, and wakes the reader's wait.
    std::mutex m_readerLock;
    std::condition_variable m_readerWake;
    std::string m_filePath;
    uint64_t m_ticksPerDelivery = 0;
    uint64_t m_countdown = 0;
    uint64_t m_samplesPerDelivery = 0;
    uint64_t m_position = 0;
    uint32_t m_repeatsLeft = 0;
    bool m_endless = false;
    CachedAudioResource* m_content = nullptr;
    // The last delivery of a pass: the file's remaining samples, then silence.
    std::vector<short> m_tail;
    std::atomic<bool> m_streaming{false};
};
