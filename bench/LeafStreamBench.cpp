// Stream data through the relay link: 172-byte voice packets handed to sendStreamBlob, over TLS and
// over the UDP side channel, each against its plain baseline in the same run: a bare SSL_write of the
// same op 9 message on a TLS connection of its own, and a bare send of the same sealed datagram on a
// connected UDP socket. Every sample is a batch of packets ending when the link's queues are empty.
// Ratios and allocations per packet (operator new, counted once warm) are printed at the end.
#include "net/relay/Leaf.h"
#include "net/relay/SharedKeyUdpStreamer.h"
#include "runtime/BufferPool.h"
#include "runtime/ReferencedBuffer.h"
#include "support/RelayStandIn.h"
#include "support/SideChannelPeer.h"
#include "support/TestCertificates.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <new>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
// Opened only around the counted batches in runLeaf. Both atomics are constant-initialized, so
// operator new can read them even during the start-up of other static objects.
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
// Set by runLeaf on the thread that calls sendStreamBlob, which lets countedThread() accept that
// thread without looking up its name.
thread_local bool t_benchThread = false;

// Only the link's own work counts: the calling thread and the link's threads, not the stand-in's
// threads (which share the process).
bool countedThread()
{
    if (t_benchThread)
    {
        return true;
    }
    // Linux limits thread names to 16 bytes including the terminator, so this buffer holds any of
    // them. The match below is by exact name: renaming one of the link's threads would silently
    // drop its allocations from the count.
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0)
    {
        return false;
    }
    return std::strcmp(name, "leafQ") == 0 || std::strcmp(name, "tcpSslWriter") == 0 ||
           std::strcmp(name, "udpSocketSender") == 0;
}
} // namespace

// The replacements below pair malloc with free themselves, which gcc cannot see.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Replaces the global operator for the whole program, and the default array form forwards here
// too. The flag is tested first, so outside the counted batches an allocation costs just one extra
// relaxed load and no name lookup.
void* operator new(size_t size)
{
    if (g_counting.load(std::memory_order_relaxed) && countedThread())
    {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    // malloc(0) may return null, which would look like exhausted memory below, so an empty request
    // asks for one byte.
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr)
    {
        throw std::bad_alloc();
    }
    return memory;
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, size_t) noexcept
{
    std::free(memory);
}

namespace {

constexpr size_t kVoiceBytes = 172;
// Packets per timed sample. Timing a whole batch spreads the cost of reading the clock and of the
// final drain over 64 packets.
constexpr int kBatch = 64;
// Given to the UDP peer in peerOptions() and to the link in the offer; both ends must hold the
// same value, as they must for kSession.
const char* const kPassword = "00112233445566778899AABBCCDDEEFF0123456789abcdef";
constexpr uint16_t kSession = 77;

class QuietOwner : public ILeafNotifications
{
public:
    void onLeafConnecting(Leaf*, void*) override
    {}
    void onLeafPausingConnectionAttempt(Leaf*, void*, uint64_t) override
    {}
    void onLeafConnected(Leaf*, void*) override
    {
        connected = true;
    }
    void onLeafDisconnected(Leaf*, void*) override
    {}
    void onLeafRoundtripReport(Leaf*, void*, uint32_t, uint32_t) override
    {}
    std::atomic<bool> connected{false};
};

// Only the registration matters here. The flag is atomic because the Rig constructor polls it
// while the callback sets it.
class QuietGroup : public IStreamNotifications
{
public:
    void onStreamConnected(Leaf*, uint16_t) override
    {
        registered = true;
    }
    void onStreamDisconnected(Leaf*, uint16_t, DisconnectedReason_t) override
    {}
    void onStreamBlobReceived(Leaf*, uint16_t, uint8_t*, size_t) override
    {}
    std::atomic<bool> registered{false};
};

// Checks up to 10,000 times with a 1 ms sleep between, so it gives up after roughly ten seconds at
// the earliest. A condition that already holds returns without sleeping, and the final check
// decides the result.
template <typename Condition> bool waitUntil(Condition condition)
{
    for (int i = 0; i < 10000 && !condition(); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// Both TLS servers, the link's relay and the one for the bare SSL_write, use the same certificate
// and settings; only the peer option differs.
RelayStandIn::Options serverOptions(bool peer)
{
    RelayStandIn::Options options;
    options.certificatePem = TestCertificates::pki().direct.certificatePem;
    options.keyPem = TestCertificates::pki().direct.keyPem;
    options.peer = peer;
    options.keepReceived = false;
    return options;
}

// A link registered with a stand-in relay, with a confirmed and enabled side channel.
struct Rig
{
    // Brings the link up in dependent steps: configure, register the stream, start, wait for the
    // registration, start the UDP peer, offer it through the relay, and wait for the side channel.
    // A failure is only reported on stderr.
    Rig() : relay(serverOptions(true)), udpPeer(peerOptions())
    {
        ConfigurationObjects::JunctionCluster cluster;
        ConfigurationObjects::Junction entry;
        entry.host.address = "127.0.0.1";
        entry.host.port = relay.port();
        entry.certificate = TestCertificates::pki().leaf.certificatePem;
        entry.certificateKey = TestCertificates::pki().leaf.keyPem;
        entry.verifyPeer = false;
        cluster.junctions = {entry};
        leaf = new Leaf(&owner, nullptr, "device", "node");
        leaf->setAddressResolutionPolicy(4);
        leaf->configure(&cluster);
        ConfigurationObjects::EngineNetworkingJwUdpStreaming udp;
        udp.enabled = true;
        leaf->setUdpStreamingSettings(udp);
        token = leaf->registerStream(&group, "m", "s", nullptr, 0, nullptr, 0, false, 0);
        leaf->start();
        ok = waitUntil([&] { return group.registered.load(); });
        // The chained && skips the later waits once a step has failed, so a broken set-up costs
        // one timeout instead of several. The peer has to be started before the offer below reads
        // its port.
        ok = ok && udpPeer.start();
        // The crypto type, session and password repeat those in peerOptions(); a change on one
        // side has to be made on the other.
        nlohmann::json offer = {{"cryptoType", 1},
                                {"sessionId", kSession},
                                {"lastCtr", 0},
                                {"address", ""},
                                {"keepaliveIntervalSecs", 60},
                                {"port", udpPeer.port()},
                                {"streamingPwd", kPassword},
                                {"bytesInIvField", 0}};
        relay.send(RelayStandIn::frame(16, 0, offer.dump()));
        ok = ok && waitUntil([&] { return leaf->sideChannelEnabledForTesting(); });
        const std::string voice(kVoiceBytes, 'v');
        // One packet buffer is shared by all sends on the link, so filling a payload is not part
        // of any sample.
        buffer = pool.allocate(reinterpret_cast<const uint8_t*>(voice.data()), voice.size());
        if (!ok)
        {
            std::fprintf(stderr, "the relay rig did not come up\n");
        }
    }
    // Static because the constructor's initializer list calls it while the Rig is still being
    // built.
    static SideChannelPeer::Options peerOptions()
    {
        SideChannelPeer::Options options;
        options.password = kPassword;
        options.cryptoType = 1;
        options.sessionId = kSession;
        return options;
    }
    // Everything handed to the link so far has been written.
    void drain()
    {
        leaf->hasSideChannelForTesting();
        // Yields instead of sleeping: this wait lies inside the timed section, where a sleep of
        // even a millisecond would swamp the result for a batch.
        while (!leaf->isOutboundQueueEmpty())
        {
            std::this_thread::yield();
        }
    }

    // The two callback receivers come first, so they exist before the relay and the leaf are
    // created.
    QuietOwner owner;
    QuietGroup group;
    RelayStandIn relay;
    SideChannelPeer udpPeer;
    Leaf* leaf = nullptr;
    uint16_t token = 0;
    BufferPool pool;
    ReferencedBuffer* buffer = nullptr;
    bool ok = false;
};

// Built on first use and shared by both link benchmarks and the bare UDP send. It is not deleted,
// so no Rig destructor runs at exit.
Rig& rig()
{
    static Rig* made = new Rig();
    return *made;
}

// Index 0 is the link over TLS, 1 the bare SSL_write, 2 the link's side channel, 3 the bare UDP
// send. The allocation array uses 0 for TLS and 1 for the side channel.
double g_nanosPerPacket[4] = {};
double g_allocationsPerPacket[2] = {};

void record(benchmark::State& state, int index, double totalNanos)
{
    if (state.iterations() > 0)
    {
        // An iteration is a whole batch: 1,000 iterations are 64,000 packets, so 128 ms in total
        // gives 2,000 ns each. The library may call a benchmark several times while it settles the
        // iteration count, and the last call's value stays.
        g_nanosPerPacket[index] = totalNanos / static_cast<double>(state.iterations() * kBatch);
    }
}

// Runs the same three phases for either transport: an untimed warm-up, the timed batches, then
// separate batches for counting allocations. The preferUdp argument chooses the transport and
// index the slot for the mean.
void runLeaf(benchmark::State& state, bool preferUdp, int index)
{
    Rig& r = rig();
    t_benchThread = true;
    // Warm the pools and queues first.
    for (int i = 0; i < 4 * kBatch; ++i)
    {
        r.leaf->sendStreamBlob(r.token, r.buffer, preferUdp);
    }
    // Waits out the 256 warm-up packets, so that they do not spill into the first sample.
    r.drain();
    double total = 0;
    uint64_t allocations = 0;
    for (auto _ : state)
    {
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i)
        {
            r.leaf->sendStreamBlob(r.token, r.buffer, preferUdp);
        }
        // Inside the timed part on purpose: the sample then covers the link's threads emptying the
        // queues and not just the hand-over by this thread.
        r.drain();
        const auto end = std::chrono::steady_clock::now();
        const double nanos = std::chrono::duration<double, std::nano>(end - begin).count();
        total += nanos;
        state.SetIterationTime(nanos / 1e9);
        if (preferUdp)
        {
            // Called after the clock has stopped, so the peer's clean-up is not charged to the
            // link.
            r.udpPeer.clear();
        }
    }
    record(state, index, total);
    // Allocations are counted in batches of their own, so the counting costs no timed work.
    constexpr int kCountedBatches = 32;
    // The counter is not reset between runs, so only the difference from this value belongs to
    // this one.
    const uint64_t before = g_allocations.load();
    g_counting = true;
    for (int batch = 0; batch < kCountedBatches; ++batch)
    {
        for (int i = 0; i < kBatch; ++i)
        {
            r.leaf->sendStreamBlob(r.token, r.buffer, preferUdp);
        }
        // Drained before counting is switched off, so allocations the link's threads make for the
        // last packets are included.
        r.drain();
    }
    g_counting = false;
    allocations = g_allocations.load() - before;
    // 32 batches of 64 are 2,048 packets, so 512 allocations would be reported as 0.250 per
    // packet.
    g_allocationsPerPacket[preferUdp ? 1 : 0] =
        static_cast<double>(allocations) / static_cast<double>(kCountedBatches * kBatch);
    if (preferUdp)
    {
        r.udpPeer.clear();
    }
}

void BM_LeafTls(benchmark::State& state)
{
    runLeaf(state, false, 0);
}
BENCHMARK(BM_LeafTls)->UseManualTime();

// The same op 9 message, written by SSL_write on a TLS connection of its own to a second stand-in.
void BM_BareSslWrite(benchmark::State& state)
{
    static RelayStandIn server(serverOptions(false));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(server.port()));
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1)
    {
        state.SkipWithError("handshake failed");
    }
    // The explicit length 2 is needed because the literal begins with a zero byte and would
    // otherwise give an empty string. The body is 2 + 172 = 174 bytes.
    const std::string message = RelayStandIn::frame(9, 0, std::string("\0\1", 2) + std::string(kVoiceBytes, 'v'));
    double total = 0;
    for (auto _ : state)
    {
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i)
        {
            SSL_write(ssl, message.data(), static_cast<int>(message.size()));
        }
        // No drain is needed here: on this blocking socket SSL_write has passed its data to the
        // kernel by the time it returns.
        const auto end = std::chrono::steady_clock::now();
        const double nanos = std::chrono::duration<double, std::nano>(end - begin).count();
        total += nanos;
        state.SetIterationTime(nanos / 1e9);
    }
    record(state, 1, total);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(context);
    ::close(fd);
}
BENCHMARK(BM_BareSslWrite)->UseManualTime();

void BM_LeafSideChannel(benchmark::State& state)
{
    runLeaf(state, true, 2);
}
BENCHMARK(BM_LeafSideChannel)->UseManualTime();

// The same sealed datagram, sent on a connected UDP socket.
void BM_BareSend(benchmark::State& state)
{
    Rig& r = rig();
    // Spells out the 12 bytes before the voice data. The size entry is 172 + 2 = 174, counting the
    // final pair 0, 1 and the payload, and the whole message is 184 bytes. The size is written
    // into a single byte, so a payload above 253 bytes would not fit this form.
    std::vector<uint8_t> message = {1, 0, 9, 0, 0, 0, 0, 0, static_cast<uint8_t>(kVoiceBytes + 2), 0, 0, 1};
    message.resize(message.size() + kVoiceBytes, 'v');
    // Sealed once, before the timing, so this baseline measures the send call alone, while the
    // link's figure also includes its own work per packet.
    const std::vector<uint8_t> datagram = r.udpPeer.seal(1, 0, kSession, 5, message);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(r.udpPeer.port()));
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    double total = 0;
    for (auto _ : state)
    {
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i)
        {
            (void)!::send(fd, datagram.data(), datagram.size(), 0);
        }
        const auto end = std::chrono::steady_clock::now();
        const double nanos = std::chrono::duration<double, std::nano>(end - begin).count();
        total += nanos;
        state.SetIterationTime(nanos / 1e9);
        r.udpPeer.clear();
    }
    record(state, 3, total);
    ::close(fd);
}
BENCHMARK(BM_BareSend)->UseManualTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Only the two baselines are checked, because they are the divisors. If a filter leaves out a
    // link benchmark, its figures print as zero.
    if (g_nanosPerPacket[1] > 0 && g_nanosPerPacket[3] > 0)
    {
        std::printf("per packet: link TLS %.0f ns, bare SSL_write %.0f ns, ratio %.2f\n", g_nanosPerPacket[0],
                    g_nanosPerPacket[1], g_nanosPerPacket[0] / g_nanosPerPacket[1]);
        std::printf("per packet: link side channel %.0f ns, bare send %.0f ns, ratio %.2f\n", g_nanosPerPacket[2],
                    g_nanosPerPacket[3], g_nanosPerPacket[2] / g_nanosPerPacket[3]);
        std::printf("allocations per packet once warm: TLS %.3f, side channel %.3f\n", g_allocationsPerPacket[0],
                    g_allocationsPerPacket[1]);
    }
    return 0;
}
