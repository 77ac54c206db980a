/*
 * Tells audio queues the time and puts their threads to sleep until a deadline, by real time or by
 * steps made by hand. A real-time wait times out by itself, so the default attach and detach do
 * nothing; stepped time keeps a list of waiters, because a sleeping thread learns of a new time
 * only through advanceNanos.
 */
#include "platform/AudioQueueClock.h"

#include <algorithm>
#include <chrono>

namespace platform {
void IAudioQueueClock::attach(std::mutex&, std::condition_variable&)
{}

void IAudioQueueClock::detach(std::condition_variable&)
{}

int64_t MonotonicAudioQueueClock::nowNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void MonotonicAudioQueueClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                                         int64_t deadlineNanos)
{
    wake.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadlineNanos)));
}

int64_t ManualAudioQueueClock::nowNanos()
{
    return m_now.load(std::memory_order_acquire);
}

void ManualAudioQueueClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                                      int64_t deadlineNanos)
{
    // There is no timeout: the thread sleeps until notified, so a condition variable that was not
    // attached would miss the step.
    if (nowNanos() < deadlineNanos)
    {
        wake.wait(lock);
    }
}

void ManualAudioQueueClock::attach(std::mutex& lock, std::condition_variable& wake)
{
    std::lock_guard<std::mutex> guard(m_waitersLock);
    m_waiters.push_back(Waiter{&lock, &wake});
}

void ManualAudioQueueClock::detach(std::condition_variable& wake)
{
    std::lock_guard<std::mutex> guard(m_waitersLock);
    m_waiters.erase(std::remove_if(m_waiters.begin(), m_waiters.end(),
                                   [&wake](const Waiter& waiter) { return waiter.wake == &wake; }),
                    m_waiters.end());
}

void ManualAudioQueueClock::advanceNanos(int64_t nanos)
{
    // Lock order is the clock's first, then a waiter's; calling this, attach or detach with a
    // waiter's lock held could deadlock.
    std::lock_guard<std::mutex> guard(m_waitersLock);
    // A negative step counts as 0.
    m_now.fetch_add(std::max<int64_t>(nanos, 0), std::memory_order_acq_rel);
    for (const Waiter& waiter : m_waiters)
    {
        std::lock_guard<std::mutex> waiterGuard(*waiter.lock);
        waiter.wake->notify_all();
    }
}
} // namespace platform
