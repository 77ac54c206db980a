/*
 * Calls a timer registrant through its interface and checks that the three tick phases reach its
 * function in order, with interval and count unchanged, and that its lifetime follows the timer's
 * references.
 */
#include "runtime/ApplicationHighResTimerNotification.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace {
// Global because the tick function is a plain function pointer with no context argument.
std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> g_forwarded;

void forwardTick(uint32_t phase, uint64_t intervalNs, uint64_t tickCount)
{
    g_forwarded.emplace_back(phase, intervalNs, tickCount);
}

TEST(ApplicationHighResTimerNotification, ForwardsThePhasesAndLivesWhileRegistered)
{
    g_forwarded.clear();
    auto* registrant = new ApplicationHighResTimerNotification();
    registrant->intervalNs = 20000000;
    registrant->tickFunction = forwardTick;
    IHighResTimerNotification* target = registrant;
    // The new object has no reference yet; this one brings the count to 1.
    target->onAddHighResTimerReference();
    EXPECT_EQ(registrant->getRefCount(), 1);

    target->onHighResTimerPreTick(20000000, 7);
    target->onHighResTimerTick(20000000, 7);
    target->onHighResTimerPostTick(20000000, 7);
    const std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> expected = {
        {1, 20000000, 7}, {2, 20000000, 7}, {3, 20000000, 7}};
    EXPECT_EQ(g_forwarded, expected);

    target->onReleaseHighResTimerReference(); // the last reference: deleted (LeakSanitizer checks)
}
} // namespace
