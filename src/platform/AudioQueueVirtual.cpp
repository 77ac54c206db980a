/*
 * Runs an audio queue without a device. Enqueued buffers wait in line, and a worker thread takes
 * the front one, sleeps on the clock until its deadline and hands it back through deliver(). One
 * mutex guards the queue's state and is released around the callback, which may therefore enqueue
 * or stop. start() creates the thread; stop() either ends it at once or lets it empty the line
 * first, and the finished thread is joined by a later call.
 */
#include "platform/AudioQueueBackends.h"

#include "runtime/Platform.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {
struct OwnedBuffer
{
    AudioQueueBuffer header;
    std::unique_ptr<uint8_t[]> storage;
};

class VirtualAudioQueue final : public AudioQueue
{
public:
    VirtualAudioQueue(AudioDirection direction, const PcmFormat& format, AudioQueueCallback callback, void* userData,
                      IAudioQueueClock& clock)
        : AudioQueue(direction, format, callback, userData), m_clock(clock)
    {
        m_clock.attach(m_lock, m_wake);
    }

    ~VirtualAudioQueue() override
    {
        stop(true);
        std::thread worker;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            worker = std::move(m_thread); // one that ended itself (stopped from its callback, or drained)
        }
        if (worker.joinable())
        {
            worker.join();
        }
        // Comes after the join, when no thread waits on m_wake any more, and without m_lock, since
        // a stepping clock takes its own lock before this one.
        m_clock.detach(m_wake);
    }

    AudioStatus allocateBuffer(uint32_t capacityBytes, AudioQueueBuffer** out) override
    {
        if (out == nullptr || capacityBytes == 0)
        {
            return asInvalidParameter;
        }
        auto buffer = std::make_unique<OwnedBuffer>();
        // The trailing parentheses zero the bytes, so a fresh buffer holds silence for signed
        // samples.
        buffer->storage.reset(new uint8_t[capacityBytes]());
        buffer->header.data = buffer->storage.get();
        buffer->header.capacityBytes = capacityBytes;
        std::lock_guard<std::mutex> guard(m_lock);
        *out = &buffer->header;
        m_buffers.push_back(std::move(buffer));
        return asOk;
    }

    AudioStatus freeBuffer(AudioQueueBuffer* buffer) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto owned = findLocked(buffer);
        if (owned == m_buffers.end())
        {
            return asInvalidBuffer;
        }
        // Every entry goes, even if the buffer was enqueued twice, so the worker finds no dangling
        // pointer in the line. The notification makes it drop a wait for this buffer.
        m_pending.erase(std::remove(m_pending.begin(), m_pending.end(), buffer), m_pending.end());
        m_buffers.erase(owned);
        m_wake.notify_all();
        return asOk;
    }

    AudioStatus enqueueBuffer(AudioQueueBuffer* buffer) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (findLocked(buffer) == m_buffers.end())
        {
            return asInvalidBuffer;
        }
        // Input buffers skip this check because run() overwrites their size when it fills them.
        if (direction() == AudioDirection::output && buffer->sizeBytes > buffer->capacityBytes)
        {
            return asInvalidParameter;
        }
        // While others are pending the device time stands, so their durations follow on without
        // gaps.
        if (m_pending.empty())
        {
            // A starved device idled meanwhile: it picks up from now.
            m_deviceTime = std::max(m_deviceTime, m_clock.nowNanos());
        }
        m_pending.push_back(buffer);
        m_wake.notify_all();
        return asOk;
    }

    AudioStatus start() override
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_thread.joinable())
        {
            if (!m_draining && !m_stopNow)
            {
                return asOk;
            }
            // A stop that has not finished yet (a drain, or one from the callback): end it first.
            m_stopNow = true;
            m_wake.notify_all();
            // Moved out and joined without the lock, because the old thread must take m_lock again
            // to leave run().
            std::thread old = std::move(m_thread);
            lock.unlock();
            old.join();
            lock.lock();
        }
        m_stopNow = false;
        m_draining = false;
        m_running = true;
        // Buffers enqueued before the start are timed from here, not from when they were enqueued.
        m_deviceTime = m_clock.nowNanos();
        m_thread = std::thread([this] { run(); });
        return asOk;
    }

    // A drain returns at once, and buffers enqueued meanwhile are still played. An immediate stop
    // leaves undelivered buffers in line; after the next start the interrupted one is timed again
    // in full.
    AudioStatus stop(bool immediate) override
    {
        std::thread worker;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!m_thread.joinable())
            {
                m_running = false;
                return asOk;
            }
            if (!immediate && !m_stopNow)
            {
                m_draining = true;
                m_wake.notify_all();
                return asOk;
            }
            m_stopNow = true;
            m_running = false;
            m_wake.notify_all();
            // A thread cannot join itself, so m_thread stays joinable for a later stop or start to
            // collect.
            if (m_thread.get_id() == std::this_thread::get_id())
            {
                return asOk; // from its own callback: the thread ends when the callback returns
            }
            worker = std::move(m_thread);
        }
        worker.join();
        return asOk;
    }

    // Changes nothing: pending buffers stay in line and keep their deadlines.
    AudioStatus flush() override
    {
        return asOk;
    }

    bool isRunning() const override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_running;
    }

    AudioStatus setCurrentDevice(const char* hardwareId) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_thread.joinable())
        {
            return asQueueRunning;
        }
        // The virtual device is the only one there is.
        return AudioQueue::setCurrentDevice(hardwareId);
    }

private:
    // The caller holds m_lock. Only addresses are compared, so a null or unknown pointer yields
    // end() without being read.
    std::vector<std::unique_ptr<OwnedBuffer>>::iterator findLocked(AudioQueueBuffer* buffer)
    {
        return std::find_if(m_buffers.begin(), m_buffers.end(),
                            [buffer](const std::unique_ptr<OwnedBuffer>& b) { return &b->header == buffer; });
    }

    // At 48000 Hz and 4 bytes per frame, 1920 bytes are 480 frames, or 10000000 ns; a partial
    // frame is dropped. The 64-bit product cannot overflow, as frames come from a 32-bit byte
    // count. An empty output buffer lasts 0 ns.
    int64_t durationNanos(const AudioQueueBuffer* buffer) const
    {
        const uint32_t bytes = direction() == AudioDirection::output ? buffer->sizeBytes : buffer->capacityBytes;
        const uint64_t frames = bytes / format().bytesPerFrame();
        return static_cast<int64_t>(frames * 1000000000ULL / format().sampleRate);
    }

    void run()
    {
        PlatformSetThreadName(direction() == AudioDirection::output ? "audioQueueOut" : "audioQueueIn");
        std::unique_lock<std::mutex> lock(m_lock);
        while (!m_stopNow)
        {
            if (m_pending.empty())
            {
                if (m_draining)
                {
                    break;
                }
                m_wake.wait(lock, [this] { return m_stopNow || m_draining || !m_pending.empty(); });
                continue;
            }
            AudioQueueBuffer* buffer = m_pending.front();
            // Counts from the previous deadline, not from now, so a late wake-up does not add up:
            // two pending 10 ms buffers starting at 0 are due at 10 and 20 ms even if the first
            // returns at 12.
            const int64_t deadline = m_deviceTime + durationNanos(buffer);
            // The buffer may be freed during the wait, so from here its address is only compared
            // until it is known to be still in front.
            while (!m_stopNow && !m_pending.empty() && m_pending.front() == buffer && m_clock.nowNanos() < deadline)
            {
                m_clock.waitUntil(lock, m_wake, deadline);
            }
            if (m_stopNow || m_pending.empty() || m_pending.front() != buffer)
            {
                continue; // stopped, or freed while it was playing
            }
            m_pending.pop_front();
            m_deviceTime = deadline;
            if (direction() == AudioDirection::input)
            {
                std::memset(buffer->data, 0, buffer->capacityBytes);
                buffer->sizeBytes = buffer->capacityBytes;
            }
            // The callback may call enqueueBuffer, which takes m_lock. The buffer has already left
            // the line, so it can be enqueued again right there.
            lock.unlock();
            deliver(buffer);
            lock.lock();
        }
        m_running = false;
    }

    IAudioQueueClock& m_clock;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<std::unique_ptr<OwnedBuffer>> m_buffers;
    // Not owned, in enqueue order; each entry also lives in m_buffers.
    std::deque<AudioQueueBuffer*> m_pending;
    std::thread m_thread;
    // Clock time at which the device has played (or recorded) everything handed to it so far.
    int64_t m_deviceTime = 0;
    // Stays true during a drain, until the worker runs out of buffers.
    bool m_running = false;
    bool m_stopNow = false;
    // Once set, stays so until the next start(), which thereby knows to join the old thread.
    bool m_draining = false;
};
} // namespace

VirtualAudioBackend::VirtualAudioBackend(IAudioQueueClock& clock) : m_clock(clock)
{}

AudioStatus VirtualAudioBackend::createQueue(AudioDirection direction, const PcmFormat& format,
                                             AudioQueueCallback callback, void* userData,
                                             std::unique_ptr<AudioQueue>& out)
{
    out = std::make_unique<VirtualAudioQueue>(direction, format, callback, userData, m_clock);
    return asOk;
}
} // namespace platform
