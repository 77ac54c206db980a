/*
 * Checks how audio clips are loaded from raw and WAV files and converted to a requested rate and
 * channel count. Each test creates its file in a scratch directory, loads it and, where conversion
 * matters, calls ensureFormatMatches before inspecting the samples. Tone tests measure pitch and
 * level instead of comparing samples, because resampling changes the individual values. Refused or
 * interrupted work is expected to leave the clip as it was.
 */
#include "audio/CachedAudioResource.h"

#include "Signals.h"
#include "security/RiffUtils.h"
#include "support/CapturingLogger.h"
#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct RawCase
{
    const char* name;
    const char* file;    // null: no file at all
    std::string content; // written when file is set
    const char* error;
};

class CachedAudioResourceRaw : public ::testing::TestWithParam<RawCase>
{
};

TEST_P(CachedAudioResourceRaw, RefusesWithItsErrorLine)
{
    const RawCase& c = GetParam();
    ScratchDirectory scratch;
    CapturedLog log;
    // The "missing" path lies in a fresh directory where nothing was written, so the open has to
    // fail.
    const std::string path = c.file != nullptr ? scratch.write(c.file, c.content) : scratch.path() + "/missing.raw";
    CachedAudioResource clip;
    EXPECT_FALSE(clip.loadRaw(path.c_str(), 16000, 2));
    EXPECT_TRUE(log.contains(c.error, ILogger::lError)) << c.error;
    EXPECT_EQ(clip.getSampleCount(), 0u);
}

// One byte passes the check for an empty file but is less than a 16-bit sample, so it fails at the
// later step with a message of its own.
INSTANTIATE_TEST_SUITE_P(Cases, CachedAudioResourceRaw,
                         ::testing::Values(RawCase{"Missing", nullptr, "", "cannot open file"},
                                           RawCase{"Empty", "empty.raw", "", "ftell() failed or returned 0"},
                                           RawCase{"OneByte", "one.raw", "x", "no samples in file"}),
                         [](const ::testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

TEST(CachedAudioResource, RawSamplesAreReadInHostOrderIgnoringAnOddTrailingByte)
{
    ScratchDirectory scratch;
    const short samples[3] = {1, -2, 30000};
    // The bytes are taken straight from memory, so the file has the byte order of the machine
    // running the test. With the extra 'z' it holds 7 bytes, which make 3 whole samples.
    std::string bytes(reinterpret_cast<const char*>(samples), sizeof(samples));
    bytes.push_back('z');
    const std::string path = scratch.write("clip.raw", bytes);
    CachedAudioResource clip;
    ASSERT_TRUE(clip.loadRaw(path.c_str(), 8000, 1));
    ASSERT_EQ(clip.getSampleCount(), 3u);
    EXPECT_EQ(clip.getSamplingRate(), 8000);
    EXPECT_EQ(clip.getChannels(), 1);
    EXPECT_EQ(std::vector<short>(clip.getSamples(), clip.getSamples() + 3), std::vector<short>(samples, samples + 3));
}

TEST(CachedAudioResource, AClipInTheInternalFormatIsKeptAsItIs)
{
    ScratchDirectory scratch;
    const std::vector<short> pcm = TestSignals::sine(440.0, 16000, 2, 0.25, 8000.0);
    const std::string path = scratch.path() + "/stereo.wav";
    ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(path, 2, 16000, pcm.data(), pcm.size(), nullptr, nullptr));
    CachedAudioResource clip;
    CapturedLog log;
    ASSERT_TRUE(clip.load(path.c_str()));
    ASSERT_TRUE(clip.ensureFormatMatches(16000, 2));
    // The converter announces itself with this message, so its absence shows that the matching
    // format took the short way.
    EXPECT_FALSE(log.contains("performance hit"));
    ASSERT_EQ(clip.getSampleCount(), pcm.size());
    EXPECT_EQ(std::vector<short>(clip.getSamples(), clip.getSamples() + pcm.size()), pcm);
}

// The power of one frequency in a mono signal (Goertzel), as the amplitude of a sine of that power.
double amplitudeAt(const std::vector<short>& mono, double hz, int rate)
{
    // Phase advance per sample in radians. s1 and s2 below carry the last two states of the filter
    // tuned to it.
    const double w = 2.0 * TestSignals::kPi * hz / rate;
    double s1 = 0.0;
    double s2 = 0.0;
    for (short x : mono)
    {
        const double s = x + 2.0 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
    // A sine of amplitude A over N samples yields a magnitude of A * N / 2, so 2 / N turns it back
    // into A. The signal must not be empty, because its length is the divisor.
    return 2.0 * std::sqrt(power) / static_cast<double>(mono.size());
}

TEST(CachedAudioResource, ANarrowbandMonoToneComesBackAtItsPitchAndLevel)
{
    ScratchDirectory scratch;
    const double amplitude = 10000.0;
    const std::vector<short> pcm = TestSignals::sine(1000.0, 8000, 1, 3.0, amplitude);
    const std::string path = scratch.path() + "/tone.wav";
    ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(path, 1, 8000, pcm.data(), pcm.size(), nullptr, nullptr));
    CachedAudioResource clip;
    ASSERT_TRUE(clip.load(path.c_str()));
    // Doubling both rate and channels makes four samples out of one: 24000 become at most 96000.
    ASSERT_TRUE(clip.ensureFormatMatches(16000, 2));
    EXPECT_EQ(clip.getSamplingRate(), 16000);
    EXPECT_EQ(clip.getChannels(), 2);
    // The converter keeps its delay at the end: a little short of 3 s, never longer.
    EXPECT_LE(clip.getSampleCount(), 3u * 16000 * 2);
    // 29 tenths of a second, or 92800 samples, so the converter may withhold up to 0.1 s.
    EXPECT_GE(clip.getSampleCount(), 29u * 1600 * 2);

    const std::vector<short> all(clip.getSamples(), clip.getSamples() + clip.getSampleCount());
    for (int c = 0; c < 2; ++c)
    {
        // One second from the middle, clear of the converter's start-up.
        std::vector<short> mono = TestSignals::channel(all, 2, c, 8000);
        // Exactly one second, in which 900, 1000 and 1100 Hz all complete whole cycles. A clean
        // 1000 Hz tone therefore contributes next to nothing at the two neighbours.
        mono.resize(16000);
        const double level = amplitudeAt(mono, 1000.0, 16000);
        // Half a decibel either way allows roughly 9440 to 10590 for the amplitude of 10000.
        EXPECT_NEAR(20.0 * std::log10(level / amplitude), 0.0, 0.5) << "channel " << c;
        // A hundredth of the level is 40 dB down; a tone at a shifted pitch or with strong
        // distortion would exceed it.
        EXPECT_LT(amplitudeAt(mono, 900.0, 16000), level / 100.0);
        EXPECT_LT(amplitudeAt(mono, 1100.0, 16000), level / 100.0);
    }
}

TEST(CachedAudioResource, FilesAndClipsAboveTheCapAreRefusedBeforeLoading)
{
    ScratchDirectory scratch;
    CapturedLog log;
    // Sparse files: the refusal must come from the size, before anything is read.
    const std::string big = scratch.path() + "/big.raw";
    // Truncating upward gives the file its length without writing data. The 2 extra bytes are a
    // single sample beyond the cap.
    ASSERT_EQ(::truncate(scratch.write("big.raw", "").c_str(), CachedAudioResource::kMaxClipBytes + 2), 0);
    CachedAudioResource clip;
    EXPECT_FALSE(clip.loadRaw(big.c_str(), 16000, 2));
    EXPECT_FALSE(clip.load(big.c_str()));
    // Two lines, one from each way of loading.
    EXPECT_EQ(log.count("larger than", ILogger::lError), 2u);

    // 17 MiB of 8000 Hz mono would take 68 MiB at 16000 Hz stereo.
    const std::string narrow = scratch.write("narrow.raw", "");
    // The file itself stays under the cap and loads; it is the fourfold size after conversion that
    // gets refused.
    ASSERT_EQ(::truncate(narrow.c_str(), 17 * 1024 * 1024), 0);
    ASSERT_TRUE(clip.loadRaw(narrow.c_str(), 8000, 1));
    EXPECT_FALSE(clip.ensureFormatMatches(16000, 2));
    EXPECT_EQ(clip.getSamplingRate(), 8000);
    // 17 MiB at two bytes per sample. The clip keeps its old rate and samples, so a refused
    // conversion does not leave it half changed.
    EXPECT_EQ(clip.getSampleCount(), 17u * 512 * 1024);
}

TEST(CachedAudioResource, AConversionStopsBetweenSecondsWhenToldTo)
{
    ScratchDirectory scratch;
    // Two seconds long, so there is a boundary between seconds at which the conversion can stop.
    const std::vector<short> pcm = TestSignals::sine(500.0, 8000, 1, 2.0, 5000.0);
    const std::string path = scratch.path() + "/tone.wav";
    ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(path, 1, 8000, pcm.data(), pcm.size(), nullptr, nullptr));
    CachedAudioResource clip;
    ASSERT_TRUE(clip.load(path.c_str()));
    // False from the start, so the conversion gives up the first time it looks at the flag,
    // without any timing in the test.
    const std::atomic<bool> keepGoing{false};
    EXPECT_FALSE(clip.ensureFormatMatches(16000, 2, &keepGoing));
    // The original rate and sample count show that partial output was discarded rather than stored
    // in the clip.
    EXPECT_EQ(clip.getSamplingRate(), 8000);
    EXPECT_EQ(clip.getSampleCount(), pcm.size());
}

} // namespace
