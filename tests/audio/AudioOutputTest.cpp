/*
 * Drives a playout device from source registration to the callback that hands over a finished
 * buffer, and checks mixing, opening and closing, format conversion and reference counts. Scripted
 * sources are registered on the engine's queue, a poll mixes them into a destination buffer, and
 * the speaker's callback copies the result for comparison. The fixture holds one reference to the
 * speaker and supplies its clock, so idle time passes by changing a number. Sources are locals of
 * the tests, so they are unregistered before they go out of scope. Queued work has to be drained
 * before results or reference counts are read.
 */
#include "audio/AudioOutput.h"
#include "AudioPathSupport.h"
#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts samples over both channels, not frames: 160 / 2 channels = 80 frames, and 80 / 16000 Hz =
// 5 ms.
constexpr size_t kCount = 160; // 5 ms at the default internal format (16000 Hz stereo)

class AudioOutputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // This also takes the reference that TearDown gives back.
        audio.configure(*speaker);
        // The lambda reads the clock afresh on each call, so a test moves time by assigning to
        // now. It is atomic because the test thread writes it while code on the queue may read it.
        speaker->setTickMsSource([this] { return now.load(); });
    }
    void TearDown() override
    {
        // A mix still waiting in the queue holds a reference, so the count below is meaningful
        // only once the queue has run dry.
        audio.drain();
        EXPECT_EQ(speaker->getRefCount(), 1); // every queued mix gave its reference back
        speaker->__release_a_reference();
    }

    // One mix on "engineMainQ" straight into dst; answers what the device was handed.
    TestSpeaker::Polled mixOnce(size_t count = kCount)
    {
        // The odd fill value makes samples the mix failed to write stand out, even where silence
        // is expected. A local buffer is enough because onQueue waits for the mix.
        std::vector<short> dst(count, 12345);
        // The buffer is passed a second time as context2, which is where
        // TestSpeaker::onAudioPolled looks for the samples to copy.
        audio.onQueue([&] { speaker->direct_pollIntoV2(dst.data(), count, nullptr, dst.data()); });
        std::vector<TestSpeaker::Polled> polled = speaker->takePolled();
        // A fatal ASSERT cannot be used in a function that returns a value, hence the empty
        // fallback on the next line.
        EXPECT_EQ(polled.size(), 1u);
        return polled.empty() ? TestSpeaker::Polled{} : polled[0];
    }
    void registerSource(IAudioSource* source)
    {
        audio.onQueue([&] { speaker->registerSource(source); });
    }
    void unregisterSource(IAudioSource* source)
    {
        audio.onQueue([&] { speaker->unregisterSource(source); });
    }
    void housekeep()
    {
        audio.onQueue([&] { speaker->performHousekeeping(); });
    }

    // Declared ahead of the engine, so it is constructed first and destroyed after it, and can
    // still capture what the engine logs on its way down.
    CapturedLog log;
    AudioEngine audio;
    TestSpeaker* speaker = new TestSpeaker();
    // Starting well above 0 keeps a real idle timestamp distinct from the 0 expected from
    // getIdleSinceMs once the device has closed.
    std::atomic<uint64_t> now{100000};
};

// The defaults are neutral: not muted, full volume on both sides, no gain. A row such as {1000,
// 100} therefore describes a plain source giving 100 samples of value 1000.
struct SourceSpec
{
    short value;
    size_t deliver;
    bool muted = false;
    int left = 100;
    int right = 100;
    int gain = 0;
};

// Stereo expectation: left and right sample values for frames [from, to).
std::vector<short> stereo(std::vector<std::pair<size_t, std::pair<short, short>>> spans)
{
    // Whatever lies after the last span stays 0, so stereo({}) is a full buffer of silence.
    std::vector<short> out(kCount, 0);
    size_t at = 0;
    // The first member of a span is its exclusive end as a sample index, and it starts where the
    // previous one ended. Ends must be even and ascending: {40, {1010, 1010}}, {160, {10, 10}}
    // fills samples 0 to 39 with 1010 and 40 to 159 with 10.
    for (const auto& span : spans)
    {
        for (size_t i = at; i < span.first; i += 2)
        {
            out[i] = span.second.first;
            out[i + 1] = span.second.second;
        }
        at = span.first;
    }
    return out;
}

TEST_F(AudioOutputTest, MixesSourcesWithTheirTraitsSaturatingSample)
{
    struct Row
    {
        const char* name;
        std::vector<SourceSpec> sources;
        std::vector<short> expected;
        // Has to hold one entry per source, since the check below indexes it by source. False
        // means the source was asked to overwrite its destination, true that it was asked to add
        // to it.
        std::vector<std::vector<bool>> mixFlags; // per source, per poll
    };
    // In "saturates", 20000 + 20000 = 40000 is held at 32767. In "nonPlainLaterSource", the gain
    // of 100 turns 1000 into 2000, so the first 80 samples are 1000 + 2000 = 3000 and the rest
    // stay 1000. That second source is expected to be polled with mix false although it comes
    // later, because its gain has to be applied before its samples are added.
    const std::vector<Row> rows = {
        {"noSource", {}, stereo({}), {}},
        {"shortSource", {{1000, 100}}, stereo({{100, {1000, 1000}}}), {{false}}},
        {"saturates", {{20000, kCount}, {20000, kCount}}, stereo({{kCount, {32767, 32767}}}), {{false}, {true}}},
        {"saturatesNegative",
         {{-20000, kCount}, {-20000, kCount}},
         stereo({{kCount, {-32768, -32768}}}),
         {{false}, {true}}},
        {"mutedFirst", {{5000, kCount, true}, {300, kCount}}, stereo({{kCount, {300, 300}}}), {{false}, {true}}},
        {"mutedOnly", {{5000, kCount, true}}, stereo({}), {{false}}},
        {"halfLeft", {{1000, kCount, false, 50, 100}}, stereo({{kCount, {500, 1000}}}), {{false}}},
        {"gainDoubles", {{1000, kCount, false, 100, 100, 100}}, stereo({{kCount, {2000, 2000}}}), {{false}}},
        {"nonPlainLaterSource",
         {{1000, kCount}, {1000, 80, false, 100, 100, 100}},
         stereo({{80, {3000, 3000}}, {kCount, {1000, 1000}}}),
         {{false}, {false}}},
        {"longerLaterSource",
         {{1000, 40}, {10, kCount}},
         stereo({{40, {1010, 1010}}, {kCount, {10, 10}}}),
         {{false}, {true}}},
        {"mutedLaterSource",
         {{1000, kCount}, {5000, kCount, true}},
         stereo({{kCount, {1000, 1000}}}),
         {{false}, {false}}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The device keeps raw pointers, so a source must not move while the vector grows.
        // ScriptedSource also holds an atomic and cannot be copied or moved.
        std::vector<std::unique_ptr<ScriptedSource>> sources;
        for (const SourceSpec& spec : row.sources)
        {
            auto source = std::make_unique<ScriptedSource>(spec.value, spec.deliver);
            source->muted = spec.muted;
            source->left = spec.left;
            source->right = spec.right;
            source->gain = spec.gain;
            // Table order is registration order, and the expected flags depend on it.
            registerSource(source.get());
            sources.push_back(std::move(source));
        }
        const TestSpeaker::Polled polled = mixOnce();
        EXPECT_EQ(polled.count, kCount);
        EXPECT_EQ(polled.samples, row.expected);
        for (size_t i = 0; i < sources.size(); ++i)
        {
            EXPECT_EQ(sources[i]->mixFlags, row.mixFlags[i]) << "source " << i; // muted ones are polled too
        }
        // The speaker serves the next row too, so this row's sources have to leave it before they
        // are destroyed.
        for (auto& source : sources)
        {
            unregisterSource(source.get());
        }
    }
}

TEST_F(AudioOutputTest, ASourceRegisteredTwiceIsPolledOncePerBuffer)
{
    ScriptedSource source(700, kCount);
    registerSource(&source);
    registerSource(&source);
    audio.onQueue([&] { EXPECT_EQ(speaker->getSourceCount(), 1u); });
    // A source held twice would be added to itself and give 1400.
    EXPECT_EQ(mixOnce().samples, stereo({{kCount, {700, 700}}}));
    EXPECT_EQ(source.polls.load(), 1);
    unregisterSource(&source);
}

TEST_F(AudioOutputTest, AnOutputAgcMayHandOverFewerSamples)
{
    speaker->createAgc(16000, 2, AudioUtils::Agc::amAdaptiveDigital, 0, 255, 9, true, 3);
    ASSERT_NE(speaker->getAgc(), nullptr);
    ScriptedSource source(1000, kCount);
    source.ramp = true;
    registerSource(&source);
    // The AGC works on 10 ms frames: the first 5 ms buffer is kept back, the next one releases 5 ms.
    EXPECT_EQ(mixOnce().count, 0u);
    // 10 ms at 16000 Hz stereo is 320 samples, so the second buffer of 160 completes the first
    // frame. A count of 0 is thus a valid answer for a poll, not an error.
    EXPECT_EQ(mixOnce().count, kCount);
    EXPECT_EQ(mixOnce().count, kCount);
    unregisterSource(&source);
}

TEST_F(AudioOutputTest, DeviceOpensAtTheFirstSourceAndClosesAfterMoreThanFiveIdleSeconds)
{
    ScriptedSource a(1, kCount);
    ScriptedSource b(2, kCount);
    registerSource(&a);
    registerSource(&b);
    EXPECT_EQ(speaker->opens.load(), 1);
    audio.onQueue([&] { EXPECT_EQ(speaker->getResampler(), nullptr); }); // device format is the internal one

    unregisterSource(&a);
    // Twice the idle limit passes, but b is still registered, so the device must not count as
    // idle.
    now += 10000;
    housekeep(); // a source is left: stays open
    unregisterSource(&b);
    EXPECT_EQ(speaker->closes.load(), 0);
    // The clock has not moved since b was unregistered, so this is the moment the idle period
    // began: 110000.
    const uint64_t idleSince = now.load();
    audio.onQueue([&] { EXPECT_EQ(speaker->getIdleSinceMs(), static_cast<int64_t>(idleSince)); });

    // Idle devices still answer every poll, with silence.
    EXPECT_EQ(mixOnce().samples, stereo({}));

    // The limit is exclusive: at 115000 exactly 5000 ms have passed and the device stays open, at
    // 115001 it closes.
    now = idleSince + 5000;
    housekeep();
    EXPECT_EQ(speaker->closes.load(), 0);
    now = idleSince + 5001;
    housekeep();
    EXPECT_EQ(speaker->closes.load(), 1);
    EXPECT_TRUE(log.contains("stopping audio output device 0 due to inactivity", ILogger::lDebug));
    audio.onQueue([&] { EXPECT_EQ(speaker->getIdleSinceMs(), 0); });
    // The 0 left by the close must not be taken for an old timestamp, or this pass would close the
    // device a second time.
    now += 100000;
    housekeep();
    EXPECT_EQ(speaker->closes.load(), 1);

    registerSource(&a);
    EXPECT_EQ(speaker->opens.load(), 2);

    // Earlier lines are dropped so that the next check can only match what stop logs.
    log.clear();
    // Source a is still registered: stop complains about it but closes the device all the same.
    audio.onQueue([&] { speaker->stop(); });
    EXPECT_TRUE(log.contains("stopping an audio output device that has registered sources", ILogger::lWarning));
    EXPECT_EQ(speaker->closes.load(), 2);
    unregisterSource(&a);
    log.clear();
    audio.onQueue([&] { speaker->stop(); });
    EXPECT_FALSE(log.contains("registered sources"));
}

TEST(AudioOutputFormat, TheFirstSourceCreatesTheDeviceSideConversionOnlyWhenFormatsDiffer)
{
    struct Row
    {
        int rate;
        int channels;
        bool conversion;
    };
    AudioEngine audio;
    // The internal format is 16000 Hz stereo, so the first row alone needs no conversion. The
    // third row differs in channels only, which is enough to require one.
    for (const Row& row : std::vector<Row>{{16000, 2, false}, {48000, 2, true}, {16000, 1, true}, {8000, 1, true}})
    {
        auto* speaker = new TestSpeaker();
        audio.configure(*speaker);
        // The device format has to be set before the first source is registered, because that is
        // when the device opens and the need for a conversion is decided.
        speaker->setSamplingRate(row.rate);
        speaker->setChannels(row.channels);
        ScriptedSource source;
        audio.onQueue([&] {
            speaker->registerSource(&source);
            EXPECT_EQ(speaker->getResampler() != nullptr, row.conversion) << row.rate << "/" << row.channels;
            speaker->unregisterSource(&source);
            // Unregistering the last source leaves the device open until it has been idle long
            // enough, so it is closed explicitly before the reference goes.
            speaker->stop();
        });
        speaker->__release_a_reference();
    }
}

TEST_F(AudioOutputTest, MixesQueuedFromTheDeviceThreadComeBackThroughOnAudioPolled)
{
    ScriptedSource source(42, kCount);
    registerSource(&source);
    // The outer vector is not resized again, so the data pointers stay valid while mixes are
    // queued. The fill of -1 exposes a buffer that was not written.
    std::vector<std::vector<short>> buffers(8, std::vector<short>(kCount, -1));
    std::thread device([&] {
        for (auto& buffer : buffers)
        {
            speaker->pollIntoV2(buffer.data(), buffer.size(), speaker, buffer.data());
        }
    });
    // Join before drain: the join guarantees that the eight polls were submitted, and the drain
    // then waits for them to run. The other way round, the drain could finish ahead of a late
    // poll.
    device.join();
    audio.drain();
    const std::vector<TestSpeaker::Polled> polled = speaker->takePolled();
    ASSERT_EQ(polled.size(), buffers.size());
    for (size_t i = 0; i < polled.size(); ++i)
    {
        EXPECT_EQ(polled[i].context1, speaker);
        // Matching by index also checks that the mixes ran in the order they were queued.
        EXPECT_EQ(polled[i].context2, buffers[i].data());
        EXPECT_EQ(buffers[i], stereo({{kCount, {42, 42}}}));
    }
    unregisterSource(&source);
}

TEST_F(AudioOutputTest, ARefusedMixAnswersSilenceAtOnce)
{
    // With the queue stopped, the submission fails and the answer has to come from within
    // pollIntoV2 itself, so no drain is needed before looking at it.
    audio.queue().stop();
    std::vector<short> dst(kCount, 99);
    speaker->pollIntoV2(dst.data(), dst.size(), nullptr, dst.data());
    EXPECT_TRUE(log.contains("pollIntoV2 submission failure", ILogger::lError));
    const std::vector<TestSpeaker::Polled> polled = speaker->takePolled();
    ASSERT_EQ(polled.size(), 1u);
    EXPECT_EQ(polled[0].count, kCount);
    EXPECT_EQ(dst, std::vector<short>(kCount, 0));
    // The reference taken for the mix must be given back on the failure path as well.
    EXPECT_EQ(speaker->getRefCount(), 1);
    // TearDown drains the queue, which works only if it is running again.
    audio.queue().start();
}

TEST_F(AudioOutputTest, MuteAndUnmuteOnlyComplain)
{
    speaker->mute();
    speaker->unmute();
    EXPECT_TRUE(log.contains("cannot call mute on this device!", ILogger::lFatal));
    EXPECT_TRUE(log.contains("cannot call unmute on this device!", ILogger::lFatal));
    AudioOutput& base = *speaker;
    // The qualified name bypasses virtual dispatch, so this reaches the base implementation
    // instead of TestSpeaker's override.
    base.AudioOutput::onAudioPolled(4, nullptr, nullptr);
    EXPECT_TRUE(log.contains("override onAudioPolled!", ILogger::lFatal));
}

// Closing the device cancels its queued mixes again after stopDevice: the device thread may queue one
// more mix while the device closes, into a buffer the close frees. That mix must never run.
TEST_F(AudioOutputTest, AMixQueuedWhileTheDeviceClosesNeverRuns)
{
    struct Row
    {
        const char* name;
        bool byHousekeeping;
    };
    for (const Row& row : std::vector<Row>{{"stop", false}, {"idleClose", true}})
    {
        SCOPED_TRACE(row.name);
        ScriptedSource source(5, kCount);
        registerSource(&source);
        short* deviceBuffer = new short[kCount];
        // Runs inside stopDevice, while the close occupies the queue. The poll comes from a thread
        // of its own, so its mix can only line up behind the close, and the buffer is gone before
        // its turn.
        speaker->duringStop = [&] {
            std::thread deviceThread([&] { speaker->pollIntoV2(deviceBuffer, kCount, nullptr, nullptr); });
            deviceThread.join();
            delete[] deviceBuffer;
            deviceBuffer = nullptr;
        };
        if (row.byHousekeeping)
        {
            unregisterSource(&source);
            // 6000 ms exceeds the 5000 ms idle limit, so the housekeeping pass closes the device.
            now += 6000;
            housekeep();
        }
        else
        {
            audio.onQueue([&] { speaker->stop(); });
            unregisterSource(&source);
        }
        // Gives a mix that was wrongly left in the queue its chance to run, without which the
        // empty result below would prove nothing.
        audio.drain();
        // Null shows that the hook really ran, and with it the late poll.
        EXPECT_EQ(deviceBuffer, nullptr);
        EXPECT_TRUE(speaker->takePolled().empty());
        EXPECT_EQ(speaker->getRefCount(), 1);
        // The hook captures locals of this loop pass by reference and must not outlive them.
        speaker->duringStop = nullptr;
    }
}

} // namespace
