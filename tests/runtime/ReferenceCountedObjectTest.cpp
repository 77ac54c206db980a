#include "runtime/ReferenceCountedObject.h"
#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {
// Reports its destruction through a counter owned by the test.
class Tracked : public ReferenceCountedObject
{
public:
    explicit Tracked(std::atomic<int>& destroyed) : m_destroyed(destroyed)
    {}
    ~Tracked() override
    {
        m_destroyed.fetch_add(1);
    }

private:
    std::atomic<int>& m_destroyed;
};

// Counts deleteThis instead of deleting, as a pooled object recycles itself.
class Recycled : public ReferenceCountedObject
{
public:
    void deleteThis() override
    {
        ++recycled;
    }
    int recycled = 0;
};

TEST(ReferenceCountedObject, LastReleaseDeletesAndEarlierOnesDoNot)
{
    std::atomic<int> destroyed{0};
    auto* object = new Tracked(destroyed);
    EXPECT_EQ(object->getRefCount(), 0);
    object->__add_a_reference();
    object->__add_a_reference();
    object->__release_a_reference();
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(object->getRefCount(), 1);
    object->__release_a_reference();
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(ReferenceCountedObject, DoubleReleaseIsReportedAndLeavesTheCountAlone)
{
    Recycled object;
    object.__add_a_reference();
    object.__release_a_reference();
    ASSERT_EQ(object.recycled, 1);
#ifdef NDEBUG
    CapturedLog log;
    object.__release_a_reference();
    EXPECT_EQ(log.count("double release", ILogger::lError), 1u);
    EXPECT_EQ(object.getRefCount(), 0);
    EXPECT_EQ(object.recycled, 1);
    // The next owner starts from a sound count: one add and one release recycle it once more.
    object.__add_a_reference();
    object.__release_a_reference();
    EXPECT_EQ(object.recycled, 2);
#else
    EXPECT_DEATH(object.__release_a_reference(), "double release");
#endif
}

TEST(ReferenceCountedObject, ReferencesSharedAcrossThreadsDeleteExactlyOnce)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<int> destroyed{0};
    auto* object = new Tracked(destroyed);
    object->__add_a_reference(); // the creator's reference
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        object->__add_a_reference(); // one per consumer, added before the hand-over
        threads.emplace_back([object] {
            for (int i = 0; i < kRounds; ++i)
            {
                object->__add_a_reference();
                object->__release_a_reference();
            }
            object->__release_a_reference();
        });
    }
    object->__release_a_reference();
    for (auto& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(destroyed.load(), 1);
}
} // namespace
