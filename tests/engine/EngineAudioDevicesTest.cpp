/*
 * Starts an engine from a JSON policy and checks how it chooses, shares, opens, delays and gives
 * back audio inputs and outputs. The fixture's helpers run the create and subscribe calls on the
 * engine's queue and file each created instance, so that TearDown can return one usage and one
 * reference for each entry. A table of cases covers the choice between platform device, host
 * device and default; the single tests after it follow subscriptions, closure deadlines, host
 * buffers and shutdown. Results are read from log lines, reference and usage counts and the open
 * state. Time comes from a clock value the tests set, so deadlines are exact and need no sleeping.
 */
#include "engine/Engine.h"

#include "EngineTestPolicy.h"
#include "audio/ApplicationMicrophone.h"
#include "audio/ApplicationSpeaker.h"
#include "audio/AudioInput.h"
#include "audio/AudioOutput.h"
#include "audio/FileMicrophone.h"
#include "audio/IOSMicrophone.h"
#include "audio/IOSSpeaker.h"
#include "platform/AudioQueue.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"
#include "support/ScratchDirectory.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

// The instance id the host control function hands out on create. The table's refusal rows use 0
// and -1, for which no instance comes back; TearDown restores 3 for the next test.
std::atomic<int32_t> g_createAnswer{3};
// Counts over the whole process and is not reset between tests, so a test must compare with a
// value taken beforehand.
std::atomic<int> g_createCalls{0};

// A plain function that gets no pointer to the test, which is why its answer and its counter are
// globals. Operations other than create are answered with 0.
int32_t countingHostCtl(int16_t, int16_t, VocadeAudioDeviceCtlOp_t op, uintptr_t)
{
    if (op == VOCADE_AUDIO_DEVICE_CTL_CREATE)
    {
        ++g_createCalls;
        return g_createAnswer.load();
    }
    return 0;
}

// A capture subscriber asking for the payload map's first codec (or the key it is given).
class Subscriber : public IAudioCapturedNotification
{
public:
    explicit Subscriber(uint32_t key = 1) : m_key(key)
    {}
    bool onAudioCapturePreEncode(const short* pcm, size_t count, AudioUtils::Vad::VadResult_t) override
    {
        // An empty block must not read pcm[0]; it leaves lastSample as it was.
        if (count > 0)
        {
            lastSample = pcm[0];
        }
        samples += count;
        return false;
    }
    void onEncodedAudioCaptured(const uint8_t*, size_t, size_t, AudioUtils::Vad::VadResult_t) override
    {}
    uint32_t onAudioCaptureQueryEncoderKey() override
    {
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

    // Atomic because the test thread polls these while captured audio may still be arriving on
    // another thread.
    std::atomic<size_t> samples{0};
    std::atomic<int> lastSample{0};

private:
    // Key 0 is refused by subscribeToAudioInput itself, while an unknown key such as 999999 gets
    // as far as registration and fails there.
    uint32_t m_key;
};

// A back end whose queues cannot be created, so platform devices refuse to start.
class RefusingBackend : public platform::IAudioBackend
{
public:
    platform::AudioStatus createQueue(platform::AudioDirection, const platform::PcmFormat&,
                                      platform::AudioQueueCallback, void*,
                                      std::unique_ptr<platform::AudioQueue>&) override
    {
        // The queue pointer is left untouched, so the status is the only sign of the refusal.
        return platform::asBackendFailure;
    }
};

// A started engine on the virtual audio device: platform input 1 and output 2 (both default), then
// what the policy names; every engine call runs on "engineMainQ" as the design wants.
class AudioDevices : public ::testing::Test
{
protected:
    // Merges the two patches into the test policy and starts the engine with it. A patch written
    // as {} arrives as a JSON null, not as an object, and is skipped by the is_object() checks.
    void startWith(const nlohmann::json& audio = nlohmann::json::object(),
                   const nlohmann::json& internals = nlohmann::json::object())
    {
        nlohmann::json policy = testEnginePolicy(scratch.path());
        // Replaces the whole "audio" section first, so a patch such as {"enabled": false} still
        // leaves a rate of 16000 and one channel. The merge is by top-level key: a nested object
        // in the patch replaces the one it meets.
        policy["audio"] = {{"internalRate", 16000}, {"internalChannels", 1}};
        if (audio.is_object())
        {
            policy["audio"].update(audio);
        }
        if (internals.is_object())
        {
            policy["internals"].update(internals);
        }
        engine.performInitialization();
        ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
        // The engine reads the time through clockMs, so a test moves it by assignment. The lambda
        // holds this, so the fixture must outlive the engine's use of the clock.
        engine.setHousekeepingClock([this] { return clockMs.load(); });
        engine.start();
    }
    // Gives back what the helpers took, on the engine's queue and before the engine stops. For
    // each entry the usage goes first, because the fixture's own reference keeps the pointer valid
    // during the destroy call. An instance asked for twice is listed twice and is returned twice.
    void TearDown() override
    {
        onEngineQueue(engine, [this] {
            for (AudioInput* input : inputs)
            {
                engine.destroyAudioInput(input);
                input->__release_a_reference();
            }
            for (AudioOutput* output : outputs)
            {
                engine.destroyAudioOutput(output);
                output->__release_a_reference();
            }
        });
        engine.stop();
        engine.performCleanup();
        // Table rows change this global, and later tests in the same process expect 3.
        g_createAnswer = 3;
    }
    // The engine's answer with the caller's reference taken, remembered for the usage to be given back.
    AudioInput* input(int16_t id)
    {
        AudioInput* made = nullptr;
        // The result is written through a reference to a local and read on the next line, so this
        // relies on onEngineQueue returning only after the task has run.
        onEngineQueue(engine, [&] { made = engine.createAudioInput(id); });
        return keep(made);
    }
    // Goes through the overload that takes a URI. A repeat of -1 means endless; 2 is kept as a
    // repeat count.
    AudioInput* fileInput(const char* uri, int repeat)
    {
        AudioInput* made = nullptr;
        onEngineQueue(engine, [&] { made = engine.createAudioInput(uri, repeat); });
        return keep(made);
    }
    AudioOutput* output(int16_t id)
    {
        AudioOutput* made = nullptr;
        onEngineQueue(engine, [&] { made = engine.createAudioOutput(id); });
        // A refused create is not listed, so TearDown meets no null pointers.
        if (made != nullptr)
        {
            made->__add_a_reference();
            outputs.push_back(made);
        }
        return made;
    }
    // Adds one reference and one list entry for each call, even for a pointer already listed. The
    // reference counts the tests expect include it: an idle, filed microphone that was asked for
    // once has 2, one for the map and one for this list.
    AudioInput* keep(AudioInput* made)
    {
        if (made != nullptr)
        {
            made->__add_a_reference();
            inputs.push_back(made);
        }
        return made;
    }
    // Direction 1 registers an input and 2 an output. The returned id follows the devices already
    // registered: 3 after the two platform devices, or 9 once the counter has been set to 8.
    int registerHost(int direction)
    {
        const nlohmann::json descriptor = {
            {"samplingRate", 16000}, {"channels", 1}, {"direction", direction}, {"hardwareId", "host-hw"}};
        return engine.audioDeviceRegister(descriptor.dump().c_str(), &countingHostCtl);
    }
    bool subscribe(AudioInput* microphone, IAudioCapturedNotification* target)
    {
        bool result = false;
        onEngineQueue(engine, [&] { result = engine.subscribeToAudioInput(microphone, target); });
        return result;
    }
    void unsubscribe(AudioInput* microphone, IAudioCapturedNotification* target)
    {
        onEngineQueue(engine, [&] { engine.unsubscribeFromAudioInput(microphone, target); });
    }
    // Takes the time as an argument and leaves clockMs alone; clockMs matters at the moment of
    // unsubscribing, where the deadline is set.
    void checkDelayedAt(uint64_t ms)
    {
        onEngineQueue(engine, [&] { engine.checkOnDelayedAudioInputs(ms); });
    }
    // The cast is unchecked, so only a non-null platform microphone may be passed, not a file or
    // host one.
    static bool isOpen(AudioInput* microphone)
    {
        return static_cast<IOSMicrophone*>(microphone)->isOpen();
    }

    ScratchDirectory scratch;
    CapturedLog log;
    std::atomic<uint64_t> clockMs{1000000};
    // Declared after the directory, the log and the clock, so it is destroyed before them.
    Engine engine;
    // One entry for each usage still held. A test that gives a usage back by hand must erase its
    // entry too, or TearDown would return it a second time.
    std::vector<AudioInput*> inputs;
    std::vector<AudioOutput*> outputs;
};

enum class Want
{
    input,
    output
};

// One row of the instance table. Rows are filled by position, so a new or moved field changes the
// meaning of each row below.
struct InstanceCase
{
    // Becomes the test's suffix, so it must be unique within the table and use only characters
    // GoogleTest allows in names.
    const char* name;
    Want want;
    nlohmann::json audio;  // policy "audio" patch
    int hostDirection;     // 0: no host device; else one is registered as id 9
    int32_t createAnswer;  // the host's answer to create
    int16_t requested;     // the id asked for
    bool made;             // an instance comes back
    bool host;             // of the host class (else platform)
    int16_t keyInstanceId; // its key is (0, requested, keyInstanceId)
    const char* line;      // a line the engine must have written (level error when error is set)
    bool error;

    // A friend found only through its argument, so that no other file's printer joins its overloads.
    friend void PrintTo(const InstanceCase& c, std::ostream* os)
    {
        *os << c.name;
    }
};

// WithParamInterface adds the parameter to the existing fixture; TestWithParam would bring in a
// second ::testing::Test base.
class AudioInstances : public AudioDevices, public ::testing::WithParamInterface<InstanceCase>
{
};

TEST_P(AudioInstances, AreChosenFromTheRegistry)
{
    const InstanceCase& c = GetParam();
    startWith(c.audio);
    if (c.hostDirection != 0)
    {
        // The next id is the counter plus one, so the host device becomes 9 whether or not
        // platform devices took 1 and 2.
        engine.testSetAudioDeviceIdCounter(8);
        ASSERT_EQ(registerHost(c.hostDirection), 9);
    }
    g_createAnswer = c.createAnswer;
    const int createCallsBefore = g_createCalls.load();
    const bool input = c.want == Want::input;
    AudioEntity* made = nullptr;
    if (input)
    {
        // The local flag named input hides the member function, hence this->.
        made = this->input(c.requested);
    }
    else
    {
        made = output(c.requested);
    }
    // The rows with audio off carry no line, since they expect the create call to log nothing
    // under its name.
    if (c.line != nullptr)
    {
        EXPECT_TRUE(log.contains(c.line, c.error ? ILogger::lError : ILogger::lDebug)) << c.line;
    }
    if (!c.made)
    {
        EXPECT_EQ(made, nullptr);
        // value() throws on a JSON null. That works here because the rows that expect no instance
        // all carry an object as their patch.
        if (c.audio.value("enabled", true) == false)
        {
            EXPECT_FALSE(log.contains(input ? "createAudioInput" : "createAudioOutput"));
        }
        return;
    }
    ASSERT_NE(made, nullptr);
    // The instance keeps the id that was asked for, even when the default device serves it.
    // MissingId asks for 50, falls back to the default output and is still filed under 50.
    EXPECT_EQ(made->getDeviceId(), c.requested);
    EXPECT_EQ(made->getUsageCount(), 1);
    // A host instance costs exactly one create call; a platform instance must not reach the host
    // function at all.
    EXPECT_EQ(g_createCalls.load() - createCallsBefore, c.host ? 1 : 0);
    if (input)
    {
        EXPECT_EQ(dynamic_cast<ApplicationMicrophone*>(made) != nullptr, c.host);
        EXPECT_EQ(dynamic_cast<IOSMicrophone*>(made) != nullptr, !c.host);
        AudioInput* found = nullptr;
        // For a host device the last part of the key is the answer to create, here 3; for a
        // platform device it is 0.
        onEngineQueue(engine, [&] { found = engine.getMicrophone(c.requested, c.keyInstanceId); });
        EXPECT_EQ(found, made);
    }
    else
    {
        EXPECT_EQ(dynamic_cast<ApplicationSpeaker*>(made) != nullptr, c.host);
        EXPECT_EQ(dynamic_cast<IOSSpeaker*>(made) != nullptr, !c.host);
        EXPECT_EQ(engine.getSpeaker(c.requested, c.keyInstanceId), made);
    }
}

// Without platform devices there is no default to fall back on, and the first host device
// registered gets id 1.
const nlohmann::json kNoHardware = {{"hardwareEnabled", false}};
// Device creation answers null, while file microphones can still be made.
const nlohmann::json kAudioOff = {{"enabled", false}};

// The rows come in pairs of outcomes. With a default device present, a missing id or one of the
// wrong direction logs an error but still yields a platform instance. With hardware off, the same
// kind of request yields null. In the two refused host rows the host flag is not read, because the
// test returns once it has seen the null.
INSTANTIATE_TEST_SUITE_P(
    Table, AudioInstances,
    ::testing::Values(InstanceCase{"RequestedInput",
                                   Want::input,
                                   {},
                                   0,
                                   0,
                                   1,
                                   true,
                                   false,
                                   0,
                                   "createAudioInput using requested device id 1",
                                   false},
                      InstanceCase{"RequestedOutput",
                                   Want::output,
                                   {},
                                   0,
                                   0,
                                   2,
                                   true,
                                   false,
                                   0,
                                   "createAudioOutput using device id 2, h/w=\"\"",
                                   false},
                      InstanceCase{"DefaultInput",
                                   Want::input,
                                   {},
                                   0,
                                   0,
                                   0,
                                   true,
                                   false,
                                   0,
                                   "createAudioInput defaulting to device id 1",
                                   false},
                      InstanceCase{"InputAskedAsOutput",
                                   Want::output,
                                   {},
                                   1,
                                   0,
                                   9,
                                   true,
                                   false,
                                   0,
                                   "deviceId 9 passed to createAudioOutput is not an output device, trying default",
                                   true},
                      InstanceCase{"OutputAskedAsInput",
                                   Want::input,
                                   {},
                                   2,
                                   0,
                                   9,
                                   true,
                                   false,
                                   0,
                                   "deviceId 9 passed to createAudioInput is not an input device, trying default",
                                   true},
                      InstanceCase{"MissingId",
                                   Want::output,
                                   {},
                                   0,
                                   0,
                                   50,
                                   true,
                                   false,
                                   0,
                                   "createAudioOutput could not find device id of 50 in the registry, trying default",
                                   true},
                      InstanceCase{"NoDefaultInput", Want::input, kNoHardware, 0, 0, 0, false, false, 0,
                                   "createAudioInput could not find a device id of 0 in the registry", true},
                      InstanceCase{"NoDefaultOutput", Want::output, kNoHardware, 0, 0, 7, false, false, 0,
                                   "createAudioOutput could not find a device id of 7 in the registry", true},
                      InstanceCase{"AudioOffInput", Want::input, kAudioOff, 0, 0, 1, false, false, 0, nullptr, false},
                      InstanceCase{"AudioOffOutput", Want::output, kAudioOff, 0, 0, 2, false, false, 0, nullptr, false},
                      InstanceCase{"HostSpeakerRefused", Want::output, kNoHardware, 2, 0, 9, false, true, 0,
                                   "createAudioOutput registered device id 9 could not create an instance", true},
                      InstanceCase{"HostMicrophoneRefused", Want::input, kNoHardware, 1, -1, 9, false, true, 0,
                                   "createAudioInput using device id 9 could not create an instance", true},
                      InstanceCase{"HostSpeaker", Want::output, kNoHardware, 2, 3, 9, true, true, 3,
                                   "createAudioOutput using device id 9, h/w=\"host-hw\"", false},
                      InstanceCase{"HostMicrophone", Want::input, kNoHardware, 1, 3, 9, true, true, 3,
                                   "createAudioInput using requested device id 9", false}),
    [](const ::testing::TestParamInfo<InstanceCase>& info) { return std::string(info.param.name); });

// Registration accepts a null control function and returns an id; the refusal shows only when an
// instance is asked for.
TEST_F(AudioDevices, HostDeviceWithoutControlFunctionIsARefusedCreate)
{
    startWith(kNoHardware);
    const nlohmann::json descriptor = {{"samplingRate", 8000}, {"channels", 1}, {"direction", 2}};
    ASSERT_EQ(engine.audioDeviceRegister(descriptor.dump().c_str(), nullptr), 1);
    EXPECT_EQ(output(1), nullptr);
    EXPECT_TRUE(log.contains("createAudioOutput registered device id 1 could not create an instance", ILogger::lError));
}

TEST_F(AudioDevices, InstancesAreSharedPerDeviceIdAndCountUsage)
{
    startWith();
    AudioInput* first = input(0);
    AudioInput* second = input(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->getUsageCount(), 2);
    EXPECT_TRUE(log.contains("using already-created microphone for device id 0", ILogger::lDebug));
    // Id 0 falls back to device 1, yet it is filed under 0, so asking for 1 by number gives a
    // second instance.
    AudioInput* other = input(1);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, first);

    AudioOutput* speaker = output(2);
    EXPECT_EQ(output(2), speaker);
    EXPECT_EQ(speaker->getUsageCount(), 2);

    // Giving one usage back keeps the shared instance filed.
    onEngineQueue(engine, [&] { engine.destroyAudioInput(first); });
    // The list holds first, second and other, where first and second are the same pointer. Erasing
    // the front entry matches the one usage and the one reference given back here.
    inputs.erase(inputs.begin());
    first->__release_a_reference();
    AudioInput* found = nullptr;
    onEngineQueue(engine, [&] { found = engine.getMicrophone(0, 0); });
    EXPECT_EQ(found, second);
    EXPECT_EQ(second->getUsageCount(), 1);

    // The last usage removes it from the map.
    onEngineQueue(engine, [&] { engine.destroyAudioInput(second); });
    // The front entry is now the one for second; after this only other is left for TearDown.
    inputs.erase(inputs.begin());
    onEngineQueue(engine, [&] { found = engine.getMicrophone(0, 0); });
    EXPECT_EQ(found, nullptr);
    // The map's reference went with the last usage, so the test's own is the only one left and is
    // released by hand.
    EXPECT_EQ(second->getRefCount(), 1);
    second->__release_a_reference();
}

TEST_F(AudioDevices, ProcessingFollowsThePolicy)
{
    // Each key here replaces one part of the "audio" section, while the rate and channel count set
    // by startWith remain. That is why the speaker still reports 16000 and 1 below.
    startWith({{"vad", {{"enabled", true}, {"mode", 2}}},
               {"inputAgc", {{"enabled", true}}},
               {"outputAgc", {{"enabled", false}}}});
    AudioInput* microphone = input(1);
    ASSERT_NE(microphone, nullptr);
    EXPECT_NE(microphone->getVad(), nullptr);
    EXPECT_NE(microphone->getAgc(), nullptr);
    EXPECT_TRUE(log.contains("createAudioInput using VAD for device id 1 mode=2", ILogger::lDebug));
    AudioOutput* speaker = output(2);
    ASSERT_NE(speaker, nullptr);
    EXPECT_EQ(speaker->getAgc(), nullptr);
    EXPECT_TRUE(log.contains("createAudioOutput not using AGC for device id 2", ILogger::lDebug));
    EXPECT_EQ(speaker->m_internalRate, 16000);
    EXPECT_EQ(speaker->m_internalChannels, 1);
}

TEST_F(AudioDevices, FileMicrophonesHaveTheirOwnKeysAndAreNeverShared)
{
    startWith(kAudioOff);
    // keep() has already listed the base pointer, so a failed cast here does not lose the
    // instance.
    auto* looped = dynamic_cast<FileMicrophone*>(fileInput("FILE:///tmp/clip.wav", -1));
    auto* once = dynamic_cast<FileMicrophone*>(fileInput("/tmp/clip.wav", 2));
    ASSERT_NE(looped, nullptr);
    ASSERT_NE(once, nullptr);
    // The scheme is removed whatever its letter case, and a plain path is taken as it is.
    EXPECT_EQ(looped->getFilePath(), "/tmp/clip.wav");
    EXPECT_EQ(once->getFilePath(), "/tmp/clip.wav");
    EXPECT_TRUE(looped->getEndlessRepeat());
    EXPECT_FALSE(once->getEndlessRepeat());
    EXPECT_EQ(once->getRepeatCount(), 2u);
    // Base ids count up from 1 with each file microphone. Both play the same path, so the
    // differing ids show that the path does not make them share an instance.
    EXPECT_EQ(looped->getBaseId(), 1u);
    EXPECT_EQ(once->getBaseId(), 2u);
    EXPECT_EQ(looped->getSamplingRate(), 16000);
    EXPECT_EQ(looped->getChannels(), 1);
    // Audio off: no device microphone, and a file microphone never stands in for one.
    EXPECT_EQ(input(0), nullptr);
    AudioInput* found = nullptr;
    onEngineQueue(engine, [&] { found = engine.getMicrophone(0, 0); });
    EXPECT_EQ(found, nullptr);
}

TEST_F(AudioDevices, DeviceMicrophoneIsNotTheFileMicrophone)
{
    startWith();
    // Made before the device microphone, so the request for id 0 runs while a file microphone
    // already exists and must not pick it.
    AudioInput* file = fileInput("file:///tmp/clip.wav", 0);
    AudioInput* device = input(0);
    ASSERT_NE(device, nullptr);
    EXPECT_NE(device, file);
    EXPECT_NE(dynamic_cast<IOSMicrophone*>(device), nullptr);
}

TEST_F(AudioDevices, DelayedClosureKeepsTheMicrophoneRunningUntilItsDeadline)
{
    startWith({}, {{"delayedMicrophoneClosureSecs", 15}});
    Subscriber subscriber;
    AudioInput* microphone = input(1);
    ASSERT_NE(microphone, nullptr);
    // Creating an instance does not open the device; the first subscription does.
    EXPECT_FALSE(isOpen(microphone));
    ASSERT_TRUE(subscribe(microphone, &subscriber));
    EXPECT_TRUE(isOpen(microphone));

    // The deadline is the clock at unsubscribing plus 15 s: 2000000 + 15000 = 2015000. The check
    // at 2010000 comes before it and must leave the microphone open.
    clockMs = 2000000;
    unsubscribe(microphone, &subscriber);
    EXPECT_TRUE(isOpen(microphone));
    EXPECT_TRUE(log.contains("unsubscribeFromAudioInput delaying microphone closure of", ILogger::lDebug));
    checkDelayedAt(2000000 + 10000);
    EXPECT_TRUE(isOpen(microphone));

    // Back within the delay: taken off the list and reused while still open.
    ASSERT_TRUE(subscribe(microphone, &subscriber));
    EXPECT_TRUE(isOpen(microphone));
    // 2060000 is well past the first deadline of 2015000, so staying open shows that subscribing
    // again cancelled it.
    checkDelayedAt(2000000 + 60000);
    EXPECT_TRUE(isOpen(microphone));

    // A new deadline of 2115000. The check at 2114999 keeps the microphone open and the one at
    // 2115000 closes it, so the deadline itself counts as reached.
    clockMs = 2100000;
    unsubscribe(microphone, &subscriber);
    checkDelayedAt(2100000 + 14999);
    EXPECT_TRUE(isOpen(microphone));
    checkDelayedAt(2100000 + 15000);
    EXPECT_FALSE(isOpen(microphone));
    // Capture tasks queued before the stop hold references until they run.
    drainEngine(engine);
    EXPECT_TRUE(log.contains("checkOnDelayedAudioInputs stopping", ILogger::lDebug));
    // Map, caller: the list gave its reference back.
    EXPECT_EQ(microphone->getRefCount(), 2);
}

TEST_F(AudioDevices, NoDelayClosesAtOnce)
{
    startWith({}, {{"delayedMicrophoneClosureSecs", 0}});
    Subscriber first;
    Subscriber second;
    AudioInput* microphone = input(1);
    ASSERT_TRUE(subscribe(microphone, &first));
    ASSERT_TRUE(subscribe(microphone, &second));
    // One subscriber is left, so the microphone must stay open; with a delay of 0, the last one
    // leaving closes it within the call.
    unsubscribe(microphone, &first);
    EXPECT_TRUE(isOpen(microphone));
    unsubscribe(microphone, &second);
    EXPECT_FALSE(isOpen(microphone));
    EXPECT_TRUE(log.contains("unsubscribeFromAudioInput closing microphone", ILogger::lDebug));
    // Queued capture tasks may still hold references, so the count settles at map plus caller only
    // after the drain.
    drainEngine(engine);
    EXPECT_EQ(microphone->getRefCount(), 2);
}

TEST_F(AudioDevices, RefusedSubscriptionsDoNotStartTheMicrophone)
{
    startWith();
    AudioInput* microphone = input(1);
    Subscriber noKey(0);
    EXPECT_FALSE(subscribe(microphone, &noKey));
    EXPECT_TRUE(log.contains("subscribeToAudioInput: encoder type for target is invalid", ILogger::lError));
    Subscriber unknownCodec(999999);
    EXPECT_FALSE(subscribe(microphone, &unknownCodec));
    EXPECT_TRUE(log.contains("registerNotificationTarget failed - input subscription abandoned", ILogger::lError));
    // Covers both refusals: neither the missing key nor the unknown codec may have opened the
    // device on its way to failing.
    EXPECT_FALSE(isOpen(microphone));
    // A null microphone is answered with false, and unsubscribing from one does nothing the test
    // has to undo.
    EXPECT_FALSE(subscribe(nullptr, &noKey));
    unsubscribe(nullptr, &noKey);
}

TEST_F(AudioDevices, AMicrophoneThatCannotStartWaitsOnTheList)
{
    RefusingBackend refusing;
    // Installed before the engine starts. The back end is a local and TearDown runs after the test
    // body, so the test must install nullptr again before it returns.
    platform::installAudioBackend(&refusing);
    startWith({}, {{"delayedMicrophoneClosureSecs", 15}});
    Subscriber subscriber;
    AudioInput* microphone = input(1);
    EXPECT_FALSE(subscribe(microphone, &subscriber));
    EXPECT_FALSE(isOpen(microphone));
    EXPECT_TRUE(log.contains("subscribeToAudioInput delaying microphone closure of", ILogger::lDebug));
    // Three references: the map, the fixture's list and the engine's list of delayed microphones.
    EXPECT_EQ(microphone->getRefCount(), 3);
    // The engine's stop closes every delayed microphone and gives the list's reference back.
    onEngineQueue(engine, [&] { engine.unsubscribeFromAudioInput(microphone, &subscriber); });
    engine.stop();
    EXPECT_TRUE(log.contains("stopAllDelayedAudioInputs stopping", ILogger::lDebug));
    EXPECT_EQ(microphone->getRefCount(), 2);
    platform::installAudioBackend(nullptr);
    // TearDown gives usages back on the engine's queue and then stops the engine itself, so the
    // engine is left started.
    engine.start();
}

// A microphone that would not start for its first subscriber does not pass as running for the next one
// (a group transmission would send silence instead of reporting the failure).
TEST_F(AudioDevices, ALaterSubscriberOfAMicrophoneThatWillNotStartIsRefusedToo)
{
    RefusingBackend refusing;
    platform::installAudioBackend(&refusing);
    startWith();
    Subscriber first;
    Subscriber second;
    AudioInput* microphone = input(1);
    EXPECT_FALSE(subscribe(microphone, &first));
    // The second subscriber meets a microphone that already has one but is not open, and must get
    // the failure as well, with a log line of its own.
    EXPECT_FALSE(subscribe(microphone, &second));
    EXPECT_TRUE(log.contains("subscribeToAudioInput: the microphone does not start", ILogger::lError));
    EXPECT_FALSE(isOpen(microphone));
    // Both are taken off although both were refused, so the retry below begins with no
    // subscribers.
    onEngineQueue(engine, [&] {
        engine.unsubscribeFromAudioInput(microphone, &second);
        engine.unsubscribeFromAudioInput(microphone, &first);
    });
    // Once the device can start, a subscriber gets it running.
    platform::installAudioBackend(nullptr);
    // The same instance is used again: a microphone made while the back end refused opens once a
    // working one is installed, without being created anew.
    EXPECT_TRUE(subscribe(microphone, &first));
    EXPECT_TRUE(isOpen(microphone));
    onEngineQueue(engine, [&] { engine.unsubscribeFromAudioInput(microphone, &first); });
}

TEST_F(AudioDevices, HostWritesReachTheDevicesMicrophone)
{
    startWith();
    const int id = registerHost(1);
    // The platform devices hold 1 and 2, so the host device gets 3.
    ASSERT_EQ(id, 3);
    AudioInput* microphone = input(static_cast<int16_t>(id));
    ASSERT_NE(microphone, nullptr);
    Subscriber subscriber;
    onEngineQueue(engine, [&] {
        bool added = false;
        bool failed = false;
        // The host microphone does not run yet; registering directly still routes captured audio.
        microphone->registerNotificationTarget(&subscriber, &added, &failed);
    });
    // 320 samples are 20 ms at the registered 16000 Hz and one channel.
    std::vector<int16_t> samples(320, 1234);
    // A missing instance id reaches the device's first microphone; device 0 reaches nothing.
    ASSERT_EQ(engine.audioDeviceWriteBuffer(static_cast<int16_t>(id), 77, samples.data(), samples.size()), 0);
    ASSERT_EQ(engine.audioDeviceWriteBuffer(0, 77, samples.data(), samples.size()), 0);
    EXPECT_TRUE(eventually([&] { return subscriber.samples.load() >= 320; }));
    // The wait above ends at 320 samples; draining then gives a stray delivery time to show. The
    // second drain covers work queued by tasks that ran in the first. Had the write to device 0
    // been delivered too, the total would be 640.
    drainEngine(engine);
    drainEngine(engine);
    EXPECT_EQ(subscriber.samples.load(), 320u);
    EXPECT_EQ(subscriber.lastSample.load(), 1234);
    // The subscriber is a local and is gone before TearDown runs, so it must be taken off here.
    onEngineQueue(engine, [&] {
        bool removed = false;
        microphone->unregisterNotificationTarget(&subscriber, &removed);
    });
}

TEST_F(AudioDevices, ShutdownStopsEveryInstanceAndLeavesThemFiled)
{
    startWith();
    Subscriber subscriber;
    AudioInput* microphone = input(1);
    ASSERT_NE(output(2), nullptr);
    ASSERT_TRUE(subscribe(microphone, &subscriber));
    // Stopped with a subscriber still attached: the device has to close anyway.
    engine.stop();
    EXPECT_FALSE(isOpen(microphone));
    EXPECT_TRUE(log.contains("shutting down speaker device 2", ILogger::lDebug));
    EXPECT_TRUE(log.contains("shutting down microphone device 1", ILogger::lDebug));
    engine.start();
    AudioInput* found = nullptr;
    onEngineQueue(engine, [&] { found = engine.getMicrophone(1, 0); });
    // The same pointer after the restart shows that stopping closes the instances but does not
    // remove them from the map.
    EXPECT_EQ(found, microphone);
    onEngineQueue(engine, [&] { engine.unsubscribeFromAudioInput(microphone, &subscriber); });
}

TEST_F(AudioDevices, HostReadsFindOnlyHostSpeakers)
{
    startWith();
    ASSERT_NE(output(2), nullptr);
    int16_t buffer[320] = {};
    // A platform speaker under the key is not read through.
    EXPECT_EQ(engine.audioDeviceReadBuffer(2, 0, buffer, 320), -5);
    // The id is 3, and the instance id is 3 as well because that is the default answer to create.
    const int id = registerHost(2);
    ASSERT_NE(output(static_cast<int16_t>(id)), nullptr);
    // The host speaker does not run yet: nothing mixed.
    EXPECT_EQ(engine.audioDeviceReadBuffer(static_cast<int16_t>(id), 3, buffer, 320), 0);
    // Instance 4 does not exist. Reading then fails with -5, unlike writing, where an unknown
    // instance id falls back to the device's first microphone.
    EXPECT_EQ(engine.audioDeviceReadBuffer(static_cast<int16_t>(id), 4, buffer, 320), -5);
}

TEST_F(AudioDevices, AudioResourcesThatCannotLoadAreNotCached)
{
    startWith();
    CachedAudioResource* resource = nullptr;
    onEngineQueue(engine, [&] { resource = engine.getAudioResource("/nonexistent/clip.wav"); });
    // A load that fails is reported by a null result and a warning, not by an error line.
    EXPECT_EQ(resource, nullptr);
    EXPECT_TRUE(log.contains("getAudioResource could not load '/nonexistent/clip.wav'", ILogger::lWarning));
}

} // namespace
