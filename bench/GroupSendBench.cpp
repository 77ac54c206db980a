// vocadeSendGroupRtp with a 160-byte payload, from the host's call to the registered group's send on
// "engineMainQ" (through "apiCallQ"), beside two chained plain TaskExecutor submissions carrying the
// same copies. Also counts heap allocations per send once warm.
#include "CountingAllocator.h"
#include "api/ApiState.h"
#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"
#include "support/TestCertificates.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// Only the first byte is 1; the remaining 159 are zero-filled by the initialiser.
const uint8_t kPayload[160] = {1};
const char* const kHeader = R"({"pt":96,"marker":false,"seq":1,"ssrc":7,"ts":160})";
const char* const kGroupId = "bench-group";

// Waits until both queues have run what was queued so far.
void drain()
{
    // The order follows the path of a send: tasks on the first queue submit to the second. Once
    // this wait returns, what they forwarded is already queued on the engine's executor, so the
    // next wait covers it too.
    g_apiCallTaskExecutor.load()->submitAndWait("drain", [] {});
    g_pEngine.load()->getTaskExecutor()->submitAndWait("drain", [] {});
}

void BM_VocadeSendGroupRtp(benchmark::State& state)
{
    // The raw group refuses RTP with an error line; what is measured ends at the group's send, so the
    // line is silenced rather than timed.
    g_logger.load()->setMaxLevel(ILogger::lFatal);
    const std::string policy = R"({"networking":{"defaultNic":"lo"},"timelines":{"enabled":false},)"
                               R"("database":{"type":0},"security":{"certificate":)" +
                               TestCertificates::leafPairJson() + "}}";
    if (vocadeInitialize(policy.c_str(), "{}", "") != VOCADE_RESULT_OK || vocadeStart() != VOCADE_RESULT_OK)
    {
        state.SkipWithError("engine did not start");
        return;
    }
    vocadeCreateGroup(R"({"type":3,"id":"bench-group","interfaceName":"lo",)"
                      R"("rx":{"address":"127.0.0.1","port":0},"tx":{"address":"127.0.0.1","port":0}})");
    // One pass follows work across one hop from the API queue to the engine queue. The second pass
    // also waits for tasks that the first pass's work queued in turn.
    drain();
    drain();
    for (int i = 0; i < 1000; ++i)
    {
        vocadeSendGroupRtp(kGroupId, kPayload, sizeof(kPayload), kHeader);
    }
    drain();
    uint64_t sends = 0;
    // Taken after a drain, so warm-up sends still in flight can't add to the measured count.
    const uint64_t allocationsBefore = g_allocations.load();
    for (auto _ : state)
    {
        vocadeSendGroupRtp(kGroupId, kPayload, sizeof(kPayload), kHeader);
        ++sends;
    }
    // The loop only hands sends over; much of their work runs later on the queues. Without this
    // wait, allocations made there would be missing from the difference taken next.
    drain();
    const uint64_t allocations = g_allocations.load() - allocationsBefore;
    // Whatever the drain itself allocates is included, spread over the number of sends.
    state.counters["allocsPerSend"] = static_cast<double>(allocations) / static_cast<double>(sends);
    state.SetItemsProcessed(static_cast<int64_t>(sends));
    vocadeStop();
    vocadeShutdown();
}
BENCHMARK(BM_VocadeSendGroupRtp)->UseRealTime();

void BM_TwoPlainSubmissionsWithTheSameCopies(benchmark::State& state)
{
    TaskExecutor first;
    first.setName("baselineA");
    first.start();
    TaskExecutor second;
    second.setName("baselineB");
    second.start();
    std::atomic<uint64_t> arrived{0};
    // Sends one payload through both executors. The shared_ptr around the unique_ptr keeps the
    // lambdas copyable without copying the bytes again, while id and header are copied anew into
    // the inner task.
    auto send = [&] {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[sizeof(kPayload)]);
        std::memcpy(copy.get(), kPayload, sizeof(kPayload));
        auto payload = std::make_shared<std::unique_ptr<uint8_t[]>>(std::move(copy));
        first.submit("hostCall", [&, payload, id = std::string(kGroupId), header = std::string(kHeader)] {
            second.submit("groupSend", [&, payload, id, header] {
                benchmark::DoNotOptimize((*payload)[159]);
                arrived.fetch_add(1, std::memory_order_relaxed);
            });
        });
    };
    for (int i = 0; i < 1000; ++i)
    {
        send();
    }
    first.submitAndWait("drain", [] {});
    second.submitAndWait("drain", [] {});
    uint64_t sends = 0;
    const uint64_t allocationsBefore = g_allocations.load();
    for (auto _ : state)
    {
        send();
        ++sends;
    }
    // The first executor must be drained before the second, because its tasks are what fill the
    // second one.
    first.submitAndWait("drain", [] {});
    second.submitAndWait("drain", [] {});
    const uint64_t allocations = g_allocations.load() - allocationsBefore;
    state.counters["allocsPerSend"] = static_cast<double>(allocations) / static_cast<double>(sends);
    state.SetItemsProcessed(static_cast<int64_t>(sends));
    // Stopped first, since its tasks submit to the other executor.
    first.stop();
    second.stop();
}
// Real time is used because the work is spread over two other threads, which the calling thread's
// CPU time would not show.
BENCHMARK(BM_TwoPlainSubmissionsWithTheSameCopies)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
