// The 10 ms mix ("bom" 2): talkers of a source mixed into its targets' own transmissions, driven tick
// by tick on the stepped clock.
#include "GroupBridgingRig.h"

#include <gtest/gtest.h>

namespace {

using namespace BridgeTest;

// Checks the PCM a mixing target puts on the wire when its bridged source hears one or two
// talkers. Talks are packets of one constant sample value, so a mix appears as an exact sum that
// can be counted sample by sample. Deliveries and ticks run on one stepped clock: a talk must be
// followed by enough further ticks for queued audio to leave before the target's packets are read.
// The cases cover saturation, hang time and trailers, the input gate, a target that does not mix,
// and a bridge made or removed during a talk.
constexpr uint32_t kAlice = 0x5200AA01;
constexpr uint32_t kBob = 0x5200BB02;

// Joins two little-endian payload bytes, and the cast restores the sign: 0x18 0xFC gives 0xFC18,
// which is 64536 as an int and -1000 as int16_t. The caller must keep 2 * i + 1 inside the
// payload.
int16_t sampleAt(const WirePacket& packet, size_t i)
{
    return static_cast<int16_t>(packet.payload[2 * i] | (packet.payload[2 * i + 1] << 8));
}

// Samples of a value across the audio packets (PCM payloads).
size_t countValue(const std::vector<WirePacket>& packets, int16_t value)
{
    // Channels are not told apart, so a 10 ms stereo block at 16000 Hz adds up to 320. An empty
    // payload adds nothing, so trailers do not disturb the totals.
    size_t n = 0;
    for (const WirePacket& packet : packets)
    {
        for (size_t i = 0; i < packet.payload.size() / 2; ++i)
        {
            n += sampleAt(packet, i) == value ? 1 : 0;
        }
    }
    return n;
}

bool isTrailer(const WirePacket& packet)
{
    // The flags are compared whole: a packet with a further flag set beside this one does not pass
    // as a trailer.
    return packet.payload.empty() && packet.hasTalker && packet.talker.flags == RtpUtils::kFlagEndOfTransmission;
}

// Talkers sending one 20 ms packet every other tick from the first tick on.
struct Talk
{
    uint32_t ssrc;
    int16_t value;
    // Lets a later talk() call carry on the same talker's numbering, for example 100 to 109 and
    // then 110.
    uint16_t firstSequence;
    int packets;
};

class MixRig : public BridgeRig
{
public:
    using BridgeRig::BridgeRig;

    size_t packetSamples() const
    {
        // Two 10 ms blocks make the 20 ms packet: 640 samples at 16000 Hz stereo, 160 at 8000 Hz
        // mono.
        return blockSamples * 2;
    }
    // Runs ticks, delivering the talks' packets on even ticks (counted from this call).
    void talk(Group* source, const std::vector<Talk>& talks, int ticks, const std::vector<Group*>& groups)
    {
        // A talk of n packets is handed over by tick 2 * n - 2. The ticks after that bring no
        // input and let the queued audio out.
        for (int t = 0; t < ticks; ++t)
        {
            if (t % 2 == 0)
            {
                for (const Talk& each : talks)
                {
                    const int n = t / 2;
                    if (n < each.packets)
                    {
                        // The marker goes on the first packet of the call, even when the sequence
                        // carries on from an earlier call.
                        rig.deliver(source, pcmRtp(each.ssrc, static_cast<uint16_t>(each.firstSequence + n), each.value,
                                                   packetSamples(), n == 0));
                    }
                }
            }
            tick(groups);
        }
    }
    // Ticks until the source's talkers are retired (checked as its timer would), at most limit ticks.
    int retire(Group* source, const std::vector<Group*>& groups, int limit = 200)
    {
        // Expiry is checked before the tick, so 0 means no talker was left at the start. The clock
        // moves in tick() alone, so without it the talkers would not age. The result -1 tells the
        // caller that the limit ran out.
        for (int t = 0; t < limit; ++t)
        {
            size_t left = 0;
            rig.run([&] {
                source->checkForExpiredInbounds();
                left = source->getActiveInboundCount();
            });
            if (left == 0)
            {
                return t;
            }
            tick(groups);
        }
        return -1;
    }
};

void mixSource(Json& g)
{
    // 200 ms is 20 ticks, well within the 200 ticks retire() allows by default.
    g["rtpProfile"]["inboundProcessorInactivityMs"] = 200;
}

struct MixRow
{
    const char* name;
    int rate;
    int channels;
    int16_t alice;
    int16_t bob; // 0: Bob is silent
    // The value expected on the wire: the sum of the talkers, clamped to int16_t.
    int16_t heard;
};

TEST(GroupBridgingMix, TalkersMixedSaturatingAtEveryInternalFormat)
{
    // Expected values are plain sums, such as -1000 + 250 = -750, until they leave the 16-bit
    // range: 30000 + 30000 = 60000 is held at 32767 instead of wrapping to a negative value.
    const std::vector<MixRow> rows = {
        {"one talker, 16000 Hz stereo", 16000, 2, 1000, 0, 1000},
        {"one talker, 8000 Hz mono", 8000, 1, 1000, 0, 1000},
        {"two talkers, 16000 Hz stereo", 16000, 2, 1000, 2000, 3000},
        {"two talkers, 8000 Hz mono", 8000, 1, -1000, 250, -750},
        {"saturating up", 16000, 2, 30000, 30000, 32767},
        {"saturating down", 8000, 1, -30000, -30000, -32768},
    };
    for (const MixRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        MixRig b(row.rate, row.channels);
        Group* source = b.source("s", 2, [](Json& g) { mixSource(g); });
        Group* target = b.target("t", 2, 5 /* PCM */);
        ASSERT_NE(source, nullptr);
        ASSERT_NE(target, nullptr);
        b.bridge(source, target);
        // 50 packets are handed over on ticks 0 to 98. The 130 ticks below leave some 300 ms for
        // the last of them to be mixed and sent.
        std::vector<Talk> talks = {{kAlice, row.alice, 100, 50}};
        if (row.bob != 0)
        {
            talks.push_back({kBob, row.bob, 7000, 50});
        }
        // One second in.
        b.talk(source, talks, 130, {source, target});
        const auto packets = b.readAllPackets(target);
        ASSERT_FALSE(packets.empty());
        // One second out, all of it mixed: 100 blocks of 10 ms.
        EXPECT_EQ(countValue(packets, row.heard), 100 * b.blockSamples);
        EXPECT_TRUE(packets.front().rtp.marker);
        for (size_t i = 1; i < packets.size(); ++i)
        {
            EXPECT_FALSE(packets[i].rtp.marker);
            // The addition is done in int, so the cast is needed for 65535 + 1 to compare equal to
            // 0.
            EXPECT_EQ(packets[i].rtp.sequence, static_cast<uint16_t>(packets[i - 1].rtp.sequence + 1));
            EXPECT_EQ(packets[i].rtp.ssrc, packets[0].rtp.ssrc);
        }
        // The target's own identity, not a talker's.
        EXPECT_NE(packets[0].rtp.ssrc, kAlice);
        EXPECT_NE(packets[0].rtp.ssrc, kBob);
        EXPECT_EQ(packets[0].rtp.ssrc, target->getSsrc());
    }
}

struct HangRow
{
    const char* name;
    int hangMs;
    size_t silentFrames; // 20 ms frames of silence between the talkers' retirement and the trailers
};

TEST(GroupBridgingMix, HangTimeThenTrailersAndANewIdentity)
{
    // The silence is counted in 20 ms frames, so 500 ms gives 500 / 20 = 25.
    const std::vector<HangRow> rows = {
        {"no hang time", 0, 0},
        {"500 ms", 500, 25},
    };
    for (const HangRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        MixRig b;
        Group* source = b.source("s", 2, [](Json& g) { mixSource(g); });
        Group* target = b.target("t", 2, 5, [&](Json& g) {
            g["txAudio"]["smoothedHangTimeMs"] = row.hangMs;
            g["txAudio"]["trailingHeaderBurst"] = 3;
        });
        ASSERT_NE(target, nullptr);
        b.bridge(source, target);
        const std::vector<Group*> groups = {source, target};

        b.talk(source, {{kAlice, 1000, 100, 10}}, 30, groups);
        const auto talking = b.readAllPackets(target);
        ASSERT_FALSE(talking.empty());
        const uint32_t firstSsrc = talking.front().rtp.ssrc;
        // Ten packets of two blocks are 20 blocks, or 6400 samples at the rig's default format.
        EXPECT_EQ(countValue(talking, 1000), 20 * b.blockSamples);

        // Cleared here so that the log counts below cover this ending alone.
        b.log.clear();
        // The read that follows throws away what was sent up to the retirement, so the silent
        // frames are counted from that moment.
        ASSERT_GE(b.retire(source, groups), 0);
        (void)b.readAllPackets(target);
        // From here on no bridged audio arrives.
        for (int t = 0; t < 80; ++t)
        {
            b.tick(groups);
        }
        // The 80 ticks are 800 ms, longer than the longest hang time in the table, so the trailers
        // are out by now.
        const auto ending = b.readAllPackets(target);
        size_t silent = 0;
        size_t trailers = 0;
        for (const WirePacket& packet : ending)
        {
            ASSERT_TRUE(packet.ok);
            EXPECT_EQ(packet.rtp.ssrc, firstSsrc);
            if (isTrailer(packet))
            {
                ++trailers;
                EXPECT_EQ(packet.rtp.extensionProfile, RtpUtils::kTalkerHeaderProfile);
            }
            else
            {
                EXPECT_EQ(trailers, 0u) << "audio after a trailer";
                // A frame passes as silence when its whole payload is zero samples, not just part
                // of it.
                EXPECT_EQ(countValue({packet}, 0), packet.payload.size() / 2);
                ++silent;
            }
        }
        EXPECT_EQ(silent, row.silentFrames);
        EXPECT_EQ(trailers, 3u);
        for (size_t i = 1; i < ending.size(); ++i)
        {
            // Silence and trailers share one numbering, so a lost or reordered packet would show
            // up here.
            EXPECT_EQ(ending[i].rtp.sequence, static_cast<uint16_t>(ending[i - 1].rtp.sequence + 1));
        }
        EXPECT_EQ(b.log.count("ended TX"), 1u);
        EXPECT_EQ(b.log.count("hang time starting"), row.hangMs > 0 ? 1u : 0u);
        EXPECT_EQ(b.log.count("hang time expired - ending tx"), row.hangMs > 0 ? 1u : 0u);

        // The next bridged transmission is a new stream.
        b.talk(source, {{kAlice, 1000, 200, 5}}, 12, groups);
        const auto again = b.readAllPackets(target);
        ASSERT_FALSE(again.empty());
        EXPECT_TRUE(again.front().rtp.marker);
        EXPECT_NE(again.front().rtp.ssrc, firstSsrc);
        EXPECT_EQ(again.front().rtp.ssrc, target->getSsrc());

        // Leaving stops and deletes the mix's encoder; the next transmission makes a new one.
        bool encoder = false;
        // The encoder is looked up before leave() in this run and again in a later one, which
        // shows both states.
        b.rig.run([&] {
            encoder = target->hasBridgingEncoder();
            target->leave(false);
        });
        EXPECT_TRUE(encoder);
        b.rig.run([&] { encoder = target->hasBridgingEncoder(); });
        EXPECT_FALSE(encoder);
    }
}

TEST(GroupBridgingMix, ClosedGateFeedsNothingAndOpeningLogsOnce)
{
    MixRig b;
    Group* source = b.source("s", 2, [](Json& g) {
        mixSource(g);
        // The hang of 600000 ms is ten minutes, so a gate that has opened does not close during
        // the test. That is why no closing line is expected in the log.
        g["gateIn"] = {{"enabled", true}, {"windowMin", 1}, {"windowMax", 4}, {"coefficient", 1.5}, {"hangMs", 600000}};
    });
    Group* target = b.target("t", 2, 5);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(target, nullptr);
    b.bridge(source, target);
    const std::vector<Group*> groups = {source, target};

    b.talk(source, {{kAlice, 0, 100, 10}}, 24, groups);
    EXPECT_TRUE(b.wire(target).readAll().empty());
    EXPECT_EQ(b.log.count("audio detected, will bridge"), 0u);

    // The numbering goes on at 110 after 100 to 109, so what changes for this talker is the level.
    b.talk(source, {{kAlice, 4000, 110, 10}}, 24, groups);
    const auto packets = b.readAllPackets(target);
    ASSERT_FALSE(packets.empty());
    EXPECT_GT(countValue(packets, 4000), 0u);
    EXPECT_EQ(b.log.count("audio detected, will bridge"), 1u);
    EXPECT_EQ(b.log.count("no audio, not bridging"), 0u);
}

TEST(GroupBridgingMix, TargetThatDoesNotMixSendsNone)
{
    MixRig b;
    Group* source = b.source("s", 2, [](Json& g) { mixSource(g); });
    // The source is still set to mix; the target's own "bom" of 0 is what keeps the mix away.
    Group* target = b.target("t", 0, 5);
    ASSERT_NE(target, nullptr);
    b.bridge(source, target);
    b.talk(source, {{kAlice, 1000, 100, 10}}, 30, {source, target});
    EXPECT_TRUE(b.wire(target).readAll().empty());
    // Starts as true, so the expected false has to come from the target.
    bool encoder = true;
    b.rig.run([&] { encoder = target->hasBridgingEncoder(); });
    EXPECT_FALSE(encoder);
}

struct MidTalkRow
{
    const char* name;
    bool output;
};

TEST(GroupBridgingMix, BridgeMadeMidTalkTakesTheTalkerFromTheOutput)
{
    for (const MidTalkRow& row : {MidTalkRow{"with an output", true}, MidTalkRow{"without an output", false}})
    {
        SCOPED_TRACE(row.name);
        MixRig b;
        Group* source = b.source("s", 2, [&](Json& g) {
            mixSource(g);
            g["audio"] = {{"enabled", row.output}};
        });
        Group* target = b.target("t", 2, 5);
        ASSERT_NE(source, nullptr);
        ASSERT_NE(target, nullptr);
        const std::vector<Group*> groups = {source, target};

        // Unbridged: the talker plays on the output, or is not kept at all.
        b.talk(source, {{kAlice, 1000, 100, 4}}, 8, groups);
        // Starts as the opposite of the expected answer, so a lookup that did not write it would
        // fail the test.
        bool registered = !row.output;
        b.rig.run([&] { registered = source->findInbound(kAlice)->isRegisteredAsSource(); });
        EXPECT_EQ(registered, row.output);

        b.bridge(source, target);
        b.rig.run([&] { registered = source->findInbound(kAlice)->isRegisteredAsSource(); });
        EXPECT_FALSE(registered);
        // The new value 2000 separates audio sent after the bridge was made from the earlier 1000.
        // 20 packets are 40 blocks, and the 50 ticks leave 10 to drain them.
        b.talk(source, {{kAlice, 2000, 104, 20}}, 50, groups);
        const auto packets = b.readAllPackets(target);
        // All of the talk after the bridge reaches the target; none is lost to the output.
        EXPECT_EQ(countValue(packets, 2000), 40 * b.blockSamples);

        // Unbridged again: the talker's next packet plays on the output as before.
        b.rig.run([&] {
            // Both directions are cleared because bridge() made both.
            source->clearBridgingTargets();
            target->clearBridgingTargets();
        });
        b.talk(source, {{kAlice, 1000, 124, 1}}, 2, groups);
        b.rig.run([&] { registered = source->findInbound(kAlice)->isRegisteredAsSource(); });
        EXPECT_EQ(registered, row.output);
    }
}

} // namespace
