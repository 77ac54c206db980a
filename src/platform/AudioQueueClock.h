#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

// The time base that paces the virtual audio device: the monotonic clock in use, a clock that tests
// step by hand in theirs.
namespace platform {
class IAudioQueueClock
{
public:
    virtual ~IAudioQueueClock() = default;
    // Nanoseconds since an arbitrary origin; never goes back.
    virtual int64_t nowNanos() = 0;
    // Waits on `wake` (whose mutex `lock` holds) until about `deadlineNanos` on this clock or a
    // notification; may return early, so callers check the time again.
    virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                           int64_t deadlineNanos) = 0;
    // Waiters that must be woken when the time moves other than by passing. `wake` is notified under
    // `lock`, so a waiter that checked the time under it misses no step.
    virtual void attach(std::mutex& lock, std::condition_variable& wake);
    virtual void detach(std::condition_variable& wake);
};

// std::chrono::steady_clock.
class MonotonicAudioQueueClock final : public IAudioQueueClock
{
public:
    int64_t nowNanos() override;
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, int64_t deadlineNanos) override;
};

// Moves only when told to; starts at 0. Thread-safe.
class ManualAudioQueueClock final : public IAudioQueueClock
{
public:
    int64_t nowNanos() override;
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, int64_t deadlineNanos) override;
    void attach(std::mutex& lock, std::condition_variable& wake) override;
    void detach(std::condition_variable& wake) override;

    void advanceNanos(int64_t nanos);
    void advanceMs(int64_t ms)
    {
        advanceNanos(ms * 1000000);
    }

private:
    struct Waiter
    {
        std::mutex* lock;
        std::condition_variable* wake;
    };
    std::atomic<int64_t> m_now{0};
    // Held while waking, so a waiter cannot detach (and go away) in the middle.
    std::mutex m_waitersLock;
    std::vector<Waiter> m_waiters;
};
} // namespace platform
