/*
 * Checks the engine's periodic housekeeping: statistics lines, timeline, discovery and round-trip
 * pacing, and the time of the next run. The fixture starts a real engine but replaces its
 * housekeeping clock with clockMs, so a test chooses a time, queues one task and waits until it is
 * done. Results are read either from the captured log or from the engine's recorded times, which
 * are fetched on the engine's own queue. A test must call startWith before houseKeepAt, and
 * TearDown stops and cleans up the engine.
 */
#include "engine/Engine.h"

#include "EngineTestPolicy.h"
#include "support/CapturingLogger.h"
#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

// A started engine whose housekeeping reads the test's clock; housekeeping tasks are driven by hand
// (the real timer's period is an hour).
class EngineHousekeeping : public ::testing::Test
{
protected:
    // Merges the given internals over the test policy's, so keys that are not named keep their
    // values. The clock is installed before start(), so tasks of the started engine read the
    // test's time. A failed ASSERT here returns from this helper only and leaves the engine
    // unstarted.
    void startWith(const nlohmann::json& internals = nlohmann::json::object(), bool timelines = false)
    {
        nlohmann::json policy = testEnginePolicy(scratch.path());
        policy["internals"].update(internals);
        policy["timelines"]["enabled"] = timelines;
        engine.performInitialization();
        ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
        engine.setHousekeepingClock([this] { return clockMs.load(); });
        engine.start();
    }
    void TearDown() override
    {
        // Some tests have already stopped the engine, so stop() must tolerate a second call.
        engine.stop();
        engine.performCleanup();
    }
    // One housekeeping task at the given time, waited for.
    void houseKeepAt(uint64_t ms)
    {
        // Set before the task is queued, because the task reads the clock when it runs.
        clockMs = ms;
        engine.performHousekeeping();
        drainEngine(engine);
    }
    Engine::HousekeepingTimes times()
    {
        Engine::HousekeepingTimes result{};
        // Runs on the engine's queue, where housekeeping writes these times, so the copy cannot
        // catch them half updated.
        onEngineQueue(engine, [&] { result = engine.getHousekeepingTimes(); });
        return result;
    }

    ScratchDirectory scratch;
    CapturedLog log;
    // Atomic because the test thread writes it while the engine's thread reads it through the
    // clock function.
    std::atomic<uint64_t> clockMs{1000000};
    // Declared last and therefore destroyed first, while the log, the scratch directory and the
    // clock it uses still exist.
    Engine engine;
};

struct StatisticsCase
{
    int32_t intervalMs;
    std::vector<uint64_t> expectedOffsets; // times after the first task at which a line is written
};

class EngineStatistics : public EngineHousekeeping, public ::testing::WithParamInterface<StatisticsCase>
{
};

TEST_P(EngineStatistics, LinesFollowTheInterval)
{
    startWith({{"logTaskQueueStatsIntervalMs", GetParam().intervalMs}, {"housekeeperIntervalMs", 3600000}});
    const uint64_t first = 1000000;
    std::vector<uint64_t> written;
    // Runs 131 tasks, one per simulated second from 0 to 130000 ms.
    for (uint64_t offset = 0; offset <= 130000; offset += 1000)
    {
        // Comparing the count before and after ties a new line to exactly this task's offset.
        const size_t before = log.count("task queue depth=", ILogger::lInfo);
        houseKeepAt(first + offset);
        if (log.count("task queue depth=", ILogger::lInfo) > before)
        {
            written.push_back(offset);
        }
    }
    EXPECT_EQ(written, GetParam().expectedOffsets);
}

// Intervals of 0 and -5 switch the lines off. With 60000 the first task writes at once; at offset
// 60000 the gap equals the interval and is not enough, 61000 writes, 121000 is again exactly 60000
// later, so the next line comes at 122000.
INSTANTIATE_TEST_SUITE_P(Table, EngineStatistics,
                         ::testing::Values(StatisticsCase{0, {}}, StatisticsCase{-5, {}},
                                           // Strictly more than 60000 ms apart: about every 61 s.
                                           StatisticsCase{60000, {0, 61000, 122000}}));

TEST_F(EngineHousekeeping, StatisticsLineCarriesTheQueueFigures)
{
    startWith({{"logTaskQueueStatsIntervalMs", 1}});
    // The first task writes its line whatever the clock says, so one run is enough here.
    houseKeepAt(500000);
    ASSERT_TRUE(log.contains("task queue depth="));
    for (const auto& line : log.lines())
    {
        if (line.message.find("task queue depth=") != std::string::npos)
        {
            EXPECT_NE(line.message.find("opsExecuted="), std::string::npos);
            EXPECT_NE(line.message.find("avgExecMs="), std::string::npos);
            EXPECT_EQ(line.tag, "Engine");
        }
    }
}

TEST_F(EngineHousekeeping, TimelineAndDiscoveryArePaced)
{
    startWith(nlohmann::json::object(), true);
    struct Step
    {
        uint64_t at;
        uint64_t timeline;
        uint64_t discovery;
    };
    const uint64_t t0 = 1000000;
    // Timeline work is due 5000 ms after its last run and discovery 10000 ms after its own, both
    // counted from the actual run and not from a fixed grid. At 15500 the timeline runs late, so
    // at 20000 only 4500 ms have passed and it is skipped, while discovery, last run at 10000, is
    // due.
    const std::vector<Step> steps = {
        {t0, t0, t0},
        {t0 + 1000, t0, t0},
        {t0 + 4999, t0, t0},
        {t0 + 5000, t0 + 5000, t0},
        {t0 + 9999, t0 + 5000, t0},
        {t0 + 10000, t0 + 10000, t0 + 10000},
        {t0 + 14000, t0 + 10000, t0 + 10000},
        {t0 + 15500, t0 + 15500, t0 + 10000},
        {t0 + 20000, t0 + 15500, t0 + 20000},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.at - t0);
        houseKeepAt(step.at);
        const auto t = times();
        EXPECT_EQ(t.lastHousekeepingMs, step.at);
        EXPECT_EQ(t.lastTimelineHousekeepingMs, step.timeline);
        EXPECT_EQ(t.lastDiscoveryHousekeepingMs, step.discovery);
    }
}

TEST_F(EngineHousekeeping, RoundTripTestsFollowTheJunctionInterval)
{
    startWith();
    // The policy's junctionRtTestIntervalMs defaults to 60000.
    houseKeepAt(1000000);
    EXPECT_EQ(times().lastRoundTripTestMs, 1000000u);
    houseKeepAt(1059999);
    // One millisecond short of the interval does nothing; exactly 60000 ms is enough, unlike the
    // statistics line, which needs more than its interval.
    EXPECT_EQ(times().lastRoundTripTestMs, 1000000u);
    houseKeepAt(1060000);
    EXPECT_EQ(times().lastRoundTripTestMs, 1060000u);
}

TEST_F(EngineHousekeeping, NextHousekeepingTimeBeforeAndAfterTheFirstTask)
{
    startWith();
    clockMs = 777000;
    EXPECT_EQ(engine.getNextHouseKeeperTs(), 777000u + 3600000u);
    houseKeepAt(800000);
    clockMs = 900000;
    // After a run the next time counts from that run: 800000 + 3600000 = 4400000. The clock's
    // 900000 no longer matters, while before the first run the current time is the base.
    EXPECT_EQ(engine.getNextHouseKeeperTs(), 800000u + 3600000u);
}

TEST_F(EngineHousekeeping, PeriodBelowOneRunsEverySecondWithAWarning)
{
    startWith({{"housekeeperIntervalMs", 0}});
    EXPECT_TRUE(log.contains("housekeeperIntervalMs of 0 is invalid", ILogger::lWarning));
    clockMs = 5000;
    const uint64_t next = engine.getNextHouseKeeperTs();
    // Either no task ran yet (now + 1000) or the real timer's task ran at the test clock's time.
    EXPECT_EQ(next, 6000u);
}

TEST_F(EngineHousekeeping, TasksAfterStopDoNothing)
{
    startWith({{"logTaskQueueStatsIntervalMs", 1}});
    houseKeepAt(100000);
    engine.stop();
    const size_t lines = log.count("task queue depth=");
    // Closed: the task is dropped (a task queued before the stop would find the housekeeper off).
    clockMs = 200000;
    engine.performHousekeeping();
    // Started again so that the queue can be drained: had the task been kept instead of dropped,
    // it would run now and add a line.
    engine.start();
    drainEngine(engine);
    EXPECT_EQ(log.count("task queue depth="), lines);
}

TEST_F(EngineHousekeeping, DisabledWatchdogIsReported)
{
    // Nothing is overridden here, so the report comes from the plain test policy.
    startWith();
    EXPECT_TRUE(log.contains("watchdog has been disabled by policy", ILogger::lError));
}

} // namespace
