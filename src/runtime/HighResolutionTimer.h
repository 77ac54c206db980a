#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// Calls a function at a fixed period in nanoseconds on a thread of its own, "HRT", against absolute
// deadlines counted from the thread's start, so the ticks do not drift. A late tick is not skipped:
// the calls follow each other without sleeping until the schedule is met again, except after a stall
// of more than a second (a suspended process, a debugger), which resumes at the next future deadline
// with one warning. start and stop are called from the owner's thread.
class HighResolutionTimer
{
public:
    // Called with the user's context and the interval; false ends the ticking.
    using Callback = bool (*)(void* context, uint64_t intervalNs);

    // Lateness beyond which missed ticks are dropped instead of delivered back to back.
    static constexpr uint64_t kStallLimitNs = 1000000000ULL;

    // What the loop does next: call tick number `tick` after sleeping sleepNs; stalled when ticks were
    // dropped to get there.
    struct TickPlan
    {
        uint64_t tick;
        uint64_t sleepNs;
        bool stalled;
    };
    // Plans tick number `tick` (deadline startNs + tick * intervalNs) at time nowNs. Pure.
    static TickPlan planTick(uint64_t startNs, uint64_t intervalNs, uint64_t tick, uint64_t nowNs);

    HighResolutionTimer() = default;
    HighResolutionTimer(const HighResolutionTimer&) = delete;
    HighResolutionTimer& operator=(const HighResolutionTimer&) = delete;
    virtual ~HighResolutionTimer();

    // Stops a running timer first, then starts ticking with the new values; the first call comes at
    // once. Does not wait for the thread. Ignored when called from the timer's own callback.
    void start(Callback callback, uint64_t intervalNs, void* context);
    // Ends the ticking and joins the thread, so no callback runs once it returns; the sleep in
    // progress is cut short. From the callback itself it only ends the
    // ticking; the owner's next stop, start or the destructor joins.
    void stop();

    // The tick loop on the calling thread, without naming the thread or announcing itself.
    void sleepBasedThread();

    bool isRunning() const
    {
        return m_running.load();
    }

private:
    void threadProc();

    Callback m_callback = nullptr;
    void* m_context = nullptr;
    uint64_t m_intervalNs = 0;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_ticking{false};
    std::thread m_thread;
    std::mutex m_sleepLock;
    std::condition_variable m_sleepWake;
};
