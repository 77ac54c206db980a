/*
 * Tests the gain control wrapper by feeding it 16-bit samples and comparing what can be extracted
 * with what went in. Samples are queued by feed, become available in whole frames once initialize
 * has succeeded, and are taken from the front by extract. The tests cover the gain itself, channel
 * order, frame sizes and refused settings, as well as the two cases where audio must pass
 * unchanged: frames the library fails and an object that was not initialised.
 */
#include "audio/Agc.h"

#include "Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using AudioUtils::Agc;
using namespace TestSignals;

namespace {
// The engine's defaults for the input AGC.
bool initDefault(Agc& agc, int rate, int channels)
{
    return agc.initialize(rate, channels, Agc::amAdaptiveDigital, 0, 255, 25, false, 3);
}

// Feeds 20 ms at a time and extracts everything available after each feed.
std::vector<short> runThrough(Agc& agc, const std::vector<short>& in, size_t step)
{
    std::vector<short> out;
    std::vector<short> area(step * 4);
    // The step counts samples over all channels, so stereo callers double it. A remainder shorter
    // than one step is not fed.
    for (size_t at = 0; at + step <= in.size(); at += step)
    {
        agc.feed(in.data() + at, step);
        size_t n = 0;
        // Drains until extract answers 0, so only an incomplete frame can stay behind between
        // feeds.
        while ((n = agc.extract(area.data(), area.size())) > 0)
        {
            out.insert(out.end(), area.begin(), area.begin() + static_cast<long>(n));
        }
    }
    return out;
}

TEST(Agc, QuietSpeechComesOutLouder)
{
    for (int channels : {1, 2})
    {
        SCOPED_TRACE(channels);
        Agc agc;
        ASSERT_TRUE(initDefault(agc, 16000, channels));
        // Speech-like sound at about -45 dBFS (RMS).
        std::vector<short> in = speechLike(16000, channels, 3.0, 10000.0);
        // -45 dB below full scale is 32768 * 10^(-2.25), an RMS of about 184; dividing by the
        // present RMS gives the factor for each sample.
        const double scale = 32768.0 * std::pow(10.0, -45.0 / 20.0) / rms(in);
        for (short& sample : in)
        {
            sample = static_cast<short>(std::lround(sample * scale));
        }
        const double inDb = dbOf(rms(in) / 32768.0);
        ASSERT_NEAR(inDb, -45.0, 3.0);
        const std::vector<short> out = runThrough(agc, in, static_cast<size_t>(320 * channels));
        ASSERT_EQ(out.size(), in.size()) << "20 ms steps are whole frames: nothing may be held back";
        // Drops the first two of three seconds, so the gain is measured after it has had time to
        // adapt.
        const size_t from = static_cast<size_t>(2 * 16000 * channels); // after two seconds
        const std::vector<short> tailIn(in.begin() + static_cast<long>(from), in.end());
        const std::vector<short> tailOut(out.begin() + static_cast<long>(from), out.end());
        // 3 dB means that the RMS has grown by a factor of about 1.41.
        EXPECT_GE(dbOf(rms(tailOut) / rms(tailIn)), 3.0);
        if (channels == 2)
        {
            EXPECT_EQ(channel(out, 2, 0), channel(out, 2, 1)) << "equal channels get equal gain";
        }
    }
}

TEST(Agc, StereoChannelsKeepTheirPlaces)
{
    Agc agc;
    ASSERT_TRUE(initDefault(agc, 16000, 2));
    // Speech on the left, silence on the right.
    const std::vector<short> mono = speechLike(16000, 1, 1.0, 300.0);
    std::vector<short> in(mono.size() * 2, 0);
    for (size_t i = 0; i < mono.size(); ++i)
    {
        in[2 * i] = mono[i];
    }
    const std::vector<short> out = runThrough(agc, in, 640);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_GT(rms(channel(out, 2, 0)), 100.0);
    EXPECT_LT(rms(channel(out, 2, 1)), 1.0);
}

TEST(Agc, OutputComesInWholeFrames)
{
    struct Case
    {
        int rate;
        int channels;
        std::vector<size_t> feeds;
        std::vector<size_t> extractable; // after each feed
    };
    // The extractable counts are running totals rounded down to whole frames, which hold 80
    // samples per channel at 8000 Hz and 160 at the other rates here. Feeding 500 gives three
    // frames, 480; 140 more make 640, exactly four.
    const std::vector<Case> cases = {
        {16000, 1, {100, 60}, {0, 160}},       {16000, 1, {500, 140}, {480, 640}},
        {8000, 1, {79, 1, 200}, {0, 80, 240}}, {16000, 2, {318, 2, 321}, {0, 320, 640}},
        {48000, 1, {159, 161}, {0, 320}},
    };
    const std::vector<short> in(2000, 500);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch");
        Agc agc;
        ASSERT_TRUE(initDefault(agc, c.rate, c.channels));
        size_t total = 0;
        for (size_t i = 0; i < c.feeds.size(); ++i)
        {
            agc.feed(in.data(), c.feeds[i]);
            std::vector<short> out(4000);
            total += agc.extract(out.data(), out.size());
            EXPECT_EQ(total, c.extractable[i]) << "after feed " << i;
        }
    }
}

TEST(Agc, ExtractTakesFromTheFront)
{
    Agc agc;
    ASSERT_TRUE(initDefault(agc, 16000, 1));
    const std::vector<short> in(320, 100);
    agc.feed(in.data(), in.size());
    short out[400];
    // A zero size or a null target takes nothing from the queue: the next two calls still get 100
    // + 220, all 320 samples. They also show that a frame may be split between calls.
    EXPECT_EQ(agc.extract(out, 0), 0u);
    EXPECT_EQ(agc.extract(nullptr, 10), 0u);
    EXPECT_EQ(agc.extract(out, 100), 100u);
    EXPECT_EQ(agc.extract(out, 400), 220u);
    EXPECT_EQ(agc.extract(out, 400), 0u);
}

TEST(Agc, RefusedSettingsAnswerFalse)
{
    struct Case
    {
        int rate, channels, targetLevelDb;
    };
    // Each row has one unacceptable value, be it the rate, the channel count or the target level,
    // so no refusal can be put down to another setting.
    const Case cases[] = {{22050, 1, 3}, {44100, 2, 3}, {11025, 1, 3},  {0, 1, 3},      {-16000, 1, 3},
                          {16000, 0, 3}, {16000, 3, 3}, {16000, -1, 3}, {16000, 1, 40}, {16000, 1, -1}};
    for (const Case& c : cases)
    {
        Agc agc;
        EXPECT_FALSE(agc.initialize(c.rate, c.channels, Agc::amAdaptiveDigital, 0, 255, 25, false, c.targetLevelDb))
            << c.rate << " Hz, " << c.channels << " ch, target " << c.targetLevelDb;
    }
    for (int rate : {8000, 16000, 32000, 48000})
    {
        Agc agc;
        EXPECT_TRUE(initDefault(agc, rate, 2)) << rate;
    }
}

// In analog mode the library fails every frame when the microphone level (always 0 here) is below its
// minimum: the audio must come through unchanged, in order, with nothing held back.
TEST(Agc, FramesTheLibraryFailsPassUnchanged)
{
    for (int channels : {1, 2})
    {
        Agc agc;
        ASSERT_TRUE(agc.initialize(16000, channels, Agc::amAdaptiveAnalog, 10, 255, 25, false, 3));
        std::vector<short> in(static_cast<size_t>(16000 * channels / 2));
        for (size_t i = 0; i < in.size(); ++i)
        {
            // A rising ramp makes neighbouring samples differ, so a lost, repeated or swapped one
            // shows up in the comparison.
            in[i] = static_cast<short>(i * 7);
        }
        std::vector<short> out;
        std::vector<short> area(5000);
        // Uneven sizes make feeds end in the middle of frames, so leftovers have to be joined with
        // the next feed.
        const size_t steps[] = {100, 60, 777, 1, 3000, 2};
        size_t at = 0;
        for (size_t i = 0; at < in.size(); i = (i + 1) % 6)
        {
            // Even steps keep stereo frames whole.
            size_t step = std::min(steps[i] * static_cast<size_t>(channels), in.size() - at);
            agc.feed(in.data() + at, step);
            at += step;
            const size_t n = agc.extract(area.data(), area.size());
            out.insert(out.end(), area.begin(), area.begin() + static_cast<long>(n));
        }
        // Everything but the last partial frame came out, exactly as it went in.
        const size_t frameSamples = 160 * static_cast<size_t>(channels);
        // Integer division drops any partial frame; in mono, 8000 / 160 * 160 is 8000.
        ASSERT_EQ(out.size(), in.size() / frameSamples * frameSamples);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin())) << channels << " ch";
    }
}

TEST(Agc, WithoutInitialisationSamplesPassThrough)
{
    Agc agc;
    const short in[5] = {1, 2, 3, 4, 5};
    agc.feed(in, 5);
    short out[5] = {};
    // Five samples are far less than a frame, yet they come out at once, so framing does not apply
    // before initialisation.
    EXPECT_EQ(agc.extract(out, 5), 5u);
    EXPECT_EQ(out[4], 5);
}
} // namespace
