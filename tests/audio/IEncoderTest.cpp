/*
 * Checks how the PCM and G.711 encoders gather samples into packets. Samples go in through feed()
 * in pieces of any size, and each extract() gives at most one packet, once the engine-side cache
 * holds a whole framing's worth; G.711 also converts to 8000 Hz mono on the way. Tables cover
 * framings that make packets and framings that are refused, and single tests cover the largest
 * packets, the cache operations, the settings and a framing changed after start. The helpers build
 * encoders that are already started and a ramp as input.
 */
#include "audio/codecs/G711.h"
#include "audio/codecs/Pcm.h"

#include "CodecTestSupport.h"
#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

namespace {

enum class SampleCodec
{
    Pcm,
    Ulaw,
    Alaw
};

std::unique_ptr<IEncoder> makeSampleEncoder(SampleCodec codec)
{
    switch (codec)
    {
    case SampleCodec::Pcm:
        return std::make_unique<PcmEncoder>();
    case SampleCodec::Ulaw:
        return std::make_unique<G711Encoder>(G711Base::tUlaw);
    case SampleCodec::Alaw:
        return std::make_unique<G711Encoder>(G711Base::tAlaw);
    }
    // Reached only by a value that is none of the enumerators.
    return nullptr;
}

std::unique_ptr<IEncoder> startedSampleEncoder(SampleCodec codec, int rate, int channels, uint16_t framing)
{
    auto encoder = makeSampleEncoder(codec);
    CodecTest::setUpAsFactory(*encoder, rate, channels);
    encoder->setFramingMs(framing);
    encoder->setBlockCount(0);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and would not compile in a
    // function that returns one.
    EXPECT_TRUE(encoder->start());
    return encoder;
}

std::vector<short> ramp(size_t count)
{
    std::vector<short> pcm(count);
    for (size_t i = 0; i < count; ++i)
    {
        // The subtraction wraps in size_t and the cast restores the sign: i = 0 gives -10000, i =
        // 270 gives -10, and i = 541 starts over at -9983. The values repeat only after 20000
        // samples.
        pcm[i] = static_cast<short>((i * 37) % 20000 - 10000);
    }
    return pcm;
}

struct PacketRow
{
    int rate;
    int channels;
    SampleCodec codec;
    uint16_t framing;
    // Engine-side samples per packet, then what one packet is and reports.
    size_t packetSamples;
    size_t bytes;
    // Counted after conversion: G.711 from 16000 Hz stereo takes in 640 samples and reports 160,
    // while PCM reports what it took in.
    size_t reported;
};

void PrintTo(const PacketRow& row, std::ostream* os)
{
    *os << row.rate << " Hz x" << row.channels << " codec " << static_cast<int>(row.codec) << " " << row.framing
        << " ms";
}

class EncoderPackets : public ::testing::TestWithParam<PacketRow>
{
};

TEST_P(EncoderPackets, OneShortThenWholeThenTwoAtOnce)
{
    const PacketRow row = GetParam();
    // Declared before the encoder, so it is there for messages from start() and outlives the
    // encoder.
    CapturedLog log;
    auto encoder = startedSampleEncoder(row.codec, row.rate, row.channels, row.framing);
    std::vector<uint8_t> out(IEncoder::kMaxEncodedBytes);
    size_t samples = 99;

    // PCM is sent in the engine-side format; G.711 needs no conversion only at 8000 Hz mono.
    const bool converts = row.codec != SampleCodec::Pcm && (row.rate != 8000 || row.channels != 1);
    if (converts)
    {
        // The converter's delay makes the first conversion after start come back short: no packet yet,
        // and what came back waits for the next one.
        const auto first = ramp(row.packetSamples);
        encoder->feed(first.data(), first.size(), AudioUtils::Vad::VadResult_t{});
        EXPECT_EQ(encoder->extract(out.data(), &samples), 0u);
        EXPECT_EQ(samples, 0u);
        // The engine-side samples are used up even though no packet came out.
        EXPECT_EQ(encoder->getCachedSampleCount(), 0u);
    }

    const auto pcm = ramp(3 * row.packetSamples);
    // One sample short of a packet: nothing is converted yet and all of it stays in the cache.
    encoder->feed(pcm.data(), row.packetSamples - 1, AudioUtils::Vad::VadResult_t{});
    // Set again, so that the 0 below must come from this call.
    samples = 99;
    EXPECT_EQ(encoder->extract(out.data(), &samples), 0u);
    EXPECT_EQ(samples, 0u);
    EXPECT_EQ(encoder->getCachedSampleCount(), row.packetSamples - 1);

    encoder->feed(pcm.data() + row.packetSamples - 1, 1, AudioUtils::Vad::VadResult_t{});
    EXPECT_EQ(encoder->extract(out.data(), &samples), row.bytes);
    EXPECT_EQ(samples, row.reported);
    EXPECT_EQ(encoder->getCachedSampleCount(), 0u);
    if (row.codec == SampleCodec::Pcm)
    {
        // The packet was fed in two pieces, so equality also shows that they were joined in order.
        EXPECT_EQ(0, std::memcmp(out.data(), pcm.data(), row.bytes));
    }

    encoder->feed(pcm.data() + row.packetSamples, 2 * row.packetSamples, AudioUtils::Vad::VadResult_t{});
    // One call gives one packet even with two waiting; the third call finds nothing.
    EXPECT_EQ(encoder->extract(out.data(), &samples), row.bytes);
    EXPECT_EQ(encoder->extract(out.data(), &samples), row.bytes);
    EXPECT_EQ(samples, row.reported);
    EXPECT_EQ(encoder->extract(out.data(), &samples), 0u);
    EXPECT_EQ(samples, 0u);
    EXPECT_FALSE(log.contains("input discarded"));
}

// Samples per packet are rate times channels times framing: 16000 x 2 x 0.020 is 640, or 1280
// bytes of PCM. G.711 at 48000 Hz stereo takes 1920 samples and shrinks them twelvefold, 6 for the
// rate and 2 for the channels, to 160 bytes.
INSTANTIATE_TEST_SUITE_P(Formats, EncoderPackets,
                         ::testing::Values(PacketRow{8000, 1, SampleCodec::Pcm, 20, 160, 320, 160},
                                           PacketRow{16000, 2, SampleCodec::Pcm, 20, 640, 1280, 640},
                                           PacketRow{16000, 2, SampleCodec::Pcm, 60, 1920, 3840, 1920},
                                           PacketRow{8000, 1, SampleCodec::Ulaw, 20, 160, 160, 160},
                                           PacketRow{8000, 1, SampleCodec::Alaw, 40, 320, 320, 320},
                                           PacketRow{16000, 2, SampleCodec::Ulaw, 20, 640, 160, 160},
                                           PacketRow{16000, 2, SampleCodec::Alaw, 20, 640, 160, 160},
                                           PacketRow{16000, 1, SampleCodec::Alaw, 60, 960, 480, 480},
                                           PacketRow{48000, 2, SampleCodec::Ulaw, 20, 1920, 160, 160}));

struct RefusalRow
{
    int rate;
    int channels;
    SampleCodec codec;
    uint16_t framing;
};

void PrintTo(const RefusalRow& row, std::ostream* os)
{
    *os << row.rate << " Hz x" << row.channels << " codec " << static_cast<int>(row.codec) << " " << row.framing
        << " ms";
}

class EncoderRefusal : public ::testing::TestWithParam<RefusalRow>
{
};

// Framing 0 can never make a packet, and some framings make packets larger than the output area:
// either way nothing is kept (the cache cannot grow while capture runs) and the refusal is logged once.
TEST_P(EncoderRefusal, KeepsNothingAndLogsOnce)
{
    const RefusalRow row = GetParam();
    CapturedLog log;
    auto encoder = startedSampleEncoder(row.codec, row.rate, row.channels, row.framing);
    const auto pcm = ramp(20000);
    // The fill covers the whole area and 16 bytes behind it, so a refused packet written even in
    // part would show.
    std::vector<uint8_t> out(IEncoder::kMaxEncodedBytes + 16, 0x5A);
    for (int i = 0; i < 5; ++i)
    {
        encoder->feed(pcm.data(), pcm.size(), AudioUtils::Vad::VadResult_t{});
        size_t samples = 7;
        EXPECT_EQ(encoder->extract(out.data(), &samples), 0u);
        EXPECT_EQ(samples, 0u);
        EXPECT_EQ(encoder->getCachedSampleCount(), 0u);
    }
    // One message for five rounds; an error per round would flood the log during capture.
    EXPECT_EQ(log.count("input discarded", ILogger::lError), 1u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x5A; }));
}

// At 1030 ms, 16000 Hz stereo PCM would need 65,920 bytes, and at 8180 ms µ-law would need 65,440.
// The framings 10 ms below these, 1020 and 8170, are the ones that LargestPacketsThatFitAreMade
// expects to work.
INSTANTIATE_TEST_SUITE_P(
    Framings, EncoderRefusal,
    ::testing::Values(RefusalRow{16000, 2, SampleCodec::Pcm, 0}, RefusalRow{8000, 1, SampleCodec::Ulaw, 0},
                      RefusalRow{16000, 2, SampleCodec::Alaw, 0}, RefusalRow{16000, 2, SampleCodec::Pcm, 5},
                      RefusalRow{16000, 2, SampleCodec::Pcm, 1030}, RefusalRow{16000, 2, SampleCodec::Pcm, 2000},
                      RefusalRow{8000, 1, SampleCodec::Ulaw, 8180}, RefusalRow{16000, 2, SampleCodec::Alaw, 8200}));

TEST(EncoderRefusal, LargestPacketsThatFitAreMade)
{
    // With a group's headers, each is a datagram of at most 65,507 bytes.
    auto pcmEncoder = startedSampleEncoder(SampleCodec::Pcm, 16000, 2, 1020);
    auto g711 = startedSampleEncoder(SampleCodec::Ulaw, 8000, 1, 8170);
    const auto pcm = ramp(65360);
    std::vector<uint8_t> out(IEncoder::kMaxEncodedBytes);
    size_t samples = 0;
    // 1020 ms at 16000 Hz stereo is 32,640 samples, twice that in bytes; 8170 ms of µ-law at 8000
    // Hz mono is 65,360 samples of one byte.
    pcmEncoder->feed(pcm.data(), 32640, AudioUtils::Vad::VadResult_t{});
    EXPECT_EQ(pcmEncoder->extract(out.data(), &samples), 65280u);
    g711->feed(pcm.data(), 65360, AudioUtils::Vad::VadResult_t{});
    EXPECT_EQ(g711->extract(out.data(), &samples), 65360u);
}

TEST(EncoderCache, ResetAndShiftCache)
{
    // A packet is 160 samples here, so the 100 fed at a time stay in the cache.
    auto encoder = startedSampleEncoder(SampleCodec::Pcm, 8000, 1, 20);
    const auto pcm = ramp(100);
    encoder->feed(pcm.data(), 100, AudioUtils::Vad::VadResult_t{});
    encoder->reset();
    EXPECT_EQ(encoder->getCachedSampleCount(), 0u);

    encoder->feed(pcm.data(), 100, AudioUtils::Vad::VadResult_t{});
    encoder->shiftCache(30);
    EXPECT_EQ(encoder->getCachedSampleCount(), 70u);
    // What remains moved to the front: the next packet starts with sample 30.
    encoder->feed(pcm.data(), 90, AudioUtils::Vad::VadResult_t{});
    std::vector<uint8_t> out(IEncoder::kMaxEncodedBytes);
    size_t samples = 0;
    // The 70 samples left and the 90 new ones make exactly one packet of 160.
    ASSERT_EQ(encoder->extract(out.data(), &samples), 320u);
    short first = 0;
    // Copied out because the byte buffer is not an array of short and should not be read through
    // such a pointer.
    std::memcpy(&first, out.data(), sizeof(first));
    EXPECT_EQ(first, pcm[30]);

    encoder->feed(pcm.data(), 10, AudioUtils::Vad::VadResult_t{});
    // Shifting by more than the 10 samples held empties the cache instead of running past its end;
    // shifting an empty cache leaves it empty.
    encoder->shiftCache(1000);
    EXPECT_EQ(encoder->getCachedSampleCount(), 0u);
    encoder->shiftCache(5);
    EXPECT_EQ(encoder->getCachedSampleCount(), 0u);
}

TEST(EncoderSettings, ConstructedValuesAndAccessors)
{
    for (SampleCodec codec : {SampleCodec::Pcm, SampleCodec::Ulaw, SampleCodec::Alaw})
    {
        // Neither set up nor started: these values come from construction alone.
        auto encoder = makeSampleEncoder(codec);
        EXPECT_EQ(encoder->getFramingMs(), 20);
        EXPECT_EQ(encoder->getRtpTsMultiplier(), 8);
        EXPECT_EQ(encoder->getMsPerBuffer(), 20);
        encoder->setFramingMs(40);
        encoder->setBlockCount(3);
        EXPECT_EQ(encoder->getFramingMs(), 40);
        EXPECT_EQ(encoder->getBlockCount(), 3);
        // The smoothing follows the framing just set, not the 20 ms from construction.
        EXPECT_DOUBLE_EQ(encoder->getSmoothingTxMs(), 40.0);
    }
    G711Encoder g711(G711Base::tUlaw);
    // Fixed without any setup, whereas PCM below takes on the format it is given.
    EXPECT_EQ(g711.getImplementationSamplingRate(), 8000);
    EXPECT_EQ(g711.getImplementationChannels(), 1);
    PcmEncoder pcm;
    CodecTest::setUpAsFactory(pcm, 16000, 2);
    EXPECT_EQ(pcm.getImplementationSamplingRate(), 16000);
    EXPECT_EQ(pcm.getImplementationChannels(), 2);
}

} // namespace

namespace {

// A framing set after start gets a conversion sized for its packets, so packets keep coming.
TEST(EncoderSettings, FramingChangedAfterStart)
{
    auto encoder = startedSampleEncoder(SampleCodec::Alaw, 16000, 2, 20);
    encoder->setFramingMs(40);
    // 40 ms at 16000 Hz stereo is 1280 samples, so this is input for exactly four packets.
    const auto pcm = ramp(1280 * 4);
    encoder->feed(pcm.data(), pcm.size(), AudioUtils::Vad::VadResult_t{});
    std::vector<uint8_t> out(IEncoder::kMaxEncodedBytes);
    size_t samples = 0;
    size_t packets = 0;
    for (int i = 0; i < 4; ++i)
    {
        const size_t bytes = encoder->extract(out.data(), &samples);
        // The loop counts packets rather than stopping at the first 0, because the call that runs
        // into the delay gives nothing while later calls do.
        if (bytes != 0)
        {
            EXPECT_EQ(bytes, 320u);
            ++packets;
        }
    }
    // The new conversion delays its first packet: what it held back waits for the next one.
    EXPECT_EQ(packets, 3u);
    // All 5120 samples were taken in, though only three packets came out; the shortfall sits
    // behind the conversion, not in this cache.
    EXPECT_EQ(encoder->getCachedSampleCount(), 0u);
}

} // namespace
