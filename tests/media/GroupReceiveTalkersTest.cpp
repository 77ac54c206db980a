// The receive task's body on "engineMainQ" with a stepped clock: talker tracking, error accounting,
// RTCP names, presence nodes and the caps on what peers can make a group keep.
#include "GroupReceiveSupport.h"

#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

namespace {

using namespace RxTest;

// Test data below depends on this value: the hand-written SDES bytes 0x0A, 0, 0, 1 are this SSRC
// in network order.
constexpr uint32_t kA = 0x0A000001;
constexpr uint32_t kB = 0x0B000002;

// Node id and transmission id are the same for every talker built here, so two with the same
// alias, priority and flags are identical apart from their SSRC.
Talker talkerNamed(const std::string& alias, uint8_t priority = 0, uint16_t flags = 0)
{
    Talker talker;
    talker.alias = alias;
    talker.priority = priority;
    talker.nodeId = kPeerNode;
    talker.txId = 5;
    talker.flags = flags;
    return talker;
}

// One joined audio group named "t" on its own engine. The policy goes to the engine and the patch
// to the group's document, applied before the group is created.
struct TalkersFixture
{
    explicit TalkersFixture(const Json& policy = Json::object(), const std::function<void(Json&)>& patch = {})
        : rig(policy)
    {
        Json document = Rig::audioGroup("t");
        if (patch)
        {
            patch(document);
        }
        group = rig.add(document);
        EXPECT_NE(nullptr, group);
        EXPECT_TRUE(rig.join(group));
    }
    // An empty document means that the last talker left, and it yields a null Json, as does having
    // no event at all. Indexing that null by "list" gives another null of size 0, so a size check
    // fails cleanly instead of throwing.
    Json lastTalkers()
    {
        const std::vector<RecordedEvent> lists = rig.eventsNamed("t", "onGroupRxSpeakersChanged");
        return lists.empty() || lists.back().document.empty() ? Json() : Json::parse(lists.back().document);
    }
    Rig rig;
    Group* group = nullptr;
};

TEST(GroupReceiveTalkers, IdenticalTalkersAreOneEntryWithADuplicateCount)
{
    TalkersFixture f;
    const Talker same = talkerNamed("twin");
    // Two packets in sequence per source, because a new talker must pass probation before it is
    // listed. The sources alternate, so both are live together.
    for (uint16_t seq = 1; seq <= 2; ++seq)
    {
        f.rig.deliver(f.group, rtp(kA, seq, kPcm, &same));
        f.rig.deliver(f.group, rtp(kB, seq, kPcm, &same));
    }
    f.rig.settle();
    const Json list = f.lastTalkers()["list"];
    ASSERT_EQ(1u, list.size());
    // The count holds the extra talkers, not the total: two identical sources give 1.
    EXPECT_EQ(1, list[0]["duplicateCount"]);
    EXPECT_EQ(1u, f.rig.countOf("t", "onGroupRxStarted"));
}

TEST(GroupReceiveTalkers, EndOfTransmissionLeavesTheListAtOnceAndRetirementEndsReception)
{
    TalkersFixture f;
    const Talker alice = talkerNamed("alice");
    const Talker aliceEnds = talkerNamed("alice", 0, RtpUtils::kFlagEndOfTransmission);
    for (uint16_t seq = 1; seq <= 8; ++seq)
    {
        f.rig.deliver(f.group, rtp(kA, seq, kPcm, &alice));
    }
    // Zero samples: this packet carries only the end flag, so the buffer still holds exactly the 8
    // earlier packets.
    f.rig.deliver(f.group, rtp(kA, 9, kPcm, &aliceEnds, 0));
    f.rig.settle();
    // Gone from the list, once, while its audio still plays.
    EXPECT_EQ(2u, f.rig.countOf("t", "onGroupRxSpeakersChanged"));
    // Two changes so far, alice arriving and alice leaving. The second has an empty document
    // because nobody remains.
    EXPECT_TRUE(f.rig.eventsNamed("t", "onGroupRxSpeakersChanged").back().document.empty());
    EXPECT_EQ(0u, f.rig.countOf("t", "onGroupRxEnded"));
    // 8 packets of 640 samples, so 5120 must come back: leaving the list does not cut off audio
    // already received.
    EXPECT_EQ(8 * kPacketSamples, f.rig.poll(f.group, kA, 8 * kPacketSamples).size());
    // The poll that drained the buffer queued the drained notice: the talker is retired.
    f.rig.poll(f.group, kA);
    // The drained notice is handled by a queued task, so the state below is settled only after
    // draining.
    f.rig.settle();
    size_t active = 1, zombies = 0;
    bool receiving = true;
    f.rig.run([&] {
        active = f.group->getActiveInboundCount();
        zombies = f.group->getZombieInboundCount();
        receiving = f.group->isReceptionActive();
    });
    EXPECT_EQ(0u, active);
    // Retired does not mean deleted: the processor is kept as a zombie so that the same SSRC can
    // take it up again.
    EXPECT_EQ(1u, zombies);
    EXPECT_FALSE(receiving);
    EXPECT_EQ(1u, f.rig.countOf("t", "onGroupRxEnded"));
    // Still 2: the talker had already left the list at its end flag, so retirement must not report
    // the list again.
    EXPECT_EQ(2u, f.rig.countOf("t", "onGroupRxSpeakersChanged"));

    // Back within the zombie lifetime (after probation, having carried little speech): the same processor,
    // reported anew.
    InboundRtpProcessor* before = nullptr;
    // The clock has not moved since retirement, so this sweep sees a zombie 1 ms old and must keep
    // it.
    f.rig.run([&] { f.group->removeZombieInbounds(kStartMs + 1); });
    f.rig.deliver(f.group, rtp(kA, 20, kPcm, &alice));
    f.rig.deliver(f.group, rtp(kA, 21, kPcm, &alice));
    f.rig.settle();
    f.rig.run([&] { before = f.group->findInbound(kA); });
    EXPECT_NE(nullptr, before);
    EXPECT_EQ(2u, f.rig.countOf("t", "onGroupRxStarted"));
    EXPECT_EQ("alice", f.lastTalkers()["list"][0]["alias"]);
}

TEST(GroupReceiveTalkers, LazyClosureIgnoresTheDrainedNotice)
{
    // With this policy a drained buffer alone must not retire a talker, unlike in the test above
    // where it did.
    TalkersFixture f(Json{{"internals", {{"enableLazySpeakerClosure", true}}}});
    f.rig.deliver(f.group, rtp(kA, 1));
    f.rig.deliver(f.group, rtp(kA, 2));
    // Called directly rather than through a poll, so the test does not depend on how much audio is
    // buffered.
    f.rig.run([&] { f.group->notifyInboundRtpProcessorDrained(kA); });
    size_t active = 0;
    f.rig.run([&] { active = f.group->getActiveInboundCount(); });
    EXPECT_EQ(1u, active);
    // It leaves through the expiry check once idle: the first check lets its buffer play out.
    f.rig.now += 10000;
    f.rig.run([&] {
        f.group->checkForExpiredInbounds();
        f.group->checkForExpiredInbounds();
        active = f.group->getActiveInboundCount();
    });
    EXPECT_EQ(0u, active);
    uint64_t timer = 1;
    f.rig.run([&] { timer = f.group->getInboundCheckTimerId(); });
    // With the last talker gone the check timer is stopped too, and id 0 stands for no timer.
    EXPECT_EQ(0u, timer);
}

TEST(GroupReceiveTalkers, RetiringTheHigherTalkerUnsilencesTheLowerOne)
{
    // Both sources talk at once, with priorities 3 and 5. The higher number wins, so the first
    // source is silenced while the second is active.
    TalkersFixture f;
    const Talker low = talkerNamed("low", 3);
    const Talker high = talkerNamed("high", 5);
    for (uint16_t seq = 1; seq <= 2; ++seq)
    {
        f.rig.deliver(f.group, rtp(kA, seq, kPcm, &low));
        f.rig.deliver(f.group, rtp(kB, seq, kPcm, &high));
    }
    bool silenced = false;
    f.rig.run([&] { silenced = f.group->findInbound(kA)->isSilenced(); });
    EXPECT_TRUE(silenced);
    // The flag is read in the same call as the cleanup, so the lower talker must be unsilenced by
    // the cleanup itself and not by a later task or packet.
    f.rig.run([&] {
        f.group->cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(f.group->findInbound(kB));
        silenced = f.group->findInbound(kA)->isSilenced();
    });
    EXPECT_FALSE(silenced);
}

TEST(GroupReceiveTalkers, ErrorsAreLoggedAndReportedAtMostOnceEvery30Seconds)
{
    CapturedLog log;
    TalkersFixture f;
    // One byte short of the 12-byte fixed RTP header.
    const Bytes notRtp(11, 0x80);
    f.rig.deliver(f.group, notRtp);
    // One millisecond inside the 30 second window, so this second error is counted but neither
    // logged nor reported. The later step of 1 ms reaches exactly 30000 and opens the window
    // again.
    f.rig.now += 29999;
    f.rig.deliver(f.group, notRtp);
    f.rig.settle();
    EXPECT_EQ(1u, f.rig.countOf("t", "onGroupHealthReport"));
    EXPECT_EQ(1u, log.count("not RTP", ILogger::lError));
    f.rig.now += 1;
    f.rig.deliver(f.group, notRtp);
    f.rig.settle();
    EXPECT_EQ(2u, f.rig.countOf("t", "onGroupHealthReport"));
    const Json report = Json::parse(f.rig.eventsNamed("t", "onGroupHealthReport").back().document);
    // 3 although only two reports went out: the limit applies to reporting, not to counting.
    EXPECT_EQ(3, report["groupHealthReport"]["notRtpErrors"]);
    EXPECT_EQ(kStartMs + 30000, report["groupHealthReport"]["lastErrorTs"]);
}

// The answer is what the parser returns. The other two expectations are what delivery leaves in
// the name cache. A valid packet can carry no name, as the lone receiver report shows.
struct RtcpRow
{
    const char* name;
    Bytes datagram;
    bool answer;
    bool named;
    std::string cname;
};

Bytes concatenated(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(GroupReceiveTalkers, RtcpReaderTable)
{
    // Both malformed tails claim one chunk. With length 0 the packet ends after its 4-byte header,
    // leaving no room for the SSRC. With length 1 it has the SSRC but no item list. The valid
    // report in front checks that a good first packet does not excuse a bad last one.
    Bytes lastL0 = receiverReport(kA);
    lastL0.insert(lastL0.end(), {0x81, 202, 0, 0});
    Bytes lastL1 = receiverReport(kA);
    lastL1.insert(lastL1.end(), {0x81, 202, 0, 1, 0x0A, 0, 0, 1});
    Bytes overrun = sdes(kA, "abc");
    // Offset 9 is the CNAME length, after the 4-byte header, the SSRC and the item type. It was 3,
    // and 200 runs far past the 16-byte packet.
    overrun[9] = 200;
    const std::vector<RtcpRow> rows = {
        {"compound receiver report and names", concatenated(receiverReport(kA), sdes(kA, "carol")), true, true,
         "carol"},
        {"SDES with L 0 last", lastL0, false, false, ""},
        {"SDES with L 1 last", lastL1, false, false, ""},
        {"item past its packet", overrun, false, false, ""},
        {"receiver report only", receiverReport(kA), true, false, ""},
        {"20-byte name keeps 16", sdes(kA, "abcdefghijklmnopqrst"), true, true, "abcdefghijklmnop"},
        {"length past the datagram", Bytes{0x81, 202, 0, 9, 0, 0, 0, 1}, false, false, ""},
    };
    for (const RtcpRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A fresh group per row, since a name cached by one row would spoil the count of the next.
        TalkersFixture f;
        bool answer = !row.answer;
        f.rig.run([&] {
            uint32_t ssrc = 0;
            const uint8_t* cname = nullptr;
            size_t length = 0;
            answer = f.group->processRtcpPacket(row.datagram.data(), row.datagram.size(), &ssrc, &cname, &length);
        });
        EXPECT_EQ(row.answer, answer);
        // The socket context makes the group treat the datagram as RTCP. With the default context
        // it would go down the main socket's path.
        f.rig.deliver(f.group, row.datagram, Group::kRtcpPresenceSocketContext);
        std::string stored;
        size_t names = 0;
        f.rig.run([&] {
            names = f.group->getRtcpNameCount();
            // A missing entry reads as an empty string, which is what the unnamed rows expect.
            const Group::_RtcpCnameCacheEntry_t* entry = f.group->findRtcpName(kA);
            stored = entry != nullptr ? entry->cname : "";
        });
        EXPECT_EQ(row.named ? 1u : 0u, names);
        EXPECT_EQ(row.cname, stored);
    }
}

TEST(GroupReceiveTalkers, BadOrCutAliasesStillGiveAReadableTalkerList)
{
    TalkersFixture f;
    // 0xFF can't occur in UTF-8, and 0xC3 needs a continuation byte that '(' is not. Each becomes
    // U+FFFD, the '(' survives, and the space padding is trimmed.
    const uint8_t invalid[16] = {'b', 0xFF, 'd', 0xC3, '(', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    f.rig.deliver(f.group, rtpWithRawAlias(kA, 1, invalid));
    f.rig.deliver(f.group, rtpWithRawAlias(kA, 2, invalid));
    // A name cut inside its last character by the 16-byte field.
    f.rig.deliver(f.group, sdes(kB, "abcdefghijklmno\xC3\xA9"), Group::kRtcpPresenceSocketContext);
    // These packets have no talker header, so the alias can only come from the RTCP name delivered
    // just before. That name is 15 letters plus a two-byte character. The 16-byte limit keeps only
    // the character's first byte, which is then dropped, leaving 15 letters.
    f.rig.deliver(f.group, rtp(kB, 1));
    f.rig.deliver(f.group, rtp(kB, 2));
    f.rig.settle();
    const Json list = f.lastTalkers()["list"];
    ASSERT_EQ(2u, list.size());
    // The literal is split after \xBD because the following 'd' is a hex digit and would be read
    // as part of the escape.
    EXPECT_EQ("b\xEF\xBF\xBD"
              "d\xEF\xBF\xBD(",
              list[0]["alias"]);
    EXPECT_EQ("abcdefghijklmno", list[1]["alias"]);
}

TEST(GroupReceiveTalkers, PresenceNodesComeKnownAndLeaveOnce)
{
    Rig rig;
    Group* group = rig.add(Rig::presenceGroup("p"));
    ASSERT_NE(nullptr, group);
    ASSERT_TRUE(rig.join(group));
    const std::string node = "{aaaaaaaa-2222-3333-4444-555555555555}";
    rig.deliver(group, presence(node, 1000, 1030, "first"));
    rig.deliver(group, presence(node, 1030, 1060, "second"));
    uint64_t expiry = 0;
    rig.run([&] { expiry = group->getNodeTrackers().at(node).expiry; });
    // Both descriptors announce an update 30 seconds ahead, and the node is kept for 45. The time
    // runs from the group's own clock and not from the peer's ts, so a peer's wrong clock does not
    // matter.
    EXPECT_EQ(kStartMs + 45000, expiry);
    // A nextUpdate equal to ts says goodbye. It is sent twice to show that the second one, for a
    // node already gone, raises no event.
    rig.deliver(group, presence(node, 1060, 1060));
    rig.deliver(group, presence(node, 1060, 1060));
    rig.deliver(group, text("{not json"));
    rig.deliver(group, presenceBlob("", "blob"));
    rig.settle();
    // The events about the peer, leaving out the group's reports of this node itself.
    std::vector<std::string> names;
    for (const RecordedEvent& event : rig.bench->eventsFor("p"))
    {
        // Parsing without exceptions tolerates events whose document is empty or not JSON. The
        // "self" member is read only for the node events, because the name is tested first.
        const Json document = Json::parse(event.document, nullptr, false);
        if (event.name.rfind("onGroupNode", 0) == 0 && document.value("self", false))
        {
            continue;
        }
        names.push_back(event.name);
    }
    ASSERT_GE(names.size(), 3u);
    // Comparing the tail of the list ignores whatever joining produced. The last two names come
    // from the broken JSON and the blob.
    EXPECT_EQ((std::vector<std::string>{"onGroupNodeDiscovered", "onGroupNodeRediscovered", "onGroupNodeUndiscovered",
                                        "onGroupHealthReport", "onGroupBlobReceived"}),
              std::vector<std::string>(names.end() - 5, names.end()));
    const std::vector<RecordedEvent> gone = rig.eventsNamed("p", "onGroupNodeUndiscovered");
    // The event carries the last known descriptor: the goodbye itself had an empty comment.
    EXPECT_EQ("second", Json::parse(gone.at(0).document)["comment"]);
    ConfigurationObjects::GroupHealthReport health;
    rig.run([&] { health = group->getHealthCounters(); });
    EXPECT_EQ(1u, health.presenceDeserializationFailures);
}

TEST(GroupReceiveTalkers, FloodsStayWithinTheCapsAndEveryPacketGoesBack)
{
    TalkersFixture f;
    // Taken before any traffic, as the level the packet pool must return to at the end.
    const size_t freeBefore = f.rig.bench->engine.getFreeRtpPacketCount();
    // More talkers than the cap: the oldest retired ones make room, none beyond the cap is kept. Each talker
    // passes probation, and the admission budget grows back by 64 between the rounds.
    for (uint32_t i = 0; i < Group::kMaxTalkerProcessors + 200; ++i)
    {
        f.rig.deliver(f.group, rtp(0x100000 + i, 1));
        f.rig.deliver(f.group, rtp(0x100000 + i, 2));
        f.rig.deliver(f.group, sdes(0x100000 + i, "n" + std::to_string(i)), Group::kRtcpPresenceSocketContext);
        if (i % 64 == 63)
        {
            f.rig.now += 64 * Group::kTalkerAdmissionIntervalMs;
            f.rig.run([&] {
                f.group->checkForExpiredInbounds();
                f.group->checkForExpiredInbounds();
            });
        }
    }
    size_t active = 0, zombies = 0, names = 0;
    f.rig.run([&] {
        active = f.group->getActiveInboundCount();
        zombies = f.group->getZombieInboundCount();
        names = f.group->getRtcpNameCount();
    });
    // An upper bound for talkers, since some may have been removed by now, but an exact value for
    // names: a distinct one arrived per SSRC, so the cache must be full and no larger.
    EXPECT_LE(active + zombies, Group::kMaxTalkerProcessors);
    EXPECT_EQ(Group::kMaxRtcpNames, names);
    // Past the zombie lifetime every talker is gone and every packet back in its pool.
    f.rig.now += 100000;
    // Two stages: these checks retire the talkers that are still active, then the further 20
    // seconds age them past the zombie lifetime for the housekeeping call.
    f.rig.run([&] {
        f.group->checkForExpiredInbounds();
        f.group->checkForExpiredInbounds();
    });
    f.rig.now += 20000;
    f.rig.run([&] {
        f.group->performReceiveHousekeeping(f.rig.now.load());
        names = f.group->getRtcpNameCount();
    });
    // Retired talkers go a step's worth per task; follow-up tasks drop the rest.
    EXPECT_TRUE(eventually([&] {
        f.rig.run([&] { active = f.group->getActiveInboundCount() + f.group->getZombieInboundCount(); });
        return active == 0;
    }));
    EXPECT_EQ(0u, names);
    EXPECT_GE(f.rig.bench->engine.getFreeRtpPacketCount(), freeBefore);

    Rig& rig = f.rig;
    Group* presenceGroup = rig.add(Rig::presenceGroup("pf"));
    ASSERT_TRUE(rig.join(presenceGroup));
    rig.run([&] {
        for (size_t i = 0; i < Group::kMaxPresenceNodes + 10; ++i)
        {
            char id[64];
            // The loop index fills the first 8 hex digits, so index 10 gives {0000000a-2222-...}
            // and each datagram announces a different node.
            std::snprintf(id, sizeof(id), "{%08zx-2222-3333-4444-555555555555}", i);
            const Bytes datagram = presence(id, 10, 40);
            presenceGroup->processReceivedDatagram(0, datagram.data(), datagram.size());
        }
        names = 0;
        for (const auto& node : presenceGroup->getNodeTrackers())
        {
            names += node.second.self ? 0 : 1;
        }
    });
    // The node's own entry is kept besides the peers.
    EXPECT_EQ(Group::kMaxPresenceNodes, names);
}

TEST(GroupReceiveTalkers, ABlockedQueueHoldsAtMostTheCapOfDatagrams)
{
    TalkersFixture f;
    std::atomic<bool> release{false};
    // Occupies the group's task queue, so received datagrams pile up as pending instead of being
    // processed.
    f.rig.bench->engine.getTaskExecutor()->submit("block", [&] {
        while (!release.load())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const Bytes datagram = rtp(kA, 1);
    for (size_t i = 0; i < Group::kMaxPendingDatagrams + 500; ++i)
    {
        // Must run on this thread, as a socket's delivery would. Work sent to the blocked queue
        // would not finish until the release.
        f.rig.receive(f.group, datagram);
    }
    // EXPECT and not ASSERT: returning early would leave the queue spinning on a local flag that
    // no longer exists.
    EXPECT_EQ(Group::kMaxPendingDatagrams, f.group->getPendingRxDatagrams());
    release = true;
    EXPECT_TRUE(patiently([&] { return f.group->getPendingRxDatagrams() == 0; }));
    uint64_t counted = 0;
    f.rig.run([&] { counted = f.group->getRxTraffic().packets; });
    // The 500 beyond the cap were dropped on arrival and never counted. The others all count,
    // although they repeat one sequence number.
    EXPECT_EQ(Group::kMaxPendingDatagrams, counted);
}

// An expiry check interval below 1 would flood "engineMainQ" (0) or never expire anybody (negative): it
// runs at 250 ms instead, saying so; 1 is taken as it is. Either way an idle talker leaves on its own.
TEST(GroupReceiveTalkers, UnusableExpiryCheckIntervalRunsAtTheDefault)
{
    struct Row
    {
        int32_t intervalMs;
        bool warned;
    };
    const Row rows[] = {{0, true}, {-5, true}, {1, false}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.intervalMs);
        CapturedLog log;
        TalkersFixture f(Json{{"internals", {{"rtpExpirationCheckIntervalMs", row.intervalMs}}}});
        // The other tests call the expiry check by hand. Here the engine has to be started so that
        // its timer fires.
        ASSERT_TRUE(f.rig.bench->engine.start());
        f.rig.deliver(f.group, rtp(kA, 1));
        f.rig.deliver(f.group, rtp(kA, 2));
        uint64_t timer = 0;
        f.rig.run([&] { timer = f.group->getInboundCheckTimerId(); });
        EXPECT_NE(0u, timer);
        const std::string warning = "rtpExpirationCheckIntervalMs of " + std::to_string(row.intervalMs) +
                                    " is not usable - checking every 250 ms";
        EXPECT_EQ(row.warned ? 1u : 0u, log.count(warning, ILogger::lWarning));
        // Searching for the bare setting name as well shows that no differently worded message
        // mentions it, which matters for the accepted value 1.
        EXPECT_EQ(row.warned ? 1u : 0u, log.count("rtpExpirationCheckIntervalMs"));

        // Only the timer runs the check here.
        f.rig.now += 10000;
        // The group's clock is stepped but the timer runs in real time, so the test has to wait
        // for it. Both conditions must hold together: the talker is gone and the timer has stopped
        // itself.
        EXPECT_TRUE(patiently([&] {
            size_t active = 1;
            f.rig.run([&] {
                active = f.group->getActiveInboundCount();
                timer = f.group->getInboundCheckTimerId();
            });
            return active == 0 && timer == 0;
        }));
    }
}

} // namespace
