#include "runtime/PeriodicTimer.h"

#include "runtime/Platform.h"

#include <chrono>

namespace {
// The timer whose thread this is: lets stop() know it was called from the callback without reading
// m_thread, which the owner may still be assigning when the first callback runs.
thread_local const PeriodicTimer* t_ownTimer = nullptr;
} // namespace

PeriodicTimer::~PeriodicTimer()
{
    stop();
}

void PeriodicTimer::start(const char* name, Callback callback, void* context, uint32_t intervalMs)
{
    if (m_running.load())
    {
        return;
    }
    joinThread(); // a thread told to stop from inside its own callback
    m_name = (name != nullptr && name[0] != '\0') ? name : "periodicTimer";
    m_callback = callback;
    m_context = context;
    m_intervalMs = intervalMs;
    m_running.store(true);
    m_thread = std::thread([this] { threadProc(); });
    m_started.wait();
}

void PeriodicTimer::stop()
{
    m_running.store(false);
    if (t_ownTimer == this)
    {
        return; // a thread cannot join itself: it ends after this callback
    }
    joinThread();
}

void PeriodicTimer::joinThread()
{
    if (m_thread.joinable())
    {
        m_thread.join();
        m_ended.wait();
    }
}

void PeriodicTimer::threadProc()
{
    t_ownTimer = this;
    PlatformSetThreadName(m_name.c_str());
    m_started.notify();
    while (m_running.load())
    {
        // steady_clock is the monotonic clock: the wait is immune to wall-clock changes.
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(m_intervalMs));
        if (!m_running.load())
        {
            break;
        }
        if (m_callback == nullptr || !m_callback(m_context))
        {
            break;
        }
    }
    m_ended.notify();
}
