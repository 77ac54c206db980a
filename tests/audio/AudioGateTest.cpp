#include "audio/AudioGate.h"

#include "Signals.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using AudioUtils::AudioGate;
using namespace TestSignals;

namespace {
constexpr uint64_t kMs = 1000000;

std::vector<short> blocksOf(short value, size_t blocks)
{
    // A square wave: every block of 80 samples has the level |value|.
    std::vector<short> pcm(blocks * 80);
    for (size_t i = 0; i < pcm.size(); ++i)
    {
        pcm[i] = (i % 2 == 0) ? value : static_cast<short>(-value);
    }
    return pcm;
}

TEST(AudioGate, EnergyGateDecidesNothingBeforeItsWindowMinimum)
{
    // 23 quiet blocks then a loud one: 24 blocks, still undecided.
    AudioGate gate(false, 25, 125, 1.5, 500);
    std::vector<short> pcm = blocksOf(100, 23);
    const std::vector<short> loud = blocksOf(10000, 1);
    pcm.insert(pcm.end(), loud.begin(), loud.end());
    EXPECT_FALSE(gate.process(pcm.data(), pcm.size()));
    EXPECT_EQ(gate.getThreshold(), 0.0);
    EXPECT_NEAR(gate.getLevel(), 10000.0, 1e-9);
    // The 25th block decides: loud against a mean of (23 x 100 + 2 x 10000) / 25.
    EXPECT_TRUE(gate.process(loud.data(), loud.size()));
    EXPECT_NEAR(gate.getThreshold(), 1.5 * (2300.0 + 20000.0) / 25.0, 1e-6);
}

TEST(AudioGate, ConstantLevelNeverOpens)
{
    struct Case
    {
        double coefficient;
        unsigned windowMin;
        std::vector<short> signal;
    };
    const std::vector<Case> cases = {
        {1.0, 25, blocksOf(1000, 300)},
        {1.0, 1, blocksOf(3, 300)},
        {1.0, 10, std::vector<short>(80 * 300, 777)},
        {1.0, 25, sine(200.0, 16000, 1, 1.5, 12345.0)}, // one period per block
        {1.7, 25, blocksOf(20000, 300)},
    };
    for (const Case& c : cases)
    {
        AudioGate gate(false, c.windowMin, 125, c.coefficient, 500);
        for (size_t at = 0; at + 320 <= c.signal.size(); at += 320)
        {
            ASSERT_FALSE(gate.process(c.signal.data() + at, 320)) << "at " << at;
        }
        EXPECT_GT(gate.getThreshold(), 0.0);
    }
}

TEST(AudioGate, EnergyGateHangsOpenOnTheInjectedClock)
{
    uint64_t now = 7 * kMs;
    AudioGate gate(false, 5, 50, 1.2, 300, [&now] { return now; });
    const std::vector<short> quiet = blocksOf(100, 10);
    const std::vector<short> loud = blocksOf(8000, 1);
    EXPECT_FALSE(gate.process(quiet.data(), quiet.size()));
    EXPECT_TRUE(gate.process(loud.data(), loud.size()));
    // Quiet from here on: the first quiet block starts the hang.
    const std::vector<short> one = blocksOf(100, 1);
    EXPECT_TRUE(gate.process(one.data(), one.size()));
    now += 299 * kMs;
    EXPECT_TRUE(gate.process(one.data(), one.size()));
    now += 1 * kMs;
    EXPECT_FALSE(gate.process(one.data(), one.size()));
    // A tail shorter than a block changes nothing.
    EXPECT_FALSE(gate.process(loud.data(), 79));

    gate.restart();
    EXPECT_FALSE(gate.isOpen());
    EXPECT_EQ(gate.getLevel(), 0.0);
    EXPECT_EQ(gate.getThreshold(), 0.0);
    // The history is empty again: four blocks decide nothing, however loud.
    const std::vector<short> four = blocksOf(30000, 4);
    EXPECT_FALSE(gate.process(four.data(), four.size()));
}

TEST(AudioGate, DetectorGateStaysOpenForTheHangTime)
{
    uint64_t now = 1000 * kMs;
    AudioGate gate(true, 25, 125, 1.0, 1500, [&now] { return now; });
    // The gate's detector runs at 8000 Hz.
    const std::vector<short> speech = speechLike(8000, 1, 0.5, 12000.0);
    const std::vector<short> silence(4000, 0);
    EXPECT_FALSE(gate.process(silence.data(), silence.size()));
    EXPECT_TRUE(gate.process(speech.data(), speech.size()));
    EXPECT_TRUE(gate.process(silence.data(), silence.size()));
    now += 1499 * kMs;
    EXPECT_TRUE(gate.process(silence.data(), silence.size()));
    now += 1 * kMs;
    EXPECT_FALSE(gate.process(silence.data(), silence.size()));

    EXPECT_TRUE(gate.process(speech.data(), speech.size()));
    gate.restart();
    EXPECT_FALSE(gate.isOpen());
    EXPECT_FALSE(gate.process(silence.data(), silence.size()));
}
} // namespace
