// Housekeeping, the watchdog of "engineMainQ" and the shared high-resolution core timers.
#include "engine/Engine.h"

#include "media/Group.h"
#include "net/discovery/DiscoveryManager.h"
#include "net/relay/Leaf.h"
#include "runtime/ILogger.h"
#include "runtime/ProcessUtils.h"
#include "timeline/TimelineManager.h"

namespace {

// Runs three kinds of periodic work around the engine's task queue. A repeating timer queues
// housekeeping passes, which look after speakers, timelines, discovery, groups and relay links;
// the watchdog methods pass policy settings on to the queue. Core timers are shared: m_coreTimers
// holds one timer per interval with a list of registrants, and registrations, unregistrations and
// ticks each run as queued tasks, so they take turns on that map. m_started decides whether
// registrations are accepted and ticks delivered.
const char* const TAG = "Engine";

// The %llu format needs exactly this type, while uint64_t is unsigned long on some platforms.
unsigned long long ull(uint64_t value)
{
    return static_cast<unsigned long long>(value);
}

// Holds the reference a queued registration or unregistration keeps on its target, and gives it back
// when the task is destroyed: after running, or when a closed queue discards it.
class QueuedTimerReference
{
public:
    explicit QueuedTimerReference(IHighResTimerNotification* target) : m_target(target)
    {
        m_target->onAddHighResTimerReference();
    }
    ~QueuedTimerReference()
    {
        m_target->onReleaseHighResTimerReference();
    }
    // A copy would release a reference it never added, so copying is ruled out and tasks share one
    // object through a shared_ptr.
    QueuedTimerReference(const QueuedTimerReference&) = delete;
    QueuedTimerReference& operator=(const QueuedTimerReference&) = delete;

private:
    IHighResTimerNotification* m_target;
};

// Minimum gaps, tested only when a housekeeping pass runs. With passes every 1000 ms timelines get
// their turn on about every fifth pass; with passes every 7000 ms, on each one.
constexpr uint64_t kTimelineHousekeepingMs = 5000;
constexpr uint64_t kDiscoveryHousekeepingMs = 10000;
constexpr uint64_t kDefaultHousekeeperIntervalMs = 1000;

} // namespace

// ---------------------------------------------------------------------------------------------------
// Housekeeping

uint64_t Engine::nowMs() const
{
    // A clock set through setHousekeepingClock() takes precedence; an empty function brings the
    // system tick back.
    return m_clockMs ? m_clockMs() : Utils::getTickMs();
}

void Engine::setHousekeepingClock(std::function<uint64_t()> clock)
{
    m_clockMs = std::move(clock);
}

Engine::HousekeepingTimes Engine::getHousekeepingTimes() const
{
    return {m_lastHousekeepingMs.load(), m_lastStatisticsMs, m_lastTimelineHousekeepingMs,
            m_lastDiscoveryHousekeepingMs, m_lastRoundTripTestMs};
}

void Engine::startHouseKeeper()
{
    uint64_t interval = kDefaultHousekeeperIntervalMs;
    if (m_policy.internals.housekeeperIntervalMs < 1)
    {
        // A period of 0 would flood "engineMainQ" with housekeeping tasks.
        Log::w(TAG, "housekeeperIntervalMs of %d is invalid - housekeeping every %llu ms",
               static_cast<int>(m_policy.internals.housekeeperIntervalMs), ull(interval));
    }
    else
    {
        interval = static_cast<uint64_t>(m_policy.internals.housekeeperIntervalMs);
    }
    m_houseKeeperIntervalMs = interval;
    m_houseKeeperActive = true;
    m_lastStatisticsMs = 0;
    // 0 stands for "no pass yet", which getNextHouseKeeperTs() relies on.
    m_lastHousekeepingMs = 0;
    m_houseKeeperTimerId = m_timerManager.setTimer(&Engine::houseKeeperTimerCallbackHook, this, interval, true);
}

void Engine::stopHouseKeeper()
{
    // Cleared before the timer is cancelled: a pass that is already queued then returns at its
    // first check instead of working on an engine that is stopping.
    m_houseKeeperActive = false;
    if (m_houseKeeperTimerId != 0)
    {
        m_timerManager.cancelTimer(m_houseKeeperTimerId);
        m_houseKeeperTimerId = 0;
    }
}

bool Engine::houseKeeperTimerCallbackHook(uint64_t, void* engine)
{
    // The timer callback only queues the pass; the work itself is done in the task.
    static_cast<Engine*>(engine)->performHousekeeping();
    return true;
}

void Engine::performHousekeeping()
{
    submit("performHousekeeping", [this] { performHousekeepingTask(); });
}

uint64_t Engine::getNextHouseKeeperTs() const
{
    const uint64_t last = m_lastHousekeepingMs.load();
    // A last pass at 5000 with an interval of 1000 gives 6000. Before the first pass the interval
    // counts from the present time.
    return (last != 0 ? last : nowMs()) + m_houseKeeperIntervalMs.load();
}

void Engine::performHousekeepingTask()
{
    if (!m_houseKeeperActive)
    {
        return;
    }
    const uint64_t now = nowMs();
    m_lastHousekeepingMs = now;

    const int32_t statsInterval = m_policy.internals.logTaskQueueStatsIntervalMs;
    // Strictly more than the interval has to pass: with 5000 and a last report at 1000, a pass at
    // 6000 stays silent and one at 6001 reports. An interval of 0 or less turns the report off.
    if (statsInterval > 0 && now - m_lastStatisticsMs > static_cast<uint64_t>(statsInterval))
    {
        m_lastStatisticsMs = now;
        TaskExecutor* queue = m_queue.load();
        if (queue != nullptr)
        {
            const TaskExecutor::Statistics stats = queue->getStatistics();
            Log::i(TAG,
                   "task queue depth=%llu, maxDepth=%llu, opsExecuted=%llu, wakeups=%llu, spuriousWakeups=%llu, "
                   "minExecMs=%.6f, maxExecMs=%.6f, avgExecMs=%.6f",
                   ull(stats.depth()), ull(stats.maxDepth()), ull(stats.opsExecuted), ull(stats.wakeups),
                   ull(stats.spuriousWakeups), static_cast<double>(stats.minExecNanos) * 0.000001,
                   static_cast<double>(stats.maxExecNanos) * 0.000001,
                   static_cast<double>(stats.avgExecNanos) * 0.000001);
        }
    }

    housekeepSpeakers();

    // Due as soon as the gap is reached, unlike the statistics above: after a run at 1000, a pass
    // at 6000 runs again.
    if (m_timelineManager && now - m_lastTimelineHousekeepingMs >= kTimelineHousekeepingMs)
    {
        m_lastTimelineHousekeepingMs = now;
        m_timelineManager->performHousekeeping();
    }
    if (m_discoveryManager != nullptr && now - m_lastDiscoveryHousekeepingMs >= kDiscoveryHousekeepingMs)
    {
        m_lastDiscoveryHousekeepingMs = now;
        m_discoveryManager->performHousekeeping();
    }
    if (m_discoveryManager != nullptr)
    {
        // Assets that left together are reported a few each second.
        m_discoveryManager->reportDepartedAssets();
    }

    for (auto& entry : m_groups)
    {
        entry.second->performHousekeeping();
    }

    // Decided once for the whole pass, so that links later in the list get the same answer after
    // m_lastRoundTripTestMs has moved on.
    const bool roundTripDue =
        now - m_lastRoundTripTestMs >= static_cast<uint64_t>(m_policy.networking.junctionRtTestIntervalMs);
    if (roundTripDue)
    {
        m_lastRoundTripTestMs = now;
    }
    for (Leaf* leaf : m_leaves)
    {
        // A deadline other than 0 marks a link that is waiting to be stopped. Until then it gets
        // neither housekeeping nor round-trip requests.
        if (leaf->lingerDeadlineMs != 0)
        {
            if (now >= leaf->lingerDeadlineMs)
            {
                Log::d(TAG, "housekeeper stopping unicast link");
                // Reset before stopping, so that the next pass does not stop the link a second
                // time for the same deadline.
                leaf->lingerDeadlineMs = 0;
                leaf->stop();
            }
            continue;
        }
        leaf->performHouseKeeping();
        if (roundTripDue)
        {
            leaf->sendRoundtripRequest();
        }
    }

    checkOnDelayedAudioInputs(now);
}

// ---------------------------------------------------------------------------------------------------
// Watchdog

void Engine::startWatchdog()
{
    TaskExecutor* queue = m_queue.load();
    if (queue == nullptr)
    {
        return;
    }
    const ConfigurationObjects::WatchdogSettings& settings = m_policy.internals.watchdog;
    if (settings.enabled)
    {
        // The pointer leads into m_policy, not to a local copy.
        queue->startWatchdog(&settings);
    }
    else
    {
        Log::e(TAG, "watchdog has been disabled by policy");
    }
    // Applied even when the watchdog is disabled; a negative setting is passed on as 0.
    queue->setSlowExecutionThresholdMs(
        settings.slowExecutionThresholdMs > 0 ? static_cast<uint64_t>(settings.slowExecutionThresholdMs) : 0);
}

void Engine::stopWatchdog()
{
    TaskExecutor* queue = m_queue.load();
    if (queue != nullptr)
    {
        queue->stopWatchdog();
    }
}

void Engine::enableWatchdog(bool on)
{
    TaskExecutor* queue = m_queue.load();
    if (queue != nullptr)
    {
        queue->enableWatchdog(on);
    }
}

// ---------------------------------------------------------------------------------------------------
// Core timers

void Engine::registerForCoreTimer(IHighResTimerNotification* target, uint64_t intervalNs)
{
    // Only a first check: the engine may stop before the task runs, which is why the task tests
    // m_started again before starting the timer.
    if (target == nullptr || !m_started.load())
    {
        return;
    }
    // Taken on the calling thread, so the target is already held while the task waits in the
    // queue.
    auto reference = std::make_shared<QueuedTimerReference>(target);
    submit("registerForCoreTimer", [this, target, intervalNs, reference] {
        // Creates an empty tracker if this interval is new.
        _TimerTracker_t& tracker = m_coreTimers[intervalNs];
        if (!tracker.timer)
        {
            tracker.timer = std::make_unique<HighResolutionTimer>();
        }
        for (const auto& registrant : tracker.registrants)
        {
            // A target is listed at most once per interval, so a repeated registration changes
            // nothing and a single unregistration is enough to remove it.
            if (registrant.target == target)
            {
                return;
            }
        }
        // A second reference, for the list itself, as the queued one ends with the task. It is
        // given back on unregistration or by clearAllTimers().
        target->onAddHighResTimerReference();
        tracker.registrants.push_back({target, 0});
        // Only the first registrant starts the timer. Later ones join it while it runs with a
        // count of their own: one that joins after ten ticks receives 1 when the first receives
        // 11.
        if (tracker.registrants.size() == 1)
        {
            if (m_started.load())
            {
                if (!tracker.running)
                {
                    startTimer(intervalNs);
                }
            }
            else
            {
                Log::d(TAG, "not starting core timer for %llu nanos - engine is not started", ull(intervalNs));
            }
        }
    });
}

void Engine::unregisterFromHigResTimer(IHighResTimerNotification* target, uint64_t intervalNs)
{
    if (target == nullptr)
    {
        return;
    }
    auto reference = std::make_shared<QueuedTimerReference>(target);
    submit("unregisterFromHigResTimer", [this, target, intervalNs, reference] {
        auto it = m_coreTimers.find(intervalNs);
        if (it == m_coreTimers.end())
        {
            return;
        }
        auto& registrants = it->second.registrants;
        for (auto registrant = registrants.begin(); registrant != registrants.end(); ++registrant)
        {
            if (registrant->target == target)
            {
                registrants.erase(registrant);
                // The reference held by the task keeps the target alive through this call, even if
                // the list held the last other one.
                target->onReleaseHighResTimerReference();
                break;
            }
        }
        if (registrants.empty())
        {
            // Must come before the erase, because stopTimer() finds the timer through its map
            // entry.
            stopTimer(intervalNs);
            m_coreTimers.erase(it);
        }
    });
}

bool Engine::highResTimerCallbackHook(void* engine, uint64_t intervalNs)
{
    auto* self = static_cast<Engine*>(engine);
    if (self->m_started.load())
    {
        // Passes the interval on, not the tracker, as the tracker may be gone when the task runs;
        // the task then finds no entry and returns.
        self->notifyHighResTimerRegistrants(intervalNs);
    }
    return true;
}

void Engine::notifyHighResTimerRegistrants(uint64_t intervalNs)
{
    submit("notifyHighResTimerRegistrants", [this, intervalNs] {
        auto it = m_coreTimers.find(intervalNs);
        if (it == m_coreTimers.end() || it->second.registrants.empty())
        {
            return;
        }
        // Registrants only queue their changes, so the list stays as it is through the three passes.
        auto& registrants = it->second.registrants;
        for (auto& registrant : registrants)
        {
            // The count goes up in this pass only, so all three calls of one tick carry the same
            // number: a registrant at 4 gets 5 three times. Every target has finished one pass
            // before any target sees the next.
            registrant.target->onHighResTimerPreTick(intervalNs, ++registrant.tickCount);
        }
        for (auto& registrant : registrants)
        {
            registrant.target->onHighResTimerTick(intervalNs, registrant.tickCount);
        }
        for (auto& registrant : registrants)
        {
            registrant.target->onHighResTimerPostTick(intervalNs, registrant.tickCount);
        }
    });
}

void Engine::startTimer(uint64_t intervalNs)
{
    if (!m_started.load())
    {
        Log::d(TAG, "not starting core timer for %llu nanos - engine is not started", ull(intervalNs));
        return;
    }
    auto it = m_coreTimers.find(intervalNs);
    // A timer that is already running is left alone, which also keeps its registrants' counts.
    if (it == m_coreTimers.end() || it->second.running)
    {
        return;
    }
    for (auto& registrant : it->second.registrants)
    {
        // Counts begin anew with each start, so the first tick afterwards is number 1.
        registrant.tickCount = 0;
    }
    it->second.running = true;
    Log::d(TAG, "starting core timer for %llu nanos", ull(intervalNs));
    it->second.timer->start(&Engine::highResTimerCallbackHook, intervalNs, this);
}

void Engine::stopTimer(uint64_t intervalNs)
{
    auto it = m_coreTimers.find(intervalNs);
    if (it == m_coreTimers.end() || !it->second.running)
    {
        return;
    }
    it->second.running = false;
    Log::d(TAG, "stopping core timer for %llu nanos", ull(intervalNs));
    it->second.timer->stop();
}

bool Engine::isCoreTimerRunning(uint64_t intervalNs) const
{
    auto it = m_coreTimers.find(intervalNs);
    return it != m_coreTimers.end() && it->second.running;
}

// Works on the map directly instead of queueing a task, so it must not overlap with queued timer
// tasks. Each timer is stopped before its registrants' references are released, and a tick that
// runs later finds no tracker and does nothing.
void Engine::clearAllTimers()
{
    for (auto& [intervalNs, tracker] : m_coreTimers)
    {
        if (tracker.running)
        {
            tracker.running = false;
            Log::d(TAG, "stopping core timer for %llu nanos", ull(intervalNs));
            tracker.timer->stop();
        }
        for (auto& registrant : tracker.registrants)
        {
            registrant.target->onReleaseHighResTimerReference();
        }
        tracker.registrants.clear();
    }
    m_coreTimers.clear();
}
