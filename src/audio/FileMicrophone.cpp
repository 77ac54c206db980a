/*
 * Plays a sound file as if it were a live input. start launches a reader thread that loads and
 * converts the file, sets up the clip and its counters, registers for the timer and then just
 * waits, while the ticks hand the samples to the targets at a steady pace. m_running keeps both
 * sides going, and m_streaming lets ticks in once the clip is ready. stop ends the reader before
 * it unregisters the timer. start does not wait for the file, so a loading failure reaches the
 * owner as a notification.
 */
#include "audio/FileMicrophone.h"

#include "audio/CachedAudioResource.h"
#include "engine/Engine.h"
#include "runtime/ILogger.h"
#include "runtime/Platform.h"

#include <algorithm>
#include <chrono>

namespace {
const char* const TAG = "FileMicrophone";
// The longest the reader sleeps before it looks at m_running again. The tick's wake-up at the end
// of the file is sent without the lock and can come just before the wait begins; this timeout
// covers that case.
constexpr auto kReaderStep = std::chrono::milliseconds(100);
} // namespace

FileMicrophone::~FileMicrophone()
{
    // After stop, m_running is false and the thread is joined, so neStopped is not reported again.
    // A reader that finished by itself still has to be joined, as destroying a joinable
    // std::thread terminates the program.
    if (m_running.load() || m_reader.joinable())
    {
        {
            std::lock_guard<std::mutex> guard(m_readerLock);
            m_running = false;
        }
        m_readerWake.notify_all();
        if (m_reader.joinable())
        {
            m_reader.join();
        }
        report(IAudioEntityNotification::neStopped);
    }
    if (m_content != nullptr)
    {
        m_content->__release_a_reference();
    }
}

void FileMicrophone::report(IAudioEntityNotification::NotificationEvent_t event)
{
    if (m_notificationTarget != nullptr)
    {
        m_notificationTarget->onAudioEntityNotification(this, event);
    }
}

bool FileMicrophone::start()
{
    if (m_running.load())
    {
        return true;
    }
    if (!AudioInput::start())
    {
        report(IAudioEntityNotification::neStartFailed);
        return false;
    }
    // A reader that ended by itself (end of file, unreadable file) is collected before the next one.
    if (m_reader.joinable())
    {
        m_reader.join();
    }
    m_streaming = false;
    int intervalMs = 60;
    if (m_engine != nullptr)
    {
        intervalMs = m_engine->getPolicy().internals.uriStreamingIntervalMs;
    }
    m_running = true;
    // The thread works on this object through a plain pointer, so it has to be joined before the
    // object goes away.
    m_reader = std::thread([this, intervalMs] { readerThread(intervalMs); });
    return true;
}

void FileMicrophone::readerThread(int intervalMs)
{
    PlatformSetThreadName("fileMicrophone");
    const int rate = static_cast<int>(m_internalRate);
    const int channels = static_cast<int>(m_internalChannels);
    auto* content = new CachedAudioResource();
    content->__add_a_reference();
    // What load refuses is tried as raw samples already in the internal format, so the conversion
    // below then has nothing to do.
    if (!content->load(m_filePath.c_str()) && !content->loadRaw(m_filePath.c_str(), rate, channels))
    {
        content->__release_a_reference();
        report(IAudioEntityNotification::neStartFailed);
        return;
    }
    if (!content->ensureFormatMatches(rate, channels, &m_running))
    {
        content->__release_a_reference();
        // A stop during the conversion also makes it return false; m_running tells that apart from
        // a real failure, which alone is reported.
        if (m_running.load())
        {
            report(IAudioEntityNotification::neStartFailed);
            Log::e(TAG, "unsupported format for '%s'", m_filePath.c_str());
        }
        return;
    }

    std::unique_lock<std::mutex> lock(m_readerLock);
    if (m_running.load())
    {
        // No tick reads the clip or the counters until streaming is set below.
        if (m_content != nullptr)
        {
            m_content->__release_a_reference();
        }
        m_content = content;
        // The reference taken above now belongs to m_content. The release at the end is left for
        // the case where a stop came before the lock was taken.
        content = nullptr;
        m_position = 0;
        // The interval in ticks of 10 ms, rounded down: 60 gives 6 ticks and, at 16000 Hz mono, 6
        // * 16 * 10 = 960 samples a delivery.
        m_ticksPerDelivery = intervalMs > 0 ? static_cast<uint64_t>(intervalMs) / 10 : 0;
        m_samplesPerDelivery = m_ticksPerDelivery * static_cast<uint64_t>(rate * channels / 1000) * 10;
        m_tail.assign(static_cast<size_t>(m_samplesPerDelivery), 0);
        m_countdown = m_ticksPerDelivery;
        m_streaming = true;
        // The target's handler runs on this thread with the lock held, so it must not call stop,
        // which takes the same lock and joins this thread.
        report(IAudioEntityNotification::neStarted);
        // Under the lock: stop clears running under it too, so it never unregisters before this.
        if (m_engine != nullptr)
        {
            m_engine->registerForCoreTimer(this, kTickNs);
        }
        while (m_running.load())
        {
            m_readerWake.wait_for(lock, kReaderStep);
        }
    }
    lock.unlock();
    if (content != nullptr)
    {
        content->__release_a_reference();
    }
    Log::d(TAG, "ended streaming file '%s'", m_filePath.c_str());
}

void FileMicrophone::stop()
{
    {
        std::lock_guard<std::mutex> guard(m_readerLock);
        m_running = false;
        m_streaming = false;
    }
    m_readerWake.notify_all();
    if (m_reader.joinable())
    {
        m_reader.join();
    }
    // After the join: a registration the reader queued is always ahead of this in "engineMainQ".
    if (m_engine != nullptr)
    {
        m_engine->unregisterFromHigResTimer(this, kTickNs);
    }
    AudioInput::stop();
    report(IAudioEntityNotification::neStopped);
}

// Neither the position nor the countdown changes here, so the file keeps its pace.
void FileMicrophone::pause()
{}

void FileMicrophone::resume()
{}

void FileMicrophone::mute()
{}

void FileMicrophone::unmute()
{}

void FileMicrophone::onHighResTimerPreTick(uint64_t, uint64_t)
{}

void FileMicrophone::onHighResTimerPostTick(uint64_t, uint64_t)
{}

void FileMicrophone::onAddHighResTimerReference()
{
    __add_a_reference();
}

void FileMicrophone::onReleaseHighResTimerReference()
{
    __release_a_reference();
}

void FileMicrophone::onHighResTimerTick(uint64_t, uint64_t)
{
    // The reader sets m_streaming after the clip, the counters and the tail, so a tick that sees
    // it true can use them without the lock.
    if (!m_running.load() || !m_streaming.load())
    {
        return;
    }
    // With 6 ticks a delivery, the first samples go out on the sixth tick, a full interval after
    // streaming begins.
    if (m_countdown > 0)
    {
        --m_countdown;
    }
    if (m_countdown != 0)
    {
        return;
    }
    m_countdown = m_ticksPerDelivery;
    if (m_ticksPerDelivery == 0)
    {
        return; // an interval below one tick: nothing is ever delivered
    }
    const uint64_t total = m_content->getSampleCount();
    // The end is noticed one delivery after the last samples went out, so completion is reported
    // once they have had their interval. Two repeats left mean three plays in all.
    if (m_position >= total)
    {
        if (m_endless)
        {
            Log::d(TAG, "restarting infinite streaming on '%s'", m_filePath.c_str());
            m_position = 0;
        }
        else if (m_repeatsLeft == 0)
        {
            m_running = false;
            m_readerWake.notify_all();
            Log::d(TAG, "end of file on '%s'", m_filePath.c_str());
            report(IAudioEntityNotification::nePlaybackCompleted);
            return;
        }
        else
        {
            --m_repeatsLeft;
            m_position = 0;
            Log::d(TAG, "restarting looped streaming on '%s', %d repeats left", m_filePath.c_str(),
                   static_cast<int>(m_repeatsLeft));
        }
        if (total == 0)
        {
            return;
        }
    }
    const uint64_t left = total - m_position;
    if (left >= m_samplesPerDelivery)
    {
        notifyTargets(m_content->getSamples() + m_position, static_cast<size_t>(m_samplesPerDelivery));
        m_position += m_samplesPerDelivery;
        return;
    }
    // The end of the file is played too: its last delivery is filled up with silence.
    const short* tail = m_content->getSamples() + m_position;
    // m_tail is one delivery long and left is shorter, so the copy fits: 2000 samples at 960 a
    // delivery leave 80, followed by 880 zeros. A repeated file has this silence between its
    // rounds.
    std::copy(tail, tail + left, m_tail.begin());
    std::fill(m_tail.begin() + static_cast<std::ptrdiff_t>(left), m_tail.end(), static_cast<short>(0));
    notifyTargets(m_tail.data(), m_tail.size());
    m_position = total;
}
