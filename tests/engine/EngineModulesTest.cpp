#include "engine/Engine.h"

#include "EngineTestPolicy.h"
#include "audio/codecs/LoadableModule.h"
#include "media/RtpPayloadManager.h"
#include "support/CapturingLogger.h"
#include "support/ScratchDirectory.h"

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
    nlohmann::json module(const char* file, nlohmann::json configuration = nlohmann::json::object())
    {
        configuration["log"] = callLog;
        return {{"name", file == std::string(VOCADE_TEST_MODULE_B) ? "B" : "A"},
                {"file", file},
                {"configuration", configuration}};
    }
    void startWith(const nlohmann::json& modules)
    {
        nlohmann::json policy = testEnginePolicy(scratch.path());
        ASSERT_TRUE(modules.is_array());
        policy["externalCodecs"] = modules;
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
    std::string callLog = scratch.path() + "/calls.txt";
    CapturedLog log;
    Engine engine;
};

TEST_F(EngineModules, LoadedModulesAreRegisteredAndUnloadedAtStop)
{
    startWith(nlohmann::json::array({module(VOCADE_TEST_MODULE_A), module(VOCADE_TEST_MODULE_B)}));
    ASSERT_EQ(moduleCount(), 2u);
    bool found = false;
    const auto entry = entryOfPayloadType(86, found);
    ASSERT_TRUE(found);
    EXPECT_EQ(entry.name, "B");
    EXPECT_FALSE(entry.internal);
    EXPECT_NE(entry.module, nullptr);
    EXPECT_TRUE(log.contains(std::string("loaded module '") + VOCADE_TEST_MODULE_A + "'", ILogger::lInfo));
    // The module's log lines arrive through the engine's logger at the mapped level.
    EXPECT_TRUE(log.contains("entry point of A", ILogger::lInfo));

    engine.stop();
    const auto lines = calls();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].rfind("A init ", 0), 0u);
    EXPECT_EQ(lines[1], "A descriptor");
    EXPECT_EQ(lines[2].rfind("B init ", 0), 0u);
    EXPECT_EQ(lines[3], "B descriptor");
    EXPECT_EQ(lines[4], "A shutdown");
    EXPECT_EQ(lines[5], "B shutdown");

    // The unloaded module's entry keeps its key but reaches no library until the module loads again.
    engine.start();
    EXPECT_EQ(moduleCount(), 2u);
    EXPECT_EQ(calls().size(), 10u);
}

TEST_F(EngineModules, UnloadingDetachesTheModuleFromThePayloadMap)
{
    startWith(nlohmann::json::array({module(VOCADE_TEST_MODULE_A)}));
    bool found = false;
    ASSERT_NE(entryOfPayloadType(96, found).module, nullptr);
    engine.stop();
    engine.start();
    // Reloaded: attached again.
    EXPECT_NE(entryOfPayloadType(96, found).module, nullptr);
    // Detached while the engine is stopped: read through a fresh queue task after the stop.
    RtpPayloadManager::_CodecMapEntry_t afterStop;
    engine.stop();
    engine.getTaskExecutor()->setAcceptingNewTasks(true);
    afterStop = entryOfPayloadType(96, found);
    engine.getTaskExecutor()->setAcceptingNewTasks(false);
    ASSERT_TRUE(found);
    EXPECT_EQ(afterStop.module, nullptr);
    EXPECT_FALSE(afterStop.internal);
}

TEST_F(EngineModules, FirstFailingStopsTheLoadingBeforeTheSecondIsOpened)
{
    const std::string missing = scratch.path() + "/no-such-module.so";
    startWith(nlohmann::json::array({{{"name", "X"}, {"file", missing}}, module(VOCADE_TEST_MODULE_A)}));
    EXPECT_EQ(moduleCount(), 0u);
    EXPECT_TRUE(log.contains("cannot load module '" + missing + "'", ILogger::lFatal));
    EXPECT_TRUE(log.contains("dlopen('" + missing + "') failed", ILogger::lFatal));
    EXPECT_TRUE(calls().empty());
    bool found = false;
    entryOfPayloadType(96, found);
    EXPECT_FALSE(found);
}

TEST_F(EngineModules, SecondFailingLeavesTheFirstLoadedAndRegistered)
{
    startWith(
        nlohmann::json::array({module(VOCADE_TEST_MODULE_A), module(VOCADE_TEST_MODULE_B, {{"failInit", true}})}));
    ASSERT_EQ(moduleCount(), 1u);
    EXPECT_TRUE(log.contains(std::string("initializeModule() failed for module '") + VOCADE_TEST_MODULE_B + "'",
                             ILogger::lFatal));
    bool found = false;
    EXPECT_EQ(entryOfPayloadType(96, found).name, "A");
    entryOfPayloadType(86, found);
    EXPECT_FALSE(found);
    engine.stop();
    // B failed its initialisation: it is never shut down; A is.
    const auto lines = calls();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2].rfind("B init ", 0), 0u);
    EXPECT_EQ(lines[3], "A shutdown");
}

TEST_F(EngineModules, UnreadableDescriptorFailsTheModuleAfterShuttingItDown)
{
    startWith(nlohmann::json::array({module(VOCADE_TEST_MODULE_A, {{"badDescriptor", true}})}));
    EXPECT_EQ(moduleCount(), 0u);
    EXPECT_TRUE(log.contains(std::string("getModuleDescriptor() failed for module '") + VOCADE_TEST_MODULE_A + "'",
                             ILogger::lFatal));
    const auto lines = calls();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "A shutdown");
}

TEST_F(EngineModules, ConfigurationReachesTheModuleAsCompactText)
{
    startWith(nlohmann::json::array({module(VOCADE_TEST_MODULE_A, {{"nested", {{"list", {1, 2}}, {"text", "a b"}}}})}));
    const auto lines = calls();
    ASSERT_FALSE(lines.empty());
    const std::string text = lines[0].substr(std::string("A init ").size());
    EXPECT_EQ(text, nlohmann::json::parse(text).dump());
    EXPECT_NE(text.find(R"("nested":{"list":[1,2],"text":"a b"})"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST_F(EngineModules, EntryPointAnsweringZeroInItsLowBitsOnlyFails)
{
    startWith(nlohmann::json::array({{{"name", "H"}, {"file", VOCADE_TEST_MODULE_HIGH}}}));
    EXPECT_EQ(moduleCount(), 0u);
    EXPECT_TRUE(
        log.contains(std::string("VocadeLM_XVT() failed in '") + VOCADE_TEST_MODULE_HIGH + "'", ILogger::lFatal));
}

TEST(LoadableModule, LibraryWithoutTheEntryPointIsRefused)
{
    CapturedLog log;
    LoadableModule module;
    ConfigurationObjects::ExternalModule entry;
    entry.file = "libsqlite3.so.0";
    module.setEntry(entry);
    EXPECT_FALSE(module.load());
    EXPECT_FALSE(module.isLoaded());
    EXPECT_TRUE(log.contains("cannot load symbol 'VocadeLM_XVT'", ILogger::lFatal));
    EXPECT_EQ(module.functionAt(ExternalModuleAbi::foShutdown), nullptr);
}

} // namespace
