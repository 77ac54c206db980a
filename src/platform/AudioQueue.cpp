#include "platform/AudioQueue.h"

#include "runtime/Platform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {
std::atomic<int> g_liveQueues{0};
std::atomic<IAudioBackend*> g_backend{nullptr};

struct OwnedBuffer
{
    AudioQueueBuffer header;
    std::unique_ptr<uint8_t[]> storage;
};

// Plays output into nothing and records silence, both at the pace of the monotonic clock.
class VirtualAudioQueue final : public AudioQueue
{
public:
    using AudioQueue::AudioQueue;

    ~VirtualAudioQueue() override
    {
        stop(true);
    }

    AudioStatus allocateBuffer(uint32_t capacityBytes, AudioQueueBuffer** out) override
    {
        if (out == nullptr || capacityBytes == 0)
        {
            return asInvalidParameter;
        }
        auto buffer = std::make_unique<OwnedBuffer>();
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
        m_pending.erase(std::remove(m_pending.begin(), m_pending.end(), buffer), m_pending.end());
        m_buffers.erase(owned);
        return asOk;
    }

    AudioStatus enqueueBuffer(AudioQueueBuffer* buffer) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (findLocked(buffer) == m_buffers.end())
        {
            return asInvalidBuffer;
        }
        if (direction() == AudioDirection::output && buffer->sizeBytes > buffer->capacityBytes)
        {
            return asInvalidParameter;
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
            std::thread old = std::move(m_thread);
            lock.unlock();
            old.join();
            lock.lock();
        }
        m_stopNow = false;
        m_draining = false;
        m_running = true;
        m_thread = std::thread([this] { run(); });
        return asOk;
    }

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
            if (m_thread.get_id() == std::this_thread::get_id())
            {
                return asOk; // from its own callback: the thread ends when the callback returns
            }
            worker = std::move(m_thread);
        }
        worker.join();
        return asOk;
    }

    AudioStatus flush() override
    {
        return asOk;
    }

    bool isRunning() const override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_running;
    }

private:
    std::vector<std::unique_ptr<OwnedBuffer>>::iterator findLocked(AudioQueueBuffer* buffer)
    {
        return std::find_if(m_buffers.begin(), m_buffers.end(),
                            [buffer](const std::unique_ptr<OwnedBuffer>& b) { return &b->header == buffer; });
    }

    void run()
    {
        PlatformSetThreadName(direction() == AudioDirection::output ? "audioQueueOut" : "audioQueueIn");
        using Clock = std::chrono::steady_clock;
        Clock::time_point deadline = Clock::now();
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
                // The device clock idles while starved, so pacing restarts from now.
                deadline = Clock::now();
                continue;
            }
            AudioQueueBuffer* buffer = m_pending.front();
            const uint32_t bytes = direction() == AudioDirection::output ? buffer->sizeBytes : buffer->capacityBytes;
            const uint64_t frames = bytes / format().bytesPerFrame();
            deadline += std::chrono::nanoseconds(frames * 1000000000ULL / format().sampleRate);
            if (m_wake.wait_until(lock, deadline, [this] { return m_stopNow; }))
            {
                break;
            }
            if (m_pending.empty() || m_pending.front() != buffer)
            {
                continue; // freed while it was playing
            }
            m_pending.pop_front();
            if (direction() == AudioDirection::input)
            {
                std::memset(buffer->data, 0, buffer->capacityBytes);
                buffer->sizeBytes = buffer->capacityBytes;
            }
            lock.unlock();
            deliver(buffer);
            lock.lock();
        }
        m_running = false;
    }

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<std::unique_ptr<OwnedBuffer>> m_buffers;
    std::deque<AudioQueueBuffer*> m_pending;
    std::thread m_thread;
    bool m_running = false;
    bool m_stopNow = false;
    bool m_draining = false;
};

class VirtualAudioBackend final : public IAudioBackend
{
public:
    AudioStatus createQueue(AudioDirection direction, const PcmFormat& format, AudioQueueCallback callback,
                            void* userData, std::unique_ptr<AudioQueue>& out) override
    {
        out = std::make_unique<VirtualAudioQueue>(direction, format, callback, userData);
        return asOk;
    }
};

AudioStatus createOnBackend(AudioDirection direction, const PcmFormat& format, AudioQueueCallback callback,
                            void* userData, std::unique_ptr<AudioQueue>& out)
{
    out.reset();
    if (callback == nullptr || !format.isValid())
    {
        return asInvalidParameter;
    }
    IAudioBackend* backend = g_backend.load(std::memory_order_acquire);
    if (backend == nullptr)
    {
        backend = &virtualAudioBackend();
    }
    const AudioStatus status = backend->createQueue(direction, format, callback, userData, out);
    if (status != asOk)
    {
        out.reset();
    }
    return status;
}
} // namespace

AudioQueue::AudioQueue(AudioDirection direction, const PcmFormat& format, AudioQueueCallback callback, void* userData)
    : m_direction(direction), m_format(format), m_callback(callback), m_userData(userData)
{
    g_liveQueues.fetch_add(1, std::memory_order_relaxed);
}

AudioQueue::~AudioQueue()
{
    g_liveQueues.fetch_sub(1, std::memory_order_relaxed);
}

AudioStatus AudioQueue::newOutput(const PcmFormat& format, AudioQueueCallback callback, void* userData,
                                  std::unique_ptr<AudioQueue>& out)
{
    return createOnBackend(AudioDirection::output, format, callback, userData, out);
}

AudioStatus AudioQueue::newInput(const PcmFormat& format, AudioQueueCallback callback, void* userData,
                                 std::unique_ptr<AudioQueue>& out)
{
    return createOnBackend(AudioDirection::input, format, callback, userData, out);
}

int AudioQueue::liveQueueCount()
{
    return g_liveQueues.load(std::memory_order_relaxed);
}

void installAudioBackend(IAudioBackend* backend)
{
    g_backend.store(backend, std::memory_order_release);
}

IAudioBackend& virtualAudioBackend()
{
    static VirtualAudioBackend backend;
    return backend;
}
} // namespace platform
