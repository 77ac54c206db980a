// MELPe: the rate table, the packet rules, the vocoder's quality on a speech-like signal, and the
// conversion of each sample once.
#include "audio/codecs/Melpe.h"

#include "CodecTestSupport.h"
#include "Signals.h"
#include "audio/Resampler.h"
#include "platform/melpe/MelpeLibrary.h"
#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

// The block count is passed on unchecked and the encoder is returned unstarted, so a caller can
// give an invalid count or change the framing first and then see what start() makes of it.
std::unique_ptr<MelpeEncoder> newEncoder(int32_t bitRate, uint16_t blockCount, int rate = 8000, int channels = 1)
{
    auto encoder = std::make_unique<MelpeEncoder>(bitRate);
    CodecTest::setUpAsFactory(*encoder, rate, channels);
    encoder->setBlockCount(blockCount);
    return encoder;
}

// Returned unstarted, like the encoder. The rate is not checked here, which lets a test pass one
// that start() must refuse.
std::unique_ptr<MelpeDecoder> newDecoder(int32_t bitRate, int rate = 8000, int channels = 1)
{
    auto decoder = std::make_unique<MelpeDecoder>(bitRate);
    CodecTest::setUpAsFactory(*decoder, rate, channels);
    return decoder;
}

TEST(Melpe, RateTable)
{
    // framing is smoothing without its fraction: 22.5 ms reads back as 22 and 67.5 ms as 67.
    struct Case
    {
        int32_t bitRate;
        uint16_t blockCount;
        uint16_t framing;
        double smoothing;
        size_t packetBytes;
    };
    // Durations and sizes scale with the block count: 2400 x3 gives 3 * 22.5 = 67.5 ms and 3 * 7 =
    // 21 bytes. The row with count 0 expects the same figures as 1200 x1, because the encoder
    // falls back to one block.
    const Case cases[] = {{2400, 1, 22, 22.5, 7},  {1200, 1, 67, 67.5, 11}, {600, 1, 90, 90.0, 7},
                          {2400, 3, 67, 67.5, 21}, {1200, 0, 67, 67.5, 11}, {600, 2, 180, 180.0, 14}};
    const std::vector<short> pcm = TestSignals::speechLike(8000, 1, 0.5, 12000);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.bitRate) + " x" + std::to_string(c.blockCount));
        // A fresh log for each row, opened before start(), so that a warning from an earlier row
        // cannot be taken for this one's.
        CapturedLog log;
        auto encoder = newEncoder(c.bitRate, c.blockCount);
        EXPECT_EQ(encoder->getFramingMs(), 0);
        EXPECT_EQ(encoder->getMsPerBuffer(), 50);
        // A framing request made before start() must not survive it: the value read back below
        // comes from the rate and block count, not from this 500.
        encoder->setFramingMs(500);
        ASSERT_TRUE(encoder->start());
        EXPECT_EQ(log.contains("melpe encoder block count is invalid, defaulting to 1", ILogger::lWarning),
                  c.blockCount == 0);
        EXPECT_EQ(encoder->getFramingMs(), c.framing);
        EXPECT_DOUBLE_EQ(encoder->getSmoothingTxMs(), c.smoothing);
        EXPECT_EQ(encoder->getRtpTsMultiplier(), 8);
        const auto packets = CodecTest::encodeAll(*encoder, pcm, 160);
        ASSERT_FALSE(packets.empty());
        const size_t frames = c.blockCount == 0 ? 1 : c.blockCount;
        for (const auto& packet : packets)
        {
            EXPECT_EQ(packet.bytes.size(), c.packetBytes);
            // The feed is 8000 Hz mono, so the count needs no scaling: 600 x2 gives 2 * 720 = 1440
            // samples for a packet.
            EXPECT_EQ(packet.samples, frames * static_cast<size_t>(MelpeShared::samplesOfRate(c.bitRate)));
        }
    }
}

TEST(Melpe, DecoderTakesWholeFrames)
{
    struct Case
    {
        int32_t bitRate;
        size_t length;
        size_t capacity;
        int32_t samples;
    };
    // Leftover bytes are dropped: 15 bytes at 2400 hold two 7-byte frames, hence 2 * 180 = 360
    // samples, and 10 bytes at 1200 are short of one 11-byte frame. With 21 bytes at 2400 there
    // are three frames, but a capacity of 400 holds only two, and 179 is one sample short of a
    // single frame.
    const Case cases[] = {
        {1200, 22, 4000, 1080}, {1200, 10, 4000, 0},  {2400, 15, 4000, 360},
        {600, 7, 4000, 720},    {600, 13, 4000, 720}, {2400, 21, 400, 360}, // capacity: whole frames that fit
        {2400, 7, 179, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.bitRate) + " " + std::to_string(c.length) + " bytes");
        auto decoder = newDecoder(c.bitRate);
        ASSERT_TRUE(decoder->start());
        std::vector<uint8_t> payload(c.length, 0xC3);
        // Eight marker samples beyond the capacity reveal a decoder that writes past the limit it
        // was given.
        std::vector<short> area(c.capacity + 8, 0x2D2D);
        EXPECT_EQ(decoder->decode(payload.data(), payload.size(), area.data(), c.capacity), c.samples);
        EXPECT_TRUE(
            std::all_of(area.begin() + static_cast<long>(c.capacity), area.end(), [](short s) { return s == 0x2D2D; }));
        // A short payload or a small buffer is not reported as a decode error; the status stays 0
        // even where no samples come out.
        EXPECT_EQ(decoder->getDecodeStatus(), 0u);
    }
}

TEST(Melpe, RateOffTheTableDoesNotStart)
{
    CapturedLog log;
    auto encoder = newEncoder(1000, 1);
    EXPECT_FALSE(encoder->start());
    auto decoder = newDecoder(1000);
    EXPECT_FALSE(decoder->start());
    EXPECT_TRUE(log.contains("melpe bit rate 1000 is not supported", ILogger::lError));
    // Nothing is kept and nothing is decoded.
    const std::vector<short> pcm(8000, 1000);
    EXPECT_TRUE(CodecTest::encodeAll(*encoder, pcm, 160).empty());
    EXPECT_EQ(encoder->getCachedSampleCount(), 0u);
    std::vector<short> area(4000);
    // 22 bytes would be two whole frames at 1200, so the zero below is not owed to a payload that
    // is too short.
    const std::vector<uint8_t> payload(22, 1);
    EXPECT_EQ(decoder->decode(payload.data(), payload.size(), area.data(), area.size()), 0);
    // stop() has to be tolerated after a failed start, and again when repeated.
    encoder->stop();
    encoder->stop();
}

TEST(Melpe, AnnouncesTheStandIn)
{
    // Once per process: whichever test starts a MELPe codec first sees it; this one can only check
    // that starting again does not repeat it.
    CapturedLog log;
    auto decoder = newDecoder(2400);
    ASSERT_TRUE(decoder->start());
    auto again = newDecoder(2400);
    ASSERT_TRUE(again->start());
    EXPECT_LE(log.count("does not interoperate with MELPe devices"), 1u);
}

// ---- quality ----

constexpr double kMelpePi = 3.14159265358979323846;

// The fundamental of TestSignals::speechLike at time t.
double trueF0(double t)
{
    // Swings between 120 and 160 Hz, with t in seconds. It must follow the generator's formula, or
    // the pitch share in measure() falls with no change in the codec.
    return 140.0 + 20.0 * std::sin(2.0 * kMelpePi * 0.7 * t);
}

// One RMS value per block. Blocks that run past the end count as 0.0, so the result always has the
// requested length, which correlation() relies on when it indexes both vectors by the first one's
// size.
std::vector<double> envelope(const std::vector<short>& mono, size_t from, size_t block, size_t blocks)
{
    std::vector<double> out;
    for (size_t b = 0; b < blocks; ++b)
    {
        const size_t at = from + b * block;
        out.push_back(at + block <= mono.size() ? TestSignals::rms(mono.data() + at, block) : 0.0);
    }
    return out;
}

// Pearson correlation of two vectors of equal length. Means and scale cancel out, so a decoder
// that is merely too quiet still scores high; levelDb covers that separately. A flat input has no
// variance and gives 0.0 instead of a division by zero.
double correlation(const std::vector<double>& a, const std::vector<double>& b)
{
    double ma = 0, mb = 0;
    for (size_t i = 0; i < a.size(); ++i)
    {
        ma += a[i];
        mb += b[i];
    }
    ma /= a.size();
    mb /= b.size();
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < a.size(); ++i)
    {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

// The pitch of a mono window by normalised autocorrelation, preferring the shortest strong period.
double pitchOf(const short* x, size_t n, int rate)
{
    // The search spans 400 down to 50 Hz, which is lags 20 to 160 at 8000 Hz. The array reaches
    // index maxLag + 1 because the peak test below looks at the right-hand neighbour of the last
    // lag.
    const int minLag = rate / 400;
    const int maxLag = rate / 50;
    std::vector<double> c(static_cast<size_t>(maxLag) + 2, 0.0);
    for (int lag = minLag; lag <= maxLag + 1; ++lag)
    {
        double xy = 0, xx = 0, yy = 0;
        // Longer lags leave fewer products, so each sum is divided by the energy of the two
        // stretches actually compared; otherwise long periods would score lower just for their
        // length.
        for (size_t i = static_cast<size_t>(lag); i < n; ++i)
        {
            xy += static_cast<double>(x[i]) * x[i - lag];
            xx += static_cast<double>(x[i]) * x[i];
            yy += static_cast<double>(x[i - lag]) * x[i - lag];
        }
        c[static_cast<size_t>(lag)] = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
    }
    double best = 0;
    for (int lag = minLag; lag <= maxLag; ++lag)
    {
        best = std::max(best, c[static_cast<size_t>(lag)]);
    }
    // A periodic signal matches about as well at twice its period, so taking the highest value
    // could halve the pitch. The first local peak within 85% of the best wins: 140 Hz at 8000 Hz
    // peaks near lags 57 and 114, and 57 gives 140.4 Hz. Starting at minLag + 1 ensures that the
    // left neighbour was computed.
    for (int lag = minLag + 1; lag <= maxLag; ++lag)
    {
        const double v = c[static_cast<size_t>(lag)];
        if (v >= 0.85 * best && v >= c[static_cast<size_t>(lag) - 1] && v >= c[static_cast<size_t>(lag) + 1])
        {
            return static_cast<double>(rate) / lag;
        }
    }
    return 0.0;
}

// The defaults are failing values for correlation, pitch share and silence, so a codec that does
// not start cannot pass the quality test.
struct Quality
{
    double envelopeCorrelation = 0;
    double levelDb = 0;
    double pitchWithin5 = 0; // share of windows whose pitch is within 5% of the input's
    double silenceDbfs = 0;
};

// Speech and then silence go through the same encoder and decoder, so the silence figure also
// covers how the codec leaves speech. Speech measurements use the first channel only.
Quality measure(int32_t bitRate, int rate, int channels)
{
    Quality q;
    const double seconds = 2.0;
    const std::vector<short> pcm = TestSignals::speechLike(rate, channels, seconds, 16000);
    auto encoder = newEncoder(bitRate, 1, rate, channels);
    auto decoder = newDecoder(bitRate, rate, channels);
    if (!encoder->start() || !decoder->start())
    {
        return q;
    }
    const auto packets = CodecTest::encodeAll(*encoder, pcm, static_cast<size_t>(rate / 50 * channels));
    const std::vector<short> out = CodecTest::firstChannel(CodecTest::decodeAll(*decoder, packets), channels);
    const std::vector<short> in = CodecTest::firstChannel(pcm, channels);

    // Envelopes in 20 ms blocks, from 0.25 s on, at the delay that fits best.
    const size_t block = static_cast<size_t>(rate / 50);
    const size_t skip = static_cast<size_t>(rate / 4);
    // Twelve blocks, 240 ms, are held back at the end so that the delay search, which shifts by
    // less than 200 ms, stays within the input's length. At 8000 Hz, two seconds give 14000 / 160
    // = 87 whole blocks, less 12 is 75.
    const size_t blocks = (in.size() - skip) / block - 12;
    const std::vector<double> reference = envelope(in, skip, block, blocks);
    size_t delay = 0;
    // Tries 0 to 199 ms in 1 ms steps. On a tie the smaller delay stays, and the one found here
    // also aligns the level and pitch measurements below.
    for (size_t d = 0; d < static_cast<size_t>(rate / 5); d += static_cast<size_t>(rate / 1000))
    {
        const double c = correlation(reference, envelope(out, skip + d, block, blocks));
        if (c > q.envelopeCorrelation)
        {
            q.envelopeCorrelation = c;
            delay = d;
        }
    }
    double inPower = 0, outPower = 0;
    for (size_t i = skip; i + delay < out.size() && i < in.size(); ++i)
    {
        inPower += static_cast<double>(in[i]) * in[i];
        outPower += static_cast<double>(out[i + delay]) * out[i + delay];
    }
    q.levelDb = 10.0 * std::log10(outPower / std::max(inPower, 1.0));

    // Pitch in 40 ms windows against the signal's own fundamental.
    const size_t window = static_cast<size_t>(rate / 25);
    size_t windows = 0, within = 0;
    for (size_t at = skip; at + delay + window <= out.size() && at + window <= in.size(); at += window)
    {
        // Time is taken at the middle of the input window, since the fundamental moves during it;
        // only the output is read at the delay.
        const double t = (static_cast<double>(at) + window / 2.0) / rate;
        const double hz = pitchOf(out.data() + at + delay, window, rate);
        ++windows;
        // At 140 Hz the tolerance is 7 Hz, so an octave error counts as a miss, while rounding to
        // a whole lag, about 1% at 160 Hz and 8000 Hz, does not.
        if (std::fabs(hz - trueF0(t)) <= 0.05 * trueF0(t))
        {
            ++within;
        }
    }
    q.pitchWithin5 = windows == 0 ? 0.0 : static_cast<double>(within) / windows;

    // Silence after the speech.
    const std::vector<short> silence(static_cast<size_t>(rate * channels), 0);
    const auto quiet = CodecTest::decodeAll(*decoder, CodecTest::encodeAll(*encoder, silence, block * channels));
    // Only the second half is measured, leaving out the start, where speech still held in the
    // codecs can come through.
    const size_t tail = quiet.size() / 2;
    const double rms = TestSignals::rms(quiet.data() + tail, quiet.size() - tail);
    // The 1e-3 floor keeps the logarithm finite: exact silence reads about -150 dB.
    q.silenceDbfs = 20.0 * std::log10(std::max(rms, 1e-3) / 32768.0);
    return q;
}

struct QualityRow
{
    int32_t bitRate;
    int rate;
    int channels;
    double envelopeFloor;
};

class MelpeQuality : public ::testing::TestWithParam<QualityRow>
{
};

// Envelope floors set below a first measurement of each row (0.976 to 0.986); pitch was within 5% in
// every window, the level within 0.2 dB and silence exactly silent.
TEST_P(MelpeQuality, KeepsEnvelopePitchLevelAndSilence)
{
    const QualityRow row = GetParam();
    const Quality q = measure(row.bitRate, row.rate, row.channels);
    EXPECT_GE(q.envelopeCorrelation, row.envelopeFloor);
    EXPECT_GE(q.pitchWithin5, 0.9);
    // 3 dB either way allows roughly half to double the input power.
    EXPECT_LE(std::fabs(q.levelDb), 3.0);
    // -60 dB corresponds to an RMS of about 33 on the 16-bit scale.
    EXPECT_LT(q.silenceDbfs, -60.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, MelpeQuality,
                         ::testing::Values(QualityRow{2400, 8000, 1, 0.95}, QualityRow{1200, 8000, 1, 0.95},
                                           QualityRow{600, 8000, 1, 0.94}, QualityRow{2400, 16000, 2, 0.95},
                                           QualityRow{1200, 16000, 2, 0.95}, QualityRow{600, 16000, 2, 0.94}),
                         [](const ::testing::TestParamInfo<QualityRow>& info) {
                             // The channel count is not part of the name, and GoogleTest needs
                             // unique names: a second row with the same bit rate and sample rate
                             // would clash.
                             return std::to_string(info.param.bitRate) + "at" + std::to_string(info.param.rate);
                         });

// At 16000 Hz stereo every sample is converted once, in order: the payloads equal those of the bare
// library fed by one converter over the same stream.
TEST(Melpe, ConvertsEachSampleOnce)
{
    for (int32_t bitRate : {2400, 1200, 600})
    {
        SCOPED_TRACE(bitRate);
        const std::vector<short> pcm = TestSignals::speechLike(16000, 2, 1.0, 12000);
        auto encoder = newEncoder(bitRate, 2, 16000, 2);
        ASSERT_TRUE(encoder->start());
        // Odd feed sizes, so that packets and feeds never line up.
        const auto packets = CodecTest::encodeAll(*encoder, pcm, 614);
        ASSERT_FALSE(packets.empty());

        const size_t frameSamples = static_cast<size_t>(MelpeShared::samplesOfRate(bitRate));
        const size_t frameBytes = static_cast<size_t>(MelpeShared::bytesOfRate(bitRate));
        // Counted in interleaved values: at 2400 it is 8 * 180 = 1440.
        const size_t engineSide = 2 * 2 * 2 * frameSamples; // two frames at 16000 Hz stereo
        // One converter serves the whole stream, so whatever it carries between blocks runs on; a
        // new one per block could differ at the seams.
        AudioUtils::Resampler converter(16000, 2, 8000, 1);
        std::vector<short> converted;
        std::vector<short> area(engineSide);
        for (size_t at = 0; at + engineSide <= pcm.size(); at += engineSide)
        {
            const size_t n = converter.process(pcm.data() + at, engineSide, area.data(), area.size());
            converted.insert(converted.end(), area.begin(), area.begin() + static_cast<long>(n));
        }
        uint32_t size = 0;
        ASSERT_EQ(E_IF_melpe_queryBlockSize(&size), 0);
        // max_align_t elements give the library suitably aligned storage, and the extra element
        // makes up for the division rounding down.
        std::vector<std::max_align_t> block(size / sizeof(std::max_align_t) + 1);
        ASSERT_EQ(E_IF_melpe_init(block.data()), 0);
        std::vector<uint8_t> expected(2 * frameBytes);
        for (size_t p = 0; p < packets.size(); ++p)
        {
            ASSERT_GE(converted.size(), (p + 1) * 2 * frameSamples);
            // Frames must be encoded in stream order on the one block, as its state carries over.
            // At 2400, the second frame of packet 3 starts at (2 * 3 + 1) * 180 = 1260.
            for (size_t f = 0; f < 2; ++f)
            {
                ASSERT_EQ(E_IF_melpe_encode(block.data(), converted.data() + (2 * p + f) * frameSamples, 0,
                                            static_cast<int16_t>(bitRate), expected.data() + f * frameBytes),
                          static_cast<int32_t>(frameBytes));
            }
            // A sample lost or converted twice would shift everything after it, so exact equality
            // of the bytes catches it.
            ASSERT_EQ(packets[p].bytes, expected) << "packet " << p;
            EXPECT_EQ(packets[p].samples, engineSide);
        }
    }
}

// Any bits decode to a bounded signal, and the library refuses what it cannot take.
TEST(MelpeLibrary, ArbitraryFramesAndBadCalls)
{
    uint32_t size = 0;
    ASSERT_EQ(D_IF_melpe_queryBlockSize(&size), 0);
    std::vector<std::max_align_t> block(size / sizeof(std::max_align_t) + 1);
    ASSERT_EQ(D_IF_melpe_init(block.data()), 0);
    std::vector<int16_t> pcm(720);
    // A fixed seed with wrapping unsigned arithmetic gives the same frames on every run. Bits 16
    // to 23 are used because the low bits of such a generator repeat quickly.
    uint32_t seed = 1;
    for (int i = 0; i < 300; ++i)
    {
        // Eleven bytes fit the longest frame, the one at 1200; the other two rates take 7.
        uint8_t frame[11];
        for (uint8_t& b : frame)
        {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<uint8_t>(seed >> 16);
        }
        // The rate changes with every frame on the same decoder block, so switching in mid-stream
        // is exercised too.
        const int16_t rate = static_cast<int16_t>(i % 3 == 0 ? 600 : i % 3 == 1 ? 1200 : 2400);
        ASSERT_EQ(D_IF_melpe_decode(block.data(), pcm.data(), 0, 720, rate, frame), MelpeFrames::samplesOfRate(rate));
    }
    uint8_t frame[11] = {};
    // From here on each decode call has one bad argument, so the refusal can be put down to it:
    // here 179 samples of room where a frame at 2400 needs 180.
    EXPECT_LT(D_IF_melpe_decode(block.data(), pcm.data(), 0, 179, 2400, frame), 0); // below one frame
    EXPECT_LT(D_IF_melpe_decode(block.data(), pcm.data(), 0, 720, 1000, frame), 0);
    EXPECT_LT(D_IF_melpe_decode(block.data(), pcm.data(), 1, 720, 2400, frame), 0);
    EXPECT_LT(D_IF_melpe_decode(block.data(), pcm.data(), 0, 720, 2400, nullptr), 0);
    // A decoder block is not an encoder block.
    EXPECT_LT(E_IF_melpe_encode(block.data(), pcm.data(), 0, 2400, frame), 0);
    EXPECT_LT(E_IF_melpe_queryBlockSize(nullptr), 0);
}

} // namespace
