// Who becomes a talker of an audio group: a new source passes probation (two packets in sequence) and is
// then admitted at once, its first packet held for it; a crowd that presses together is let in whole; a
// talker starting during a flood of made-up sources is heard; sources that each send in sequence fill the
// talker cap and no more; sources the group would refuse anyway spend nothing; a crowd of talkers records no
// more receive events than their budget, and a transmission refused its event is played, never recorded.
#include "GroupReceiveSupport.h"

#include "audio/AudioOutput.h"
#include "support/CapturingLogger.h"
#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using namespace RxTest;

struct AdmissionFixture
{
    // A started engine has a timeline manager, into which a group that keeps a timeline records.
    explicit AdmissionFixture(const std::function<void(Json&)>& patch = {}, const Json& policy = Json::object(),
                              bool startEngine = false)
        : rig(policy)
    {
        if (startEngine)
        {
            rig.bench->engine.start();
        }
        Json document = Rig::audioGroup("a");
        if (patch)
        {
            patch(document);
        }
        group = rig.add(document);
        EXPECT_NE(nullptr, group);
        EXPECT_TRUE(rig.join(group));
    }
    // On "engineMainQ" already.
    void deliverHere(const Bytes& datagram)
    {
        group->processReceivedDatagram(Group::kMainSocketContext, datagram.data(), datagram.size());
    }
    // Packets first, first + 1, ... of a source, from the test's thread.
    void deliverRun(uint32_t ssrc, uint16_t first, uint16_t count)
    {
        rig.run([&] {
            for (uint16_t seq = first; seq < first + count; ++seq)
            {
                deliverHere(rtp(ssrc, seq));
            }
        });
    }
    // What the group's counters say of its sources, read on "engineMainQ".
    struct Counts
    {
        size_t active = 0;
        size_t retired = 0;
        size_t onProbation = 0;
        uint64_t probationsFailed = 0;
        uint64_t refusals = 0;
        uint64_t rxEventsRefused = 0;
    };
    Counts counts()
    {
        Counts out;
        rig.run([&] {
            out.active = group->getActiveInboundCount();
            out.retired = group->getZombieInboundCount();
            out.onProbation = group->getSourcesOnProbation();
            out.probationsFailed = group->getProbationsFailed();
            out.refusals = group->getTalkerAdmissionRefusals();
            out.rxEventsRefused = group->getRxEventsRefused();
        });
        return out;
    }
    uint64_t accepted(uint32_t ssrc)
    {
        uint64_t count = 0;
        rig.run([&] {
            const InboundRtpProcessor* processor = group->findInbound(ssrc);
            count = processor != nullptr ? processor->getAcceptedPacketCount() : 0;
        });
        return count;
    }
    CapturedLog log;
    Rig rig;
    Group* group = nullptr;
};

TEST(GroupReceiveAdmission, TwoHundredTalkersStartingTogetherAreEachAdmittedWithTheirSecondPacket)
{
    AdmissionFixture f;
    constexpr uint32_t kCrowd = 200;
    constexpr uint16_t kPackets = 8;
    auto ssrcOf = [](uint32_t talker) { return 0x70000000u + talker * 7919u; };
    // Round by round, every talker one packet, with no time passing for the admission budget.
    for (uint16_t seq = 1; seq <= kPackets; ++seq)
    {
        f.rig.run([&] {
            for (uint32_t talker = 0; talker < kCrowd; ++talker)
            {
                f.deliverHere(rtp(ssrcOf(talker), seq));
            }
        });
        if (seq == 1)
        {
            const AdmissionFixture::Counts counts = f.counts();
            EXPECT_EQ(0u, counts.active);
            EXPECT_EQ(kCrowd, counts.onProbation);
        }
        if (seq == 2)
        {
            // Each is a talker now, and its processor took the packet it sent on probation too.
            for (uint32_t talker = 0; talker < kCrowd; ++talker)
            {
                EXPECT_EQ(2u, f.accepted(ssrcOf(talker))) << talker;
            }
        }
    }
    const AdmissionFixture::Counts counts = f.counts();
    EXPECT_EQ(kCrowd, counts.active);
    EXPECT_EQ(0u, counts.onProbation);
    EXPECT_EQ(0u, counts.refusals);
    EXPECT_EQ(0u, counts.probationsFailed);
    // Nothing lost: every talker plays from its first packet on, in order.
    for (uint32_t talker : {0u, kCrowd / 2, kCrowd - 1})
    {
        const std::vector<int16_t> heard = f.rig.poll(f.group, ssrcOf(talker), kPackets * kPacketSamples);
        ASSERT_EQ(kPackets * kPacketSamples, heard.size()) << talker;
        for (uint16_t packet = 1; packet <= kPackets; ++packet)
        {
            EXPECT_EQ(static_cast<int16_t>(packet), heard[(packet - 1) * kPacketSamples]) << talker;
        }
    }
}

// One packet of a start: its place in the talker's stream (the sequence number is its low 16 bits, the
// timestamp follows it without a wrap), its datagram's size (0 for a 20 ms packet) and how long the group's
// clock moves on before it arrives.
struct StartPacket
{
    uint32_t position;
    size_t bytes = 0;
    uint64_t afterMs = 0;
};

struct StartRow
{
    const char* name;
    std::vector<StartPacket> sent;
    std::vector<uint16_t> played;
    bool budgetSpent = false; // the admission budget is spent before the talker's first packet
    int32_t jitterMaxMs = 0;  // 0: the default
};

Bytes startDatagram(uint32_t ssrc, const StartPacket& packet)
{
    const uint16_t sequence = static_cast<uint16_t>(packet.position);
    // Whole samples, and one byte more for an odd size.
    Bytes out = packet.bytes == 0 ? rtp(ssrc, sequence) : rtp(ssrc, sequence, kPcm, nullptr, (packet.bytes - 12) / 2);
    out.resize(packet.bytes == 0 ? out.size() : packet.bytes, 0);
    RtpUtils::writeU32(&out[4], packet.position * 320u);
    return out;
}

TEST(GroupReceiveAdmission, EveryPacketOfARealTalkerThatArrivesIsPlayedInOrderFromTheFirst)
{
    const std::vector<StartRow> rows = {
        {"in sequence", {{10}, {11}, {12}}, {10, 11, 12}},
        {"sequence wrap", {{65535}, {65536}, {65537}}, {65535, 0, 1}},
        {"one lost", {{10}, {12}, {13}}, {10, 12, 13}},
        {"one lost, then another", {{10}, {12}, {14}}, {10, 12, 14}},
        {"two lost", {{10}, {13}, {14}}, {10, 13, 14}},
        {"two swapped", {{11}, {10}, {12}}, {10, 11, 12}},
        {"two swapped after the second", {{10}, {12}, {11}, {13}}, {10, 11, 12, 13}},
        {"a duplicate", {{10}, {10}, {11}, {12}}, {10, 11, 12}},
        {"too far apart: the first is not this start's", {{10}, {20}, {21}}, {20, 21}},
        {"a first packet of 4,000 bytes", {{10, 4000}, {11}, {12}}, {10, 11, 12}},
        {"a first packet of 65,507 bytes", {{10, 65507}, {11}, {12}}, {10, 11, 12}},
        {"refused by the spent budget, admitted soon after", {{1}, {2}, {3, 0, 500}, {4}}, {1, 2, 3, 4}, true},
        {"refused by the spent budget, quiet, then talking again",
         {{1}, {2}, {5000, 0, 5000}, {5001}, {5002}},
         {5000, 5001, 5002},
         true},
        {"refused by the spent budget, held longer than the jitter maximum",
         {{1}, {2}, {3, 0, 2000}, {4}, {5}},
         {3, 4, 5},
         true,
         1000},
    };
    constexpr uint32_t kTalker = 0x0B000001;
    for (const StartRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        const int32_t jitterMaxMs = row.jitterMaxMs;
        AdmissionFixture f([jitterMaxMs](Json& g) {
            if (jitterMaxMs != 0)
            {
                g["rtpProfile"]["jitterMaxMs"] = jitterMaxMs;
            }
        });
        size_t samplesSent = 0;
        std::vector<int16_t> heard;
        f.rig.run([&] {
            if (row.budgetSpent)
            {
                for (uint32_t i = 0; i < Group::kTalkerAdmissionBurst; ++i)
                {
                    f.deliverHere(rtp(0x61000000u + i, 1));
                    f.deliverHere(rtp(0x61000000u + i, 2));
                }
            }
            for (const StartPacket& packet : row.sent)
            {
                f.rig.now += packet.afterMs;
                const Bytes datagram = startDatagram(kTalker, packet);
                samplesSent += (datagram.size() - 12) / 2;
                f.deliverHere(datagram);
            }
            // The end of the transmission lets the buffer play out whatever it holds.
            Talker ending;
            ending.flags = 0x02;
            f.deliverHere(rtp(kTalker, static_cast<uint16_t>(row.sent.back().position + 1), kPcm, &ending, 0));
            // In the same task, before the output's device could take any of it.
            InboundRtpProcessor* processor = f.group->findInbound(kTalker);
            ASSERT_NE(nullptr, processor);
            heard.resize(samplesSent + kPacketSamples);
            heard.resize(processor->pollSourceAudio(heard.data(), heard.size(), false));
        });
        if (row.budgetSpent)
        {
            EXPECT_GT(f.counts().refusals, 0u);
        }
        // Every packet it played, by the sequence number its samples carry, each whole.
        std::vector<uint16_t> played;
        std::vector<size_t> lengths;
        for (size_t i = 0; i < heard.size(); ++i)
        {
            if (i == 0 || heard[i] != heard[i - 1])
            {
                played.push_back(static_cast<uint16_t>(heard[i]));
                lengths.push_back(0);
            }
            ++lengths.back();
        }
        EXPECT_EQ(row.played, played);
        for (size_t i = 0; i < played.size(); ++i)
        {
            const auto sent = std::find_if(row.sent.begin(), row.sent.end(), [&](const StartPacket& packet) {
                return static_cast<uint16_t>(packet.position) == played[i];
            });
            ASSERT_NE(row.sent.end(), sent);
            EXPECT_EQ((startDatagram(kTalker, *sent).size() - 12) / 2, lengths[i]) << played[i];
        }
        // Not one of them was refused as late or a duplicate by the talker's processor.
        ConfigurationObjects::GroupHealthReport health;
        f.rig.run([&] { health = f.group->getHealthCounters(); });
        EXPECT_EQ(0u, health.latePacketsDiscarded);
        EXPECT_EQ(0u, health.jitterBufferInsertionFailures);
    }
}

TEST(GroupReceiveAdmission, ATalkerStartingDuringARandomSourceFloodIsHeardInTheMix)
{
    AdmissionFixture f;
    constexpr uint32_t kNewTalker = 0x0C000001;
    constexpr uint16_t kFirst = 300;
    constexpr uint16_t kPackets = 10;
    // 400 made-up datagrams between two packets of the talker: 20 ms of a flood of 20,000 a second. The
    // group's output mixes a packet's worth after each of the talker's packets, as its device would.
    std::mt19937 random(68);
    std::vector<int16_t> mixed;
    f.rig.run([&] {
        AudioOutput* output = f.group->getAudioOutput();
        ASSERT_NE(nullptr, output);
        std::vector<int16_t> block(kPacketSamples);
        for (uint16_t seq = kFirst; seq < kFirst + 2 * kPackets; ++seq)
        {
            for (int i = 0; i < 400; ++i)
            {
                uint32_t ssrc = 0;
                while (ssrc == 0 || ssrc == kNewTalker)
                {
                    ssrc = 0x20000000u + random() % 50000u;
                }
                f.deliverHere(rtp(ssrc, static_cast<uint16_t>(random())));
            }
            if (seq < kFirst + kPackets)
            {
                f.deliverHere(rtp(kNewTalker, seq));
            }
            const size_t produced = output->direct_pollIntoV2(block.data(), block.size(), nullptr, nullptr);
            mixed.insert(mixed.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(produced));
        }
    });
    // Its processor took every packet, the one it sent on probation included; no flood source is a talker.
    EXPECT_EQ(kPackets, f.accepted(kNewTalker));
    const AdmissionFixture::Counts counts = f.counts();
    EXPECT_EQ(1u, counts.active);
    EXPECT_EQ(SourceProbation::kSlots, counts.onProbation);
    EXPECT_GT(counts.probationsFailed, 0u);
    // The mix carried its audio whole and in order, from its first packet.
    std::vector<int16_t> heard;
    for (int16_t sample : mixed)
    {
        if (sample != 0 && (heard.empty() || heard.back() != sample))
        {
            heard.push_back(sample);
        }
    }
    std::vector<int16_t> sent;
    for (uint16_t seq = kFirst; seq < kFirst + kPackets; ++seq)
    {
        sent.push_back(static_cast<int16_t>(seq));
    }
    EXPECT_EQ(sent, heard);
    EXPECT_EQ(kPackets * kPacketSamples,
              static_cast<size_t>(std::count_if(mixed.begin(), mixed.end(), [](int16_t s) { return s != 0; })));
}

TEST(GroupReceiveAdmission, SourcesThatEachSendInSequenceFillTheTalkerCapAndNoMore)
{
    AdmissionFixture f;
    constexpr uint32_t kReal = 0x0A000001;
    constexpr uint32_t kSources = 3000;
    constexpr uint64_t kStepMs = 100;
    Talker real;
    real.alias = "real";
    uint16_t realSeq = 1;
    f.rig.run([&] {
        for (; realSeq <= 5; ++realSeq)
        {
            f.deliverHere(rtp(kReal, realSeq, kPcm, &real));
        }
        // Each made-up source sends three packets in sequence; the group's clock moves on between them, so
        // that the budget grows back well past the cap; the real talker goes on every five sources.
        for (uint32_t i = 0; i < kSources; ++i)
        {
            f.rig.now += kStepMs;
            for (uint16_t seq = 1; seq <= 3; ++seq)
            {
                f.deliverHere(rtp(0x30000000u + i, seq));
            }
            if (i % 5 == 0)
            {
                f.deliverHere(rtp(kReal, realSeq++, kPcm, &real));
            }
        }
    });
    // The real talker's every packet reached its processor.
    EXPECT_EQ(realSeq - 1u, f.accepted(kReal));
    const AdmissionFixture::Counts counts = f.counts();
    // The cap holds; the budget would have let more in.
    EXPECT_EQ(Group::kMaxTalkerProcessors, counts.active + counts.retired);
    EXPECT_LT(Group::kMaxTalkerProcessors - 1,
              Group::kTalkerAdmissionBurst + kSources * kStepMs / Group::kTalkerAdmissionIntervalMs);
    EXPECT_GT(counts.refusals, 0u);

    // Gone quiet, they are retired a bounded step's worth per task (the first check lets buffers play out).
    size_t before = 0, active = 0;
    f.rig.run([&] {
        f.rig.now += 100000;
        f.group->checkForExpiredInbounds();
        before = f.group->getActiveInboundCount();
        f.group->checkForExpiredInbounds();
        active = f.group->getActiveInboundCount();
    });
    EXPECT_EQ(Group::kMaxRetirementsPerStep, before - active);
    EXPECT_TRUE(eventually([&] {
        f.rig.run([&] { active = f.group->getActiveInboundCount(); });
        return active == 0;
    }));
}

TEST(GroupReceiveAdmission, BudgetIsNotSpentFasterThanItGrowsBack)
{
    AdmissionFixture f;
    // The burst, then one a refill interval: sources in sequence on a clock that moves one interval per two.
    uint32_t next = 0x40000000;
    f.rig.run([&] {
        for (uint32_t i = 0; i < Group::kTalkerAdmissionBurst + 100; ++i, ++next)
        {
            if (i >= Group::kTalkerAdmissionBurst && i % 2 == 0)
            {
                f.rig.now += Group::kTalkerAdmissionIntervalMs;
            }
            f.deliverHere(rtp(next, 1));
            f.deliverHere(rtp(next, 2));
        }
    });
    const AdmissionFixture::Counts counts = f.counts();
    EXPECT_EQ(Group::kTalkerAdmissionBurst + 50, counts.active);
    EXPECT_EQ(50u, counts.refusals);
}

struct SpentNothingRow
{
    const char* name;
    std::function<void(Json&)> patch;
    // The datagrams of one refused source.
    std::function<std::vector<Bytes>(uint32_t ssrc)> datagrams;
};

TEST(GroupReceiveAdmission, ASourceOfAnotherSubchannelOrAnIgnoredOneSpendsNothing)
{
    Talker otherTag;
    otherTag.alias = "tagged";
    otherTag.tag = 7;
    Talker ignoredAlias;
    ignoredAlias.alias = "mallory";
    Talker ignoredNode;
    ignoredNode.alias = "node";
    ignoredNode.nodeId = kPeerNode;
    const std::vector<SpentNothingRow> rows = {
        {"another subchannel",
         {},
         [otherTag](uint32_t ssrc) {
             return std::vector<Bytes>{rtp(ssrc, 1, kPcm, &otherTag), rtp(ssrc, 2, kPcm, &otherTag),
                                       rtp(ssrc, 3, kPcm, &otherTag)};
         }},
        {"ignored alias",
         [](Json& g) {
             g["ignoreSources"] = Json::array({{{"alias", "mallory"}}});
         },
         [ignoredAlias](uint32_t ssrc) {
             return std::vector<Bytes>{rtp(ssrc, 1, kPcm, &ignoredAlias), rtp(ssrc, 2, kPcm, &ignoredAlias),
                                       rtp(ssrc, 3, kPcm, &ignoredAlias)};
         }},
        {"ignored node id, then packets without a talker header",
         [](Json& g) {
             g["ignoreSources"] = Json::array({{{"nodeId", kPeerNode}}});
         },
         [ignoredNode](uint32_t ssrc) {
             return std::vector<Bytes>{rtp(ssrc, 1, kPcm, &ignoredNode), rtp(ssrc, 2), rtp(ssrc, 3), rtp(ssrc, 4)};
         }},
    };
    for (const SpentNothingRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        AdmissionFixture f(row.patch);
        // More refused sources than the whole budget, with no time passing for it to grow back.
        f.rig.run([&] {
            for (uint32_t i = 0; i < Group::kTalkerAdmissionBurst + 10; ++i)
            {
                for (const Bytes& datagram : row.datagrams(0x50000000u + i))
                {
                    f.deliverHere(datagram);
                }
            }
        });
        const AdmissionFixture::Counts refused = f.counts();
        EXPECT_EQ(0u, refused.active);
        EXPECT_EQ(0u, refused.onProbation);
        EXPECT_EQ(0u, refused.refusals);
        EXPECT_EQ(0u, f.rig.countOf("a", "onGroupRxStarted"));
        // The whole budget is still there: as many new talkers as it holds are let in at once.
        f.rig.run([&] {
            for (uint32_t i = 0; i < Group::kTalkerAdmissionBurst; ++i)
            {
                f.deliverHere(rtp(0x60000000u + i, 1));
                f.deliverHere(rtp(0x60000000u + i, 2));
            }
        });
        const AdmissionFixture::Counts admitted = f.counts();
        EXPECT_EQ(Group::kTalkerAdmissionBurst, admitted.active);
        EXPECT_EQ(0u, admitted.refusals);
    }
}

TEST(GroupReceiveAdmission, NewTalkersRecordNoMoreReceiveEventsThanTheirBudget)
{
    ScratchDirectory directory;
    AdmissionFixture f(
        [](Json& g) {
            g["timeline"] = {{"enabled", true}, {"recordAudio", true}};
        },
        Json{{"timelines",
              {{"enabled", true},
               {"storageRoot", directory.path() + "/timelines"},
               {"disableSigningAndVerification", true}}}},
        true);
    ASSERT_NE(nullptr, f.group);
    auto started = [&] { return f.rig.countOf("a", "onGroupTimelineEventStarted"); };

    // Eight more talkers than the budget start together, with no time passing for it to grow back: each is
    // admitted and played, the first ones recorded.
    constexpr uint32_t kExtra = 8;
    auto ssrcOf = [](uint32_t talker) { return 0x30000000u + talker; };
    for (uint32_t talker = 0; talker < Group::kRxEventBurst + kExtra; ++talker)
    {
        f.deliverRun(ssrcOf(talker), 1, 3);
    }
    for (uint32_t talker = 0; talker < Group::kRxEventBurst + kExtra; ++talker)
    {
        EXPECT_EQ(3u, f.accepted(ssrcOf(talker))) << talker;
    }
    EXPECT_TRUE(patiently([&] { return started() == Group::kRxEventBurst; })) << started();
    EXPECT_EQ(kExtra, f.counts().rxEventsRefused);
    EXPECT_TRUE(f.log.contains("too many new receive events"));

    // The budget grows back, but a refused talker who goes on talking is still not recorded: a recording
    // from the middle of its transmission would pass for the whole of it.
    f.rig.now += 5 * Group::kRxEventIntervalMs;
    for (uint32_t talker = Group::kRxEventBurst; talker < Group::kRxEventBurst + kExtra; ++talker)
    {
        f.deliverRun(ssrcOf(talker), 4, 2);
        EXPECT_EQ(5u, f.accepted(ssrcOf(talker))) << talker;
    }
    EXPECT_EQ(kExtra, f.counts().rxEventsRefused);

    // A new talker is recorded again; so is a refused one whose next transmission starts after it was retired.
    f.deliverRun(0x40000001, 1, 3);
    EXPECT_TRUE(patiently([&] { return started() == Group::kRxEventBurst + 1; })) << started();
    f.rig.run([&] {
        f.rig.now += 100000;
        for (int check = 0; check < 100 && f.group->getActiveInboundCount() > 0; ++check)
        {
            f.group->checkForExpiredInbounds();
        }
    });
    f.deliverRun(ssrcOf(Group::kRxEventBurst), 20, 3);
    EXPECT_TRUE(patiently([&] { return started() == Group::kRxEventBurst + 2; })) << started();
    f.rig.settle();
    EXPECT_EQ(Group::kRxEventBurst + 2, started());
    EXPECT_EQ(kExtra, f.counts().rxEventsRefused);
}

} // namespace
