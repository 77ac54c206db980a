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

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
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

// Every event of "burst" heard after its second creation, in arrival order.
std::vector<int> eventsOfSecondInstance()
{
    std::vector<int> slots;
    int created = 0;
    for (const HostEvent& e : HostRecorder::instance().events())
    {
        created += e.slot == kGroupCreated;
        if (created == 2 && e.first == "burst" && e.slot != kGroupCreated)
        {
            slots.push_back(e.slot);
        }
    }
    return slots;
}

std::vector<int> sorted(std::vector<int> slots)
{
    std::sort(slots.begin(), slots.end());
    return slots;
}

// Holds "engineMainQ" inside a task of its own from its construction until open() or its end.
class EngineQueueGate
{
public:
    EngineQueueGate() : m_state(std::make_shared<State>())
    {
        g_pEngine.load()->getTaskExecutor()->submit("testGate", [state = m_state] {
            std::unique_lock<std::mutex> lock(state->lock);
            state->entered = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&state] { return state->open; });
        });
    }
    ~EngineQueueGate()
    {
        open();
    }
    EngineQueueGate(const EngineQueueGate&) = delete;
    EngineQueueGate& operator=(const EngineQueueGate&) = delete;

    // True once the queue has reached the gate (everything queued before it has run).
    bool waitEntered()
    {
        std::unique_lock<std::mutex> lock(m_state->lock);
        return m_state->changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_state->entered; });
    }
    void open()
    {
        const std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->open = true;
        m_state->changed.notify_all();
    }

private:
    struct State
    {
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
    };
    std::shared_ptr<State> m_state;
};

// Waits until "apiCallQ" has handed on what was asked so far (the engine's queue may be held).
void drainApiCalls()
{
    g_apiCallTaskExecutor.load()->submitAndWait("drainApiCalls", [] {});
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

// Join, delete and create again under one id in one burst: the second instance hears nothing the first
// one raised, whichever event it is, and then exactly its own events. The first instance's connection
// lands at a different point each round: delivered before the delete, handled after the delete, raised
// before the delete but queued behind the second creation, or wherever a pause of 0 to 9 ms puts it.
TEST_F(EntryPathHost, EventsStayWithTheGroupInstanceThatRaisedThem)
{
    enum class Landing
    {
        deliveredBeforeDelete,
        handledAfterDelete,
        queuedBehindSecondCreation,
        afterAPause
    };
    const Landing landings[] = {Landing::deliveredBeforeDelete, Landing::handledAfterDelete,
                                Landing::queuedBehindSecondCreation, Landing::afterAPause};
    ASSERT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kEntryPathIdentity, ""), VOCADE_RESULT_OK);
    ASSERT_EQ(vocadeStart(), VOCADE_RESULT_OK);
    TaskExecutor* engineQueue = g_pEngine.load()->getTaskExecutor();
    const std::string connectionTask = "    onPacketReceiverConnected";
    for (int round = 0; round < 20; ++round)
    {
        const Landing landing = landings[round % 4];
        SCOPED_TRACE(round);
        HostRecorder::instance().clear();
        ASSERT_EQ(vocadeCreateGroup(loopbackGroup("burst").c_str()), VOCADE_RESULT_OK);
        ASSERT_TRUE(eventually([] { return HostRecorder::instance().count(kGroupCreated) == 1; }));
        switch (landing)
        {
        case Landing::deliveredBeforeDelete:
            ASSERT_EQ(vocadeJoinGroup("burst"), VOCADE_RESULT_OK);
            ASSERT_TRUE(eventually([] { return HostRecorder::instance().count(kGroupConnected) == 1; }));
            ASSERT_EQ(vocadeDeleteGroup("burst"), VOCADE_RESULT_OK);
            ASSERT_EQ(vocadeCreateGroup(loopbackGroup("burst").c_str()), VOCADE_RESULT_OK);
            break;
        case Landing::handledAfterDelete: {
            // Join, delete and create run back to back: the socket's report comes after the delete.
            EngineQueueGate gate;
            ASSERT_TRUE(gate.waitEntered());
            ASSERT_EQ(vocadeJoinGroup("burst"), VOCADE_RESULT_OK);
            ASSERT_EQ(vocadeDeleteGroup("burst"), VOCADE_RESULT_OK);
            ASSERT_EQ(vocadeCreateGroup(loopbackGroup("burst").c_str()), VOCADE_RESULT_OK);
            drainApiCalls();
            break;
        }
        case Landing::queuedBehindSecondCreation: {
            // The socket's report is queued ahead of the delete; the event it raises lands behind the
            // second creation. The join runs between two gates, so the report queues behind the second.
            EngineQueueGate beforeJoin;
            ASSERT_TRUE(beforeJoin.waitEntered());
            ASSERT_EQ(vocadeJoinGroup("burst"), VOCADE_RESULT_OK);
            drainApiCalls();
            EngineQueueGate afterJoin;
            beforeJoin.open();
            ASSERT_TRUE(afterJoin.waitEntered());
            ASSERT_TRUE(eventually([&] {
                const size_t before = log.count(connectionTask);
                engineQueue->dumpQueue();
                return log.count(connectionTask) > before;
            }));
            ASSERT_EQ(vocadeDeleteGroup("burst"), VOCADE_RESULT_OK);
            ASSERT_EQ(vocadeCreateGroup(loopbackGroup("burst").c_str()), VOCADE_RESULT_OK);
            drainApiCalls();
            break;
        }
        case Landing::afterAPause:
            ASSERT_EQ(vocadeJoinGroup("burst"), VOCADE_RESULT_OK);
            std::this_thread::sleep_for(std::chrono::milliseconds(round % 10));
            ASSERT_EQ(vocadeDeleteGroup("burst"), VOCADE_RESULT_OK);
            ASSERT_EQ(vocadeCreateGroup(loopbackGroup("burst").c_str()), VOCADE_RESULT_OK);
            break;
        }
        ASSERT_TRUE(eventually([] { return HostRecorder::instance().count(kGroupCreated) == 2; }));
        settle();
        settle();
        EXPECT_EQ(eventsOfSecondInstance(), std::vector<int>{});

        ASSERT_EQ(vocadeJoinGroup("burst"), VOCADE_RESULT_OK);
        ASSERT_TRUE(eventually([] { return eventsOfSecondInstance().size() >= 2; }));
        settle();
        EXPECT_EQ(sorted(eventsOfSecondInstance()), (std::vector<int>{kGroupConnected, kGroupJoined}));
        ASSERT_EQ(vocadeDeleteGroup("burst"), VOCADE_RESULT_OK);
        ASSERT_TRUE(eventually([] { return HostRecorder::instance().count(kGroupDeleted) == 2; }));
        settle();
        const std::vector<int> heard = eventsOfSecondInstance();
        ASSERT_GE(heard.size(), 3u);
        EXPECT_EQ(std::vector<int>(heard.end() - 3, heard.end()),
                  (std::vector<int>{kGroupLeft, kGroupDisconnected, kGroupDeleted}));
        EXPECT_EQ(heard.size(), 5u);
    }
}

} // namespace
