/*
 * Raises events straight on the group, bridge, junction and engine forwarders and checks what the
 * host's callback table hears. The fixture initialises the library, registers a recording table
 * and empties the recorder. A test then raises events on its own thread, drains the notification
 * queue and reads what the callbacks stored in the shared HostRecorder. Reading before the drain
 * would race with delivery. Later tests change the switch or the table to see which events are
 * dropped and when a slot is looked up.
 */
#include "ApiTestSupport.h"
#include "api/ApiState.h"
#include "api/Forwarders.h"
#include "runtime/TaskExecutor.h"

#include "support/CapturingLogger.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

namespace {

const char* const kForwarderIdentity = R"({"nodeId":"{0a0b0c0d-0000-4000-8000-000000000003}"})";

// The library initialised (queues up, engine stopped): forwarders are driven directly, as the engine
// would drive them.
class Forwarders : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kForwarderIdentity, ""), VOCADE_RESULT_OK);
        table = recordingEventTable();
        ASSERT_EQ(vocadeRegisterEventCallbacks(&table), VOCADE_RESULT_OK);
        vocadeEnableNotifications(1);
        // Whatever initialisation put on the notification queue is delivered first and then
        // cleared, so each test starts from an empty record.
        drain();
        HostRecorder::instance().clear();
    }
    void TearDown() override
    {
        // The switch-off test changes this value and may end early while it is 0, so it is put
        // back before shutdown.
        vocadeEnableNotifications(1);
        vocadeShutdown();
    }
    // Queues an empty task and waits for it; events queued earlier have been handled by the time
    // it returns.
    static void drain()
    {
        ASSERT_TRUE(g_notificationTaskExecutor.load()->submitAndWait("drain", [] {}));
    }
    // Kept in the fixture because tests swap it for an empty table and later register it again.
    VocadeEvents_t table{};
};

// One event: the slot number the recorder must report, a closure that raises it, and the expected
// second text, empty where the event carries none. The closure takes writable buffers so the test
// can overwrite them after the call.
struct Row
{
    int slot;
    std::function<void(char* first, char* detail)> raise;
    std::string second;
};

const uint8_t kForwardedBytes[] = {9, 8, 7, 6};

// The closures refer to the forwarder objects themselves, not to this function's locals, so they
// stay usable after it returns.
std::vector<Row> rows()
{
    auto& g = groupForwarder();
    auto& b = bridgeForwarder();
    auto& j = junctionForwarder();
    using G = MyGroupNotifications;
    // Wraps events that take an id and a detail. The member pointer is captured by value because
    // the parameter is gone when the closure runs.
    auto simple = [&g](void (G::*op)(const char*, const char*)) {
        return [&g, op](char* id, char* detail) { (g.*op)(id, detail); };
    };
    // Wraps events with a JSON document between id and detail; the fixed text passed here must
    // match the row's expected second text.
    auto document = [&g](void (G::*op)(const char*, const char*, const char*)) {
        return [&g, op](char* id, char* detail) { (g.*op)(id, "{\"n\":1}", detail); };
    };
    // Row order is free, since the record is cleared before each one. Numbers passed here, such as
    // 12 or 50 and 75, are not compared by the test that walks the rows;
    // ValuesArriveInTheirHostTypes covers numeric arguments.
    return {
        {7, simple(&G::onGroupCreated), ""},
        {8, simple(&G::onGroupCreateFailed), ""},
        {9, simple(&G::onGroupDeleted), ""},
        {10, simple(&G::onGroupConnected), ""},
        {11, simple(&G::onGroupConnectFailed), ""},
        {12, simple(&G::onGroupDisconnected), ""},
        {13, simple(&G::onGroupJoined), ""},
        {14, simple(&G::onGroupJoinFailed), ""},
        {15, simple(&G::onGroupLeft), ""},
        {25, simple(&G::onGroupTxStarted), ""},
        {26, simple(&G::onGroupTxEnded), ""},
        {27, simple(&G::onGroupTxFailed), ""},
        {28, simple(&G::onGroupTxUsurpedByPriority), ""},
        {29, simple(&G::onGroupMaxTxTimeExceeded), ""},
        {20, simple(&G::onGroupRxStarted), ""},
        {21, simple(&G::onGroupRxEnded), ""},
        {22, document(&G::onGroupRxSpeakersChanged), "{\"n\":1}"},
        {23, simple(&G::onGroupRxMuted), ""},
        {24, simple(&G::onGroupRxUnmuted), ""},
        {30, simple(&G::onGroupTxMuted), ""},
        {31, simple(&G::onGroupTxUnmuted), ""},
        {16, [&g](char* id, char* detail) { g.onGroupMembershipCountChanged(id, 12, detail); }, ""},
        {17, document(&G::onGroupNodeDiscovered), "{\"n\":1}"},
        {18, document(&G::onGroupNodeRediscovered), "{\"n\":1}"},
        {19, document(&G::onGroupNodeUndiscovered), "{\"n\":1}"},
        {32, document(&G::onGroupAssetDiscovered), "{\"n\":1}"},
        {33, document(&G::onGroupAssetRediscovered), "{\"n\":1}"},
        {34, document(&G::onGroupAssetUndiscovered), "{\"n\":1}"},
        {38, simple(&G::onGroupBlobSent), ""},
        {39, simple(&G::onGroupBlobSendFailed), ""},
        {40, [&g](char* id, char* detail) { g.onGroupBlobReceived(id, "{\"b\":1}", kForwardedBytes, 4, detail); },
         "{\"b\":1}"},
        {41, simple(&G::onGroupRtpSent), ""},
        {42, simple(&G::onGroupRtpSendFailed), ""},
        {43, [&g](char* id, char* detail) { g.onGroupRtpReceived(id, "{\"r\":1}", kForwardedBytes, 4, detail); },
         "{\"r\":1}"},
        {44, simple(&G::onGroupRawSent), ""},
        {45, simple(&G::onGroupRawSendFailed), ""},
        {46, [&g](char* id, char* detail) { g.onGroupRawReceived(id, kForwardedBytes, 4, detail); }, ""},
        {47, document(&G::onGroupTimelineEventStarted), "{\"n\":1}"},
        {48, document(&G::onGroupTimelineEventUpdated), "{\"n\":1}"},
        {49, document(&G::onGroupTimelineEventEnded), "{\"n\":1}"},
        {50, document(&G::onGroupTimelineReport), "{\"n\":1}"},
        {51, simple(&G::onGroupTimelineReportFailed), ""},
        {52, document(&G::onGroupTimelineGroomed), "{\"n\":1}"},
        {53, document(&G::onGroupHealthReport), "{\"n\":1}"},
        {54, simple(&G::onGroupHealthReportFailed), ""},
        {58, document(&G::onGroupStatsReport), "{\"n\":1}"},
        {59, simple(&G::onGroupStatsReportFailed), ""},
        {60, [&g](char* id, char* detail) { g.onGroupRxVolumeChanged(id, 50, 75, detail); }, ""},
        {61, document(&G::onGroupRxDtmf), "{\"n\":1}"},
        {63, simple(&G::onGroupReconfigured), ""},
        {64, simple(&G::onGroupReconfigurationFailed), ""},
        {55, [&b](char* id, char* detail) { b.onBridgeCreated(id, detail); }, ""},
        {56, [&b](char* id, char* detail) { b.onBridgeCreateFailed(id, detail); }, ""},
        {57, [&b](char* id, char* detail) { b.onBridgeDeleted(id, detail); }, ""},
        {3, [&j](char* host, char* detail) { j.onJwLeafConnecting(host, detail); }, ""},
        {2, [&j](char* host, char* detail) { j.onJwLeafPausingConnectionAttempt(host, detail); }, ""},
        {4, [&j](char* host, char* detail) { j.onJwLeafConnected(host, detail); }, ""},
        {5, [&j](char* host, char* detail) { j.onJwLeafDisconnected(host, detail); }, ""},
        {6, [&j](char* host, char* detail) { j.onJwLeafRoundtripReport(host, 120, 90, detail); }, ""},
    };
}

TEST_F(Forwarders, EveryEventReachesItsSlotWithCopiedArguments)
{
    for (const auto& row : rows())
    {
        SCOPED_TRACE(row.slot);
        HostRecorder::instance().clear();
        char first[] = "g9";
        char detail[] = "{\"d\":3}";
        row.raise(first, detail);
        // Both buffers are overwritten before the drain: "g9" becomes "xx" and all seven
        // characters of the detail become x. A forwarder that queued the pointers instead of
        // copies could deliver those x's.
        std::memset(first, 'x', 2);
        std::memset(detail, 'x', 7);
        drain();
        const auto events = HostRecorder::instance().events();
        // Exactly one event must arrive, which also makes the index 0 below valid.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].slot, row.slot);
        EXPECT_EQ(events[0].first, "g9");
        EXPECT_EQ(events[0].second, row.second);
        EXPECT_EQ(events[0].detail, "{\"d\":3}");
        // The callback must run on another thread than the one that raised the event.
        EXPECT_NE(events[0].thread, std::this_thread::get_id());
        // Only these three slots carry a byte payload, so only they are compared with the four
        // source bytes.
        if (row.slot == 40 || row.slot == 43 || row.slot == 46)
        {
            EXPECT_EQ(events[0].bytes, std::vector<uint8_t>(kForwardedBytes, kForwardedBytes + 4));
        }
    }
}

TEST_F(Forwarders, ValuesArriveInTheirHostTypes)
{
    groupForwarder().onGroupMembershipCountChanged("g", 12, nullptr);
    groupForwarder().onGroupRxVolumeChanged("g", 50, 75, nullptr);
    // Both values lie outside 16 bits and are expected to wrap, not clamp: 70000 - 65536 gives
    // 4464, and -40000 + 65536 gives 25536.
    groupForwarder().onGroupRxVolumeChanged("g", 70000, -40000, nullptr);
    // 4000000000 is above the signed 32-bit maximum; passed through a signed 32-bit type it would
    // arrive as -294967296.
    junctionForwarder().onJwLeafRoundtripReport("h", 4000000000u, 7, nullptr);
    // Null data with size 0 must still produce an event, with an empty payload.
    groupForwarder().onGroupRawReceived("g", nullptr, 0, nullptr);
    engineForwarder().onEngineStarted(nullptr);
    drain();
    const auto events = HostRecorder::instance().events();
    // The checks below index the events in the order they were raised, so all six must be present.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].a, 12);
    EXPECT_EQ(events[0].detail, "");
    EXPECT_EQ(events[1].a, 50);
    EXPECT_EQ(events[1].b, 75);
    EXPECT_EQ(events[2].a, static_cast<int16_t>(70000));
    EXPECT_EQ(events[2].b, static_cast<int16_t>(-40000));
    EXPECT_EQ(events[3].a, 4000000000LL);
    EXPECT_EQ(events[3].b, 7);
    EXPECT_TRUE(events[4].bytes.empty());
    // The engine event has no id, so its first text is recorded as empty.
    EXPECT_EQ(events[5].slot, 0);
    EXPECT_EQ(events[5].first, "");
}

TEST_F(Forwarders, SwitchOffDropsWithAWarningAndEmptySlotsDropQuietly)
{
    CapturedLog log;
    vocadeEnableNotifications(0);
    groupForwarder().onGroupRtpReceived("g", "{}", kForwardedBytes, 4, "");
    drain();
    EXPECT_EQ(HostRecorder::instance().events().size(), 0u);
    EXPECT_TRUE(log.contains("abort notifyConsumer(onGroupRtpReceived)", ILogger::lWarning));

    // A nonzero value other than 1 also switches notifications on: the next event gets as far as
    // the missing callback instead of the abort warning.
    vocadeEnableNotifications(2);
    VocadeEvents_t empty;
    // Zeroing the table leaves every callback pointer null, so the event has nowhere to go and
    // only a debug line is written.
    std::memset(&empty, 0, sizeof(empty));
    ASSERT_EQ(vocadeRegisterEventCallbacks(&empty), VOCADE_RESULT_OK);
    groupForwarder().onGroupRawReceived("g", kForwardedBytes, 4, "");
    drain();
    EXPECT_EQ(HostRecorder::instance().events().size(), 0u);
    EXPECT_TRUE(log.contains("notifyConsumer(onGroupRawReceived) has no callback defined", ILogger::lDebug));
}

TEST_F(Forwarders, TheSlotIsReadAtDeliveryTime)
{
    // Hold the notification queue so that the event waits while the table changes.
    std::promise<void> release;
    // The task holds its own copy of the shared future. If an assertion leaves the test early,
    // destroying the promise also ends the wait, so the queue is not held for good.
    auto released = release.get_future().share();
    g_notificationTaskExecutor.load()->submit("hold", [released] { released.wait(); });
    VocadeEvents_t empty;
    std::memset(&empty, 0, sizeof(empty));
    ASSERT_EQ(vocadeRegisterEventCallbacks(&empty), VOCADE_RESULT_OK);
    // Raised while the empty table is registered, but delivered after the full one is back. A slot
    // looked up when the event is raised would be null, and the count below would be 0.
    groupForwarder().onGroupCreated("late", "");
    ASSERT_EQ(vocadeRegisterEventCallbacks(&table), VOCADE_RESULT_OK);
    release.set_value();
    drain();
    EXPECT_EQ(HostRecorder::instance().count(7), 1u);
}

// A table re-registered while events flow: every delivery calls one whole table's pointer.
TEST_F(Forwarders, ReRegistrationWhileEventsFlow)
{
    std::atomic<bool> stop{false};
    std::thread registrar([&] {
        VocadeEvents_t empty;
        std::memset(&empty, 0, sizeof(empty));
        // Swaps the full and the empty table without pause, so a delivery may meet either one.
        while (!stop)
        {
            vocadeRegisterEventCallbacks(&table);
            vocadeRegisterEventCallbacks(&empty);
        }
        vocadeRegisterEventCallbacks(&table);
    });
    // How many of the 500 events reach the host depends on which table each delivery meets, so the
    // checks look at the content of those that arrived and not at their number.
    for (int i = 0; i < 500; ++i)
    {
        groupForwarder().onGroupRawReceived("g", kForwardedBytes, 4, nullptr);
    }
    drain();
    // Stopping only after the drain keeps the tables changing during the deliveries. The join must
    // follow, since the thread uses this function's locals by reference.
    stop = true;
    registrar.join();
    for (const auto& e : HostRecorder::instance().events())
    {
        EXPECT_EQ(e.slot, 46);
        EXPECT_EQ(e.bytes.size(), 4u);
    }
}

} // namespace
