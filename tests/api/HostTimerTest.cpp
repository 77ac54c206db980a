/*
 * Drives the host timer and a few queued calls through the C API against a real engine, then
 * checks what came back. Callbacks run on the engine thread and write to namespace-level state, a
 * locked vector or atomics, which the test thread polls. Timer calls are accepted only between
 * start and stop, so most tests initialize and start first, and the fixture unregisters before it
 * shuts down. Some checks reach past the API into the global state and the executors, to read what
 * is stored or to wait until queued work has run.
 */
#include "ApiTestSupport.h"
#include "api/ApiState.h"
#include "engine/Engine.h"
#include "runtime/ApplicationHighResTimerNotification.h"
#include "runtime/TaskExecutor.h"

#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const char* const kHostTimerIdentity = R"({"nodeId":"{0a0b0c0d-0000-4000-8000-000000000003}"})";

struct Tick
{
    uint32_t phase;
    uint64_t count;
    bool onEngineThread;
};

// Guards g_ticks, which the callback appends to while the test thread polls it.
std::mutex g_ticksLock;
std::vector<Tick> g_ticks;

// The thread check comes before the lock, so the lock covers just the append. With no engine
// present the tick is recorded as off the engine thread, which fails the test that looks at it.
void recordTick(uint32_t phase, uint64_t count)
{
    Engine* engine = g_pEngine.load();
    const bool onEngine = engine != nullptr && engine->isOnEngineThread();
    std::lock_guard<std::mutex> guard(g_ticksLock);
    g_ticks.push_back({phase, count, onEngine});
}

size_t tickCount()
{
    std::lock_guard<std::mutex> guard(g_ticksLock);
    return g_ticks.size();
}

// Returns a copy, so the caller can walk it without holding the lock.
std::vector<Tick> ticks()
{
    std::lock_guard<std::mutex> guard(g_ticksLock);
    return g_ticks;
}

// Reads the stored registration itself, not an API answer; 0 stands for no registration.
// g_globalVars is dereferenced, so call this only once it is set.
uint64_t registeredIntervalNs()
{
    ApplicationHighResTimerNotification* registration = g_globalVars.load()->hostTimer.load();
    return registration != nullptr ? registration->intervalNs : 0;
}

class HostTimer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::lock_guard<std::mutex> guard(g_ticksLock);
        g_ticks.clear();
    }
    void TearDown() override
    {
        // The registration outlives vocadeShutdown (it belongs to the process): give it back here.
        vocadeUnregisterFromHighResolutionTimerNative();
        // Must come second: without an initialized API the unregister call is turned away. Both
        // results are ignored because tests end in different states.
        vocadeShutdown();
    }
    static void initializeAndStart()
    {
        ASSERT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kHostTimerIdentity, ""), VOCADE_RESULT_OK);
        ASSERT_EQ(vocadeStart(), VOCADE_RESULT_OK);
    }
    // vocadeStop may return while the engine is still stopping, so the state is polled until it
    // settles.
    static void stopAndWait()
    {
        ASSERT_EQ(vocadeStop(), VOCADE_RESULT_OK);
        ASSERT_TRUE(eventually([] { return currentRunState() == rsStopped; }));
    }
};

// Two gates are checked: before initialization every call is refused; between initialization and
// start the timer calls are still refused, while the queued calls are already accepted.
TEST_F(HostTimer, GatesOfTheTimerAndTheQueuedCalls)
{
    EXPECT_EQ(vocadeRegisterForHighResolutionTimerNative(20, recordTick), VOCADE_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(vocadeUnregisterFromHighResolutionTimerNative(), VOCADE_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(vocadeEnableWatchdog(1), VOCADE_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(vocadePlatformNotifyChanges("[]"), VOCADE_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(vocadeSetMissionId("m"), VOCADE_RESULT_NOT_INITIALIZED);

    ASSERT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kHostTimerIdentity, ""), VOCADE_RESULT_OK);
    EXPECT_EQ(vocadeRegisterForHighResolutionTimerNative(20, recordTick), VOCADE_RESULT_NOT_STARTED);
    EXPECT_EQ(vocadeUnregisterFromHighResolutionTimerNative(), VOCADE_RESULT_NOT_STARTED);
    EXPECT_EQ(vocadeEnableWatchdog(0), VOCADE_RESULT_OK);
    EXPECT_EQ(vocadePlatformNotifyChanges("{}"), VOCADE_RESULT_OK);
    EXPECT_EQ(vocadePlatformNotifyChanges(nullptr), VOCADE_RESULT_OK);

    // The mission id is copied at once: the host's buffer may go before the task runs.
    char mission[] = "mission-1";
    EXPECT_EQ(vocadeSetMissionId(mission), VOCADE_RESULT_OK);
    mission[0] = 'X';
    std::string stored;
    // The outer task runs behind the queued vocadeSetMissionId work, and the inner one reads the
    // id on the engine's own executor. Both calls wait, so capturing stored by reference is fine.
    g_apiCallTaskExecutor.load()->submitAndWait("read", [&] {
        Engine* engine = g_pEngine.load();
        engine->getTaskExecutor()->submitAndWait("read", [&] { stored = engine->getMissionId(); });
    });
    EXPECT_EQ(stored, "mission-1");
    // Null is a valid argument: it replaces mission-1 with the all-zero GUID text checked below.
    EXPECT_EQ(vocadeSetMissionId(nullptr), VOCADE_RESULT_OK);
    g_apiCallTaskExecutor.load()->submitAndWait("read", [&] {
        Engine* engine = g_pEngine.load();
        engine->getTaskExecutor()->submitAndWait("read", [&] { stored = engine->getMissionId(); });
    });
    EXPECT_EQ(stored, "{00000000-0000-0000-0000-000000000000}");
}

TEST_F(HostTimer, RegistrationTicksInThreePhasesOnTheEngineThread)
{
    initializeAndStart();
    ASSERT_EQ(vocadeRegisterForHighResolutionTimerNative(20, recordTick), VOCADE_RESULT_OK);
    // 20 ms times 1,000,000 gives 20,000,000 ns.
    EXPECT_EQ(registeredIntervalNs(), 20000000u);
    // A live registration blocks a second one whether the interval is the same or different; it
    // has to be removed first.
    EXPECT_EQ(vocadeRegisterForHighResolutionTimerNative(20, recordTick),
              VOCADE_RESULT_HIGH_RESOLUTION_TIMER_ALREADY_EXISTS);
    EXPECT_EQ(vocadeRegisterForHighResolutionTimerNative(5, recordTick),
              VOCADE_RESULT_HIGH_RESOLUTION_TIMER_ALREADY_EXISTS);
    // Six ticks are two full rounds of three phases, so the loop below sees the count move from 1
    // to 2.
    ASSERT_TRUE(eventually([] { return tickCount() >= 6; }));

    // Interval 0 unregisters, also when nothing is registered.
    EXPECT_EQ(vocadeRegisterForHighResolutionTimerNative(0, recordTick), VOCADE_RESULT_OK);
    EXPECT_EQ(registeredIntervalNs(), 0u);
    EXPECT_EQ(vocadeRegisterForHighResolutionTimerNative(0, recordTick), VOCADE_RESULT_OK);
    // A null callback leaves nothing registered either: the 5000 ms registration further down
    // would otherwise be refused.
    EXPECT_EQ(vocadeRegisterForHighResolutionTimerNative(20, nullptr), VOCADE_RESULT_OK);

    const auto seen = ticks();
    // Ticks come as phases 1, 2, 3 sharing one count. Index 4 is i = 3, k = 1, so phase 2 of count
    // 2. The bound skips an unfinished round: with 7 ticks the last one is not checked.
    for (size_t i = 0; i + 2 < seen.size(); i += 3)
    {
        for (uint32_t k = 0; k < 3; ++k)
        {
            EXPECT_EQ(seen[i + k].phase, k + 1);
            EXPECT_EQ(seen[i + k].count, i / 3 + 1);
            EXPECT_TRUE(seen[i + k].onEngineThread);
        }
    }

    // The interval in ns is computed in 64 bits.
    ASSERT_EQ(vocadeRegisterForHighResolutionTimerNative(5000, recordTick), VOCADE_RESULT_OK);
    // 5,000,000,000 exceeds the 32-bit maximum of 4,294,967,295; a 32-bit product would wrap to
    // 705,032,704.
    EXPECT_EQ(registeredIntervalNs(), 5000000000ull);
    EXPECT_EQ(vocadeUnregisterFromHighResolutionTimerNative(), VOCADE_RESULT_OK);
}

TEST_F(HostTimer, RegistrationTicksAgainAfterStopAndStart)
{
    initializeAndStart();
    ASSERT_EQ(vocadeRegisterForHighResolutionTimerNative(5, recordTick), VOCADE_RESULT_OK);
    ASSERT_TRUE(eventually([] { return tickCount() >= 3; }));
    stopAndWait();
    const size_t stopped = tickCount();
    // 30 ms spans six intervals, long enough for a timer that survived the stop to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(tickCount(), stopped);

    ASSERT_EQ(vocadeStart(), VOCADE_RESULT_OK);
    // No new registration was made, so these ticks come from the one that outlived the stop.
    ASSERT_TRUE(eventually([stopped] { return tickCount() >= stopped + 6; }));
    EXPECT_EQ(vocadeRegisterForHighResolutionTimerNative(5, recordTick),
              VOCADE_RESULT_HIGH_RESOLUTION_TIMER_ALREADY_EXISTS);

    // Unregistering and registering again still works.
    ASSERT_EQ(vocadeUnregisterFromHighResolutionTimerNative(), VOCADE_RESULT_OK);
    const size_t unregistered = tickCount();
    ASSERT_EQ(vocadeRegisterForHighResolutionTimerNative(5, recordTick), VOCADE_RESULT_OK);
    ASSERT_TRUE(eventually([unregistered] { return tickCount() >= unregistered + 6; }));
}

// True from just before registering until unregistering has returned; a tick seen while it is
// false is late.
std::atomic<bool> g_expectingTicks{false};
std::atomic<int> g_lateTicks{0};
std::atomic<int> g_roundTicks{0};

void strictTick(uint32_t, uint64_t)
{
    if (!g_expectingTicks.load())
    {
        ++g_lateTicks;
    }
    ++g_roundTicks;
}

TEST_F(HostTimer, NoTickReachesTheHostAfterUnregisteringReturned)
{
    initializeAndStart();
    g_lateTicks = 0;
    for (int round = 0; round < 150; ++round)
    {
        g_roundTicks = 0;
        g_expectingTicks = true;
        ASSERT_EQ(vocadeRegisterForHighResolutionTimerNative(1, strictTick), VOCADE_RESULT_OK);
        // Every tenth round waits for a real tick, proving that the timer fires at all. The others
        // sleep 0 to 1200 microseconds, so unregistering meets the 1 ms timer at varying moments:
        // round 13 sleeps 1200, round 14 not at all.
        if (round % 10 == 0)
        {
            ASSERT_TRUE(eventually([] { return g_roundTicks.load() > 0; }));
        }
        else
        {
            std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 7)));
        }
        ASSERT_EQ(vocadeUnregisterFromHighResolutionTimerNative(), VOCADE_RESULT_OK);
        // Lowered only after the call returned, since a tick during the call is allowed.
        g_expectingTicks = false;
    }
    // Let anything still queued on the engine run.
    g_apiCallTaskExecutor.load()->submitAndWait(
        "drain", [] { g_pEngine.load()->getTaskExecutor()->submitAndWait("drain", [] {}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_lateTicks.load(), 0);
}

std::atomic<int> g_callsAfterSelfUnregister{0};
std::atomic<bool> g_selfUnregistered{false};

// Unregisters from inside the fifth tick, phase 2 of count 2. The call must therefore not wait for
// the running callback to end. Phase 3 of the same round must be dropped too: it would find the
// flag set and be counted.
void selfUnregisteringTick(uint32_t phase, uint64_t count)
{
    if (g_selfUnregistered.load())
    {
        ++g_callsAfterSelfUnregister;
        return;
    }
    if (phase == 2 && count == 2)
    {
        EXPECT_EQ(vocadeUnregisterFromHighResolutionTimerNative(), VOCADE_RESULT_OK);
        g_selfUnregistered = true;
    }
}

TEST_F(HostTimer, CallbackMayUnregisterItself)
{
    initializeAndStart();
    ASSERT_EQ(vocadeRegisterForHighResolutionTimerNative(2, selfUnregisteringTick), VOCADE_RESULT_OK);
    ASSERT_TRUE(eventually([] { return g_selfUnregistered.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(g_callsAfterSelfUnregister.load(), 0);
    EXPECT_EQ(registeredIntervalNs(), 0u);
}

} // namespace
