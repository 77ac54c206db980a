/*
 * Checks the deadlines and id assignment of TransactionManager, mostly with a clock moved by hand.
 * beginTracking registers a callback with a timeout, and performHousekeeping fires those that are
 * due, so a test advances nowMs and then calls it. The record callback appends each expired id to
 * the Expiries passed as its user pointer.
 */
#include "net/relay/TransactionManager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {
struct Expiries
{
    std::vector<std::pair<uint32_t, void*>> fired;
};

// Stores the user pointer too, so a test can check that it came back unchanged.
void record(uint32_t id, void* user)
{
    static_cast<Expiries*>(user)->fired.emplace_back(id, user);
}

struct SteppedExpiryClock
{
    uint64_t nowMs = 1000;
    TransactionManager::TickSource source()
    {
        // The lambda reads nowMs through this, so the clock must outlive the manager using it.
        return [this] { return nowMs; };
    }
};
} // namespace

TEST(TransactionManager, ExpiresAtItsTickNotBefore)
{
    SteppedExpiryClock clock;
    Expiries expiries;
    TransactionManager tracker(clock.source());
    EXPECT_EQ(1u, tracker.beginTracking(record, &expiries, 5000));
    EXPECT_EQ(2u, tracker.beginTracking(record, &expiries, 100));
    EXPECT_EQ(3u, tracker.beginTracking(record, &expiries, 5000));

    // Id 2 is due at 1000 + 100 = 1100: nothing fires at 1099, and one step later it does.
    clock.nowMs += 99;
    tracker.performHousekeeping();
    EXPECT_TRUE(expiries.fired.empty());
    clock.nowMs += 1;
    tracker.performHousekeeping();
    ASSERT_EQ(1u, expiries.fired.size());
    EXPECT_EQ(2u, expiries.fired[0].first);
    EXPECT_EQ(&expiries, expiries.fired[0].second);

    // Answered (cancelled) requests never fire; the rest expire together, in ascending id order.
    tracker.cancelTracking(1);
    // Cancelling an id that was never given out has no effect.
    tracker.cancelTracking(99);
    // Begun at 1100 with 4900, it falls due at 6000, the same tick as id 3 (1000 + 5000).
    EXPECT_EQ(4u, tracker.beginTracking(record, &expiries, 4900));
    clock.nowMs += 4899;
    tracker.performHousekeeping();
    EXPECT_EQ(1u, expiries.fired.size());
    clock.nowMs += 1;
    tracker.performHousekeeping();
    ASSERT_EQ(3u, expiries.fired.size());
    EXPECT_EQ(3u, expiries.fired[1].first);
    EXPECT_EQ(4u, expiries.fired[2].first);
    EXPECT_EQ(0u, tracker.trackedCount());
    tracker.performHousekeeping();
    EXPECT_EQ(3u, expiries.fired.size());
}

TEST(TransactionManager, IdsKeepRisingOverCancelAll)
{
    SteppedExpiryClock clock;
    Expiries expiries;
    TransactionManager tracker(clock.source());
    tracker.beginTracking(record, &expiries, 10);
    tracker.beginTracking(record, &expiries, 10);
    tracker.cancelAllTracking();
    EXPECT_EQ(0u, tracker.trackedCount());
    // Numbering continues after a cancel, so a late answer to id 1 or 2 cannot match a newer
    // request.
    EXPECT_EQ(3u, tracker.beginTracking(record, &expiries, 10));
    tracker.cancelAllTracking();
    clock.nowMs += 1000;
    tracker.performHousekeeping();
    EXPECT_TRUE(expiries.fired.empty());
}

// After the ids wrap, 0 ("not tracked" on the wire) and ids still tracked are skipped.
TEST(TransactionManager, WrapSkipsZeroAndTrackedIds)
{
    SteppedExpiryClock clock;
    Expiries expiries;
    TransactionManager tracker(clock.source());
    EXPECT_EQ(1u, tracker.beginTracking(record, &expiries, 60000));
    EXPECT_EQ(2u, tracker.beginTracking(record, &expiries, 60000));
    tracker.setLastIdForTesting(UINT32_MAX - 1);
    EXPECT_EQ(UINT32_MAX, tracker.beginTracking(record, &expiries, 60000));
    EXPECT_EQ(3u, tracker.beginTracking(record, &expiries, 60000)) << "0, 1 and 2 are skipped";
    tracker.cancelTracking(1);
    tracker.setLastIdForTesting(UINT32_MAX);
    EXPECT_EQ(1u, tracker.beginTracking(record, &expiries, 60000)) << "0 skipped, 1 free again";
    // Ids 2 and 3 are still tracked, so the next free one is 4. That leaves 1, 2, 3, 4 and
    // UINT32_MAX, five in all.
    EXPECT_EQ(4u, tracker.beginTracking(record, &expiries, 60000));
    EXPECT_EQ(5u, tracker.trackedCount());
}

TEST(TransactionManager, DefaultClockIsMonotonic)
{
    Expiries expiries;
    TransactionManager tracker;
    // A timeout of 0 is due at the very next housekeeping, while ten minutes stays out of reach of
    // the test.
    tracker.beginTracking(record, &expiries, 0);
    tracker.beginTracking(record, &expiries, 600000);
    tracker.performHousekeeping();
    ASSERT_EQ(1u, expiries.fired.size());
    EXPECT_EQ(1u, expiries.fired[0].first);
}
