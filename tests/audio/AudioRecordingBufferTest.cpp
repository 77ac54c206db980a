/*
 * Checks which samples a recording buffer keeps, how far it allocates and whether it returns the
 * quota it took. The table test writes numbered frames in several portions, compares what is left
 * with the expected range, then unloads the buffer and looks at the quota balance. ScriptedQuota
 * decides how many bytes are granted, which forces short and odd-sized allocations. Rate,
 * channels, quota and size are set before the first write. A separate test covers finalizing and
 * unloading while busy.
 */
#include "audio/AudioRecordingBuffer.h"
#include "audio/IQuotaManager.h"
#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

// Grants what its script says for each request (capped at the request), then nothing.
class ScriptedQuota : public IQuotaManager
{
public:
    explicit ScriptedQuota(std::vector<size_t> grants) : m_grants(grants.begin(), grants.end())
    {}
    size_t allocateQuotaBytes(size_t bytes) override
    {
        size_t granted = 0;
        if (!m_grants.empty())
        {
            // A grant is used up by one request even if the request was smaller: 4000 on offer for
            // a request of 2000 grants 2000, and the other 2000 are lost.
            granted = std::min(bytes, m_grants.front());
            m_grants.pop_front();
        }
        outstanding += static_cast<int64_t>(granted);
        return granted;
    }
    void releaseQuotaBytes(size_t bytes) override
    {
        outstanding -= static_cast<int64_t>(bytes);
    }
    // Bytes granted minus bytes released. It is signed so that releasing too much shows up as a
    // negative balance.
    int64_t outstanding = 0;

private:
    std::deque<size_t> m_grants;
};

// Sample value of a frame and channel: a left/right swap or a dropped half frame shows at once.
int16_t sampleOf(uint64_t frame, int channel)
{
    // The largest value is 7999 * 4 plus the channel, which fits 16 bits; values repeat after 8000
    // frames. Frame 3 gives 12 on the left and 13 on the right.
    return static_cast<int16_t>((frame % 8000) * 4 + static_cast<uint64_t>(channel));
}

struct BufferCase
{
    const char* name;
    int32_t rate;
    int32_t channels;
    // From 0 upwards the buffer is fixed at that length and rolls over; at 0 it has no room at
    // all.
    int64_t fixMs; // < 0: growing
    bool withQuota;
    // In bytes, two per sample, one entry per request to the quota manager.
    std::vector<size_t> grants;
    std::vector<size_t> writesInFrames;
    // A growing buffer without a quota gains five seconds at a time. At 100 Hz mono that is 500
    // samples, so 400 frames fit the first step and another 200 need a second one: 1000 allocated,
    // 600 used.
    uint64_t expectedAllocated; // samples
    uint64_t expectedUsed;      // samples
    // Number of the oldest frame kept. With room for 100 samples and 50 + 80 = 130 mono frames
    // written, the first 30 are gone and this is 30.
    uint64_t expectedFirstFrame;
    const char* expectedWarning; // null: none
};

class AudioRecordingBufferTable : public ::testing::TestWithParam<BufferCase>
{
};

TEST_P(AudioRecordingBufferTable, KeepsTheNewestWholeFramesAndBalancesItsQuota)
{
    const BufferCase& c = GetParam();
    CapturedLog log;
    ScriptedQuota quota(c.grants);
    auto* buffer = new AudioRecordingBuffer();
    buffer->__add_a_reference();
    buffer->setSamplingRate(c.rate);
    buffer->setChannels(c.channels);
    if (c.withQuota)
    {
        buffer->setQuotaManager(&quota);
    }
    if (c.fixMs >= 0)
    {
        buffer->fixSize(static_cast<size_t>(c.fixMs));
    }
    // Numbering continues across writes, so the check also notices frames lost or repeated where
    // two writes meet.
    uint64_t frame = 0;
    for (size_t frames : c.writesInFrames)
    {
        std::vector<int16_t> pcm;
        for (size_t i = 0; i < frames; ++i, ++frame)
        {
            for (int ch = 0; ch < c.channels; ++ch)
            {
                pcm.push_back(sampleOf(frame, ch));
            }
        }
        buffer->write(pcm.data(), pcm.size());
    }

    EXPECT_EQ(buffer->getAllocatedCount(), c.expectedAllocated);
    ASSERT_EQ(buffer->getSampleCount(), c.expectedUsed);
    const int16_t* samples = buffer->getSamples();
    for (uint64_t i = 0; i < c.expectedUsed; ++i)
    {
        // Samples are interleaved: with two channels and a first frame of 3, index 5 is frame 3 +
        // 5 / 2 = 5, channel 1, so the value is 21.
        ASSERT_EQ(samples[i], sampleOf(c.expectedFirstFrame + i / c.channels, static_cast<int>(i % c.channels)))
            << "sample " << i;
    }
    if (c.withQuota)
    {
        // Two bytes per allocated sample. When a grant does not divide into whole frames, the
        // remainder must have been returned: of 38 bytes, 36 stay outstanding for 18 samples.
        EXPECT_EQ(quota.outstanding, static_cast<int64_t>(c.expectedAllocated * 2));
    }
    if (c.expectedWarning != nullptr)
    {
        EXPECT_TRUE(log.contains(c.expectedWarning, ILogger::lWarning)) << c.expectedWarning;
    }
    else
    {
        EXPECT_EQ(log.count("", ILogger::lWarning), 0u);
    }

    // Unloading drops the samples and returns the quota but keeps the count, so the length of the
    // recording is still known.
    buffer->unload();
    EXPECT_EQ(buffer->getSampleCount(), c.expectedUsed);
    EXPECT_EQ(buffer->getSamples(), nullptr);
    EXPECT_EQ(quota.outstanding, 0);
    buffer->__release_a_reference();
}

// Odd grants round down to whole frames. 38 bytes are 19 samples, so 18 are usable, or 9 stereo
// frames; after 5 + 7 = 12 frames the oldest kept is 3. 999 bytes are 499 samples, so 498 or 249
// frames; after 300 frames the oldest kept is 51. A write far beyond the fixed size is abandoned
// whole: 200 frames into room for 100 leave the earlier 50 untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioRecordingBufferTable,
    ::testing::Values(
        BufferCase{"RollingDropsTheOldest", 1000, 1, 100, false, {}, {50, 80}, 100, 100, 30, nullptr},
        BufferCase{"RollingAbandonsAWriteLargerThanItself",
                   1000,
                   1,
                   100,
                   false,
                   {},
                   {50, 200},
                   100,
                   50,
                   0,
                   "buffer too small for write - abandoning"},
        BufferCase{"RollingWithoutSizeStoresNothing",
                   1000,
                   1,
                   0,
                   false,
                   {},
                   {10, 10},
                   0,
                   0,
                   0,
                   "fixed-size buffer has no size - not saving recording"},
        BufferCase{"GrowingWithoutQuotaGrowsByFiveSeconds", 16000, 1, -1, false, {}, {10}, 80000, 10, 0, nullptr},
        BufferCase{"GrowingWithoutQuotaGrowsAgain", 100, 1, -1, false, {}, {400, 200}, 1000, 600, 0, nullptr},
        BufferCase{
            "GrowingQuotaExhaustedKeepsTheNewest", 100, 1, -1, true, {600, 0}, {200, 200}, 300, 300, 100, nullptr},
        BufferCase{"GrowingNeverGrantedStoresNothing",
                   100,
                   1,
                   -1,
                   true,
                   {0},
                   {10},
                   0,
                   0,
                   0,
                   "buffer too small for write - abandoning"},
        BufferCase{"StereoRollingOddGrantKeepsWholeFrames", 1000, 2, 10, true, {38}, {5, 7}, 18, 18, 3, nullptr},
        BufferCase{
            "StereoGrowingOddGrantKeepsWholeFrames", 100, 2, -1, true, {999, 0}, {200, 100}, 498, 498, 51, nullptr},
        BufferCase{"StereoRollingNewestPartOfALargeWrite", 1000, 2, 10, true, {38}, {10}, 18, 18, 1, nullptr}),
    [](const ::testing::TestParamInfo<BufferCase>& info) { return std::string(info.param.name); });

TEST(AudioRecordingBuffer, FinalizedRefusesWritesAndBusyDefersUnloadToTheDestructor)
{
    CapturedLog log;
    ScriptedQuota quota({4000});
    auto* buffer = new AudioRecordingBuffer();
    buffer->__add_a_reference();
    buffer->setSamplingRate(1000);
    buffer->setChannels(1);
    buffer->setQuotaManager(&quota);
    // 1000 ms at 1000 Hz mono is 1000 samples or 2000 bytes, so the request stays below the 4000
    // on offer.
    buffer->fixSize(1000);
    const std::vector<int16_t> pcm(10, 7);
    buffer->write(pcm.data(), pcm.size());
    buffer->finalize();
    // Finalizing closes the recording for good: this write is dropped with a warning and the count
    // stays at 10.
    buffer->write(pcm.data(), pcm.size());
    EXPECT_TRUE(log.contains("attempt to write to an already-finalized audio recording", ILogger::lWarning));
    EXPECT_EQ(buffer->getSampleCount(), 10u);

    buffer->setBusy(true);
    // While the buffer is busy its samples may be in use, so unload leaves both them and the quota
    // alone.
    buffer->unload();
    EXPECT_TRUE(buffer->isLoaded());
    EXPECT_EQ(quota.outstanding, 2000);
    // The destructor clears busy and gives the quota back.
    buffer->__release_a_reference();
    EXPECT_EQ(quota.outstanding, 0);
}

} // namespace
