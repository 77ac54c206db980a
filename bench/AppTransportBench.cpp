// 160-byte datagrams through an AppTransport over an in-memory host link (sends go into a ring, the
// reader thread's receives take them out) against the same control function and receiver callbacks
// driven by a bare thread loop. Both send windows of the same size and wait for each window to arrive.
// The transport run also counts heap allocations per datagram once warm (operator new is replaced).
#include "CountingAllocator.h"
#include "media/BlobPacket.h"
#include "net/AppTransport.h"
#include "net/IPacketReceiver.h"
#include "runtime/BufferPool.h"
#include "runtime/ReferencedBuffer.h"
#include "runtime/ThreadsafeObjectPool.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace {
constexpr size_t kDatagramBytes = 160;
// A window must fit the link's ring: at most 64 datagrams are in flight while each window is
// drained before the next, well under the 256 slots, so send has no reason to refuse one.
constexpr int kWindow = 64;
uint8_t g_payload[kDatagramBytes];

// The host's link: a ring of fixed slots, so the host side allocates nothing either.
class HostLoop
{
public:
    // Never waits for room. It returns the size once queued, or -1 with nothing queued when all
    // 256 slots are taken or the datagram exceeds 512 bytes.
    int32_t send(const uint8_t* data, size_t size)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_count == kSlots || size > kSlotBytes)
        {
            return -1;
        }
        // The free slot follows from head and count, so no tail index is kept: with head 250 and
        // 10 queued, the next one goes to 260 % 256 = slot 4.
        Slot& slot = m_slots[(m_head + m_count) % kSlots];
        std::memcpy(slot.bytes, data, size);
        slot.size = size;
        ++m_count;
        m_ready.notify_one();
        return static_cast<int32_t>(size);
    }
    int32_t receive(uint8_t* buffer, size_t capacity, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // The predicate is tested under the lock before sleeping, so a datagram or wake that came
        // between two receives is not missed.
        if (!m_ready.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_count > 0 || m_wake; }))
        {
            return 0;
        }
        // Queued datagrams win over a wake. With 3 queued and m_wake set, three receives return
        // data and the fourth finds the ring empty, clears the flag and returns 0, the same answer
        // as a timeout.
        if (m_count == 0)
        {
            m_wake = false;
            return 0;
        }
        const Slot& slot = m_slots[m_head];
        const size_t size = std::min(slot.size, capacity);
        std::memcpy(buffer, slot.bytes, size);
        m_head = (m_head + 1) % kSlots;
        --m_count;
        return static_cast<int32_t>(slot.size);
    }
    void wake()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The flag stays set until a receive finds the ring empty. If no reader is left to do so,
        // it cuts short one later wait, even in the next benchmark, as g_loop is shared.
        m_wake = true;
        m_ready.notify_all();
    }

private:
    static constexpr size_t kSlots = 256;
    static constexpr size_t kSlotBytes = 512;
    struct Slot
    {
        uint8_t bytes[kSlotBytes];
        size_t size = 0;
    };
    std::mutex m_lock;
    std::condition_variable m_ready;
    Slot m_slots[kSlots];
    size_t m_head = 0;
    size_t m_count = 0;
    bool m_wake = false;
};

// Global because hostControl is a plain function with no pointer to its link. Both benchmarks
// therefore use the same ring, and each has to finish with its reader before the next one starts.
HostLoop g_loop;

int32_t hostControl(int16_t, VocadeNetworkDeviceCtlOp_t op, const char*, uintptr_t a1, uintptr_t a2, uintptr_t a3,
                    uintptr_t, uintptr_t)
{
    // For a send, a1 is the data address and a2 its size; for a receive, a1 is the buffer, a2 its
    // capacity and a3 the timeout in milliseconds. Other operations just answer 0.
    switch (op)
    {
    case VOCADE_NETWORK_DEVICE_CTL_SEND:
        return g_loop.send(reinterpret_cast<const uint8_t*>(a1), a2);
    case VOCADE_NETWORK_DEVICE_CTL_RECV:
        return g_loop.receive(reinterpret_cast<uint8_t*>(a1), a2, static_cast<int>(a3));
    case VOCADE_NETWORK_DEVICE_CTL_STOP:
        g_loop.wake();
        return 0;
    default:
        return 0;
    }
}

class CountingReceiver : public IPacketReceiver
{
public:
    void onPacketReceiverConnected(uint64_t) override
    {}
    void onPacketReceiverConnectFailed(uint64_t) override
    {}
    void onPacketReceiverDisconnected(uint64_t) override
    {}
    void onPacketReceived(uint64_t, ReferencedBuffer* buffer) override
    {
        // The reference is dropped before the count goes up, so once waitFor sees its target this
        // receiver holds no buffer of that window. The release increment pairs with the acquire
        // load in waitFor.
        buffer->__release_a_reference();
        received.fetch_add(1, std::memory_order_release);
    }
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* data, size_t length) override
    {
        return pool.allocate(data, length);
    }
    BufferPool pool;
    std::atomic<uint64_t> received{0};
};

// Waits for the count to reach target; false after a second (a datagram was lost).
bool waitFor(const std::atomic<uint64_t>& count, uint64_t target)
{
    // One deadline covers the whole wait, not each datagram.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (count.load(std::memory_order_acquire) < target)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

void BM_BareHostLoop(benchmark::State& state)
{
    CountingReceiver receiver;
    std::atomic<bool> running{true};
    // The thread uses receiver and running by reference, so it must be joined before this function
    // returns.
    std::thread reader([&] {
        uint8_t buffer[AppTransport::kReceiveCapacity];
        while (running.load())
        {
            // The 500 ms timeout bounds how long the loop goes without checking running again.
            const int32_t n = hostControl(1, VOCADE_NETWORK_DEVICE_CTL_RECV, "{}", reinterpret_cast<uintptr_t>(buffer),
                                          sizeof(buffer), 500, 0, 0);
            if (n > 0)
            {
                if (ReferencedBuffer* copy =
                        receiver.onPacketReceiverAllocateReferencedBuffer(0, buffer, static_cast<size_t>(n)))
                {
                    receiver.onPacketReceived(0, copy);
                }
            }
        }
    });
    auto sendWindow = [] {
        for (int i = 0; i < kWindow; ++i)
        {
            hostControl(1, VOCADE_NETWORK_DEVICE_CTL_SEND, "{}", reinterpret_cast<uintptr_t>(g_payload), kDatagramBytes,
                        0, 0, 0);
        }
    };
    // The same warm-up as the transport's run.
    uint64_t sent = 0;
    // 20 windows of 64 make 1280 datagrams, so the 256-slot ring is gone round five times before
    // timing starts.
    for (int warm = 0; warm < 20; ++warm)
    {
        sendWindow();
        sent += kWindow;
        waitFor(receiver.received, sent);
    }
    const uint64_t measuredFrom = sent;
    for (auto _ : state)
    {
        sendWindow();
        // The target is cumulative because received is never reset: after the warm-up it stands at
        // 1280, so the first measured window waits for 1344.
        sent += kWindow;
        if (!waitFor(receiver.received, sent))
        {
            // Leaves the loop instead of returning, since the reader still has to be joined:
            // destroying a joinable std::thread terminates the process.
            state.SkipWithError("datagram lost");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(sent - measuredFrom));
    // Cleared before the wake. The other way round, the reader could wake, still see running as
    // true and block for another 500 ms.
    running = false;
    g_loop.wake();
    reader.join();
}

void BM_AppTransportHostLoop(benchmark::State& state)
{
    ThreadsafeObjectPool<BlobPacket> packets;
    CountingReceiver receiver;
    // Declared after the packet pool and the receiver, so it is destroyed before them; it holds a
    // pointer to the receiver.
    AppTransport transport("GRP:bench", IDatagramSocketConnection::ptPooledPacket, &receiver, 0, &hostControl, 1);
    transport.start();
    auto sendWindow = [&]() {
        for (int i = 0; i < kWindow; ++i)
        {
            auto* packet = static_cast<BlobPacket*>(packets.allocatePooledObject());
            packet->assignBuffer(g_payload, kDatagramBytes);
            transport.enqueue(packet);
        }
    };
    // Warm the pools before counting allocations.
    uint64_t sent = 0;
    for (int warm = 0; warm < 20; ++warm)
    {
        sendWindow();
        sent += kWindow;
        waitFor(receiver.received, sent);
    }
    const uint64_t allocationsBefore = g_allocations.load();
    const uint64_t measuredFrom = sent;
    for (auto _ : state)
    {
        sendWindow();
        sent += kWindow;
        if (!waitFor(receiver.received, sent))
        {
            state.SkipWithError("datagram lost");
            break;
        }
    }
    // Taken before state.counters is touched, because adding an entry to that map allocates
    // through the same operator new.
    const uint64_t allocations = g_allocations.load() - allocationsBefore;
    state.SetItemsProcessed(static_cast<int64_t>(sent - measuredFrom));
    // The divisor is at least 1, so a run without a measured datagram does not divide by zero. As
    // an example, 64 allocations over 6400 datagrams give 0.01.
    state.counters["allocs_per_datagram"] = benchmark::Counter(
        static_cast<double>(allocations) / static_cast<double>(std::max<uint64_t>(1, sent - measuredFrom)));
    transport.stop();
}
} // namespace

// Wall-clock time, because much of the work happens on another thread and the calling thread's CPU
// time would leave it out.
BENCHMARK(BM_BareHostLoop)->UseRealTime();
BENCHMARK(BM_AppTransportHostLoop)->UseRealTime();
BENCHMARK_MAIN();
