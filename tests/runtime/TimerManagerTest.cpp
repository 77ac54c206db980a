#include "runtime/TimerManager.h"
#include "runtime/Platform.h"
#include "runtime/ProcessUtils.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TEST(TimerManagerSleepRule, Table)
{
    struct Case
    {
        const char* name;
        uint64_t now;
        std::vector<uint64_t> due;
        int64_t sleep;
    };
    const std::vector<Case> cases = {
        {"no timers", 1000, {}, 600000},
        {"due in 10", 1000, {1010}, 2},
        {"due in 8", 1002, {1010}, 2},
        {"due in 6", 1004, {1010}, 1},
        {"due in 3", 1000, {1003}, 1},
        {"due now", 1000, {1000}, 1},
        {"overdue only", 1000, {999, 500}, 0},
        {"overdue ignored beside a pending one", 1000, {999, 1400}, 100},
        {"nearest pending wins", 1000, {5000, 1100, 3000}, 25},
        {"far off", 0, {600000}, 150000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TimerManager::sleepTimeMs(c.now, c.due), c.sleep);
    }
}

bool countManagerCall(uint64_t, void* context)
{
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
    return true;
}

TEST(TimerManager, IdsCountFromOneAcrossStopAndStart)
{
    TimerManager manager;
    std::atomic<int> calls{0};
    EXPECT_EQ(manager.setTimer(countManagerCall, &calls, 60000, false), 1u);
    manager.start(); // discards the timer set while stopped
    EXPECT_EQ(manager.setTimer(countManagerCall, &calls, 60000, true), 2u);
    manager.stop();
    manager.start();
    EXPECT_EQ(manager.setTimer(countManagerCall, &calls, 60000, false), 3u);
    manager.stop();
    EXPECT_EQ(calls.load(), 0);
}

struct OneShot
{
    std::atomic<int> calls{0};
    std::atomic<uint64_t> firedId{0};
    std::string threadName;
};

bool noteOneShot(uint64_t id, void* context)
{
    auto* shot = static_cast<OneShot*>(context);
    char name[32];
    PlatformGetThreadName(name, sizeof(name));
    shot->threadName = name;
    shot->firedId = id;
    shot->calls.fetch_add(1);
    return true;
}

TEST(TimerManager, OneShotWakesTheIdleThreadFiresOnceAndIsGone)
{
    TimerManager manager;
    manager.start();
    sleepMs(20); // the thread is now in its long idle wait
    OneShot shot;
    const uint64_t setAt = Utils::getTickMs();
    const uint64_t id = manager.setTimer(noteOneShot, &shot, 10, false);
    ASSERT_TRUE(eventually([&] { return shot.calls.load() == 1; }));
    EXPECT_GE(Utils::getTickMs() - setAt, 10u);
    EXPECT_EQ(shot.firedId.load(), id);
    EXPECT_EQ(shot.threadName, "timerManager");
    manager.cancelTimer(id); // gone already: nothing happens
    sleepMs(30);
    EXPECT_EQ(shot.calls.load(), 1);
    manager.stop();
}

struct Slow
{
    std::mutex lock;
    std::vector<uint64_t> times;
};

bool slowCallback(uint64_t, void* context)
{
    auto* slow = static_cast<Slow*>(context);
    {
        std::lock_guard<std::mutex> guard(slow->lock);
        slow->times.push_back(Utils::getTickMs());
    }
    sleepMs(20);
    return true;
}

TEST(TimerManager, PeriodicTimerCountsItsPeriodFromTheEndOfTheCallback)
{
    TimerManager manager;
    manager.start();
    Slow slow;
    manager.setTimer(slowCallback, &slow, 40, true);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> guard(slow.lock);
        return slow.times.size() >= 4;
    }));
    manager.stop();
    std::lock_guard<std::mutex> guard(slow.lock);
    for (size_t i = 1; i < slow.times.size(); ++i)
    {
        // 40 ms of interval after 20 ms of callback; the millisecond clock may round one down.
        EXPECT_GE(slow.times[i] - slow.times[i - 1], 59u) << i;
    }
}

struct SelfCancelling
{
    TimerManager* manager;
    std::atomic<int> calls{0};
};

bool cancelSelf(uint64_t id, void* context)
{
    auto* self = static_cast<SelfCancelling*>(context);
    self->calls.fetch_add(1);
    self->manager->cancelTimer(id);
    sleepMs(5); // the record must survive the rest of the callback
    return true;
}

TEST(TimerManager, PeriodicTimerCancelledInItsOwnCallbackStops)
{
    TimerManager manager;
    manager.start();
    SelfCancelling self{&manager};
    std::atomic<int> other{0};
    manager.setTimer(cancelSelf, &self, 2, true);
    manager.setTimer(countManagerCall, &other, 2, true);
    ASSERT_TRUE(eventually([&] { return other.load() >= 10; }));
    EXPECT_EQ(self.calls.load(), 1);
    manager.stop();
}

TEST(TimerManager, RestartMovesTheDueTime)
{
    TimerManager manager;
    manager.start();
    OneShot shot;
    const uint64_t setAt = Utils::getTickMs();
    const uint64_t id = manager.setTimer(noteOneShot, &shot, 250, false);
    sleepMs(50);
    const uint64_t restartedAt = Utils::getTickMs();
    if (restartedAt - setAt >= 200)
    {
        manager.stop();
        GTEST_SKIP() << "the machine is too busy: the timer may have fired before its restart";
    }
    manager.restartTimer(id);
    ASSERT_TRUE(eventually([&] { return shot.calls.load() == 1; }));
    EXPECT_GE(Utils::getTickMs() - restartedAt, 250u);
    EXPECT_GE(Utils::getTickMs() - setAt, 300u);
    manager.stop();
}

TEST(TimerManager, CancelledTimersNeverFire)
{
    TimerManager manager;
    manager.start();
    std::atomic<int> cancelled{0};
    std::atomic<int> kept{0};
    const uint64_t oneShot = manager.setTimer(countManagerCall, &cancelled, 20, false);
    const uint64_t periodic = manager.setTimer(countManagerCall, &cancelled, 20, true);
    manager.setTimer(countManagerCall, &kept, 40, false);
    manager.cancelTimer(oneShot);
    manager.cancelTimer(periodic);
    manager.cancelTimer(9999); // unknown: nothing happens
    ASSERT_TRUE(eventually([&] { return kept.load() == 1; }));
    sleepMs(20);
    EXPECT_EQ(cancelled.load(), 0);
    manager.stop();
}

// An interval too large for the clock (a negative setting converted to unsigned, say) means never:
// the due time must not wrap round into the past and fire at once, or for a periodic timer on every pass.
TEST(TimerManager, HugeIntervalNeverFires)
{
    TimerManager manager;
    manager.start();
    std::atomic<int> huge{0};
    std::atomic<int> normal{0};
    manager.setTimer(countManagerCall, &huge, UINT64_MAX, false);
    const uint64_t periodic = manager.setTimer(countManagerCall, &huge, UINT64_MAX - 5, true);
    manager.restartTimer(periodic);
    manager.setTimer(countManagerCall, &normal, 30, false);
    ASSERT_TRUE(eventually([&] { return normal.load() == 1; }));
    sleepMs(20);
    EXPECT_EQ(huge.load(), 0);
    manager.stop();
}

TEST(TimerManager, NoCallbackAfterStop)
{
    TimerManager manager;
    manager.start();
    std::atomic<int> calls{0};
    manager.setTimer(countManagerCall, &calls, 1, true);
    manager.setTimer(countManagerCall, &calls, 0, true);
    ASSERT_TRUE(eventually([&] { return calls.load() >= 5; }));
    manager.stop();
    const int atStop = calls.load();
    sleepMs(20);
    EXPECT_EQ(calls.load(), atStop);
    // Timers do not survive a stop: a restart fires nothing.
    manager.start();
    sleepMs(20);
    EXPECT_EQ(calls.load(), atStop);
}

struct ManagerStopFromInside
{
    TimerManager* manager;
    std::atomic<int> calls{0};
};

bool managerStopFromInside(uint64_t, void* context)
{
    auto* self = static_cast<ManagerStopFromInside*>(context);
    self->calls.fetch_add(1);
    self->manager->stop();
    return true;
}

TEST(TimerManager, StopFromACallbackEndsTheThreadWithoutHanging)
{
    ManagerStopFromInside self;
    {
        TimerManager manager;
        self.manager = &manager;
        manager.start();
        manager.setTimer(managerStopFromInside, &self, 1, true);
        ASSERT_TRUE(eventually([&] { return self.calls.load() >= 1; }));
        sleepMs(20);
    } // the destructor joins the ended thread
    EXPECT_EQ(self.calls.load(), 1);
}
} // namespace
