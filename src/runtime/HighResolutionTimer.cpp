#include "runtime/HighResolutionTimer.h"

#include "runtime/ILogger.h"
#include "runtime/Platform.h"
#include "runtime/ProcessUtils.h"

#include <chrono>
#include <mutex>

namespace {
// The timer whose thread this is: lets start() and stop() know they were called from the callback
// without reading m_thread, which the owner may still be assigning when the first call comes.
thread_local const HighResolutionTimer* t_ownTimer = nullptr;
} // namespace

HighResolutionTimer::TickPlan HighResolutionTimer::planTick(uint64_t startNs, uint64_t intervalNs, uint64_t tick,
                                                            uint64_t nowNs)
{
    const uint64_t deadline = startNs + tick * intervalNs;
    if (nowNs < deadline)
    {
        return {tick, deadline - nowNs, false};
    }
    if (intervalNs == 0 || nowNs - deadline <= kStallLimitNs)
    {
        return {tick, 0, false};
    }
    const uint64_t next = (nowNs - startNs) / intervalNs + 1;
    return {next, startNs + next * intervalNs - nowNs, true};
}

HighResolutionTimer::~HighResolutionTimer()
{
    stop();
}

void HighResolutionTimer::start(Callback callback, uint64_t intervalNs, void* context)
{
    if (t_ownTimer == this)
    {
        Log::e("HRT", "start called from the timer's own callback - ignored");
        return;
    }
    stop();
    m_callback = callback;
    m_intervalNs = intervalNs;
    m_context = context;
    m_running.store(true);
    m_ticking.store(true);
    m_thread = std::thread([this] { threadProc(); });
}

void HighResolutionTimer::stop()
{
    {
        // Under the sleep lock, so the thread cannot miss the wake between its check and its wait.
        std::lock_guard<std::mutex> guard(m_sleepLock);
        m_running.store(false);
        m_ticking.store(false);
    }
    m_sleepWake.notify_all();
    if (t_ownTimer != this && m_thread.joinable())
    {
        m_thread.join();
    }
}

void HighResolutionTimer::threadProc()
{
    t_ownTimer = this;
    PlatformSetThreadName("HRT");
    Log::d("HRT", "using unoptimized sleep loop");
    sleepBasedThread();
}

void HighResolutionTimer::sleepBasedThread()
{
    if (!m_running.load())
    {
        return;
    }
    uint64_t tick = 0;
    const uint64_t start = Utils::getTickNanos();
    while (m_ticking.load())
    {
        const uint64_t now = Utils::getTickNanos();
        const TickPlan plan = planTick(start, m_intervalNs, tick, now);
        if (plan.stalled)
        {
            Log::w("HRT", "ticks stalled for %llu ms - skipping %llu ticks and resuming at the next deadline",
                   static_cast<unsigned long long>((now - (start + tick * m_intervalNs)) / 1000000ULL),
                   static_cast<unsigned long long>(plan.tick - tick));
            tick = plan.tick;
        }
        if (plan.sleepNs > 0)
        {
            // Woken by stop: a long interval must not hold up the owner's thread (the engine's queue)
            // for the rest of the sleep.
            std::unique_lock<std::mutex> guard(m_sleepLock);
            m_sleepWake.wait_for(guard, std::chrono::nanoseconds(plan.sleepNs), [this] { return !m_running.load(); });
        }
        if (!m_running.load())
        {
            break;
        }
        ++tick;
        const bool keepTicking = m_callback != nullptr && m_callback(m_context, m_intervalNs);
        m_ticking.store(keepTicking);
        if (!m_running.load())
        {
            break;
        }
    }
}
