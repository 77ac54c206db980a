/*
 * Loads real shared libraries as codec modules and checks how the engine initialises them, enters
 * them in its RTP payload map and unloads them. A policy lists the modules; start loads them in
 * that order and stop shuts them down. Each module made by the helper appends its calls to a file
 * in the scratch directory, and the tests compare that file, the captured log and the payload map.
 * Map and module list are read through tasks on the engine's queue. The final test drives a
 * LoadableModule directly, without an engine.
 */
#include "engine/Engine.h"

#include "EngineTestPolicy.h"
#include "audio/codecs/ExternalCodec.h"
#include "audio/codecs/LoadableModule.h"
#include "media/RtpPayloadManager.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"
#include "support/ScratchDirectory.h"
#include "support/TestArtifacts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Engines load test modules built next to this program: A (payload type 96), B (86) and H, whose
// entry point answers 0 in its low 32 bits only.
class EngineModules : public ::testing::Test
{
protected:
    // Builds one policy entry and adds the call log's path to its configuration, so that calls()
    // can see what the module did. The configuration is taken by value, which leaves the caller's
    // object unchanged. A file other than B's gets the name "A".
    nlohmann::json module(const char* file, nlohmann::json configuration = nlohmann::json::object())
    {
        configuration["log"] = callLog;
        return {{"name", file == std::string(besideTestProgram(VOCADE_TEST_MODULE_B)) ? "B" : "A"},
                {"file", file},
                {"configuration", configuration}};
    }
    void startWith(const nlohmann::json& modules, const nlohmann::json& rtpMap = nullptr)
    {
        nlohmann::json policy = testEnginePolicy(scratch.path());
        // nlohmann::json can turn a brace list into an object instead of an array, so callers
        // build the list with json::array and this catches a slip.
        ASSERT_TRUE(modules.is_array());
        policy["externalCodecs"] = modules;
        // A null map leaves the test policy's own rtpMap setting in place.
        if (!rtpMap.is_null())
        {
            policy["rtpMap"] = rtpMap;
        }
        engine.performInitialization();
        ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
        engine.start();
    }
    void TearDown() override
    {
        engine.stop();
        engine.performCleanup();
    }
    // What the modules did, one line per call, in order.
    std::vector<std::string> calls() const
    {
        std::vector<std::string> lines;
        // Before a module has written anything the file does not exist; the stream then fails to
        // open and the result is empty.
        std::ifstream in(callLog);
        for (std::string line; std::getline(in, line);)
        {
            lines.push_back(line);
        }
        return lines;
    }
    size_t moduleCount()
    {
        size_t count = 0;
        onEngineQueue(engine, [&] { count = engine.getModuleCount(); });
        return count;
    }
    // The payload-map entry that decodes a payload type, read on the engine's queue.
    RtpPayloadManager::_CodecMapEntry_t entryOfPayloadType(uint16_t payloadType, bool& found)
    {
        RtpPayloadManager::_CodecMapEntry_t copy;
        found = false;
        onEngineQueue(engine, [&] {
            RtpPayloadManager* map = engine.getRtpPayloadManager();
            // Two steps: the payload type gives the map's key, and the key gives the entry, or
            // null if there is none.
            const auto* entry = map->entryOfKey(map->keyOfPayloadType(payloadType));
            if (entry != nullptr)
            {
                copy = *entry;
                found = true;
            }
        });
        return copy;
    }

    ScratchDirectory scratch;
    // Initialised from scratch, which therefore has to be declared above it.
    std::string callLog = scratch.path() + "/calls.txt";
    CapturedLog log;
    // Last member, so it is destroyed before the log and the directory its modules write to.
    Engine engine;
};

TEST_F(EngineModules, LoadedModulesAreRegisteredAndUnloadedAtStop)
{
    startWith(nlohmann::json::array(
        {module(besideTestProgram(VOCADE_TEST_MODULE_A)), module(besideTestProgram(VOCADE_TEST_MODULE_B))}));
    ASSERT_EQ(moduleCount(), 2u);
    bool found = false;
    const auto entry = entryOfPayloadType(86, found);
    ASSERT_TRUE(found);
    EXPECT_EQ(entry.name, "B");
    EXPECT_FALSE(entry.internal);
    EXPECT_NE(entry.module, nullptr);
    EXPECT_TRUE(
        log.contains(std::string("loaded module '") + besideTestProgram(VOCADE_TEST_MODULE_A) + "'", ILogger::lInfo));
    // The module's log lines arrive through the engine's logger at the mapped level.
    EXPECT_TRUE(log.contains("entry point of A", ILogger::lInfo));

    // Stopped before the log is read, because the shutdown lines are written only when the modules
    // unload.
    engine.stop();
    const auto lines = calls();
    // Init and descriptor for each of two modules, then two shutdowns: 2 x 2 + 2 = 6.
    ASSERT_EQ(lines.size(), 6u);
    // rfind with position 0 tests for a prefix; the configuration text follows it on the same line
    // and contains a path that differs between runs.
    EXPECT_EQ(lines[0].rfind("A init ", 0), 0u);
    EXPECT_EQ(lines[1], "A descriptor");
    EXPECT_EQ(lines[2].rfind("B init ", 0), 0u);
    EXPECT_EQ(lines[3], "B descriptor");
    // Modules are shut down in the order they were loaded, not in reverse.
    EXPECT_EQ(lines[4], "A shutdown");
    EXPECT_EQ(lines[5], "B shutdown");

    // The unloaded module's entry keeps its key but reaches no library until the module loads again.
    engine.start();
    EXPECT_EQ(moduleCount(), 2u);
    // The second start adds init and descriptor for both modules: 6 + 4 = 10. No shutdown has
    // followed yet.
    EXPECT_EQ(calls().size(), 10u);
}

TEST_F(EngineModules, UnloadingDetachesTheModuleFromThePayloadMap)
{
    startWith(nlohmann::json::array({module(besideTestProgram(VOCADE_TEST_MODULE_A))}));
    bool found = false;
    ASSERT_NE(entryOfPayloadType(96, found).module, nullptr);
    engine.stop();
    engine.start();
    // Reloaded: attached again.
    EXPECT_NE(entryOfPayloadType(96, found).module, nullptr);
    // Detached while the engine is stopped: read through a fresh queue task after the stop.
    RtpPayloadManager::_CodecMapEntry_t afterStop;
    engine.stop();
    // A stopped engine's executor refuses tasks, and entryOfPayloadType needs one. It is opened
    // for this single read and closed again, so the engine is back in its stopped state for
    // TearDown.
    engine.getTaskExecutor()->setAcceptingNewTasks(true);
    afterStop = entryOfPayloadType(96, found);
    engine.getTaskExecutor()->setAcceptingNewTasks(false);
    ASSERT_TRUE(found);
    // The entry survives the unload with a null module, so it does not point into a library that
    // is gone. It also stays marked as external, which lets a later load attach to it again.
    EXPECT_EQ(afterStop.module, nullptr);
    EXPECT_FALSE(afterStop.internal);
}

TEST_F(EngineModules, FirstFailingStopsTheLoadingBeforeTheSecondIsOpened)
{
    const std::string missing = scratch.path() + "/no-such-module.so";
    startWith(
        nlohmann::json::array({{{"name", "X"}, {"file", missing}}, module(besideTestProgram(VOCADE_TEST_MODULE_A))}));
    EXPECT_EQ(moduleCount(), 0u);
    // Two fatal lines are expected: one naming the module that failed and one with the dlopen call
    // behind it.
    EXPECT_TRUE(log.contains("cannot load module '" + missing + "'", ILogger::lFatal));
    EXPECT_TRUE(log.contains("dlopen('" + missing + "') failed", ILogger::lFatal));
    // An empty call log shows that A, listed second, was not even initialised.
    EXPECT_TRUE(calls().empty());
    bool found = false;
    entryOfPayloadType(96, found);
    EXPECT_FALSE(found);
}

TEST_F(EngineModules, SecondFailingLeavesTheFirstLoadedAndRegistered)
{
    startWith(nlohmann::json::array({module(besideTestProgram(VOCADE_TEST_MODULE_A)),
                                     module(besideTestProgram(VOCADE_TEST_MODULE_B), {{"failInit", true}})}));
    // The failure of B ends the loading but does not undo A, which stays usable.
    ASSERT_EQ(moduleCount(), 1u);
    EXPECT_TRUE(log.contains(std::string("initializeModule() failed for module '") +
                                 besideTestProgram(VOCADE_TEST_MODULE_B) + "'",
                             ILogger::lFatal));
    bool found = false;
    EXPECT_EQ(entryOfPayloadType(96, found).name, "A");
    entryOfPayloadType(86, found);
    // B is entered in the map only after it has initialised, so its payload type 86 is unknown.
    EXPECT_FALSE(found);
    engine.stop();
    // B failed its initialisation: it is never shut down; A is.
    const auto lines = calls();
    // A init, A descriptor, B init, A shutdown. B's descriptor is not asked for after the failed
    // init.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2].rfind("B init ", 0), 0u);
    EXPECT_EQ(lines[3], "A shutdown");
}

TEST_F(EngineModules, UnreadableDescriptorFailsTheModuleAfterShuttingItDown)
{
    startWith(nlohmann::json::array({module(besideTestProgram(VOCADE_TEST_MODULE_A), {{"badDescriptor", true}})}));
    EXPECT_EQ(moduleCount(), 0u);
    EXPECT_TRUE(log.contains(std::string("getModuleDescriptor() failed for module '") +
                                 besideTestProgram(VOCADE_TEST_MODULE_A) + "'",
                             ILogger::lFatal));
    const auto lines = calls();
    // Init, descriptor, shutdown. The init succeeded, so the module has to be shut down even
    // though it is then rejected; a module whose init fails gets no shutdown.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "A shutdown");
}

TEST_F(EngineModules, ConfigurationReachesTheModuleAsCompactText)
{
    startWith(nlohmann::json::array(
        {module(besideTestProgram(VOCADE_TEST_MODULE_A), {{"nested", {{"list", {1, 2}}, {"text", "a b"}}}})}));
    const auto lines = calls();
    ASSERT_FALSE(lines.empty());
    const std::string text = lines[0].substr(std::string("A init ").size());
    // Parsing and dumping again gives the same text only if it was already in dump()'s compact
    // form, with no extra spaces and the keys in sorted order.
    EXPECT_EQ(text, nlohmann::json::parse(text).dump());
    // Only a part is compared, because the helper also puts the log path into the configuration.
    EXPECT_NE(text.find(R"("nested":{"list":[1,2],"text":"a b"})"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST_F(EngineModules, EntryPointAnsweringZeroInItsLowBitsOnlyFails)
{
    // The full width of the answer counts: a check of just the low 32 bits would take this answer
    // for 0 and go on with the module.
    startWith(nlohmann::json::array({{{"name", "H"}, {"file", besideTestProgram(VOCADE_TEST_MODULE_HIGH)}}}));
    EXPECT_EQ(moduleCount(), 0u);
    EXPECT_TRUE(log.contains(
        std::string("VocadeLM_XVT() failed in '") + besideTestProgram(VOCADE_TEST_MODULE_HIGH) + "'", ILogger::lFatal));
}

TEST_F(EngineModules, ModuleLeavingACalledSlotEmptyDoesNotLoad)
{
    startWith(nlohmann::json::array({{{"name", "N"}, {"file", besideTestProgram(VOCADE_TEST_MODULE_NODECODE)}}}));
    EXPECT_EQ(moduleCount(), 0u);
    // The table is checked at load time, so an empty slot is reported here with its offset instead
    // of being called later.
    EXPECT_TRUE(log.contains(std::string("VocadeLM_XVT() left the function at offset 116 empty in '") +
                                 besideTestProgram(VOCADE_TEST_MODULE_NODECODE) + "'",
                             ILogger::lFatal));
}

// Descriptors the engine cannot use fail like unparsable ones; one without "channels" still loads.
TEST_F(EngineModules, DescriptorRules)
{
    struct Case
    {
        const char* name;
        nlohmann::json configuration;
        bool loads;
    };
    // Usable payload types are 0 to 127, so 200 and -1 fail and 127 is the highest that loads. A
    // multiplier must be at least 1. Each configuration changes one thing, so a failure points to
    // one rule.
    const std::vector<Case> cases = {
        {"null", {{"nullDescriptor", true}}, false},
        {"payload type above 127", {{"payloadType", 200}}, false},
        {"payload type below 0", {{"payloadType", -1}}, false},
        {"multiplier 0", {{"multiplier", 0}}, false},
        {"payload type 127, multiplier 1", {{"payloadType", 127}}, true},
        {"no channels", {{"omitChannels", true}}, true},
    };
    bool first = true;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Otherwise the failure line of an earlier case would still be found and a loading case
        // would look failed.
        log.clear();
        const nlohmann::json modules =
            nlohmann::json::array({module(besideTestProgram(VOCADE_TEST_MODULE_A), c.configuration)});
        // startWith also performs the initialisation, which is done once per engine; later cases
        // only replace the policy and start again.
        if (first)
        {
            startWith(modules);
            first = false;
        }
        else
        {
            // The stopped engine takes a new policy and loads its modules again.
            nlohmann::json policy = testEnginePolicy(scratch.path());
            policy["externalCodecs"] = modules;
            ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
            engine.start();
        }
        EXPECT_EQ(moduleCount(), c.loads ? 1u : 0u);
        // Compares two truth values: the failure line must be there for a rejected descriptor and
        // must be absent for an accepted one.
        EXPECT_EQ(log.contains(std::string("getModuleDescriptor() failed for module '") +
                                   besideTestProgram(VOCADE_TEST_MODULE_A) + "'",
                               ILogger::lFatal),
                  !c.loads);
        if (c.loads)
        {
            onEngineQueue(engine, [&] {
                // A descriptor without "channels" reads as -1, which marks the value as not given;
                // the module otherwise reports 1.
                EXPECT_EQ(engine.getModule(0)->getDescriptor()->channels,
                          c.configuration.contains("omitChannels") ? -1 : 1);
            });
        }
        // The next case can set its policy and load modules afresh only from the stopped state.
        engine.stop();
    }
}

// An rtpMap entry of the module's name gives the payload type, so the descriptor's need not be valid.
TEST_F(EngineModules, MapEntryGivesThePayloadType)
{
    // The descriptor's 300 would fail on its own, but the map's 101 is used instead. The entry "a"
    // matches the module "A", so names are compared without regard to case.
    startWith(nlohmann::json::array({module(besideTestProgram(VOCADE_TEST_MODULE_A), {{"payloadType", 300}})}),
              nlohmann::json::array({{{"vocadeType", 5}, {"rtpPayloadType", 99}, {"name", "ctPcm"}},
                                     {{"rtpPayloadType", 101}, {"name", "a"}}}));
    ASSERT_EQ(moduleCount(), 1u);
    bool found = false;
    const auto entry = entryOfPayloadType(101, found);
    ASSERT_TRUE(found);
    // The entry keeps the map's spelling; the module is attached to it, and the entry is not
    // replaced by one named "A".
    EXPECT_EQ(entry.name, "a");
    EXPECT_NE(entry.module, nullptr);
}

// Two modules of one name: the second finds the first's entry and takes it over.
TEST_F(EngineModules, SecondModuleOfOneNameTakesTheEntryOver)
{
    startWith(nlohmann::json::array(
        {module(besideTestProgram(VOCADE_TEST_MODULE_A)),
         {{"name", "A"}, {"file", besideTestProgram(VOCADE_TEST_MODULE_B)}, {"configuration", {{"log", callLog}}}}}));
    ASSERT_EQ(moduleCount(), 2u);
    bool found = false;
    const auto entry = entryOfPayloadType(96, found);
    ASSERT_TRUE(found);
    const LoadableModule* second = nullptr;
    // Index 1 is the module listed second. The pointer is only compared afterwards, not followed.
    onEngineQueue(engine, [&] { second = engine.getModule(1); });
    EXPECT_EQ(entry.module, second);
    // B's own payload type was never registered.
    entryOfPayloadType(86, found);
    EXPECT_FALSE(found);
}

// Codecs made from the engine's map drive module instances, and none is left when the module unloads.
TEST_F(EngineModules, CodecsOfTheMapLeaveNoInstanceBehind)
{
    startWith(nlohmann::json::array({module(besideTestProgram(VOCADE_TEST_MODULE_A), {{"multiplier", 2}})}));
    // Both codecs are locals of this lambda, so they and their module instances are gone when the
    // task ends, before the stop below unloads the library.
    onEngineQueue(engine, [&] {
        RtpPayloadManager* map = engine.getRtpPayloadManager();
        auto encoder = map->getEncoderByKey(map->keyOfPayloadType(96), false);
        auto decoder = map->getDecoderByPayloadType(96);
        ASSERT_NE(encoder, nullptr);
        ASSERT_NE(decoder, nullptr);
        EXPECT_TRUE(encoder->start());
        EXPECT_TRUE(decoder->start());
        // The encoder reports the multiplier 2 that the module's configuration put into its
        // descriptor.
        EXPECT_EQ(encoder->getRtpTsMultiplier(), 2);
    });
    engine.stop();
    const auto lines = calls();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "A shutdown"); // a module with instances left says "live=N"
}

// The module logs from a thread of its own while the engine starts and stops around it.
TEST_F(EngineModules, ModuleThreadLogsAcrossStartAndStop)
{
    startWith(nlohmann::json::array({module(besideTestProgram(VOCADE_TEST_MODULE_A), {{"logThread", true}})}));
    for (int round = 0; round < 3; ++round)
    {
        // The tick comes from the module's own thread at an unknown moment, so it is polled for
        // and not expected at once.
        ASSERT_TRUE(eventually([&] { return log.contains("tick", ILogger::lInfo); }));
        engine.stop();
        // Cleared while the engine is stopped, so the next round has to see a tick logged after
        // this point and cannot pass on an old one.
        log.clear();
        engine.start();
    }
    EXPECT_EQ(moduleCount(), 1u);
}

TEST(LoadableModule, LibraryWithoutTheEntryPointIsRefused)
{
    CapturedLog log;
    LoadableModule module;
    ConfigurationObjects::ExternalModule entry;
    // A library that is no codec module: it can be opened, but the entry point's symbol is missing
    // from it.
    entry.file = "libsqlite3.so.0";
    module.setEntry(entry);
    EXPECT_FALSE(module.load());
    EXPECT_FALSE(module.isLoaded());
    EXPECT_TRUE(log.contains("cannot load symbol 'VocadeLM_XVT'", ILogger::lFatal));
    // After a refused load there is no function table to read, so the lookup answers null.
    EXPECT_EQ(module.functionAt(ExternalModuleAbi::foShutdown), nullptr);
}

} // namespace
