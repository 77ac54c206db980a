// A hostile sender on the group's port: made-up talkers stay on probation while the talkers already
// heard keep flowing, sweeps over many talkers are split across tasks, waiting
// datagrams are bounded in bytes, the talker list reaches the host coalesced and ends on the current
// list, and a departure in this node's name changes nothing.
#include "GroupReceiveSupport.h"

#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace {

using namespace RxTest;

constexpr uint32_t kReal = 0x0A000001;
constexpr uint32_t kNewcomer = 0x0A000002;

struct FloodFixture
{
    FloodFixture()
    {
        group = rig.add(Rig::audioGroup("f"));
        EXPECT_NE(nullptr, group);
        EXPECT_TRUE(rig.join(group));
    }
    size_t talkers()
    {
        size_t count = 0;
        rig.run([&] { count = group->getActiveInboundCount() + group->getZombieInboundCount(); });
        return count;
    }
    CapturedLog log;
    Rig rig;
    Group* group = nullptr;
};

TEST(GroupReceiveFlood, AnEstablishedTalkerKeepsFlowingWhileNewSourcesWaitForAdmission)
{
    FloodFixture f;
    Talker real;
    real.alias = "real";
    for (uint16_t seq = 1; seq <= 4; ++seq)
    {
        f.rig.deliver(f.group, rtp(kReal, seq, kPcm, &real));
    }
    // 1600 datagrams from random sources, one ms apart on the group's clock, and one of the real
    // talker's every 100 of them. No flood source sends two packets in sequence.
    std::mt19937 random(58);
    std::set<uint32_t> flooders;
    uint16_t seq = 5;
    for (int i = 1; i <= 1600; ++i)
    {
        uint32_t ssrc = 0;
        while (ssrc == 0 || ssrc == kReal)
        {
            ssrc = 0x20000000u + random() % 50000u;
        }
        flooders.insert(ssrc);
        f.rig.now += 1;
        f.rig.deliver(f.group, rtp(ssrc, 1));
        if (i % 100 == 0)
        {
            f.rig.deliver(f.group, rtp(kReal, seq++, kPcm, &real));
        }
    }
    f.rig.settle();

    // Every packet of the real talker reached its processor, in order.
    const std::vector<int16_t> heard = f.rig.poll(f.group, kReal, (seq - 1) * kPacketSamples);
    ASSERT_EQ((seq - 1) * kPacketSamples, heard.size());
    for (uint16_t packet = 1; packet < seq; ++packet)
    {
        EXPECT_EQ(static_cast<int16_t>(packet), heard[(packet - 1) * kPacketSamples]) << packet;
    }
    // Not one flood source became a talker or reached the admission budget: each is on probation.
    EXPECT_EQ(1u, f.talkers());
    uint64_t refusals = 1;
    size_t onProbation = 0;
    f.rig.run([&] {
        refusals = f.group->getTalkerAdmissionRefusals();
        onProbation = f.group->getSourcesOnProbation();
        f.group->generateStatsReport();
        f.group->generateHealthReport();
    });
    EXPECT_EQ(0u, refusals);
    EXPECT_EQ(flooders.size(), onProbation);
    f.rig.settle();
    const std::vector<RecordedEvent> stats = f.rig.eventsNamed("f", "onGroupStatsReport");
    ASSERT_FALSE(stats.empty());
    const Json statsDocument = Json::parse(stats.back().document)["groupStats"];
    EXPECT_EQ(flooders.size(), statsDocument["rxSourcesOnProbation"].get<size_t>());
    EXPECT_EQ(0u, statsDocument["rxProbationsFailed"].get<uint64_t>());
    const std::vector<RecordedEvent> health = f.rig.eventsNamed("f", "onGroupHealthReport");
    ASSERT_FALSE(health.empty());
    EXPECT_EQ(flooders.size(),
              Json::parse(health.back().document)["groupHealthReport"]["sourcesOnProbation"].get<size_t>());

    // A source on probation that goes on in sequence is a talker at once.
    const uint32_t late = *flooders.begin();
    f.rig.deliver(f.group, rtp(late, 2));
    InboundRtpProcessor* processor = nullptr;
    f.rig.run([&] { processor = f.group->findInbound(late); });
    EXPECT_NE(nullptr, processor);
}

TEST(GroupReceiveFlood, AReturningTalkerSkipsAdmissionOnlyAfterCarryingSpeech)
{
    FloodFixture f;
    constexpr uint32_t kBrief = 0x0B000001;
    Talker real;
    real.alias = "real";
    for (uint16_t seq = 1; seq <= Group::kEstablishedTalkerPackets; ++seq)
    {
        f.rig.deliver(f.group, rtp(kReal, seq, kPcm, &real));
    }
    f.rig.deliver(f.group, rtp(kBrief, 1));
    f.rig.deliver(f.group, rtp(kBrief, 2));
    ASSERT_EQ(2u, f.talkers());
    // Both go quiet and are retired.
    f.rig.run([&] {
        f.rig.now += 100000000;
        f.group->checkForExpiredInbounds();
        f.group->checkForExpiredInbounds();
    });
    ASSERT_TRUE(patiently([&] {
        size_t active = 1;
        f.rig.run([&] { active = f.group->getActiveInboundCount(); });
        return active == 0;
    }));
    // Sources that each send in sequence spend the whole budget.
    f.rig.run([&] {
        for (uint32_t i = 0; i < Group::kTalkerAdmissionBurst; ++i)
        {
            for (uint16_t seq = 1; seq <= 2; ++seq)
            {
                const Bytes datagram = rtp(0x20000000u + i, seq);
                f.group->processReceivedDatagram(Group::kMainSocketContext, datagram.data(), datagram.size());
            }
        }
    });
    uint64_t refusalsBefore = 0;
    f.rig.run([&] { refusalsBefore = f.group->getTalkerAdmissionRefusals(); });
    EXPECT_EQ(0u, refusalsBefore);

    // The talker that carried speech comes back at once; the one that sent two packets passes probation
    // again and then waits its turn.
    f.rig.deliver(f.group, rtp(kReal, Group::kEstablishedTalkerPackets + 1, kPcm, &real));
    f.rig.deliver(f.group, rtp(kBrief, 3));
    f.rig.deliver(f.group, rtp(kBrief, 4));
    InboundRtpProcessor* realProcessor = nullptr;
    InboundRtpProcessor* briefProcessor = nullptr;
    uint64_t refusals = 0;
    f.rig.run([&] {
        realProcessor = f.group->findInbound(kReal);
        briefProcessor = f.group->findInbound(kBrief);
        refusals = f.group->getTalkerAdmissionRefusals();
    });
    EXPECT_NE(nullptr, realProcessor);
    EXPECT_EQ(nullptr, briefProcessor);
    EXPECT_EQ(refusalsBefore + 1, refusals);
}

TEST(GroupReceiveFlood, RetiringAndDroppingManyTalkersIsSplitAcrossTasks)
{
    FloodFixture f;
    // The cap's worth of talkers, one admission interval apart, all inside one task.
    f.rig.run([&] {
        for (uint32_t i = 0; i < Group::kMaxTalkerProcessors; ++i)
        {
            f.rig.now += Group::kTalkerAdmissionIntervalMs;
            for (uint16_t seq = 1; seq <= 2; ++seq)
            {
                const Bytes datagram = rtp(0x30000000u + i, seq);
                f.group->processReceivedDatagram(Group::kMainSocketContext, datagram.data(), datagram.size());
            }
        }
    });
    ASSERT_EQ(Group::kMaxTalkerProcessors, f.talkers());

    // Long idle: the first check releases their buffers, the second retires one step's worth and
    // leaves the rest to tasks of their own.
    size_t afterOneStep = 0;
    f.rig.run([&] {
        f.rig.now += 100000000;
        f.group->checkForExpiredInbounds();
        f.group->checkForExpiredInbounds();
        afterOneStep = f.group->getActiveInboundCount();
    });
    EXPECT_EQ(Group::kMaxTalkerProcessors - Group::kMaxRetirementsPerStep, afterOneStep);
    EXPECT_TRUE(patiently([&] {
        size_t active = 1;
        f.rig.run([&] { active = f.group->getActiveInboundCount(); });
        return active == 0;
    }));
    size_t zombies = 0;
    f.rig.run([&] { zombies = f.group->getZombieInboundCount(); });
    EXPECT_EQ(Group::kMaxTalkerProcessors, zombies);

    // Past their lifetime: one housekeeping pass drops one step's worth, follow-up tasks the rest.
    f.rig.run([&] {
        f.rig.now += 100000000;
        f.group->performReceiveHousekeeping(f.rig.now.load());
        zombies = f.group->getZombieInboundCount();
    });
    EXPECT_EQ(Group::kMaxTalkerProcessors - Group::kMaxRemovalsPerStep, zombies);
    EXPECT_TRUE(patiently([&] { return f.talkers() == 0; }));
}

TEST(GroupReceiveFlood, TalkerListEventsAreCoalescedAndEndOnTheCurrentList)
{
    FloodFixture f;
    // Three talkers renaming themselves with every packet, all at one instant of the group's clock.
    const uint32_t ssrcs[] = {0x41, 0x42, 0x43};
    Talker last[3];
    uint16_t seq = 1;
    for (int round = 0; round < 30; ++round, ++seq)
    {
        for (int t = 0; t < 3; ++t)
        {
            last[t].alias = "t" + std::to_string(t) + "r" + std::to_string(round);
            f.rig.deliver(f.group, rtp(ssrcs[t], seq, kPcm, &last[t]));
        }
    }
    f.rig.settle();
    EXPECT_LE(f.rig.countOf("f", "onGroupRxSpeakersChanged"), static_cast<size_t>(Group::kTalkersEventBurst));

    // The next expiry check sends the list as it is now.
    f.rig.run([&] { f.group->checkForExpiredInbounds(); });
    f.rig.settle();
    const std::vector<RecordedEvent> lists = f.rig.eventsNamed("f", "onGroupRxSpeakersChanged");
    ASSERT_FALSE(lists.empty());
    const Json list = Json::parse(lists.back().document)["list"];
    std::set<std::string> aliases;
    for (const Json& talker : list)
    {
        aliases.insert(talker["alias"].get<std::string>());
    }
    EXPECT_EQ((std::set<std::string>{"t0r29", "t1r29", "t2r29"}), aliases);
    std::string document;
    f.rig.run([&] { document = f.group->getLastTalkersDocument(); });
    EXPECT_EQ(document, lists.back().document);
}

TEST(GroupReceiveFlood, WaitingDatagramsAreBoundedInBytesAndDropsAreCounted)
{
    FloodFixture f;
    // "engineMainQ" held: what arrives waits, up to the byte bound.
    std::atomic<bool> release{false};
    f.rig.bench->engine.getTaskExecutor()->submit("block", [&] {
        while (!release.load())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const Bytes large(60000, 0x80);
    const size_t fits = Group::kMaxPendingBytes / large.size();
    for (size_t i = 0; i < fits + 20; ++i)
    {
        f.rig.receive(f.group, large);
    }
    EXPECT_LE(f.group->getPendingRxBytes(), Group::kMaxPendingBytes);
    EXPECT_EQ(fits, f.group->getPendingRxDatagrams());
    EXPECT_EQ(20u, f.group->getIntakeByteDrops());
    EXPECT_EQ(0u, f.group->getIntakeCountDrops());
    release = true;
    EXPECT_TRUE(patiently([&] { return f.group->getPendingRxDatagrams() == 0; }));
    EXPECT_EQ(0u, f.group->getPendingRxBytes());
    f.rig.run([&] { f.group->generateHealthReport(); });
    f.rig.settle();
    const std::vector<RecordedEvent> health = f.rig.eventsNamed("f", "onGroupHealthReport");
    ASSERT_FALSE(health.empty());
    EXPECT_EQ(20u, Json::parse(health.back().document)["groupHealthReport"]["intakeByteDrops"].get<uint64_t>());
}

// An engine that falls behind sheds what waited longest, undecoded, so that its lag stays within the jitter
// window and what is fresh plays; shedding is counted, and once the load drops every datagram plays again.
// Only talkers' audio is shed: a newcomer whose first packets waited as long still becomes a talker.
TEST(GroupReceiveFlood, DatagramsThatWaitedPastTheJitterWindowAreShedAndPlayResumes)
{
    FloodFixture f;
    Talker real;
    real.alias = "real";
    uint16_t seq = 1;
    for (; seq <= 4; ++seq)
    {
        f.rig.receive(f.group, rtp(kReal, seq, kPcm, &real));
    }
    ASSERT_TRUE(f.rig.awaitReceived(f.group, 4));
    const uint64_t window = f.group->getShedWaitMs();
    EXPECT_EQ((20u + 10u) * 8u, window); // the profile's defaults

    // "engineMainQ" held: a newcomer's first two packets and 30 datagrams of the talker arrive, one more a ms
    // later, then the clock moves on by the window and 10 more arrive. When the queue runs, the 30 have waited
    // one ms more than the window, the one exactly that.
    std::atomic<bool> release{false};
    f.rig.bench->engine.getTaskExecutor()->submit("block", [&] {
        while (!release.load())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    Talker newcomer;
    newcomer.alias = "newcomer";
    f.rig.receive(f.group, rtp(kNewcomer, 100, kPcm, &newcomer));
    f.rig.receive(f.group, rtp(kNewcomer, 101, kPcm, &newcomer));
    for (; seq <= 34; ++seq)
    {
        f.rig.receive(f.group, rtp(kReal, seq, kPcm, &real));
    }
    f.rig.now += 1;
    f.rig.receive(f.group, rtp(kReal, seq++, kPcm, &real));
    f.rig.now += window;
    for (; seq <= 45; ++seq)
    {
        f.rig.receive(f.group, rtp(kReal, seq, kPcm, &real));
    }
    release = true;
    ASSERT_TRUE(f.rig.awaitReceived(f.group, 47));
    EXPECT_EQ(30u, f.group->getIntakeLateDrops());

    // Then the load drops: nothing more is shed.
    for (; seq <= 50; ++seq)
    {
        f.rig.receive(f.group, rtp(kReal, seq, kPcm, &real));
    }
    for (uint16_t next = 102; next < 110; ++next)
    {
        f.rig.receive(f.group, rtp(kNewcomer, next, kPcm, &newcomer));
    }
    ASSERT_TRUE(f.rig.awaitReceived(f.group, 60));
    const std::vector<int16_t> newcomerHeard = f.rig.poll(f.group, kNewcomer, 3 * kPacketSamples);
    ASSERT_EQ(3 * kPacketSamples, newcomerHeard.size());
    EXPECT_EQ((std::vector<int>{100, 101, 102}),
              (std::vector<int>{newcomerHeard[0], newcomerHeard[kPacketSamples], newcomerHeard[2 * kPacketSamples]}));
    const std::vector<int16_t> heard = f.rig.poll(f.group, kReal, 20 * kPacketSamples);
    ASSERT_EQ(20 * kPacketSamples, heard.size());
    std::vector<int> played;
    for (size_t packet = 0; packet < 20; ++packet)
    {
        played.push_back(heard[packet * kPacketSamples]);
    }
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50}), played);

    f.rig.run([&] {
        EXPECT_EQ(30u, f.group->getIntakeLateDrops());
        f.group->generateStatsReport();
        f.group->generateHealthReport();
    });
    f.rig.settle();
    const std::vector<RecordedEvent> stats = f.rig.eventsNamed("f", "onGroupStatsReport");
    ASSERT_FALSE(stats.empty());
    EXPECT_EQ(30u, Json::parse(stats.back().document)["groupStats"]["rxIntakeLateDrops"].get<uint64_t>());
    const std::vector<RecordedEvent> health = f.rig.eventsNamed("f", "onGroupHealthReport");
    ASSERT_FALSE(health.empty());
    EXPECT_EQ(30u, Json::parse(health.back().document)["groupHealthReport"]["intakeLateDrops"].get<uint64_t>());
}

// The shedding wait is the jitter buffer's largest target at 20 ms arrivals, held between 100 and 250 ms.
TEST(GroupReceiveFlood, TheSheddingWaitFollowsTheProfileWithinItsBounds)
{
    struct Row
    {
        const char* name;
        Json profile; // null: no profile object, the class defaults (jitterMinMs 100)
        uint64_t waitMs;
    };
    const Row rows[] = {
        {"profile defaults", Json::object(), 240},
        {"no profile: capped", Json(), Group::kMaxShedWaitMs},
        {"small: floored", Json{{"jitterMinMs", 0}, {"jitterMaxFactor", 1}}, Group::kMinShedWaitMs},
        {"in between", Json{{"jitterMinMs", 15}, {"jitterMaxFactor", 6}}, 150},
    };
    Rig rig;
    int n = 0;
    for (const Row& row : rows)
    {
        Json document = Rig::audioGroup("w" + std::to_string(n++));
        if (row.profile.is_null())
        {
            document.erase("rtpProfile");
        }
        else
        {
            document["rtpProfile"] = row.profile;
        }
        Group* group = rig.add(document);
        ASSERT_NE(nullptr, group) << row.name;
        uint64_t wait = 0;
        rig.run([&] { wait = group->getShedWaitMs(); });
        EXPECT_EQ(row.waitMs, wait) << row.name;
    }
}

TEST(GroupReceiveFlood, ADepartureNamingThisNodeIsIgnored)
{
    CapturedLog log;
    Rig rig;
    Group* group = rig.add(Rig::presenceGroup("p"));
    ASSERT_NE(nullptr, group);
    ASSERT_TRUE(rig.join(group));
    rig.settle();
    std::string own;
    size_t before = 0;
    rig.run([&] {
        group->notifyAppOfPresenceChange();
        for (const auto& node : group->getNodeTrackers())
        {
            if (node.second.self)
            {
                own = node.first;
            }
        }
        before = group->getNodeTrackers().size();
    });
    ASSERT_FALSE(own.empty());
    rig.deliver(group, presence(own, 10, 0));
    rig.settle();
    bool kept = false;
    size_t after = 0;
    rig.run([&] {
        const auto found = group->getNodeTrackers().find(own);
        kept = found != group->getNodeTrackers().end() && found->second.self;
        after = group->getNodeTrackers().size();
    });
    EXPECT_TRUE(kept);
    EXPECT_EQ(before, after);
    EXPECT_EQ(0u, rig.countOf("p", "onGroupNodeUndiscovered"));
}

} // namespace
