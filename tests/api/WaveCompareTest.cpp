// The judge of the demo and of the two-host tests: how much of a clip a recording carries. A delayed
// copy carries all of it, a copy with a gap in its playout too, a copy without its end or its start does
// not, and says how much it holds; whatever share was heard, the correlation says how faithful it is.
#include "WaveCompare.h"
#include "support/TestArtifacts.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr int kShippedClipRate = 16000;

std::vector<float> shippedClip()
{
    WaveCompare::Pcm clip;
    std::string error;
    EXPECT_TRUE(WaveCompare::readWave(besideTestProgram(VOCADE_DEMO_CLIP), clip, error)) << error;
    EXPECT_EQ(clip.rate, kShippedClipRate);
    return clip.mono;
}

struct CompareCase
{
    const char* name;
    size_t delay;        // samples of silence before the clip
    size_t gapAt;        // where a stretch of silence is inserted (0: none)
    size_t gap;          // its length
    size_t cutEnd;       // samples missing at the clip's end
    size_t cutStart;     // samples missing at the clip's start (the recording began late)
    bool carriesAll;     // at least 98 % of the voiced windows
    double heardSeconds; // of the 3 s clip, within 0.1 s
};

void PrintTo(const CompareCase& c, std::ostream* os)
{
    *os << c.name;
}

class WaveCompareCases : public ::testing::TestWithParam<CompareCase>
{
};

TEST_P(WaveCompareCases, CountsTheVoicedWindowsThatArrived)
{
    const CompareCase& c = GetParam();
    const std::vector<float> clip = shippedClip();
    ASSERT_FALSE(clip.empty());
    std::vector<float> heard(c.delay, 0.0f);
    for (size_t i = c.cutStart; i + c.cutEnd < clip.size(); ++i)
    {
        if (c.gap > 0 && i == c.gapAt)
        {
            heard.insert(heard.end(), c.gap, 0.0f);
        }
        heard.push_back(clip[i] * 0.7f);
    }
    heard.insert(heard.end(), kShippedClipRate / 2, 0.0f);

    const WaveCompare::Result result = WaveCompare::compare(clip, heard, kShippedClipRate);
    EXPECT_NEAR(result.clipSeconds, 3.0, 0.01);
    ASSERT_GT(result.voicedWindows, 250u);
    EXPECT_EQ(result.heardWindows * 100 >= result.voicedWindows * 98, c.carriesAll)
        << result.heardWindows << " of " << result.voicedWindows;
    EXPECT_NEAR(result.heardSeconds, c.heardSeconds, 0.1);
    EXPECT_GT(result.correlation, 0.95);
    // Where the whole clip lines up, when all of it that was recorded is there.
    if (c.gap == 0 && c.cutEnd == 0)
    {
        EXPECT_EQ(result.lag, static_cast<long>(c.delay) - static_cast<long>(c.cutStart));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaveCompareCases,
    ::testing::Values(CompareCase{"DelayedCopy", 3000, 0, 0, 0, 0, true, 3.0},
                      CompareCase{"GapInThePlayout", 3000, 8000, 1248, 0, 0, true, 3.0},
                      CompareCase{"ShortGapLater", 500, 16000, 320, 0, 0, true, 3.0},
                      CompareCase{"WithoutItsLast100Ms", 3000, 0, 0, 1600, 0, false, 2.9},
                      CompareCase{"WithoutItsLast100MsAfterAGap", 3000, 8000, 1248, 1600, 0, false, 2.9},
                      // Stopped after 1.2 s: the part heard is faithful all the same.
                      CompareCase{"OnlyItsFirst1200Ms", 3000, 0, 0, 28800, 0, false, 1.2},
                      CompareCase{"OnlyItsFirst400MsAfterAGap", 3000, 3200, 1248, 41600, 0, false, 0.4},
                      // Recordings that began after the clip: found, and short by what they missed.
                      CompareCase{"WithoutItsFirst40Ms", 0, 0, 0, 0, 640, true, 2.96},
                      CompareCase{"WithoutItsFirst100Ms", 0, 0, 0, 0, 1600, false, 2.9},
                      CompareCase{"WithoutItsFirst300MsAndAGap", 0, 16000, 1248, 0, 4800, false, 2.7}),
    [](const ::testing::TestParamInfo<CompareCase>& info) { return std::string(info.param.name); });

TEST(WaveCompareFiles, NothingHeardCarriesNothing)
{
    const std::vector<float> clip = shippedClip();
    const WaveCompare::Result result = WaveCompare::compare(clip, std::vector<float>(), kShippedClipRate);
    EXPECT_EQ(result.heardWindows, 0u);
    EXPECT_EQ(result.heardSeconds, 0.0);
}

} // namespace
