#include "engine/Engine.h"

#include "EngineTestPolicy.h"
#include "support/ScratchDirectory.h"
#include "support/TestArtifacts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// The watchdog of "engineMainQ" on a clock twenty times faster than real time: its smallest settings
// (a hang after 2000 ms, a probe every 4000 ms) take 100 and 200 ms of real time.
class FastClock : public TaskExecutor::Clock
{
public:
    uint64_t nowNanos() override
    {
        return TaskExecutor::Clock::monotonic().nowNanos() * kFactor;
    }
    void waitFor(VocadeSemaphore& semaphore, int64_t ms) override
    {
        TaskExecutor::Clock::monotonic().waitFor(semaphore, ms > kFactor ? ms / kFactor : 1);
    }
    static constexpr int64_t kFactor = 20;
};

// Runs an engine with an aborting watchdog in this process, calls the scenario, stops and exits 0.
template <typename Scenario>
void runEngine(const std::string& directory, const nlohmann::json& modules, Scenario scenario)
{
    static FastClock clock;
    Engine engine(&clock);
    nlohmann::json policy = testEnginePolicy(directory);
    policy["internals"]["watchdog"] = {
        {"enabled", true}, {"intervalMs", 4000}, {"hangDetectionMs", 2000}, {"abortOnHang", true}};
    policy["externalCodecs"] = modules;
    engine.performInitialization();
    if (!engine.setPolicy(policy.dump().c_str()))
    {
        std::exit(3);
    }
    engine.start();
    scenario(engine);
    engine.stop();
    engine.performCleanup();
    std::exit(0);
}

class EngineWatchdog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    ScratchDirectory scratch;
};

TEST_F(EngineWatchdog, BlockedEngineTaskEndsTheProcessWithTheHangLineOnStandardError)
{
    // No logger is installed in this process: the line must reach standard error all the same. The task
    // stays stuck for a minute, generous room for a starved machine to notice.
    EXPECT_DEATH(runEngine(scratch.path(), nlohmann::json::array(),
                           [](Engine& engine) {
                               engine.getTaskExecutor()->submit(
                                   "stuckTask", [] { std::this_thread::sleep_for(std::chrono::minutes(1)); });
                               std::this_thread::sleep_for(std::chrono::minutes(1));
                           }),
                 "watchdog\\('engineMainQ'\\) detected hang - depth=[0-9]+, ops=[0-9]+, activeOpName='stuckTask'!");
}

TEST_F(EngineWatchdog, SlowStopDoesNotCountAsAHang)
{
    // The module's shutdown takes 600 ms of real time (12 s on the watchdog's clock) inside the stop
    // task, after the queue closed: a probe would be dropped and never run.
    const nlohmann::json modules = nlohmann::json::array({{{"name", "A"},
                                                           {"file", besideTestProgram(VOCADE_TEST_MODULE_A)},
                                                           {"configuration", {{"shutdownSleepMs", 600}}}}});
    EXPECT_EXIT(runEngine(scratch.path(), modules,
                          [](Engine&) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }),
                ::testing::ExitedWithCode(0), "");
}

} // namespace
