/*
 * Checks the process-wide platform layer: counted init and deinit, the audio queues held open
 * while the app is in the background, the ignored SIGPIPE, thread names and the abort path. The
 * state under test is global, so the fixture's teardown drains the init count and then requires
 * that no audio queue is left. Background mode is driven by notification strings, and its effect
 * is read back through two open flags and the live queue count. The abort cases run in child
 * processes, because a real abort ends the process.
 */
#include "runtime/Platform.h"
#include "platform/AudioQueue.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <string>

namespace {
// Each test leaves the platform as it found it: every PlatformInit is matched.
class PlatformTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Drains whatever count is left, also when a failed ASSERT ended the test early, so the
        // next test starts from zero.
        while (PlatformGetInitCount() > 0)
        {
            PlatformDeinit();
        }
        EXPECT_EQ(platform::AudioQueue::liveQueueCount(), 0);
    }
};

TEST_F(PlatformTest, UseCountClosesBackgroundQueuesOnLastDeinit)
{
    ASSERT_TRUE(PlatformInit());
    ASSERT_TRUE(PlatformInit());
    EXPECT_EQ(PlatformGetInitCount(), 2);

    // One notification opens both the speaker and the microphone queue, hence the live count of 2
    // below.
    PlatformOnPlatformChangeNotification(VOCADE_PLATFORM_CHANGE_APP_ENTERED_BACKGROUND_MODE);
    EXPECT_TRUE(PlatformIsBackgroundSpeakerOpen());
    EXPECT_TRUE(PlatformIsBackgroundMicrophoneOpen());

    // Takes the count from 2 to 1; the queues must survive until it reaches 0.
    PlatformDeinit();
    EXPECT_EQ(PlatformGetInitCount(), 1);
    EXPECT_TRUE(PlatformIsBackgroundSpeakerOpen());
    EXPECT_EQ(platform::AudioQueue::liveQueueCount(), 2);

    PlatformDeinit();
    EXPECT_EQ(PlatformGetInitCount(), 0);
    EXPECT_FALSE(PlatformIsBackgroundSpeakerOpen());
    EXPECT_FALSE(PlatformIsBackgroundMicrophoneOpen());
    EXPECT_EQ(platform::AudioQueue::liveQueueCount(), 0);

    // An unmatched deinit does not drive the count negative.
    PlatformDeinit();
    EXPECT_EQ(PlatformGetInitCount(), 0);
}

TEST_F(PlatformTest, BrokenPipeIsIgnoredAfterInit)
{
    ASSERT_TRUE(PlatformInit());
    struct sigaction current
    {
    };
    // With a null new action sigaction changes nothing and only reads the current handler.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST_F(PlatformTest, EnteringAndLeavingBackgroundTwice)
{
    ASSERT_TRUE(PlatformInit());
    // The second round shows that the queues can be opened again after they were closed.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        PlatformOnPlatformChangeNotification(VOCADE_PLATFORM_CHANGE_APP_ENTERED_BACKGROUND_MODE);
        // Entering twice must not open a second pair: the live count stays 2, not 4.
        PlatformOnPlatformChangeNotification(VOCADE_PLATFORM_CHANGE_APP_ENTERED_BACKGROUND_MODE);
        EXPECT_TRUE(PlatformIsBackgroundSpeakerOpen());
        EXPECT_TRUE(PlatformIsBackgroundMicrophoneOpen());
        EXPECT_EQ(platform::AudioQueue::liveQueueCount(), 2);

        PlatformOnPlatformChangeNotification("VOCADE_PLATFORM_CHANGE_SOMETHING_ELSE");
        PlatformOnPlatformChangeNotification(nullptr);
        EXPECT_EQ(platform::AudioQueue::liveQueueCount(), 2);

        PlatformOnPlatformChangeNotification(VOCADE_PLATFORM_CHANGE_APP_LEFT_BACKGROUND_MODE);
        EXPECT_FALSE(PlatformIsBackgroundSpeakerOpen());
        EXPECT_FALSE(PlatformIsBackgroundMicrophoneOpen());
        EXPECT_EQ(platform::AudioQueue::liveQueueCount(), 0);

        PlatformOnPlatformChangeNotification(VOCADE_PLATFORM_CHANGE_APP_LEFT_BACKGROUND_MODE);
        EXPECT_EQ(platform::AudioQueue::liveQueueCount(), 0);
    }
}

// A back end that refuses to create queues, as a device that cannot be opened would.
class RefusingBackend : public platform::IAudioBackend
{
public:
    platform::AudioStatus createQueue(platform::AudioDirection, const platform::PcmFormat&,
                                      platform::AudioQueueCallback, void*,
                                      std::unique_ptr<platform::AudioQueue>&) override
    {
        return platform::asBackendFailure;
    }
};

TEST_F(PlatformTest, BackgroundQueueThatCannotOpenStaysClosedAndIsReported)
{
    RefusingBackend refusing;
    // The back end lives on this stack, so it is taken out again before the test returns. No
    // ASSERT stands between the two install calls that could skip the second one.
    platform::installAudioBackend(&refusing);
    testing::internal::CaptureStdout();
    PlatformOnPlatformChangeNotification(VOCADE_PLATFORM_CHANGE_APP_ENTERED_BACKGROUND_MODE);
    const std::string printed = testing::internal::GetCapturedStdout();
    platform::installAudioBackend(nullptr);

    EXPECT_FALSE(PlatformIsBackgroundSpeakerOpen());
    EXPECT_FALSE(PlatformIsBackgroundMicrophoneOpen());
    EXPECT_NE(printed.find("failed to open speaker, status=-53"), std::string::npos);
    EXPECT_NE(printed.find("failed to open microphone, status=-53"), std::string::npos);
}

TEST_F(PlatformTest, ThreadNamesAreCutToTheSystemLimit)
{
    char name[32];
    PlatformSetThreadName("apiNotificationQ-WD");
    ASSERT_EQ(PlatformGetThreadName(name, sizeof(name)), 0);
    EXPECT_STREQ(name, "apiNotification"); // 16 characters, cut to 15

    PlatformSetThreadName("engineMainQ");
    ASSERT_EQ(PlatformGetThreadName(name, sizeof(name)), 0);
    EXPECT_STREQ(name, "engineMainQ");

    PlatformSetThreadName(nullptr);
    ASSERT_EQ(PlatformGetThreadName(name, sizeof(name)), 0);
    EXPECT_STREQ(name, "");
}

using PlatformDeathTest = PlatformTest;

TEST_F(PlatformDeathTest, AbortEndsTheProcessUnlessDebugOnAbortIsSet)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case
    {
        const char* value; // null: unset
        bool traps;
    };
    // "10" traps just like "1", so the value is not compared as a whole with "1". Zero, empty and
    // unset all take the real abort.
    const Case cases[] = {{"1", true}, {"10", true}, {"0", false}, {"", false}, {nullptr, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        // Runs in the death test's child process, so the changed environment and signal handler
        // never reach the other cases.
        auto abortWithSetting = [&c] {
            if (c.value != nullptr)
            {
                setenv("VOCADE_PLATFORM_DEBUG_ON_ABORT", c.value, 1);
            }
            else
            {
                unsetenv("VOCADE_PLATFORM_DEBUG_ON_ABORT");
            }
            PlatformInit();
            // Stands in for the debugger: the trap is caught and execution goes on.
            signal(SIGTRAP, [](int) {});
            // Exit code 7 can be reached only if this call returns, which tells a survived trap
            // from an abort by SIGABRT.
            PlatformAbort();
            std::exit(7);
        };
        if (c.traps)
        {
            EXPECT_EXIT(abortWithSetting(), ::testing::ExitedWithCode(7), "");
        }
        else
        {
            EXPECT_EXIT(abortWithSetting(), ::testing::KilledBySignal(SIGABRT), "");
        }
    }
}
} // namespace
