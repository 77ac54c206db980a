// 160-byte datagrams through two UdpSocketConnections on loopback against a bare sendto/recvfrom
// thread pair, both sending windows of the same size and waiting for each window to arrive. The
// connection run also counts heap allocations per datagram once warm (operator new is replaced).
#include "CountingAllocator.h"
#include "media/BlobPacket.h"
#include "net/IPacketReceiver.h"
#include "net/UdpSocketConnection.h"
#include "runtime/BufferPool.h"
#include "runtime/NetUtils.h"
#include "runtime/ThreadsafeObjectPool.h"
#include "support/LoopbackPorts.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
// Both benchmarks send one window, then hold the next back until the receiving side's running
// count equals everything sent so far. That count is an atomic raised on the receiving side and
// polled by waitFor() on the benchmark thread. The connection run sends pooled packets from a to
// b, whose CountingReceiver supplies the buffers and does the counting. It first runs unmeasured
// windows, whose datagrams are subtracted from the results.
constexpr size_t kDatagramBytes = 160;
// Limits what can be in flight to 64 x 160 = 10240 payload bytes, as UDP drops datagrams once the
// receiving socket's buffer is full.
constexpr int kWindow = 64;
uint8_t g_payload[kDatagramBytes];

// Waits for the count to reach target; false after a second (a datagram was lost).
bool waitFor(const std::atomic<uint64_t>& count, uint64_t target)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (count.load(std::memory_order_acquire) < target)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            return false;
        }
        // Yields instead of sleeping, so a sleep interval is not added to every window's time.
        std::this_thread::yield();
    }
    return true;
}

void BM_BareSendtoRecvfrom(benchmark::State& state)
{
    const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage to{};
    // One address serves twice: the receiving socket is bound to it and the sending socket sends
    // to it.
    Utils::makeIpDestination("127.0.0.1", reserveLoopbackPort(), &to, 0);
    ::bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in));
    std::atomic<uint64_t> received{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        uint8_t buffer[4096];
        sockaddr_storage from{};
        while (!done)
        {
            socklen_t length = sizeof(from);
            // Errors and empty datagrams do not count. The call blocks, so the done flag is looked
            // at only between datagrams.
            if (::recvfrom(rx, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length) > 0)
            {
                received.fetch_add(1, std::memory_order_release);
            }
        }
    });
    uint64_t sent = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < kWindow; ++i)
        {
            ::sendto(tx, g_payload, kDatagramBytes, 0, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in));
        }
        sent += kWindow;
        // Targets are running totals, so after one lost datagram no later target could be met; the
        // run ends here.
        if (!waitFor(received, sent))
        {
            state.SkipWithError("datagram lost");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    // Set before the one-byte datagram that wakes the reader. The other way round, the reader
    // could take that datagram, still see false and block again, and join() would hang.
    done = true;
    ::sendto(tx, g_payload, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in));
    reader.join();
    ::close(rx);
    ::close(tx);
}

// Receiving side of one connection: hands out buffers from its own pool and drops the reference on
// each as it arrives. The connected flag and the count are atomics because the benchmark thread
// polls them.
class CountingReceiver : public IPacketReceiver
{
public:
    void onPacketReceiverConnected(uint64_t) override
    {
        connected = true;
    }
    void onPacketReceiverConnectFailed(uint64_t) override
    {}
    void onPacketReceiverDisconnected(uint64_t) override
    {}
    void onPacketReceived(uint64_t, ReferencedBuffer* buffer) override
    {
        // Released before the count goes up, so once waitFor() sees the full window, these
        // references are already gone.
        buffer->__release_a_reference();
        received.fetch_add(1, std::memory_order_release);
    }
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* data, size_t length) override
    {
        return pool.allocate(data, length);
    }
    BufferPool pool;
    std::atomic<bool> connected{false};
    std::atomic<uint64_t> received{0};
};

void BM_UdpSocketConnectionPair(benchmark::State& state)
{
    // Pool and receivers are declared before the connections, so they are destroyed after the
    // connections that point to them.
    ThreadsafeObjectPool<BlobPacket> packets;
    CountingReceiver senderSide;
    CountingReceiver receiverSide;
    const int portA = reserveLoopbackPort();
    const int portB = reserveLoopbackPort();
    UdpSocketConnection a("a", IDatagramSocketConnection::ptPooledPacket, &senderSide, 0);
    UdpSocketConnection b("b", IDatagramSocketConnection::ptPooledPacket, &receiverSide, 0);
    a.setInterfaceName("lo");
    a.setRxAddress("127.0.0.1");
    a.setRxPort(portA);
    a.setTxAddress("127.0.0.1");
    // Traffic goes one way: a sends to the port b receives on, and b gets no transmit address.
    a.setTxPort(portB);
    b.setInterfaceName("lo");
    b.setRxAddress("127.0.0.1");
    b.setRxPort(portB);
    a.start();
    b.start();
    // Datagrams sent before b is listening would be lost and throw the running total off.
    while (!senderSide.connected || !receiverSide.connected)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    auto sendWindow = [&]() {
        for (int i = 0; i < kWindow; ++i)
        {
            auto* packet = static_cast<BlobPacket*>(packets.allocatePooledObject());
            packet->assignBuffer(g_payload, kDatagramBytes);
            a.enqueue(packet);
        }
    };
    // Warm the pools before counting allocations.
    uint64_t sent = 0;
    // 20 x 64 = 1280 datagrams pass before measuring. The total keeps running, so the first
    // measured window waits for 1344.
    for (int warm = 0; warm < 20; ++warm)
    {
        sendWindow();
        sent += kWindow;
        waitFor(receiverSide.received, sent);
    }
    const uint64_t allocationsBefore = g_allocations.load();
    // Subtracted from the total later, so warm-up datagrams count neither as items nor in the
    // allocation average.
    const uint64_t measuredFrom = sent;
    for (auto _ : state)
    {
        sendWindow();
        sent += kWindow;
        if (!waitFor(receiverSide.received, sent))
        {
            state.SkipWithError("datagram lost");
            break;
        }
    }
    const uint64_t allocations = g_allocations.load() - allocationsBefore;
    state.SetItemsProcessed(static_cast<int64_t>(sent - measuredFrom));
    // For example, 32 allocations over 640 datagrams give 0.05. The lower bound of 1 avoids
    // dividing by zero if nothing was sent.
    state.counters["allocs_per_datagram"] = benchmark::Counter(
        static_cast<double>(allocations) / static_cast<double>(std::max<uint64_t>(1, sent - measuredFrom)));
    // The sender stops first, so nothing new is sent while b shuts down; both stop before the
    // receivers and pool go out of scope.
    a.stop();
    b.stop();
}
} // namespace

// Much of the work happens on other threads, so wall time is used rather than the CPU time of the
// benchmark thread.
BENCHMARK(BM_BareSendtoRecvfrom)->UseRealTime();
BENCHMARK(BM_UdpSocketConnectionPair)->UseRealTime();
BENCHMARK_MAIN();
