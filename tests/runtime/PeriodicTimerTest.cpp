#include "runtime/PeriodicTimer.h"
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
struct Ticks
{
    std::mutex lock;
    std::vector<uint64_t> times;
    std::string threadName;
    size_t stopAfter = 0; // 0: never
};

bool recordTick(void* context)
{
    auto* ticks = static_cast<Ticks*>(context);
    std::lock_guard<std::mutex> guard(ticks->lock);
    if (ticks->times.empty())
    {
        char name[32];
        PlatformGetThreadName(name, sizeof(name));
        ticks->threadName = name;
    }
    ticks->times.push_back(Utils::getTickMs());
    return ticks->stopAfter == 0 || ticks->times.size() < ticks->stopAfter;
}

size_t tickCount(Ticks& ticks)
{
    std::lock_guard<std::mutex> guard(ticks.lock);
    return ticks.times.size();
}

// Polls until n ticks came or a generous limit passed.
bool waitForTicks(Ticks& ticks, size_t n)
{
    return eventually([&] { return tickCount(ticks) >= n; });
}

TEST(PeriodicTimer, TicksOnItsNamedThreadUntilStopped)
{
    Ticks ticks;
    PeriodicTimer timer;
    const uint64_t startedAt = Utils::getTickMs();
    timer.start("pt-test", recordTick, &ticks, 10);
    EXPECT_TRUE(timer.isRunning());
    waitForTicks(ticks, 3);
    timer.stop();
    const size_t atStop = tickCount(ticks);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(tickCount(ticks), atStop);
    ASSERT_GE(atStop, 3u);
    std::lock_guard<std::mutex> guard(ticks.lock);
    EXPECT_EQ(ticks.threadName, "pt-test");
    EXPECT_GE(ticks.times[0] - startedAt, 9u); // the first call waits one interval
    EXPECT_GE(ticks.times[2] - ticks.times[1], 9u);
}

TEST(PeriodicTimer, CallbackReturningFalseEndsTicking)
{
    Ticks ticks;
    ticks.stopAfter = 2;
    PeriodicTimer timer;
    timer.start(nullptr, recordTick, &ticks, 2);
    ASSERT_TRUE(waitForTicks(ticks, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(30)); // room for a third call that must not come
    EXPECT_EQ(tickCount(ticks), 2u);
    timer.stop();
    EXPECT_FALSE(timer.isRunning());
    std::lock_guard<std::mutex> guard(ticks.lock);
    EXPECT_EQ(ticks.threadName, "periodicTimer");
}
struct StopFromInside
{
    PeriodicTimer* timer = nullptr;
    std::atomic<int> calls{0};
};

bool stopFromInside(void* context)
{
    auto* self = static_cast<StopFromInside*>(context);
    self->calls.fetch_add(1);
    self->timer->stop();
    return true;
}

// Stopping from the callback cannot join the thread it runs on: it ends the ticking, and the owner's
// next start or the destructor joins.
TEST(PeriodicTimer, StopFromTheCallbackEndsTickingWithoutHanging)
{
    StopFromInside self;
    {
        PeriodicTimer timer;
        self.timer = &timer;
        timer.start("pt-self", stopFromInside, &self, 1);
        // The call counts itself before it stops the timer.
        EXPECT_TRUE(eventually([&] { return self.calls.load() > 0 && !timer.isRunning(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // room for a second call that must not come
        EXPECT_EQ(self.calls.load(), 1);
        EXPECT_FALSE(timer.isRunning());

        Ticks ticks; // a new start after it works
        timer.start("pt-again", recordTick, &ticks, 1);
        ASSERT_TRUE(waitForTicks(ticks, 2));
        timer.stop();
    }
    EXPECT_EQ(self.calls.load(), 1);
}

} // namespace
