#include "engine/Engine.h"

#include "EngineTestPolicy.h"
#include "support/Eventually.h"
#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Phase
{
    char who;
    int phase; // 1 pre-tick, 2 tick, 3 post-tick
    uint64_t intervalNs;
    uint64_t tick;
};

// Every phase of every registrant, in the order they ran.
class PhaseLog
{
public:
    void add(const Phase& phase)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_phases.push_back(phase);
    }
    std::vector<Phase> phases()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_phases;
    }
    size_t ticksOf(char who)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t n = 0;
        for (const auto& p : m_phases)
        {
            n += p.who == who && p.phase == 2;
        }
        return n;
    }

private:
    std::mutex m_lock;
    std::vector<Phase> m_phases;
};

class Registrant : public IHighResTimerNotification
{
public:
    Registrant(char who, PhaseLog& log) : m_who(who), m_log(log)
    {}
    void onHighResTimerPreTick(uint64_t intervalNs, uint64_t tick) override
    {
        m_log.add({m_who, 1, intervalNs, tick});
    }
    void onHighResTimerTick(uint64_t intervalNs, uint64_t tick) override
    {
        m_log.add({m_who, 2, intervalNs, tick});
    }
    void onHighResTimerPostTick(uint64_t intervalNs, uint64_t tick) override
    {
        m_log.add({m_who, 3, intervalNs, tick});
    }
    void onAddHighResTimerReference() override
    {
        ++references;
    }
    void onReleaseHighResTimerReference() override
    {
        --references;
    }
    std::atomic<int> references{0};

private:
    char m_who;
    PhaseLog& m_log;
};

constexpr uint64_t kIntervalNs = 5000000;

class EngineCoreTimer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        engine.performInitialization();
        ASSERT_TRUE(engine.setPolicy(testEnginePolicy(scratch.path()).dump().c_str()));
        engine.start();
    }
    void TearDown() override
    {
        engine.stop();
        engine.performCleanup();
    }
    size_t timerCount()
    {
        size_t count = 0;
        onEngineQueue(engine, [&] { count = engine.getCoreTimerCount(); });
        return count;
    }
    bool running(uint64_t intervalNs)
    {
        bool result = false;
        onEngineQueue(engine, [&] { result = engine.isCoreTimerRunning(intervalNs); });
        return result;
    }

    ScratchDirectory scratch;
    PhaseLog log;
    Registrant a{'A', log};
    Registrant b{'B', log};
    Engine engine;
};

TEST_F(EngineCoreTimer, TwoRegistrantsShareOneTimerAndTickInThreePasses)
{
    engine.registerForCoreTimer(&a, kIntervalNs);
    engine.registerForCoreTimer(&b, kIntervalNs);
    ASSERT_TRUE(eventually([&] { return log.ticksOf('B') >= 5; }));
    EXPECT_EQ(timerCount(), 1u);
    EXPECT_TRUE(running(kIntervalNs));

    // A second registration changes nothing: one registry reference each.
    engine.registerForCoreTimer(&a, kIntervalNs);
    drainEngine(engine);
    EXPECT_EQ(a.references.load(), 1);
    EXPECT_EQ(b.references.load(), 1);

    std::vector<Phase> phases;
    onEngineQueue(engine, [&] { phases = log.phases(); });
    // Before B joined, ticks carry A alone; from B's first pre-tick on, every tick is the block
    // A pre, B pre, A tick, B tick, A post, B post, with each registrant counting from 1 by one.
    size_t first = 0;
    while (first < phases.size() && !(phases[first].who == 'B' && phases[first].phase == 1))
    {
        ASSERT_EQ(phases[first].who, 'A');
        ++first;
    }
    ASSERT_GE(first, 1u);
    --first; // A's pre-tick of that same block
    ASSERT_EQ((phases.size() - first) % 6, 0u);
    uint64_t expectedA = phases[first].tick;
    EXPECT_EQ(expectedA, first / 3 + 1);
    uint64_t expectedB = 1;
    const char order[6] = {'A', 'B', 'A', 'B', 'A', 'B'};
    for (size_t i = first; i < phases.size(); i += 6)
    {
        for (size_t k = 0; k < 6; ++k)
        {
            const Phase& p = phases[i + k];
            ASSERT_EQ(p.who, order[k]) << i + k;
            ASSERT_EQ(p.phase, static_cast<int>(k / 2 + 1)) << i + k;
            ASSERT_EQ(p.tick, p.who == 'A' ? expectedA : expectedB) << i + k;
            ASSERT_EQ(p.intervalNs, kIntervalNs);
        }
        ++expectedA;
        ++expectedB;
    }
}

TEST_F(EngineCoreTimer, UnregisteringOneKeepsTheOtherTickingAndTheLastStopsTheTimer)
{
    engine.registerForCoreTimer(&a, kIntervalNs);
    engine.registerForCoreTimer(&b, kIntervalNs);
    ASSERT_TRUE(eventually([&] { return log.ticksOf('B') >= 2; }));
    engine.unregisterFromHigResTimer(&a, kIntervalNs);
    drainEngine(engine);
    EXPECT_EQ(a.references.load(), 0);
    const size_t aTicks = log.ticksOf('A');
    const size_t bTicks = log.ticksOf('B');
    ASSERT_TRUE(eventually([&] { return log.ticksOf('B') >= bTicks + 3; }));
    EXPECT_EQ(log.ticksOf('A'), aTicks);
    EXPECT_TRUE(running(kIntervalNs));

    // Unregistering a target that is not registered only gives its task's reference back.
    engine.unregisterFromHigResTimer(&a, kIntervalNs);
    engine.unregisterFromHigResTimer(&a, kIntervalNs + 1);
    drainEngine(engine);
    EXPECT_EQ(a.references.load(), 0);

    engine.unregisterFromHigResTimer(&b, kIntervalNs);
    drainEngine(engine);
    EXPECT_EQ(timerCount(), 0u);
    EXPECT_EQ(b.references.load(), 0);
}

TEST_F(EngineCoreTimer, IntervalsDifferByTheNanosecond)
{
    engine.registerForCoreTimer(&a, 10000000);
    engine.registerForCoreTimer(&b, 10000001);
    drainEngine(engine);
    EXPECT_EQ(timerCount(), 2u);
    ASSERT_TRUE(eventually([&] { return log.ticksOf('A') >= 2 && log.ticksOf('B') >= 2; }));
    for (const auto& p : log.phases())
    {
        EXPECT_EQ(p.intervalNs, p.who == 'A' ? 10000000u : 10000001u);
    }
}

TEST_F(EngineCoreTimer, StopReleasesEveryReferenceAndDropsLaterRegistrations)
{
    engine.registerForCoreTimer(&a, kIntervalNs);
    engine.registerForCoreTimer(&b, 2 * kIntervalNs);
    drainEngine(engine);
    EXPECT_EQ(a.references.load(), 1);
    engine.stop();
    EXPECT_EQ(a.references.load(), 0);
    EXPECT_EQ(b.references.load(), 0);

    // Stopped: the registration is dropped without taking a reference.
    engine.registerForCoreTimer(&a, kIntervalNs);
    EXPECT_EQ(a.references.load(), 0);
    engine.start();
    EXPECT_EQ(timerCount(), 0u);
    const size_t ticks = log.ticksOf('A');
    const size_t before = log.phases().size();

    // A registrant that wants ticks after a restart registers again, counting from 1. (B may have
    // ticked before the stop too, so the first tick after the restart is looked for, not counted to.)
    engine.registerForCoreTimer(&a, kIntervalNs);
    ASSERT_TRUE(eventually([&] { return log.ticksOf('A') >= ticks + 2; }));
    const std::vector<Phase> phases = log.phases();
    auto first = std::find_if(phases.begin() + static_cast<std::ptrdiff_t>(before), phases.end(),
                              [](const Phase& p) { return p.who == 'A' && p.phase == 2; });
    ASSERT_NE(first, phases.end());
    EXPECT_EQ(first->tick, 1u);
}

TEST_F(EngineCoreTimer, StoppingALongIntervalDoesNotHoldTheEngineQueue)
{
    constexpr auto kInterval = std::chrono::minutes(1);
    const uint64_t intervalNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kInterval).count();
    const auto beforeStart = std::chrono::steady_clock::now();
    engine.registerForCoreTimer(&a, intervalNs);
    // The first tick comes at once; the timer's thread then sleeps until a minute after its start.
    ASSERT_TRUE(eventually([&] { return log.ticksOf('A') == 1; }));
    engine.unregisterFromHigResTimer(&a, intervalNs);
    drainEngine(engine);
    EXPECT_LT(std::chrono::steady_clock::now(), beforeStart + kInterval) << "the queue waited for the timer's sleep";
    EXPECT_EQ(timerCount(), 0u);
}

TEST_F(EngineCoreTimer, QueuedRegistrationDiscardedByAClosedQueueGivesItsReferenceBack)
{
    // Block the queue, queue a registration behind the block, then close the queue so it is discarded
    // without running.
    std::atomic<bool> release{false};
    std::atomic<bool> blocked{false};
    engine.getTaskExecutor()->submit("block", [&] {
        blocked = true;
        while (!release.load())
        {
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(eventually([&] { return blocked.load(); }));
    engine.registerForCoreTimer(&a, kIntervalNs);
    EXPECT_EQ(a.references.load(), 1);
    engine.getTaskExecutor()->reset();
    EXPECT_EQ(a.references.load(), 0);
    release = true;
    drainEngine(engine);
    EXPECT_EQ(timerCount(), 0u);
}

} // namespace
