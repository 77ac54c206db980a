#include "runtime/HighResolutionTimer.h"
#include "runtime/Platform.h"
#include "runtime/ProcessUtils.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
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

// What each call saw. Written only by the timer's thread, into storage touched beforehand, and read by
// the test after the stop joined that thread; the count alone is read while it runs, without a lock, so
// that the timer's thread never has to wait for the test's.
struct Recorder
{
    static constexpr size_t kCapacity = 256;
    std::array<uint64_t, kCapacity> times{};
    std::array<long, kCapacity> sleeps{}; // the thread's voluntary context switches so far, at each call
    std::string threadName;
    uint64_t interval = 0;
    size_t falseOn = 0; // the call that returns false (0: none)
    size_t stallOn = 0; // the call that blocks for stallMs
    uint64_t stallMs = 0;
    std::atomic<size_t> calls{0};

    size_t count() const
    {
        return calls.load();
    }
    // Calls recorded in full.
    size_t recorded() const
    {
        return std::min(count(), kCapacity);
    }
};

// Voluntary context switches of the calling thread: each time it blocked, in a sleep or a wait.
long voluntarySwitches()
{
    rusage usage{};
    return ::getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : -1;
}

bool record(void* context, uint64_t intervalNs)
{
    auto* r = static_cast<Recorder*>(context);
    const size_t index = r->calls.load();
    if (index < Recorder::kCapacity)
    {
        r->times[index] = Utils::getTickNanos();
        r->sleeps[index] = voluntarySwitches();
    }
    if (index == 0)
    {
        char name[32];
        PlatformGetThreadName(name, sizeof(name));
        r->threadName = name;
    }
    r->interval = intervalNs;
    const size_t n = index + 1;
    r->calls.store(n);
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

// The deadlines are absolute, so tick k never comes before k periods after the start, and ticks made
// late by a slow callback follow one another without sleeping until the schedule is met again (a timer
// that slept an interval after each call, or counted from the last call, would fall further behind with
// each slow call instead). The second call takes 100 ms: when it returns, ticks 2 to 20 (due 10 to
// 100 ms after the start) are all due, however slow the machine, and the thread must not sleep once
// from the third call to the twenty-first.
TEST(HighResolutionTimer, LateTicksFollowWithoutSleepingSoTheScheduleDoesNotDrift)
{
    CapturedLog log;
    Recorder r;
    r.stallOn = 2;
    r.stallMs = 100;
    HighResolutionTimer timer;
    const uint64_t beforeStart = Utils::getTickNanos();
    timer.start(record, 5 * kMs, &r);
    ASSERT_TRUE(waitForCount(r, 40));
    timer.stop();
    EXPECT_EQ(r.threadName, "HRT");
    EXPECT_EQ(r.interval, 5 * kMs);
    for (size_t k = 0; k < r.recorded(); ++k)
    {
        ASSERT_GE(r.times[k] - beforeStart, k * 5 * kMs) << "tick " << k << " came early";
    }
    ASSERT_NE(r.sleeps[2], -1);
    // Held off the CPU for over a second, the timer rightly drops the missed ticks (with a warning) and
    // sleeps to the next deadline: then the calls cannot show the catching up.
    if (log.count("stalled", ILogger::lWarning) == 0)
    {
        for (size_t k = 3; k <= 20; ++k)
        {
            EXPECT_EQ(r.sleeps[k], r.sleeps[2]) << "the thread slept before the late tick " << k;
        }
    }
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
        EXPECT_TRUE(eventually([&] { return self.calls.load() > 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // room for a second call that must not come
    }                                                               // the destructor joins the ended thread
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
    EXPECT_GE(r.times[11] - r.times[1], (1100 + 9 * 10) * kMs);
    EXPECT_EQ(log.count("stalled", ILogger::lWarning), 1u);
}

} // namespace
