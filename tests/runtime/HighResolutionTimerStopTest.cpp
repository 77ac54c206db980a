#include "runtime/HighResolutionTimer.h"

#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

std::atomic<int> g_calls{0};

bool countCall(void*, uint64_t)
{
    ++g_calls;
    return true;
}

TEST(HighResolutionTimerStop, StopCutsALongSleepShort)
{
    constexpr auto kInterval = std::chrono::minutes(1);
    HighResolutionTimer timer;
    g_calls = 0;
    const auto beforeStart = std::chrono::steady_clock::now();
    timer.start(&countCall, std::chrono::duration_cast<std::chrono::nanoseconds>(kInterval).count(), nullptr);
    // The first call comes at once; the thread then sleeps until a minute after its start.
    ASSERT_TRUE(eventually([] { return g_calls.load() == 1; }));
    timer.stop();
    EXPECT_LT(std::chrono::steady_clock::now(), beforeStart + kInterval) << "stop waited for the sleep to end";
    EXPECT_FALSE(timer.isRunning());
    EXPECT_EQ(g_calls.load(), 1);
}

} // namespace
