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
    HighResolutionTimer timer;
    g_calls = 0;
    timer.start(&countCall, 3600ULL * 1000000000ULL, nullptr);
    // The first call comes at once; the thread then sleeps for an hour.
    ASSERT_TRUE(eventually([] { return g_calls.load() == 1; }));
    const auto begin = std::chrono::steady_clock::now();
    timer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_FALSE(timer.isRunning());
    EXPECT_EQ(g_calls.load(), 1);
}

} // namespace
