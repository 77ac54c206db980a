/*
 * Raises events on an Engine and checks what its subscribers get: which event, with which texts
 * and numbers, in which order and on which thread. A test calls the engine's event methods as a
 * raiser would, then drain() waits for "engineMainQ", and after that the recording subscribers are
 * read. One table from fanOutRows() drives both the delivery test and the unknown-group test.
 * Further tests cover what is held back: repeated join and transmit transitions, blobs for another
 * node, events without a subscriber and events raised while the engine is stopped. The last test
 * raises from four threads.
 */
#include "engine/Engine.h"

#include "RecordingSubscribers.h"
#include "media/Group.h"
#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

namespace {

// SetUp gives the engine this id with braces; BlobFilter also sends it without them and expects
// the same match.
const char* const kOwnNode = "{11111111-2222-3333-4444-555555555555}";

// An engine initialised with a subscriber for groups, engine events and recordings, not started: its
// queue is open from construction on, which is all the fan-out needs.
class EngineFanOut : public ::testing::Test
{
protected:
    void SetUp() override
    {
        engine.performInitialization();
        engine.setGroupNotificationSubscriber(&groups);
        engine.setEngineNotificationSubscriber(&engineEvents);
        engine.setAudioRecordingNotificationSubscriber(&recordings);
        // The pieces join to {"nodeId":"{11111111-...}"}, the id against which BlobFilter's
        // targets are judged.
        engine.setUserIdentity((std::string(R"({"nodeId":")") + kOwnNode + "\"}").c_str());
        registerGroup("g1", 1);
    }

    // Stop and cleanup run here, while the subscribers still exist, and not in a destructor; the
    // order of the members below makes that matter.
    void TearDown() override
    {
        engine.stop();
        engine.performCleanup();
    }

    // The engine takes the pointer over: nothing here deletes the group, a stop of the engine
    // does. Calling this again with the same id gives that id a fresh group.
    void registerGroup(const char* id, int type)
    {
        auto* group = new Group();
        group->setId(id);
        group->setType(type);
        engine.testRegisterGroup(group);
    }

    // Waits until every task queued so far on "engineMainQ" has run.
    void drain()
    {
        // The empty task lines up behind the tasks already queued, so its end means that those
        // have run. The ASSERT leaves this helper only: when it fails, the test is marked as
        // failed but its body goes on.
        ASSERT_TRUE(engine.getTaskExecutor()->submitAndWait("drain", [] {}));
    }

    // Declared first and therefore destroyed last, after the three subscribers it holds pointers
    // to.
    Engine engine;
    RecordingGroupSubscriber groups;
    RecordingEngineSubscriber engineEvents;
    RecordingRecordingSubscriber recordings;
};

// One event of the fan-out: how to raise it, and what the subscriber must then have recorded.
struct FanOutRow
{
    // Serves as the trace text and also as the expected event name, so it must match the method's
    // name exactly.
    const char* name;
    // Raises the event for the id with the detail; the buffers are overwritten right after the call.
    std::function<void(Engine&, char* id, char* detail)> raise;
    // True for events that are passed on without looking for a registered group with the id.
    bool deliveredForUnknownGroup;
    // The document text the subscriber must see; empty for events that carry none.
    std::string document;
};

const uint8_t kPayload[] = {1, 2, 3};

// onGroupLeft and onGroupTxEnded have no row. Raised without a join or a transmission start before
// them they deliver nothing, so the check for exactly one event could not hold;
// JoinAndTransmitAreReportedOncePerTransition covers them. An event added to the engine needs a
// row here to be covered by both table tests.
std::vector<FanOutRow> fanOutRows()
{
    using E = Engine;
    // Wraps a method that takes an id and a detail; the method pointer is captured by value, so
    // the row can outlive this function.
    auto simple = [](void (E::*op)(const char*, const char*)) {
        return [op](Engine& e, char* id, char* detail) { (e.*op)(id, detail); };
    };
    // Wraps a method that takes a document between id and detail. The document is fixed, which is
    // why these rows all expect {"doc":1}.
    auto document = [](void (E::*op)(const char*, const char*, const char*)) {
        return [op](Engine& e, char* id, char* detail) { (e.*op)(id, "{\"doc\":1}", detail); };
    };
    // Methods with numbers or payloads have other signatures and get their own lambdas. The rows
    // of the delivery test share one group and raise each transition once, so onGroupJoined and
    // onGroupTxStarted are not held back as repeats.
    return {
        {"onGroupCreated", simple(&E::onGroupCreated), false, ""},
        {"onGroupCreateFailed", simple(&E::onGroupCreateFailed), false, ""},
        {"onGroupDeleted", simple(&E::onGroupDeleted), false, ""},
        {"onGroupConnected", simple(&E::onGroupConnected), false, ""},
        {"onGroupConnectFailed", simple(&E::onGroupConnectFailed), false, ""},
        {"onGroupDisconnected", simple(&E::onGroupDisconnected), false, ""},
        {"onGroupJoined", simple(&E::onGroupJoined), false, ""},
        {"onGroupJoinFailed", simple(&E::onGroupJoinFailed), false, ""},
        {"onGroupTxStarted", simple(&E::onGroupTxStarted), false, ""},
        {"onGroupTxFailed", simple(&E::onGroupTxFailed), false, ""},
        {"onGroupTxUsurpedByPriority", simple(&E::onGroupTxUsurpedByPriority), false, ""},
        {"onGroupMaxTxTimeExceeded", simple(&E::onGroupMaxTxTimeExceeded), false, ""},
        {"onGroupRxStarted", simple(&E::onGroupRxStarted), false, ""},
        {"onGroupRxEnded", simple(&E::onGroupRxEnded), false, ""},
        {"onGroupRxSpeakersChanged", document(&E::onGroupRxSpeakersChanged), false, "{\"doc\":1}"},
        {"onGroupRxMuted", simple(&E::onGroupRxMuted), false, ""},
        {"onGroupRxUnmuted", simple(&E::onGroupRxUnmuted), false, ""},
        {"onGroupTxMuted", simple(&E::onGroupTxMuted), false, ""},
        {"onGroupTxUnmuted", simple(&E::onGroupTxUnmuted), false, ""},
        {"onGroupMembershipCountChanged",
         [](Engine& e, char* id, char* detail) { e.onGroupMembershipCountChanged(id, 7, detail); }, false, ""},
        {"onGroupNodeDiscovered", document(&E::onGroupNodeDiscovered), false, "{\"doc\":1}"},
        {"onGroupNodeRediscovered", document(&E::onGroupNodeRediscovered), false, "{\"doc\":1}"},
        {"onGroupNodeUndiscovered", document(&E::onGroupNodeUndiscovered), false, "{\"doc\":1}"},
        {"onGroupBlobSent", simple(&E::onGroupBlobSent), false, ""},
        {"onGroupBlobSendFailed", simple(&E::onGroupBlobSendFailed), false, ""},
        {"onGroupBlobReceived",
         [](Engine& e, char* id, char* detail) { e.onGroupBlobReceived(id, "{}", kPayload, 3, detail); }, false, "{}"},
        {"onGroupRtpSent", simple(&E::onGroupRtpSent), false, ""},
        {"onGroupRtpSendFailed", simple(&E::onGroupRtpSendFailed), false, ""},
        {"onGroupRtpReceived",
         [](Engine& e, char* id, char* detail) { e.onGroupRtpReceived(id, "{\"pt\":0}", kPayload, 3, detail); }, false,
         "{\"pt\":0}"},
        {"onGroupRawSent", simple(&E::onGroupRawSent), false, ""},
        {"onGroupRawSendFailed", simple(&E::onGroupRawSendFailed), false, ""},
        {"onGroupRawReceived", [](Engine& e, char* id, char* detail) { e.onGroupRawReceived(id, kPayload, 3, detail); },
         false, ""},
        {"onGroupTimelineEventStarted", document(&E::onGroupTimelineEventStarted), true, "{\"doc\":1}"},
        {"onGroupTimelineEventUpdated", document(&E::onGroupTimelineEventUpdated), true, "{\"doc\":1}"},
        {"onGroupTimelineEventEnded", document(&E::onGroupTimelineEventEnded), true, "{\"doc\":1}"},
        {"onGroupTimelineReport", document(&E::onGroupTimelineReport), false, "{\"doc\":1}"},
        {"onGroupTimelineReportFailed", simple(&E::onGroupTimelineReportFailed), false, ""},
        {"onGroupTimelineGroomed", document(&E::onGroupTimelineGroomed), true, "{\"doc\":1}"},
        {"onGroupHealthReport", document(&E::onGroupHealthReport), true, "{\"doc\":1}"},
        {"onGroupHealthReportFailed", simple(&E::onGroupHealthReportFailed), false, ""},
        {"onGroupStatsReport", document(&E::onGroupStatsReport), true, "{\"doc\":1}"},
        {"onGroupStatsReportFailed", simple(&E::onGroupStatsReportFailed), false, ""},
        {"onGroupRxVolumeChanged",
         [](Engine& e, char* id, char* detail) { e.onGroupRxVolumeChanged(id, 40, 60, detail); }, false, ""},
        {"onGroupRxDtmf", document(&E::onGroupRxDtmf), false, "{\"doc\":1}"},
        {"onGroupReconfigured", simple(&E::onGroupReconfigured), false, ""},
        {"onGroupReconfigurationFailed", simple(&E::onGroupReconfigurationFailed), false, ""},
    };
}

TEST_F(EngineFanOut, EveryGroupEventReachesTheSubscriberOnTheEngineQueueWithCopies)
{
    std::thread::id queueThread;
    // A task on the queue notes its own thread id. Writing to the local by reference is sound
    // because submitAndWait returns after the task has run.
    ASSERT_TRUE(engine.getTaskExecutor()->submitAndWait("who", [&] { queueThread = std::this_thread::get_id(); }));
    for (const auto& row : fanOutRows())
    {
        SCOPED_TRACE(row.name);
        groups.clear();
        // Arrays and not pointers to literals, since both are overwritten below.
        char id[] = "g1";
        char detail[] = "{\"d\":2}";
        row.raise(engine, id, detail);
        // The raiser may reuse its buffers as soon as the call returns.
        std::memset(id, 'x', sizeof(id) - 1);
        // The last byte stays, so the buffer is still a terminated string: {"d":2} becomes seven
        // x. An engine that kept the pointer could now deliver "xxxxxxx".
        std::memset(detail, 'x', sizeof(detail) - 1);
        drain();
        const auto events = groups.events();
        // Must end the test on failure, as the lines below index the first event.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, row.name);
        EXPECT_EQ(events[0].id, "g1");
        EXPECT_EQ(events[0].detail, "{\"d\":2}");
        EXPECT_EQ(events[0].document, row.document);
        // Delivery on the raiser's own thread would show here, because the test's thread differs
        // from the queue's.
        EXPECT_EQ(events[0].thread, queueThread);
    }
}

// Six rows expect delivery: the three timeline events, onGroupTimelineGroomed, onGroupHealthReport
// and onGroupStatsReport. onGroupTimelineReport and the three failed-report events expect a drop,
// so the flag in the row decides and not the wording of the event's name.
TEST_F(EngineFanOut, EventsOfUnknownGroupsAreDroppedButReportsAndTimelinesAreNot)
{
    for (const auto& row : fanOutRows())
    {
        SCOPED_TRACE(row.name);
        groups.clear();
        char id[] = "nobody";
        // The null detail goes through every row as well, including those whose group lookup
        // fails.
        row.raise(engine, id, nullptr);
        drain();
        EXPECT_EQ(groups.size(), row.deliveredForUnknownGroup ? 1u : 0u);
    }
}

// A subscriber can treat both texts as strings without a null check. One event with a document and
// one without are raised, and they are recorded in that order.
TEST_F(EngineFanOut, NullDetailAndNullDocumentArriveAsEmptyText)
{
    engine.onGroupRxSpeakersChanged("g1", nullptr, nullptr);
    engine.onGroupDeleted("g1", nullptr);
    drain();
    const auto events = groups.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].document, "");
    EXPECT_EQ(events[0].detail, "");
    EXPECT_EQ(events[1].detail, "");
}

TEST_F(EngineFanOut, ArgumentsAndPayloadsArriveIntact)
{
    engine.onGroupMembershipCountChanged("g1", 42, "");
    engine.onGroupRxVolumeChanged("g1", -3, 250, "");
    // Null with length 0 and, in the next call, a real pointer with length 0 must both give an
    // empty payload: the length decides, not the pointer.
    engine.onGroupRawReceived("g1", nullptr, 0, "");
    engine.onGroupRtpReceived("g1", "{}", kPayload, 0, "");
    uint8_t payload[160];
    for (size_t i = 0; i < sizeof(payload); ++i)
    {
        // Each byte holds its own index, 0 to 159, so a shifted or shortened copy changes the last
        // byte.
        payload[i] = static_cast<uint8_t>(i);
    }
    engine.onGroupRawReceived("g1", payload, sizeof(payload), "");
    // Cleared before the drain: byte 159 is certain to arrive as 159 only if the engine copied the
    // payload during the call.
    std::memset(payload, 0, sizeof(payload));
    drain();
    const auto events = groups.events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].a, 42);
    EXPECT_EQ(events[1].a, -3);
    EXPECT_EQ(events[1].b, 250);
    EXPECT_TRUE(events[2].payload.empty());
    EXPECT_TRUE(events[3].payload.empty());
    ASSERT_EQ(events[4].payload.size(), 160u);
    EXPECT_EQ(events[4].payload[159], 159);
}

TEST_F(EngineFanOut, UnknownGroupPayloadIsLogged)
{
    // Made before the event is raised, so the line cannot be written ahead of the capture.
    CapturedLog log;
    engine.onGroupRtpReceived("ghost", "{}", kPayload, 3, "");
    drain();
    EXPECT_TRUE(log.contains("onGroupRtpReceived: ghost for an unknown group!", ILogger::lError));
}

// The engine remembers for a group whether it is joined and whether it transmits, and passes on
// only the events that change this. A repeated join is dropped, and so is a leave or an end with
// nothing before it.
TEST_F(EngineFanOut, JoinAndTransmitAreReportedOncePerTransition)
{
    // J and L are join and leave, S and E are start and end of a transmission. Other letters would
    // raise nothing and go unnoticed.
    const auto raise = [&](const char* what) {
        const std::string w = what;
        if (w == "J")
            engine.onGroupJoined("g1", "");
        else if (w == "L")
            engine.onGroupLeft("g1", "");
        else if (w == "S")
            engine.onGroupTxStarted("g1", "");
        else if (w == "E")
            engine.onGroupTxEnded("g1", "");
    };
    struct Row
    {
        std::vector<const char*> raised;
        std::vector<std::string> delivered;
    };
    // In J, L, L, J the first leave ends the joined state, the second finds nothing to end, and
    // the last join counts as new: three events from four calls.
    const std::vector<Row> rows = {
        {{"J", "J"}, {"onGroupJoined"}},
        {{"L"}, {}},
        {{"J", "L", "L", "J"}, {"onGroupJoined", "onGroupLeft", "onGroupJoined"}},
        {{"E"}, {}},
        {{"S", "S", "E", "E"}, {"onGroupTxStarted", "onGroupTxEnded"}},
    };
    int index = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE(index);
        // A fresh group per row: the flags live with the group.
        const std::string id = "g1";
        // Row one ends joined. On the same group, the single L of row two would then be delivered
        // as onGroupLeft instead of nothing.
        registerGroup(id.c_str(), 1);
        groups.clear();
        for (const char* what : row.raised)
        {
            raise(what);
        }
        drain();
        EXPECT_EQ(groups.names(), row.delivered);
        ++index;
    }
}

// If the first join were remembered although nobody heard it, the second would be dropped as a
// repeat and the host would not learn that the group is joined.
TEST_F(EngineFanOut, JoinRaisedWithoutSubscriberIsNotRemembered)
{
    engine.setGroupNotificationSubscriber(nullptr);
    engine.onGroupJoined("g1", "");
    engine.onGroupCreated("g1", "");
    // Both events must be dealt with before the subscriber returns; one still queued could
    // otherwise meet the new subscriber.
    drain();
    engine.setGroupNotificationSubscriber(&groups);
    engine.onGroupJoined("g1", "");
    drain();
    EXPECT_EQ(groups.names(), std::vector<std::string>{"onGroupJoined"});
}

// A blob is held back only when its info names another node or cannot be parsed at all. A missing,
// empty, null or unreadable target counts as meant for everyone.
TEST_F(EngineFanOut, BlobFilter)
{
    struct Row
    {
        const char* name;
        std::string blobInfo;
        bool delivered;
    };
    // Own id with and without braces both match, so the comparison is not one of plain text. An
    // unreadable target inside valid JSON is delivered, whereas unreadable JSON is not.
    const std::vector<Row> rows = {
        {"ownId", std::string(R"({"target":")") + kOwnNode + "\"}", true},
        {"ownIdUpperCaseNoBraces", R"({"target":"11111111-2222-3333-4444-555555555555"})", true},
        {"emptyTarget", R"({"target":""})", true},
        {"noTarget", R"({"size":3})", true},
        {"nullId", R"({"target":"{00000000-0000-0000-0000-000000000000}"})", true},
        {"unreadableTarget", R"({"target":"not-a-guid"})", true},
        {"otherNode", R"({"target":"{99999999-2222-3333-4444-555555555555}"})", false},
        {"unreadableInfo", "not json", false},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        groups.clear();
        engine.onGroupBlobReceived("g1", row.blobInfo.c_str(), kPayload, 3, "");
        drain();
        EXPECT_EQ(groups.size(), row.delivered ? 1u : 0u);
    }
}

TEST_F(EngineFanOut, NullSubscriberDropsEvents)
{
    engine.setGroupNotificationSubscriber(nullptr);
    engine.setEngineNotificationSubscriber(nullptr);
    engine.setAudioRecordingNotificationSubscriber(nullptr);
    engine.onGroupCreated("g1", "");
    // Included because this event needs no registered group, so the missing subscriber alone has
    // to stop it.
    engine.onGroupHealthReport("g1", "{}", "");
    engine.onEngineAudioDevicesRefreshed("{\"list\":[]}");
    engine.onAudioRecordingStarted("r", "{}");
    drain();
    EXPECT_EQ(groups.size(), 0u);
    EXPECT_EQ(engineEvents.size(), 0u);
    EXPECT_EQ(recordings.size(), 0u);
}

// onEngineStarted and onEngineStopped leave no entry with the engine subscriber; of the three
// engine events raised, only the device refresh is recorded. The null document and the null detail
// arrive as empty text here too.
TEST_F(EngineFanOut, EngineAndRecordingEvents)
{
    engine.onEngineAudioDevicesRefreshed(nullptr);
    engine.onEngineStarted("x");
    engine.onEngineStopped("x");
    engine.onAudioRecordingStarted("r1", "{}");
    engine.onAudioRecordingFailed("r1", "{}");
    engine.onAudioRecordingEnded("r1", nullptr);
    drain();
    const auto devices = engineEvents.events();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "onEngineAudioDevicesRefreshed");
    EXPECT_EQ(devices[0].document, "");
    EXPECT_EQ(recordings.names(),
              (std::vector<std::string>{"onAudioRecordingStarted", "onAudioRecordingFailed", "onAudioRecordingEnded"}));
    EXPECT_EQ(recordings.events()[2].detail, "");
}

TEST_F(EngineFanOut, EventRaisedWhileStoppedIsNeverDelivered)
{
    engine.stop();
    // A health report is delivered even for an unknown group. Its absence is therefore due to the
    // stop and not to the group having been deleted by it.
    engine.onGroupHealthReport("g1", "{}", "");
    // Opens the queue again so that drain() can run; a report merely kept back would come out now.
    engine.start();
    drain();
    // The stop deleted the registered group, which reports its own departure; the report is gone.
    for (const auto& e : groups.events())
    {
        EXPECT_NE(e.name, "onGroupHealthReport");
    }
}

// Four threads raise events while the engine starts and stops and the subscriber changes: nothing
// races, and each thread's events arrive in the order it raised them.
TEST_F(EngineFanOut, ConcurrentRaisersKeepTheirOrder)
{
    // Ends the toggling early once the raisers have finished; it is atomic because two threads use
    // it.
    std::atomic<bool> done{false};
    std::vector<std::thread> raisers;
    for (int t = 0; t < 4; ++t)
    {
        raisers.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i)
            {
                // Thread and counter in one text, such as "2:17", let the reader of the events
                // tell the raisers apart.
                const std::string report = std::to_string(t) + ":" + std::to_string(i);
                // Again an event that needs no registered group, since the first stop deletes "g1"
                // while the raisers go on.
                engine.onGroupHealthReport("g1", report.c_str(), nullptr);
            }
        });
    }
    std::thread toggler([&] {
        for (int round = 0; round < 5 && !done; ++round)
        {
            engine.start();
            // Rounds 1 and 3 take the subscriber away, rounds 0, 2 and 4 put it back.
            engine.setGroupNotificationSubscriber(round % 2 ? nullptr : &groups);
            engine.stop();
        }
    });
    for (auto& r : raisers)
    {
        r.join();
    }
    done = true;
    toggler.join();
    // The toggler's last act is a stop, and its last round may have removed the subscriber. Both
    // are undone before the final drain.
    engine.start();
    engine.setGroupNotificationSubscriber(&groups);
    drain();
    // Starts below the first counter value, so that an event numbered 0 passes.
    std::vector<int> last(4, -1);
    for (const auto& e : groups.events())
    {
        if (e.name != "onGroupHealthReport")
        {
            continue; // the stops delete the registered group, which reports its departure
        }
        const auto colon = e.document.find(':');
        const int t = std::stoi(e.document.substr(0, colon));
        const int i = std::stoi(e.document.substr(colon + 1));
        // Greater, not greater by one: events raised while the engine was stopped or had no
        // subscriber are lost, so gaps are allowed. 0:4 followed by 0:9 passes, 0:9 followed by
        // 0:4 fails, and so does a duplicate.
        EXPECT_GT(i, last[t]);
        last[t] = i;
    }
}

} // namespace
