// Allocate/release round trips of the buffer pool and the object pool against plain new/delete of the
// same sizes, on one thread and with the release on another thread.
#include "media/RtpPacket.h"
#include "runtime/BufferPool.h"
#include "runtime/ThreadsafeObjectPool.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {
// Every benchmark copies the same 512-byte array into a buffer or packet, shows the result to the
// optimiser and gives the memory back, so paired variants differ mainly in where that memory comes
// from. The single-threaded ones release inside the loop body. The cross-thread ones collect
// pointers in a batch and pass them to a Releaser, whose own thread runs the dispose callback. A
// pool has to outlive the Releaser that returns items to it.
constexpr size_t kDatagramBytes = 512;
uint8_t g_datagram[kDatagramBytes];

// A heap-allocated datagram copy, the plain alternative to a pooled buffer.
struct PlainBuffer
{
    // Costs two heap allocations per datagram when made with new: the object and its bytes. The
    // initialiser reads the parameter length, not the member, so the declaration order of the
    // fields does not matter.
    explicit PlainBuffer(const uint8_t* data, size_t length) : bytes(new uint8_t[length]), length(length)
    {
        std::memcpy(bytes, data, length);
    }
    ~PlainBuffer()
    {
        delete[] bytes;
    }
    uint8_t* bytes;
    size_t length;
};

void BM_NewDeleteBuffer(benchmark::State& state)
{
    for (auto _ : state)
    {
        auto* buffer = new PlainBuffer(g_datagram, kDatagramBytes);
        // Makes the pointer count as used, so the compiler cannot drop the allocation and copy as
        // dead work.
        benchmark::DoNotOptimize(buffer->bytes);
        delete buffer;
    }
}
BENCHMARK(BM_NewDeleteBuffer);

void BM_BufferPoolRoundTrip(benchmark::State& state)
{
    // Built outside the loop, so its construction is not timed and one pool serves all iterations.
    BufferPool pool;
    for (auto _ : state)
    {
        ReferencedBuffer* buffer = pool.allocate(g_datagram, kDatagramBytes);
        benchmark::DoNotOptimize(buffer->data().data());
        buffer->__release_a_reference();
    }
}
BENCHMARK(BM_BufferPoolRoundTrip);

void BM_NewDeletePacket(benchmark::State& state)
{
    for (auto _ : state)
    {
        auto* packet = new RtpPacket();
        packet->initForUse();
        packet->assignBuffer(g_datagram, kDatagramBytes);
        benchmark::DoNotOptimize(packet->getBuffer());
        delete packet;
    }
}
BENCHMARK(BM_NewDeletePacket);

void BM_ObjectPoolRoundTrip(benchmark::State& state)
{
    ThreadsafeObjectPool<RtpPacket> pool;
    for (auto _ : state)
    {
        auto* packet = static_cast<RtpPacket*>(pool.allocatePooledObject());
        packet->assignBuffer(g_datagram, kDatagramBytes);
        benchmark::DoNotOptimize(packet->getBuffer());
        packet->release();
    }
}
BENCHMARK(BM_ObjectPoolRoundTrip);

// One lock and wake-up are spread over 64 items; the backlog limit in hand() is a multiple of
// this.
constexpr size_t kBatch = 64;

// Hands items to a second thread that disposes of them, in batches so the hand-over itself costs
// the same for every variant.
class Releaser
{
public:
    explicit Releaser(std::function<void(void*)> dispose) : m_dispose(std::move(dispose)), m_thread([this] { run(); })
    {}
    // The flag is set under the lock so that the worker cannot miss it between testing its
    // condition and going to sleep. The join returns only after run() has disposed of everything
    // still pending.
    ~Releaser()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_done = true;
        }
        m_ready.notify_one();
        m_thread.join();
    }
    void hand(std::vector<void*>& batch)
    {
        {
            // Back-pressure keeps the pools at a steady working set instead of a growing backlog.
            std::unique_lock<std::mutex> guard(m_lock);
            // The size is tested before the insert: with full batches, 192 pending passes and
            // grows to 256, and the next call waits until the worker takes the backlog.
            m_drained.wait(guard, [this] { return m_pending.size() < 4 * kBatch; });
            m_pending.insert(m_pending.end(), batch.begin(), batch.end());
        }
        m_ready.notify_one();
        batch.clear();
    }

private:
    void run()
    {
        std::vector<void*> work;
        for (;;)
        {
            {
                std::unique_lock<std::mutex> guard(m_lock);
                m_ready.wait(guard, [this] { return m_done || !m_pending.empty(); });
                // Being done is not enough to leave: items handed over before destruction are
                // disposed of first.
                if (m_pending.empty() && m_done)
                {
                    return;
                }
                // Takes the whole backlog in constant time, so the disposal below runs without the
                // lock and the producer can go on.
                work.swap(m_pending);
            }
            m_drained.notify_one();
            for (void* item : work)
            {
                m_dispose(item);
            }
            // Without this, the next swap would put disposed pointers back into m_pending.
            work.clear();
        }
    }

    std::function<void(void*)> m_dispose;
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::condition_variable m_drained;
    std::vector<void*> m_pending;
    bool m_done = false;
    // Declared last so that the lock, conditions and queue exist before run() starts using them.
    std::thread m_thread;
};

void BM_NewDeleteBufferCrossThread(benchmark::State& state)
{
    Releaser releaser([](void* item) { delete static_cast<PlainBuffer*>(item); });
    std::vector<void*> batch;
    for (auto _ : state)
    {
        batch.push_back(new PlainBuffer(g_datagram, kDatagramBytes));
        if (batch.size() == kBatch)
        {
            releaser.hand(batch);
        }
    }
    // Hands over the remainder: 1000 iterations make 15 full batches and leave 40 items. An empty
    // batch does no harm.
    releaser.hand(batch);
}
// Wall time is what counts here, since this thread's CPU time would leave out its waits in hand()
// and the worker's share.
BENCHMARK(BM_NewDeleteBufferCrossThread)->UseRealTime();

void BM_BufferPoolCrossThread(benchmark::State& state)
{
    BufferPool pool;
    {
        // The inner scope joins the worker before the pool is destroyed, so the last references
        // are dropped while the pool still exists.
        Releaser releaser([](void* item) { static_cast<ReferencedBuffer*>(item)->__release_a_reference(); });
        std::vector<void*> batch;
        for (auto _ : state)
        {
            batch.push_back(pool.allocate(g_datagram, kDatagramBytes));
            if (batch.size() == kBatch)
            {
                releaser.hand(batch);
            }
        }
        releaser.hand(batch);
    }
}
BENCHMARK(BM_BufferPoolCrossThread)->UseRealTime();

void BM_NewDeletePacketCrossThread(benchmark::State& state)
{
    Releaser releaser([](void* item) { delete static_cast<RtpPacket*>(item); });
    std::vector<void*> batch;
    for (auto _ : state)
    {
        auto* packet = new RtpPacket();
        packet->initForUse();
        packet->assignBuffer(g_datagram, kDatagramBytes);
        batch.push_back(packet);
        if (batch.size() == kBatch)
        {
            releaser.hand(batch);
        }
    }
    releaser.hand(batch);
}
BENCHMARK(BM_NewDeletePacketCrossThread)->UseRealTime();

void BM_ObjectPoolCrossThread(benchmark::State& state)
{
    ThreadsafeObjectPool<RtpPacket> pool;
    {
        // Runs on the worker while this thread allocates, so the pool is used from both threads at
        // once.
        Releaser releaser([](void* item) { static_cast<RtpPacket*>(item)->release(); });
        std::vector<void*> batch;
        for (auto _ : state)
        {
            auto* packet = static_cast<RtpPacket*>(pool.allocatePooledObject());
            packet->assignBuffer(g_datagram, kDatagramBytes);
            batch.push_back(packet);
            if (batch.size() == kBatch)
            {
                releaser.hand(batch);
            }
        }
        releaser.hand(batch);
    }
}
BENCHMARK(BM_ObjectPoolCrossThread)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
