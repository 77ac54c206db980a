// What received audio costs in memory: the bytes held by the engine's RTP packet pool and by a group's
// talkers during floods through the group's sockets and after they are gone, the group-wide queue limit,
// and an honest talker that allocates nothing once warm.
#include "GroupReceiveSupport.h"

#include "media/RtpPacket.h"
#include "support/CapturingLogger.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <chrono>
#include <sys/ioctl.h>
#include <thread>

namespace {

using namespace RxTest;

constexpr uint8_t kOpus = 118;
constexpr size_t kMiB = 1024 * 1024;
// A packet as the pool keeps it at most: storage above these sizes goes back on return.
constexpr size_t kKeptPacketBytes =
    sizeof(RtpPacket) + RtpPacket::kKeptDatagramBytes + RtpPacket::kKeptPcmSamples * sizeof(int16_t);

// Bytes held by the engine's RTP packets: those waiting in the pool and those the group's talkers hold.
size_t heldBytes(Rig& rig, Group* group)
{
    size_t bytes = rig.bench->engine.getRtpPacketPool().heldBytes();
    rig.run([&] { bytes += group->getReceiveHeldBytes(); });
    return bytes;
}

// Waits until the flood has been taken in: nothing waits in the group's socket or for its task, and the
// group's count stood still meanwhile. The socket may drop some of a flood, so there is no total to wait for.
void awaitQuiet(Rig& rig, Group* group)
{
    int socket = -1;
    rig.run([&] { socket = group->getMainSocket()->getRxSocket(); });
    uint64_t last = ~0ull;
    EXPECT_TRUE(patiently([&] {
        uint64_t counted = 0;
        rig.run([&] { counted = group->getRxTraffic().packets; });
        int waiting = -1;
        ::ioctl(socket, FIONREAD, &waiting);
        const bool quiet = counted == last && waiting == 0 && group->getPendingRxDatagrams() == 0;
        last = counted;
        if (!quiet)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return quiet;
    }));
}

Bytes opus120ms(uint32_t ssrc, uint16_t sequence)
{
    static const Bytes payload = [] {
        int error = 0;
        OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
        std::vector<opus_int16> pcm(5760);
        for (size_t i = 0; i < pcm.size(); ++i)
        {
            pcm[i] = static_cast<opus_int16>((i * 97) % 2000);
        }
        Bytes out(1500);
        const opus_int32 n = opus_encode(encoder, pcm.data(), 5760, out.data(), static_cast<opus_int32>(out.size()));
        opus_encoder_destroy(encoder);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }();
    Bytes out = rtp(ssrc, sequence, kOpus, nullptr, 0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

struct FloodRow
{
    const char* name;
    // Sends the flood; true when the group's "engineMainQ" is to be blocked meanwhile.
    std::function<void(Rig&, int port)> send;
    bool blocked;
    // The bytes one queued packet of the row holds (object, datagram, decoded samples).
    size_t packetBytes;
};

TEST(GroupReceiveMemory, FloodsStayBoundedAndMemoryFallsBackAfterwards)
{
    constexpr size_t kLargestPcmPayload = 65507 - 12;
    const std::vector<FloodRow> rows = {
        {"2048 new SSRCs sending 1-sample packets",
         [](Rig& rig, int port) {
             for (uint32_t k = 0; k < 2048; ++k)
             {
                 for (uint16_t s = 1; s <= 3; ++s)
                 {
                     rig.sendTo(port, rtp(0x20000000 + k, s, kPcm, nullptr, 1));
                 }
             }
         },
         false, sizeof(RtpPacket) + 14 + 2},
        {"one SSRC sending the largest PCM payload as fast as the socket takes it",
         [](Rig& rig, int port) {
             for (uint16_t s = 1; s <= 300; ++s)
             {
                 rig.sendTo(port, rtp(0x30000000, s, kPcm, nullptr, kLargestPcmPayload / 2));
             }
         },
         false, sizeof(RtpPacket) + 65507 + kLargestPcmPayload},
        {"1024 SSRCs of 120 ms Opus packets",
         [](Rig& rig, int port) {
             for (uint32_t k = 0; k < 1024; ++k)
             {
                 rig.sendTo(port, opus120ms(0x40000000 + k, 1));
             }
         },
         false, sizeof(RtpPacket) + 1500 + 1920 * 2 * sizeof(int16_t)},
        {"a blocked engineMainQ while 1-sample packets arrive",
         [](Rig& rig, int port) {
             for (uint16_t s = 1; s <= 6000; ++s)
             {
                 rig.sendTo(port, rtp(0x50000000 + s % 64, s, kPcm, nullptr, 1));
             }
         },
         true, sizeof(RtpPacket) + 14 + 2},
    };
    CapturedLog log;
    Rig rig;
    for (size_t i = 0; i < rows.size(); ++i)
    {
        const FloodRow& row = rows[i];
        SCOPED_TRACE(row.name);
        Json document = Rig::audioGroup("flood" + std::to_string(i));
        Group* group = rig.add(document);
        ASSERT_NE(nullptr, group);
        ASSERT_TRUE(rig.join(group));
        rig.settle();
        const size_t before = heldBytes(rig, group);

        std::atomic<bool> release{false};
        if (row.blocked)
        {
            rig.bench->engine.getTaskExecutor()->submit("block", [&] {
                while (!release.load())
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        // During: sampled while the flood arrives (the talkers only while "engineMainQ" can answer).
        std::atomic<bool> flooding{true};
        std::atomic<size_t> during{0};
        std::thread sampler([&] {
            while (flooding.load())
            {
                size_t bytes = rig.bench->engine.getRtpPacketPool().heldBytes();
                if (!row.blocked || release.load())
                {
                    rig.run([&] { bytes += group->getReceiveHeldBytes(); });
                }
                during = std::max(during.load(), bytes);
                EXPECT_LE(group->getQueuedPacketCount(), Group::kMaxQueuedPackets);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        row.send(rig, document["rx"]["port"]);
        if (row.blocked)
        {
            EXPECT_TRUE(patiently([&] { return group->getPendingRxDatagrams() > 0; }));
            EXPECT_LE(group->getPendingRxDatagrams(), Group::kMaxPendingDatagrams);
            release = true;
        }
        awaitQuiet(rig, group);
        flooding = false;
        sampler.join();
        during = std::max(during.load(), heldBytes(rig, group));

        // The group-wide queue limit and the talker cap bound what the talkers hold; the pool's limit and
        // the storage shed on return bound what waits in the pool.
        EXPECT_LE(during.load(), (Group::kMaxQueuedPackets + Group::kMaxTalkerProcessors) * row.packetBytes +
                                     Engine::kMaxFreePooledPackets * kKeptPacketBytes);
        EXPECT_LE(rig.bench->engine.getFreeRtpPacketCount(), Engine::kMaxFreePooledPackets);
        // After the talkers expired, past the zombie lifetime and housekeeping (a step's worth of talkers per
        // task: the clock moves on until follow-up tasks have retired and dropped them all).
        EXPECT_TRUE(eventually([&] {
            rig.now += 600000;
            size_t talkers = 1;
            rig.run([&] {
                group->checkForExpiredInbounds();
                group->checkForExpiredInbounds();
                group->performReceiveHousekeeping(rig.now.load());
                talkers = group->getActiveInboundCount() + group->getZombieInboundCount();
            });
            return talkers == 0;
        }));
        EXPECT_EQ(0u, group->getQueuedPacketCount());
        const size_t after = heldBytes(rig, group);
        EXPECT_LE(after, before + 8 * kMiB) << "during " << during.load();
        rig.run([&] { group->leave(true); });
    }
}

TEST(GroupReceiveMemory, TheGroupsTalkersQueueAtMostTheLimitTogether)
{
    CapturedLog log;
    Rig rig;
    Json document = Rig::audioGroup("limit");
    // Large enough per talker that only the group's limit binds; no output plays the talkers meanwhile
    // (queueing is turned on by hand, as an output would).
    document["rtpProfile"] = {{"jitterMaxMs", 200000}};
    document["audio"] = {{"enabled", false}};
    Group* group = rig.add(document);
    ASSERT_NE(nullptr, group);
    ASSERT_TRUE(rig.join(group));
    constexpr uint16_t kEach = 2100;
    rig.run([&] {
        for (uint16_t s = 1; s <= kEach; ++s)
        {
            for (uint32_t ssrc : {0x61000001u, 0x61000002u})
            {
                const Bytes datagram = rtp(ssrc, s, kPcm, nullptr, 2);
                group->processReceivedDatagram(Group::kMainSocketContext, datagram.data(), datagram.size());
                if (InboundRtpProcessor* processor = group->findInbound(ssrc))
                {
                    processor->setQueueingEnabled(true);
                }
            }
        }
    });
    // Each talker's first two packets play nowhere: its second makes it a talker, and queueing is off until
    // then.
    const uint64_t refused = 2 * (kEach - 2) - Group::kMaxQueuedPackets;
    uint64_t refusals = 0, insertionFailures = 0;
    rig.run([&] {
        refusals = group->getQueueFullRefusals();
        insertionFailures = group->getHealthCounters().jitterBufferInsertionFailures;
    });
    EXPECT_EQ(Group::kMaxQueuedPackets, group->getQueuedPacketCount());
    EXPECT_EQ(refused, refusals);
    EXPECT_EQ(refused, insertionFailures);
    EXPECT_EQ(1u, log.count("no place in the queue", ILogger::lError));

    // Playing a packet makes a place again; the next refusal within 30 s is counted but not logged.
    EXPECT_EQ(2u, rig.poll(group, 0x61000001, 2).size());
    EXPECT_EQ(Group::kMaxQueuedPackets - 1, group->getQueuedPacketCount());
    const Bytes next = rtp(0x61000002, kEach + 1, kPcm, nullptr, 2);
    const Bytes refusedNext = rtp(0x61000002, kEach + 2, kPcm, nullptr, 2);
    rig.deliver(group, next);
    rig.deliver(group, refusedNext);
    EXPECT_EQ(Group::kMaxQueuedPackets, group->getQueuedPacketCount());
    EXPECT_EQ(1u, log.count("no place in the queue", ILogger::lError));
    rig.now += Group::kErrorReportIntervalMs;
    rig.deliver(group, rtp(0x61000002, kEach + 3, kPcm, nullptr, 2));
    EXPECT_EQ(2u, log.count("no place in the queue", ILogger::lError));
    rig.run([&] { refusals = group->getQueueFullRefusals(); });
    EXPECT_EQ(refused + 2, refusals);

    // Leaving gives every place back.
    rig.run([&] { group->leave(true); });
    rig.settle();
    EXPECT_EQ(0u, group->getQueuedPacketCount());
}

// Sixty seconds of one talker at 16000 Hz stereo, played as it arrives: once warm, no packet and no PCM
// area is made.
TEST(GroupReceiveMemory, AnHonestTalkerAllocatesNothingOnceWarm)
{
    Rig rig;
    Group* group = rig.add(Rig::audioGroup("steady"));
    ASSERT_NE(nullptr, group);
    ASSERT_TRUE(rig.join(group));
    constexpr uint32_t kTalker = 0x71000001;
    uint64_t packetsWarm = 0, areasWarm = 0, heard = 0;
    rig.run([&] {
        std::vector<int16_t> out(kPacketSamples);
        for (uint16_t s = 1; s <= 3000; ++s)
        {
            if (s == 100)
            {
                packetsWarm = rig.bench->engine.getRtpPacketPool().createdCount();
                areasWarm = RtpPacket::getPcmAreaAllocations();
            }
            rig.now += 20;
            const Bytes datagram = rtp(kTalker, s);
            group->processReceivedDatagram(Group::kMainSocketContext, datagram.data(), datagram.size());
            if (InboundRtpProcessor* processor = group->findInbound(kTalker))
            {
                heard += processor->pollSourceAudio(out.data(), out.size(), false);
            }
        }
    });
    EXPECT_GT(heard, 2900u * kPacketSamples);
    EXPECT_EQ(packetsWarm, rig.bench->engine.getRtpPacketPool().createdCount());
    EXPECT_EQ(areasWarm, RtpPacket::getPcmAreaAllocations());
}

} // namespace
