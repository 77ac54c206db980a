/*
 * Checks the free audio helpers with small tables of input and expected output: buffer sizes,
 * gain, volume, mixing, noise and the device list. The level and mixing functions change a buffer
 * in place, so the tests work on copies and compare whole results. The tables pin down the integer
 * rules, namely truncation toward zero and saturation at the 16-bit limits.
 */
#include "audio/AudioUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace AudioUtils;

namespace {
struct SizeCase
{
    int rate, channels;
    size_t ms, samples;
};

TEST(AudioUtilsFree, BufferSamplesCount)
{
    // Sizes count samples over all channels and drop fractions: 44100 * 10 / 1000 = 441 frames,
    // times 2 channels = 882, while 22050 * 30 / 1000 = 661.5 becomes 661. A rate or channel count
    // of zero or below gives 0.
    const SizeCase cases[] = {{8000, 1, 20, 160},  {16000, 2, 50, 1600}, {8000, 1, 50, 400}, {48000, 2, 20, 1920},
                              {44100, 2, 10, 882}, {11025, 1, 10, 110},  {16000, 1, 0, 0},   {0, 1, 20, 0},
                              {-8000, 1, 20, 0},   {8000, 0, 20, 0},     {22050, 1, 30, 661}};
    for (const SizeCase& c : cases)
    {
        EXPECT_EQ(getBufferSamplesCountFor(c.rate, c.channels, c.ms), c.samples)
            << c.rate << " Hz, " << c.channels << " ch, " << c.ms << " ms";
    }
}

// Shared by the gain and volume tests. gainOrLeft is a percentage to add in the first and the left
// volume in the second, which is why 0 leaves samples alone as a gain but silences them as a
// volume.
struct LevelCase
{
    const char* name;
    int channels;
    int gainOrLeft;
    int right; // volume only
    std::vector<short> in;
    std::vector<short> expected;
};

TEST(AudioUtilsFree, Gain)
{
    // Gain is relative, so the factor is (100 + gain) / 100. At 10, 100 becomes 110; at -50, 101
    // becomes 50.5 and is cut to 50, and -101 likewise to -50 rather than -51.
    const std::vector<LevelCase> cases = {
        {"100 doubles and saturates", 1, 100, 0, {1000, -1000, 20000, -20000}, {2000, -2000, 32767, -32768}},
        {"0 leaves the samples", 1, 0, 0, {1, 2, 3}, {1, 2, 3}},
        {"-50 halves, truncating toward zero", 2, -50, 0, {101, -101, 3, -3}, {50, -50, 1, -1}},
        {"-100 silences", 1, -100, 0, {32767, -32768}, {0, 0}},
        {"stereo counts every sample", 2, 10, 0, {100, 200, 300, 400}, {110, 220, 330, 440}},
    };
    for (const LevelCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<short> pcm = c.in;
        // The function expects frames, not samples: four stereo samples are passed as a count of
        // 2.
        applyGain(pcm.data(), pcm.size() / static_cast<size_t>(c.channels), c.channels, c.gainOrLeft);
        EXPECT_EQ(pcm, c.expected);
    }
    applyGain(nullptr, 10, 1, 100); // no crash
}

TEST(AudioUtilsFree, Volume)
{
    // Volume is absolute, with 100 as unchanged. For mono the two sides are averaged as integers:
    // (50 + 51) / 2 = 50, so 1000 becomes 500 and not 505. For the left at 50, -301 becomes -150.5
    // and is cut to -150.
    const std::vector<LevelCase> cases = {
        {"(0, 0) silences", 2, 0, 0, {100, -200, 300, -400}, {0, 0, 0, 0}},
        {"(100, 100) leaves the buffer", 2, 100, 100, {100, -200, 32767, -32768}, {100, -200, 32767, -32768}},
        {"(50, 100) halves only the left", 2, 50, 100, {100, 100, -301, -301}, {50, 100, -150, -301}},
        {"(200, 0) saturates the left and silences the right", 2, 200, 0, {20000, 5, -20000, 5}, {32767, 0, -32768, 0}},
        {"mono takes the integer mean", 1, 50, 51, {1000, -1000}, {500, -500}},
        {"mono (0, 0) silences", 1, 0, 0, {7, 8}, {0, 0}},
    };
    for (const LevelCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<short> pcm = c.in;
        applyVolume(pcm.data(), pcm.size() / static_cast<size_t>(c.channels), c.channels, c.gainOrLeft, c.right);
        EXPECT_EQ(pcm, c.expected);
    }
    applyVolume(nullptr, 10, 2, 50, 50); // no crash
}

TEST(AudioUtilsFree, MixingSaturates)
{
    struct Case
    {
        short src, dst, expected;
    };
    // Opposite extremes do not saturate: 32767 - 32768 = -1. With 30000 + 10000 = 40000, the
    // result stops at 32767.
    const Case cases[] = {
        {30000, 10000, 32767}, {-30000, -10000, -32768}, {100, -50, 50}, {32767, -32768, -1}, {0, 0, 0},
        {-1, 32767, 32766}};
    for (const Case& c : cases)
    {
        const short src[1] = {c.src};
        short dst[1] = {c.dst};
        // Both functions add into their destination, so each needs a fresh copy of the starting
        // value.
        short dstMono[1] = {c.dst};
        mixAudio(src, dst, 1);
        mixMonoAudio(src, dstMono, 1);
        EXPECT_EQ(dst[0], c.expected) << c.src << " into " << c.dst;
        EXPECT_EQ(dstMono[0], c.expected);
    }
    // Only count samples change.
    const short src[3] = {1, 1, 1};
    short dst[3] = {5, 5, 5};
    mixAudio(src, dst, 2);
    EXPECT_EQ(dst[2], 5);
}

TEST(AudioUtilsFree, WhiteNoiseStaysQuietAndVaries)
{
    std::vector<short> noise(20000, 12345);
    // The count is one short of the buffer, which leaves the last element as a guard. Its 12345
    // lies far outside the noise range, so an overrun cannot go unnoticed.
    createWhiteNoise(noise.data(), noise.size() - 1, 2);
    EXPECT_EQ(noise.back(), 12345) << "wrote more than count";
    bool positive = false;
    bool negative = false;
    for (size_t i = 0; i + 1 < noise.size(); ++i)
    {
        ASSERT_GE(noise[i], -65);
        ASSERT_LE(noise[i], 65);
        // Remembering both signs rules out output that is constant, silent or shifted to one side.
        positive = positive || noise[i] > 0;
        negative = negative || noise[i] < 0;
    }
    EXPECT_TRUE(positive);
    EXPECT_TRUE(negative);
}

TEST(AudioUtilsFree, DeviceListHasOneDefaultDevicePerDirection)
{
    std::vector<_AudioDeviceInfo_t> list;
    EXPECT_TRUE(getAudioDeviceList(adtInput, list));
    // The second call appends to the list the first one filled, so the input device comes first
    // and the output device second.
    EXPECT_TRUE(getAudioDeviceList(adtOutput, list));
    // Fatal on purpose, since the lines below index both entries.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "ios_default_input");
    EXPECT_EQ(list[1].name, "ios_default_output");
    for (const _AudioDeviceInfo_t& info : list)
    {
        EXPECT_TRUE(info.isDefault);
        EXPECT_TRUE(info.hardwareId.empty());
        EXPECT_TRUE(info.manufacturer.empty() && info.model.empty() && info.serialNumber.empty());
        EXPECT_TRUE(info.type.empty() && info.extra.empty());
    }
}
} // namespace
