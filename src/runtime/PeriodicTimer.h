#pragma once

#include "runtime/VocadeSemaphore.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

// A periodic timer with a thread of its own, named after the timer. Each period is measured from the
// end of the previous callback, so the ticks drift by the callback's duration. start and stop are
// called from the owner's thread; stop may take up to one interval, the sleep in progress.
class PeriodicTimer
{
public:
    // Called with the user's context on the timer's thread; false ends the ticking.
    using Callback = bool (*)(void* context);

    PeriodicTimer() = default;
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;
    virtual ~PeriodicTimer();

    // Starts the thread and returns once it runs; nothing when already running (also after a callback
    // returned false: stop first). A null or empty name gives "periodicTimer".
    void start(const char* name, Callback callback, void* context, uint32_t intervalMs);
    // Ends the thread; no callback runs once it returns. From the callback itself it only ends the
    // ticking; the owner's next start or stop, or the destructor, joins the thread.
    void stop();

    bool isRunning() const
    {
        return m_running.load();
    }

private:
    void threadProc();
    void joinThread();

    std::string m_name = "periodicTimer";
    Callback m_callback = nullptr;
    void* m_context = nullptr;
    uint32_t m_intervalMs = 0;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    VocadeSemaphore m_started;
    VocadeSemaphore m_ended;
};
