// A group's reports, the host's timeline entry points, the receive volume rules, the receive tag and the
// output volume.
#include "GroupReceiveSupport.h"

#include "support/CapturingLogger.h"
#include "timeline/IGroupTimelineEventNotifier.h"
#include "timeline/Timeline.h"

using namespace RxTest;

namespace {

// Tests that need a talker with no earlier audio use the numbers just above this one.
constexpr uint32_t kReportsTalker = 0x4000;

// A rig with one joined audio group, "t". The constructor checks with EXPECT because the ASSERT
// macros return from the enclosing function and cannot be used in a constructor.
struct ReportsFixture
{
    ReportsFixture()
    {
        group = rig.add(Rig::audioGroup("t"));
        EXPECT_NE(nullptr, group);
        EXPECT_TRUE(rig.join(group));
    }
    // Parses the newest event of that name. With no event yet it gives a null value, and with
    // unreadable text a discarded one; is_object() is false for both, which is why the polling
    // callers test it before indexing.
    Json lastDocument(const std::string& name)
    {
        const std::vector<RecordedEvent> events = rig.eventsNamed("t", name);
        return events.empty() ? Json() : Json::parse(events.back().document, nullptr, false);
    }
    // A talker's packets from the given sequence number on, each carrying that number as its samples.
    void talk(uint32_t ssrc, uint16_t first, const Talker& talker, size_t packets = 8)
    {
        for (uint16_t i = 0; i < packets; ++i)
        {
            // The cast wraps the sequence number from 65535 to 0, as RTP's 16-bit field does.
            rig.deliver(group, rtp(ssrc, static_cast<uint16_t>(first + i), kPcm, &talker));
        }
    }
    // Looks the talker up on the engine queue, so packets must have been delivered for this SSRC
    // first.
    int32_t volumeOf(uint32_t ssrc)
    {
        int32_t level = -1;
        rig.run([&] { level = group->getRxVolumePerc(group->findInbound(ssrc)); });
        return level;
    }

    Rig rig;
    Group* group = nullptr;
};

// The ended events of a timeline.
struct EndedEvents : IGroupTimelineEventNotifier
{
    void onGroupTimelineEventStarted(const char*, const char*, const char*) override
    {}
    void onGroupTimelineEventUpdated(const char*, const char*, const char*) override
    {}
    void onGroupTimelineEventEnded(const char*, const char* eventJson, const char*) override
    {
        // A null document is kept as an empty string, so the number of entries still equals the
        // number of ended events.
        ended.push_back(eventJson != nullptr ? eventJson : "");
    }
    void onGroupTimelineGroomed(const char*, const char*, const char*) override
    {}
    std::vector<std::string> ended;
};

// Carries no tag; tests that need one set it on the copy. The alias and node id are what the
// volume rules match on.
Talker alice()
{
    Talker t;
    t.alias = "alice";
    t.nodeId = kPeerNode;
    return t;
}

} // namespace

TEST(GroupReports, CountersAsReportedAndResetByJoin)
{
    ReportsFixture f;
    // Neither is RTP: "short" has 5 bytes, less than the 12-byte fixed header, and the other has
    // 16 but begins with '0' (0x30), whose top two bits give version 0 instead of 2.
    for (const Bytes& bad : {text("short"), text("0123456789abcdef")})
    {
        f.rig.receive(f.group, bad);
    }
    ASSERT_TRUE(f.rig.awaitReceived(f.group, 2));
    f.rig.run([&] {
        // Generated twice with no traffic between, so the two documents can be compared below.
        f.group->generateHealthReport();
        f.group->generateHealthReport();
        f.group->generateStatsReport();
    });
    f.rig.settle();
    ASSERT_TRUE(patiently([&] { return !f.rig.eventsNamed("t", "onGroupStatsReport").empty(); }));
    const std::vector<RecordedEvent> health = f.rig.eventsNamed("t", "onGroupHealthReport");
    // At least two, because other health reports may have come earlier; the comparison therefore
    // counts from the end of the list.
    ASSERT_GE(health.size(), 2u);
    // A report reads the counters without resetting them.
    EXPECT_EQ(health[health.size() - 2].document, health.back().document);
    const Json report = Json::parse(health.back().document)["groupHealthReport"];
    EXPECT_EQ("t", report["id"]);
    EXPECT_EQ(2, report["notRtpErrors"]);
    EXPECT_EQ(kStartMs, report["lastErrorTs"]);
    const Json stats = f.lastDocument("onGroupStatsReport")["groupStats"];
    EXPECT_EQ("t", stats["id"]);
    EXPECT_EQ(2, stats["rxTraffic"]["packets"]);
    // Received traffic includes datagrams that were then refused as RTP, with their full length.
    EXPECT_EQ(5 + 16, stats["rxTraffic"]["bytes"]);
    EXPECT_EQ(0, stats["txTraffic"]["packets"]);

    // Joining again starts every counter from zero.
    f.rig.run([&] { f.group->leave(true); });
    ASSERT_TRUE(f.rig.join(f.group));
    f.rig.run([&] {
        f.group->generateHealthReport();
        f.group->generateStatsReport();
    });
    f.rig.settle();
    // Until the new report arrives the last document is still the one showing 2 errors, so the
    // check is repeated, not made once.
    EXPECT_TRUE(patiently([&] {
        const Json again = f.lastDocument("onGroupHealthReport");
        return again.is_object() && again["groupHealthReport"]["notRtpErrors"] == 0;
    }));
    EXPECT_TRUE(patiently([&] {
        const Json again = f.lastDocument("onGroupStatsReport");
        return again.is_object() && again["groupStats"]["rxTraffic"]["packets"] == 0;
    }));
}

// A datagram its socket dropped for being too long is counted on the socket's thread; housekeeping
// counts it as an error (with its health report), and both reports carry it until the next join.
TEST(GroupReports, TooLongDatagramsCountAsErrors)
{
    CapturedLog log;
    ReportsFixture f;
    // Called straight from the test thread, as a socket's thread would. The sizes differ to show
    // that each datagram counts once, however far over the limit it is.
    f.group->onPacketReceiverDatagramTooLong(0, kLargestDatagramBytes + 20);
    f.group->onPacketReceiverDatagramTooLong(0, kLargestDatagramBytes + 1);
    f.rig.run([&] { f.group->performHousekeeping(); });
    ASSERT_TRUE(patiently([&] { return !f.rig.eventsNamed("t", "onGroupHealthReport").empty(); }));
    const Json report = f.lastDocument("onGroupHealthReport")["groupHealthReport"];
    EXPECT_EQ(2, report["tooLongDatagrams"]);
    EXPECT_EQ(kStartMs, report["lastErrorTs"]);
    // Both drops share one line. 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes
    // of IP header and 8 of UDP header.
    EXPECT_EQ(1u, log.count("2 datagrams longer than 65507 bytes dropped", ILogger::lError));
    f.rig.run([&] { f.group->generateStatsReport(); });
    ASSERT_TRUE(patiently([&] { return !f.rig.eventsNamed("t", "onGroupStatsReport").empty(); }));
    EXPECT_EQ(2, f.lastDocument("onGroupStatsReport")["groupStats"]["rxTooLongDrops"]);

    f.rig.run([&] { f.group->leave(true); });
    ASSERT_TRUE(f.rig.join(f.group));
    f.rig.run([&] {
        // Housekeeping runs before the report so that a drop count surviving the new join would be
        // picked up and show.
        f.group->performHousekeeping();
        f.group->generateHealthReport();
    });
    EXPECT_TRUE(patiently([&] {
        const Json again = f.lastDocument("onGroupHealthReport");
        return again.is_object() && again["groupHealthReport"]["tooLongDatagrams"] == 0;
    }));
}

// Runs the same entry points first without and then with a timeline. Without one, only the report
// answers with an event; the other three leave just a debug line.
TEST(GroupReports, TimelineEntryPoints)
{
    CapturedLog log;
    ReportsFixture f;
    // Without a timeline: the report fails and an added event goes nowhere.
    f.rig.run([&] {
        f.group->generateTimelineReport("{}");
        f.group->addTimelineEvent("{}", nullptr, 0);
        f.group->updateTimelineEvent("{}", nullptr, 0);
        f.group->deleteTimelineEvent("x");
    });
    EXPECT_TRUE(patiently([&] { return !f.rig.eventsNamed("t", "onGroupTimelineReportFailed").empty(); }));
    EXPECT_EQ(1u, log.count("addTimelineEvent", ILogger::lDebug));
    EXPECT_EQ(1u, log.count("updateTimelineEvent", ILogger::lDebug));
    EXPECT_EQ(1u, log.count("deleteimelineEvent", ILogger::lDebug));

    // With one: the added event is an application event, committed at once; the report is the query's.
    EndedEvents notifier;
    auto* timeline = new Timeline("t", "name of t");
    timeline->setNotifier(&notifier);
    timeline->__add_a_reference();
    f.rig.run([&] { f.group->adoptTimelineForTest(timeline, nullptr); });
    std::vector<std::string> ended;
    f.rig.run([&] {
        // The document passed in has neither type nor direction, yet the ended event below carries
        // both.
        f.group->addTimelineEvent("{\"ignored\":true}", nullptr, 0);
        // Copied within the same queue task: this shows the event had ended by the time the call
        // returned, and keeps the test thread from reading the vector while the queue may write to
        // it.
        ended = notifier.ended;
        f.group->generateTimelineReport(nullptr);
    });
    ASSERT_EQ(1u, ended.size());
    const Json event = Json::parse(ended[0], nullptr, false);
    EXPECT_EQ(3, event["type"]) << ended[0];
    EXPECT_EQ(0, event["direction"]) << ended[0];
    // The fallback of 0 makes a missing end time fail.
    EXPECT_GT(event.value("ended", 0ull), 0ull) << ended[0];
    EXPECT_TRUE(patiently([&] { return !f.rig.eventsNamed("t", "onGroupTimelineReport").empty(); }));
    const Json result = f.lastDocument("onGroupTimelineReport");
    EXPECT_TRUE(result.is_object());
}

// Applies each row's documents to a talker that already exists and reads back the level it would
// be played at.
TEST(GroupRules, VolumeRulesTable)
{
    const std::string peer = kPeerNode;
    struct Row
    {
        const char* name;
        std::vector<std::string> documents; // applied in order
        int32_t expected;                   // for alice, talking from kPeerNode
        // Null where no log line is looked for.
        const char* errorLine;
    };
    const std::string alias50 = R"({"rxVolumePercs":[{"alias":"alice","level":50}]})";
    // 100 is also the level without a rule, so rows expecting it show that none took hold. Array
    // entries that are not objects, such as 7 and "x", are passed over without ending the list, so
    // the 70 after them replaces the 50.
    const Row rows[] = {
        {"alias", {alias50}, 50, nullptr},
        {"node id", {R"({"rxVolumePercs":[{"nodeId":")" + peer + R"(","level":20}]})"}, 20, nullptr},
        {"both in one entry",
         {R"({"rxVolumePercs":[{"alias":"alice","nodeId":")" + peer + R"(","level":30}]})"},
         30,
         nullptr},
        {"level 100 adds no rule", {R"({"rxVolumePercs":[{"alias":"alice","level":100}]})"}, 100, nullptr},
        {"level defaults to 100", {R"({"rxVolumePercs":[{"alias":"alice"}]})"}, 100, nullptr},
        {"another alias", {R"({"rxVolumePercs":[{"alias":"bob","level":10}]})"}, 100, nullptr},
        {"unreadable node id",
         {R"({"rxVolumePercs":[{"nodeId":"not-a-guid","level":20}]})"},
         100,
         "invalid node id 'not-a-guid' in rxVolumePercs"},
        {"a later entry wins",
         {R"({"rxVolumePercs":[{"alias":"alice","level":50},7,"x",{"alias":"alice","level":70}]})"},
         70,
         nullptr},
        {"an empty array clears", {alias50, R"({"rxVolumePercs":[]})"}, 100, nullptr},
        {"not JSON changes nothing", {alias50, "{not json"}, 50, nullptr},
        {"no array changes nothing", {alias50, R"({"rxVolumePercs":{}})", R"({"other":[]})", "[]"}, 50, nullptr},
    };
    ReportsFixture f;
    // The talker must exist before the loop, since volumeOf looks up its inbound entry.
    f.talk(kReportsTalker, 100, alice());
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A new capture for each row, so the count below covers that row's line alone.
        CapturedLog log;
        f.rig.run([&] {
            // Each row starts from no rules.
            f.group->setRules(R"({"rxVolumePercs":[]})");
            for (const std::string& document : row.documents)
            {
                // True even for "{not json": an unreadable document is not refused, it just leaves
                // the rules as they were.
                EXPECT_TRUE(f.group->setRules(document.c_str()));
            }
        });
        EXPECT_EQ(row.expected, f.volumeOf(kReportsTalker));
        if (row.errorLine != nullptr)
        {
            EXPECT_EQ(1u, log.count(row.errorLine, ILogger::lError));
        }
    }
    // What the talker plays follows the rule.
    f.rig.run([&] { f.group->setRules(R"({"rxVolumePercs":[{"alias":"alice","level":50}]})"); });
    const std::vector<int16_t> heard = f.rig.poll(f.group, kReportsTalker);
    ASSERT_FALSE(heard.empty());
    // The first packet, number 100, carries samples of 100, and half of that is 50. It was
    // delivered before this rule was set, so the level is applied when audio is played, not when
    // it arrives.
    EXPECT_EQ(50, heard.at(0));
}

// A tag set later must reach a talker whose processing already exists, and must still keep out
// audio with a different tag.
TEST(GroupRules, RxTagReachesExistingTalkers)
{
    ReportsFixture f;
    Talker tagged = alice();
    tagged.tag = 7;
    // The processor exists before the tag is set; the group hears no tagged audio yet.
    f.talk(kReportsTalker, 100, tagged);
    EXPECT_TRUE(f.rig.poll(f.group, kReportsTalker).empty());
    bool answer = false;
    f.rig.run([&] { answer = f.group->setRxTag(7); });
    EXPECT_TRUE(answer);
    f.talk(kReportsTalker, 200, tagged);
    const std::vector<int16_t> heard = f.rig.poll(f.group, kReportsTalker);
    ASSERT_FALSE(heard.empty());
    // Starts at 200, not 100: the packets sent before the tag was set were dropped, not held back
    // for later.
    EXPECT_EQ(200, heard.at(0));
    // Another tag is not heard.
    Talker other = alice();
    other.tag = 9;
    // A separate SSRC, so audio left over from the first talker cannot be mistaken for this one's.
    f.talk(kReportsTalker + 1, 300, other);
    EXPECT_TRUE(f.rig.poll(f.group, kReportsTalker + 1).empty());
}

TEST(GroupRules, RxVolumeAndNonAudioGroups)
{
    CapturedLog log;
    ReportsFixture f;
    Json presence = Rig::presenceGroup("p");
    Group* presenceGroup = f.rig.add(presence);
    ASSERT_NE(nullptr, presenceGroup);
    // Each answer starts as the opposite of what is expected, so a call that leaves it untouched
    // fails.
    bool volume = false, tag = true, otherVolume = true;
    int left = 0, right = 0;
    f.rig.run([&] {
        volume = f.group->setRxVolume(40, 60);
        // Null is passed for the traits this test does not need.
        f.group->getRxAudioTraits(nullptr, &left, &right, nullptr);
        tag = presenceGroup->setRxTag(3);
        otherVolume = presenceGroup->setRxVolume(1, 2);
    });
    EXPECT_TRUE(volume);
    EXPECT_EQ(40, left);
    EXPECT_EQ(60, right);
    EXPECT_FALSE(tag);
    EXPECT_FALSE(otherVolume);
    EXPECT_TRUE(patiently([&] { return !f.rig.eventsNamed("t", "onGroupRxVolumeChanged").empty(); }));
    const RecordedEvent changed = f.rig.eventsNamed("t", "onGroupRxVolumeChanged").back();
    // The event carries left in a and right in b.
    EXPECT_EQ(40, changed.a);
    EXPECT_EQ(60, changed.b);
    // A refused change raises no event for the presence group.
    EXPECT_TRUE(f.rig.eventsNamed("p", "onGroupRxVolumeChanged").empty());
    EXPECT_EQ(1u, log.count("failed to set rx tag - not an audio group", ILogger::lWarning));
    EXPECT_EQ(1u, log.count("failed to set rx volume - not an audio group", ILogger::lWarning));
}

// The engine's calls reach the group.
TEST(GroupRules, EngineCallsReachTheGroup)
{
    ReportsFixture f;
    f.talk(kReportsTalker, 100, alice());
    Engine& engine = f.rig.bench->engine;
    // Called from the test thread, unlike the direct group calls elsewhere; settle() below gives
    // all three time to take effect on the group.
    engine.setGroupRules("t", R"({"rxVolumePercs":[{"alias":"alice","level":25}]})");
    engine.setGroupRxVolume("t", 11, 22);
    engine.setGroupRxTag("t", 5);
    f.rig.settle();
    EXPECT_EQ(25, f.volumeOf(kReportsTalker));
    int left = 0, right = 0;
    f.rig.run([&] { f.group->getRxAudioTraits(nullptr, &left, &right, nullptr); });
    EXPECT_EQ(11, left);
    EXPECT_EQ(22, right);
    // Untagged audio is no longer heard.
    f.talk(kReportsTalker + 2, 400, alice());
    EXPECT_TRUE(f.rig.poll(f.group, kReportsTalker + 2).empty());
}
