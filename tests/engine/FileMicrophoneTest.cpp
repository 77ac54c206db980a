/*
 * Plays raw PCM clips through a file microphone and checks which samples arrive, on which timer
 * tick, and with which device events and log lines. The fixture sets a policy, opens a microphone
 * on the engine queue and hooks a recording listener to it, then hands in ticks one at a time and
 * drains the queue after each, so a delivery can be tied to its tick. The table and the two single
 * cases build on that fixture. The race test at the end starts a real engine instead, so its own
 * core timer is in play while microphones are destroyed at random moments.
 */
#include "audio/FileMicrophone.h"

#include "EngineTestPolicy.h"
#include "audio/AudioInput.h"
#include "config/TxAudio.h"
#include "media/RtpPayloadManager.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"
#include "support/ScratchDirectory.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// One tick of the core timer in nanoseconds; the race test also uses it as the key to ask whether
// that timer still runs.
constexpr uint64_t kTenMs = FileMicrophone::kTickNs;

// Keeps every delivery (on "engineMainQ") and every device event (on any thread).
class Listener : public IAudioCapturedNotification, public IAudioEntityNotification
{
public:
    explicit Listener(uint32_t key) : m_key(key)
    {}
    bool onAudioCapturePreEncode(const short* pcm, size_t count, AudioUtils::Vad::VadResult_t) override
    {
        std::lock_guard<std::mutex> guard(lock);
        // The samples are copied, so the later comparison does not depend on the caller's buffer.
        deliveries.emplace_back(pcm, pcm + count);
        return false;
    }
    void onEncodedAudioCaptured(const uint8_t*, size_t, size_t, AudioUtils::Vad::VadResult_t) override
    {}
    uint32_t onAudioCaptureQueryEncoderKey() override
    {
        // The fixture passes the key of the PCM coder here.
        return m_key;
    }
    int onAudioCaptureQueryEncoderFramingSize() override
    {
        return 20;
    }
    int onAudioCaptureQueryEncoderBlockCount() override
    {
        return 0;
    }
    bool onAudioCaptureQueryEncoderAllowDtx() override
    {
        return false;
    }
    void onAudioCaptureProvidedInfo(uint16_t, uint16_t, uint16_t, uint16_t, double) override
    {}
    void onAudioEntityNotification(AudioEntity*, NotificationEvent_t event) override
    {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(event);
    }
    size_t deliveryCount()
    {
        std::lock_guard<std::mutex> guard(lock);
        return deliveries.size();
    }
    bool saw(NotificationEvent_t event)
    {
        // Searches the whole history, so an event counts however long ago it came; neither order
        // nor number is checked.
        std::lock_guard<std::mutex> guard(lock);
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    // Public because the tests hold it while they walk the deliveries. It is not recursive:
    // deliveryCount() and saw() take it too, so call them before locking it.
    std::mutex lock;
    std::vector<std::vector<short>> deliveries;
    std::vector<NotificationEvent_t> events;

private:
    uint32_t m_key;
};

// A ramp whose every sample tells its place in the file.
std::string rampFile(size_t samples)
{
    std::string bytes(samples * 2, '\0');
    for (size_t i = 0; i < samples; ++i)
    {
        // The remainder keeps the value within a short (at most 29999). The clips used here have
        // at most 19200 samples, so no value occurs twice in one of them.
        const auto value = static_cast<short>(i % 30000);
        std::memcpy(&bytes[i * 2], &value, 2);
    }
    return bytes;
}

// An engine that has its policy but is not started: the core timer never runs, so the test is the
// only source of ticks, while captured buffers still travel through "engineMainQ".
class FileMicrophoneTicks : public ::testing::Test
{
protected:
    void prepare(int intervalMs)
    {
        nlohmann::json policy = testEnginePolicy(scratch.path());
        // At 16000 Hz stereo, 60 ms is 16000 * 2 * 0.06 = 1920 samples, the delivery size the
        // tests expect.
        policy["audio"] = {{"internalRate", 16000}, {"internalChannels", 2}};
        policy["internals"]["uriStreamingIntervalMs"] = intervalMs;
        engine.performInitialization();
        // A failed assertion leaves only prepare(), not the test that called it.
        ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
        listener = std::make_unique<Listener>(
            engine.getRtpPayloadManager()->keyOfCoderCode(ConfigurationObjects::TxAudio::ctPcm));
    }
    FileMicrophone* open(const std::string& uri, int repeat)
    {
        onEngineQueue(engine, [&] {
            microphone = static_cast<FileMicrophone*>(engine.createAudioInput(uri.c_str(), repeat));
            // Captured audio goes to this target, device events to the registered ones. Both are
            // set before start(), so that an early report from the reader is not missed.
            microphone->m_notificationTarget = listener.get();
            bool added = false;
            bool failed = false;
            microphone->registerNotificationTarget(listener.get(), &added, &failed);
            ASSERT_TRUE(microphone->start());
        });
        return microphone;
    }
    // Drives one tick and waits for what it queued.
    void tick(uint64_t count)
    {
        onEngineQueue(engine, [&] { microphone->onHighResTimerTick(kTenMs, count); });
        // The delivery is a further task on the queue. Without this wait the caller could read the
        // count too early and credit the delivery to a later tick.
        drainEngine(engine);
    }
    void TearDown() override
    {
        // Still null when a test ended before open(), and then there is nothing to destroy.
        if (microphone != nullptr)
        {
            onEngineQueue(engine, [&] {
                // The listener is detached first, so destroying the microphone cannot report to
                // it.
                microphone->unregisterAllNotificationTargets();
                engine.destroyAudioInput(microphone);
            });
        }
        engine.performCleanup();
    }

    // Members are destroyed in reverse order, so the directory and the log capture outlive the
    // engine that uses them.
    ScratchDirectory scratch;
    CapturedLog log;
    Engine engine;
    std::unique_ptr<Listener> listener;
    // Not owned here: the engine creates it and takes it back in TearDown().
    FileMicrophone* microphone = nullptr;
};

struct TickCase
{
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // Counts the samples of both channels together.
    size_t fileSamples;
    int intervalMs;
    // Passes after the first one: 0 plays the clip once, 2 plays it three times, -1 plays without
    // end.
    int repeat;
    const char* prefix;
    uint64_t ticks;
    std::vector<uint64_t> deliveryTicks;
    // Whether the end of playback has been reported by the last tick of the case.
    bool completed;
    std::vector<const char*> lines;

    // A friend found only through its argument, so that no other file's printer joins its overloads.
    friend void PrintTo(const TickCase& c, std::ostream* os)
    {
        *os << c.name;
    }
};

// Adds only the parameter interface, because the fixture already derives from ::testing::Test and
// a second such base would be ambiguous.
class FileMicrophoneTable : public FileMicrophoneTicks, public ::testing::WithParamInterface<TickCase>
{
};

TEST_P(FileMicrophoneTable, DeliversWholeBuffersOnItsTicks)
{
    const TickCase& c = GetParam();
    prepare(c.intervalMs);
    const std::string path = scratch.write("clip.raw", rampFile(c.fileSamples));
    open(std::string(c.prefix) + path, c.repeat);
    // The reader reports the start just after it sets streaming, so the report is what to wait for.
    ASSERT_TRUE(eventually([&] {
        // A failed start ends the wait too; the assertion after it then tells the two apart.
        return listener->saw(IAudioEntityNotification::neStarted) ||
               listener->saw(IAudioEntityNotification::neStartFailed);
    }));
    ASSERT_TRUE(listener->saw(IAudioEntityNotification::neStarted));
    ASSERT_TRUE(microphone->isStreaming());

    std::vector<uint64_t> deliveredAt;
    for (uint64_t t = 1; t <= c.ticks; ++t)
    {
        const size_t before = listener->deliveryCount();
        tick(t);
        if (listener->deliveryCount() > before)
        {
            deliveredAt.push_back(t);
        }
    }
    EXPECT_EQ(deliveredAt, c.deliveryTicks);
    EXPECT_EQ(listener->saw(IAudioEntityNotification::nePlaybackCompleted), c.completed);
    // Taken only now, after the last call of saw(), which locks the same mutex.
    std::lock_guard<std::mutex> guard(listener->lock);
    size_t place = 0;
    for (const std::vector<short>& delivery : listener->deliveries)
    {
        ASSERT_EQ(delivery.size(), 1920u);
        // A repeated clip starts over: with 1920 samples, place is back at 0 for each delivery.
        // With 5000 samples it goes 0, 1920, 3840, and the third delivery holds 1160 samples and
        // 760 zeros.
        if (place >= c.fileSamples)
        {
            place = 0;
        }
        // The file's end comes too, filled up with silence to a whole delivery.
        for (size_t i = 0; i < delivery.size(); ++i)
        {
            const short expected = place + i < c.fileSamples ? static_cast<short>((place + i) % 30000) : 0;
            ASSERT_EQ(delivery[i], expected) << "sample " << place + i;
        }
        place += 1920;
    }
    for (const char* line : c.lines)
    {
        EXPECT_TRUE(log.contains(line)) << line;
    }
}

// A 60 ms interval is six ticks of 10 ms, hence 6, 12, 18. The end is reported after the last
// samples, not with them: UpperCasePrefix uses up its 3840 samples on tick 12 and expects no
// completion yet, while EverySixthTick has six ticks left after its last delivery and expects one.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileMicrophoneTable,
    ::testing::Values(TickCase{"EverySixthTick", 5760, 60, 0, "", 24, {6, 12, 18}, true, {"end of file on"}},
                      TickCase{"ShorterThanOneDelivery", 1000, 60, 0, "", 12, {6}, true, {"end of file on"}},
                      TickCase{"EndsInsideADelivery", 5000, 60, 0, "", 24, {6, 12, 18}, true, {"end of file on"}},
                      TickCase{"RepeatedTwice",
                               1920,
                               60,
                               2,
                               "",
                               24,
                               {6, 12, 18},
                               true,
                               {"1 repeats left", "0 repeats left", "end of file on"}},
                      TickCase{
                          "Endless", 1920, 60, -1, "", 24, {6, 12, 18, 24}, false, {"restarting infinite streaming"}},
                      TickCase{"IntervalBelowTenMs", 5760, 5, 0, "", 30, {}, false, {}},
                      TickCase{"UpperCasePrefix", 3840, 60, 0, "FILE://", 12, {6, 12}, false, {}}),
    [](const ::testing::TestParamInfo<TickCase>& info) { return std::string(info.param.name); });

TEST_F(FileMicrophoneTicks, AShortRepeatedFileNeverReadsPastItsEnd)
{
    prepare(60);
    open(scratch.write("short.raw", rampFile(1000)), 3);
    ASSERT_TRUE(eventually([&] { return microphone->isStreaming(); }));
    // Four passes take 24 ticks; the other six leave room for the end to be reported.
    for (uint64_t t = 1; t <= 30; ++t)
    {
        tick(t);
    }
    // Each of the four passes is one delivery: the clip, then silence (never what lies past its end).
    EXPECT_EQ(listener->deliveryCount(), 4u);
    EXPECT_TRUE(listener->saw(IAudioEntityNotification::nePlaybackCompleted));
    std::lock_guard<std::mutex> guard(listener->lock);
    for (const std::vector<short>& delivery : listener->deliveries)
    {
        ASSERT_EQ(delivery.size(), 1920u);
        // Index 999 is the clip's last sample, and silence begins at 1000.
        EXPECT_EQ(delivery[999], 999);
        EXPECT_TRUE(std::all_of(delivery.begin() + 1000, delivery.end(), [](short s) { return s == 0; }));
    }
}

TEST_F(FileMicrophoneTicks, AnUnreadableFileReportsStartFailed)
{
    prepare(60);
    open(scratch.path() + "/missing.wav", 0);
    EXPECT_TRUE(eventually([&] { return listener->saw(IAudioEntityNotification::neStartFailed); }));
    EXPECT_FALSE(microphone->isStreaming());
    // Tick 6 is one on which a streaming microphone with this interval would deliver.
    tick(6);
    EXPECT_EQ(listener->deliveryCount(), 0u);
}

// Stop may come while the reader is about to register for the core timer: whichever wins, no
// registration outlives the stop and every reference the timer took is given back.
TEST(FileMicrophoneRace, StopRacingTheReadersRegistrationLeavesNoRegistrant)
{
    ScratchDirectory scratch;
    CapturedLog log;
    Engine engine;
    nlohmann::json policy = testEnginePolicy(scratch.path());
    policy["audio"] = {{"internalRate", 16000}, {"internalChannels", 2}};
    engine.performInitialization();
    ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
    engine.start();
    const std::string path = scratch.write("clip.raw", rampFile(19200));
    // A fixed seed gives the same series of delays on each run.
    std::mt19937 random(7);
    for (int round = 0; round < 30; ++round)
    {
        FileMicrophone* microphone = nullptr;
        onEngineQueue(engine, [&] {
            // Endless, so that the end of the clip cannot remove the registration before the stop
            // does.
            microphone = static_cast<FileMicrophone*>(engine.createAudioInput(path.c_str(), -1));
            // The test's own reference keeps the object alive past destroyAudioInput(), so its
            // count can still be read.
            microphone->__add_a_reference();
            ASSERT_TRUE(microphone->start());
        });
        // Between 0 and 2999 microseconds, to let the stop fall before, during or after the
        // reader's registration.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        onEngineQueue(engine, [&] { engine.destroyAudioInput(microphone); });
        // Lets tasks that are already queued finish before the timer and the references are
        // checked.
        drainEngine(engine);
        onEngineQueue(engine, [&] {
            EXPECT_FALSE(engine.isCoreTimerRunning(kTenMs)) << "round " << round;
            EXPECT_EQ(engine.getCoreTimerCount(), 0u) << "round " << round;
        });
        // One is the test's own reference; a higher count would mean that somebody still holds the
        // microphone.
        EXPECT_EQ(microphone->getRefCount(), 1) << "round " << round;
        microphone->__release_a_reference();
    }
    engine.stop();
    engine.performCleanup();
}

} // namespace
