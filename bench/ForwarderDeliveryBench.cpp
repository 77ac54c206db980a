// One received RTP payload (160 bytes) from the host-side forwarder to the host's C callback on
// "apiNotificationQ", beside a plain TaskExecutor submission carrying the same copies.
#include "api/ApiState.h"
#include "api/Forwarders.h"
#include "runtime/TaskExecutor.h"
#include "support/TestCertificates.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Times raising an event that a C callback receives on another thread, once through the host's
// registered event table and once through a bare TaskExecutor. Each benchmark resets the shared
// counter, raises one payload per iteration without waiting, then blocks until the counter equals
// the number raised. That wait comes after the timed loop, so the reported time is the raising
// side's.
std::atomic<uint64_t> g_delivered{0};

void onRtp(const char*, const char*, const uint8_t* bytes, size_t size, const char*)
{
    // Reads the last byte so that the payload counts as used; size must be at least 1, or the
    // index wraps.
    benchmark::DoNotOptimize(bytes[size - 1]);
    g_delivered.fetch_add(1, std::memory_order_relaxed);
}

const uint8_t kPayload[160] = {1};
const char* const kHeader = R"({"pt":0,"marker":false,"seq":1,"ssrc":7,"ts":160})";

// Needs every raised event to be delivered, because the loop has no timeout.
void waitFor(uint64_t value)
{
    while (g_delivered.load(std::memory_order_relaxed) < value)
    {
        std::this_thread::yield();
    }
}

void BM_ForwarderToHostCallback(benchmark::State& state)
{
    g_logger.load()->setMaxLevel(ILogger::lInfo);
    const std::string policy = R"({"networking":{"defaultNic":"lo"},"timelines":{"enabled":false},)"
                               R"("security":{"certificate":)" + TestCertificates::leafPairJson() + "}}";
    if (vocadeInitialize(policy.c_str(), "{}", "") != VOCADE_RESULT_OK)
    {
        state.SkipWithError("vocadeInitialize failed");
        return;
    }
    VocadeEvents_t table;
    // Zeroing leaves every callback except the one set below null.
    std::memset(&table, 0, sizeof(table));
    table.onGroupRtpReceived = onRtp;
    vocadeRegisterEventCallbacks(&table);
    g_delivered = 0;
    uint64_t raised = 0;
    for (auto _ : state)
    {
        groupForwarder().onGroupRtpReceived("bench-group", kHeader, kPayload, sizeof(kPayload), "");
        ++raised;
    }
    waitFor(raised);
    state.SetItemsProcessed(static_cast<int64_t>(raised));
    vocadeShutdown();
}
BENCHMARK(BM_ForwarderToHostCallback)->UseRealTime();

void BM_PlainSubmissionWithTheSameCopies(benchmark::State& state)
{
    TaskExecutor queue;
    queue.setName("baselineQ");
    queue.start();
    g_delivered = 0;
    uint64_t raised = 0;
    for (auto _ : state)
    {
        // The init-captures make the copies inside the timed loop, and the task owns them, so the
        // pointers passed to onRtp stay valid on the queue's thread.
        queue.submit("baseline", [id = std::string("bench-group"), document = std::string(kHeader),
                                  copy = std::vector<uint8_t>(kPayload, kPayload + sizeof(kPayload)),
                                  detail = std::string()] {
            onRtp(id.c_str(), document.c_str(), copy.data(), copy.size(), detail.c_str());
        });
        ++raised;
    }
    waitFor(raised);
    state.SetItemsProcessed(static_cast<int64_t>(raised));
    queue.stop();
}
BENCHMARK(BM_PlainSubmissionWithTheSameCopies)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
