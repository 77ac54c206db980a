// The cost of a log line to its caller: below the maximum level, queued for the logger thread, and
// handed to an output hook; beside formatting the same message with snprintf (the baseline).

#include "runtime/ConsoleLogger.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {
// Discards console output, counting the notices of refused lines written on callers' threads.
class DiscardingBackend : public ConsoleLogger::Backend
{
public:
    void writeConsole(const char* data, size_t size) override
    {
        if (size > 0 && std::strstr(data, "Logger failed to submit") != nullptr)
        {
            refused.fetch_add(1, std::memory_order_relaxed);
        }
        benchmark::DoNotOptimize(data);
    }
    std::atomic<uint64_t> refused{0};
};

DiscardingBackend& backend()
{
    static DiscardingBackend instance;
    return instance;
}

ConsoleLogger& queuedLogger()
{
    static ConsoleLogger logger("bench", &backend(), nullptr);
    return logger;
}

void discardHook(ILogger::Level, const char*, const char* line)
{
    benchmark::DoNotOptimize(line);
}

ConsoleLogger& hookedLogger()
{
    static ConsoleLogger logger("bench", &backend(), nullptr);
    logger.setOutputOverrideHook(discardHook);
    return logger;
}

void BM_Baseline_Snprintf(benchmark::State& state)
{
    char buffer[256];
    int value = 0;
    for (auto _ : state)
    {
        std::snprintf(buffer, sizeof(buffer), "packet %d from %s", ++value, "127.0.0.1");
        benchmark::DoNotOptimize(buffer);
    }
}

void BM_LineBelowLevel(benchmark::State& state)
{
    ConsoleLogger& logger = queuedLogger();
    int value = 0;
    for (auto _ : state)
    {
        logger.d("Bench", "packet %d from %s", ++value, "127.0.0.1");
    }
}

void BM_QueuedLine(benchmark::State& state)
{
    ConsoleLogger& logger = queuedLogger();
    const uint64_t refusedBefore = backend().refused.load();
    int value = 0;
    for (auto _ : state)
    {
        logger.i("Bench", "packet %d from %s", ++value, "127.0.0.1");
    }
    if (state.thread_index() == 0)
    {
        state.counters["refused"] = static_cast<double>(backend().refused.load() - refusedBefore);
    }
}

void BM_HookedLine(benchmark::State& state)
{
    ConsoleLogger& logger = hookedLogger();
    int value = 0;
    for (auto _ : state)
    {
        logger.i("Bench", "packet %d from %s", ++value, "127.0.0.1");
    }
}
} // namespace

BENCHMARK(BM_Baseline_Snprintf)->Threads(1)->Threads(8);
BENCHMARK(BM_LineBelowLevel)->Threads(1)->Threads(8);
BENCHMARK(BM_QueuedLine)->Threads(1)->Threads(8);
BENCHMARK(BM_HookedLine)->Threads(1)->Threads(8);

BENCHMARK_MAIN();
