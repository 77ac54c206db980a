/*
 * Checks what a transmitting group puts on the wire, by reading back the datagrams it sent and
 * parsing them. A typical test joins a group built from a JSON profile, begins a transmission,
 * hands it encoded frames and reads the result through the rig's reader; direct work on the group
 * mostly goes through bench.run. Expected datagram counts are the fed frames plus the trailers,
 * five unless the profile sets another burst, which go out when the transmission ends. Time limits
 * are reached by moving clockMs, while smoothing and the virtual microphone run in real time.
 */
#include "GroupTransmitRig.h"

#include "runtime/PCapper.h"
#include "security/KeyDerivation.h"
#include "security/Transformer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

// Byte i is (7n + i) mod 256, so frame(160, 1) starts 7, 8, 9 and frame(160, 2) starts 14, 15, 16.
// Frames with different n below 256 therefore differ, a swapped or repeated payload shows up in a
// comparison, and a test can rebuild the expected bytes from the number alone.
std::vector<uint8_t> frame(size_t bytes, int n)
{
    std::vector<uint8_t> payload(bytes);
    for (size_t i = 0; i < bytes; ++i)
    {
        payload[i] = static_cast<uint8_t>(n * 7 + i);
    }
    return payload;
}

// One framing to transmit. The expected timestamp advance per frame, step, is written out instead
// of being computed from samples, because the two can differ: the Opus row feeds 1920 samples but
// advances by 2880, which is 60 ms at 48 units per ms.
struct FramingRow
{
    const char* name;
    uint16_t payloadType;
    uint16_t multiplier;
    size_t bytes;
    size_t samples;
    uint32_t step;
};

TEST(GroupTransmitWire, PacketsHeadersAndTrailers)
{
    const std::vector<FramingRow> rows = {
        {"G.711 20 ms", 0, 8, 160, 160, 160},
        {"PCM 16000 Hz stereo 20 ms", 11, 8, 1280, 640, 640},
        {"Opus 60 ms", 120, 48, 90, 1920, 2880},
    };
    // One rig and one group serve all the rows, so the later rows also show that a group can
    // transmit again with another payload type and framing.
    TxRig rig;
    Group* group = rig.addAndJoin(rig.audioGroup("w"));
    ASSERT_NE(group, nullptr);
    for (const FramingRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(rig.begin(group, nlohmann::json{{"priority", 2}, {"alias", "w"}}, row.payloadType, row.multiplier));
        // Both values must be read after begin and before the first feed: they are what the first
        // packet will carry, and feeding advances them.
        const uint16_t firstSequence = group->getRtpSequence();
        const uint32_t firstTimestamp = group->getRtpTimestamp();
        // The talker header is expected on packets 1 to 5, 15 and 25, so 26 frames reach the last
        // of these and one packet beyond it.
        const int frames = 26;
        for (int n = 0; n < frames; ++n)
        {
            rig.feed(group, frame(row.bytes, n), row.samples);
        }
        // Ending comes before the read because it is what sends the five trailers; the read then
        // waits for 26 + 5 = 31 datagrams.
        rig.end(group);
        const auto wire = rig.reader.read(frames + 5);
        ASSERT_EQ(wire.size(), static_cast<size_t>(frames + 5));
        for (int n = 0; n < frames + 5; ++n)
        {
            SCOPED_TRACE(n + 1);
            const WirePacket packet = readWire(wire[static_cast<size_t>(n)]);
            ASSERT_TRUE(packet.ok);
            EXPECT_EQ(packet.rtp.payloadType, row.payloadType);
            EXPECT_EQ(packet.rtp.sequence, static_cast<uint16_t>(firstSequence + n));
            EXPECT_EQ(packet.rtp.marker, n == 0);
            if (n < frames)
            {
                EXPECT_EQ(packet.rtp.timestamp, firstTimestamp + row.step * static_cast<uint32_t>(n));
                EXPECT_EQ(packet.payload, frame(row.bytes, n));
                const int number = n + 1;
                // Here number counts from 1 while n counts from 0. Packets 6 to 14, 16 to 24 and
                // 26 have to come without the header, so a header sent too often fails as well as
                // a missing one.
                const bool expected = number <= 5 || number == 15 || number == 25;
                EXPECT_EQ(packet.hasTalker, expected);
                if (packet.hasTalker)
                {
                    // Only the end-of-transmission bit is tested, so other flag bits may be set on
                    // a speech packet without failing.
                    EXPECT_EQ(packet.talker.flags & RtpUtils::kFlagEndOfTransmission, 0);
                    EXPECT_EQ(packet.talker.priority, 2);
                }
            }
            else
            {
                // Trailers: header only, one timestamp, the end-of-transmission flag.
                EXPECT_TRUE(packet.payload.empty());
                // The trailers sit one step past the last frame: with a step of 160 the last of 26
                // frames is at first + 4000 and the trailers are at first + 4160.
                EXPECT_EQ(packet.rtp.timestamp, firstTimestamp + row.step * frames);
                ASSERT_TRUE(packet.hasTalker);
                EXPECT_EQ(packet.talker.flags, RtpUtils::kFlagEndOfTransmission);
                EXPECT_EQ(packet.rtp.extensionProfile, RtpUtils::kTalkerHeaderProfile);
            }
        }
        // A surplus datagram would otherwise stay unread and be taken for the first packet of the
        // next row.
        EXPECT_TRUE(rig.reader.readAll(30).empty());
    }
}

// Twenty packets go past the fifth, from where an untagged transmission carries the header only
// now and then. Packet 6 is thus the first one that shows the effect of the tag.
TEST(GroupTransmitWire, TaggedTransmissionsCarryTheHeaderOnEveryPacket)
{
    TxRig rig;
    Group* group = rig.addAndJoin(rig.audioGroup("t"));
    ASSERT_NE(group, nullptr);
    ASSERT_TRUE(rig.begin(group, nlohmann::json{{"subchannelTag", 3}}));
    rig.feed(group, frame(160, 1), 160, 20);
    const auto wire = rig.reader.read(20);
    ASSERT_EQ(wire.size(), 20u);
    for (const auto& datagram : wire)
    {
        const WirePacket packet = readWire(datagram);
        ASSERT_TRUE(packet.hasTalker);
        EXPECT_EQ(packet.talker.tag, 3);
    }
    // The transmission is ended after the read, so the twenty datagrams examined are speech
    // packets and not trailers.
    rig.end(group);
}

TEST(GroupTransmitWire, PayloadTypeTheHeaderRefusesIsDroppedAndLoggedOnce)
{
    TxRig rig;
    nlohmann::json g = rig.audioGroup("x");
    // The payload type field of an RTP header has 7 bits, so 300 does not fit and no header can be
    // built for it.
    g["txAudio"]["customRtpPayloadType"] = 300;
    Group* group = rig.addAndJoin(g);
    ASSERT_NE(group, nullptr);
    ASSERT_TRUE(rig.begin(group, nlohmann::json::object()));
    // The baseline for the packet pool is taken before the feed. If the refused packets were not
    // given back, the count at the end would be lower; it may be higher, as packets in use at this
    // moment can return meanwhile.
    const size_t freeBefore = rig.bench.engine.getFreeRtpPacketCount();
    rig.feed(group, frame(160, 1), 160, 4);
    rig.end(group);
    EXPECT_TRUE(rig.reader.readAll(50).empty());
    // Four frames were fed, yet the message may appear only once, so a misconfigured group does
    // not fill the log at the packet rate.
    EXPECT_EQ(rig.log.count("cannot build outbound rtp packet with payload type 300"), 1u);
    EXPECT_GE(rig.bench.engine.getFreeRtpPacketCount(), freeBefore);
}

// The expected wire is seven speech packets (0 to 6), three trailers (7 to 9) and one packet after
// the gate reopens (10). A second burst of trailers would push the reopened packet away from index
// 10 and fail the checks there.
TEST(GroupTransmitWire, GateClosingAfterSpeechSendsTrailersOnce)
{
    TxRig rig;
    nlohmann::json g = rig.audioGroup("g");
    // With a hang time of 0 the gate may close on the first quiet frame after speech, so the test
    // needs no waiting.
    g["gateIn"] = {{"enabled", true}, {"windowMin", 1}, {"windowMax", 4}, {"coefficient", 1.5}, {"hangMs", 0}};
    g["txAudio"]["trailingHeaderBurst"] = 3;
    Group* group = rig.addAndJoin(g);
    ASSERT_NE(group, nullptr);
    ASSERT_TRUE(rig.begin(group, nlohmann::json{{"alias", "gate"}}));
    std::vector<short> quiet(160, 10);
    std::vector<short> loud(160);
    for (size_t i = 0; i < loud.size(); ++i)
    {
        // Alternating signs give a signal that is loud in each sample although its average is
        // zero.
        loud[i] = static_cast<short>(i % 2 ? 12000 : -12000);
    }
    // Returns whether the group wants this captured frame encoded, which is how the test sees the
    // gate open or closed. The answer is written inside bench.run and read after it, so run must
    // have finished the call by then.
    auto preEncode = [&](const std::vector<short>& pcm) {
        bool wanted = false;
        rig.bench.run([&] {
            wanted = group->onAudioCapturePreEncode(pcm.data(), pcm.size(), AudioUtils::Vad::VadResult_t::vrNotUsed);
        });
        return wanted;
    };
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_FALSE(preEncode(quiet));
    }
    ASSERT_TRUE(preEncode(loud));
    rig.feed(group, frame(160, 1), 160, 7);
    // The first quiet frame closes the gate and brings the trailers; the second finds it already
    // closed and must not bring them again.
    EXPECT_FALSE(preEncode(quiet));
    EXPECT_FALSE(preEncode(quiet));
    ASSERT_TRUE(preEncode(loud));
    rig.feed(group, frame(160, 2), 160);
    const auto wire = rig.reader.read(7 + 3 + 1);
    ASSERT_EQ(wire.size(), 11u);
    // The seventh speech packet is the reference for what follows it on the wire.
    const WirePacket lastSpoken = readWire(wire[6]);
    for (size_t i = 7; i < 10; ++i)
    {
        const WirePacket trailer = readWire(wire[i]);
        ASSERT_TRUE(trailer.hasTalker);
        // 12 bytes of RTP header, 4 of extension header and 4 of talker data make 20. The alias is
        // left out of the trailers although the transmission has one, which the mask of 0
        // confirms.
        EXPECT_EQ(wire[i].size(), 12u + 4u + 4u);
        EXPECT_EQ(trailer.talker.flags, RtpUtils::kFlagEndOfTransmission);
        EXPECT_EQ(trailer.talker.mask, 0);
        EXPECT_EQ(trailer.rtp.sequence, static_cast<uint16_t>(lastSpoken.rtp.sequence + 1));
        EXPECT_TRUE(trailer.payload.empty());
    }
    const WirePacket reopened = readWire(wire[10]);
    // Reopening starts a new spurt: the marker is set and the talker header with its alias is
    // back, although as the eighth packet of an unbroken run it would have had none.
    EXPECT_TRUE(reopened.rtp.marker);
    ASSERT_TRUE(reopened.hasTalker);
    EXPECT_EQ(reopened.talker.mask, RtpUtils::kMaskAlias);
    EXPECT_EQ(std::string(reopened.talker.alias.text, 4), "gate");
    rig.end(group);
}

TEST(GroupTransmitWire, MutedFramesAreNotSentAndRestartTheStream)
{
    TxRig rig;
    Group* group = rig.addAndJoin(rig.audioGroup("m"));
    ASSERT_NE(group, nullptr);
    ASSERT_TRUE(rig.begin(group, nlohmann::json{{"muted", true}}));
    EXPECT_TRUE(group->isTxMuted());
    // Starts as true so that the check below fails if the callback never gives its answer.
    bool wanted = true;
    std::vector<short> pcm(320, 100);
    rig.bench.run([&] {
        wanted = group->onAudioCapturePreEncode(pcm.data(), pcm.size(), AudioUtils::Vad::VadResult_t::vrNotUsed);
    });
    EXPECT_FALSE(wanted);
    // The frames are fed although the pre-encode call refused them, which shows that the encoded
    // side drops muted audio on its own.
    rig.feed(group, frame(160, 1), 160, 3);
    EXPECT_TRUE(rig.reader.readAll(50).empty());
    // Three muted frames leave both counters at 1. A receiver therefore sees no gap in the
    // numbering that could look like lost packets.
    EXPECT_EQ(group->getRtpSequence(), 1);
    EXPECT_EQ(group->getRtpTimestamp(), 1u);
    rig.bench.run([&] { group->unmuteTx(); });
    rig.feed(group, frame(160, 2), 160);
    const auto wire = rig.reader.read(1);
    ASSERT_EQ(wire.size(), 1u);
    const WirePacket packet = readWire(wire[0]);
    // The first packet after unmuting opens a spurt, with the marker and the sequence number and
    // timestamp that the muted frames did not use up.
    EXPECT_TRUE(packet.rtp.marker);
    EXPECT_EQ(packet.rtp.sequence, 1);
    EXPECT_EQ(packet.rtp.timestamp, 1u);
    rig.end(group);
}

TEST(GroupTransmitWire, MaximumTransmitTimeEndsTheTransmission)
{
    TxRig rig;
    nlohmann::json g = rig.audioGroup("x");
    g["txAudio"]["maxTxSecs"] = 1;
    Group* group = rig.addAndJoin(g);
    ASSERT_NE(group, nullptr);
    ASSERT_TRUE(rig.begin(group, nlohmann::json::object()));
    std::vector<short> pcm(320, 100);
    auto preEncode = [&] {
        bool wanted = false;
        rig.bench.run([&] {
            wanted = group->onAudioCapturePreEncode(pcm.data(), pcm.size(), AudioUtils::Vad::VadResult_t::vrNotUsed);
        });
        return wanted;
    };
    // The limit is 1000 ms: at 999 the frame is still wanted, and at exactly 1000 the transmission
    // is over. The rig's clock is moved by hand, so both sides of the limit are hit without
    // waiting.
    rig.clockMs += 999;
    EXPECT_TRUE(preEncode());
    rig.clockMs += 1;
    EXPECT_FALSE(preEncode());
    bool allowed = true;
    rig.bench.run([&] { allowed = group->isTxAudioAllowed(); });
    EXPECT_FALSE(allowed);
    EXPECT_TRUE(rig.log.contains("onAudioCapturePreEncode: maximum allowed transmit time reached", ILogger::lWarning));
    // The end of the transmission is notified asynchronously and has to be waited for. The names
    // are collected only afterwards, because the order check needs both events in the list.
    ASSERT_TRUE(patiently([&] { return rig.countOf(group->getId(), "onGroupTxEnded") == 1; }));
    const std::vector<std::string> names = rig.bench.namesFor(group->getId());
    const auto exceeded = std::find(names.begin(), names.end(), "onGroupMaxTxTimeExceeded");
    const auto ended = std::find(names.begin(), names.end(), "onGroupTxEnded");
    ASSERT_NE(exceeded, names.end());
    // Whoever listens must learn the reason before the end, so the time-exceeded event has to have
    // the lower index.
    EXPECT_LT(exceeded - names.begin(), ended - names.begin());
    EXPECT_FALSE(group->isTransmitting());
}

TEST(GroupTransmitWire, RangersAheadOfTheFirstPacketAfterAnIdlePeriod)
{
    TxRig rig;
    nlohmann::json g = rig.audioGroup("r");
    g["rangerPackets"] = {{"hangTimerSecs", 11}, {"count", 5}};
    g["txAudio"]["trailingHeaderBurst"] = 0;
    Group* group = rig.addAndJoin(g);
    ASSERT_NE(group, nullptr);
    ASSERT_TRUE(rig.begin(group, nlohmann::json::object()));
    // The datagrams of a send: the rangers expected and the packets, then whatever else comes in quiet.
    auto rangersBefore = [&](size_t packets, size_t expectedRangers) {
        // Waits for the expected number and then for 80 ms of quiet, so that surplus rangers are
        // counted too. With packets 2 and expectedRangers 5 it reads at least up to seven
        // datagrams.
        const auto wire = rig.reader.readThenQuiet(expectedRangers + packets, 80);
        size_t rangers = 0;
        for (const auto& datagram : wire)
        {
            rangers += std::string(datagram.begin(), datagram.end()) == "275RR";
        }
        // Whatever is not a ranger must be one of the fed packets, so the two counts together have
        // to explain the whole read.
        EXPECT_EQ(wire.size(), rangers + packets);
        if (rangers > 0)
        {
            EXPECT_EQ(std::string(wire[0].begin(), wire[0].end()), "275RR");
        }
        return rangers;
    };
    rig.feed(group, frame(160, 1), 160, 2);
    EXPECT_EQ(rangersBefore(2, 5), 5u) << "the first send after joining";
    // 10 s is below the 11 s hang time, so this send goes out alone. The later move of 11 s meets
    // the limit exactly, and that already counts as idle.
    rig.clockMs += 10000;
    rig.feed(group, frame(160, 2), 160);
    EXPECT_EQ(rangersBefore(1, 0), 0u) << "10 s idle";
    rig.clockMs += 11000;
    rig.feed(group, frame(160, 3), 160);
    EXPECT_EQ(rangersBefore(1, 5), 5u) << "11 s idle";
    rig.end(group);
}

TEST(GroupTransmitWire, FullLossImpairmentSendsNothing)
{
    TxRig rig;
    nlohmann::json g = rig.audioGroup("l");
    g["txImpairment"] = {{"applicationPercentage", 100}, {"lossPercentage", 100}};
    Group* group = rig.addAndJoin(g);
    ASSERT_NE(group, nullptr);
    ASSERT_TRUE(rig.begin(group, nlohmann::json::object()));
    rig.feed(group, frame(160, 1), 160, 5);
    rig.end(group);
    EXPECT_TRUE(rig.reader.readAll(50).empty());
    // The five speech packets and the five trailers each log one drop, which gives 10: trailers
    // pass through the impairment like speech does.
    EXPECT_EQ(rig.log.count("enforced tx loss impairment - dropping packet", ILogger::lWarning), 10u);
}

TEST(GroupTransmitWire, EncryptedDatagramsDecryptWithThePassword)
{
    const char* password = "00112233445566778899aabbccddeeff";
    TxRig rig;
    nlohmann::json g = rig.audioGroup("e");
    g["cryptoPassword"] = password;
    Group* group = rig.addAndJoin(g);
    ASSERT_NE(group, nullptr);
    ASSERT_TRUE(rig.begin(group, nlohmann::json{{"alias", "secret"}}));
    rig.feed(group, frame(160, 4), 160, 2);
    rig.end(group);
    const auto wire = rig.reader.read(2 + 5);
    ASSERT_EQ(wire.size(), 7u);
    std::unique_ptr<uint8_t[]> key;
    // The password is turned into the key by the derivation function, since AES-256 takes a key of
    // 256 bits and not the hex text itself.
    ASSERT_TRUE(Crypto::aesKeyFromPasswordhexString(password, key));
    auto decryptor = Crypto::newDecryptor(Crypto::Transformer::aAes256Cbc, key.get(), 256);
    ASSERT_NE(decryptor, nullptr);
    for (size_t i = 0; i < wire.size(); ++i)
    {
        SCOPED_TRACE(i);
        // Fails only if a datagram can be read without decryption, with a talker header and the
        // fed frame both in the clear.
        EXPECT_FALSE(readWire(wire[i]).hasTalker && readWire(wire[i]).payload == frame(160, 4));
        std::vector<uint8_t> plain(wire[i].size());
        // CBC output is no longer than its input, so a buffer of the datagram's size is enough.
        // The returned length must exceed the 12 bytes of the RTP header, and the resize below
        // cuts the buffer to it before parsing.
        const size_t n = decryptor->transform(wire[i].data(), wire[i].size(), 0, plain.data());
        ASSERT_GT(n, 12u);
        plain.resize(n);
        const WirePacket packet = readWire(plain);
        ASSERT_TRUE(packet.ok);
        if (i < 2)
        {
            EXPECT_EQ(packet.payload, frame(160, 4));
            ASSERT_TRUE(packet.hasTalker);
            EXPECT_EQ(std::string(packet.talker.alias.text, 6), "secret");
        }
        else
        {
            EXPECT_EQ(packet.talker.flags, RtpUtils::kFlagEndOfTransmission);
        }
    }
}

TEST(GroupTransmitWire, CaptureFileHoldsWhatWasSent)
{
    TxRig rig;
    nlohmann::json g = rig.audioGroup("cap");
    g["txCapture"] = {{"enabled", true}};
    Group* group = rig.addAndJoin(g);
    ASSERT_NE(group, nullptr);
    const std::string path = group->getCaptureDirectory() + "/tx.pcap";
    ASSERT_TRUE(rig.begin(group, nlohmann::json{{"alias", "pcap"}}));
    rig.feed(group, frame(160, 9), 160, 3);
    rig.end(group);
    const auto wire = rig.reader.read(3 + 5);
    ASSERT_EQ(wire.size(), 8u);
    // The file is read only after leaving: a record not yet written out would end the parse early
    // and leave fewer records than datagrams.
    rig.bench.run([&] { group->leave(false); });

    // Classic pcap: a global header, then per record 16 bytes of record header and the frame, whose
    // Ethernet, IPv4 and UDP headers (42 bytes) precede the datagram.
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<uint8_t>> records;
    size_t at = PCapper::kGlobalHeaderSize;
    while (at + 16 <= bytes.size())
    {
        // The captured length is at offset 8 of the record header, low byte first. A 20-byte
        // trailer gives 62, stored as 3E 00 00 00, and moves at by 16 + 62 = 78. The top byte is
        // widened before the shift because a value above 127 would not fit an int.
        const size_t length =
            bytes[at + 8] | (bytes[at + 9] << 8) | (bytes[at + 10] << 16) | (static_cast<size_t>(bytes[at + 11]) << 24);
        ASSERT_LE(at + 16 + length, bytes.size());
        // Without the 42 bytes of network headers the start of the copied range would lie behind
        // its end.
        ASSERT_GE(length, 42u);
        records.emplace_back(bytes.begin() + static_cast<long>(at + 16 + 42),
                             bytes.begin() + static_cast<long>(at + 16 + length));
        at += 16 + length;
    }
    EXPECT_EQ(records, wire);

    // The comparison with the wire is already done here, so a machine without tshark skips just
    // the second opinion on the file format.
    if (std::system("command -v tshark >/dev/null 2>&1") != 0)
    {
        GTEST_SKIP() << "tshark is not installed";
    }
    const std::string out = rig.bench.scratch.path() + "/tshark.txt";
    // The -d option makes tshark decode UDP port 999 as RTP. It then prints one line per packet
    // with the chosen fields separated by tabs.
    const std::string command = "tshark -r '" + path +
                                "' -d udp.port==999,rtp -T fields -e rtp.seq -e rtp.ext.profile -e rtp.ext.len > '" +
                                out + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream file(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
    {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 8u);
    const WirePacket first = readWire(wire[0]);
    EXPECT_EQ(lines[0], std::to_string(first.rtp.sequence) + "\t0x0778\t" + std::to_string(first.rtp.extensionWords));
}

// Eight frames arrive at once and may leave no faster than one per 60 ms tick. The test looks at
// the group in the middle of this, then ends the transmission and expects the remaining frames, in
// order, ahead of the trailers.
TEST(GroupTransmitWire, SmoothingSendsOnePacketPerTickAndEndFlushesTheRest)
{
    TxRig rig;
    Group* group = rig.addAndJoin(rig.audioGroup("s"));
    ASSERT_NE(group, nullptr);
    // A registrant of the same timer counts its ticks beside the group.
    struct Counter : IHighResTimerNotification
    {
        void onHighResTimerPreTick(uint64_t, uint64_t) override
        {}
        void onHighResTimerTick(uint64_t, uint64_t) override
        {
            ++ticks;
        }
        void onHighResTimerPostTick(uint64_t, uint64_t) override
        {}
        void onAddHighResTimerReference() override
        {}
        void onReleaseHighResTimerReference() override
        {}
        uint64_t ticks = 0;
    } counter;
    // 60 ms in nanoseconds, the same period as the 60.0 ms framing given to begin, so that the
    // counter's ticks can be compared with those of the group.
    const uint64_t periodNs = 60000000;
    rig.bench.engine.registerForCoreTimer(&counter, periodNs);
    ASSERT_TRUE(rig.begin(group, nlohmann::json::object(), 0, 8, 60.0));
    const int frames = 8;
    uint64_t ticksAtFeed = 0;
    rig.bench.run([&] {
        // The tick count is taken in the same run as the feeding, so the ticks counted later are
        // those since the frames were queued.
        ticksAtFeed = counter.ticks;
        for (int n = 0; n < frames; ++n)
        {
            const auto payload = frame(160, n);
            group->onEncodedAudioCaptured(payload.data(), payload.size(), 160, AudioUtils::Vad::VadResult_t::vrNotUsed);
        }
    });
    EXPECT_TRUE(group->isSmoothingTimerRunning());
    ASSERT_TRUE(patiently([&] {
        bool some = false;
        rig.bench.run([&] { some = group->getTxTrafficCounter().packets >= 2; });
        return some;
    }));
    uint64_t sent = 0;
    uint64_t ticks = 0;
    size_t queued = 0;
    // Packets, ticks and queue length are read in one run so that they describe the same moment; a
    // tick between separate reads could break the sum of 8.
    rig.bench.run([&] {
        sent = group->getTxTrafficCounter().packets;
        ticks = counter.ticks - ticksAtFeed;
        queued = group->getSmoothingQueueLength();
    });
    EXPECT_LE(sent, ticks);
    EXPECT_EQ(sent + queued, static_cast<uint64_t>(frames));
    size_t queuedAtEnd = 0;
    rig.bench.run([&] {
        // Read in the same run as endTx, since a tick in between would send a packet and make the
        // flushed count below too high. With two packets sent, 6 + 5 = 11 would be flushed.
        queuedAtEnd = group->getSmoothingQueueLength();
        group->endTx(2);
    });
    EXPECT_FALSE(group->isSmoothingTimerRunning());
    EXPECT_EQ(group->getSmoothingQueueLength(), 0u);
    EXPECT_TRUE(rig.log.contains("stopping tx smoothing timer at 60.000000 ms", ILogger::lDebug));
    const auto wire = rig.reader.read(frames + 5);
    ASSERT_EQ(wire.size(), static_cast<size_t>(frames + 5));
    for (int n = 0; n < frames; ++n)
    {
        EXPECT_EQ(readWire(wire[static_cast<size_t>(n)]).payload, frame(160, n));
    }
    // Whatever was still queued at the end went out at once, trailers included.
    EXPECT_TRUE(rig.log.contains("flushed " + std::to_string(queuedAtEnd + 5) + " packets to the network"));
    // The counter lives on this function's stack, so it has to be unregistered before it goes out
    // of scope, or a tick would call a destroyed object.
    rig.bench.engine.unregisterFromHigResTimer(&counter, periodNs);
    rig.bench.drain();
}

TEST(GroupTransmitWire, LeavingWhileTransmittingLetsTheTrailersOut)
{
    TxRig rig;
    Group* group = rig.addAndJoin(rig.audioGroup("lv"));
    ASSERT_NE(group, nullptr);
    ASSERT_TRUE(rig.begin(group, nlohmann::json::object()));
    // A loaded machine may not run the socket's sender within the usual 50 ms.
    rig.bench.run([&] { group->setLeaveFlushWaitMs(30000); });
    rig.feed(group, frame(160, 1), 160, 2);
    // The transmission is not ended first: leaving has to end it and get the five trailers out,
    // which makes 2 + 5 datagrams.
    rig.bench.run([&] { group->leave(true); });
    EXPECT_FALSE(rig.log.contains("leave exceeded wait time"));
    const auto wire = rig.reader.read(2 + 5);
    ASSERT_EQ(wire.size(), 7u);
    EXPECT_EQ(readWire(wire.back()).talker.flags, RtpUtils::kFlagEndOfTransmission);
}

TEST(GroupTransmitWire, VirtualMicrophoneRun)
{
    TxRig rig;
    nlohmann::json g = rig.audioGroup("v");
    // Without smoothing the captured frames go out as they are encoded, and no timer is involved.
    g["txAudio"]["enableSmoothing"] = false;
    Group* group = rig.addAndJoin(g);
    ASSERT_NE(group, nullptr);
    bool started = false;
    rig.bench.run([&] {
        // Nothing is fed in this test: the frames come from the group's own capture. The state is
        // checked in the same run as the start, before anything else can change it.
        started = group->beginTxAdvanced(nlohmann::json{{"alias", "mic"}}.dump().c_str()) && group->isTransmitting();
    });
    ASSERT_TRUE(started);
    const auto wire = rig.reader.read(12);
    rig.end(group);
    ASSERT_EQ(wire.size(), 12u);
    const WirePacket first = readWire(wire[0]);
    EXPECT_TRUE(first.rtp.marker);
    EXPECT_EQ(first.rtp.payloadType, 0);
    // Compared with the first packet, not with fixed numbers: packet i lies i sequence numbers and
    // 160 * i timestamp units after it, so packet 11 is at +1760.
    for (size_t i = 1; i < wire.size(); ++i)
    {
        const WirePacket packet = readWire(wire[i]);
        EXPECT_EQ(packet.rtp.sequence, static_cast<uint16_t>(first.rtp.sequence + i));
        EXPECT_EQ(packet.rtp.timestamp, first.rtp.timestamp + 160u * static_cast<uint32_t>(i));
        EXPECT_EQ(packet.payload.size(), 160u);
        EXPECT_FALSE(packet.rtp.marker);
    }
}

// Transmissions begun and ended over and over while the microphone captures and smoothing ticks.
TEST(GroupTransmitWire, CyclesWhileCapturingAndSmoothing)
{
    TxRig rig;
    Group* group = rig.addAndJoin(rig.audioGroup("cy"));
    ASSERT_NE(group, nullptr);
    std::atomic<bool> stop{false};
    // Reads and discards while the cycles run, so datagrams do not pile up in the reader. The
    // checks at the end therefore look at the group's state and not at the wire.
    std::thread drainer([&] {
        while (!stop.load())
        {
            rig.reader.readAll(5);
        }
    });
    for (int i = 0; i < 10; ++i)
    {
        bool started = false;
        rig.bench.run([&] { started = group->beginTxAdvanced("{}"); });
        ASSERT_TRUE(started);
        // 30 ms is only one or two frames at 20 ms framing, so each transmission is ended shortly
        // after its audio has begun to flow.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        rig.end(group);
    }
    rig.bench.run([&] { group->leave(true); });
    // The drainer is stopped after the group has left, so it also takes the datagrams sent while
    // leaving, and it must be joined before the rig goes away.
    stop = true;
    drainer.join();
    EXPECT_FALSE(group->isTransmitting());
    EXPECT_EQ(group->getSmoothingQueueLength(), 0u);
}

} // namespace
