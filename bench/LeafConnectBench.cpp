// The relay link's connection set-up: from start to onLeafConnected against a plain TCP connect and
// against a TCP connect plus SSL_connect to the same loopback TLS server, in the same run. The
// ratios are printed at the end.
#include "net/relay/Leaf.h"
#include "runtime/Platform.h"
#include "security/Certificates.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// One identity serves both ends: Server loads it into its TLS context, and the link benchmark
// hands the same pair to the junction as the link's own certificate and key.
struct Identity
{
    std::string certificatePem;
    std::string keyPem;
};

// Builds a fresh P-256 key and a self-signed certificate around it, then returns both as PEM text,
// so nothing has to be read from disk.
Identity makeIdentity()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    // The version field counts from zero, so 2 means an X.509 v3 certificate.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Offsets are seconds from now: valid from an hour ago until an hour ahead, which leaves room
    // for a small clock step but limits a run to an hour.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    // Issuer equal to subject makes the certificate self-signed. The name pointer belongs to the
    // certificate and must not be freed.
    X509_set_issuer_name(certificate, name);
    // The signature covers the fields set above, so signing has to come after the last of them.
    X509_sign(certificate, key, EVP_sha256());
    Identity identity{Crypto::X509_to_PEM(certificate), Crypto::privateKey_to_PEM(key)};
    X509_free(certificate);
    EVP_PKEY_free(key);
    return identity;
}

// Accepts one connection at a time, completes the handshake and reads until the client goes.
class Server
{
public:
    // The listener is bound and listening before the thread starts, so a client may connect as
    // soon as the constructor returns; it waits in the backlog until run() accepts it.
    explicit Server(const Identity& identity)
    {
        m_context = SSL_CTX_new(TLS_server_method());
        Crypto::loadTlsCtxCertificateFromBuffers(m_context, identity.certificatePem, identity.keyPem, nullptr);
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_listener, 64);
        // sin_port was left at zero, so the kernel picks a free port. getsockname reads the chosen
        // one back for the clients.
        socklen_t length = sizeof(address);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_address = address;
        m_thread = std::thread([this] { run(); });
    }
    // The order matters: clear the flag, wake the poll, join, and only then close the listener and
    // free the context, because run() uses both until it returns.
    ~Server()
    {
        m_running = false;
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
        SSL_CTX_free(m_context);
    }
    const sockaddr_in& address() const
    {
        return m_address;
    }

private:
    void run()
    {
        while (m_running)
        {
            // The 50 ms timeout brings the loop back to m_running even when no client comes.
            pollfd entry{m_listener, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0)
            {
                continue;
            }
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0)
            {
                continue;
            }
            SSL* ssl = SSL_new(m_context);
            SSL_set_fd(ssl, fd);
            // The bare TCP benchmark closes its socket without a handshake, so a failed SSL_accept
            // is a normal case here; the connection is then just released.
            if (SSL_accept(ssl) == 1)
            {
                char buffer[256];
                // Returns zero or less once the client closes. Until then this single thread
                // serves nobody else, and later clients wait in the backlog.
                while (SSL_read(ssl, buffer, sizeof(buffer)) > 0)
                {}
            }
            SSL_free(ssl);
            ::close(fd);
        }
    }

    SSL_CTX* m_context = nullptr;
    int m_listener = -1;
    sockaddr_in m_address{};
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};

const Identity& identity()
{
    static const Identity made = makeIdentity();
    return made;
}

Server& server()
{
    static Server running(identity());
    return running;
}

// Returns a blocking socket that the caller must close. The connect completes in the kernel
// through the backlog, so its time does not include the server thread's accept.
int connectTcp()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in& address = server().address();
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    return fd;
}

// Mean time per connection: 0 is bare TCP, 1 is TCP plus SSL_connect, 2 is the link. Zero means
// that the benchmark has not run.
double g_meanNanos[3] = {0, 0, 0};

void record(benchmark::State& state, int index, double totalNanos)
{
    if (state.iterations() > 0)
    {
        g_meanNanos[index] = totalNanos / static_cast<double>(state.iterations());
    }
}

void BM_BareTcpConnect(benchmark::State& state)
{
    // Creates the server, and with it the key and certificate, before the clock runs; otherwise
    // the first sample would pay for them.
    server();
    double total = 0;
    for (auto _ : state)
    {
        const auto begin = std::chrono::steady_clock::now();
        const int fd = connectTcp();
        const auto end = std::chrono::steady_clock::now();
        ::close(fd);
        const double nanos = std::chrono::duration<double, std::nano>(end - begin).count();
        total += nanos;
        // The library expects seconds: 50,000 ns is passed as 0.00005.
        state.SetIterationTime(nanos / 1e9);
    }
    record(state, 0, total);
}
BENCHMARK(BM_BareTcpConnect)->UseManualTime()->Iterations(200);

void BM_TcpAndSslConnect(benchmark::State& state)
{
    server();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // The server's certificate is self-signed, so verification is off, matching verifyPeer = false
    // on the link.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    double total = 0;
    for (auto _ : state)
    {
        const auto begin = std::chrono::steady_clock::now();
        const int fd = connectTcp();
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        const int result = SSL_connect(ssl);
        const auto end = std::chrono::steady_clock::now();
        if (result != 1)
        {
            state.SkipWithError("SSL_connect failed");
        }
        SSL_free(ssl);
        ::close(fd);
        const double nanos = std::chrono::duration<double, std::nano>(end - begin).count();
        total += nanos;
        state.SetIterationTime(nanos / 1e9);
    }
    SSL_CTX_free(context);
    record(state, 1, total);
}
BENCHMARK(BM_TcpAndSslConnect)->UseManualTime()->Iterations(200);

// Turns the link's callback into something the benchmark thread can wait for. The lock guards both
// the flag and the time stamp.
class ConnectedWaiter : public ILeafNotifications
{
public:
    void onLeafConnecting(Leaf*, void*) override
    {}
    void onLeafPausingConnectionAttempt(Leaf*, void*, uint64_t) override
    {}
    void onLeafConnected(Leaf*, void*) override
    {
        std::lock_guard<std::mutex> guard(lock);
        // The time is taken inside the callback, so waking the waiting benchmark thread is not
        // part of the sample.
        connectedAt = std::chrono::steady_clock::now();
        connected = true;
        condition.notify_all();
    }
    void onLeafDisconnected(Leaf*, void*) override
    {}
    void onLeafRoundtripReport(Leaf*, void*, uint32_t, uint32_t) override
    {}

    std::mutex lock;
    std::condition_variable condition;
    bool connected = false;
    std::chrono::steady_clock::time_point connectedAt;
};

void BM_LeafStartToConnected(benchmark::State& state)
{
    // Declared before the leaf, which gets a pointer to it: locals are destroyed in reverse order,
    // so the waiter outlives the leaf.
    ConnectedWaiter waiter;
    ConfigurationObjects::JunctionCluster cluster;
    ConfigurationObjects::Junction entry;
    entry.host.address = "127.0.0.1";
    // The stored port is in network byte order, while the configuration is given the host-order
    // number.
    entry.host.port = ntohs(server().address().sin_port);
    entry.certificate = identity().certificatePem;
    entry.certificateKey = identity().keyPem;
    entry.verifyPeer = false;
    cluster.junctions.push_back(entry);
    Leaf leaf(&waiter, nullptr, "device", "node");
    leaf.setAddressResolutionPolicy(4);
    leaf.configure(&cluster);
    double total = 0;
    for (auto _ : state)
    {
        {
            std::lock_guard<std::mutex> guard(waiter.lock);
            // Must be reset before start(), or the wait below would be satisfied by the previous
            // iteration's connection.
            waiter.connected = false;
        }
        const auto begin = std::chrono::steady_clock::now();
        leaf.start();
        std::unique_lock<std::mutex> guard(waiter.lock);
        // The predicate is checked under the lock, so a callback that fires before the wait begins
        // is not missed.
        waiter.condition.wait(guard, [&] { return waiter.connected; });
        const double nanos = std::chrono::duration<double, std::nano>(waiter.connectedAt - begin).count();
        // Released before stop(), so that a callback needing the lock cannot be held up by this
        // thread while the link stops.
        guard.unlock();
        leaf.stop();
        total += nanos;
        state.SetIterationTime(nanos / 1e9);
    }
    record(state, 2, total);
}
BENCHMARK(BM_LeafStartToConnected)->UseManualTime()->Iterations(200);

} // namespace

int main(int argc, char** argv)
{
    PlatformInit();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A benchmark filter can leave some means at zero; the ratios need all three, and the check
    // also keeps the divisions away from zero.
    if (g_meanNanos[0] > 0 && g_meanNanos[1] > 0 && g_meanNanos[2] > 0)
    {
        std::printf("link start to connected / bare TCP connect: %.1f\n", g_meanNanos[2] / g_meanNanos[0]);
        std::printf("link start to connected / TCP connect + SSL_connect: %.2f\n", g_meanNanos[2] / g_meanNanos[1]);
    }
    return 0;
}
