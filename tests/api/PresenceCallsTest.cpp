/*
 * Drives vocadeUpdatePresenceDescriptor through the engine's life: refused before initialization
 * and again before start, accepted once a presence group exists. The result code alone does not
 * show what the queued work did, so the test drains the queues and then reads the captured log.
 */
#include "ApiTestSupport.h"
#include "api/ApiState.h"

#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"
#include "support/LoopbackPorts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char* const kPresenceIdentity = R"({"nodeId":"{0a0b0c0d-0000-4000-8000-000000000043}"})";
const char* const kPresenceDescriptor = R"({"comment":"at the gate"})";
// A presence group on a reserved loopback port.
std::string presenceGroup()
{
    const std::string port = std::to_string(reserveLoopbackPort());
    return R"({"type":2,"id":"{presence}","name":"p","rx":{"address":"127.0.0.1","port":)" + port +
           R"(},"tx":{"address":"127.0.0.1","port":)" + port + R"(},"timeline":{"enabled":false}})";
}

// Waits for an empty task on each executor, the API call queue first: work that a call passes on
// to the engine's queue is then already there when the second wait begins. In the other order that
// work could be missed. Without an engine only the first wait happens.
void settleCallAndEngineQueues()
{
    g_apiCallTaskExecutor.load()->submitAndWait("settle", [] {});
    if (Engine* engine = g_pEngine.load())
    {
        engine->getTaskExecutor()->submitAndWait("settle", [] {});
    }
}

TEST(PresenceCalls, GatesAndForceBeacon)
{
    CapturedLog log;
    EXPECT_EQ(VOCADE_RESULT_NOT_INITIALIZED, vocadeUpdatePresenceDescriptor("", kPresenceDescriptor, 1));
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeInitialize(loopbackPolicy().c_str(), kPresenceIdentity, ""));
    EXPECT_EQ(VOCADE_RESULT_NOT_STARTED, vocadeUpdatePresenceDescriptor("", kPresenceDescriptor, 1));
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeStart());
    ASSERT_TRUE(eventually([] { return currentRunState() == rsStarted; }));
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeCreateGroup(presenceGroup().c_str()));
    // An OK from vocadeCreateGroup does not prove that the engine holds the group, so its count is
    // polled before any update is sent.
    ASSERT_TRUE(eventually([] {
        settleCallAndEngineQueues();
        Engine* engine = g_pEngine.load();
        return engine != nullptr && engine->getGroupCount() == 1;
    }));

    // Only a force beacon of exactly 1 announces at once.
    struct Row
    {
        int force;
        bool announcing;
    };
    for (const Row& row : {Row{1, true}, Row{2, false}, Row{0, false}, Row{-1, false}})
    {
        SCOPED_TRACE(row.force);
        // Drops the previous row's lines; otherwise the announcement logged for 1 would still be
        // found for 2 and fail that row.
        log.clear();
        EXPECT_EQ(VOCADE_RESULT_OK, vocadeUpdatePresenceDescriptor("", kPresenceDescriptor, row.force));
        settleCallAndEngineQueues();
        EXPECT_TRUE(log.contains("vocadeUpdatePresenceDescriptor()", ILogger::lDebug));
        EXPECT_TRUE(log.contains("updatePresenceDescriptor for {presence}"));
        EXPECT_EQ(row.announcing, log.contains("(announcing now)"));
    }
    // Null texts are empty: every presence group, a descriptor that does not read.
    log.clear();
    EXPECT_EQ(VOCADE_RESULT_OK, vocadeUpdatePresenceDescriptor(nullptr, nullptr, 0));
    settleCallAndEngineQueues();
    // The call itself still returned OK: the unreadable descriptor shows up only as a logged
    // exception.
    EXPECT_TRUE(log.contains("updatePresenceDescriptor exception detected"));
    EXPECT_EQ(VOCADE_RESULT_OK, vocadeShutdown());
}

} // namespace
