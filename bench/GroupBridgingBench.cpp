// Bridging against plain baselines in the same run:
// - a "bom" 0 packet (20 ms G.711) on "engineMainQ" alone (task body to the socket sender's queue), and from a datagram
// sent to the source group's socket, through its
//   receive task, decode and the target's re-encode, to the datagram the target puts on the wire and a
//   reader receives; beside a bare relay on loopback (send, recvfrom, sendto, recv) of the same bytes;
// - the 10 ms mix of 1, 10 and 100 bridged groups (one talker each, 16000 Hz stereo) into one target,
//   the three passes of a tick, beside a bare saturating sum of the same number of 10 ms blocks;
// - heap allocations per packet and per tick once warm, through a replaced operator new.
#include "CountingAllocator.h"
#include "audio/codecs/libg711/g711.h"
#include "config/Group.h"
#include "engine/Engine.h"
#include "media/Group.h"
#include "media/RtpPayloadManager.h"
#include "media/RtpUtils.h"
#include "support/TestCertificates.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Measures audio bridging between groups from wire to wire, as a task body alone and as a
// timer-style mix, next to two baselines that involve no group. Bench owns the engine and passes
// group work to its task executor through onQueue, so configuring, linking, mixing and teardown
// run there while the benchmark thread waits. Socket supplies loopback endpoints, and g711 builds
// the RTP input for the packet benchmarks. Allocation figures are differences of g_allocations
// taken after warm-up rounds.
constexpr size_t kBlock = 320; // 10 ms at 16000 Hz stereo
constexpr size_t kG711Bytes = 160;

class Socket
{
public:
    // Binds to port 0, which the value-initialized address holds, so the kernel picks a free port;
    // getsockname then reads back which one it was.
    Socket()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~Socket()
    {
        ::close(m_fd);
    }
    // The destructor closes the descriptor, so a copy would close it a second time.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int port() const
    {
        return m_port;
    }
    void sendTo(int port, const uint8_t* data, size_t length) const
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::sendto(m_fd, data, length, 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    // Waits at most a second; the bytes received, or -1.
    ssize_t receive(uint8_t* out, size_t capacity) const
    {
        pollfd p{m_fd, POLLIN, 0};
        // A timeout (0) and a poll error (negative) both end as -1, so a datagram that never
        // arrives costs a benchmark one second and does not hang it.
        if (::poll(&p, 1, 1000) <= 0)
        {
            return -1;
        }
        return ::recv(m_fd, out, capacity, 0);
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// The probe closes as the function returns, which leaves the port unbound again for a group to
// bind.
int freePort()
{
    Socket probe;
    return probe.port();
}

// An unstarted engine (the 10 ms timer never runs; the mix passes are called here) whose groups still
// join their sockets and run their receive tasks on "engineMainQ".
class Bench
{
public:
    Bench()
    {
        pcm16_alaw_tableinit();
        pcm16_ulaw_tableinit();
        alaw_pcm16_tableinit();
        ulaw_pcm16_tableinit();
        char pattern[] = "/tmp/vocade-bridging-bench-XXXXXX";
        // mkdtemp rewrites the pattern in place and returns null on failure; /tmp itself then
        // serves as the data directory.
        const char* made = mkdtemp(pattern);
        m_dir = made != nullptr ? made : "/tmp";
        engine.performInitialization();
        // The internal format has to agree with kBlock: 16000 Hz / 100 * 2 channels = 320 samples
        // per 10 ms. The housekeeper interval of one hour and the disabled watchdog, timelines and
        // database keep background work out of the figures.
        const std::string policy =
            std::string("{\"dataDirectory\":\"") + m_dir +
            "\",\"networking\":{\"defaultNic\":\"lo\"},\"audio\":{\"enabled\":false,\"internalRate\":16000,"
            "\"internalChannels\":2},\"security\":{\"certificate\":" +
            TestCertificates::leafPairJson() +
            "},"
            "\"timelines\":{\"enabled\":false},\"database\":{\"type\":0},"
            "\"internals\":{\"housekeeperIntervalMs\":3600000,\"watchdog\":{\"enabled\":false}}}";
        engine.setPolicy(policy.c_str());
        engine.setUserIdentity("{\"nodeId\":\"{0f8c4a6e-1b2d-4e5f-8a9b-0c1d2e3f4a5b}\"}");
    }
    // Undoes add() on the executor while the engine still runs: links first, then the sockets,
    // then the reference that add() took. The engine stops only afterwards, because onQueue needs
    // its executor and the groups were given pointers to both.
    ~Bench()
    {
        onQueue([this] {
            for (Group* group : m_groups)
            {
                group->clearBridgingTargets();
                group->leave(false);
                group->__release_a_reference();
            }
        });
        engine.stop();
        engine.performCleanup();
        std::error_code ignored;
        // Only a directory made by the constructor is deleted, not the shared /tmp fallback. The
        // error_code overload keeps a failed removal from throwing out of the destructor.
        if (m_dir != "/tmp")
        {
            std::filesystem::remove_all(m_dir, ignored);
        }
    }

    // Returns only when the work has run, which is why callers can capture their locals by
    // reference.
    void onQueue(const std::function<void()>& work)
    {
        engine.getTaskExecutor()->submitAndWait("bench", work);
    }

    // Creates, configures and optionally joins a group. Bench keeps the reference and releases it
    // in its destructor, so callers use the returned pointer without releasing it and not beyond
    // the Bench's life. Groups that are not joined can pass 0 for both ports.
    Group* add(const std::string& id, int bom, int encoder, int rxPort, int txPort, bool join)
    {
        const std::string document =
            "{\"type\":1,\"id\":\"" + id + "\",\"bom\":" + std::to_string(bom) +
            ",\"interfaceName\":\"lo\",\"rx\":{\"address\":\"127.0.0.1\",\"port\":" + std::to_string(rxPort) +
            "},\"tx\":{\"address\":\"127.0.0.1\",\"port\":" + std::to_string(txPort) +
            "},\"audio\":{\"enabled\":false},\"txAudio\":{\"enabled\":false,\"encoder\":" + std::to_string(encoder) +
            ",\"framingMs\":20,\"enableSmoothing\":false},\"timeline\":{\"enabled\":false}}";
        ConfigurationObjects::Group configuration;
        configuration.deserialize(document.c_str());
        // The key is not part of the JSON document; it is derived from the encoder number, so it
        // has to be set after deserialize and before configure.
        configuration.txAudio.encoderKey =
            engine.getRtpPayloadManager()->determineKey(configuration.txAudio.encoder, "");
        auto* group = new Group();
        group->__add_a_reference();
        group->setEngine(&engine);
        group->setTaskExecutor(engine.getTaskExecutor());
        group->setKey(id);
        group->setClock([this] { return now.load(); });
        onQueue([&] {
            group->configure(&configuration, nullptr);
            if (join)
            {
                group->join();
            }
        });
        // Joining may complete through later tasks, so this polls for up to 1000 rounds of at
        // least 1 ms. The empty task makes each round wait for the queue to get through to it. The
        // group is returned even if it has not connected by then.
        for (int i = 0; join && i < 1000 && !group->isConnected(); ++i)
        {
            onQueue([] {});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_groups.push_back(group);
        return group;
    }

    Engine engine;
    // The clock of all groups, in milliseconds. Only the tick in BM_MixIntoOne advances it; in the
    // packet benchmarks it stands still.
    std::atomic<uint64_t> now{1000000};

private:
    std::string m_dir;
    std::vector<Group*> m_groups;
};

// Builds a 20 ms PCMU packet: a 12-byte header (version 2, payload type 0, no marker) and 160
// payload bytes. The timestamp advances by 160 per packet, so sequence 3 carries 480. Resizing to
// the same length reuses the vector's storage, so calls after the first add nothing to the
// allocation counts.
void g711(uint32_t ssrc, uint16_t sequence, std::vector<uint8_t>& out)
{
    out.resize(12 + kG711Bytes);
    out[0] = 0x80;
    out[1] = 0;
    RtpUtils::writeU16(&out[2], sequence);
    RtpUtils::writeU32(&out[4], static_cast<uint32_t>(sequence) * kG711Bytes);
    RtpUtils::writeU32(&out[8], ssrc);
    for (size_t i = 0; i < kG711Bytes; ++i)
    {
        // The sample index runs on across packets, so the tone has no jump between them: sequence
        // 1 ends at index 319 and sequence 2 starts at 320.
        out[12 + i] = linear2ulaw(static_cast<int>(8000.0 * std::sin(static_cast<double>(sequence * kG711Bytes + i))));
    }
}

// Keeps one packet in flight: each iteration sends to the source group and waits until the
// target's datagram reaches the reader, so the time is a full one-way latency.
void BM_BridgedPacketToWire(benchmark::State& state)
{
    Bench bench;
    Socket sender;
    Socket reader;
    const int sourcePort = freePort();
    Group* source = bench.add("source", 0, 1, sourcePort, freePort(), true);
    Group* target = bench.add("target", 0, 1, freePort(), reader.port(), true);
    bench.onQueue([&] {
        source->addBridgingTarget(target);
        target->addBridgingTarget(source);
    });
    std::vector<uint8_t> datagram;
    std::vector<uint8_t> received(65536);
    // Shared by the warm-up and the timed loop, so that the group sees one continuous stream from
    // SSRC 9.
    uint16_t sequence = 1;
    // Warm: the decoder, the cached output and the pools exist.
    for (int i = 0; i < 64; ++i)
    {
        g711(9, sequence++, datagram);
        sender.sendTo(sourcePort, datagram.data(), datagram.size());
        reader.receive(received.data(), received.size());
    }
    // Taken around the whole loop, so the difference includes allocations made on other threads
    // while the packet travels.
    const uint64_t before = g_allocations.load();
    uint64_t packets = 0;
    uint64_t lost = 0;
    for (auto _ : state)
    {
        g711(9, sequence++, datagram);
        sender.sendTo(sourcePort, datagram.data(), datagram.size());
        // A timeout counts as lost, and its wait of up to a second is part of the timing; look at
        // this counter before trusting an unusually high time.
        lost += reader.receive(received.data(), received.size()) < 0 ? 1 : 0;
        ++packets;
    }
    state.counters["allocs_per_packet"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(packets == 0 ? 1 : packets);
    state.counters["lost"] = static_cast<double>(lost);
}
// The work happens mostly on other threads, so the benchmark thread's own CPU time would miss it.
BENCHMARK(BM_BridgedPacketToWire)->UseRealTime();

// The same packet's work on "engineMainQ" alone: the receive task's body, decode, re-encode and the
// hand-over to the target's socket sender (which sends it on its own thread).
void BM_BridgedPacketTaskBody(benchmark::State& state)
{
    Bench bench;
    Socket reader;
    // The source is not joined because datagrams are handed to it directly; the target is joined
    // so that it has a socket to send from. Nothing reads from the reader socket here, it only
    // gives the target a valid destination.
    Group* source = bench.add("source", 0, 1, freePort(), freePort(), false);
    Group* target = bench.add("target", 0, 1, freePort(), reader.port(), true);
    bench.onQueue([&] { source->addBridgingTarget(target); });
    std::vector<uint8_t> datagram;
    uint16_t sequence = 1;
    uint64_t allocations = 0;
    uint64_t packets = 0;
    // The entire loop is one task, so no queue hand-over is timed per packet, and the timer starts
    // and stops on the executor's thread.
    bench.onQueue([&] {
        for (int i = 0; i < 64; ++i)
        {
            g711(9, sequence++, datagram);
            source->processReceivedDatagram(Group::kMainSocketContext, datagram.data(), datagram.size());
        }
        for (auto _ : state)
        {
            g711(9, sequence++, datagram);
            // Read after the datagram is built, so only processReceivedDatagram is counted; the
            // time, however, includes building it.
            const uint64_t before = g_allocations.load();
            source->processReceivedDatagram(Group::kMainSocketContext, datagram.data(), datagram.size());
            allocations += g_allocations.load() - before;
            ++packets;
        }
    });
    state.counters["allocs_per_packet"] =
        static_cast<double>(allocations) / static_cast<double>(packets == 0 ? 1 : packets);
}
BENCHMARK(BM_BridgedPacketTaskBody);

// Uses the same packet builder and the same poll-based receive as BM_BridgedPacketToWire, so the
// gap between the two is what the groups add.
void BM_BareLoopbackRelay(benchmark::State& state)
{
    Socket sender;
    Socket relay;
    Socket reader;
    std::vector<uint8_t> datagram;
    std::vector<uint8_t> received(65536);
    uint16_t sequence = 1;
    for (auto _ : state)
    {
        g711(9, sequence++, datagram);
        sender.sendTo(relay.port(), datagram.data(), datagram.size());
        const ssize_t n = relay.receive(received.data(), received.size());
        // A timed-out receive gives -1, which would turn into a huge size_t; clamped to 0 it sends
        // an empty datagram and the reader still has something to receive.
        relay.sendTo(reader.port(), received.data(), static_cast<size_t>(std::max<ssize_t>(n, 0)));
        benchmark::DoNotOptimize(reader.receive(received.data(), received.size()));
    }
}
BENCHMARK(BM_BareLoopbackRelay)->UseRealTime();

// N sources, one talker each, all bridged into one PCM target (not joined: its packets are built and
// released). Each iteration is two ticks (20 ms); a packet per talker is delivered outside the timing.
void BM_MixIntoOne(benchmark::State& state)
{
    const int sources = static_cast<int>(state.range(0));
    Bench bench;
    Group* target = bench.add("target", 2, 5, 0, 0, false);
    std::vector<Group*> groups;
    for (int i = 0; i < sources; ++i)
    {
        groups.push_back(bench.add("s" + std::to_string(i), 2, 5, 0, 0, false));
    }
    // The target goes last so that groups[i] is talker i for every i below sources, which deliver
    // relies on.
    groups.push_back(target);
    bench.onQueue([&] {
        for (Group* group : groups)
        {
            if (group != target)
            {
                group->addBridgingTarget(target);
                target->addBridgingTarget(group);
            }
        }
    });
    // A header plus two stereo 10 ms blocks of 16-bit samples: 12 + 2 * 320 * 2 = 1292 bytes. One
    // packet thus holds the audio for the two ticks that follow it.
    std::vector<uint8_t> datagram(12 + 2 * kBlock * 2, 0);
    uint16_t sequence = 1;
    uint64_t tickCount = 0;
    const auto deliver = [&] {
        for (int i = 0; i < sources; ++i)
        {
            datagram[0] = 0x80;
            datagram[1] = 99;
            RtpUtils::writeU16(&datagram[2], sequence);
            // The timestamp counts sample frames, not single samples: 640 samples over 2 channels
            // make 320 per packet.
            RtpUtils::writeU32(&datagram[4], static_cast<uint32_t>(sequence) * 320u);
            RtpUtils::writeU32(&datagram[8], 100u + static_cast<uint32_t>(i));
            // Gives each talker a level that changes from packet to packet. Both bytes of a sample
            // are equal, so byte order does not matter, and the mask keeps samples positive: a
            // fill of 1 gives 0x0101 = 257, and the largest, 0x3F3F, is 16191.
            std::memset(&datagram[12], (sequence + i) & 0x3F, datagram.size() - 12);
            groups[static_cast<size_t>(i)]->processReceivedDatagram(Group::kMainSocketContext, datagram.data(),
                                                                    datagram.size());
        }
        // Advances once per round, not per talker; the talkers share the number and differ by
        // SSRC, 100 + i.
        ++sequence;
    };
    // Stands in for one expiry of the 10 ms timer. The clock moves first, then each pass covers
    // all groups before the next pass begins, and the three passes see the same tickCount.
    const auto tick = [&] {
        bench.now += 10;
        for (Group* g : groups)
        {
            g->onHighResTimerPreTick_Bridging(Group::kBridgingTimerIntervalNs, tickCount);
        }
        for (Group* g : groups)
        {
            g->onHighResTimerTick_Bridging(Group::kBridgingTimerIntervalNs, tickCount);
        }
        for (Group* g : groups)
        {
            g->onHighResTimerPostTick_Bridging(Group::kBridgingTimerIntervalNs, tickCount);
        }
        ++tickCount;
    };
    uint64_t allocations = 0;
    uint64_t ticks = 0;
    bench.onQueue([&] {
        // Warms up with 50 packets per talker and 100 ticks, one second on the groups' clock, in
        // the same delivery pattern as the timed loop.
        for (int i = 0; i < 50; ++i)
        {
            deliver();
            tick();
            tick();
        }
        for (auto _ : state)
        {
            // Receiving and decoding stay out of the time, and out of the allocation count too,
            // since the counter is read after deliver.
            state.PauseTiming();
            deliver();
            state.ResumeTiming();
            const uint64_t before = g_allocations.load();
            tick();
            tick();
            allocations += g_allocations.load() - before;
            ticks += 2;
        }
    });
    state.counters["allocs_per_tick"] = static_cast<double>(allocations) / static_cast<double>(ticks == 0 ? 1 : ticks);
}
// The argument is the number of talkers. The reported time covers two ticks, while allocs_per_tick
// is already divided down to one.
BENCHMARK(BM_MixIntoOne)->Arg(1)->Arg(10)->Arg(100);

// The same number of 10 ms blocks summed with saturation into one accumulator, two ticks per iteration.
void BM_BareSaturatingSum(benchmark::State& state)
{
    const int sources = static_cast<int>(state.range(0));
    std::vector<std::vector<short>> blocks(static_cast<size_t>(sources), std::vector<short>(kBlock));
    for (int i = 0; i < sources; ++i)
    {
        // Constant blocks of 1000, 1001 and so on. The first 32 add up to 32496, which still fits
        // a short, and the 33rd reaches 33528 and is clamped, so only the run with 100 sources
        // saturates.
        std::fill(blocks[static_cast<size_t>(i)].begin(), blocks[static_cast<size_t>(i)].end(),
                  static_cast<short>(1000 + i));
    }
    std::vector<short> sum(kBlock);
    for (auto _ : state)
    {
        for (int t = 0; t < 2; ++t)
        {
            // The first block is copied rather than added, which also resets the accumulator for
            // each tick; it needs at least one source.
            std::copy(blocks[0].begin(), blocks[0].end(), sum.begin());
            for (int i = 1; i < sources; ++i)
            {
                const short* in = blocks[static_cast<size_t>(i)].data();
                for (size_t k = 0; k < kBlock; ++k)
                {
                    // The sum is formed as an int, where two shorts cannot overflow, and is
                    // narrowed only after the clamp.
                    const int v = sum[k] + in[k];
                    sum[k] = static_cast<short>(std::clamp(v, -32768, 32767));
                }
            }
            // Marks the result as used, so the compiler cannot drop the summing.
            benchmark::DoNotOptimize(sum.data());
        }
    }
}
BENCHMARK(BM_BareSaturatingSum)->Arg(1)->Arg(10)->Arg(100);

} // namespace

BENCHMARK_MAIN();
