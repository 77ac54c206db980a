/*
 * Checks that the PCM and G.711 decoders keep within the capacity the caller gives and report how
 * many samples they wrote. A table row names a factory, an engine-side format, a payload length
 * and a capacity; one parameterised test sets the decoder up, starts it, runs any warm-up packets,
 * then decodes once and looks at the result, the status and the guard samples behind the area. Two
 * plain tests add the null payload and the byte order of PCM.
 */
#include "audio/codecs/G711.h"
#include "audio/codecs/Pcm.h"

#include "CodecTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr short kGuard = 0x7A7A;
constexpr size_t kGuardSamples = 64;

struct CapacityRow
{
    std::string name;
    // A factory rather than a decoder, because rows are copied and each test needs a fresh
    // converter.
    std::function<std::unique_ptr<IDecoder>()> make;
    int rate;
    int channels;
    // Payloads of 160 bytes decoded first, so that a converter is past its delay.
    int warmUp;
    size_t length;
    size_t capacity;
    // Expected result; -1 means "more than 0 and at most the capacity".
    int32_t result;
    // The rows expect 2 only where a single byte meets a fresh conversion, and 0 elsewhere.
    uint32_t status;
};

void PrintTo(const CapacityRow& row, std::ostream* os)
{
    *os << row.name;
}

class DecoderCapacity : public ::testing::TestWithParam<CapacityRow>
{
};

// The area is exactly `capacity` samples followed by guard samples that must stay untouched.
TEST_P(DecoderCapacity, WritesAtMostTheCapacity)
{
    const CapacityRow row = GetParam();
    auto decoder = row.make();
    CodecTest::setUpAsFactory(*decoder, row.rate, row.channels);
    ASSERT_TRUE(decoder->start());
    // At least 160 bytes, since the warm-up decodes that many even when the row's own length is
    // shorter.
    std::vector<uint8_t> payload(std::max<size_t>(row.length, 160));
    for (size_t i = 0; i < payload.size(); ++i)
    {
        payload[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    std::vector<short> scratch(40000);
    for (int i = 0; i < row.warmUp; ++i)
    {
        decoder->decode(payload.data(), 160, scratch.data(), scratch.size());
    }
    // With capacity 0 the area is all guard samples, so even one sample written would be found.
    std::vector<short> area(row.capacity + kGuardSamples, kGuard);
    const int32_t result = decoder->decode(payload.data(), row.length, area.data(), row.capacity);
    if (row.result < 0)
    {
        EXPECT_GT(result, 0);
        EXPECT_LE(static_cast<size_t>(result), row.capacity);
    }
    else
    {
        EXPECT_EQ(result, row.result);
    }
    EXPECT_EQ(decoder->getDecodeStatus(), row.status);
    for (size_t i = row.capacity; i < area.size(); ++i)
    {
        ASSERT_EQ(area[i], kGuard) << "guard sample " << i - row.capacity;
    }
}

std::unique_ptr<IDecoder> pcm()
{
    return std::make_unique<PcmDecoder>();
}
std::unique_ptr<IDecoder> ulaw()
{
    return std::make_unique<G711Decoder>(G711Base::tUlaw);
}
std::unique_ptr<IDecoder> alaw()
{
    return std::make_unique<G711Decoder>(G711Base::tAlaw);
}

// PCM takes 2 bytes a sample: 5 bytes give 2 samples and the odd byte is dropped. G.711 takes 1
// byte a sample, and going from 8000 Hz mono to 16000 Hz stereo makes 4 samples of each, so 160
// bytes could fill 640 and a capacity of 639 is one too few. A capacity of 3 cannot hold the 4
// samples of one code, and the row expects 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, DecoderCapacity,
    ::testing::Values(CapacityRow{"PcmFiveBytes", pcm, 8000, 1, 0, 5, 100, 2, 0},
                      CapacityRow{"PcmOddIntoOne", pcm, 16000, 2, 0, 7, 1, 1, 0},
                      CapacityRow{"PcmLongIntoShort", pcm, 16000, 2, 0, 400, 50, 50, 0},
                      CapacityRow{"PcmOneByte", pcm, 16000, 2, 0, 1, 100, 0, 0},
                      CapacityRow{"UlawTwoHundredIntoHundred", ulaw, 8000, 1, 0, 200, 100, 100, 0},
                      CapacityRow{"AlawTwoHundredIntoHundred", alaw, 8000, 1, 0, 200, 100, 100, 0},
                      CapacityRow{"UlawToStereoBelowFourTimes", ulaw, 16000, 2, 3, 200, 500, -1, 0},
                      CapacityRow{"AlawToStereoBelowFourTimes", alaw, 16000, 2, 3, 160, 639, -1, 0},
                      CapacityRow{"UlawToStereoCapacityThree", ulaw, 16000, 2, 3, 160, 3, 0, 0},
                      CapacityRow{"UlawOneByteFreshConversion", ulaw, 16000, 2, 0, 1, 400, 0, 2},
                      CapacityRow{"AlawOneByteFreshConversion", alaw, 16000, 2, 0, 1, 400, 0, 2},
                      CapacityRow{"UlawCapacityZero", ulaw, 8000, 1, 0, 160, 0, 0, 0},
                      CapacityRow{"PcmCapacityZero", pcm, 8000, 1, 0, 160, 0, 0, 0},
                      CapacityRow{"AlawEmpty", alaw, 16000, 2, 0, 0, 400, 0, 0}),
    [](const ::testing::TestParamInfo<CapacityRow>& info) { return info.param.name; });

TEST(DecoderCapacity, NullPayloadDecodesNothing)
{
    PcmDecoder pcmDecoder;
    G711Decoder g711(G711Base::tAlaw);
    // The casts give the braced list one element type, without which the loop would not compile.
    for (IDecoder* decoder : {static_cast<IDecoder*>(&pcmDecoder), static_cast<IDecoder*>(&g711)})
    {
        CodecTest::setUpAsFactory(*decoder, 8000, 1);
        ASSERT_TRUE(decoder->start());
        short area[4] = {kGuard, kGuard, kGuard, kGuard};
        // The length says 100, so only the check for null can give 0 here.
        EXPECT_EQ(decoder->decode(nullptr, 100, area, 4), 0);
        EXPECT_EQ(area[0], kGuard);
    }
}

TEST(PcmDecoder, CopiesSamplesUnchanged)
{
    PcmDecoder decoder;
    CodecTest::setUpAsFactory(decoder, 16000, 2);
    ASSERT_TRUE(decoder.start());
    const short in[4] = {1, -2, 32767, -32768};
    short out[4] = {};
    EXPECT_EQ(decoder.decode(reinterpret_cast<const uint8_t*>(in), sizeof(in), out, 4), 4);
    // The input is the host's own memory layout, so this alone does not fix a byte order; the two
    // explicit bytes below do.
    EXPECT_EQ(0, std::memcmp(in, out, sizeof(in)));
    // Little-endian on the wire.
    const uint8_t wire[2] = {0x34, 0x12};
    EXPECT_EQ(decoder.decode(wire, 2, out, 4), 1);
    EXPECT_EQ(out[0], 0x1234);
}

} // namespace
