#include "runtime/BufferPool.h"
#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {
std::vector<uint8_t> pattern(size_t length, uint8_t seed)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
    {
        bytes[i] = static_cast<uint8_t>(seed + i);
    }
    return bytes;
}

TEST(BufferPool, RecycledBufferComesBackFreshWithItsStorage)
{
    BufferPool pool;
    const auto big = pattern(200, 1);
    ReferencedBuffer* first = pool.allocate(big.data(), big.size());
    first->secondary().append(pattern(128, 7).data(), 128); // a sender's address
    first->__release_a_reference();

    const auto small = pattern(100, 50);
    ReferencedBuffer* second = pool.allocate(small.data(), small.size());
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->getPool(), &pool);
    EXPECT_EQ(second->getRefCount(), 1);
    EXPECT_EQ(second->data().length(), 100u);
    EXPECT_EQ(second->data().capacity(), 200u); // storage kept, not reallocated
    EXPECT_EQ(std::memcmp(second->data().data(), small.data(), small.size()), 0);
    EXPECT_EQ(second->secondary().length(), 0u);
    // The next sender's address goes into the storage kept from the last, without allocating.
    const uint8_t* kept = second->secondary().data();
    ASSERT_NE(kept, nullptr);
    second->secondary().append(pattern(128, 9).data(), 128);
    EXPECT_EQ(second->secondary().data(), kept);
    EXPECT_EQ(second->secondary().length(), 128u);
    second->__release_a_reference();
}

// A bounded pool keeps at most its limit of free buffers and frees data areas above its kept size, so a
// burst of large datagrams does not stay resident; small areas keep their storage.
TEST(BufferPool, BoundedPoolShedsSurplusBuffersAndLargeAreas)
{
    BufferPool pool(2, 1000);
    const auto small = pattern(500, 1);
    const auto large = pattern(5000, 2);
    std::vector<ReferencedBuffer*> burst;
    for (int i = 0; i < 4; ++i)
    {
        const auto& bytes = i == 0 ? small : large;
        burst.push_back(pool.allocate(bytes.data(), bytes.size()));
    }
    for (ReferencedBuffer* buffer : burst)
    {
        buffer->__release_a_reference(); // the last two are deleted (ASan would report a leak otherwise)
    }
    EXPECT_EQ(pool.freeCount(), 2u);
    ReferencedBuffer* kept = pool.allocate(nullptr, 10);      // the large one: its area was freed
    ReferencedBuffer* keptSmall = pool.allocate(nullptr, 10); // the small one: its area is kept
    EXPECT_EQ(kept->data().capacity(), 10u);
    EXPECT_EQ(keptSmall->data().capacity(), 500u);
    const auto again = pattern(300, 3);
    kept->allocate(again.data(), again.size());
    EXPECT_EQ(std::memcmp(kept->data().data(), again.data(), again.size()), 0);
    kept->__release_a_reference();
    keptSmall->__release_a_reference();
    EXPECT_EQ(pool.freeCount(), 2u);
}

TEST(BufferPool, NullSourceGivesRoomForTheCallerToFill)
{
    BufferPool pool;
    ReferencedBuffer* buffer = pool.allocate(nullptr, 64);
    ASSERT_NE(buffer->data().data(), nullptr);
    EXPECT_EQ(buffer->data().length(), 64u);
    std::memset(buffer->data().data(), 0xAB, 64); // the caller may write all of it

    // Owners refill a buffer they hold; a null source with 0 frees its storage.
    const auto bytes = pattern(10, 3);
    EXPECT_EQ(buffer->allocate(bytes.data(), bytes.size()), buffer->data().data());
    EXPECT_EQ(buffer->data().length(), 10u);
    EXPECT_EQ(buffer->allocate(nullptr, 0), nullptr);
    EXPECT_EQ(buffer->data().capacity(), 0u);
    buffer->__release_a_reference();
}

TEST(BufferPool, OnlyTheLastReleaseReturnsTheBuffer)
{
    BufferPool pool;
    ReferencedBuffer* buffer = pool.allocate(pattern(8, 0).data(), 8);
    buffer->__add_a_reference(); // handed to a second consumer
    buffer->__release_a_reference();
    EXPECT_EQ(pool.freeCount(), 0u);
    buffer->__release_a_reference();
    EXPECT_EQ(pool.freeCount(), 1u);
    EXPECT_EQ(buffer->getRefCount(), 0);
    // Still alive on the free list (ASan would flag a freed buffer here).
    EXPECT_EQ(buffer->data().length(), 8u);
}

TEST(BufferPool, LockedDataAreaIsNotRefilled)
{
    BufferPool pool;
    ReferencedBuffer* buffer = pool.allocate(nullptr, 0);
    buffer->data().assignAndLock(std::unique_ptr<uint8_t[]>(new uint8_t[3]{1, 2, 3}), 3);
    buffer->allocate(pattern(50, 9).data(), 50);
    EXPECT_EQ(buffer->data().length(), 3u);
    EXPECT_EQ(buffer->data().data()[2], 3);
    buffer->__release_a_reference();
}

#ifdef NDEBUG
TEST(BufferPool, DoubleReleaseDoesNotListTheBufferTwice)
{
    BufferPool pool;
    ReferencedBuffer* buffer = pool.allocate(nullptr, 4);
    buffer->__release_a_reference();
    CapturedLog log;
    buffer->__release_a_reference();
    EXPECT_TRUE(log.contains("double release", ILogger::lError));
    EXPECT_EQ(pool.freeCount(), 1u);
    // Two allocations must not hand out the same buffer twice.
    ReferencedBuffer* a = pool.allocate(nullptr, 4);
    ReferencedBuffer* b = pool.allocate(nullptr, 4);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->getRefCount(), 1);
    a->__release_a_reference();
    b->__release_a_reference();
}
#endif

// Producers allocate and fill buffers, consumers on other threads check and release them: every buffer
// keeps its contents while held and ends up back on the free list exactly once.
TEST(BufferPool, AllocateAndReleaseAcrossThreads)
{
    constexpr int kProducers = 3;
    constexpr int kPerProducer = 2000;
    BufferPool pool;
    std::mutex lock;
    std::condition_variable ready;
    std::deque<ReferencedBuffer*> queue;
    int produced = 0;
    std::atomic<int> corrupted{0};
    std::mutex seenLock;
    std::set<ReferencedBuffer*> seen;

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
    {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
            {
                const auto bytes = pattern(16 + (i % 64), static_cast<uint8_t>(p * 31 + i));
                ReferencedBuffer* buffer = pool.allocate(bytes.data(), bytes.size());
                {
                    std::lock_guard<std::mutex> guard(seenLock);
                    seen.insert(buffer);
                }
                if (i % 2 == 0)
                {
                    buffer->__release_a_reference(); // released on the allocating thread
                    continue;
                }
                std::lock_guard<std::mutex> guard(lock);
                queue.push_back(buffer);
                ready.notify_one();
            }
            std::lock_guard<std::mutex> guard(lock);
            ++produced;
            ready.notify_all();
        });
    }
    for (int c = 0; c < 2; ++c)
    {
        threads.emplace_back([&] {
            for (;;)
            {
                ReferencedBuffer* buffer = nullptr;
                {
                    std::unique_lock<std::mutex> guard(lock);
                    ready.wait(guard, [&] { return !queue.empty() || produced == kProducers; });
                    if (queue.empty())
                    {
                        return;
                    }
                    buffer = queue.front();
                    queue.pop_front();
                }
                const uint8_t* data = buffer->data().data();
                const size_t length = buffer->data().length();
                for (size_t i = 1; i < length; ++i)
                {
                    if (static_cast<uint8_t>(data[i] - data[i - 1]) != 1)
                    {
                        corrupted.fetch_add(1);
                        break;
                    }
                }
                buffer->__release_a_reference();
            }
        });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(corrupted.load(), 0);
    EXPECT_EQ(pool.freeCount(), seen.size());
}
} // namespace
