#include "runtime/HighResolutionTimer.h"
#include "runtime/Platform.h"
#include "runtime/ProcessUtils.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
constexpr uint64_t kMs = 1000000ULL;

TEST(HighResolutionTimerPlan, Table)
{
    struct Case
    {
        const char* name;
        uint64_t start, interval, tick, now;
        HighResolutionTimer::TickPlan plan;
    };
    const uint64_t s = 5000 * kMs;
    const std::vector<Case> cases = {
        {"first tick at once", s, 10 * kMs, 0, s, {0, 0, false}},
        {"sleeps to the absolute deadline", s, 10 * kMs, 3, s + 27 * kMs, {3, 3 * kMs, false}},
        {"late tick follows without sleeping", s, 10 * kMs, 3, s + 55 * kMs, {3, 0, false}},
        {"a second late is still delivered", s, 10 * kMs, 3, s + 1030 * kMs, {3, 0, false}},
        {"beyond a second resumes at the next future deadline",
         s,
         10 * kMs,
         3,
         s + 1031 * kMs + 500,
         {104, 9 * kMs - 500, true}},
        {"resumes one interval on when exactly on a deadline", s, 10 * kMs, 0, s + 2000 * kMs, {201, 10 * kMs, true}},
        {"zero interval never sleeps nor skips", s, 0, 7, s + 5000 * kMs, {7, 0, false}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto plan = HighResolutionTimer::planTick(c.start, c.interval, c.tick, c.now);
        EXPECT_EQ(plan.tick, c.plan.tick);
        EXPECT_EQ(plan.sleepNs, c.plan.sleepNs);
        EXPECT_EQ(plan.stalled, c.plan.stalled);
    }
}

struct Recorder
{
    std::mutex lock;
    std::vector<uint64_t> times;
    std::string threadName;
    uint64_t busyNs = 0; // work done in each callback
    size_t falseOn = 0;  // the call that returns false (0: none)
    size_t stallOn = 0;  // the call that blocks for stallMs
    uint64_t stallMs = 0;
    uint64_t interval = 0;

    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return times.size();
    }
};

bool record(void* context, uint64_t intervalNs)
{
    auto* r = static_cast<Recorder*>(context);
    size_t n = 0;
    {
        std::lock_guard<std::mutex> guard(r->lock);
        if (r->times.empty())
        {
            char name[32];
            PlatformGetThreadName(name, sizeof(name));
            r->threadName = name;
        }
        r->times.push_back(Utils::getTickNanos());
        r->interval = intervalNs;
        n = r->times.size();
    }
    if (r->busyNs > 0)
    {
        std::this_thread::sleep_for(std::chrono::nanoseconds(r->busyNs));
    }
    if (n == r->stallOn)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(r->stallMs));
    }
    return n != r->falseOn;
}

bool waitForCount(Recorder& r, size_t n)
{
    return eventually([&] { return r.count() >= n; });
}

// A slow callback stretches no period: the deadlines are absolute, so tick k never comes before k
// periods after the start, and the ticks do not fall further and further behind although each
// callback spends 2 ms (a relative sleep would be 200 ms behind by tick 100, 400 ms by tick 200).
TEST(HighResolutionTimer, DeadlinesDoNotDriftWithASlowCallback)
{
    Recorder r;
    r.busyNs = 2 * kMs;
    HighResolutionTimer timer;
    const uint64_t beforeStart = Utils::getTickNanos();
    timer.start(record, 5 * kMs, &r);
    ASSERT_TRUE(waitForCount(r, 200));
    timer.stop();
    std::lock_guard<std::mutex> guard(r.lock);
    EXPECT_EQ(r.threadName, "HRT");
    EXPECT_EQ(r.interval, 5 * kMs);
    for (size_t k = 0; k < 200; ++k)
    {
        ASSERT_GE(r.times[k] - beforeStart, k * 5 * kMs) << "tick " << k << " came early";
    }
    // A busy machine may delay single wake-ups, after which the ticks catch up: so only one of the
    // last hundred ticks needs to be near its schedule.
    int64_t leastBehind = INT64_MAX;
    for (size_t k = 100; k < 200; ++k)
    {
        leastBehind = std::min(leastBehind, static_cast<int64_t>(r.times[k] - r.times[0] - k * 5 * kMs));
    }
    EXPECT_LE(leastBehind, static_cast<int64_t>(150 * kMs));
}

TEST(HighResolutionTimer, CallbackReturningFalseEndsTickingButStaysRunning)
{
    Recorder r;
    r.falseOn = 3;
    HighResolutionTimer timer;
    timer.start(record, 2 * kMs, &r);
    ASSERT_TRUE(waitForCount(r, 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(r.count(), 3u);
    EXPECT_TRUE(timer.isRunning());
    timer.stop();
    EXPECT_FALSE(timer.isRunning());
}

TEST(HighResolutionTimer, NoCallbackAfterStopAndRestartCallsOnlyTheNewOne)
{
    Recorder first;
    Recorder second;
    HighResolutionTimer timer;
    timer.start(record, 1 * kMs, &first);
    ASSERT_TRUE(waitForCount(first, 5));
    timer.start(record, 1 * kMs, &second);
    const size_t firstAtRestart = first.count();
    ASSERT_TRUE(waitForCount(second, 5));
    timer.stop();
    const size_t secondAtStop = second.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(first.count(), firstAtRestart);
    EXPECT_EQ(second.count(), secondAtStop);
}

struct SelfStopping
{
    HighResolutionTimer* timer = nullptr;
    std::atomic<int> calls{0};
};

bool stopSelf(void* context, uint64_t)
{
    auto* self = static_cast<SelfStopping*>(context);
    self->calls.fetch_add(1);
    self->timer->start(stopSelf, 1 * kMs, self); // refused: it would join its own thread
    self->timer->stop();
    return true;
}

// The first call comes at once, possibly while start() is still returning: start and stop from the
// callback must neither join the timer's own thread nor race with the owner.
TEST(HighResolutionTimer, StartAndStopFromTheFirstCallback)
{
    CapturedLog log;
    SelfStopping self;
    {
        HighResolutionTimer timer;
        self.timer = &timer;
        timer.start(stopSelf, 1 * kMs, &self);
        const uint64_t end = Utils::getTickMs() + 5000;
        while (self.calls.load() == 0 && Utils::getTickMs() < end)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } // the destructor joins the ended thread
    EXPECT_EQ(self.calls.load(), 1);
    EXPECT_TRUE(log.contains("own callback", ILogger::lError));
}

// After a stall of more than a second the timer resumes on schedule instead of firing every missed
// tick back to back, and says so once. The first call after the stall comes at a deadline after the
// stall's end, and every later one a full period after the previous deadline, so ten calls after the
// stall span at least nine periods (without the skip they would all come at once).
TEST(HighResolutionTimer, LongStallResumesAtTheNextDeadlineWithOneWarning)
{
    CapturedLog log;
    Recorder r;
    r.stallOn = 2;
    r.stallMs = 1100;
    HighResolutionTimer timer;
    timer.start(record, 10 * kMs, &r);
    ASSERT_TRUE(waitForCount(r, 12));
    timer.stop();
    std::lock_guard<std::mutex> guard(r.lock);
    EXPECT_GE(r.times[11] - r.times[1], (1100 + 9 * 10) * kMs);
    EXPECT_EQ(log.count("stalled", ILogger::lWarning), 1u);
}

} // namespace
