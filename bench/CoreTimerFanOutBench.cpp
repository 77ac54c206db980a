// One core-timer tick fanned out to 1, 10 and 100 registrants, against an empty engine task: both wait
// for the engine queue to run what was queued, so the ratio is the cost of the three passes.
#include "engine/Engine.h"
#include "support/TestCertificates.h"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Each of the three tick passes adds the tick number to one sum, so every callback does a small
// piece of work with a result that can be read afterwards. The reference callbacks are empty
// because the benchmark's own vector holds the registrants' lifetime.
class CountingRegistrant : public IHighResTimerNotification
{
public:
    void onHighResTimerPreTick(uint64_t, uint64_t tick) override
    {
        m_sum += tick;
    }
    void onHighResTimerTick(uint64_t, uint64_t tick) override
    {
        m_sum += tick;
    }
    void onHighResTimerPostTick(uint64_t, uint64_t tick) override
    {
        m_sum += tick;
    }
    void onAddHighResTimerReference() override
    {}
    void onReleaseHighResTimerReference() override
    {}
    uint64_t sum() const
    {
        return m_sum;
    }

private:
    uint64_t m_sum = 0;
};

// A started engine; the interval is an hour, so the real timer never ticks during the run.
constexpr uint64_t kIntervalNs = 3600000000000ULL;

struct StartedEngine
{
    StartedEngine()
    {
        char directory[] = "/tmp/vocade-bench-XXXXXX";
        path = mkdtemp(directory) != nullptr ? directory : "/tmp";
        // The housekeeper interval of 3600000 ms is one hour, the same as kIntervalNs, and
        // timelines and watchdog are off, which keeps periodic work out of the measurements.
        const nlohmann::json policy = {
            {"dataDirectory", path},
            {"networking", {{"defaultNic", "lo"}}},
            {"security", {{"certificate", nlohmann::json::parse(TestCertificates::leafPairJson())}}},
            {"timelines", {{"enabled", false}}},
            {"internals", {{"housekeeperIntervalMs", 3600000}, {"watchdog", {{"enabled", false}}}}}};
        engine.performInitialization();
        engine.setPolicy(policy.dump().c_str());
        engine.start();
    }
    ~StartedEngine()
    {
        engine.stop();
        engine.performCleanup();
        std::string command = "rm -rf '" + path + "'";
        (void)std::system(command.c_str());
    }
    std::string path;
    Engine engine;
};

// The baseline: one round trip of an empty task through the engine queue, which BM_CoreTimerTick
// also pays in each iteration.
void BM_EmptyEngineTask(benchmark::State& state)
{
    StartedEngine started;
    TaskExecutor* queue = started.engine.getTaskExecutor();
    for (auto _ : state)
    {
        queue->submitAndWait("empty", [] {});
    }
}
BENCHMARK(BM_EmptyEngineTask);

void BM_CoreTimerTick(benchmark::State& state)
{
    StartedEngine started;
    Engine& engine = started.engine;
    std::vector<std::unique_ptr<CountingRegistrant>> registrants;
    for (int64_t i = 0; i < state.range(0); ++i)
    {
        // The engine is given a raw pointer, so each registrant has its own heap object whose
        // address stays the same when the vector grows.
        registrants.push_back(std::make_unique<CountingRegistrant>());
        engine.registerForCoreTimer(registrants.back().get(), kIntervalNs);
    }
    TaskExecutor* queue = engine.getTaskExecutor();
    // Lets work queued by the registrations finish before timing starts.
    queue->submitAndWait("settle", [] {});
    for (auto _ : state)
    {
        // The tick is raised by hand, with the interval the registrants were registered under.
        engine.notifyHighResTimerRegistrants(kIntervalNs);
        queue->submitAndWait("empty", [] {});
    }
    benchmark::DoNotOptimize(registrants.front()->sum());
    for (auto& registrant : registrants)
    {
        engine.unregisterFromHigResTimer(registrant.get(), kIntervalNs);
    }
    // Registrants are destroyed before the engine on return, so the queue is drained first.
    queue->submitAndWait("settle", [] {});
}
BENCHMARK(BM_CoreTimerTick)->Arg(1)->Arg(10)->Arg(100);

} // namespace

BENCHMARK_MAIN();
