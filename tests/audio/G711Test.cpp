#include "audio/codecs/G711.h"
#include "audio/codecs/libg711/g711.h"

#include "CodecTestSupport.h"
#include "Signals.h"

#include <gtest/gtest.h>

#include <string>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

namespace {

// The library's load handler builds the tables; the test program is not that library, so it builds
// them the same way, in the same order, before any test runs.
class G711TablesEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        pcm16_alaw_tableinit();
        pcm16_ulaw_tableinit();
        alaw_pcm16_tableinit();
        ulaw_pcm16_tableinit();
    }
};

const ::testing::Environment* const g_tablesEnvironment =
    ::testing::AddGlobalTestEnvironment(new G711TablesEnvironment);

// Reference decoders straight from G.711's code layout: sign bit, three segment bits, four step bits.
// A-law codes travel with their even bits inverted; the decision value of step s in segment 0 is
// (2s + 1) half-steps of 16, in segment n > 0 it is (2(16 + s) + 1) half-steps of 2^(n+3).
int referenceAlaw(uint8_t code)
{
    const int c = code ^ 0x55;
    const bool positive = (c & 0x80) != 0;
    const int segment = (c >> 4) & 7;
    const int step = c & 0x0F;
    const int magnitude = segment == 0 ? 16 * step + 8 : (2 * (16 + step) + 1) << (segment + 2);
    return positive ? magnitude : -magnitude;
}

// µ-law codes travel with every bit inverted; the magnitude on the 14-bit scale is
// ((2s + 33) << segment) - 33, four times that on the 16-bit scale; the sign bit set means negative.
int referenceUlaw(uint8_t code)
{
    const int c = ~code & 0xFF;
    const bool negative = (c & 0x80) != 0;
    const int segment = (c >> 4) & 7;
    const int step = c & 0x0F;
    const int magnitude = 4 * (((2 * step + 33) << segment) - 33);
    return negative ? -magnitude : magnitude;
}

// Reference coders: find the segment whose range holds the magnitude by walking the segment bases,
// then the step within it.
uint8_t referenceEncodeUlaw(int sample)
{
    int value = sample >> 2; // 14-bit
    const bool negative = value < 0;
    int magnitude = negative ? -value : value;
    if (magnitude > 8159)
    {
        magnitude = 8159;
    }
    magnitude += 33; // segment n now covers [2^(n+5), 2^(n+6))
    int code;
    if (magnitude >= (1 << 13))
    {
        code = 0x7F;
    }
    else
    {
        int segment = 0;
        while (magnitude >= (1 << (segment + 6)))
        {
            ++segment;
        }
        const int step = (magnitude - (1 << (segment + 5))) >> (segment + 1);
        code = (segment << 4) | step;
    }
    return static_cast<uint8_t>(negative ? code ^ 0x7F : code ^ 0xFF);
}

uint8_t referenceEncodeAlaw(int sample)
{
    int value = sample >> 3; // 13-bit
    const bool negative = value < 0;
    const int magnitude = negative ? ~value : value; // one's complement of negative values
    int code;
    if (magnitude >= (1 << 12))
    {
        code = 0x7F;
    }
    else if (magnitude < 32)
    {
        code = magnitude >> 1; // segments 0 and 1 share the step size 2
    }
    else
    {
        int segment = 1;
        while (magnitude >= (1 << (segment + 5)))
        {
            ++segment;
        }
        const int step = (magnitude - (1 << (segment + 4))) >> segment;
        code = (segment << 4) | step;
    }
    return static_cast<uint8_t>(negative ? code ^ 0x55 : code ^ 0xD5);
}

TEST(G711Library, EveryCodeDecodesToTheStandardValue)
{
    for (int code = 0; code < 256; ++code)
    {
        const auto c = static_cast<uint8_t>(code);
        EXPECT_EQ(alaw2linear(c), referenceAlaw(c)) << "A-law code " << code;
        EXPECT_EQ(ulaw2linear(c), referenceUlaw(c)) << "µ-law code " << code;
        EXPECT_EQ(alaw_to_linear[code], referenceAlaw(c));
        EXPECT_EQ(ulaw_to_linear[code], referenceUlaw(c));
    }
}

TEST(G711Library, EverySampleCodesLikeTheReferenceCoder)
{
    for (int sample = -32768; sample <= 32767; ++sample)
    {
        ASSERT_EQ(linear2ulaw(sample), referenceEncodeUlaw(sample)) << "sample " << sample;
        ASSERT_EQ(linear2alaw(sample), referenceEncodeAlaw(sample)) << "sample " << sample;
        const auto index = static_cast<uint16_t>(static_cast<int16_t>(sample));
        ASSERT_EQ(linear_to_ulaw[index], referenceEncodeUlaw(sample));
        ASSERT_EQ(linear_to_alaw[index], referenceEncodeAlaw(sample));
    }
}

TEST(G711Library, DecodedCodesCodeBackToThemselves)
{
    for (int code = 0; code < 256; ++code)
    {
        const auto c = static_cast<uint8_t>(code);
        EXPECT_EQ(linear2alaw(alaw2linear(c)), c) << "A-law code " << code;
        // µ-law 0x7F is negative zero, which codes back as positive zero.
        const uint8_t expected = code == 0x7F ? 0xFF : c;
        EXPECT_EQ(linear2ulaw(ulaw2linear(c)), expected) << "µ-law code " << code;
    }
}

TEST(G711Library, KnownValues)
{
    EXPECT_EQ(linear2ulaw(0), 0xFF);
    EXPECT_EQ(linear2alaw(0), 0xD5);
    EXPECT_EQ(ulaw2linear(0xFF), 0);
    EXPECT_EQ(alaw2linear(0xD5), 8);
    // Full scale takes the largest code of each sign.
    EXPECT_EQ(linear2ulaw(32767), 0x80);
    EXPECT_EQ(linear2ulaw(-32768), 0x00);
    EXPECT_EQ(linear2alaw(32767), 0xAA);
    EXPECT_EQ(linear2alaw(-32768), 0x2A);
}

TEST(G711Library, BulkFunctionsAgreeWithPerSampleCoding)
{
    std::vector<int16_t> pcm;
    for (int sample = -32768; sample <= 32767; sample += 7)
    {
        pcm.push_back(static_cast<int16_t>(sample));
    }
    const int count = static_cast<int>(pcm.size());
    std::vector<uint8_t> ulaw(pcm.size()), alaw(pcm.size());
    pcm16_to_ulaw(count, pcm.data(), ulaw.data());
    pcm16_to_alaw(count, pcm.data(), alaw.data());
    for (size_t i = 0; i < pcm.size(); ++i)
    {
        ASSERT_EQ(ulaw[i], linear2ulaw(pcm[i]));
        ASSERT_EQ(alaw[i], linear2alaw(pcm[i]));
    }

    std::vector<uint8_t> codes(256);
    for (int code = 0; code < 256; ++code)
    {
        codes[code] = static_cast<uint8_t>(code);
    }
    std::vector<int16_t> fromUlaw(256), fromAlaw(256);
    ulaw_to_pcm16(256, codes.data(), fromUlaw.data());
    alaw_to_pcm16(256, codes.data(), fromAlaw.data());
    for (int code = 0; code < 256; ++code)
    {
        EXPECT_EQ(fromUlaw[code], ulaw2linear(codes[code]));
        EXPECT_EQ(fromAlaw[code], alaw2linear(codes[code]));
    }
}

TEST(G711Library, CountZeroOrNegativeWritesNothing)
{
    const int16_t pcm[2] = {1000, -1000};
    uint8_t out[2] = {0x11, 0x22};
    pcm16_to_ulaw(0, pcm, out);
    pcm16_to_alaw(-1, pcm, out);
    EXPECT_EQ(out[0], 0x11);
    EXPECT_EQ(out[1], 0x22);
    int16_t samples[2] = {7, 9};
    ulaw_to_pcm16(0, out, samples);
    alaw_to_pcm16(-5, out, samples);
    EXPECT_EQ(samples[0], 7);
    EXPECT_EQ(samples[1], 9);
}

TEST(G711Codec, SilenceCodesToTheZeroCodes)
{
    const short zeros[160] = {};
    for (auto [type, code, decoded] : {std::tuple<G711Base::Type, uint8_t, short>{G711Base::tUlaw, 0xFF, 0},
                                       std::tuple<G711Base::Type, uint8_t, short>{G711Base::tAlaw, 0xD5, 8}})
    {
        G711Encoder encoder(type);
        CodecTest::setUpAsFactory(encoder, 8000, 1);
        ASSERT_TRUE(encoder.start());
        encoder.feed(zeros, 160, AudioUtils::Vad::VadResult_t{});
        uint8_t out[IEncoder::kMaxEncodedBytes];
        size_t samples = 0;
        ASSERT_EQ(encoder.extract(out, &samples), 160u);
        EXPECT_TRUE(std::all_of(out, out + 160, [code = code](uint8_t b) { return b == code; }));

        G711Decoder decoder(type);
        CodecTest::setUpAsFactory(decoder, 8000, 1);
        ASSERT_TRUE(decoder.start());
        short pcm[160];
        ASSERT_EQ(decoder.decode(out, 160, pcm, 160), 160);
        EXPECT_EQ(pcm[0], decoded);
    }
}

// Our payloads, written as a raw law file, decode with sox exactly as with our decoder.
TEST(G711Codec, SoxDecodesOurPayloadsAsWeDo)
{
    if (!CodecTest::haveTool("sox"))
    {
        GTEST_SKIP() << "sox is not installed";
    }
    const auto speech = TestSignals::speechLike(8000, 1, 1.0, 20000.0);
    for (auto [type, soxType] : {std::pair<G711Base::Type, const char*>{G711Base::tUlaw, "ul"},
                                 std::pair<G711Base::Type, const char*>{G711Base::tAlaw, "al"}})
    {
        G711Encoder encoder(type);
        CodecTest::setUpAsFactory(encoder, 8000, 1);
        ASSERT_TRUE(encoder.start());
        const auto packets = CodecTest::encodeAll(encoder, speech, 160);
        ASSERT_EQ(packets.size(), 50u);
        std::vector<uint8_t> law;
        for (const auto& packet : packets)
        {
            law.insert(law.end(), packet.bytes.begin(), packet.bytes.end());
        }
        G711Decoder decoder(type);
        CodecTest::setUpAsFactory(decoder, 8000, 1);
        ASSERT_TRUE(decoder.start());
        const auto ours = CodecTest::decodeAll(decoder, packets);

        CodecTest::TempFile in(".raw");
        CodecTest::TempFile out(".raw");
        CodecTest::writeFile(in.path(), law.data(), law.size());
        const std::string command = std::string("sox -t ") + soxType + " -r 8000 -c 1 " + in.path() +
                                    " -t raw -e signed-integer -b 16 -L -r 8000 -c 1 " + out.path() + " 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        EXPECT_EQ(CodecTest::readSamples(out.path()), ours) << soxType;
    }
}

} // namespace
