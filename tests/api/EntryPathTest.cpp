// The entry path every exported call goes through, and what rides on it: the exception barrier, start
// that never hangs, requests given while stopped, and events bound to the group instance that raised them.
#include "ApiTestSupport.h"
#include "api/ApiEntry.h"
#include "api/ApiState.h"
#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"

#include "support/CapturingLogger.h"
#include "support/Eventually.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char* const kEntryPathIdentity = R"({"nodeId":"{0a0b0c0d-0000-4000-8000-000000000057}"})";

// Whatever a call's body throws becomes a result code, logged once with the call's name.
TEST(EntryPath, ExceptionsBecomeResultCodes)
{
    struct Row
    {
        const char* name;
        std::function<int()> body;
        int expected;
    };
    const Row rows[] = {
        {"runtime error", []() -> int { throw std::runtime_error("boom"); }, VOCADE_RESULT_GENERAL_FAILURE},
        {"out of memory", []() -> int { throw std::bad_alloc(); }, VOCADE_RESULT_GENERAL_FAILURE},
        {"not an exception", []() -> int { throw 7; }, VOCADE_RESULT_GENERAL_FAILURE},
        {"host argument", []() -> int { throw HostArgumentError("size"); }, VOCADE_RESULT_INVALID_PARAMETERS},
        {"length", []() -> int { throw std::length_error("vector"); }, VOCADE_RESULT_INVALID_PARAMETERS},
        {"array length", []() -> int { throw std::bad_array_new_length(); }, VOCADE_RESULT_INVALID_PARAMETERS},
        {"no exception", []() -> int { return 5; }, 5},
    };
    CapturedLog log;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(apiEntry({"vocadeTestCall", ApiGate::none}, row.body), row.expected);
    }
    EXPECT_EQ(log.count("vocadeTestCall failed", ILogger::lError), 6u);
    // A text call answers the empty text.
    const char* text = apiTextEntry({"vocadeTestText", ApiGate::none}, []() -> const char* { throw 1; });
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
}

// Gated calls outside a session answer -2 without running.
TEST(EntryPath, GatedCallsOutsideASessionDoNotRun)
{
    CapturedLog log;
    bool ran = false;
    for (ApiGate gate : {ApiGate::initialized, ApiGate::started})
    {
        EXPECT_EQ(apiEntry({"vocadeTestGated", gate},
                           [&ran]() -> int {
                               ran = true;
                               return 0;
                           }),
                  VOCADE_RESULT_NOT_INITIALIZED);
    }
    EXPECT_FALSE(ran);
}

// Join and leave events heard after the second creation of "burst".
std::vector<int> stateEventsOfSecondInstance()
{
    std::vector<int> slots;
    int created = 0;
    for (const HostEvent& e : HostRecorder::instance().events())
    {
        created += e.slot == kGroupCreated;
        if (created == 2 && e.first == "burst" && (e.slot == kGroupJoined || e.slot == kGroupLeft))
        {
            slots.push_back(e.slot);
        }
    }
    return slots;
}

class EntryPathHost : public RecordingHost
{
protected:
    static void stopAndWait()
    {
        ASSERT_EQ(vocadeStop(), VOCADE_RESULT_OK);
        ASSERT_TRUE(eventually([] { return currentRunState() == rsStopped; }));
    }
};

// A start task that never runs answers -4 and leaves the engine stopped; the next start works.
TEST_F(EntryPathHost, StartWhoseTaskIsDroppedAnswersGeneralFailure)
{
    ASSERT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kEntryPathIdentity, ""), VOCADE_RESULT_OK);
    g_apiCallTaskExecutor.load()->setAcceptingNewTasks(false);
    EXPECT_EQ(vocadeStart(), VOCADE_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(currentRunState(), rsStopped);
    g_apiCallTaskExecutor.load()->setAcceptingNewTasks(true);
    EXPECT_EQ(vocadeStart(), VOCADE_RESULT_OK);
    EXPECT_EQ(currentRunState(), rsStarted);
}

// What the host is told 0 for while the engine is stopped takes effect at the next start.
TEST_F(EntryPathHost, RequestsGivenWhileStoppedApplyAtTheNextStart)
{
    struct Row
    {
        const char* name;
        bool startedBefore;
    };
    const Row rows[] = {{"before the first start", false}, {"between stop and start", true}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kEntryPathIdentity, ""), VOCADE_RESULT_OK);
        if (row.startedBefore)
        {
            ASSERT_EQ(vocadeStart(), VOCADE_RESULT_OK);
            ASSERT_EQ(vocadeSetMissionId("{mission-a}"), VOCADE_RESULT_OK);
            stopAndWait();
        }
        ASSERT_EQ(vocadeSetMissionId("{mission-b}"), VOCADE_RESULT_OK);
        ASSERT_EQ(vocadePlatformNotifyChanges(R"(["while-stopped"])"), VOCADE_RESULT_OK);
        ASSERT_EQ(vocadeStart(), VOCADE_RESULT_OK);
        settle();
        settle();
        EXPECT_EQ(g_pEngine.load()->getMissionId(), "{mission-b}");
        EXPECT_TRUE(eventually([this] { return log.contains("platformNotifyChanges 'while-stopped'"); }));
        ASSERT_EQ(vocadeShutdown(), VOCADE_RESULT_OK);
    }
}

// Join, delete and create again under one id in one burst: the second instance hears nothing of the
// first's join or leave, and its own join is reported.
TEST_F(EntryPathHost, EventsStayWithTheGroupInstanceThatRaisedThem)
{
    ASSERT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kEntryPathIdentity, ""), VOCADE_RESULT_OK);
    ASSERT_EQ(vocadeStart(), VOCADE_RESULT_OK);
    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE(round);
        HostRecorder::instance().clear();
        ASSERT_EQ(vocadeCreateGroup(loopbackGroup("burst").c_str()), VOCADE_RESULT_OK);
        ASSERT_TRUE(eventually([] { return HostRecorder::instance().count(kGroupCreated) == 1; }));
        ASSERT_EQ(vocadeJoinGroup("burst"), VOCADE_RESULT_OK);
        ASSERT_EQ(vocadeDeleteGroup("burst"), VOCADE_RESULT_OK);
        ASSERT_EQ(vocadeCreateGroup(loopbackGroup("burst").c_str()), VOCADE_RESULT_OK);
        ASSERT_TRUE(eventually([] { return HostRecorder::instance().count(kGroupCreated) == 2; }));
        settle();
        settle();
        EXPECT_TRUE(stateEventsOfSecondInstance().empty());
        ASSERT_EQ(vocadeJoinGroup("burst"), VOCADE_RESULT_OK);
        ASSERT_TRUE(eventually([] { return !stateEventsOfSecondInstance().empty(); }));
        settle();
        EXPECT_EQ(stateEventsOfSecondInstance(), std::vector<int>{kGroupJoined});
        ASSERT_EQ(vocadeDeleteGroup("burst"), VOCADE_RESULT_OK);
        ASSERT_TRUE(eventually([] { return HostRecorder::instance().count(kGroupDeleted) == 2; }));
    }
}

} // namespace
