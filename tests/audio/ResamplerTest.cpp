/*
 * Checks conversion between sample rates and between mono and stereo by the samples process()
 * returns. When the rate changes, the converter carries filter state from call to call, so a
 * stream has to go through one instance in order and its output starts late. Those tests therefore
 * measure frequency, level and correlation past the delay instead of listing sample values, while
 * channel changes at one rate are compared sample by sample. Input lengths, capacities and results
 * are counted in samples across channels, not in frames.
 */
#include "audio/Resampler.h"

#include "Signals.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using AudioUtils::Resampler;
using namespace TestSignals;

namespace {
// Feeds the input 20 ms at a time, as devices and codecs do, and gathers everything produced.
std::vector<short> convertInSteps(Resampler& resampler, const std::vector<short>& in, int inRate, int inChannels)
{
    // Samples per step, across channels: 8000 Hz mono gives 160, 16000 Hz stereo gives 320 * 2 =
    // 640.
    const size_t step = static_cast<size_t>(inRate / 50 * inChannels);
    std::vector<short> out;
    // The largest growth among the callers is 8000 mono to 16000 stereo, four times the input, so
    // sixteen times leaves ample room for a step that returns more than its share.
    std::vector<short> area(step * 16);
    // A tail shorter than one step is not fed. The same resampler serves every step, since its
    // filter carries over from one to the next.
    for (size_t at = 0; at + step <= in.size(); at += step)
    {
        const size_t produced = resampler.process(in.data() + at, step, area.data(), area.size());
        out.insert(out.end(), area.begin(), area.begin() + static_cast<long>(produced));
    }
    return out;
}

struct RateCase
{
    int inRate, inChannels, outRate, outChannels;
};

TEST(Resampler, SineKeepsFrequencyAndLevelAcrossRates)
{
    const RateCase cases[] = {{8000, 1, 16000, 1}, {8000, 1, 16000, 2}, {16000, 2, 8000, 1}, {16000, 1, 48000, 1}};
    for (const RateCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.inRate << "/" << c.inChannels << " -> " << c.outRate << "/"
                                        << c.outChannels);
        Resampler resampler(c.inRate, c.inChannels, c.outRate, c.outChannels);
        const std::vector<short> in = sine(1000.0, c.inRate, c.inChannels, 1.0, 10000.0);
        const std::vector<short> out = convertInSteps(resampler, in, c.inRate, c.inChannels);
        // A remainder would mean a split frame, and channel() would then read left and right from
        // the wrong places.
        ASSERT_EQ(out.size() % static_cast<size_t>(c.outChannels), 0u);
        // Nearly a second comes out; the converter keeps back only its filter delay.
        EXPECT_GT(out.size(), static_cast<size_t>(c.outRate * c.outChannels * 0.9));
        // Counted in frames, because channel() multiplies it by the channel count itself: 1600 at
        // 16000 Hz is 100 ms.
        const size_t skip = static_cast<size_t>(c.outRate / 10); // well past the delay
        for (int ch = 0; ch < c.outChannels; ++ch)
        {
            const std::vector<short> tail = channel(out, c.outChannels, ch, skip);
            // The tail lasts about 0.9 s, so 1000 Hz makes about 1800 sign changes, and 1800 / 2 /
            // 0.9 gives 1000 again. Starting after the delay keeps leading silence from lowering
            // the figure.
            EXPECT_NEAR(zeroCrossingHz(tail, c.outRate), 1000.0, 5.0);
            // A sine's RMS is its peak over the square root of two, about 7071 here; 0.5 dB allows
            // roughly 6 % either way.
            EXPECT_NEAR(dbOf(rms(tail) / (10000.0 / std::sqrt(2.0))), 0.0, 0.5);
        }
        if (c.outChannels == 2)
        {
            // Both source formats that reach stereo output in this table are mono, so left and
            // right must be identical, not merely close.
            EXPECT_EQ(channel(out, 2, 0), channel(out, 2, 1));
        }
    }
}

TEST(Resampler, ToneAboveTheNewNyquistIsRemoved)
{
    Resampler resampler(16000, 1, 8000, 1);
    // 5000 Hz lies above 4000 Hz, half the new rate. Without filtering it would fold back to 8000
    // - 5000 = 3000 Hz and stay audible.
    const std::vector<short> in = sine(5000.0, 16000, 1, 1.0, 16000.0);
    const std::vector<short> out = convertInSteps(resampler, in, 16000, 1);
    ASSERT_GT(out.size(), 4000u);
    // Drops the first 100 ms, where the filter's start-up could pass for leaked tone. The
    // assertion before it guarantees that begin() + 800 lies inside the vector.
    const std::vector<short> tail(out.begin() + 800, out.end());
    // The floor of 1e-3 keeps the logarithm finite when the tail is pure silence. At -60 dB the
    // tail may hold a thousandth of the input RMS, about 11 out of 11314.
    EXPECT_LT(dbOf(std::max(rms(tail), 1e-3) / rms(in)), -60.0);
}

TEST(Resampler, InPlaceRateConversionMatchesSeparateAreas)
{
    // Two instances are needed because each call changes the filter state; both get the same
    // blocks in the same order, so their outputs can be compared exactly.
    Resampler separate(8000, 1, 16000, 2);
    Resampler inPlace(8000, 1, 16000, 2);
    const std::vector<short> in = sine(700.0, 8000, 1, 0.2, 8000.0);
    for (size_t at = 0; at + 160 <= in.size(); at += 160)
    {
        std::vector<short> out(1280);
        const size_t expected = separate.process(in.data() + at, 160, out.data(), out.size());
        // Input and output share this area. 160 mono samples become about 640 stereo ones, so
        // output written before the input was consumed would destroy samples still to be read.
        std::vector<short> area(1280);
        std::copy(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + 160), area.begin());
        ASSERT_EQ(inPlace.process(area.data(), 160, area.data(), area.size()), expected);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(expected), area.begin()));
    }
}

TEST(Resampler, RateConversionWritesWholeFramesWithinTheCapacity)
{
    Resampler resampler(8000, 1, 16000, 2);
    const std::vector<short> in = sine(500.0, 8000, 1, 0.1, 8000.0);
    // The fill value marks untouched samples. The first call writes into the same vector, so the
    // check on index 100 also depends on that call staying below it.
    std::vector<short> out(1000, 0x5555);
    // The first call only fills the filter; later ones produce 640 samples, cut to 101 -> 50 frames.
    resampler.process(in.data(), 160, out.data(), 640);
    // A capacity of 101 samples holds 50 stereo frames and one spare sample; half a frame must not
    // be written there.
    const size_t produced = resampler.process(in.data() + 160, 160, out.data(), 101);
    EXPECT_EQ(produced, 100u);
    EXPECT_EQ(out[100], 0x5555);
}

TEST(Resampler, BadFormatsConvertNothing)
{
    // Zero and negative values are tried for rates and channels, and three channels on each side.
    // Two rows have equal rates, so the checks must also cover the path that changes only
    // channels.
    const RateCase cases[] = {{0, 1, 16000, 1},    {8000, 1, 0, 1},      {-8000, 1, 16000, 1},
                              {8000, 0, 16000, 1}, {8000, 1, 16000, 0},  {8000, -1, 8000, 2},
                              {8000, 3, 16000, 1}, {16000, 1, 16000, 3}, {0, 2, 0, 1}};
    const std::vector<short> in(320, 1000);
    for (const RateCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.inRate << "/" << c.inChannels << " -> " << c.outRate << "/"
                                        << c.outChannels);
        Resampler resampler(c.inRate, c.inChannels, c.outRate, c.outChannels);
        std::vector<short> out(2000);
        EXPECT_EQ(resampler.process(in.data(), in.size(), out.data(), out.size()), 0u);
    }
    // With a valid format, each call now spoils one argument: the input pointer, the output
    // pointer, then the count.
    Resampler valid(8000, 1, 16000, 1);
    std::vector<short> out(2000);
    EXPECT_EQ(valid.process(nullptr, 160, out.data(), out.size()), 0u);
    EXPECT_EQ(valid.process(in.data(), 160, nullptr, out.size()), 0u);
    EXPECT_EQ(valid.process(in.data(), 0, out.data(), out.size()), 0u);
}

struct ChannelCase
{
    const char* name;
    int inChannels, outChannels;
    std::vector<short> in;
    // In samples, not frames: 5 leaves room for two stereo frames, so 4 samples are written.
    size_t capacity;
    bool inPlace;
    std::vector<short> expected; // what is written; its size is the answer
};

TEST(Resampler, ChannelConversionAtOneRate)
{
    // Averages are sums halved with C++ integer division: -3 + -4 = -7 gives -3, not -4. The
    // full-scale pair sums to 65534, which needs a type wider than short. Equal formats yield 0
    // rather than a copy, so a caller must go on using its input. Doubling in place has to run
    // from the last sample backwards, or the first pair would overwrite the second input sample.
    const std::vector<ChannelCase> cases = {
        {"stereo to mono averages, truncating toward zero", 2, 1, {3, 4, -3, -4}, 16, false, {3, -3}},
        {"full-scale pairs",
         2,
         1,
         {32767, 32767, -32768, -32768, 32767, -32768, -32768, 32767},
         16,
         false,
         {32767, -32768, 0, 0}},
        {"odd tail sample is not a frame", 2, 1, {10, 20, 30}, 16, false, {15}},
        {"mono to stereo doubles", 1, 2, {1, -2, 32767}, 16, false, {1, 1, -2, -2, 32767, 32767}},
        {"same format converts nothing", 2, 2, {1, 2, 3, 4}, 16, false, {}},
        {"same mono format converts nothing", 1, 1, {1, 2}, 16, false, {}},
        {"stereo to mono cut to the capacity", 2, 1, {2, 2, 4, 4, 6, 6}, 2, false, {2, 4}},
        {"mono to stereo cut to whole frames", 1, 2, {7, 8, 9}, 5, false, {7, 7, 8, 8}},
        {"mono to stereo in place", 1, 2, {1, 2, 3, 4}, 8, true, {1, 1, 2, 2, 3, 3, 4, 4}},
        {"stereo to mono in place", 2, 1, {1, 3, 5, 7, -9, -10}, 6, true, {2, 6, -9}},
    };
    for (const ChannelCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Resampler resampler(16000, c.inChannels, 16000, c.outChannels);
        // Sized for the larger of input and output, since in place one buffer holds both; the 4
        // extra samples keep the fill value.
        std::vector<short> area(std::max(c.capacity, c.in.size()) + 4, 0x7777);
        std::vector<short> out(c.capacity + 4, 0x7777);
        size_t produced = 0;
        short* written = nullptr;
        if (c.inPlace)
        {
            std::copy(c.in.begin(), c.in.end(), area.begin());
            produced = resampler.process(area.data(), c.in.size(), area.data(), c.capacity);
            written = area.data();
        }
        else
        {
            produced = resampler.process(c.in.data(), c.in.size(), out.data(), c.capacity);
            written = out.data();
            // Checked only with separate buffers. In place, the sample after the answer may be
            // leftover input, such as the 7 at index 3 once six stereo samples have become three.
            EXPECT_EQ(out[produced], 0x7777) << "wrote past the answer";
        }
        ASSERT_EQ(produced, c.expected.size());
        EXPECT_EQ(std::vector<short>(written, written + produced), c.expected);
    }
}

// sox is the reference converter: a multi-tone signal must agree in level and waveform once the
// converter's delay is aligned.
TEST(Resampler, AgreesWithSox)
{
    // The shell returns non-zero when the tool is not on the path, and the test is then skipped
    // rather than failed.
    if (std::system("command -v sox >/dev/null 2>&1") != 0)
    {
        GTEST_SKIP() << "sox is not installed";
    }
    const int inRate = 8000;
    const int outRate = 16000;
    std::vector<short> in(inRate);
    for (size_t i = 0; i < in.size(); ++i)
    {
        const double t = static_cast<double>(i) / inRate;
        // The peaks add up to 10000 at most, so nothing clips, and the highest tone, 2500 Hz,
        // stays below the 4000 Hz limit of the input rate.
        in[i] = static_cast<short>(std::lround(5000.0 * std::sin(2 * kPi * 300 * t) +
                                               3000.0 * std::sin(2 * kPi * 1100 * t + 0.5) +
                                               2000.0 * std::sin(2 * kPi * 2500 * t + 1.0)));
    }
    // The process id keeps test processes running at the same time from sharing files.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vocade-resampler-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string inPath = (dir / "in.raw").string();
    const std::string outPath = (dir / "out.raw").string();
    {
        // The inner scope closes the stream, which flushes the samples to disk before the command
        // reads them.
        std::ofstream file(inPath, std::ios::binary);
        file.write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size() * 2));
    }
    // Raw files have no header, so rate, encoding and channels are spelled out for both sides. -D
    // turns dither off, which would add noise to the reference.
    const std::string command = "sox -D -t raw -r 8000 -e signed-integer -b 16 -c 1 '" + inPath +
                                "' -t raw -r 16000 -e signed-integer -b 16 -c 1 '" + outPath + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::vector<short> reference;
    {
        std::ifstream file(outPath, std::ios::binary);
        short sample = 0;
        while (file.read(reinterpret_cast<char*>(&sample), 2))
        {
            reference.push_back(sample);
        }
    }
    std::filesystem::remove_all(dir);
    ASSERT_GT(reference.size(), 15000u);

    Resampler resampler(inRate, 1, outRate, 1);
    const std::vector<short> ours = convertInSteps(resampler, in, inRate, 1);
    // The last window tried ends at 2000 + 999 + 10000 = 12999, so this length lets the search
    // cover the full range of lags.
    ASSERT_GT(ours.size(), 14000u);

    // Our stream lags sox's by the filter delay: find it by correlation, then compare the middle.
    const size_t from = 2000;
    const size_t length = 10000;
    double bestCorrelation = -1.0;
    size_t bestLag = 0;
    // The three tones share a 10 ms period, 160 samples at this rate, so the best lag may sit
    // whole periods away from the real delay. It serves to align the waveforms, not to measure the
    // delay.
    for (size_t lag = 0; lag < 1000 && from + lag + length <= ours.size(); ++lag)
    {
        double xy = 0, xx = 0, yy = 0;
        for (size_t n = from; n < from + length; ++n)
        {
            const double x = reference[n];
            const double y = ours[n + lag];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        // Dividing by both energies removes the level, so a quieter but equal waveform still
        // scores 1. That is why the level is compared separately below.
        const double correlation = xy / std::sqrt(xx * yy);
        if (correlation > bestCorrelation)
        {
            bestCorrelation = correlation;
            bestLag = lag;
        }
    }
    EXPECT_GT(bestCorrelation, 0.99);
    const double ourLevel = rms(ours.data() + from + bestLag, length);
    const double soxLevel = rms(reference.data() + from, length);
    EXPECT_NEAR(dbOf(ourLevel / soxLevel), 0.0, 0.5);
}
} // namespace
