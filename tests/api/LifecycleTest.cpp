/*
 * Checks the start, stop and shutdown rules of the C API by its return codes, by the run state and
 * by the events a host receives. Starting takes effect before the call returns, while stopping
 * finishes later, so tests poll after a stop. Events arrive on another thread and land in a shared
 * recorder, where slot 0 is started and slot 1 is stopped. Tests therefore wait for an event count
 * before they read the list.
 */
#include "ApiTestSupport.h"
#include "api/ApiState.h"
#include "runtime/TaskExecutor.h"

#include "support/Patience.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

namespace {

const char* const kLifecycleIdentity = R"({"nodeId":"{0a0b0c0d-0000-4000-8000-000000000002}"})";

class Lifecycle : public RecordingHost
{
protected:
    static bool reachesState(int32_t state)
    {
        return patiently([state] { return currentRunState() == state; });
    }
};

TEST_F(Lifecycle, CallsAnswerByStateTable)
{
    // Before any initialisation.
    EXPECT_EQ(vocadeStart(), VOCADE_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(vocadeStop(), VOCADE_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(vocadeShutdown(), VOCADE_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(vocadeLogMsg(3, "t", "m"), VOCADE_RESULT_NOT_INITIALIZED);

    // Unparseable policy or identity: -1, nothing left behind.
    EXPECT_EQ(vocadeInitialize("not json", kLifecycleIdentity, ""), VOCADE_RESULT_INVALID_PARAMETERS);
    EXPECT_EQ(vocadeInitialize(loopbackPolicy().c_str(), "[", ""), VOCADE_RESULT_INVALID_PARAMETERS);
    // Still not initialized, so a parse failure leaves the API free for another attempt, unlike
    // the refused policy below.
    EXPECT_EQ(vocadeStart(), VOCADE_RESULT_NOT_INITIALIZED);

    // A policy the engine refuses (no certificate): -4, then -3 until shutdown; nothing starts.
    EXPECT_EQ(vocadeInitialize(R"({"networking":{"defaultNic":"lo"}})", kLifecycleIdentity, ""),
              VOCADE_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kLifecycleIdentity, ""), VOCADE_RESULT_ALREADY_INITIALIZED);
    // The refused engine still occupies the API, so start reports a general failure and not a
    // missing initialization.
    EXPECT_EQ(vocadeStart(), VOCADE_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(vocadeStop(), VOCADE_RESULT_NOT_STARTED);
    // Needed before the next case, which would otherwise get the already-initialized answer and
    // never have its policy examined.
    EXPECT_EQ(vocadeShutdown(), VOCADE_RESULT_OK);

    // A certificate with the key of another pair is refused the same way.
    nlohmann::json mismatched = nlohmann::json::parse(loopbackPolicy());
    // Only the key changes; the rest is the policy that is accepted further down, so the refusal
    // comes from the mismatch.
    mismatched["security"]["certificate"]["key"] = TestCertificates::pki().other.keyPem;
    EXPECT_EQ(vocadeInitialize(mismatched.dump().c_str(), kLifecycleIdentity, ""), VOCADE_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(vocadeStart(), VOCADE_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(vocadeShutdown(), VOCADE_RESULT_OK);

    // A good policy: stopped, started, stopping, stopped, shut down.
    ASSERT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kLifecycleIdentity, nullptr), VOCADE_RESULT_OK);
    EXPECT_EQ(vocadeStop(), VOCADE_RESULT_NOT_STARTED);
    EXPECT_EQ(vocadeStart(), VOCADE_RESULT_OK);
    // Read without polling: the state is already started when vocadeStart returns.
    EXPECT_EQ(currentRunState(), rsStarted);
    EXPECT_EQ(vocadeStart(), VOCADE_RESULT_ALREADY_STARTED);
    EXPECT_EQ(vocadeLogMsg(3, "t", "m"), VOCADE_RESULT_OK);
    EXPECT_EQ(vocadeStop(), VOCADE_RESULT_OK);
    ASSERT_TRUE(reachesState(rsStopped));
    // Sent only once the state has settled, so the answer does not depend on how fast the first
    // stop ran.
    EXPECT_EQ(vocadeStop(), VOCADE_RESULT_NOT_STARTED);
    EXPECT_EQ(vocadeShutdown(), VOCADE_RESULT_OK);
    EXPECT_EQ(vocadeStart(), VOCADE_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(vocadeShutdown(), VOCADE_RESULT_NOT_INITIALIZED);
}

TEST_F(Lifecycle, StartAndStopEventsReachTheHostOnTheNotificationThread)
{
    ASSERT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kLifecycleIdentity, ""), VOCADE_RESULT_OK);
    ASSERT_EQ(vocadeStart(), VOCADE_RESULT_OK);
    ASSERT_EQ(vocadeStop(), VOCADE_RESULT_OK);
    // The stopped event is the later of the two, so once it is recorded the started one is there
    // as well.
    ASSERT_TRUE(patiently([] { return HostRecorder::instance().count(1) == 1; }));
    const auto events = HostRecorder::instance().events();
    // Exactly two: the passing stopping state raises no event of its own.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].slot, 0);
    EXPECT_EQ(events[0].first, "");
    EXPECT_EQ(events[1].slot, 1);
    EXPECT_NE(events[0].thread, std::this_thread::get_id());
}

TEST_F(Lifecycle, StopThenStartAtOnceEndsStarted)
{
    ASSERT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kLifecycleIdentity, ""), VOCADE_RESULT_OK);
    ASSERT_EQ(vocadeStart(), VOCADE_RESULT_OK);
    ASSERT_EQ(vocadeStop(), VOCADE_RESULT_OK);
    // A start right behind a stop is neither refused as already started nor lost, even if that
    // stop is still in progress.
    ASSERT_EQ(vocadeStart(), VOCADE_RESULT_OK);
    EXPECT_EQ(currentRunState(), rsStarted);
    ASSERT_TRUE(patiently([] { return HostRecorder::instance().count(0) == 2; }));
    // Events come in order, started, stopped, started, so after the second start the stop count is
    // final.
    EXPECT_EQ(HostRecorder::instance().count(1), 1u);
}

TEST_F(Lifecycle, InitializeAgainAfterShutdownKeepsTheTable)
{
    // Each round's started event reaches the table registered once, before the next shutdown (which drops
    // what it has not delivered yet).
    for (size_t round = 0; round < 2; ++round)
    {
        ASSERT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kLifecycleIdentity, ""), VOCADE_RESULT_OK);
        ASSERT_EQ(vocadeStart(), VOCADE_RESULT_OK);
        // The recorder is not cleared between rounds, so the expected count is 1 in the first and
        // 2 in the second.
        EXPECT_TRUE(patiently([round] { return HostRecorder::instance().count(0) == round + 1; })) << round;
        ASSERT_EQ(vocadeShutdown(), VOCADE_RESULT_OK);
    }
    EXPECT_EQ(HostRecorder::instance().count(0), 2u);
}

TEST_F(Lifecycle, NullTableIsRefusedAndKeepsTheOldOne)
{
    // The argument is checked even before initialization. The started event below then shows that
    // the earlier table is still in use.
    EXPECT_EQ(vocadeRegisterEventCallbacks(nullptr), VOCADE_RESULT_INVALID_PARAMETERS);
    ASSERT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kLifecycleIdentity, ""), VOCADE_RESULT_OK);
    ASSERT_EQ(vocadeStart(), VOCADE_RESULT_OK);
    EXPECT_TRUE(patiently([] { return HostRecorder::instance().count(0) == 1; }));
}

// Blocking lifecycle calls from a callback would wait on their own thread: refused.
std::atomic<int> g_startFromCallback{1};
// 1 means no answer yet. The test waits for this value to change, so it must differ from whatever
// vocadeShutdown returns.
std::atomic<int> g_shutdownFromCallback{1};

TEST_F(Lifecycle, BlockingCallsFromACallbackAreRefused)
{
    VocadeEvents_t table = recordingEventTable();
    // A lambda that captures nothing converts to the plain function pointer the table holds, which
    // is why the answers go into globals. Shutdown is stored last, so once it has changed the
    // start answer is present too.
    table.onEngineStarted = [](const char*) {
        g_startFromCallback = vocadeStart();
        g_shutdownFromCallback = vocadeShutdown();
    };
    ASSERT_EQ(vocadeRegisterEventCallbacks(&table), VOCADE_RESULT_OK);
    ASSERT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kLifecycleIdentity, ""), VOCADE_RESULT_OK);
    ASSERT_EQ(vocadeStart(), VOCADE_RESULT_OK);
    ASSERT_TRUE(patiently([] { return g_shutdownFromCallback.load() != 1; }));
    EXPECT_EQ(g_startFromCallback.load(), VOCADE_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(g_shutdownFromCallback.load(), VOCADE_RESULT_GENERAL_FAILURE);
    // The refused shutdown had no effect: the engine is still running.
    EXPECT_EQ(currentRunState(), rsStarted);
}

// Start and stop from two threads, many rounds: the final state matches the last event, and the
// events alternate.
TEST_F(Lifecycle, RacingStartsAndStops)
{
    ASSERT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kLifecycleIdentity, ""), VOCADE_RESULT_OK);
    // Results are ignored in both threads, because a refused start or stop is normal here and
    // depends on the interleaving.
    std::thread starter([] {
        for (int i = 0; i < 20; ++i)
        {
            vocadeStart();
        }
    });
    std::thread stopper([] {
        for (int i = 0; i < 20; ++i)
        {
            vocadeStop();
            std::this_thread::yield();
        }
    });
    starter.join();
    stopper.join();
    // Let every queued lifecycle task and delivery finish.
    ASSERT_TRUE(patiently([] {
        const int32_t state = currentRunState();
        return state == rsStarted || state == rsStopped;
    }));
    // Lifecycle tasks are drained before notifications, since a task still running could add
    // another delivery behind the second drain.
    g_apiCallTaskExecutor.load()->submitAndWait("drain", [] {});
    ASSERT_TRUE(patiently([] {
        // Stays false if the wait ends without the task having run, and the drain is then tried
        // again.
        std::atomic<bool> drained{false};
        g_notificationTaskExecutor.load()->submitAndWait("drain", [&] { drained = true; });
        return drained.load();
    }));
    const auto events = HostRecorder::instance().events();
    // -1 matches neither slot, so the first event passes. The sequence 0, 1, 0 is accepted; 0, 0
    // fails at its second event.
    int last = -1;
    for (const auto& e : events)
    {
        ASSERT_NE(e.slot, last) << "two starts or two stops in a row";
        last = e.slot;
    }
    // back() needs at least one element. The last event must agree with the state: slot 0 with
    // started, slot 1 with stopped.
    if (!events.empty())
    {
        EXPECT_EQ(currentRunState(), events.back().slot == 0 ? rsStarted : rsStopped);
    }
}

} // namespace
