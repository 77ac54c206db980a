#include "runtime/ThreadsafeObjectPool.h"
#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {
std::atomic<int> g_constructed{0};
std::atomic<int> g_destroyed{0};

class CountingObject : public IPooledObject
{
public:
    CountingObject()
    {
        g_constructed.fetch_add(1);
    }
    ~CountingObject() override
    {
        g_destroyed.fetch_add(1);
    }
    void initForUse() override
    {
        ++readied;
        value = 0;
    }
    int readied = 0;
    int value = 0;
};

class ThreadsafeObjectPoolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_constructed = 0;
        g_destroyed = 0;
    }
};

TEST_F(ThreadsafeObjectPoolTest, RecyclesTheSameObjectReadiedAgain)
{
    ThreadsafeObjectPool<CountingObject> pool;
    auto* object = static_cast<CountingObject*>(pool.allocatePooledObject());
    EXPECT_EQ(object->getPool(), &pool);
    EXPECT_EQ(object->readied, 1);
    object->value = 42;
    object->release();
    EXPECT_EQ(pool.freeCount(), 1u);
    EXPECT_EQ(object->value, 42); // release resets nothing

    auto* again = static_cast<CountingObject*>(pool.allocatePooledObject());
    EXPECT_EQ(again, object);
    EXPECT_EQ(again->readied, 2);
    EXPECT_EQ(again->value, 0);
    EXPECT_EQ(g_constructed.load(), 1);
    again->release();
}

TEST_F(ThreadsafeObjectPoolTest, ClearDeletesOnlyWaitingObjects)
{
    ThreadsafeObjectPool<CountingObject> pool;
    IPooledObject* kept = pool.allocatePooledObject();
    IPooledObject* returned = pool.allocatePooledObject();
    returned->release();
    pool.clear();
    EXPECT_EQ(g_destroyed.load(), 1);
    EXPECT_EQ(pool.freeCount(), 0u);
    kept->release(); // still usable, and goes back to the pool
    EXPECT_EQ(pool.freeCount(), 1u);
}

TEST_F(ThreadsafeObjectPoolTest, DestructionDeletesWaitingObjects)
{
    {
        ThreadsafeObjectPool<CountingObject> pool;
        IPooledObject* a = pool.allocatePooledObject();
        IPooledObject* b = pool.allocatePooledObject();
        a->release();
        b->release();
    }
    EXPECT_EQ(g_destroyed.load(), 2);
}

TEST_F(ThreadsafeObjectPoolTest, DoubleReleaseIsLoggedAndNeverHandsOutOneObjectTwice)
{
    CapturedLog log;
    ThreadsafeObjectPool<CountingObject> pool;
    IPooledObject* object = pool.allocatePooledObject();
    object->release();
    object->release();
    EXPECT_EQ(pool.freeCount(), 1u);
    EXPECT_TRUE(log.contains("double release", ILogger::lError));

    IPooledObject* first = pool.allocatePooledObject();
    IPooledObject* second = pool.allocatePooledObject();
    EXPECT_NE(first, second);
    // Once handed out again, the object may be released normally.
    first->release();
    second->release();
    EXPECT_EQ(pool.freeCount(), 2u);
}

TEST_F(ThreadsafeObjectPoolTest, ObjectWithoutPoolIsDeletedByRelease)
{
    auto* object = new CountingObject();
    object->release();
    EXPECT_EQ(g_destroyed.load(), 1);
}

TEST_F(ThreadsafeObjectPoolTest, AllocateAndReleaseFromSeveralThreads)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    ThreadsafeObjectPool<CountingObject> pool;
    std::atomic<int> shared{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i)
            {
                IPooledObject* a = pool.allocatePooledObject();
                IPooledObject* b = pool.allocatePooledObject();
                // A handed-out object is nobody else's: this write must not race (TSan checks).
                static_cast<CountingObject*>(a)->value = i;
                if (a == b)
                {
                    shared.fetch_add(1);
                }
                b->release();
                a->release();
            }
        });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(shared.load(), 0);
    EXPECT_EQ(pool.freeCount(), static_cast<size_t>(g_constructed.load()));
    EXPECT_LE(g_constructed.load(), 2 * kThreads);
}
} // namespace

namespace {
class SizedObject : public IPooledObject
{
public:
    void initForUse() override
    {}
    void onReturnToPool() override
    {
        ++returns;
        bytes = 10; // gives back what a burst left
    }
    size_t getHeldBytes() const override
    {
        return bytes;
    }
    int returns = 0;
    size_t bytes = 1000;
};
// The tests stay in the anonymous namespace with their fixture: a class deriving from a file-local one
// outside it draws gcc's subobject-linkage warning once the file is compiled inside a batch.

TEST_F(ThreadsafeObjectPoolTest, KeepsAtMostItsLimitAndEachReturnSheds)
{
    ThreadsafeObjectPool<SizedObject> pool(3);
    std::vector<IPooledObject*> burst;
    for (int i = 0; i < 5; ++i)
    {
        burst.push_back(pool.allocatePooledObject());
    }
    EXPECT_EQ(pool.createdCount(), 5u);
    for (IPooledObject* object : burst)
    {
        object->release(); // the last two are deleted (ASan would report a leak otherwise)
    }
    EXPECT_EQ(pool.freeCount(), 3u);
    EXPECT_EQ(pool.heldBytes(), 30u);
    // The kept ones are handed out again: nothing new is made.
    for (int i = 0; i < 3; ++i)
    {
        auto* again = static_cast<SizedObject*>(pool.allocatePooledObject());
        EXPECT_EQ(again->returns, 1);
        burst[static_cast<size_t>(i)] = again;
    }
    EXPECT_EQ(pool.createdCount(), 5u);
    for (int i = 0; i < 3; ++i)
    {
        burst[static_cast<size_t>(i)]->release();
    }
    EXPECT_EQ(pool.freeCount(), 3u);
}

} // namespace
