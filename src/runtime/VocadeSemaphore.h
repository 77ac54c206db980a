#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// An auto-reset event: notify() sets it and wakes one waiter, a wait clears it. Used for thread
// start and stop handshakes and to wake worker threads. Any thread may call any operation.
class VocadeSemaphore
{
public:
    VocadeSemaphore() = default;
    VocadeSemaphore(const VocadeSemaphore&) = delete;
    VocadeSemaphore& operator=(const VocadeSemaphore&) = delete;
    virtual ~VocadeSemaphore() = default;

    void notify()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_signalled = true;
        m_condition.notify_one();
    }

    void wait()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_condition.wait(lock, [this] { return m_signalled; });
        m_signalled = false;
    }

    // Waits until notified or until ms milliseconds have passed on the monotonic clock; the flag
    // is cleared either way.
    void waitFor(long long ms)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_condition.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this] { return m_signalled; });
        m_signalled = false;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_condition;
    bool m_signalled = false;
};
