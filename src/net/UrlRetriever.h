#pragma once

#include "config/DiscoveryConfiguration.h"
#include "net/HttpResponseReader.h"
#include "security/Certificates.h"
#include "security/OpenSslHolders.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

// One HTTP/1.1 GET over plain TCP or TLS on a thread of its own ("urlRetriever"), bounded by a
// time budget, ending in a completion callback with the retriever. Bodies need a Content-Length;
// chunked coding, bodies ending with the connection and redirects are not followed (a 3xx is just
// its status).
//
// Threads: the caller sets everything, then calls beginFetch; from then on only the fetch thread
// touches the retriever, except cancel (any thread, the callback's own included) and the
// destructor. Results are read in the callback, which runs on the fetch thread, or after it.
// The callback may cancel or delete the retriever.
class UrlRetriever
{
public:
    using CompletionCb = std::function<void(UrlRetriever*)>;

    // The time budget of the whole fetch, and the pause added before each further connection
    // attempt, up to a maximum. Shorter values suit tests and callers in a hurry.
    struct Timing
    {
        uint32_t budgetMs = 5000;
        uint32_t pauseStepMs = 1500;
        uint32_t pauseMaxMs = 30000;
    };

    // Longest header (status line through the blank line) and body accepted.
    static constexpr size_t kMaxHeaderBytes = HttpResponseReader::kMaxHeaderBytes;
    static constexpr size_t kMaxBodyBytes = HttpResponseReader::kMaxBodyBytes;
    // Longest single wait: a cancel or the end of the budget is seen within this.
    static constexpr uint32_t kWaitStepMs = 100;

    UrlRetriever();
    virtual ~UrlRetriever();
    UrlRetriever(const UrlRetriever&) = delete;
    UrlRetriever& operator=(const UrlRetriever&) = delete;

    void setHost(const char* host);
    void setPort(int port);
    // The request target, or a full URL when no host or port is set.
    void setUri(const char* uri);
    void setUseTls(bool useTls);
    // Resets the TLS settings to their defaults (peers verified, self-signed certificates refused,
    // no CA certificates), then copies the given ones; null keeps the defaults.
    void setTlsConfiguration(const ConfigurationObjects::Tls* tls);
    // The client certificate and key (PEM or certificate references). A null or empty certificate
    // clears both; an empty key leaves the key empty.
    void setTlsCertificateAndKeyPem(const char* certificate, const char* key);
    // On: a self-issued server certificate passes only when self-signed certificates are allowed and
    // it equals (DER) one of the CA certificates, so that one device's certificate can be trusted
    // without trusting every self-signed one. Off by default.
    void setPinSelfIssued(bool pin);
    void setTiming(const Timing& timing);
    void setCompletionCb(CompletionCb callback);
    void setApplicationCtx(void* context);
    void* getApplicationCtx() const;

    // Prepares TLS (when used) and starts the fetch thread. False (and no callback, ever) when the
    // TLS context or the client certificate cannot be set up or the thread cannot start.
    bool beginFetch();
    // Stops a running fetch and waits for its thread (unless called on that thread). Returns at once
    // when no fetch began. Any thread.
    void cancel();

    // 0 until a status line was parsed.
    int getHttpStatus() const;
    size_t getBodySize() const;
    // The body followed by a zero byte, so it reads as text; empty text when there is none.
    const char* getBody() const;

private:
    struct SslDeleter
    {
        void operator()(SSL* ssl) const
        {
            SSL_free(ssl);
        }
    };

    bool prepareTls();
    void loadCaCertificates();
    bool handshake();
    // The TLS library's verifier: judges each certificate of the server alone (depth 0 is the server's
    // own), then keeps the library's verdict on the chain, which the configured CAs anchor and which must
    // suit a TLS server.
    static int verifyCertificateCb(int preverified, X509_STORE_CTX* store);
    static bool isSelfIssued(X509* certificate);
    bool verifyCertificate(X509* certificate, int depth) const;
    bool isAmongCaCertificates(X509* certificate) const;

    void run();
    void resolveTargetFromUri();
    bool connectOnce();
    bool resolve(std::vector<sockaddr_storage>& addresses);
    bool connectTo(const sockaddr_storage& address, socklen_t length);
    bool sendRequest();
    void readResponse();
    // Reads up to capacity bytes: the count, 0 when the peer closed, -1 on failure or stop.
    long readSome(char* buffer, size_t capacity);
    // Writes up to length bytes: the count, -1 on failure or stop.
    long writeSome(const char* data, size_t length);

    // Waits until the socket is ready for events: false on stop, budget end or a poll failure.
    bool waitForSocket(short events);
    // Sleeps for ms milliseconds, or less on stop or budget end.
    void pauseFor(uint64_t ms);
    uint64_t remainingMs() const;
    bool isRunning() const;
    void closeSocket();

    std::string m_host;
    int m_port = 0;
    std::string m_uri;
    bool m_useTls = false;
    ConfigurationObjects::Tls m_tls;
    bool m_pinSelfIssued = false;
    std::string m_clientCertificatePem;
    std::string m_clientKeyPem;
    // Loaded once, from m_tls.caCertificates, when peers are verified.
    Crypto::X509Collection m_caCertificates;
    bool m_caCertificatesLoaded = false;
    Crypto::SslCtxPtr m_sslContext;
    // The session of the current connection; fetch thread only.
    std::unique_ptr<SSL, SslDeleter> m_ssl;
    Timing m_timing;
    CompletionCb m_completionCb;
    void* m_applicationCtx = nullptr;

    uint64_t m_startMs = 0;
    int m_httpStatus = 0;
    // The body and a terminating zero byte; empty when there is no body.
    std::vector<char> m_body;

    // Guards the socket number against cancel: cancel shuts the socket down, only the fetch thread
    // closes it, so a number is never reused under cancel's feet.
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::atomic<bool> m_running{false};
    int m_socket = -1;

    // Serialises joins, so that two cancels never join one thread at once.
    std::mutex m_joinLock;
    std::thread m_thread;
    std::atomic<bool> m_started{false};
};
