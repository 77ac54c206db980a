/*
 * Exercises file recording on an engine, from the JSON request to the notification, the log line
 * and the WAV file left on disk. Tests wait for the number of notifications they expect, drain the
 * engine's queue, and only then look at files or entry counts. A fixture supplies engine, captured
 * log and subscriber, and derived fixtures add refused requests or a failing audio back end. The
 * closing test goes round the request path and feeds a Recording by hand, to see which samples
 * survive when more audio arrives than fits.
 */
#include "audio/Recording.h"

#include "EngineTestPolicy.h"
#include "RecordingSubscribers.h"
#include "audio/AudioInput.h"
#include "platform/AudioQueue.h"
#include "security/RiffUtils.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"
#include "support/ScratchDirectory.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// True for whatever stat can reach, a directory included; a failure of any kind, such as a missing
// parent directory, counts as absent.
bool exists(const std::string& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0;
}

// A started engine recording its default microphone (the virtual platform input, 16000 Hz stereo).
class FileRecordings : public ::testing::Test
{
protected:
    void SetUp() override
    {
        start(true);
    }
    // The subscriber is set and the policy accepted before the engine starts. The assertion
    // returns from this function only, so a refused policy skips engine.start(); gtest then leaves
    // out the test body but still runs TearDown.
    void start(bool audio)
    {
        nlohmann::json policy = testEnginePolicy(scratch.path());
        policy["audio"] = {{"internalRate", 16000}, {"internalChannels", 2}, {"enabled", audio}};
        engine.performInitialization();
        engine.setAudioRecordingNotificationSubscriber(&subscriber);
        ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
        engine.start();
    }
    void TearDown() override
    {
        // StoppingTheEngineEndsEveryRecordingWithItsFile has already stopped the engine by now, so
        // stop() must bear a second call.
        engine.stop();
        engine.performCleanup();
    }
    // An empty file or a negative maxMs leaves its key out altogether, so the engine meets a
    // request without that field. A maxMs of 0 would still be sent.
    std::string request(const std::string& id, const std::string& file, long maxMs = -1) const
    {
        nlohmann::json j = {{"id", id}};
        if (!file.empty())
        {
            j["fileName"] = file;
        }
        if (maxMs >= 0)
        {
            j["maxMs"] = maxMs;
        }
        return j.dump();
    }
    // Waits for at least the expected number, then drains the queue so that a surplus notification
    // is collected too and spoils the caller's comparison. The result of the wait is ignored
    // because too few events fail the same comparison. Clearing at the end means the next call
    // returns only what came after this one.
    std::vector<std::string> events(size_t expected)
    {
        eventually([&] { return subscriber.size() >= expected; });
        drainEngine(engine);
        std::vector<std::string> out;
        for (const RecordedEvent& e : subscriber.events())
        {
            out.push_back(e.name + ":" + e.id + ":" + e.detail);
        }
        subscriber.clear();
        return out;
    }
    size_t recordings()
    {
        size_t count = 0;
        // The lambda may write to a local by reference because onEngineQueue returns only after it
        // has run.
        onEngineQueue(engine, [&] { count = engine.getFileRecordingCount(); });
        return count;
    }

    // Members are destroyed in reverse order, so the engine goes first, while the subscriber it
    // was given, the log and the scratch directory still exist. Keep engine last.
    ScratchDirectory scratch;
    CapturedLog log;
    RecordingRecordingSubscriber subscriber;
    Engine engine;
};

using Strings = std::vector<std::string>;

TEST_F(FileRecordings, BeginThenEndWritesTheFile)
{
    const std::string file = scratch.path() + "/a.wav";
    engine.beginFileRecording(request("a", file).c_str());
    EXPECT_EQ(events(1), Strings{"onAudioRecordingStarted:a:{}"});
    EXPECT_EQ(recordings(), 1u);
    engine.endFileRecording("a");
    EXPECT_EQ(events(1), Strings{"onAudioRecordingEnded:a:{}"});
    EXPECT_EQ(recordings(), 0u);
    uint16_t channels = 0;
    uint32_t rate = 0;
    ASSERT_TRUE(RiffUtils::readPcm16BitWaveFile(file, &channels, &rate, nullptr, nullptr, nullptr, nullptr, false,
                                                nullptr, nullptr));
    // These are internalChannels and internalRate from the fixture's policy, so the file keeps the
    // engine's internal format.
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(rate, 16000u);
}

// Both begins are issued before any event is read, and the order of the two events shows that the
// first was accepted and the second refused. One end then yields one Ended event and only the
// first file, so the refusal neither disturbed the running recording nor redirected it.
TEST_F(FileRecordings, ASecondBeginWithARunningIdFailsAndTheFirstGoesOn)
{
    const std::string first = scratch.path() + "/first.wav";
    const std::string second = scratch.path() + "/second.wav";
    engine.beginFileRecording(request("dup", first).c_str());
    engine.beginFileRecording(request("dup", second).c_str());
    EXPECT_EQ(events(2), (Strings{"onAudioRecordingStarted:dup:{}", "onAudioRecordingFailed:dup:{}"}));
    EXPECT_TRUE(log.contains("is already running", ILogger::lError));
    engine.endFileRecording("dup");
    EXPECT_EQ(events(1), Strings{"onAudioRecordingEnded:dup:{}"});
    EXPECT_TRUE(exists(first));
    EXPECT_FALSE(exists(second));
}

// One request that must be refused, with the log text it must cause. Without withFile the request
// has no fileName, and a maxMs of -1 leaves that key out. The name becomes part of the gtest test
// name, so it may hold only letters, digits and underscores and must be unique.
struct RefusedCase
{
    const char* name;
    bool withFile;
    long maxMs;
    const char* line;
};

class FileRecordingRefusals : public FileRecordings, public ::testing::WithParamInterface<RefusedCase>
{
};

// A refused start is reported once; the entry stays until its end, which writes nothing.
TEST_P(FileRecordingRefusals, FailThenEndWithoutAFile)
{
    const RefusedCase& c = GetParam();
    const std::string file = c.withFile ? scratch.path() + "/refused.wav" : std::string();
    engine.beginFileRecording(request("r", file, c.maxMs).c_str());
    EXPECT_EQ(events(1), Strings{"onAudioRecordingFailed:r:{}"});
    EXPECT_TRUE(log.contains(c.line, ILogger::lError)) << c.line;
    EXPECT_EQ(recordings(), 1u);
    engine.endFileRecording("r");
    EXPECT_EQ(events(1), Strings{"onAudioRecordingEnded:r:{}"});
    // Without a file name there is no path to look for, so the short circuit leaves the disk check
    // to the other case.
    EXPECT_FALSE(c.withFile && exists(file));
}

// 60001 ms is one past the limit; AMinuteIsAcceptedAndAnUnknownIdEndsNothing covers 60000, the
// longest length allowed.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileRecordingRefusals,
    ::testing::Values(RefusedCase{"LongerThanAMinute", true, 60001, "no more than 60 seconds of recording is allowed"},
                      RefusedCase{"WithoutAFileName", false, -1, "no file name specified for recording"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// A back end whose queues cannot be created, so the platform microphone refuses to start.
class QueueRefusingBackend : public platform::IAudioBackend
{
public:
    platform::AudioStatus createQueue(platform::AudioDirection, const platform::PcmFormat&,
                                      platform::AudioQueueCallback, void*,
                                      std::unique_ptr<platform::AudioQueue>&) override
    {
        return platform::asBackendFailure;
    }
};

// Puts the refusing back end in place before the engine starts and takes it out after the engine
// is cleaned up, so the engine never runs on a mixture of the two.
class FileRecordingsOnAMicrophoneThatWillNotStart : public FileRecordings
{
protected:
    void SetUp() override
    {
        platform::installAudioBackend(&refusing);
        start(true);
    }
    void TearDown() override
    {
        FileRecordings::TearDown();
        platform::installAudioBackend(nullptr);
    }
    // Installed by address, and destroyed before the base fixture's engine, which is why TearDown
    // must stop the engine and uninstall this first.
    QueueRefusingBackend refusing;
};

// The failed recording leaves no subscription behind: the microphone's next audio reaches nobody (it
// reached the deleted recording before).
TEST_F(FileRecordingsOnAMicrophoneThatWillNotStart, FailsAndLeavesNoSubscriber)
{
    AudioInput* microphone = nullptr;
    // Held from before the request until the destroyAudioInput call at the end, so the input can
    // still be questioned after the recording has failed.
    onEngineQueue(engine, [&] { microphone = engine.createAudioInput(0); });
    ASSERT_NE(microphone, nullptr);
    const std::string file = scratch.path() + "/never.wav";
    engine.beginFileRecording(request("r", file).c_str());
    EXPECT_EQ(events(1), Strings{"onAudioRecordingFailed:r:{}"});
    EXPECT_TRUE(log.contains("subscribeToAudioInput failed", ILogger::lError));
    engine.endFileRecording("r");
    EXPECT_EQ(events(1), Strings{"onAudioRecordingEnded:r:{}"});
    EXPECT_FALSE(exists(file));
    // Starts at a value that cannot pass for the expected 0 if the lambda did not run.
    size_t subscribers = 99;
    onEngineQueue(engine, [&] { subscribers = microphone->getSubscriberCount(); });
    EXPECT_EQ(subscribers, 0u);
    // 320 samples are 160 stereo frames, or 10 ms at 16000 Hz.
    const std::vector<short> samples(320, 1000);
    microphone->notifyTargets(samples.data(), samples.size());
    drainEngine(engine);
    onEngineQueue(engine, [&] { engine.destroyAudioInput(microphone); });
}

// The limit itself is allowed. Ending an unknown id raises no event and leaves the running entry
// alone; that recording is still open when TearDown stops the engine.
TEST_F(FileRecordings, AMinuteIsAcceptedAndAnUnknownIdEndsNothing)
{
    engine.beginFileRecording(request("m", scratch.path() + "/m.wav", 60000).c_str());
    EXPECT_EQ(events(1), Strings{"onAudioRecordingStarted:m:{}"});
    engine.endFileRecording("never-begun");
    drainEngine(engine);
    EXPECT_EQ(subscriber.size(), 0u);
    EXPECT_EQ(recordings(), 1u);
}

// Started is reported although the directory is missing, because the path is first found unusable
// when the recording ends. Failed then takes the place of Ended and the entry is removed, unlike a
// refused start, whose entry waits for its end.
TEST_F(FileRecordings, AFileThatCannotBeWrittenFailsAndLeavesNothing)
{
    const std::string file = scratch.path() + "/no-such-directory/x.wav";
    engine.beginFileRecording(request("w", file).c_str());
    EXPECT_EQ(events(1), Strings{"onAudioRecordingStarted:w:{}"});
    engine.endFileRecording("w");
    EXPECT_EQ(events(1), Strings{"onAudioRecordingFailed:w:{}"});
    EXPECT_TRUE(log.contains("cannot write recording", ILogger::lError));
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(recordings(), 0u);
}

TEST_F(FileRecordings, StoppingTheEngineEndsEveryRecordingWithItsFile)
{
    const std::string file = scratch.path() + "/at-stop.wav";
    engine.beginFileRecording(request("s", file).c_str());
    EXPECT_EQ(events(1), Strings{"onAudioRecordingStarted:s:{}"});
    engine.stop();
    // Read straight after stop() with no wait or drain, so the notification must have been
    // delivered before stop() returns.
    EXPECT_EQ(subscriber.names(), Strings{"onAudioRecordingEnded"});
    EXPECT_TRUE(exists(file));
}

// Builds its own engine because the fixture's SetUp always enables audio. With no microphone the
// request leaves only a log line: neither Started nor Failed is raised.
TEST(FileRecordingsWithoutAudio, OnlyLogTheMissingMicrophone)
{
    ScratchDirectory scratch;
    CapturedLog log;
    RecordingRecordingSubscriber subscriber;
    Engine engine;
    nlohmann::json policy = testEnginePolicy(scratch.path());
    policy["audio"] = {{"enabled", false}};
    engine.performInitialization();
    engine.setAudioRecordingNotificationSubscriber(&subscriber);
    ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
    engine.start();
    engine.beginFileRecording(R"({"id":"x","fileName":"/tmp/never.wav"})");
    drainEngine(engine);
    EXPECT_TRUE(log.contains("cannot create audio device for recording", ILogger::lError));
    EXPECT_EQ(subscriber.size(), 0u);
    engine.stop();
    engine.performCleanup();
}

// Fed directly as the capture path would: 70 s of a ramp into a 60 s recording keeps the last 60 s.
TEST_F(FileRecordings, SeventySecondsIntoAMinuteKeepsTheLastMinute)
{
    const std::string file = scratch.path() + "/minute.wav";
    onEngineQueue(engine, [&] {
        AudioInput* input = engine.createAudioInput(0);
        ASSERT_NE(input, nullptr);
        Recording recording(&engine, input, file.c_str(), 60000);
        ASSERT_TRUE(recording.start());
        // 100 ms blocks; left carries the block number, right its negative.
        std::vector<short> block(3200);
        // 1600 frames at 16000 Hz make 100 ms, so 700 blocks make 70 s. The highest block number,
        // 699, fits a short in either sign.
        for (int n = 0; n < 700; ++n)
        {
            for (size_t f = 0; f < 1600; ++f)
            {
                block[2 * f] = static_cast<short>(n);
                block[2 * f + 1] = static_cast<short>(-n);
            }
            recording.onAudioCapturePreEncode(block.data(), block.size(), AudioUtils::Vad::vrNotUsed);
        }
        EXPECT_TRUE(recording.stop());
        EXPECT_TRUE(recording.stop()); // writes nothing more
        engine.destroyAudioInput(input);
    });
    uint16_t channels = 0;
    uint32_t rate = 0;
    std::vector<int16_t> samples;
    size_t count = 0;
    ASSERT_TRUE(RiffUtils::readPcm16BitWaveFile(file, &channels, &rate, &samples, &count, nullptr, nullptr, false,
                                                nullptr, nullptr));
    // 60000 ms times 16 frames per ms times 2 channels is 1920000: count covers both channels.
    ASSERT_EQ(count, 60000u * 16 * 2);
    // The first 10 s, blocks 0 to 99, have been pushed out, so the file opens with block 100 and
    // closes with block 699, oldest audio first.
    EXPECT_EQ(samples[0], 100);
    EXPECT_EQ(samples[1], -100);
    EXPECT_EQ(samples[count - 2], 699);
    EXPECT_EQ(samples[count - 1], -699);

    // The file as another program sees it.
    if (std::system("command -v soxi >/dev/null 2>&1") != 0)
    {
        // The checks above have already run; only the soxi part is left out, though gtest then
        // reports the test as skipped.
        GTEST_SKIP() << "soxi is not installed";
    }
    // Returns up to 63 bytes of soxi's output with its newline, hence the "\n" in the expected
    // texts. A pipe that cannot be opened gives an empty string, which fails the comparison.
    auto soxi = [&file](const char* option) {
        FILE* pipe = ::popen(("soxi " + std::string(option) + " '" + file + "'").c_str(), "r");
        char text[64] = {};
        const size_t got = pipe != nullptr ? std::fread(text, 1, sizeof(text) - 1, pipe) : 0;
        if (pipe != nullptr)
        {
            ::pclose(pipe);
        }
        return std::string(text, got);
    };
    EXPECT_EQ(soxi("-r"), "16000\n");
    EXPECT_EQ(soxi("-c"), "2\n");
    // soxi counts samples per channel: 60 s times 16000 is 960000, half of count above.
    EXPECT_EQ(soxi("-s"), "960000\n");
}

} // namespace
