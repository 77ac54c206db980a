#include "ApiTestSupport.h"
#include "api/ApiState.h"
#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"

#include "support/CapturingLogger.h"
#include "support/Eventually.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kGroupCallsIdentity = R"({"nodeId":"{0a0b0c0d-0000-4000-8000-000000000035}"})";
const uint8_t kGroupSendBytes[4] = {1, 2, 3, 4};

struct GroupCall
{
    const char* name;
    std::function<int()> call;
};

// Every group call, with arguments that pass the payload checks.
std::vector<GroupCall> everyGroupCall()
{
    return {
        {"vocadeCreateGroup", [] { return vocadeCreateGroup("{}"); }},
        {"vocadeDeleteGroup", [] { return vocadeDeleteGroup("x"); }},
        {"vocadeReconfigureGroup", [] { return vocadeReconfigureGroup("x", "{}"); }},
        {"vocadeJoinGroup", [] { return vocadeJoinGroup("x"); }},
        {"vocadeLeaveGroup", [] { return vocadeLeaveGroup("x"); }},
        {"vocadeBeginGroupTx", [] { return vocadeBeginGroupTx("x", 1, 2); }},
        {"vocadeBeginGroupTxAdvanced", [] { return vocadeBeginGroupTxAdvanced("x", "{}"); }},
        {"vocadeEndGroupTx", [] { return vocadeEndGroupTx("x"); }},
        {"vocadeSetGroupRxTag", [] { return vocadeSetGroupRxTag("x", 3); }},
        {"vocadeMuteGroupRx", [] { return vocadeMuteGroupRx("x"); }},
        {"vocadeUnmuteGroupRx", [] { return vocadeUnmuteGroupRx("x"); }},
        {"vocadeMuteGroupTx", [] { return vocadeMuteGroupTx("x"); }},
        {"vocadeUnmuteGroupTx", [] { return vocadeUnmuteGroupTx("x"); }},
        {"vocadeSetGroupRxVolume", [] { return vocadeSetGroupRxVolume("x", 10, 20); }},
        {"vocadeSetGroupRules", [] { return vocadeSetGroupRules("x", "{}"); }},
        {"vocadeSendGroupBlob", [] { return vocadeSendGroupBlob("x", kGroupSendBytes, 4, "{}"); }},
        {"vocadeSendGroupRtp", [] { return vocadeSendGroupRtp("x", kGroupSendBytes, 4, "{}"); }},
        {"vocadeSendGroupRaw", [] { return vocadeSendGroupRaw("x", kGroupSendBytes, 4, "{}"); }},
        {"vocadeRegisterGroupRtpHandler", [] { return vocadeRegisterGroupRtpHandler("x", 96); }},
        {"vocadeUnregisterGroupRtpHandler", [] { return vocadeUnregisterGroupRtpHandler("x", 96); }},
    };
}

class GroupCalls : public RecordingHost
{
protected:
    static std::vector<int> slotsOf(const std::string& id)
    {
        std::vector<int> slots;
        for (const HostEvent& e : HostRecorder::instance().events())
        {
            if (e.first == id)
            {
                slots.push_back(e.slot);
            }
        }
        return slots;
    }
};

TEST_F(GroupCalls, Gates)
{
    for (const GroupCall& c : everyGroupCall())
    {
        EXPECT_EQ(VOCADE_RESULT_NOT_INITIALIZED, c.call()) << c.name;
        EXPECT_TRUE(log.contains(std::string("not initialized in ") + c.name, ILogger::lWarning)) << c.name;
    }
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeInitialize(loopbackPolicy().c_str(), kGroupCallsIdentity, ""));
    for (const GroupCall& c : everyGroupCall())
    {
        EXPECT_EQ(VOCADE_RESULT_NOT_STARTED, c.call()) << c.name;
        EXPECT_TRUE(log.contains(std::string("not started in ") + c.name, ILogger::lWarning)) << c.name;
    }
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeStart());
    for (const GroupCall& c : everyGroupCall())
    {
        EXPECT_EQ(VOCADE_RESULT_OK, c.call()) << c.name;
    }
    settle();
    for (const char* line : {"vocadeCreateGroup(-cfg-)",
                             "vocadeDeleteGroup(x)",
                             "vocadeReconfigureGroup()",
                             "vocadeJoinGroup(x)",
                             "vocadeLeaveGroup(x)",
                             "vocadeBeginGroupTx(x, 1, 2)",
                             "vocadeBeginGroupTxAdvanced(x, {})",
                             "vocadeEndGroupTx(x)",
                             "vocadeSetGroupRxTag(x, 3)",
                             "vocadeMuteGroupRx(x)",
                             "vocadeUnmuteGroupRx(x)",
                             "vocadeMuteGroupTx(x)",
                             "vocadeUnmuteGroupTx(x)",
                             "vocadeSetGroupRxVolume(x, 10, 20)",
                             "vocadeSetGroupRules(x, {})",
                             "vocadeSendGroupBlob(x, 4 bytes)",
                             "vocadeSendGroupRtp(x, 4 bytes)",
                             "vocadeSendGroupRaw(x, 4 bytes)",
                             "vocadeRegisterGroupRtpHandler(x, 96)",
                             "vocadeUnregisterGroupRtpHandler(x, 96)"})
    {
        EXPECT_EQ(1u, log.count(line, ILogger::lDebug)) << line;
    }
    // The unknown group reaches the engine: join and transmit tell the host.
    ASSERT_TRUE(eventually([] { return HostRecorder::instance().count(kGroupJoinFailed) == 1; }));
}

TEST_F(GroupCalls, PayloadChecksAndTheUnloggedDocument)
{
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeInitialize(loopbackPolicy().c_str(), kGroupCallsIdentity, ""));
    EXPECT_EQ(VOCADE_RESULT_NOT_STARTED, vocadeSendGroupBlob("x", kGroupSendBytes, 0, "{}"));
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeStart());
    using Send = int (*)(const char*, const uint8_t*, size_t, const char*);
    for (Send send : {&vocadeSendGroupBlob, &vocadeSendGroupRtp, &vocadeSendGroupRaw})
    {
        EXPECT_EQ(VOCADE_RESULT_INVALID_PARAMETERS, send("x", kGroupSendBytes, 0, "{}"));
        EXPECT_EQ(VOCADE_RESULT_INVALID_PARAMETERS, send("x", nullptr, 4, "{}"));
        EXPECT_EQ(VOCADE_RESULT_INVALID_PARAMETERS, send("x", nullptr, 0, "{}"));
    }
    EXPECT_FALSE(log.contains("bytes)"));
    // The host's buffers may go as soon as the call returns (the sanitizer build checks the copies).
    {
        std::vector<uint8_t> payload(160, 7);
        std::string id = "x";
        std::string header = R"({"pt":96})";
        EXPECT_EQ(VOCADE_RESULT_OK, vocadeSendGroupRtp(id.c_str(), payload.data(), payload.size(), header.c_str()));
    }
    const std::string secret = R"({"type":3,"id":"s","cryptoPassword":"0011aabb"})";
    EXPECT_EQ(VOCADE_RESULT_OK, vocadeCreateGroup(secret.c_str()));
    settle();
    EXPECT_TRUE(log.contains("vocadeCreateGroup(-cfg-)", ILogger::lDebug));
    EXPECT_FALSE(log.contains("0011aabb"));
    EXPECT_TRUE(log.contains("sendGroupRtp/group 'x' not found", ILogger::lWarning));
}

// The host's order: create, join on creation, leave, delete.
TEST_F(GroupCalls, LoopbackGroupLifecycle)
{
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeInitialize(loopbackPolicy().c_str(), kGroupCallsIdentity, ""));
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeStart());
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeCreateGroup(loopbackGroup("lb").c_str()));
    ASSERT_TRUE(eventually([] { return HostRecorder::instance().count(kGroupCreated) == 1; }));
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeJoinGroup("lb"));
    ASSERT_TRUE(eventually([] { return HostRecorder::instance().count(kGroupConnected) == 1; }));
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeLeaveGroup("lb"));
    ASSERT_TRUE(eventually([] { return HostRecorder::instance().count(kGroupDisconnected) == 1; }));
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeDeleteGroup("lb"));
    ASSERT_TRUE(eventually([] { return HostRecorder::instance().count(kGroupDeleted) == 1; }));
    settle();
    EXPECT_EQ((std::vector<int>{kGroupCreated, kGroupJoined, kGroupConnected, kGroupLeft, kGroupDisconnected,
                                kGroupDisconnected, kGroupDeleted}),
              slotsOf("lb"));
    EXPECT_EQ(0u, HostRecorder::instance().count(kGroupCreateFailed));
}

// Host threads create, join, send to, leave and delete groups while the engine stops and starts:
// nothing races, and every payload copy is freed (the sanitizer builds check both).
TEST_F(GroupCalls, HostThreadsAcrossStopAndStart)
{
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeInitialize(loopbackPolicy().c_str(), kGroupCallsIdentity, ""));
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeStart());
    std::atomic<bool> running{true};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 3; ++t)
    {
        hosts.emplace_back([&, t] {
            const std::string id = "h" + std::to_string(t);
            std::string document = loopbackGroup(id);
            // Real sockets take a while to stop: one thread keeps them, the others use no socket.
            const int rounds = t == 0 ? 5 : 2000;
            if (t != 0)
            {
                document.insert(1, R"("appTransport":{"enabled":true,"id":"BlackHole"},)");
            }
            const std::vector<uint8_t> payload(160, static_cast<uint8_t>(t));
            for (int i = 0; i < rounds && running.load(); ++i)
            {
                vocadeCreateGroup(document.c_str());
                vocadeJoinGroup(id.c_str());
                vocadeSendGroupBlob(id.c_str(), payload.data(), payload.size(), "{}");
                vocadeSendGroupRtp(id.c_str(), payload.data(), payload.size(), "{}");
                vocadeSendGroupRaw(id.c_str(), payload.data(), payload.size(), "{}");
                vocadeLeaveGroup(id.c_str());
                vocadeDeleteGroup(id.c_str());
                // Paced, so the calls span the stops and starts without piling up.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (int cycle = 0; cycle < 3; ++cycle)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(VOCADE_RESULT_OK, vocadeStop());
        EXPECT_TRUE(eventually([] { return currentRunState() == rsStopped; }));
        EXPECT_EQ(VOCADE_RESULT_OK, vocadeStart());
    }
    running = false;
    for (auto& h : hosts)
    {
        h.join();
    }
    settle();
}

} // namespace
