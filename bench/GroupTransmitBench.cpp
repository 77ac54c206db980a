// The outbound media path of a transmitting audio group, per 20 ms G.711 frame (160-byte payload, encode
// excluded): onEncodedAudioCaptured to a loopback socket drained by a reader, against building the same
// pooled packet alone (buildVocadeHeader, buildSkeleton, buildHeader); again encrypted, against the
// builder plus the transformer. Heap allocations per packet once warm are counted by CountingAllocator.h.
// A second part times a transmission request to its first datagram on the wire, with the microphone cold
// and warm and smoothing on and off.
#include "CountingAllocator.h"
#include "support/TestCertificates.h"

#include "engine/Engine.h"
#include "media/Group.h"
#include "media/RtpPacket.h"
#include "media/RtpPayloadManager.h"
#include "media/RtpUtils.h"
#include "runtime/TaskExecutor.h"
#include "security/KeyDerivation.h"
#include "security/Transformer.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

constexpr const char* kPassword = "00112233445566778899aabbccddeeff";
constexpr int kWindow = 32;
uint8_t g_payload[160];

// A loopback socket and a thread counting what reaches it.
class Reader
{
public:
    // Binds to port 0 on loopback, so the system picks a free port, then reads the chosen number
    // back with getsockname. The thread starts last, when the socket is ready and the members are
    // initialised.
    Reader()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            uint8_t buffer[2048];
            while (!m_stop.load())
            {
                // The 20 ms timeout bounds how long the thread can sleep without looking at
                // m_stop, so the destructor's join returns soon even when no datagrams arrive.
                pollfd p{m_fd, POLLIN, 0};
                if (::poll(&p, 1, 20) > 0 && ::recv(m_fd, buffer, sizeof(buffer), 0) > 0)
                {
                    // The arrival is stored before the count that announces it is released, so a
                    // waiter that sees the count also sees this datagram's time. Only this thread
                    // writes the count.
                    const uint64_t n = count.load(std::memory_order_relaxed) + 1;
                    // The arrivals form a ring indexed by datagram number: number 1 goes to slot
                    // 1, 256 to slot 0, and 257 overwrites slot 1.
                    m_arrivals[n % kArrivals].store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                                    std::memory_order_relaxed);
                    count.store(n, std::memory_order_release);
                }
            }
        });
    }
    ~Reader()
    {
        // The flag, the join and the close must come in this order, so that the thread never polls
        // a descriptor that has been closed or reused.
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    int port() const
    {
        return m_port;
    }
    // The target is a total since construction, not a number of further datagrams, so callers keep
    // a running sum. It spins with yield rather than sleeping, to notice the arrival quickly, and
    // returns false once limitMs has passed with the count still short.
    bool waitFor(uint64_t target, int limitMs = 1000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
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

    // The arrival of datagram number n (from 1) once waitFor(n) succeeded, while fewer than kArrivals
    // datagrams have come since.
    std::chrono::steady_clock::time_point arrivalOf(uint64_t n) const
    {
        // A relaxed load is enough here, because the acquire load in waitFor pairs with the
        // release store of the count, which follows the store of this time.
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(m_arrivals[n % kArrivals].load(std::memory_order_relaxed)));
    }

    std::atomic<uint64_t> count{0};

private:
    static constexpr size_t kArrivals = 256;
    std::atomic<int64_t> m_arrivals[kArrivals] = {};
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

int freePort()
{
    // The probe closes its socket when it goes out of scope, after the port number has been read,
    // which leaves the port free for a group to bind as its receive port.
    Reader probe;
    return probe.port();
}

Engine& engine()
{
    // One engine serves the benchmarks of this program. It is built and started on the first call
    // and is never deleted, so groups can keep pointing at it until the process ends.
    static Engine* instance = [] {
        auto* e = new Engine();
        e->performInitialization();
        char pattern[] = "/tmp/vocade-tx-bench-XXXXXX";
        // mkdtemp replaces the X characters in pattern itself, so dir points into that local array
        // and has to be copied into the policy before the lambda returns. On failure it is null
        // and /tmp is used instead.
        const char* dir = mkdtemp(pattern);
        const std::string policy = std::string("{\"dataDirectory\":\"") + (dir != nullptr ? dir : "/tmp") +
                                   "\",\"networking\":{\"defaultNic\":\"lo\"},"
                                   "\"security\":{\"certificate\":" +
                                   TestCertificates::leafPairJson() +
                                   "},"
                                   "\"timelines\":{\"enabled\":false},\"database\":{\"type\":0},"
                                   "\"internals\":{\"housekeeperIntervalMs\":3600000,\"watchdog\":{\"enabled\":"
                                   "false},\"delayedMicrophoneClosureSecs\":0}}";
        e->setPolicy(policy.c_str());
        e->setUserIdentity("{\"nodeId\":\"{0f8c4a6e-1b2d-4e5f-8a9b-0c1d2e3f4a5b}\"}");
        e->start();
        return e;
    }();
    return *instance;
}

// Runs the work on the engine's executor and returns when it is done, which is why callers can
// capture their locals by reference.
void onQueue(const std::function<void()>& work)
{
    engine().getTaskExecutor()->submitAndWait("bench", work);
}

// A joined audio group on G.711 sending to the port.
Group* makeGroup(const std::string& id, int txPort, bool encrypted, bool smoothing)
{
    std::string document =
        "{\"type\":1,\"id\":\"" + id +
        "\",\"interfaceName\":\"lo\",\"rx\":{\"address\":\"127.0.0.1\",\"port\":" + std::to_string(freePort()) +
        "},\"tx\":{\"address\":\"127.0.0.1\",\"port\":" + std::to_string(txPort) +
        "},\"audio\":{\"enabled\":true,\"inputId\":1,\"outputId\":2},\"alias\":\"bench\","
        "\"txAudio\":{\"encoder\":1,\"framingMs\":20,\"enableSmoothing\":" +
        (smoothing ? "true" : "false") + "},\"timeline\":{\"enabled\":false}";
    if (encrypted)
    {
        document += std::string(",\"cryptoPassword\":\"") + kPassword + "\"";
    }
    document += "}";
    ConfigurationObjects::Group configuration;
    configuration.deserialize(document.c_str());
    // The document carries just the encoder number, so the matching key is looked up and set by
    // hand before the configuration reaches the group.
    configuration.txAudio.encoderKey = engine().getRtpPayloadManager()->determineKey(configuration.txAudio.encoder, "");
    auto* group = new Group();
    group->__add_a_reference();
    group->setEngine(&engine());
    group->setTaskExecutor(engine().getTaskExecutor());
    group->setKey(id);
    // Configuring, registering and joining happen in one task on the group's own queue, so no
    // other task on that queue sees the group half set up.
    onQueue([&] {
        group->configure(&configuration, nullptr);
        engine().testRegisterGroup(group);
        group->join();
    });
    // Waits for the connection for up to 1000 rounds of at least 1 ms. The empty task lets work
    // already queued run before the next check. The group is returned even if it never connected.
    for (int i = 0; i < 1000 && !group->isConnected(); ++i)
    {
        onQueue([] {});
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return group;
}

void sendPath(benchmark::State& state, bool encrypted)
{
    Reader reader;
    Group* group = makeGroup(encrypted ? "enc" : "plain", reader.port(), encrypted, false);
    // Transmission is begun as usual, then the group is unsubscribed from its microphone, so that
    // captured audio doesn't add datagrams to those fed by hand. The reader's count would
    // otherwise run ahead of sent.
    onQueue([&] {
        group->beginTxAdvanced("{\"alias\":\"bench\",\"priority\":1}");
        engine().unsubscribeFromAudioInput(group->getAudioInput(), group);
        group->onAudioCaptureProvidedInfo(0, 8, 20, 0, 0);
    });
    uint64_t sent = 0;
    // Warm the pools, the socket queue and the packets' buffers.
    for (int i = 0; i < 4 * kWindow; ++i)
    {
        // The 4 * 32 = 128 warm-up frames go one at a time, each awaited before the next, and they
        // travel through the queue, unlike the measured ones.
        onQueue([&] {
            group->onEncodedAudioCaptured(g_payload, sizeof(g_payload), 160, AudioUtils::Vad::VadResult_t::vrNotUsed);
        });
        reader.waitFor(++sent);
    }
    uint64_t allocationsBefore = g_allocations.load();
    uint64_t packets = 0;
    for (auto _ : state)
    {
        // The group runs on "engineMainQ"; here nothing else uses it, so its frames are fed directly.
        for (int i = 0; i < kWindow; ++i)
        {
            group->onEncodedAudioCaptured(g_payload, sizeof(g_payload), 160, AudioUtils::Vad::VadResult_t::vrNotUsed);
        }
        // sent is cumulative, as waitFor expects: after 128 warm-up frames the first iteration
        // waits for 160 and the second for 192. Waiting after each window keeps at most 32
        // datagrams outstanding, so the socket's buffer is not flooded.
        sent += kWindow;
        packets += kWindow;
        // A lost datagram would leave the count short for good, so a wait that times out ends the
        // run instead of stalling each later iteration.
        if (!reader.waitFor(sent))
        {
            state.SkipWithError("datagrams lost");
            break;
        }
    }
    const uint64_t allocations = g_allocations.load() - allocationsBefore;
    state.counters["allocs_per_packet"] = packets > 0 ? static_cast<double>(allocations) / packets : 0;
    state.SetItemsProcessed(static_cast<int64_t>(packets));
    // The transmission is ended before the group leaves, both in one task on its queue.
    onQueue([&] {
        group->endTx(2);
        group->leave(false);
    });
}

void builderOnly(benchmark::State& state, bool encrypted)
{
    std::unique_ptr<uint8_t[]> key;
    Crypto::aesKeyFromPasswordhexString(kPassword, key);
    // The encryptor and the scratch buffer are made once, outside the timed loop, so the encrypted
    // figure holds the cost per packet and not the setup.
    auto encryptor = Crypto::newEncryptor(Crypto::Transformer::aAes256Cbc, key.get(), 256);
    SmartBuffer<uint8_t> scratch;
    _VocadeAlias_t alias;
    // The alias field is padded with spaces to its full width, and the name is copied over the
    // start without a terminating zero.
    std::memset(alias.text, ' ', sizeof(alias.text));
    std::memcpy(alias.text, "bench", 5);
    uint8_t extension[48];
    uint16_t sequence = 1;
    uint64_t packets = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < kWindow; ++i)
        {
            RtpPacket* packet = engine().allocateRtpPacket();
            const size_t length =
                RtpUtils::buildVocadeHeader(0, 1, RtpUtils::kMaskAlias, extension, &alias, nullptr, 0, 0);
            packet->buildSkeleton(extension, length, g_payload, sizeof(g_payload));
            // The timestamp advances by 160 samples per frame, so sequence 3 carries 480. As
            // sequence has 16 bits, it wraps from 65535 to 0 and the timestamp falls back with it.
            packet->buildHeader(0, false, 1234, sequence, 160u * sequence, extension, length,
                                RtpUtils::kTalkerHeaderProfile);
            ++sequence;
            if (encrypted)
            {
                // Encryption comes last, when payload and header are in place; the scratch buffer
                // is shared by successive packets.
                packet->encrypt(encryptor.get(), &scratch);
            }
            benchmark::DoNotOptimize(packet->getBuffer());
            // Releasing within the loop lets the pool hand packets out again, so a long run
            // doesn't keep taking new ones.
            packet->release();
        }
        packets += kWindow;
    }
    state.SetItemsProcessed(static_cast<int64_t>(packets));
}

void BM_GroupSendPath(benchmark::State& state)
{
    sendPath(state, false);
}
void BM_BuilderAlone(benchmark::State& state)
{
    builderOnly(state, false);
}
void BM_GroupSendPathEncrypted(benchmark::State& state)
{
    sendPath(state, true);
}
void BM_BuilderAndTransformer(benchmark::State& state)
{
    builderOnly(state, true);
}
BENCHMARK(BM_GroupSendPath);
BENCHMARK(BM_BuilderAlone);
BENCHMARK(BM_GroupSendPathEncrypted);
BENCHMARK(BM_BuilderAndTransformer);

// From the request to the first datagram on the wire, over the virtual microphone (50 ms buffers);
// range(0): 1 warm microphone (another group keeps it open), range(1): 1 smoothing on.
void BM_RequestToFirstDatagram(benchmark::State& state)
{
    const bool warm = state.range(0) != 0;
    const bool smoothing = state.range(1) != 0;
    Reader reader;
    // Static because the library calls this function once or more for each argument pair; the
    // growing number gives each call's groups ids of their own.
    static int n = 0;
    Group* group = makeGroup("first" + std::to_string(++n), reader.port(), false, smoothing);
    Reader otherReader;
    Group* keeper = nullptr;
    if (warm)
    {
        // The keeper sends to a separate reader, so its steady stream is not mistaken for the
        // measured group's first datagram.
        keeper = makeGroup("keeper" + std::to_string(n), otherReader.port(), false, false);
        onQueue([&] { keeper->beginTxAdvanced("{}"); });
        // The first datagram shows that the microphone is delivering, so the timed requests start
        // with it already open.
        otherReader.waitFor(1, 2000);
    }
    double totalMs = 0;
    int runs = 0;
    for (auto _ : state)
    {
        // Read while the group is idle, so the next arrival is the one wanted: with 7 datagrams
        // counted so far, the run waits for number 8 and takes its time.
        const uint64_t before = reader.count.load();
        const auto start = std::chrono::steady_clock::now();
        onQueue([&] { group->beginTxAdvanced("{}"); });
        if (!reader.waitFor(before + 1, 2000))
        {
            state.SkipWithError("nothing sent");
            break;
        }
        // Uses the time stamped by the reader's thread, so a delay in waking this one isn't added
        // to the result.
        const auto arrived = reader.arrivalOf(before + 1);
        const double ms = std::chrono::duration<double, std::milli>(arrived - start).count();
        // Manual timing expects seconds: 45 ms is reported as 0.045. The pause and the end of
        // transmission below therefore stay out of the result.
        state.SetIterationTime(ms / 1000.0);
        totalMs += ms;
        ++runs;
        onQueue([&] { group->endTx(2); });
        // Gives trailing datagrams time to arrive before the next run reads the count. It spans
        // more than two of the 50 ms microphone buffers.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
    state.counters["ms"] = runs > 0 ? totalMs / runs : 0;
    // The mean as a multiple of the 20 ms frame, so 50 ms gives 2.5.
    state.counters["x_framing"] = runs > 0 ? totalMs / runs / 20.0 : 0;
    onQueue([&] {
        group->leave(false);
        if (keeper != nullptr)
        {
            keeper->endTx(2);
            keeper->leave(false);
        }
    });
}
BENCHMARK(BM_RequestToFirstDatagram)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
