/*
 * Checks how the engine numbers, merges, lists and drops audio devices, and how it answers calls
 * that read or write their samples. Each test uses a fixture that sets a policy on a fresh engine;
 * registry tests then change the device list by a merge, a build or a host registration and read
 * it back as JSON. Platform lists, devices named in the policy and host registrations all feed one
 * registry and draw ids from one counter. initialize() has to come first, and the tests that
 * depend on the engine queue also call start() before using it.
 */
#include "engine/Engine.h"

#include "EngineTestPolicy.h"
#include "audio/AudioUtils.h"
#include "support/CapturingLogger.h"
#include "support/ScratchDirectory.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Info = AudioUtils::_AudioDeviceInfo_t;

// The hardware id is derived from the name, so device("in-a") carries "hw-in-a". The test on equal
// texts repeats that value and "maker" in its policy, so changing either here breaks the match
// there.
Info device(const std::string& name, bool isDefault = false)
{
    Info info;
    info.name = name;
    info.hardwareId = "hw-" + name;
    info.manufacturer = "maker";
    info.isDefault = isDefault;
    return info;
}

// Stands in for a host's device control callback: it ignores the operation and answers 0 to each
// one, because these tests look at the registry and not at what a device does.
int32_t silentHostCtl(int16_t, int16_t, VocadeAudioDeviceCtlOp_t, uintptr_t)
{
    return 0;
}

// An initialised engine whose policy lists named devices; the platform's own list is only merged when a
// test asks for it (hardware off), so each test gives the lists it wants.
class AudioRegistry : public ::testing::Test
{
protected:
    // The ASSERT leaves only this helper when the policy is refused; the calling test still runs
    // on and fails at its own checks.
    void initialize(const nlohmann::json& audio = nlohmann::json::object(),
                    const nlohmann::json& named = nlohmann::json::object())
    {
        nlohmann::json policy = testEnginePolicy(scratch.path());
        // The assignment replaces the whole "audio" object of the base policy, and the caller's
        // keys are merged in afterwards. That order lets {"hardwareEnabled", true} win over the
        // default; the other way round, hardware would stay off in every test.
        policy["audio"] = {{"hardwareEnabled", false}};
        policy["audio"].update(audio);
        policy["namedAudioDevices"] = named;
        engine.performInitialization();
        ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
    }
    void TearDown() override
    {
        // Runs after a failed ASSERT in a test body too, while the log and the scratch directory
        // still exist.
        engine.performCleanup();
    }
    void merge(const std::vector<Info>& inputs, const std::vector<Info>& outputs)
    {
        // The merge is called directly from the test thread, not through the engine queue, so the
        // caller takes the device lock, as list() does for reading.
        std::lock_guard<std::recursive_mutex> guard(engine.getDeviceLock());
        engine.mergeAudioDeviceRegistry(inputs, outputs);
    }
    // Returns the "list" array as a parsed copy, so a later merge does not change a result a test
    // already holds. The lock covers only the building of the text, not the parsing.
    nlohmann::json list()
    {
        std::string text;
        {
            std::lock_guard<std::recursive_mutex> guard(engine.getDeviceLock());
            engine._internal_getAudioDevicesJson(text);
        }
        return nlohmann::json::parse(text)["list"];
    }
    // Starts from a descriptor that is accepted as it stands; keys in extra are added or override
    // it. The result is the engine's own return value, which is the new device id on success.
    int registerHost(const nlohmann::json& extra = nlohmann::json::object())
    {
        nlohmann::json descriptor = {{"samplingRate", 8000}, {"channels", 1}, {"direction", 1}, {"name", "host"}};
        descriptor.update(extra);
        return engine.audioDeviceRegister(descriptor.dump().c_str(), &silentHostCtl);
    }

    // Members are destroyed in reverse order, so the engine goes first and can still use the log
    // and the directory on its way out.
    ScratchDirectory scratch;
    CapturedLog log;
    Engine engine;
};

// Ids follow the merge order: platform inputs, named inputs, platform outputs, named outputs. With
// two inputs and one output merged, named-in gets 3, out-a gets 4 and named-out gets 5. Direction
// 1 is an input and 2 an output, and rate and channels come from the policy's internal values.
TEST_F(AudioRegistry, MergeGivesIdsInOrderAndMarksPresence)
{
    initialize({{"internalRate", 8000}, {"internalChannels", 1}},
               {{"inputs", {{{"name", "named-in"}, {"id", "n1"}, {"isDefault", true}}}},
                {"outputs", {{{"name", "named-out"}, {"id", "n2"}}}}});
    merge({device("in-a", true), device("in-b")}, {device("out-a")});
    const nlohmann::json first = list();
    // Must be an ASSERT: the loop below indexes five entries, and reading past the end of a const
    // JSON array is undefined.
    ASSERT_EQ(first.size(), 5u);
    const std::vector<std::pair<std::string, int>> expected = {
        {"in-a", 1}, {"in-b", 1}, {"named-in", 1}, {"out-a", 2}, {"named-out", 2}};
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(first[i]["deviceId"], static_cast<int>(i + 1));
        EXPECT_EQ(first[i]["name"], expected[i].first);
        EXPECT_EQ(first[i]["direction"], expected[i].second);
        EXPECT_EQ(first[i]["isPresent"], true);
        EXPECT_EQ(first[i]["isAdad"], false);
        EXPECT_EQ(first[i]["samplingRate"], 8000);
        EXPECT_EQ(first[i]["channels"], 1);
    }
    // The "id" of a named device is listed as its hardware id.
    EXPECT_EQ(first[2]["hardwareId"], "n1");

    // Second pass: in-b vanished, in-a lost its default flag (kept), a host device is marked absent.
    const int hostId = registerHost({{"isPresent", true}});
    EXPECT_EQ(hostId, 6);
    // A merge adds and marks but removes nothing, so in-b stays at index 1 with its presence
    // cleared. named-in stays present because the policy's devices take part in each merge. The
    // host device is in neither list, which turns its registered isPresent from true to false.
    merge({device("in-a", false)}, {device("out-a")});
    const nlohmann::json second = list();
    ASSERT_EQ(second.size(), 6u);
    EXPECT_EQ(second[0]["isDefault"], true);
    EXPECT_EQ(second[0]["isPresent"], true);
    EXPECT_EQ(second[1]["name"], "in-b");
    EXPECT_EQ(second[1]["isPresent"], false);
    EXPECT_EQ(second[2]["isPresent"], true);
    EXPECT_EQ(second[5]["isAdad"], true);
    EXPECT_EQ(second[5]["isPresent"], false);
}

// Four descriptions go in and three devices come out: the first named input equals the platform's
// in-a and adds no entry, while the one with "extra" and the one in the output list each become a
// new device.
TEST_F(AudioRegistry, NamedDeviceEqualOnAllTextsOnlyMarksPresence)
{
    // The same texts as a platform input (the named "id" stands for the hardware id); a differing
    // "extra" makes a device of its own; the same texts in the other direction do too.
    initialize(nlohmann::json::object(),
               {{"inputs",
                 {{{"name", "in-a"}, {"manufacturer", "maker"}, {"id", "hw-in-a"}},
                  {{"name", "in-a"}, {"manufacturer", "maker"}, {"id", "hw-in-a"}, {"extra", "x"}}}},
                {"outputs", {{{"name", "in-a"}, {"manufacturer", "maker"}, {"id", "hw-in-a"}}}}});
    merge({device("in-a")}, {});
    const nlohmann::json devices = list();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0]["name"], "in-a");
    EXPECT_EQ(devices[1]["extra"], "x");
    EXPECT_EQ(devices[2]["direction"], 2);
}

// Building without clearing finds the two platform devices again and leaves the host's entry
// alone, so the count stays at 3. Building with clearing drops the platform entries as well, which
// is why they return with new ids starting at 4.
TEST_F(AudioRegistry, BuildingWithClearFirstDropsHostEntries)
{
    initialize({{"hardwareEnabled", true}});
    // The platform's two default devices took ids 1 and 2.
    EXPECT_EQ(list().size(), 2u);
    EXPECT_EQ(registerHost(), 3);
    engine.buildAudioDeviceRegistry(false);
    EXPECT_EQ(list().size(), 3u);
    engine.buildAudioDeviceRegistry(true);
    const nlohmann::json devices = list();
    ASSERT_EQ(devices.size(), 2u);
    // The counter never goes back.
    EXPECT_EQ(devices[0]["deviceId"], 4);
    EXPECT_EQ(devices[0]["name"], "ios_default_input");
    EXPECT_EQ(devices[1]["name"], "ios_default_output");
}

// With both switches off a build leaves the list empty, yet a host can still register. Its id of 1
// shows that the build used up none.
TEST_F(AudioRegistry, HardwareOrAudioOffBuildsNothing)
{
    initialize({{"enabled", false}});
    engine.buildAudioDeviceRegistry(true);
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(registerHost(), 1);
}

// After 32767 the counter starts again at 1 and passes over ids that are taken: 1, 2 and 3 are in
// use, so the next one is 4. The later merge skips 1 to 4 and gets 5.
TEST_F(AudioRegistry, IdsWrapPastTheSixteenBitRangeSkippingIdsInUse)
{
    initialize();
    EXPECT_EQ(registerHost(), 1);
    EXPECT_EQ(registerHost(), 2);
    EXPECT_EQ(registerHost(), 3);
    engine.testSetAudioDeviceIdCounter(32766);
    EXPECT_EQ(registerHost(), 32767);
    EXPECT_EQ(registerHost(), 4);
    engine.testSetAudioDeviceIdCounter(32767);
    // Merges take ids the same way.
    merge({device("wrapped")}, {});
    const nlohmann::json devices = list();
    ASSERT_EQ(devices.size(), 6u);
    // The list is in id order (1, 2, 3, 4, 5, 32767), so the new device is at index 4 although it
    // was added last.
    EXPECT_EQ(devices[4]["deviceId"], 5);
    EXPECT_EQ(devices[4]["name"], "wrapped");
}

struct RegistrationCase
{
    const char* text;
    const char* message; // null: accepted
};

// Deriving from the fixture gives each table row an engine of its own, so an accepted descriptor
// gets id 1 whatever rows ran before.
class AudioRegistration : public AudioRegistry, public ::testing::WithParamInterface<RegistrationCase>
{
};

// A refused descriptor returns -2, writes its message as an error and leaves no entry behind.
TEST_P(AudioRegistration, RejectsBadDescriptorsWithTheirMessage)
{
    initialize();
    const int result = engine.audioDeviceRegister(GetParam().text, &silentHostCtl);
    if (GetParam().message == nullptr)
    {
        EXPECT_EQ(result, 1);
        return;
    }
    EXPECT_EQ(result, -2);
    EXPECT_TRUE(log.contains(GetParam().message, ILogger::lError));
    EXPECT_TRUE(list().empty());
}

// The rows sit on both sides of each limit: channels 1 and 2 pass while 0 and 3 fail, and the same
// holds for direction. "[8000,1,1]" is valid JSON but not an object, and it is reported like text
// that cannot be parsed.
INSTANTIATE_TEST_SUITE_P(
    Table, AudioRegistration,
    ::testing::Values(RegistrationCase{R"({"samplingRate":8000,"channels":1,"direction":1})", nullptr},
                      RegistrationCase{R"({"samplingRate":16000,"channels":2,"direction":2})", nullptr},
                      RegistrationCase{R"({"samplingRate":44100,"channels":1,"direction":1})",
                                       "audio device descriptor has an invalid sampling rate"},
                      RegistrationCase{R"({"samplingRate":8000,"channels":0,"direction":1})",
                                       "audio device descriptor has an invalid channel count"},
                      RegistrationCase{R"({"samplingRate":8000,"channels":3,"direction":1})",
                                       "audio device descriptor has an invalid channel count"},
                      RegistrationCase{R"({"samplingRate":8000,"channels":1,"direction":0})",
                                       "audio device descriptor has an invalid direction"},
                      RegistrationCase{R"({"samplingRate":8000,"channels":1,"direction":3})",
                                       "audio device descriptor has an invalid direction"},
                      // The first failing check decides the message.
                      RegistrationCase{R"({"samplingRate":1,"channels":9,"direction":9})",
                                       "audio device descriptor has an invalid sampling rate"},
                      RegistrationCase{"not json", "cannot parse audio device descriptor JSON configuration"},
                      RegistrationCase{"[8000,1,1]", "cannot parse audio device descriptor JSON configuration"},
                      RegistrationCase{"", "cannot parse audio device descriptor JSON configuration"}));

TEST_F(AudioRegistry, RegistrationReplacesTheIdAndUnregistrationKeepsOthersDevices)
{
    initialize({{"hardwareEnabled", true}});
    // The descriptor's own deviceId of 77 is overwritten with the next free id, 3, after the two
    // platform devices.
    EXPECT_EQ(registerHost({{"deviceId", 77}, {"isDefault", true}}), 3);
    nlohmann::json devices = list();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[2]["deviceId"], 3);
    EXPECT_EQ(devices[2]["isAdad"], true);
    EXPECT_EQ(devices[2]["isDefault"], true);
    EXPECT_TRUE(log.contains("audioDeviceRegister returning an id of 3", ILogger::lDebug));

    // Unregistering returns 0 in all three cases: a platform device, which stays and logs an
    // error, an unknown id, and the host's own device. Only the list shows what was removed.
    EXPECT_EQ(engine.audioDeviceUnregister(1), 0);
    EXPECT_TRUE(log.contains("audioDeviceUnregister attempted to unregister a non-adad device 1", ILogger::lError));
    EXPECT_EQ(engine.audioDeviceUnregister(99), 0);
    EXPECT_EQ(engine.audioDeviceUnregister(3), 0);
    devices = list();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]["deviceId"], 1);
    // The freed id 3 is not handed out again; the counter moves on to 4.
    EXPECT_EQ(registerHost(), 4);
}

TEST_F(AudioRegistry, DeviceListNeedsAnOpenQueueAndIsBuiltInPlaceOnIt)
{
    initialize({{"hardwareEnabled", true}});
    std::string text = "stale";
    engine.start();
    engine.getAudioDevicesJson(text);
    EXPECT_EQ(nlohmann::json::parse(text)["list"].size(), 2u);
    // The JSON is written without whitespace. A device text containing a space would also fail
    // this check.
    EXPECT_EQ(text.find(' '), std::string::npos);
    std::string inPlace;
    // On the queue's own thread the call cannot wait for a queued task to finish, so the list has
    // to be built right there. The text must match the one obtained from outside.
    onEngineQueue(engine, [&] { engine.getAudioDevicesJson(inPlace); });
    EXPECT_EQ(inPlace, text);
    EXPECT_TRUE(log.contains("getAudioDevicesJson", ILogger::lDebug));

    engine.stop();
    // Once the engine is stopped the output is emptied, so the earlier list does not linger in the
    // caller's string.
    engine.getAudioDevicesJson(text);
    EXPECT_EQ(text, "");
}

TEST_F(AudioRegistry, RefreshRaisesTheListEvenWithHardwareOff)
{
    struct Subscriber : IEngineNotifications
    {
        void onEngineStarted(const char*) override
        {}
        void onEngineStopped(const char*) override
        {}
        void onEngineAudioDevicesRefreshed(const char* json) override
        {
            // Copies the text into a string, so the check after stop() does not depend on how long
            // the pointer stays valid.
            lists.push_back(json);
        }
        std::vector<std::string> lists;
    } subscriber;
    initialize();
    engine.setEngineNotificationSubscriber(&subscriber);
    engine.start();
    ASSERT_EQ(registerHost({{"isPresent", true}}), 1);
    engine.refreshAudioDevices();
    drainEngine(engine);
    // A task posted while the first drain is in progress may land behind it; the second round
    // covers that.
    drainEngine(engine);
    engine.stop();
    ASSERT_EQ(subscriber.lists.size(), 1u);
    const nlohmann::json devices = nlohmann::json::parse(subscriber.lists[0])["list"];
    ASSERT_EQ(devices.size(), 1u);
    // Hardware off: nothing merged, so the host device keeps its own flag.
    EXPECT_EQ(devices[0]["isPresent"], true);
    EXPECT_TRUE(log.contains("refreshAudioDevices", ILogger::lDebug));
    // The subscriber is a local and dies with this function, but the engine lives on through
    // TearDown, so the pointer must be taken back here.
    engine.setEngineNotificationSubscriber(nullptr);
}

struct BadBufferCase
{
    bool nullBuffer;
    size_t count;
    int expected;
};

class AudioBufferArguments : public AudioRegistry, public ::testing::WithParamInterface<BadBufferCase>
{
};

// Return values tell the causes apart: -1 for bad arguments and -5 when the read is well-formed
// but gets no audio.
TEST_P(AudioBufferArguments, ReadsAndWritesCheckTheirArguments)
{
    initialize();
    engine.start();
    // As long as the largest count in the table, so a non-null buffer really holds as many samples
    // as the call claims.
    std::vector<int16_t> samples(40000, 7);
    int16_t* buffer = GetParam().nullBuffer ? nullptr : samples.data();
    EXPECT_EQ(engine.audioDeviceReadBuffer(1, 1, buffer, GetParam().count), GetParam().expected);
    if (GetParam().nullBuffer && GetParam().count > 0)
    {
        EXPECT_EQ(engine.audioDeviceWriteBuffer(1, 1, nullptr, GetParam().count), -1);
    }
    engine.stop();
}

// 32767 samples are the most a read accepts; 32768 is already a bad argument.
INSTANTIATE_TEST_SUITE_P(Table, AudioBufferArguments,
                         ::testing::Values(BadBufferCase{true, 160, -1}, BadBufferCase{false, 0, -1},
                                           BadBufferCase{false, 40000, -1}, BadBufferCase{false, 32768, -1},
                                           // Well-formed, but no speaker answers.
                                           BadBufferCase{false, 32767, -5}, BadBufferCase{false, 160, -5}));

// A read waits for an answer that needs the engine queue, so a call made on that queue is turned
// away with -4. The arguments are well-formed, which rules out -1 as the cause.
TEST_F(AudioRegistry, ReadOnTheEngineQueueIsRefused)
{
    initialize();
    engine.start();
    int16_t buffer[160] = {};
    int result = 0;
    onEngineQueue(engine, [&] { result = engine.audioDeviceReadBuffer(1, 1, buffer, 160); });
    EXPECT_EQ(result, -4);
    EXPECT_TRUE(log.contains("audioDeviceReadBuffer", ILogger::lError));
    engine.stop();
}

TEST_F(AudioRegistry, WrittenBuffersReturnToThePoolAlsoWhenTheQueueDiscardsThem)
{
    initialize();
    engine.start();
    std::vector<int16_t> samples(640, 3);
    // Warm the pool, then every write gives its buffer back: run with nothing to reach, or discarded.
    for (int i = 0; i < 4; ++i)
    {
        ASSERT_EQ(engine.audioDeviceWriteBuffer(0, 5, samples.data(), samples.size()), 0);
    }
    drainEngine(engine);
    // Anywhere from one to four buffers is right: a write may reuse a buffer that an earlier one
    // has already given back, or take a new one while the others are still queued.
    const size_t warm = engine.getInputAudioPoolFreeCount();
    EXPECT_GE(warm, 1u);
    EXPECT_LE(warm, 4u);
    for (int i = 0; i < 4; ++i)
    {
        ASSERT_EQ(engine.audioDeviceWriteBuffer(3, 1, samples.data(), samples.size()), 0);
    }
    drainEngine(engine);
    EXPECT_GE(engine.getInputAudioPoolFreeCount(), warm);
    const size_t afterRun = engine.getInputAudioPoolFreeCount();
    engine.stop();
    for (int i = 0; i < 4; ++i)
    {
        ASSERT_EQ(engine.audioDeviceWriteBuffer(3, 1, samples.data(), samples.size()), 0);
    }
    // There is no drain here, because the stopped queue runs nothing. Writes still return 0, and
    // an unchanged count shows that each discarded task gave its buffer back.
    EXPECT_EQ(engine.getInputAudioPoolFreeCount(), afterRun);
}

} // namespace
