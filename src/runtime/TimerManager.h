#pragma once

#include "runtime/VocadeSemaphore.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// One-shot and periodic millisecond timers served by one thread, "timerManager". Callbacks run on that
// thread, one after another and outside the manager's lock, so they may set, cancel or restart timers
// (their own included); a slow callback delays every other timer. setTimer, cancelTimer and
// restartTimer may be called from any thread; start and stop from the owner's thread.
class TimerManager
{
public:
    // Called with the timer's id and the user's context; the result is not used.
    using TimerCallback = bool (*)(uint64_t timerId, void* context);

    struct TimerEvent
    {
        uint64_t id = 0;
        TimerCallback callback = nullptr;
        void* context = nullptr;
        uint64_t intervalMs = 0;
        uint64_t dueMs = 0; // monotonic clock, Utils::getTickMs scale
        bool periodic = false;
        bool cancelled = false; // under the manager's lock
    };

    // The thread's wait while no timer is armed.
    static constexpr int64_t kIdleSleepMs = 600000;

    // The thread's next wait in milliseconds, 0 meaning no wait at all: kIdleSleepMs without timers;
    // otherwise with d the least time left among timers not yet overdue, 1 for d below 4 and d / 4
    // above; 0 when every timer is overdue. Waking at a quarter of what remains keeps wake-ups few
    // while timers are far off and precise when they are near.
    static int64_t sleepTimeMs(uint64_t nowMs, const std::vector<uint64_t>& dueTimesMs);

    TimerManager() = default;
    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;
    virtual ~TimerManager();

    // Discards any timers set while stopped and starts the thread; nothing when running.
    void start();
    // Ends the thread and discards every timer; no callback runs once it returns. From inside a
    // callback it only ends the thread after the current pass (a thread cannot join itself); the
    // owner's next stop, start or the destructor completes it.
    void stop();

    // A new timer due intervalMs from now (0: at once); ids count from 1 and are never reused.
    uint64_t setTimer(TimerCallback callback, void* context, uint64_t intervalMs, bool periodic);
    // Removes the timer; an unknown id changes nothing. Once it returns no callback of the timer starts,
    // and, called off the timer thread, none is still running: a callback collected for the current
    // pass is skipped and a running one is waited for (from a callback, which runs on that thread,
    // nothing is waited for).
    void cancelTimer(uint64_t id);
    // Moves the timer's due time to now plus its interval; an unknown id changes nothing.
    void restartTimer(uint64_t id);

    uint64_t getNowMs() const;

private:
    // The three run with m_lock held.
    void determineCurrentSleepTime();
    void clearTimers();
    void clearTrash();

    void threadProc();
    void runPass();
    void joinThread();

    std::atomic<bool> m_running{false};
    std::thread m_thread;

    std::mutex m_lock;
    std::map<uint64_t, std::unique_ptr<TimerEvent>> m_timers;
    // Cancelled records, freed by the timer thread on a later pass so a running callback keeps its record.
    std::vector<std::unique_ptr<TimerEvent>> m_trash;
    uint64_t m_nextId = 0;
    int64_t m_sleepMs = kIdleSleepMs;
    std::vector<uint64_t> m_dueScratch;
    VocadeSemaphore m_wake;
    // The timer whose callback runs (0 for none) and its end, for cancelTimer's wait; under m_lock.
    uint64_t m_runningId = 0;
    std::condition_variable m_callbackDone;

    // Filled and emptied by the timer thread under m_lock; cancelTimer marks collected one-shots.
    struct Collected
    {
        uint64_t id;
        TimerEvent* event;
        std::unique_ptr<TimerEvent> oneShot; // owns a one-shot record until its callback returned
    };
    std::vector<Collected> m_collected;
};
