// Codec 2 against the bare library: payloads, decodes, sizes and the format rules.
#include "audio/codecs/Codec2.h"

#include "CodecTestSupport.h"
#include "Signals.h"
#include "support/CapturingLogger.h"

#include <codec2/codec2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Checks the project's Codec 2 encoder and decoder against the codec2 library called directly, and
// against its command line tools when they are installed. Encoded packets are compared bit by bit:
// the tests pack the library's frames with their own bit writer and cut off leading bits that
// cannot be predicted. Decoded audio is compared only by length, envelope and level. The encoder
// helper leaves start() to the caller, so that a test can check its result, while the decoder
// helper starts the decoder itself.
struct Codec2Deleter
{
    void operator()(CODEC2* state) const
    {
        codec2_destroy(state);
    }
};
using Codec2Ptr = std::unique_ptr<CODEC2, Codec2Deleter>;

// The test's own bit writer: most significant bit first, no padding between frames.
class BitString
{
public:
    // Takes the first `bits` bits of a buffer and ignores the rest, so a frame's padding bits
    // never reach the joined string. After one 52-bit frame the string is 7 bytes long with four
    // free bits at its end, and the next frame's first bit lands in those.
    void append(const uint8_t* bytes, size_t bits)
    {
        for (size_t i = 0; i < bits; ++i)
        {
            // A byte is opened only when a bit needs it, already zeroed. That gives back() an
            // element to work on and leaves unused low bits at zero.
            if (m_bits % 8 == 0)
            {
                m_bytes.push_back(0);
            }
            if ((bytes[i / 8] >> (7 - i % 8)) & 1)
            {
                m_bytes.back() = static_cast<uint8_t>(m_bytes.back() | (0x80 >> (m_bits % 8)));
            }
            ++m_bits;
        }
    }
    const std::vector<uint8_t>& bytes() const
    {
        return m_bytes;
    }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_bits = 0;
};

struct Rate
{
    // Given to the project's codec, while `mode` creates the bare library's state that it is
    // compared with.
    int32_t bitRate;
    int mode;
    int ms;
    // Bits that carry data, before rounding up to bytes: 1300 bit/s over 40 ms is 52 bits, though
    // the library stores such a frame in 7 bytes.
    int bits;
};
// The last row is the odd one: 1000 bit/s is expected to behave exactly like mode 2400, with 48
// bits every 20 ms.
const Rate kRates[] = {
    {3200, CODEC2_MODE_3200, 20, 64}, {2400, CODEC2_MODE_2400, 20, 48}, {1600, CODEC2_MODE_1600, 40, 64},
    {1400, CODEC2_MODE_1400, 40, 56}, {1300, CODEC2_MODE_1300, 40, 52}, {1200, CODEC2_MODE_1200, 40, 48},
    {700, CODEC2_MODE_700C, 40, 28},  {450, CODEC2_MODE_450, 40, 18},   {1000, CODEC2_MODE_2400, 20, 48}};

// The bits of a packet from bit skip on, repacked most significant bit first.
std::vector<uint8_t> bitsFrom(const std::vector<uint8_t>& bytes, size_t skip)
{
    BitString rest;
    for (size_t bit = skip; bit < bytes.size() * 8; ++bit)
    {
        // append reads from the top bit down, so the single bit is moved to the top of its byte.
        // With skip 18, the first bit comes from byte 2 after a shift by 5 and becomes the top bit
        // of the result.
        const uint8_t one = static_cast<uint8_t>(((bytes[bit / 8] >> (7 - bit % 8)) & 1) << 7);
        rest.append(&one, 1);
    }
    return rest.bytes();
}

// The installed library's 450 bit/s encoder leaves part of its state uninitialised until its first frame
// is done, so that frame's bits differ between two fresh encoders (not only ours against the library's).
// From the second frame on they agree bit for bit; the first frame is judged by its decoded audio.
size_t undecidedLeadingBits(int mode, int frameBits)
{
    return mode == CODEC2_MODE_450 ? static_cast<size_t>(frameBits) : 0;
}

// The library's synthesis draws random phases from a generator of its own that no caller can reset,
// so two decodings of the same frames differ in phase: same length, same 10 ms envelope and level.
void expectSameSynthesis(const std::vector<short>& ours, const std::vector<short>& reference)
{
    // This leaves only the helper, not the calling test. It must come first, because the loop
    // below reads both signals using the length of ours.
    ASSERT_EQ(ours.size(), reference.size());
    std::vector<short> a;
    std::vector<short> b;
    // At 8000 Hz, 80 samples are 10 ms. A shorter rest at the end is left out of the envelope but
    // still counts in the level check.
    for (size_t at = 0; at + 80 <= ours.size(); at += 80)
    {
        a.push_back(static_cast<short>(TestSignals::rms(ours.data() + at, 80)));
        b.push_back(static_cast<short>(TestSignals::rms(reference.data() + at, 80)));
    }
    // With a largest lag of 0 nothing is shifted, so a delay between the two decodings counts
    // against them. Normalised correlation ignores overall loudness, which is why the level is
    // checked separately.
    EXPECT_GE(CodecTest::align(b, a, 0).correlation, 0.95);
    EXPECT_NEAR(CodecTest::levelDb(reference, ours, 0), 0.0, 1.0);
}

std::unique_ptr<Codec2Encoder> startedCodec2Encoder(int32_t bitRate, uint16_t blockCount, int rate = 8000,
                                                    int channels = 1)
{
    auto encoder = std::make_unique<Codec2Encoder>(bitRate);
    CodecTest::setUpAsFactory(*encoder, rate, channels);
    encoder->setBlockCount(blockCount);
    return encoder;
}

std::unique_ptr<Codec2Decoder> startedCodec2Decoder(int32_t bitRate, int rate = 8000, int channels = 1)
{
    auto decoder = std::make_unique<Codec2Decoder>(bitRate);
    CodecTest::setUpAsFactory(*decoder, rate, channels);
    EXPECT_TRUE(decoder->start());
    return decoder;
}

TEST(Codec2, MatchesTheBareLibraryAtEveryRateAndBlockCount)
{
    const std::vector<short> pcm = TestSignals::speechLike(8000, 1, 0.64, 12000);
    for (const Rate& rate : kRates)
    {
        // Block count 0 must act as 1 and log a warning; the other two counts must not log it.
        for (uint16_t blockCount : {1, 4, 0})
        {
            SCOPED_TRACE(std::to_string(rate.bitRate) + " bit/s, block count " + std::to_string(blockCount));
            CapturedLog log;
            auto encoder = startedCodec2Encoder(rate.bitRate, blockCount);
            ASSERT_TRUE(encoder->start());
            const size_t frames = blockCount == 0 ? 1 : blockCount;
            EXPECT_EQ(log.contains("codec2 encoder block count is invalid, defaulting to 1", ILogger::lWarning),
                      blockCount == 0);
            EXPECT_EQ(encoder->getBitsPerFrame(), rate.bits);
            EXPECT_EQ(encoder->getFramingMs(), frames * rate.ms);
            EXPECT_EQ(encoder->getRtpTsMultiplier(), 8);
            // Feeds of 160 samples are shorter than a 40 ms frame of 320, so the encoder has to
            // gather input across feeds. Four such frames take eight feeds.
            const auto packets = CodecTest::encodeAll(*encoder, pcm, 160);

            // One library encoder serves all packets in order, because each frame's bits depend on
            // the state left by the frames before it.
            Codec2Ptr bare(codec2_create(rate.mode));
            ASSERT_NE(bare, nullptr);
            const size_t frameSamples = static_cast<size_t>(codec2_samples_per_frame(bare.get()));
            ASSERT_EQ(frameSamples * 1000 / 8000, static_cast<size_t>(rate.ms));
            const size_t packetSamples = frames * frameSamples;
            // Rounds down: samples that do not fill a last packet stay in the encoder, as nothing
            // flushes it here.
            ASSERT_EQ(packets.size(), pcm.size() / packetSamples);
            std::vector<std::vector<uint8_t>> bareFrames;
            for (size_t p = 0; p < packets.size(); ++p)
            {
                BitString joined;
                for (size_t f = 0; f < frames; ++f)
                {
                    // The frame is copied because codec2_encode takes a pointer to non-const
                    // samples.
                    std::vector<short> input(pcm.begin() + static_cast<long>(p * packetSamples + f * frameSamples),
                                             pcm.begin() +
                                                 static_cast<long>(p * packetSamples + (f + 1) * frameSamples));
                    std::vector<uint8_t> frame(static_cast<size_t>(codec2_bytes_per_frame(bare.get())));
                    codec2_encode(bare.get(), frame.data(), input.data());
                    joined.append(frame.data(), static_cast<size_t>(rate.bits));
                    bareFrames.push_back(frame);
                }
                // Only packet 0 holds the encoder's first frame. At 450 bit/s with four blocks, 18
                // of its 72 bits are skipped and the other three frames are still compared.
                const size_t skip = p == 0 ? undecidedLeadingBits(rate.mode, rate.bits) : 0;
                ASSERT_EQ(packets[p].bytes.size(), joined.bytes().size()) << "packet " << p;
                ASSERT_EQ(bitsFrom(packets[p].bytes, skip), bitsFrom(joined.bytes(), skip)) << "packet " << p;
                EXPECT_EQ(packets[p].samples, packetSamples);
            }
            Codec2Ptr bareDecoder(codec2_create(rate.mode));
            std::vector<short> bareDecoded;
            // The library decodes its own byte-aligned frames, while our decoder must first split
            // the joined packets where frames may start in the middle of a byte.
            for (const auto& frame : bareFrames)
            {
                std::vector<short> out(frameSamples);
                codec2_decode(bareDecoder.get(), out.data(), frame.data());
                bareDecoded.insert(bareDecoded.end(), out.begin(), out.end());
            }
            auto decoder = startedCodec2Decoder(rate.bitRate);
            expectSameSynthesis(CodecTest::decodeAll(*decoder, packets), bareDecoded);
        }
    }
}

TEST(Codec2, PacketSizesAndTrailingBits)
{
    const std::vector<short> pcm = TestSignals::speechLike(8000, 1, 0.4, 12000);
    // 1300 bit/s: four 52-bit frames fill 26 bytes; one frame takes 7 bytes and 40 ms.
    auto four = startedCodec2Encoder(1300, 4);
    ASSERT_TRUE(four->start());
    EXPECT_EQ(four->getFramingMs(), 160);
    auto packets = CodecTest::encodeAll(*four, pcm, 160);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets[0].bytes.size(), 26u);
    EXPECT_EQ(packets[0].samples, 1280u);
    auto one = startedCodec2Encoder(1300, 0);
    ASSERT_TRUE(one->start());
    EXPECT_EQ(one->getFramingMs(), 40);
    EXPECT_DOUBLE_EQ(one->getSmoothingTxMs(), 40.0);
    packets = CodecTest::encodeAll(*one, pcm, 160);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets[0].bytes.size(), 7u);

    // 3200 bit/s: two frames and 4 more bits decode two frames; less than a frame decodes nothing.
    auto decoder = startedCodec2Decoder(3200);
    // 17 bytes are 136 bits: two 64-bit frames use 128 and the remaining 8 are ignored, giving 2 ×
    // 160 = 320 samples.
    std::vector<uint8_t> payload(17, 0x5A);
    std::vector<short> area(2000);
    EXPECT_EQ(decoder->decode(payload.data(), payload.size(), area.data(), area.size()), 320);
    EXPECT_EQ(decoder->decode(payload.data(), 7, area.data(), area.size()), 0);
    EXPECT_EQ(decoder->decode(nullptr, 17, area.data(), area.size()), 0);
    // Whole frames only within the capacity, and nothing behind it.
    std::fill(area.begin(), area.end(), short(0x2D2D));
    // A capacity of 250 holds one frame of 160 samples but not the 320 of two, so decoding stops
    // after the first.
    EXPECT_EQ(decoder->decode(payload.data(), payload.size(), area.data(), 250), 160);
    EXPECT_EQ(area[250], 0x2D2D);
    EXPECT_EQ(decoder->getDecodeStatus(), 0u);
}

TEST(Codec2, EncoderRefusesAnotherInternalFormatWhileTheDecoderConverts)
{
    CapturedLog log;
    auto encoder = startedCodec2Encoder(2400, 4, 16000, 2);
    EXPECT_FALSE(encoder->start());
    EXPECT_TRUE(log.contains("codec2 is not yet working with a resampler", ILogger::lFatal));
    // Feeding an encoder that refused to start must do nothing: no packets come out and its cache
    // does not grow.
    const auto packets = CodecTest::encodeAll(*encoder, TestSignals::speechLike(16000, 2, 0.2, 12000), 640);
    EXPECT_TRUE(packets.empty());
    EXPECT_EQ(encoder->getCachedSampleCount(), 0u);

    // Packets made at 8000 Hz mono decode at 16000 Hz stereo: about four samples for each.
    auto source = startedCodec2Encoder(2400, 4);
    ASSERT_TRUE(source->start());
    const auto made = CodecTest::encodeAll(*source, TestSignals::speechLike(8000, 1, 0.64, 12000), 160);
    ASSERT_GE(made.size(), 4u);
    auto decoder = startedCodec2Decoder(2400, 16000, 2);
    const auto decoded = CodecTest::decodeAll(*decoder, made);
    // Each packet holds four frames of 160 samples. Twice the rate and two channels make that four
    // times as many, so four packets give about 10240 samples, give or take 512 for the
    // conversion.
    const double expected = made.size() * 640.0 * 4;
    EXPECT_NEAR(static_cast<double>(decoded.size()), expected, 0.05 * expected);
    EXPECT_EQ(decoded.size() % 2, 0u);
    // Stopping twice is harmless; a stopped decoder decodes nothing.
    decoder->stop();
    decoder->stop();
    std::vector<short> area(4000);
    // This packet was among those decoded above, so the 0 comes from the stop and not from the
    // payload.
    EXPECT_EQ(decoder->decode(made[0].bytes.data(), made[0].bytes.size(), area.data(), area.size()), 0);
}

// Payloads of block count 1 are the frames c2enc writes, and c2dec decodes them as we do.
TEST(Codec2Interop, OutsideToolsAgree)
{
    if (!CodecTest::haveTool("c2enc") || !CodecTest::haveTool("c2dec"))
    {
        GTEST_SKIP() << "codec2 tools not installed";
    }
    const std::vector<short> pcm = TestSignals::speechLike(8000, 1, 0.48, 12000);
    // The tools take a mode name, which is not always the bit rate: 700 goes with "700C".
    for (const auto& [bitRate, mode, modeName] : {std::tuple<int32_t, int, const char*>{3200, CODEC2_MODE_3200, "3200"},
                                                  {1300, CODEC2_MODE_1300, "1300"},
                                                  {700, CODEC2_MODE_700C, "700C"},
                                                  {450, CODEC2_MODE_450, "450"}})
    {
        SCOPED_TRACE(modeName);
        auto encoder = startedCodec2Encoder(bitRate, 1);
        ASSERT_TRUE(encoder->start());
        const auto packets = CodecTest::encodeAll(*encoder, pcm, 160);
        std::vector<uint8_t> ours;
        for (const auto& packet : packets)
        {
            ours.insert(ours.end(), packet.bytes.begin(), packet.bytes.end());
        }
        CodecTest::TempFile raw(".raw");
        CodecTest::TempFile bits(".bit");
        CodecTest::TempFile decoded(".raw");
        CodecTest::writeFile(raw.path(), pcm.data(), pcm.size() * sizeof(short));
        ASSERT_EQ(
            std::system(
                ("c2enc " + std::string(modeName) + " " + raw.path() + " " + bits.path() + " >/dev/null 2>&1").c_str()),
            0);
        // The tool writes whole bytes per frame, as block count 1 packets are.
        const std::vector<uint8_t> theirs = CodecTest::readFile(bits.path());
        ASSERT_EQ(theirs.size(), ours.size());
        ASSERT_FALSE(packets.empty());
        // Skips the whole first packet, padding included: at 450 bit/s an 18-bit frame fills 3
        // bytes, so 24 bits are left out.
        const size_t skip = undecidedLeadingBits(mode, static_cast<int>(packets[0].bytes.size() * 8));
        EXPECT_EQ(bitsFrom(theirs, skip), bitsFrom(ours, skip));
        // Our packets replace the tool's output, so c2dec and our decoder work from the same bits,
        // including a first frame that may differ between encoders.
        CodecTest::writeFile(bits.path(), ours.data(), ours.size());
        ASSERT_EQ(std::system(
                      ("c2dec " + std::string(modeName) + " " + bits.path() + " " + decoded.path() + " >/dev/null 2>&1")
                          .c_str()),
                  0);
        auto decoder = startedCodec2Decoder(bitRate);
        expectSameSynthesis(CodecTest::decodeAll(*decoder, packets), CodecTest::readSamples(decoded.path()));
    }
}

} // namespace
