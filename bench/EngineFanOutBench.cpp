// One received RTP payload (160 bytes) from the raiser's call to the group subscriber on "engineMainQ",
// beside a plain TaskExecutor submission carrying the same copies.
#include "engine/Engine.h"
#include "media/Group.h"
#include "runtime/TaskExecutor.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts received RTP payloads and ignores every other group event. Both benchmarks deliver to
// this same class, so the subscriber's own work is equal on the two sides.
class CountingSubscriber : public IGroupNotifications
{
public:
    // Incremented by the thread that delivers the event and polled by the benchmark thread in
    // waitFor, hence atomic.
    std::atomic<uint64_t> received{0};
// Empty overrides for callbacks taking two strings; IGNORE3 does the same for three. Callbacks
// with other parameters are written out by hand, and both macros are undefined after the class.
#define IGNORE2(op)                                                                                                   \
    void op(const char*, const char*) override                                                                        \
    {}
#define IGNORE3(op)                                                                                                   \
    void op(const char*, const char*, const char*) override                                                           \
    {}
    IGNORE2(onGroupCreated) IGNORE2(onGroupCreateFailed) IGNORE2(onGroupDeleted) IGNORE2(onGroupConnected)
    IGNORE2(onGroupConnectFailed) IGNORE2(onGroupDisconnected) IGNORE2(onGroupJoined) IGNORE2(onGroupJoinFailed)
    IGNORE2(onGroupLeft) IGNORE2(onGroupTxStarted) IGNORE2(onGroupTxEnded) IGNORE2(onGroupTxFailed)
    IGNORE2(onGroupTxUsurpedByPriority) IGNORE2(onGroupMaxTxTimeExceeded) IGNORE2(onGroupRxStarted)
    IGNORE2(onGroupRxEnded) IGNORE3(onGroupRxSpeakersChanged) IGNORE2(onGroupRxMuted) IGNORE2(onGroupRxUnmuted)
    IGNORE2(onGroupTxMuted) IGNORE2(onGroupTxUnmuted)
    void onGroupMembershipCountChanged(const char*, size_t, const char*) override
    {}
    IGNORE3(onGroupNodeDiscovered) IGNORE3(onGroupNodeRediscovered) IGNORE3(onGroupNodeUndiscovered)
    IGNORE3(onGroupAssetDiscovered) IGNORE3(onGroupAssetRediscovered) IGNORE3(onGroupAssetUndiscovered)
    IGNORE2(onGroupBlobSent) IGNORE2(onGroupBlobSendFailed)
    void onGroupBlobReceived(const char*, const char*, const uint8_t*, size_t, const char*) override
    {}
    IGNORE2(onGroupRtpSent) IGNORE2(onGroupRtpSendFailed)
    void onGroupRtpReceived(const char*, const char*, const uint8_t* payload, size_t size, const char*) override
    {
        // Reads the last byte of the delivered payload, so size must be at least 1; here it is
        // 160.
        benchmark::DoNotOptimize(payload[size - 1]);
        // Relaxed order is enough because only the count matters and no other data is published
        // through it.
        received.fetch_add(1, std::memory_order_relaxed);
    }
    IGNORE2(onGroupRawSent) IGNORE2(onGroupRawSendFailed)
    void onGroupRawReceived(const char*, const uint8_t*, size_t, const char*) override
    {}
    IGNORE3(onGroupTimelineEventStarted) IGNORE3(onGroupTimelineEventUpdated) IGNORE3(onGroupTimelineEventEnded)
    IGNORE3(onGroupTimelineReport) IGNORE2(onGroupTimelineReportFailed) IGNORE3(onGroupTimelineGroomed)
    IGNORE3(onGroupHealthReport) IGNORE2(onGroupHealthReportFailed) IGNORE3(onGroupStatsReport)
    IGNORE2(onGroupStatsReportFailed)
    void onGroupRxVolumeChanged(const char*, int, int, const char*) override
    {}
    IGNORE3(onGroupRxDtmf) IGNORE2(onGroupReconfigured) IGNORE2(onGroupReconfigurationFailed)
#undef IGNORE2
#undef IGNORE3
};

const uint8_t kPayload[160] = {1};
const char* const kHeader = R"({"pt":0,"marker":false,"seq":1,"ssrc":7,"ts":160})";

// Yields until the counter reaches the value. There is no timeout, so it returns only if at least
// that many payloads are delivered.
void waitFor(const std::atomic<uint64_t>& counter, uint64_t value)
{
    while (counter.load(std::memory_order_relaxed) < value)
    {
        std::this_thread::yield();
    }
}

// Raises the event from the benchmark thread and lets the engine carry it to the subscriber. The
// group is registered under the same id that each raise names.
void BM_EngineRtpReceivedToSubscriber(benchmark::State& state)
{
    Engine engine;
    engine.performInitialization();
    CountingSubscriber subscriber;
    engine.setGroupNotificationSubscriber(&subscriber);
    auto* group = new Group();
    group->setId("bench-group");
    engine.testRegisterGroup(group);
    uint64_t raised = 0;
    for (auto _ : state)
    {
        engine.onGroupRtpReceived("bench-group", kHeader, kPayload, sizeof(kPayload), nullptr);
        ++raised;
    }
    // The wait follows the timed loop, so the loop's time covers raising the events and not
    // draining what is still queued. It also means all raised payloads have been counted before
    // the engine stops.
    waitFor(subscriber.received, raised);
    state.SetItemsProcessed(static_cast<int64_t>(raised));
    // The engine is stopped while the subscriber it points to is still in scope.
    engine.stop();
    engine.performCleanup();
}
// Wall-clock time is used because part of the work runs on another thread, which the benchmark
// thread's CPU time would leave out.
BENCHMARK(BM_EngineRtpReceivedToSubscriber)->UseRealTime();

void BM_PlainSubmissionWithTheSameCopies(benchmark::State& state)
{
    TaskExecutor queue;
    queue.setName("baselineQ");
    queue.start();
    CountingSubscriber subscriber;
    uint64_t raised = 0;
    for (auto _ : state)
    {
        // The task owns its id, header, 160 payload bytes and detail, so it can run after this
        // iteration has ended. Making these copies is part of the timed cost; only the subscriber
        // is captured by reference, and it must outlive the queued tasks.
        queue.submit("baseline", [&subscriber, id = std::string("bench-group"), document = std::string(kHeader),
                                  copy = std::vector<uint8_t>(kPayload, kPayload + sizeof(kPayload)),
                                  detail = std::string()] {
            subscriber.onGroupRtpReceived(id.c_str(), document.c_str(), copy.data(), copy.size(), detail.c_str());
        });
        ++raised;
    }
    // Every queued task must have run before the queue stops and the subscriber goes out of scope.
    waitFor(subscriber.received, raised);
    state.SetItemsProcessed(static_cast<int64_t>(raised));
    queue.stop();
}
BENCHMARK(BM_PlainSubmissionWithTheSameCopies)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
