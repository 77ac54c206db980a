// Once cancelTimer returns, the timer's callback neither starts nor still runs, so its owner may free
// what the callback uses.
#include "runtime/TimerManager.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct Blocking
{
    std::atomic<bool> running{false};
    std::atomic<bool> release{false};
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
};

bool blockingCallback(uint64_t, void* context)
{
    auto* state = static_cast<Blocking*>(context);
    state->calls++;
    state->running = true;
    while (!state->release.load())
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state->done = true;
    return true;
}

TEST(TimerManagerCancel, WaitsForTheRunningCallback)
{
    TimerManager manager;
    manager.start();
    Blocking state;
    const uint64_t id = manager.setTimer(&blockingCallback, &state, 1, true);
    ASSERT_TRUE(eventually([&] { return state.running.load(); }));
    std::atomic<bool> cancelled{false};
    bool doneAtReturn = false;
    std::thread canceller([&] {
        manager.cancelTimer(id);
        doneAtReturn = state.done.load();
        cancelled = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(cancelled.load());
    state.release = true;
    canceller.join();
    EXPECT_TRUE(doneAtReturn);
    const int calls = state.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls, state.calls.load());
    manager.stop();
}

struct Pair
{
    TimerManager* manager = nullptr;
    uint64_t other = 0;
    std::atomic<int> otherCalls{0};
};

bool cancelOther(uint64_t, void* context)
{
    auto* pair = static_cast<Pair*>(context);
    // On the timer thread: nothing to wait for, and the other timer's collected call must not follow.
    pair->manager->cancelTimer(pair->other);
    return true;
}

bool countOther(uint64_t, void* context)
{
    static_cast<Pair*>(context)->otherCalls++;
    return true;
}

TEST(TimerManagerCancel, ACallbackCancellingAnotherTimerDueInTheSamePassSkipsIt)
{
    for (const bool periodic : {false, true})
    {
        TimerManager manager;
        Pair pair;
        pair.manager = &manager;
        // Set while stopped are discarded by start, so set both right after it, due together.
        manager.start();
        std::atomic<bool> fired{false};
        manager.setTimer(&cancelOther, &pair, 30, periodic);
        pair.other = manager.setTimer(&countOther, &pair, 30, periodic);
        manager.setTimer(
            [](uint64_t, void* flag) {
                static_cast<std::atomic<bool>*>(flag)->store(true);
                return true;
            },
            &fired, 200, false);
        ASSERT_TRUE(eventually([&] { return fired.load(); }));
        EXPECT_EQ(0, pair.otherCalls.load()) << "periodic " << periodic;
        manager.stop();
    }
}

} // namespace
