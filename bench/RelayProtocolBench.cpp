// Relay messages: composing op 9 with 160 bytes (the voice path) and op 1, and parsing op 16 and
// reading its keys, each beside a memcpy of the same bytes; then 172-byte messages through the TLS
// writer against a bare SSL_write loop on the same loopback connection, in windows of the same size.
// operator new is replaced to count allocations of the warm op 9 path.
#include "CountingAllocator.h"
#include "net/IReferencedBufferQueue.h"
#include "net/relay/ProtocolUtils.h"
#include "net/relay/TcpSslSocketWriter.h"
#include "runtime/BufferPool.h"
#include "runtime/NetUtils.h"
#include "runtime/Platform.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <new>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
// Takes a message and lets it go at once, so the buffer goes back to the pool.
class DiscardingQueue : public IReferencedBufferQueue
{
public:
    // Keeps neither the pointer nor a reference, so no message stays in use because of this queue.
    void enqueue(ReferencedBuffer*) override
    {}
    bool isQueueEmpty() override
    {
        return true;
    }
};

// Static storage, so it starts as zeros. The op 9 benchmark and its memcpy partner both read this
// array, which keeps their payloads identical.
uint8_t g_voice[160];

// The message is built and destroyed inside the loop, so the time covers its whole life and not
// just the send call.
void BM_ComposeOp9Voice(benchmark::State& state)
{
    BufferPool pool;
    DiscardingQueue queue;
    // Sixteen sends before the counter is read keep first-use allocations, such as those that fill
    // the pool, out of the result.
    for (int warm = 0; warm < 16; ++warm)
    {
        ProtocolUtils::OutboundMessage message(&pool, ProtocolUtils::forwardStreamMessage, &queue);
        message.send(0, g_voice, sizeof(g_voice), 0x0102);
    }
    const uint64_t before = g_allocations.load();
    for (auto _ : state)
    {
        ProtocolUtils::OutboundMessage message(&pool, ProtocolUtils::forwardStreamMessage, &queue);
        benchmark::DoNotOptimize(message.send(0, g_voice, sizeof(g_voice), 0x0102));
    }
    // The divisor is at least 1, so a run without iterations can't divide by zero. Three
    // allocations over 1000 iterations would show as 0.003, so even a rare allocation is visible
    // as a fraction.
    state.counters["allocs_per_message"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                           static_cast<double>(std::max<int64_t>(1, state.iterations())));
}

void BM_MemcpyOp9Bytes(benchmark::State& state)
{
    // Twelve bytes of header and 160 of voice make 172. The copy starts at offset 12, so the
    // baseline prices the payload alone.
    uint8_t target[172];
    for (auto _ : state)
    {
        std::memcpy(target + 12, g_voice, sizeof(g_voice));
        // Nothing reads the target afterwards. Without these two calls the compiler could drop the
        // copy and time an empty loop.
        benchmark::DoNotOptimize(target);
        benchmark::ClobberMemory();
    }
}

// Puts the twelve keys of the op 1 body, and has to run before send. The numbers are spelled as
// uint64_t so that the choice of put overload doesn't hang on the type of a bare literal.
void fillRegister(ProtocolUtils::OutboundMessage& message)
{
    message.put("leafId", "{6f9619ff-8b86-d011-b42d-00c04fc964ff}");
    message.put("deviceId", "device-1");
    message.put("nodeId", "{00000000-0000-0000-0000-000000000001}");
    message.put("missionId", "{11111111-2222-3333-4444-555555555555}");
    message.put("streamId", "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}");
    message.put("clientToken", uint64_t{0x1234});
    message.put("multicastReflectRxAddress", "239.1.2.3");
    message.put("multicastReflectRxPort", uint64_t{5000});
    message.put("multicastReflectTxAddress", "239.1.2.3");
    message.put("multicastReflectTxPort", uint64_t{5000});
    message.put("forwardToUnicastMesh", false);
    message.put("securityLevel", uint64_t{2});
}

constexpr size_t kOp1Bytes = 10 + 377;

void BM_ComposeOp1(benchmark::State& state)
{
    BufferPool pool;
    DiscardingQueue queue;
    // Construction, the twelve puts and the send are all timed, so this measures building the body
    // as well as framing it.
    for (auto _ : state)
    {
        ProtocolUtils::OutboundMessage message(&pool, ProtocolUtils::registerStream, &queue);
        fillRegister(message);
        // No binary payload is passed: what this message carries comes from the keys put just
        // before.
        benchmark::DoNotOptimize(message.send(1, nullptr, 0, 0));
    }
}

void BM_MemcpyOp1Bytes(benchmark::State& state)
{
    // Both vectors are allocated before the loop, which leaves only the copy to be timed.
    std::vector<uint8_t> source(kOp1Bytes, 'x');
    std::vector<uint8_t> target(kOp1Bytes);
    for (auto _ : state)
    {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
}

// Builds the frame by hand: op at offset 2, length at offset 8, JSON from offset 10. The vector
// starts zeroed, so the bytes that are not set here stay 0.
std::vector<uint8_t> op16Message()
{
    // The lastCtr value is above 2147483647, so it fits an unsigned 32-bit integer but not a
    // signed one. The other numbers fit in 16 bits, which is why the parsing loop reads them into
    // a uint16_t.
    const std::string json = "{\"address\":\"relay.example\",\"bytesInIvField\":16,\"cryptoType\":2,"
                             "\"keepaliveIntervalSecs\":15,\"lastCtr\":4000000000,\"port\":7443,\"sessionId\":77,"
                             "\"streamingPwd\":\"secret-password\"}";
    std::vector<uint8_t> bytes(10 + json.size());
    bytes[0] = 1;
    const uint16_t op = 16;
    // The length counts the JSON only, not the 10 bytes before it: 170 here, in a frame of 180.
    // The cast loses nothing as long as the text stays below 65536 bytes.
    const uint16_t length = static_cast<uint16_t>(json.size());
    std::memcpy(bytes.data() + 2, &op, 2);
    std::memcpy(bytes.data() + 8, &length, 2);
    std::memcpy(bytes.data() + 10, json.data(), json.size());
    return bytes;
}

void BM_ParseOp16(benchmark::State& state)
{
    BufferPool pool;
    const std::vector<uint8_t> bytes = op16Message();
    // One buffer serves all iterations, so its allocation is not timed. The message object is new
    // each time and carries no parsed state over from the last round.
    ReferencedBuffer* buffer = pool.allocate(bytes.data(), bytes.size());
    for (auto _ : state)
    {
        ProtocolUtils::InboundMessage message(buffer);
        uint16_t u16 = 0;
        uint32_t u32 = 0;
        std::string text;
        bool ok = message.parse();
        for (const char* key : {"cryptoType", "sessionId", "keepaliveIntervalSecs", "port", "bytesInIvField"})
        {
            // The &= operator does not short-circuit, so every key is looked up even after a
            // failed one and the amount of work stays the same.
            ok &= message.get(key, u16);
        }
        ok &= message.get("lastCtr", u32);
        ok &= message.get("address", text);
        ok &= message.get("streamingPwd", text);
        benchmark::DoNotOptimize(ok);
    }
    // Gives back the reference that came with allocate, while the pool is still alive and after
    // the last message has been destroyed.
    buffer->__release_a_reference();
}

void BM_MemcpyOp16Bytes(benchmark::State& state)
{
    const std::vector<uint8_t> source = op16Message();
    std::vector<uint8_t> target(source.size());
    for (auto _ : state)
    {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
}

// One TLS connection on loopback; the server reads and counts bytes on its own thread.
class Connection
{
public:
    // Sets up in a fixed order: certificate, contexts, TCP connection, TLS handshake, then the
    // reader thread. Each stage uses what the one before it made.
    Connection()
    {
        PlatformInit();
        key = EVP_EC_gen("P-256");
        certificate = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
        X509_set_pubkey(certificate, key);
        // The certificate names itself as issuer and is signed with its own key, so it is
        // self-signed. Signing comes last because the signature covers the fields set above.
        X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
        X509_sign(certificate, key, EVP_sha256());
        serverCtx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(serverCtx, certificate);
        SSL_CTX_use_PrivateKey(serverCtx, key);
        clientCtx = SSL_CTX_new(TLS_client_method());

        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_storage address{};
        // Port 0 lets the kernel choose a free port. getsockname then reads the chosen port back
        // into the address that connect uses.
        Utils::makeIpDestination("127.0.0.1", 0, &address, 0);
        socklen_t length = sizeof(sockaddr_in);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        // A blocking connect on loopback completes against the listen backlog, so one thread can
        // call connect first and accept afterwards.
        clientFd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(clientFd, reinterpret_cast<sockaddr*>(&address), length);
        serverFd = ::accept(listener, nullptr, nullptr);
        ::close(listener);

        server = SSL_new(serverCtx);
        SSL_set_fd(server, serverFd);
        client = SSL_new(clientCtx);
        SSL_set_fd(client, clientFd);
        // Each side of the handshake waits for the other's messages, so on blocking sockets the
        // two calls need two threads.
        std::thread accepting([this] { SSL_accept(server); });
        SSL_connect(client);
        accepting.join();
        // Only now, because SSL_connect on a non-blocking socket could return before the handshake
        // is done. The server socket stays blocking, so the reader sleeps in SSL_read.
        Utils::setSocketBlockingEnabled(clientFd, false);
        reader = std::thread([this] {
            uint8_t scratch[16384];
            for (;;)
            {
                const int got = SSL_read(server, scratch, sizeof(scratch));
                if (got <= 0)
                {
                    return;
                }
                // The release here pairs with the acquire load in waitForBytes.
                received.fetch_add(static_cast<uint64_t>(got), std::memory_order_release);
            }
        });
    }
    // The shutdown makes the reader's SSL_read return, which lets join finish. Only then can the
    // server's SSL object be freed, since the reader uses it until it exits. SSL_set_fd leaves the
    // descriptors to the caller, hence the explicit closes.
    ~Connection()
    {
        ::shutdown(clientFd, SHUT_RDWR);
        reader.join();
        SSL_free(client);
        SSL_free(server);
        ::close(clientFd);
        ::close(serverFd);
        SSL_CTX_free(clientCtx);
        SSL_CTX_free(serverCtx);
        X509_free(certificate);
        EVP_PKEY_free(key);
        PlatformDeinit();
    }
    // Waits until the running total reaches the target, and returns false after about five seconds
    // without it, so lost bytes end a benchmark instead of hanging it.
    bool waitForBytes(uint64_t target)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (received.load(std::memory_order_acquire) < target)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }

    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    SSL_CTX* serverCtx = nullptr;
    SSL_CTX* clientCtx = nullptr;
    SSL* server = nullptr;
    SSL* client = nullptr;
    int clientFd = -1;
    int serverFd = -1;
    std::thread reader;
    // Counts decrypted bytes over the whole life of the connection and is not reset, so each
    // benchmark has to add to the value it finds at its start.
    std::atomic<uint64_t> received{0};
};

// Made on first use and kept for the program's life, so both writers share one connection.
Connection& sharedConnection()
{
    // Callers fetch this before their timed loop, so the handshake is not measured.
    static Connection connection;
    return connection;
}
// One window is 64 messages of 172 bytes, 11008 bytes in all.
constexpr int kWindow = 64;
constexpr size_t kMessageBytes = 172;

void BM_BareSslWrite(benchmark::State& state)
{
    Connection& connection = sharedConnection();
    uint8_t message[kMessageBytes] = {1};
    uint64_t target = connection.received.load();
    for (auto _ : state)
    {
        for (int i = 0; i < kWindow; ++i)
        {
            for (;;)
            {
                // The client socket is non-blocking, so a full send buffer makes this fail. The
                // retry passes the same buffer and length, as OpenSSL expects for a repeated
                // write.
                const int result = SSL_write(connection.client, message, sizeof(message));
                if (result > 0)
                {
                    break;
                }
                pollfd entry{connection.clientFd, POLLOUT, 0};
                ::poll(&entry, 1, 100);
            }
        }
        // Waiting after each window keeps at most 11008 bytes under way and makes the time include
        // delivery, not just the handing over of bytes.
        target += kWindow * kMessageBytes;
        if (!connection.waitForBytes(target))
        {
            state.SkipWithError("bytes lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kWindow);
}

void BM_TcpSslSocketWriter(benchmark::State& state)
{
    Connection& connection = sharedConnection();
    BufferPool pool;
    TcpSslSocketWriter writer;
    writer.start(connection.client);
    // Twelve bytes less than a message, since composing adds them back: 160 become 172, the size
    // the bare loop writes.
    uint8_t voice[kMessageBytes - 12] = {};
    uint64_t target = connection.received.load();
    for (auto _ : state)
    {
        for (int i = 0; i < kWindow; ++i)
        {
            ProtocolUtils::OutboundMessage message(&pool, ProtocolUtils::forwardStreamMessage, &writer);
            message.send(0, voice, sizeof(voice), 1);
        }
        target += kWindow * kMessageBytes;
        if (!connection.waitForBytes(target))
        {
            state.SkipWithError("bytes lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kWindow);
    // The skip path gets here too, because its break leaves only the loop. The writer is stopped
    // before the pool behind its messages goes away.
    writer.stop();
}
} // namespace

BENCHMARK(BM_ComposeOp9Voice);
BENCHMARK(BM_MemcpyOp9Bytes);
BENCHMARK(BM_ComposeOp1);
BENCHMARK(BM_MemcpyOp1Bytes);
BENCHMARK(BM_ParseOp16);
BENCHMARK(BM_MemcpyOp16Bytes);
// Part of the work runs on other threads, so the CPU time of the calling thread alone would
// understate it.
BENCHMARK(BM_BareSslWrite)->UseRealTime();
BENCHMARK(BM_TcpSslSocketWriter)->UseRealTime();

BENCHMARK_MAIN();
