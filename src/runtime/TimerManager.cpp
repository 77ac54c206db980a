#include "runtime/TimerManager.h"

#include "runtime/Platform.h"
#include "runtime/ProcessUtils.h"

#include <algorithm>
#include <cstdint>

namespace {
// The manager whose thread this is: lets stop() know it was called from a callback without reading
// m_thread, which start() may still be assigning when a timer set from another thread fires.
thread_local const TimerManager* t_ownManager = nullptr;

// now + interval, held at the clock's end instead of wrapping round into the past: an interval too
// large for the clock means never.
uint64_t dueAfter(uint64_t nowMs, uint64_t intervalMs)
{
    return intervalMs > UINT64_MAX - nowMs ? UINT64_MAX : nowMs + intervalMs;
}
} // namespace

int64_t TimerManager::sleepTimeMs(uint64_t nowMs, const std::vector<uint64_t>& dueTimesMs)
{
    if (dueTimesMs.empty())
    {
        return kIdleSleepMs;
    }
    bool anyPending = false;
    uint64_t least = 0;
    for (const uint64_t due : dueTimesMs)
    {
        if (due >= nowMs && (!anyPending || due - nowMs < least))
        {
            least = due - nowMs;
            anyPending = true;
        }
    }
    if (!anyPending)
    {
        return 0;
    }
    if (least < 4)
    {
        return 1;
    }
    return static_cast<int64_t>(least / 4);
}

TimerManager::~TimerManager()
{
    stop();
}

void TimerManager::start()
{
    if (m_running.load())
    {
        return;
    }
    joinThread(); // a thread told to stop from inside its own callback
    m_running.store(true);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        clearTimers();
        m_sleepMs = kIdleSleepMs;
    }
    m_thread = std::thread([this] { threadProc(); });
}

void TimerManager::stop()
{
    if (t_ownManager == this)
    {
        m_running.store(false);
        return;
    }
    m_running.store(false);
    joinThread();
    std::lock_guard<std::mutex> guard(m_lock);
    clearTimers();
    clearTrash();
}

void TimerManager::joinThread()
{
    if (m_thread.joinable())
    {
        m_wake.notify();
        m_thread.join();
    }
}

uint64_t TimerManager::setTimer(TimerCallback callback, void* context, uint64_t intervalMs, bool periodic)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto event = std::make_unique<TimerEvent>();
    event->id = ++m_nextId;
    event->callback = callback;
    event->context = context;
    event->intervalMs = intervalMs;
    event->dueMs = dueAfter(getNowMs(), intervalMs);
    event->periodic = periodic;
    const uint64_t id = event->id;
    m_timers.emplace(id, std::move(event));
    determineCurrentSleepTime();
    m_wake.notify();
    return id;
}

void TimerManager::cancelTimer(uint64_t id)
{
    std::unique_lock<std::mutex> guard(m_lock);
    const auto found = m_timers.find(id);
    if (found != m_timers.end())
    {
        found->second->cancelled = true;
        m_trash.push_back(std::move(found->second));
        m_timers.erase(found);
    }
    else
    {
        // A one-shot the current pass already took out of the map.
        for (Collected& collected : m_collected)
        {
            if (collected.id == id)
            {
                collected.event->cancelled = true;
            }
        }
    }
    determineCurrentSleepTime();
    m_wake.notify();
    // Whoever cancels may free what the callback uses as soon as this returns.
    if (t_ownManager != this)
    {
        m_callbackDone.wait(guard, [this, id] { return m_runningId != id; });
    }
}

void TimerManager::restartTimer(uint64_t id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_timers.find(id);
    if (found != m_timers.end())
    {
        found->second->dueMs = dueAfter(getNowMs(), found->second->intervalMs);
    }
    determineCurrentSleepTime();
    m_wake.notify();
}

uint64_t TimerManager::getNowMs() const
{
    return Utils::getTickMs();
}

void TimerManager::determineCurrentSleepTime()
{
    m_dueScratch.clear();
    for (const auto& entry : m_timers)
    {
        m_dueScratch.push_back(entry.second->dueMs);
    }
    m_sleepMs = sleepTimeMs(getNowMs(), m_dueScratch);
}

void TimerManager::clearTimers()
{
    m_timers.clear();
}

void TimerManager::clearTrash()
{
    m_trash.clear();
}

void TimerManager::threadProc()
{
    t_ownManager = this;
    PlatformSetThreadName("timerManager");
    while (m_running.load())
    {
        int64_t sleepMs = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            sleepMs = m_sleepMs;
        }
        if (sleepMs > 0)
        {
            // A far-off timer gives a quarter of its distance, which can overflow the wait's clock
            // arithmetic; waking at the idle interval to look again costs nothing.
            m_wake.waitFor(std::min(sleepMs, kIdleSleepMs));
        }
        if (!m_running.load())
        {
            break;
        }
        runPass();
    }
}

void TimerManager::runPass()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const uint64_t now = getNowMs();
        for (auto it = m_timers.begin(); it != m_timers.end();)
        {
            TimerEvent* event = it->second.get();
            if (event->dueMs > now)
            {
                ++it;
                continue;
            }
            if (event->periodic)
            {
                m_collected.push_back({it->first, event, nullptr});
                ++it;
            }
            else
            {
                m_collected.push_back({it->first, event, std::move(it->second)});
                it = m_timers.erase(it);
            }
        }
        determineCurrentSleepTime();
        clearTrash();
    }

    // m_collected changes only on this thread, so reading it without the lock is safe here.
    for (Collected& fired : m_collected)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Cancelled after it was collected: its owner may already have freed the context.
            if (fired.event->cancelled)
            {
                continue;
            }
            m_runningId = fired.id;
        }
        if (fired.event->callback != nullptr)
        {
            fired.event->callback(fired.id, fired.event->context);
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_runningId = 0;
            if (fired.event->periodic)
            {
                // Only a timer still armed is rescheduled: one cancelled meanwhile (also by its own
                // callback) now sits in the trash.
                const auto found = m_timers.find(fired.id);
                if (found != m_timers.end() && found->second.get() == fired.event)
                {
                    fired.event->dueMs = dueAfter(getNowMs(), fired.event->intervalMs);
                }
            }
        }
        m_callbackDone.notify_all();
    }
    std::lock_guard<std::mutex> guard(m_lock);
    const bool reschedule = !m_collected.empty();
    m_collected.clear(); // frees the fired one-shot records
    if (reschedule)
    {
        determineCurrentSleepTime();
    }
}
