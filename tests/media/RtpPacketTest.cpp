/*
 * Follows one RTP packet from loaded datagram to decoded samples, back to the pool and through
 * encryption. A hand-built datagram goes in with loadFrom, decodeToPcm passes its payload to a
 * fake decoder that returns a chosen count, and the tests then check the read position, the
 * remaining count and the storage held. Packet objects are decoded repeatedly or recycled on
 * purpose, so that state left from the previous use would show. The last test writes a built
 * packet to a capture file and compares tshark's reading of it with the values put in.
 */
#include "media/RtpPacket.h"
#include "audio/codecs/IDecoder.h"
#include "media/RtpUtils.h"
#include "runtime/PCapper.h"
#include "runtime/ThreadsafeObjectPool.h"
#include "security/Transformer.h"
#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> packetBytes(IPooledPacket& packet)
{
    return std::vector<uint8_t>(packet.getBuffer(), packet.getBuffer() + packet.getSize());
}

// Answers a set result, writing min(result, capacity) samples of a ramp, and records what it was given.
class FakeDecoder : public IDecoder
{
public:
    explicit FakeDecoder(int32_t result) : m_result(result)
    {}
    bool start() override
    {
        return true;
    }
    void stop() override
    {}
    int getImplementationSamplingRate() override
    {
        return 16000;
    }
    int getImplementationChannels() override
    {
        return 2;
    }
    int32_t decode(const uint8_t* payload, size_t length, short* pcm, size_t capacity) override
    {
        ++calls;
        // Copies the payload, so the test can compare it without depending on the packet's buffer.
        seen.assign(payload, payload + length);
        seenCapacity = capacity;
        // A result above the capacity is returned unchanged while only capacity samples are
        // written, so 50000 leaves the capping to decodeToPcm. Zero and negative results write
        // nothing.
        const size_t written = m_result > 0 ? std::min(static_cast<size_t>(m_result), capacity) : 0;
        for (size_t i = 0; i < written; ++i)
        {
            // Sample i holds i, so a value tells its position: after trimming 30 samples the first
            // one left reads 30.
            pcm[i] = static_cast<short>(i);
        }
        return m_result;
    }

    int calls = 0;
    std::vector<uint8_t> seen;
    size_t seenCapacity = 0;

private:
    int32_t m_result;
};

// Builds a version 2 header with payload type 0, sequence 1, timestamp 2 and SSRC 3, then the
// payload. With padding, the first byte 0xA0 sets the padding bit and three bytes follow whose
// last one counts all three, so {7, 8} gives 12 + 2 + 3 = 17 bytes ending in 0, 0, 3.
std::vector<uint8_t> rtpWithPayload(const std::vector<uint8_t>& payload, bool padded = false)
{
    const uint8_t header[12] = {static_cast<uint8_t>(padded ? 0xA0 : 0x80), 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
    std::vector<uint8_t> out(12 + payload.size() + (padded ? 3 : 0), 0);
    std::copy(header, header + 12, out.begin());
    std::copy(payload.begin(), payload.end(), out.begin() + 12);
    if (padded)
    {
        out.back() = 3;
    }
    return out;
}

TEST(RtpPacket, LoadFromRefusesShortDatagrams)
{
    RtpPacket packet;
    const std::vector<uint8_t> good = rtpWithPayload({1, 2});
    ASSERT_TRUE(packet.loadFrom(good.data(), good.size()));
    // One byte short of the 12-byte fixed header.
    EXPECT_FALSE(packet.loadFrom(good.data(), 11));
    EXPECT_FALSE(packet.loadFrom(nullptr, 20));
    EXPECT_EQ(packetBytes(packet), good); // unchanged
}

TEST(RtpPacket, DecodeToPcmTable)
{
    // calls tells whether the decoder is reached at all; samples is the count expected after a
    // negative result has become 0 and a large one has been capped.
    struct Case
    {
        const char* name;
        std::vector<uint8_t> datagram;
        int32_t decoderResult;
        int calls;
        size_t samples;
        std::vector<uint8_t> payloadSeen;
    };
    // The last two datagrams still load, because loadFrom does not judge the version or the
    // padding; decodeToPcm refuses them before the decoder is called. 0x40 is version 1, and the
    // padding bit of 0xA0 comes with a final count of 0, although padding must count at least its
    // own byte.
    const std::vector<Case> cases = {
        {"Decoded", rtpWithPayload({1, 2, 3}), 160, 1, 160, {1, 2, 3}},
        {"NegativeIsEmpty", rtpWithPayload({1, 2, 3}), -5, 1, 0, {1, 2, 3}},
        {"OverLargeIsCapped", rtpWithPayload({4}), 50000, 1, RtpPacket::kPcmCapacitySamples, {4}},
        {"PaddingNotHandedOver", rtpWithPayload({7, 8}, true), 10, 1, 10, {7, 8}},
        {"NotRtpNotDecoded", std::vector<uint8_t>{0x40, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 9}, 10, 0, 0, {}},
        {"BadPaddingNotDecoded", std::vector<uint8_t>{0xA0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 9, 0}, 10, 0, 0, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RtpPacket packet;
        ASSERT_TRUE(packet.loadFrom(c.datagram.data(), c.datagram.size()));
        FakeDecoder decoder(c.decoderResult);
        EXPECT_EQ(packet.decodeToPcm(&decoder), c.samples);
        EXPECT_EQ(decoder.calls, c.calls);
        // A decoder that was not called has recorded nothing to compare.
        if (c.calls > 0)
        {
            EXPECT_EQ(decoder.seen, c.payloadSeen);
            EXPECT_EQ(decoder.seenCapacity, RtpPacket::kPcmCapacitySamples);
        }
        EXPECT_EQ(packet.getPcmCount(), c.samples);
        EXPECT_EQ(packet.getPcmRemaining(), c.samples);
        // Without samples there may be no storage behind the read position, so it is not
        // dereferenced.
        if (c.samples > 0)
        {
            EXPECT_EQ(packet.getPcmReadPosition()[0], 0);
        }
    }
    RtpPacket packet;
    const std::vector<uint8_t> datagram = rtpWithPayload({1});
    ASSERT_TRUE(packet.loadFrom(datagram.data(), datagram.size()));
    EXPECT_EQ(packet.decodeToPcm(nullptr), 0u);
}

TEST(RtpPacket, TrimAndReuseKeepTheInvariant)
{
    RtpPacket packet;
    const std::vector<uint8_t> datagram = rtpWithPayload({1, 2});
    ASSERT_TRUE(packet.loadFrom(datagram.data(), datagram.size()));
    FakeDecoder decoder(100);
    ASSERT_EQ(packet.decodeToPcm(&decoder), 100u);
    // Remembers the start of the PCM area, so later pointer comparisons show both how far trimming
    // moved and whether a new decode reused the same area.
    const int16_t* start = packet.getPcmReadPosition();
    EXPECT_EQ(packet.trimPcmBuffer(30), 30u);
    EXPECT_EQ(packet.getPcmReadPosition(), start + 30);
    EXPECT_EQ(packet.getPcmReadPosition()[0], 30);
    EXPECT_EQ(packet.getPcmRemaining(), 70u);
    EXPECT_EQ(packet.trimPcmBuffer(500), 70u); // more than remains: what remains
    EXPECT_EQ(packet.getPcmReadPosition(), start + 100);
    EXPECT_EQ(packet.getPcmRemaining(), 0u);
    EXPECT_EQ(packet.trimPcmBuffer(1), 0u);

    // A failed decode after a good one describes an empty decode at the start of the storage.
    FakeDecoder failing(-1);
    EXPECT_EQ(packet.decodeToPcm(&failing), 0u);
    EXPECT_EQ(packet.getPcmReadPosition(), start);
    EXPECT_EQ(packet.getPcmRemaining(), 0u);
    EXPECT_EQ(packet.getPcmCount(), 0u);

    ASSERT_EQ(packet.decodeToPcm(&decoder), 100u);
    EXPECT_EQ(packet.getPcmReadPosition(), start); // the storage is kept
    // initForUse clears the counts although the 100 samples were not consumed, so nothing of the
    // former use is left to trim.
    packet.initForUse();
    EXPECT_EQ(packet.getPcmCount(), 0u);
    EXPECT_EQ(packet.getPcmRemaining(), 0u);
    EXPECT_EQ(packet.trimPcmBuffer(5), 0u);
}

// A packet keeps only what its decodes produced; on its way back to the pool it sheds a PCM area above
// 4096 samples and datagram storage above 8192 bytes, and keeps smaller ones for the next use.
TEST(RtpPacket, PcmAreaFitsTheResultAndLargeStorageGoesBackWithThePacket)
{
    // Each step inherits the storage the step before it left, because the pool hands out the same
    // packet. One row's capacityAfterReturn is thus the starting capacity of the next, and moving
    // a row changes what its neighbours should expect.
    struct Step
    {
        const char* name;
        size_t payloadBytes;
        int32_t decoded;
        size_t capacityAfterDecode;
        size_t capacityAfterReturn;
        bool datagramKept;
    };
    const std::vector<Step> steps = {
        {"first decode makes an area of the result", 4, 640, 640, 640, true},
        {"smaller result reuses it", 4, 1, 640, 640, true},
        {"larger result grows it", 4, 4096, 4096, 4096, true},
        {"above 4096 is given back", 4, 4097, 4097, 0, true},
        {"a capped result is the scratch size", 4, 50000, RtpPacket::kPcmCapacitySamples, 0, true},
        {"large datagram storage is given back", 9000, 10, 10, 10, false},
        {"nothing decoded leaves the area alone", 4, -1, 10, 10, true},
    };
    ThreadsafeObjectPool<RtpPacket> pool;
    // The counter belongs to the class and not to one packet, so other tests may have raised it
    // already; the difference is what counts.
    const uint64_t areasBefore = RtpPacket::getPcmAreaAllocations();
    uint64_t areasMade = 0;
    size_t lastCapacity = 0;
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.name);
        auto* packet = static_cast<RtpPacket*>(pool.allocatePooledObject());
        EXPECT_EQ(pool.createdCount(), 1u);
        const std::vector<uint8_t> datagram = rtpWithPayload(std::vector<uint8_t>(step.payloadBytes, 1));
        ASSERT_TRUE(packet->loadFrom(datagram.data(), datagram.size()));
        FakeDecoder decoder(step.decoded);
        const size_t expected = step.decoded <= 0 ? 0 : std::min<size_t>(step.decoded, RtpPacket::kPcmCapacitySamples);
        ASSERT_EQ(packet->decodeToPcm(&decoder), expected);
        EXPECT_EQ(decoder.seenCapacity, RtpPacket::kPcmCapacitySamples);
        EXPECT_EQ(packet->getPcmCapacity(), step.capacityAfterDecode);
        if (expected > 0)
        {
            // The last ramp value shows that the samples reach to the end of the result, not just
            // its start.
            EXPECT_EQ(packet->getPcmReadPosition()[expected - 1], static_cast<int16_t>(expected - 1));
        }
        // An area is made when the capacity rises above what the last step left. The steps go from
        // 0 to 640, 640 to 4096, 4096 to 4097, 0 to the scratch size and 0 to 10, so five are
        // expected.
        areasMade += step.capacityAfterDecode > lastCapacity ? 1 : 0;
        packet->release();
        // The pool keeps the released object alive, so what it still holds can be read here.
        EXPECT_EQ(packet->getPcmCapacity(), step.capacityAfterReturn);
        // What remains after the object itself and its PCM area is the datagram storage. The small
        // steps hold 12 + 4 = 16 bytes; 12 + 9000 = 9012 exceeds 8192 and leaves 0.
        EXPECT_EQ(packet->getHeldBytes() - sizeof(RtpPacket) - step.capacityAfterReturn * sizeof(int16_t),
                  step.datagramKept ? datagram.size() : 0u);
        lastCapacity = step.capacityAfterReturn;
    }
    EXPECT_EQ(RtpPacket::getPcmAreaAllocations() - areasBefore, areasMade);
}

TEST(RtpPacket, EncryptRoundTrips)
{
    uint8_t key[32];
    for (size_t i = 0; i < sizeof(key); ++i)
    {
        key[i] = static_cast<uint8_t>(i * 3);
    }
    for (auto algorithm : {Crypto::Transformer::aAes256Cbc, Crypto::Transformer::aChaCha20})
    {
        SCOPED_TRACE(static_cast<int>(algorithm));
        auto encryptor = Crypto::newEncryptor(algorithm, key, 256);
        auto decryptor = Crypto::newDecryptor(algorithm, key, 256);
        ASSERT_TRUE(encryptor && decryptor);
        std::vector<uint8_t> payload(160);
        for (size_t i = 0; i < payload.size(); ++i)
        {
            payload[i] = static_cast<uint8_t>(i);
        }
        const std::vector<uint8_t> clear = rtpWithPayload(payload);
        RtpPacket packet;
        ASSERT_TRUE(packet.loadFrom(clear.data(), clear.size()));
        SmartBuffer<uint8_t> scratch;
        // encrypt replaces the packet's bytes with the transformer's result. The direction depends
        // on the transformer alone: given the decryptor further down, the same call restores the
        // clear datagram.
        ASSERT_TRUE(packet.encrypt(encryptor.get(), &scratch));
        EXPECT_NE(packetBytes(packet), clear);
        // For this datagram of 12 + 160 = 172 bytes the scratch buffer must hold at least 204,
        // which is 32 more than the input.
        EXPECT_GE(scratch.capacity(), clear.size() + 32);

        RtpPacket received;
        ASSERT_TRUE(received.loadFrom(packet.getBuffer(), packet.getSize()));
        ASSERT_TRUE(received.encrypt(decryptor.get(), &scratch));
        EXPECT_EQ(packetBytes(received), clear);

        // Nothing to transform with: false, the datagram unchanged.
        EXPECT_FALSE(received.encrypt(nullptr, &scratch));
        EXPECT_EQ(packetBytes(received), clear);
    }
}

// A written packet in a capture file, decoded by tshark as RTP on the capture's UDP port.
TEST(RtpPacket, TsharkReadsTheWrittenPacket)
{
    const char* const tshark = "/usr/bin/tshark";
    // Both programs are needed: tshark itself, and timeout to bound its run.
    if (::access(tshark, X_OK) != 0 || std::system("command -v timeout >/dev/null 2>&1") != 0)
    {
        GTEST_SKIP() << "tshark is not installed";
    }
    uint8_t extension[47];
    _VocadeAlias_t alias;
    std::memset(alias.text, ' ', 16);
    std::memcpy(alias.text, "Echo", 4);
    _VocadeNodeId_t node{};
    node.bytes[0] = 0x42;
    const size_t extensionLength = RtpUtils::buildVocadeHeader(0, 1, 0x0F, extension, &alias, &node, 9, 77);
    const std::vector<uint8_t> payload(160, 0xD5);
    RtpPacket packet;
    ASSERT_TRUE(packet.buildSkeleton(extension, extensionLength, payload.data(), payload.size()));
    ASSERT_TRUE(packet.buildHeader(8, true, 0x11223344, 4321, 123456, extension, extensionLength, 0x0778));

    ScratchDirectory directory;
    const std::string path = directory.path() + "/rtp.pcap";
    {
        // The inner scope ends the capper's life before tshark opens the file.
        PCapper capper;
        ASSERT_TRUE(capper.open(path.c_str(), true, 0));
        capper.writeRecord(packet.getBuffer(), packet.getSize());
    }
    const std::string command = std::string("timeout 60 ") + tshark + " -n -r '" + path +
                                "' -d udp.port==999,rtp -T fields -E separator=, -e rtp.version -e rtp.marker"
                                " -e rtp.p_type -e rtp.seq -e rtp.timestamp -e rtp.ssrc -e rtp.ext.profile"
                                " -e rtp.ext.len 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string output;
    char chunk[512];
    size_t got = 0;
    // Reads to the end before pclose, so tshark cannot block on a full pipe, and keeps the text
    // for the failure message.
    while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0)
    {
        output.append(chunk, got);
    }
    // A nonzero status covers a failure of tshark as well as a run cut off by timeout.
    ASSERT_EQ(0, ::pclose(pipe)) << output;
    // The final 11 is the extension length in words of four bytes: 4 + 16 + 16 + 2 + 4 = 42 bytes,
    // padded to 44.
    EXPECT_EQ(output, "2,1,8,4321,123456,0x11223344,0x0778,11\n");
}
} // namespace
