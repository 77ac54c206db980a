// Bridging packet by packet ("bom" 0), not at all (1), raw and presence groups, and raw sends: what
// leaves the targets' sockets for what reaches the sources.
#include "GroupBridgingRig.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace BridgeTest;

// Checks what leaves a target's socket when packets reach a bridged source outside the mix.
// Datagrams are handed to the source, and the target's wire is read and compared for talker,
// numbering, marker, extension and payload. Cases where nothing may be sent also look at the log,
// the counters or the events, since silence on the wire alone would not tell why. The last test
// leaves bridging aside and calls sendRaw on joined groups directly. Two helpers decode the
// target's packets and measure how much of a test tone survived re-encoding.
constexpr uint32_t kBridgeTalker = 0x5100AA01;

// The alias is compared as a fixed field of 16 characters: "alice" becomes five letters and eleven
// spaces, and longer text is cut.
std::string padded(const std::string& text)
{
    std::string out(16, ' ');
    // As many characters are replaced as are put in, so the length stays 16.
    out.replace(0, std::min<size_t>(text.size(), 16), text.substr(0, 16));
    return out;
}

// The decoded left channel of each packet, one after the other.
std::vector<int16_t> decodeLeft(RtpPayloadManager* map, const std::vector<WirePacket>& packets,
                                const std::vector<std::vector<uint8_t>>& datagrams)
{
    // An empty result stands for no packets, no decoder or a decoder that did not start, and the
    // caller's size check catches it.
    std::vector<int16_t> left;
    if (packets.empty())
    {
        return left;
    }
    // The first packet's payload type picks one decoder for the whole run, so the packets must
    // share a codec. Opus keeps state from packet to packet, and a new decoder for each datagram
    // would disturb the tone.
    std::unique_ptr<IDecoder> decoder = map->getDecoderByPayloadType(packets.front().rtp.payloadType);
    if (decoder == nullptr || !decoder->start())
    {
        return left;
    }
    for (const auto& datagram : datagrams)
    {
        RtpPacket packet;
        if (!packet.loadFrom(datagram.data(), datagram.size()) || packet.decodeToPcm(decoder.get()) == 0)
        {
            continue;
        }
        const int16_t* pcm = packet.getPcmReadPosition();
        // The PCM is read as interleaved stereo, so a step of two picks the left channel. The
        // bound i + 1 drops a last sample without a partner.
        for (size_t i = 0; i + 1 < packet.getPcmRemaining(); i += 2)
        {
            left.push_back(pcm[i]);
        }
    }
    decoder->stop();
    return left;
}

// The best normalised correlation of the signal with a 400 Hz tone at 16000 Hz over a range of lags.
double toneCorrelation(const std::vector<int16_t>& signal)
{
    // The window is half a second at 16000 Hz. It starts 1000 samples in, past the codec's start,
    // and so reads up to index 8999; the length check asks for 10000 samples.
    const size_t window = 8000;
    if (signal.size() < window + 2000)
    {
        return 0;
    }
    double best = 0;
    // The codec's delay shifts the phase by an unknown amount, so the best match is searched. One
    // period is 16000 / 400 = 40 samples, and 80 lags cover two of them.
    for (size_t lag = 0; lag < 80; ++lag)
    {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = 0; i < window; ++i)
        {
            const double x = std::sin(2.0 * M_PI * 400.0 * static_cast<double>(i + lag) / 16000.0);
            const double y = signal[1000 + i];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        // Silence has no energy and would divide by zero; it is skipped and the result stays 0.
        if (xx > 0 && yy > 0)
        {
            // Dividing by both energies takes the loudness out: a clean tone in phase gives 1 at
            // any volume.
            best = std::max(best, xy / std::sqrt(xx * yy));
        }
    }
    return best;
}

TEST(GroupBridging, PerPacketReencodesG711IntoOpusKeepingTheTalker)
{
    BridgeRig b;
    Group* source = b.source("s", 0);
    Group* target = b.target("t", 0, 25 /* Opus 16000 */);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(target, nullptr);
    b.bridge(source, target);

    const int count = 50;
    for (int i = 0; i < count; ++i)
    {
        // The source's numbers wrap after six packets, from 65535 to 0, so the run also covers the
        // wrap on the incoming side.
        b.rig.deliver(source, toneUlaw(kBridgeTalker, static_cast<uint16_t>(65530 + i), 65530));
    }
    // The codec's resampler may hold back the first frame while it fills.
    const auto datagrams = b.wire(target).readThenQuiet(count - 1, 300);
    // Fatal, because packets[0] and packets[1] are used below without a further check.
    ASSERT_GE(datagrams.size(), static_cast<size_t>(count - 1));
    ASSERT_LE(datagrams.size(), static_cast<size_t>(count));
    std::vector<WirePacket> packets;
    for (const auto& datagram : datagrams)
    {
        packets.push_back(readWire(datagram));
    }
    for (size_t i = 0; i < packets.size(); ++i)
    {
        SCOPED_TRACE(i);
        ASSERT_TRUE(packets[i].ok);
        EXPECT_EQ(packets[i].rtp.ssrc, kBridgeTalker);
        EXPECT_EQ(packets[i].rtp.payloadType, 118);
        EXPECT_EQ(packets[i].rtp.marker, i == 0);
        if (i > 0)
        {
            EXPECT_EQ(packets[i].rtp.sequence, static_cast<uint16_t>(packets[i - 1].rtp.sequence + 1));
            // The differences are unsigned, so they hold across a timestamp wrap. For i = 1 the
            // step is compared with itself, which is why the check after the loop asks for a step
            // above zero.
            EXPECT_EQ(packets[i].rtp.timestamp - packets[i - 1].rtp.timestamp,
                      packets[1].rtp.timestamp - packets[0].rtp.timestamp);
        }
    }
    EXPECT_GT(packets[1].rtp.timestamp - packets[0].rtp.timestamp, 0u);
    const std::vector<int16_t> heard = decodeLeft(b.rig.bench->engine.getRtpPayloadManager(), packets, datagrams);
    // A 20 ms packet at 16000 Hz is 320 samples a channel, so this asks for more than 40 packets'
    // worth, 12800 samples. That is also more than toneCorrelation needs.
    EXPECT_GT(heard.size(), 40u * 320u);
    EXPECT_GT(toneCorrelation(heard), 0.8);
    // Nothing is played or tracked on the source: the packets went on.
    size_t talkers = 1;
    b.rig.run([&] { talkers = source->getActiveInboundCount(); });
    EXPECT_EQ(talkers, 0u);
}

struct ExtensionRow
{
    const char* name;
    std::string anonymousAlias; // on the source
    int extensionSendInterval;  // on the target
    bool noHdrExt;              // on the target
    bool talkerOnFirst;         // the first source packet carries a talker header
    // With 25 packets and an interval of 10, the alias is due on 1, 11 and 21.
    std::set<size_t> carriers;  // 1-based numbers of the packets that carry an extension
    std::string alias;          // what those carry
    uint8_t mask;
};

TEST(GroupBridging, HeaderExtensionSchedule)
{
    // The rows set the order of precedence: noHdrExt on the target suppresses both kinds of
    // extension, an alias on the source replaces the talker's own header, and that header goes out
    // just with the packet that brought it.
    const std::vector<ExtensionRow> rows = {
        {"alias every tenth packet", "bridged", 10, false, false, {1, 11, 21}, "bridged", RtpUtils::kMaskAlias},
        {"alias wins over the talker's header",
         "bridged",
         10,
         false,
         true,
         {1, 11, 21},
         "bridged",
         RtpUtils::kMaskAlias},
        {"alias with noHdrExt", "bridged", 10, true, false, {}, "", 0},
        {"talker header passed once",
         "",
         10,
         false,
         true,
         {1},
         "alice",
         RtpUtils::kMaskAlias | RtpUtils::kMaskNodeId | RtpUtils::kMaskTxId},
        {"talker header with noHdrExt", "", 10, true, true, {}, "", 0},
        {"no alias, no header", "", 10, false, false, {}, "", 0},
    };
    for (const ExtensionRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        BridgeRig b;
        Group* source = b.source("s", 0, [&](Json& g) { g["anonymousAlias"] = row.anonymousAlias; });
        Group* target = b.target("t", 0, 5 /* PCM */, [&](Json& g) {
            g["txAudio"]["extensionSendInterval"] = row.extensionSendInterval;
            g["txAudio"]["noHdrExt"] = row.noHdrExt;
        });
        ASSERT_NE(target, nullptr);
        b.bridge(source, target);
        Talker alice;
        alice.alias = "alice";
        alice.nodeId = kPeerNode;
        alice.txId = 77;
        const size_t count = 25;
        for (size_t i = 0; i < count; ++i)
        {
            b.rig.deliver(source, rtp(kBridgeTalker, static_cast<uint16_t>(10 + i), kPcm,
                                      row.talkerOnFirst && i == 0 ? &alice : nullptr));
        }
        // One packet out is expected for each one in, so the position in this list is also the
        // number of the source packet.
        const auto packets = b.readPackets(target, count);
        ASSERT_EQ(packets.size(), count);
        std::set<size_t> carriers;
        for (size_t i = 0; i < packets.size(); ++i)
        {
            ASSERT_TRUE(packets[i].ok);
            if (packets[i].rtp.extension)
            {
                carriers.insert(i + 1);
                EXPECT_EQ(packets[i].rtp.extensionProfile, RtpUtils::kTalkerHeaderProfile);
                ASSERT_TRUE(packets[i].hasTalker);
                EXPECT_EQ(std::string(packets[i].talker.alias.text, 16), padded(row.alias));
                EXPECT_EQ(packets[i].talker.mask, row.mask);
                // An extension in the middle of a stream must not carry the end-of-transmission
                // flag.
                EXPECT_EQ(packets[i].talker.flags, 0);
            }
        }
        // Comparing whole sets finds both a missing extension and one too many.
        EXPECT_EQ(carriers, row.carriers);
    }
}

TEST(GroupBridging, SilentTalkerLosesItsOutputAndStartsANewStream)
{
    BridgeRig b;
    Group* source = b.source("s", 0);
    // The inactivity time is set on the target, which holds the outputs, and not on the source.
    Group* target = b.target("t", 0, 5, [](Json& g) { g["rtpProfile"]["inboundProcessorInactivityMs"] = 500; });
    ASSERT_NE(target, nullptr);
    b.bridge(source, target);
    for (uint16_t i = 0; i < 5; ++i)
    {
        b.rig.deliver(source, rtp(kBridgeTalker, static_cast<uint16_t>(100 + i)));
    }
    const auto first = b.readPackets(target, 5);
    ASSERT_EQ(first.size(), 5u);
    size_t outputs = 0;
    b.rig.run([&] { outputs = target->getCachedOutputCount(); });
    EXPECT_EQ(outputs, 1u);

    // Still in use just before the inactivity time.
    b.rig.now += 499;
    b.rig.run([&] {
        target->performHousekeeping();
        outputs = target->getCachedOutputCount();
    });
    EXPECT_EQ(outputs, 1u);
    b.rig.now += 1;
    // The output goes when housekeeping runs, so the clock step has to come first.
    b.rig.run([&] {
        target->performHousekeeping();
        outputs = target->getCachedOutputCount();
    });
    EXPECT_EQ(outputs, 0u);

    // The source's numbering goes straight on from 104. The marker on the next packet therefore
    // comes from the new output, not from a gap at the source. The talker's SSRC is kept, unlike
    // in the mix, where the target sends under its own.
    b.rig.deliver(source, rtp(kBridgeTalker, 105));
    b.rig.deliver(source, rtp(kBridgeTalker, 106));
    const auto again = b.readPackets(target, 2);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_TRUE(again[0].rtp.marker);
    EXPECT_FALSE(again[1].rtp.marker);
    EXPECT_EQ(again[0].rtp.ssrc, kBridgeTalker);
    EXPECT_EQ(again[1].rtp.sequence, static_cast<uint16_t>(again[0].rtp.sequence + 1));

    // Leaving drops the outputs with their encoders.
    b.rig.run([&] {
        target->leave(false);
        outputs = target->getCachedOutputCount();
    });
    EXPECT_EQ(outputs, 0u);
}

TEST(GroupBridging, TwoTalkersGetOutputsOfTheirOwn)
{
    BridgeRig b;
    Group* source = b.source("s", 0);
    Group* target = b.target("t", 0, 5);
    ASSERT_NE(target, nullptr);
    b.bridge(source, target);
    // The talkers alternate with numbers far apart. A counter shared between them would show up
    // below as steps of 2 within one talker.
    for (uint16_t i = 0; i < 4; ++i)
    {
        b.rig.deliver(source, rtp(kBridgeTalker, static_cast<uint16_t>(100 + i)));
        b.rig.deliver(source, rtp(kBridgeTalker + 1, static_cast<uint16_t>(900 + i)));
    }
    const auto packets = b.readPackets(target, 8);
    ASSERT_EQ(packets.size(), 8u);
    std::map<uint32_t, std::vector<uint16_t>> bySsrc;
    for (const WirePacket& packet : packets)
    {
        bySsrc[packet.rtp.ssrc].push_back(packet.rtp.sequence);
    }
    ASSERT_EQ(bySsrc.size(), 2u);
    for (const auto& entry : bySsrc)
    {
        ASSERT_EQ(entry.second.size(), 4u);
        for (size_t i = 1; i < 4; ++i)
        {
            EXPECT_EQ(entry.second[i], static_cast<uint16_t>(entry.second[0] + i));
        }
    }
}

TEST(GroupBridging, BomOnePassesNothingOn)
{
    BridgeRig b;
    Group* source = b.source("s", 1);
    Group* target = b.target("t", 0, 1);
    ASSERT_NE(target, nullptr);
    b.bridge(source, target);
    for (uint16_t i = 0; i < 10; ++i)
    {
        b.rig.deliver(source, rtp(kBridgeTalker, static_cast<uint16_t>(100 + i)));
    }
    // The ticks are run as well, so that a bridge through the 10 ms pass would also be noticed.
    for (int i = 0; i < 10; ++i)
    {
        b.tick({source, target});
    }
    EXPECT_TRUE(b.wire(target).readAll().empty());
    // Both start at 1, so the zeros below must come from the source. No cached decoder means the
    // packets were not decoded either.
    size_t talkers = 1;
    size_t decoders = 1;
    b.rig.run([&] {
        talkers = source->getActiveInboundCount();
        decoders = source->getCachedDecoderCount();
    });
    EXPECT_EQ(talkers, 0u);
    EXPECT_EQ(decoders, 0u);
}

TEST(GroupBridging, RawGoesOnByteForByteAndPresenceIsNotBridged)
{
    BridgeRig b;
    Group* raw = b.add(GroupBench::rawGroup("raw", reserveLoopbackPort(), reserveLoopbackPort()));
    WireReader rawReader;
    Json rawTargetDoc = GroupBench::rawGroup("raw-target", reserveLoopbackPort(), rawReader.port());
    Group* rawTarget = b.add(rawTargetDoc);
    Group* audioTarget = b.target("audio-target", 0, 1);
    Group* presence = b.add(Rig::presenceGroup("presence"));
    ASSERT_NE(raw, nullptr);
    ASSERT_NE(rawTarget, nullptr);
    ASSERT_NE(audioTarget, nullptr);
    ASSERT_NE(presence, nullptr);
    ASSERT_TRUE(b.rig.join(rawTarget));
    b.rig.settle();
    // Taken before any presence is delivered, so that nodes reported earlier do not count against
    // the bridged group.
    const size_t discovered = b.rig.countOf("presence", "onGroupNodeDiscovered");
    // The targets are added one way, without the rig's bridge(), so nothing is set up to flow
    // back.
    b.rig.run([&] {
        raw->addBridgingTarget(rawTarget);
        raw->addBridgingTarget(audioTarget);
        presence->addBridgingTarget(audioTarget);
    });

    // This is no RTP: the version bits of the first byte are 0 instead of 2. The zero bytes at
    // both ends would expose any handling of the data as text.
    const Bytes datagram = {0x00, 0xFF, 0x80, 0x12, 'n', 'o', 't', ' ', 'r', 't', 'p', 0x00};
    b.rig.deliver(raw, datagram);
    const auto atRaw = rawReader.read(1);
    const auto atAudio = b.wire(audioTarget).read(1);
    ASSERT_EQ(atRaw.size(), 1u);
    ASSERT_EQ(atAudio.size(), 1u);
    EXPECT_EQ(atRaw[0], datagram);
    EXPECT_EQ(atAudio[0], datagram);
    b.rig.settle();
    EXPECT_EQ(b.rig.countOf("raw", "onGroupRawReceived"), 1u);
    EXPECT_EQ(b.rig.countOf("raw-target", "onGroupRawSent"), 1u);

    // Three different timestamps give three log lines, one for each datagram. Nothing reaches the
    // audio target, and the presence group reports no new node.
    for (uint32_t i = 0; i < 3; ++i)
    {
        b.rig.deliver(presence, RxTest::presence(kPeerNode, 1000 + i, 1030 + i));
    }
    EXPECT_EQ(b.log.count("need eatForwardPresenceToBridges"), 3u);
    EXPECT_TRUE(b.wire(audioTarget).readAll().empty());
    b.rig.settle();
    EXPECT_EQ(b.rig.countOf("presence", "onGroupNodeDiscovered"), discovered);
}

TEST(GroupBridging, NonAudioTargetRefusesReencodedPackets)
{
    BridgeRig b;
    Group* source = b.source("s", 0);
    WireReader rawReader;
    Group* rawTarget = b.add(GroupBench::rawGroup("raw-target", reserveLoopbackPort(), rawReader.port()));
    ASSERT_NE(rawTarget, nullptr);
    // Joined, so the refusal below comes from the type of the group and not from a missing socket.
    ASSERT_TRUE(b.rig.join(rawTarget));
    b.rig.run([&] { source->addBridgingTarget(rawTarget); });
    b.rig.deliver(source, rtp(kBridgeTalker, 1));
    b.rig.deliver(source, rtp(kBridgeTalker, 2));
    EXPECT_EQ(b.log.count("failed forward RTP packet - not an audio group"), 2u);
    EXPECT_TRUE(rawReader.readAll().empty());
}

TEST(GroupBridging, TargetWithoutEncoderSendsNothing)
{
    BridgeRig b;
    Group* source = b.source("s", 0);
    Group* target = b.target("t", 0, 0 /* no codec */);
    ASSERT_NE(target, nullptr);
    b.bridge(source, target);
    b.rig.deliver(source, rtp(kBridgeTalker, 1));
    b.rig.deliver(source, rtp(kBridgeTalker, 2));
    // One line for each packet: after a failure the encoder is tried again with the next packet.
    EXPECT_EQ(b.log.count("cannot create encoder for bridging"), 2u);
    EXPECT_TRUE(b.wire(target).readAll().empty());
}

TEST(GroupBridging, EncryptedSourceToClearTargetAndBack)
{
    const std::string password = "00112233445566778899aabbccddeeff";
    BridgeRig b;
    // Both groups are made as targets, and so are joined, because each one receives and sends in
    // this test.
    Group* secret = b.target("secret", 0, 5 /* PCM */, [&](Json& g) { g["cryptoPassword"] = password; });
    Group* clear = b.target("clear", 0, 5);
    ASSERT_NE(secret, nullptr);
    ASSERT_NE(clear, nullptr);
    b.bridge(secret, clear);

    // Into the encrypted group through its own socket path: decrypted there, plain on the clear one.
    const Bytes spoken = pcmRtp(kBridgeTalker, 7, 1234, 640);
    b.rig.receive(secret, groupCrypt(password, spoken, true));
    const auto plain = b.readPackets(clear, 1);
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_TRUE(plain[0].ok);
    EXPECT_EQ(plain[0].rtp.ssrc, kBridgeTalker);
    ASSERT_EQ(plain[0].payload.size(), 1280u);
    EXPECT_EQ(plain[0].payload[0] | (plain[0].payload[1] << 8), 1234);

    // And back: the encrypted group's datagram opens with its password's transformer.
    b.rig.receive(clear, pcmRtp(kBridgeTalker + 1, 9, -42, 640));
    const auto sealed = b.wire(secret).read(1);
    ASSERT_EQ(sealed.size(), 1u);
    // Encrypted bytes may happen to parse as RTP, so parsing alone is no failure; it must not also
    // show the talker's SSRC.
    EXPECT_FALSE(readWire(sealed[0]).ok && readWire(sealed[0]).rtp.ssrc == kBridgeTalker + 1);
    const WirePacket opened = readWire(groupCrypt(password, sealed[0], false));
    ASSERT_TRUE(opened.ok);
    EXPECT_EQ(opened.rtp.ssrc, kBridgeTalker + 1);
    ASSERT_EQ(opened.payload.size(), 1280u);
    // The cast is needed for a negative sample: 0xD6 0xFF reads as 65494 and becomes -42.
    EXPECT_EQ(static_cast<int16_t>(opened.payload[0] | (opened.payload[1] << 8)), -42);
}

struct RawSendRow
{
    const char* name;
    const char* group;
    bool forced;
    bool nullData;
    bool answer;
    bool onWire;
    size_t sentEvents;
    // Stays 1 for a refused send even on the group without packet events; that setting silences
    // the sent event but not the failure.
    size_t failedEvents;
    const char* line; // logged once, or null
};

TEST(GroupBridging, SendRawPaths)
{
    const std::vector<RawSendRow> rows = {
        {"unforced on audio", "audio", false, false, false, false, 0, 1, "failed to send raw  - not a raw group"},
        {"unforced on audio without packet events", "audio-quiet", false, false, false, false, 0, 1,
         "failed to send raw  - not a raw group"},
        {"forced on audio", "audio", true, false, true, true, 1, 0, nullptr},
        {"raw", "raw", false, false, true, true, 1, 0, nullptr},
        {"raw without packet events", "raw-quiet", false, false, true, true, 0, 0, nullptr},
        {"missing data", "raw", false, true, false, false, 0, 1, "raw data load failure"},
    };
    BridgeRig b;
    std::map<std::string, Group*> groups;
    std::map<std::string, std::unique_ptr<WireReader>> readers;
    for (const std::string id : {"audio", "audio-quiet", "raw", "raw-quiet"})
    {
        readers[id] = std::make_unique<WireReader>();
        Json g = GroupBench::rawGroup(id, reserveLoopbackPort(), readers[id]->port());
        // A search from position 0 is a prefix test, so "audio-quiet" also becomes an audio group.
        // The rest of its document stays that of a raw group.
        if (id.rfind("audio", 0) == 0)
        {
            g["type"] = 1;
            g["audio"] = {{"enabled", false}};
        }
        g["disablePacketEvents"] = id.find("quiet") != std::string::npos;
        groups[id] = b.add(g);
        ASSERT_NE(groups[id], nullptr);
        ASSERT_TRUE(b.rig.join(groups[id]));
    }
    for (const RawSendRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        b.log.clear();
        Group* group = groups.at(row.group);
        // Rows share groups, "raw" being used twice, so events are counted as the difference from
        // here.
        const size_t sentBefore = b.rig.countOf(row.group, "onGroupRawSent");
        const size_t failedBefore = b.rig.countOf(row.group, "onGroupRawSendFailed");
        const Bytes bytes = {1, 2, 3, 4, 5};
        // Handed over on every path: a leak shows under the address sanitizer.
        auto* data = row.nullData ? nullptr : new uint8_t[bytes.size()];
        if (data != nullptr)
        {
            std::memcpy(data, bytes.data(), bytes.size());
        }
        // Starts as the opposite of the expected answer, so it has to be written by the call.
        bool answer = !row.answer;
        // The fourth argument hands the buffer over, so it must not be touched or freed after
        // this. With null data the size passed is still 5, so the refusal rests on the pointer.
        b.rig.run([&] { answer = group->sendRaw(data, bytes.size(), "{}", true, row.forced); });
        EXPECT_EQ(answer, row.answer);
        // Where nothing is due, the count of 0 leaves just the quiet period to catch a stray
        // datagram.
        const auto wire = readers.at(row.group)->readThenQuiet(row.onWire ? 1 : 0);
        if (row.onWire)
        {
            ASSERT_EQ(wire.size(), 1u);
            EXPECT_EQ(wire[0], bytes);
        }
        else
        {
            EXPECT_TRUE(wire.empty());
        }
        // Events are counted after settling, so that those still on their way are included.
        b.rig.settle();
        EXPECT_EQ(b.rig.countOf(row.group, "onGroupRawSent") - sentBefore, row.sentEvents);
        EXPECT_EQ(b.rig.countOf(row.group, "onGroupRawSendFailed") - failedBefore, row.failedEvents);
        if (row.line != nullptr)
        {
            EXPECT_EQ(b.log.count(row.line), 1u);
        }
    }
    // Not taken over: the caller's bytes stay the caller's.
    const Bytes kept = {9, 8, 7};
    bool answer = false;
    // With false as the fourth argument the bytes are not handed over, so a vector's storage can
    // be passed; freeing it in the group would be an error.
    b.rig.run([&] { answer = groups.at("raw")->sendRaw(kept.data(), kept.size(), nullptr, false, false); });
    EXPECT_TRUE(answer);
    const auto wire = readers.at("raw")->read(1);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0], kept);
}

} // namespace
