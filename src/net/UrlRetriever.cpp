/*
 * Fetches one resource by HTTP GET on a separate thread and hands the outcome to a completion
 * callback. beginFetch sets up TLS on the caller's thread and starts run, which settles the
 * target, connects with growing pauses between attempts, sends the request, reads the reply,
 * closes the socket and calls back. The fetch thread's waits watch m_running and remainingMs, so a
 * cancel or a spent budget ends the fetch at whatever step it has reached. m_lock ties the stop
 * flag to the socket number and the wake-up, while m_joinLock guards the thread handle. Settings
 * must be in place before beginFetch, since the fetch thread reads them without a lock.
 */
#include "net/UrlRetriever.h"

#include "net/HttpResponseReader.h"
#include "net/UrlSplitter.h"
#include "runtime/ILogger.h"
#include "runtime/NetUtils.h"
#include "runtime/Platform.h"
#include "runtime/ProcessUtils.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr const char* kTag = "UrlRetriever";
// Interval at which resolve looks at a pending name lookup; a finished lookup is noticed up to
// about this much later.
constexpr uint32_t kResolvePollMs = 10;

// The retriever whose fetch runs on this thread: cancel and delete from its own callback must not
// join the thread they run on.
thread_local const UrlRetriever* t_currentRetriever = nullptr;

// The one application-data slot of TLS sessions that leads the verifier to its retriever.
int sessionSlot()
{
    // A function-local static is initialised once even when several fetch threads arrive together,
    // so all retrievers share one index instead of using up a new one per session.
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

// Tells whether text can go into the request line or a header unchanged: no byte up to 0x20
// (controls and the blank) and no 0x7f. Bytes from 0x80 up pass, and so does an empty string.
bool isSafeRequestText(const std::string& text)
{
    for (const char c : text)
    {
        // Where char is signed, a byte such as 0xC3 would be negative and fall under the 0x20
        // test; as unsigned it is 195 and passes.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f)
        {
            return false;
        }
    }
    return true;
}

// Addresses come out of resolve without a port, because no service is given to the lookup, so
// connectOnce fills it in here in network byte order. Other families are left untouched.
void setAddressPort(sockaddr_storage& address, int port)
{
    if (address.ss_family == AF_INET)
    {
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(static_cast<uint16_t>(port));
    }
    else if (address.ss_family == AF_INET6)
    {
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(static_cast<uint16_t>(port));
    }
}
} // namespace

UrlRetriever::UrlRetriever() = default;

UrlRetriever::~UrlRetriever()
{
    // Stops the fetch and, on any thread but the fetch's own, waits for it to end, so the members
    // outlive their last use by run.
    cancel();
    if (t_currentRetriever == this)
    {
        // Deleted from its own callback: the thread ends by itself once the callback returns.
        const std::lock_guard<std::mutex> guard(m_joinLock);
        if (m_thread.joinable())
        {
            // Destroying a std::thread that is still joinable terminates the process, and a thread
            // cannot join itself, so the handle is let go.
            m_thread.detach();
        }
    }
}

void UrlRetriever::setHost(const char* host)
{
    m_host = host != nullptr ? host : "";
}

void UrlRetriever::setPort(int port)
{
    m_port = port;
}

void UrlRetriever::setUri(const char* uri)
{
    m_uri = uri != nullptr ? uri : "";
}

void UrlRetriever::setUseTls(bool useTls)
{
    m_useTls = useTls;
}

void UrlRetriever::setTlsConfiguration(const ConfigurationObjects::Tls* tls)
{
    m_tls = ConfigurationObjects::Tls();
    if (tls != nullptr)
    {
        m_tls = *tls;
    }
}

void UrlRetriever::setPinSelfIssued(bool pin)
{
    m_pinSelfIssued = pin;
}

void UrlRetriever::setTlsCertificateAndKeyPem(const char* certificate, const char* key)
{
    // Both are cleared first, so a key from an earlier call never stays behind to be paired with a
    // new certificate that comes without one.
    m_clientCertificatePem.clear();
    m_clientKeyPem.clear();
    if (certificate == nullptr || certificate[0] == '\0')
    {
        return;
    }
    m_clientCertificatePem = certificate;
    if (key != nullptr)
    {
        m_clientKeyPem = key;
    }
}

void UrlRetriever::setTiming(const Timing& timing)
{
    m_timing = timing;
}

void UrlRetriever::setCompletionCb(CompletionCb callback)
{
    m_completionCb = std::move(callback);
}

void UrlRetriever::setApplicationCtx(void* context)
{
    m_applicationCtx = context;
}

void* UrlRetriever::getApplicationCtx() const
{
    return m_applicationCtx;
}

int UrlRetriever::getHttpStatus() const
{
    return m_httpStatus;
}

size_t UrlRetriever::getBodySize() const
{
    // The stored vector carries one extra zero byte: a 5-byte body is held as 6 chars and reported
    // as 5.
    return m_body.empty() ? 0 : m_body.size() - 1;
}

// The pointer leads into m_body, so it is good only as long as the retriever lives; a callback
// that deletes the retriever must copy the text first.
const char* UrlRetriever::getBody() const
{
    return m_body.empty() ? "" : m_body.data();
}

bool UrlRetriever::beginFetch()
{
    Log::d(kTag, "{%p} getting", static_cast<void*>(this));
    // The exchange tests and claims in one step, so of two simultaneous calls only one goes on.
    if (m_started.exchange(true))
    {
        Log::e(kTag, "{%p} a retriever serves one fetch only", static_cast<void*>(this));
        return false;
    }
    if (m_useTls && !prepareTls())
    {
        // A TLS setup failure gives the claim back, so the caller may correct the settings and
        // call again.
        m_started.store(false);
        return false;
    }

    // Set before the thread exists: run enters its connection loop only while this is true, so
    // setting it afterwards could end the fetch before the first attempt.
    m_running.store(true);
    // The budget counts from here, so starting the thread and resolving the name are paid from it
    // as well.
    m_startMs = Utils::getTickMs();
    try
    {
        // Held across the assignment, so a cancel from another thread, or a delete from a callback
        // that comes very early, waits until m_thread really holds the thread.
        const std::lock_guard<std::mutex> guard(m_joinLock);
        m_thread = std::thread(&UrlRetriever::run, this);
    }
    catch (...)
    {
        m_running.store(false);
        Log::f(kTag, "{%p} could not start the fetch thread", static_cast<void*>(this));
        return false;
    }
    return true;
}

// Builds the context that each handshake of this fetch draws its session from. It runs on the
// caller's thread, before the fetch thread starts, so that a bad client certificate shows up as a
// false from beginFetch rather than in the callback.
bool UrlRetriever::prepareTls()
{
    const SSL_METHOD* method = TLS_client_method();
    if (method == nullptr)
    {
        Log::f(kTag, "{%p} TLS_client_method() failed", static_cast<void*>(this));
        return false;
    }
    m_sslContext.reset(SSL_CTX_new(method));
    if (!m_sslContext)
    {
        // The error queue belongs to the calling thread, which may use the TLS library for other
        // work; a leftover entry could be taken for a failure there.
        ERR_clear_error();
        Log::f(kTag, "{%p} SSL_CTX_new() failed", static_cast<void*>(this));
        return false;
    }
    if (!m_clientCertificatePem.empty())
    {
        std::string error;
        if (!Crypto::loadTlsCtxCertificateFromBuffers(m_sslContext.get(), m_clientCertificatePem, m_clientKeyPem,
                                                      &error))
        {
            ERR_clear_error();
            Log::f(kTag, "{%p} %s", static_cast<void*>(this), error.c_str());
            m_sslContext.reset();
            return false;
        }
    }
    if (m_tls.verifyPeers)
    {
        loadCaCertificates();
        // The library's own chain check runs against the configured CAs alone (no system store) and asks
        // for a certificate fit for a TLS server; the verifier keeps its verdict.
        X509_STORE* trusted = SSL_CTX_get_cert_store(m_sslContext.get());
        // The store takes a reference of its own to each added certificate, so m_caCertificates
        // keeps its ownership and stays usable for the separate checks in verifyCertificate.
        for (const Crypto::X509Ptr& ca : m_caCertificates)
        {
            if (trusted == nullptr || X509_STORE_add_cert(trusted, ca.get()) != 1)
            {
                // Nothing to add then: what no listed CA vouches for is denied all the same.
                ERR_clear_error();
            }
        }
        SSL_CTX_set_purpose(m_sslContext.get(), X509_PURPOSE_SSL_SERVER);
        SSL_CTX_set_verify(m_sslContext.get(),
                           SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                           &UrlRetriever::verifyCertificateCb);
    }
    else
    {
        // With peer verification off, the handshake goes on whatever certificate the server
        // presents, and the configured CA certificates are not loaded.
        SSL_CTX_set_verify(m_sslContext.get(), SSL_VERIFY_NONE, nullptr);
    }
    return true;
}

void UrlRetriever::loadCaCertificates()
{
    if (m_caCertificatesLoaded)
    {
        return;
    }
    // The list is only ever appended to, so the flag keeps a repeated call from adding each
    // certificate a second time.
    m_caCertificatesLoaded = true;
    for (const std::string& text : m_tls.caCertificates)
    {
        Crypto::X509CollectionPtr collection = Crypto::certificateCollectionFromPem(text);
        if (!collection || collection->empty())
        {
            Log::e(kTag, "failed to load ca certificate(s) '%s' verification", text.c_str());
            // A text that yields no certificate is skipped and the others still load. If none
            // loads, the list stays empty and no chain finds an anchor.
            continue;
        }
        for (Crypto::X509Ptr& certificate : *collection)
        {
            m_caCertificates.push_back(std::move(certificate));
        }
    }
}

// Called by the library during SSL_connect, on the fetch thread, possibly more than once for a
// certificate. Returning 0 ends the handshake; returning 1 lets the check go on. A certificate
// must pass verifyCertificate first and the library's verdict second, so neither can overrule a
// refusal by the other, apart from the one waiver below.
int UrlRetriever::verifyCertificateCb(int preverified, X509_STORE_CTX* store)
{
    // A C callback gets no object pointer, so the way back is two steps: from the store context to
    // the session, then from the session to the retriever that handshake stored in it.
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr)
    {
        Log::e(kTag, "cb_clientCertificateVerifier could not get ssl object");
        return 0;
    }
    const UrlRetriever* self = static_cast<const UrlRetriever*>(SSL_get_ex_data(ssl, sessionSlot()));
    if (self == nullptr)
    {
        Log::e(kTag, "cb_clientCertificateVerifier could not get UrlRetriever object");
        return 0;
    }
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    const int depth = X509_STORE_CTX_get_error_depth(store);
    if (!self->verifyCertificate(certificate, depth))
    {
        return 0;
    }
    if (preverified == 1)
    {
        return 1;
    }
    // The library's verdict stands: it sees what the checks above do not, the purpose above all (a
    // certificate issued to a client must not serve a fetch). Only the want of an anchor is waived, for a
    // server's own self-issued certificate that the checks above allowed.
    const int error = X509_STORE_CTX_get_error(store);
    // For example, an allowed self-issued certificate at depth 0 arrives with preverified 0 and
    // exactly this error, and is accepted. The same certificate with a wrong purpose is reported
    // with another error and is denied.
    if (depth == 0 && isSelfIssued(certificate) && error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)
    {
        return 1;
    }
    Log::e(kTag, "far-end's certificate failed verification at depth %d (%s) - denying access:\n%s", depth,
           X509_verify_cert_error_string(error),
           certificate != nullptr ? Crypto::getCertificateDescriptor(certificate).c_str() : "");
    return 0;
}

bool UrlRetriever::isSelfIssued(X509* certificate)
{
    // By name as well: an end entity without the certificate-signing key usage fails X509_check_issued
    // against itself.
    return (X509_get_extension_flags(certificate) & EXFLAG_SI) != 0 ||
           X509_check_issued(certificate, certificate) == X509_V_OK;
}

// Judges one certificate without regard to the rest of the chain: presence, then dates, then
// either the self-issued rules or the signature of a configured CA. With root R configured and a
// leaf issued by R, R passes at depth 1 as a listed CA, and the leaf passes at depth 0 because R
// verifies it.
bool UrlRetriever::verifyCertificate(X509* certificate, int depth) const
{
    if (certificate == nullptr)
    {
        Log::w(kTag, "far-end did not present a certificate - denying access");
        return false;
    }
    // The descriptor is built only when the logger would write it, since this runs for every
    // certificate checked.
    if (g_logger.load() != nullptr && g_logger.load()->wouldLog(ILogger::lDebug))
    {
        Log::d(kTag, "certificateVerifier - far-end certificate:\n%s",
               Crypto::getCertificateDescriptor(certificate).c_str());
    }

    const int dates = Crypto::checkCertificateDateValidity(certificate);
    if (dates == 2)
    {
        Log::e(kTag, "far-end's certificate has expired - denying access");
        return false;
    }
    if (dates == 1)
    {
        Log::e(kTag, "far-end's certificate is not yet valid - denying access");
        return false;
    }
    // Any other nonzero result means the dates could not be judged, which counts as a refusal just
    // like a date out of range.
    if (dates != 0)
    {
        Log::e(kTag, "far-end's certificate dates could not be verified - denying access");
        return false;
    }

    if (isSelfIssued(certificate))
    {
        // Above the server's own certificate, one of the configured CAs is the anchor the chain ends in.
        if (depth > 0 && isAmongCaCertificates(certificate))
        {
            return true;
        }
        if (!m_tls.allowSelfSignedCertificates)
        {
            Log::e(kTag, "far-end presented a self-signed certificate - denying access");
            return false;
        }
        // With pinning off, the general permission is enough; with it on, the exact certificate
        // must also be listed, so another one bearing the same name is refused.
        if (m_pinSelfIssued && !isAmongCaCertificates(certificate))
        {
            Log::e(kTag, "far-end presented a self-signed certificate that is not among the ca certificates - "
                         "denying access");
            return false;
        }
        return true;
    }

    // Alone against the configured CAs: no certificate the server sent completes the chain.
    std::string error;
    if (!Crypto::isCertVerifiedByCollection(certificate, &m_caCertificates, &error))
    {
        Log::e(kTag, "%s - denying access", error.c_str());
        return false;
    }
    return true;
}

// Compares whole DER encodings, so a match means the same certificate byte for byte, not merely
// the same name or key.
bool UrlRetriever::isAmongCaCertificates(X509* certificate) const
{
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, so each result has to be
    // released with OPENSSL_free.
    const int length = i2d_X509(certificate, &der);
    if (length <= 0)
    {
        return false;
    }
    bool found = false;
    for (const Crypto::X509Ptr& ca : m_caCertificates)
    {
        unsigned char* caDer = nullptr;
        const int caLength = i2d_X509(ca.get(), &caDer);
        // Length is compared first, which keeps memcmp within both buffers. A CA that fails to
        // encode gives a length of 0 or less and so cannot match, as the wanted length is above 0.
        found = caLength == length && std::memcmp(der, caDer, static_cast<size_t>(length)) == 0;
        OPENSSL_free(caDer);
        if (found)
        {
            break;
        }
    }
    OPENSSL_free(der);
    return found;
}

// Runs the TLS handshake on the connected, non-blocking m_socket, using the context from
// prepareTls. On failure it leaves session and socket in place; run releases them through
// closeSocket.
bool UrlRetriever::handshake()
{
    m_ssl.reset(SSL_new(m_sslContext.get()));
    if (!m_ssl)
    {
        Log::e(kTag, "{%p} SSL_new() failed", static_cast<void*>(this));
        return false;
    }
    // Must come before SSL_connect, because the verifier runs inside it and denies every
    // certificate when it finds no retriever in the session.
    if (SSL_set_ex_data(m_ssl.get(), sessionSlot(), this) != 1)
    {
        Log::e(kTag, "{%p} SSL_set_ex_data() failed err=%lu", static_cast<void*>(this), ERR_peek_last_error());
        return false;
    }
    if (SSL_set_fd(m_ssl.get(), m_socket) != 1)
    {
        Log::e(kTag, "{%p} SSL_set_fd() failed", static_cast<void*>(this));
        return false;
    }
    for (;;)
    {
        const int result = SSL_connect(m_ssl.get());
        if (result == 1)
        {
            return true;
        }
        const int error = SSL_get_error(m_ssl.get(), result);
        // On a non-blocking socket these two mean the handshake is unfinished, not failed: wait
        // for the direction asked for, then call SSL_connect again to carry on where it stopped.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        {
            if (!waitForSocket(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT))
            {
                return false;
            }
            continue;
        }
        // A cancel shuts the socket down and makes SSL_connect fail too; that is expected and not
        // logged as an error.
        if (isRunning())
        {
            Log::e(kTag, "{%p} SSL_connect() failed", static_cast<void*>(this));
        }
        return false;
    }
}

void UrlRetriever::cancel()
{
    {
        // Clearing the flag under m_lock closes two gaps: a waiter cannot test the flag and then
        // miss the notification, and connectTo cannot publish a new socket that this shutdown
        // overlooks. The lock is released before the join, since the fetch thread needs it in
        // closeSocket to finish.
        const std::lock_guard<std::mutex> guard(m_lock);
        m_running.store(false);
        // Only the fetch thread closes the socket; a shutdown wakes it without freeing the number.
        if (m_socket >= 0)
        {
            ::shutdown(m_socket, SHUT_RDWR);
        }
        m_wake.notify_all();
    }
    // On the fetch thread a join would wait for itself. The flag is already cleared, so the fetch
    // winds down once control returns to it.
    if (t_currentRetriever == this)
    {
        return;
    }
    // A second caller waits here until the first has joined, then finds the thread no longer
    // joinable and returns.
    const std::lock_guard<std::mutex> guard(m_joinLock);
    if (m_thread.joinable())
    {
        m_thread.join();
    }
}

bool UrlRetriever::isRunning() const
{
    return m_running.load();
}

uint64_t UrlRetriever::remainingMs() const
{
    // With a budget of 5000, an elapsed time of 4200 leaves 800, while 5000 or more leaves 0; the
    // comparison comes first because the unsigned subtraction would otherwise wrap to a huge
    // value.
    const uint64_t elapsed = Utils::getTickMs() - m_startMs;
    return elapsed < m_timing.budgetMs ? m_timing.budgetMs - elapsed : 0;
}

void UrlRetriever::closeSocket()
{
    // The session goes first, while the descriptor it refers to is still open. Freeing it does not
    // close the descriptor, which was attached with SSL_set_fd; that happens below.
    m_ssl.reset();
    // Nothing of a failed session may stay in this thread's error queue.
    ERR_clear_error();
    // Closing and resetting to -1 are one step as seen by cancel, which therefore never shuts down
    // a number the system has already given to something else. A repeated call finds -1 and does
    // nothing.
    const std::lock_guard<std::mutex> guard(m_lock);
    if (m_socket >= 0)
    {
        ::shutdown(m_socket, SHUT_RDWR);
        ::close(m_socket);
        m_socket = -1;
    }
}

void UrlRetriever::pauseFor(uint64_t ms)
{
    const uint64_t end = Utils::getTickMs() + ms;
    std::unique_lock<std::mutex> lock(m_lock);
    // A wake-up may be spurious, so flag, end and budget are tested again each round. For a pause
    // of 1500 with 1200 left of the budget, it waits in steps of at most 100 and returns after
    // about 1200.
    while (m_running.load())
    {
        const uint64_t now = Utils::getTickMs();
        const uint64_t remaining = remainingMs();
        if (now >= end || remaining == 0)
        {
            return;
        }
        const uint64_t step = std::min<uint64_t>({end - now, remaining, kWaitStepMs});
        m_wake.wait_for(lock, std::chrono::milliseconds(step));
    }
}

bool UrlRetriever::waitForSocket(short events)
{
    for (;;)
    {
        const uint64_t remaining = remainingMs();
        if (!isRunning() || remaining == 0)
        {
            return false;
        }
        pollfd entry{};
        entry.fd = m_socket;
        entry.events = events;
        // Polling in steps of at most kWaitStepMs bounds how late a stop is seen, even if no
        // shutdown wakes the poll, and keeps the value well within int.
        const int result = ::poll(&entry, 1, static_cast<int>(std::min<uint64_t>(remaining, kWaitStepMs)));
        // Ready also covers an error or a hang-up on the socket, so true promises no data or
        // success: the caller learns the outcome from its next call on the socket.
        if (result > 0)
        {
            return true;
        }
        // A timeout (0) and an interrupting signal both lead to another round; any other poll
        // error ends the wait.
        if (result < 0 && errno != EINTR)
        {
            return false;
        }
    }
}

void UrlRetriever::resolveTargetFromUri()
{
    // With host and port both given, m_uri is already the request target and stays as it is.
    // Otherwise all three come from the URL, replacing a host or port that was set alone.
    if (!m_host.empty() && m_port >= 1)
    {
        return;
    }
    Http::UrlParts parts;
    // A URL that cannot be split, or has no host, leaves the members unchanged; an empty host is
    // then refused by resolve.
    if (Http::splitUrl(m_uri.c_str(), parts) == 0 && !parts.host.empty())
    {
        m_host = parts.host;
        m_port = parts.port;
        // The request line needs a target that begins with a slash, so a path of a/b becomes /a/b
        // and an empty path becomes /.
        m_uri = "/" + parts.path;
    }
}

bool UrlRetriever::resolve(std::vector<sockaddr_storage>& addresses)
{
    addresses.clear();
    // Literals need no name service and so no thread.
    if (Utils::ipAddressFamily(m_host.c_str()) != -1)
    {
        addrinfo hints{};
        hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* results = nullptr;
        const int rc = ::getaddrinfo(m_host.c_str(), nullptr, &hints, &results);
        if (rc != 0)
        {
            Log::e(kTag, "{%p} getaddrinfo('%s') failed, errno=%d", static_cast<void*>(this), m_host.c_str(), rc);
            return false;
        }
        for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next)
        {
            // The size test keeps the copy inside sockaddr_storage; the copy is needed because
            // freeaddrinfo releases the list.
            if (entry->ai_addr != nullptr && entry->ai_addrlen <= sizeof(sockaddr_storage))
            {
                sockaddr_storage address{};
                std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
                addresses.push_back(address);
            }
        }
        ::freeaddrinfo(results);
        return !addresses.empty();
    }

    // Names resolve on a thread of their own, since getaddrinfo has no time limit; a resolution
    // that outlives the budget keeps its resolver alive through its own reference.
    if (m_host.empty() || m_host.size() > Utils::kMaxHostNameLength)
    {
        Log::e(kTag, "{%p} getaddrinfo('%s') failed, errno=%d", static_cast<void*>(this), m_host.c_str(), EINVAL);
        return false;
    }
    // The resolver is reference-counted, so it is created with new and given up with releaseRef,
    // not deleted: its own thread may still be inside getaddrinfo.
    AsyncAddressResolver* resolver = new AsyncAddressResolver(m_host.c_str(), {AF_INET, AF_INET6});
    int state = AsyncAddressResolver::sPending;
    if (resolver->start())
    {
        for (;;)
        {
            state = resolver->snapshot(addresses);
            if (state != AsyncAddressResolver::sPending || !isRunning() || remainingMs() == 0)
            {
                break;
            }
            std::unique_lock<std::mutex> lock(m_lock);
            // Sleeps until the next look at the lookup; only a cancel cuts it short, as the
            // finished resolver does not signal m_wake.
            m_wake.wait_for(lock, std::chrono::milliseconds(kResolvePollMs), [this] { return !m_running.load(); });
        }
    }
    resolver->releaseRef();
    if (state != AsyncAddressResolver::sFinished || addresses.empty())
    {
        Log::e(kTag, "{%p} getaddrinfo('%s') failed, errno=%d", static_cast<void*>(this), m_host.c_str(),
               state == AsyncAddressResolver::sPending ? ETIMEDOUT : ENOENT);
        // A snapshot may have filled the list although the lookup did not finish, so the caller
        // gets an empty list with every failure.
        addresses.clear();
        return false;
    }
    return true;
}

// Opens a socket and connects it within the remaining budget. Once m_socket holds the descriptor,
// a failure leaves it open for the caller to release with closeSocket; before that point it is
// closed here, since nothing else knows it.
bool UrlRetriever::connectTo(const sockaddr_storage& address, socklen_t length)
{
    // Non-blocking, so that connect, reads and writes return at once and waiting is left to
    // waitForSocket; close-on-exec, so that a program started meanwhile does not inherit the
    // connection.
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        Log::e(kTag, "{%p} socket() failed", static_cast<void*>(this));
        return false;
    }
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
    {
        Log::e(kTag, "{%p} setsockopt(SO_REUSEADDR) failed", static_cast<void*>(this));
        ::close(fd);
        return false;
    }
    Utils::setSigNoPipe(fd);
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        // Checked under the lock that cancel holds: either cancel came first and is seen here, or
        // the socket is published first and cancel shuts it down.
        if (!m_running.load())
        {
            ::close(fd);
            return false;
        }
        m_socket = fd;
    }

    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0)
    {
        return true;
    }
    int error = errno;
    if (error == EINPROGRESS)
    {
        if (!waitForSocket(POLLOUT))
        {
            return false;
        }
        socklen_t errorLength = sizeof(error);
        // Writability only says that the attempt has ended. SO_ERROR holds its result: 0 when
        // connected, otherwise a code such as ECONNREFUSED.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0)
        {
            error = errno;
        }
    }
    if (error != 0)
    {
        Log::d(kTag, "{%p} connecting to %s failed, errno=%d", static_cast<void*>(this),
               Utils::describeAddressAndPort(&address).c_str(), error);
    }
    return error == 0;
}

// One attempt: resolves the name afresh, then tries the addresses in order, all on the same
// budget. On success the socket stays open in m_socket for sendRequest and readResponse.
bool UrlRetriever::connectOnce()
{
    std::vector<sockaddr_storage> addresses;
    if (!resolve(addresses))
    {
        return false;
    }
    for (sockaddr_storage& address : addresses)
    {
        if (address.ss_family != AF_INET && address.ss_family != AF_INET6)
        {
            continue;
        }
        setAddressPort(address, m_port);
        const socklen_t length = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (connectTo(address, length))
        {
            // The first address that accepts the TCP connection decides the attempt; if its
            // handshake fails, the remaining addresses are not tried.
            return !m_useTls || handshake();
        }
        // Releases the failed socket before the next address overwrites m_socket, which would
        // otherwise leak the descriptor.
        closeSocket();
        if (!isRunning())
        {
            return false;
        }
    }
    Log::e(kTag, "{%p} connect() failed", static_cast<void*>(this));
    return false;
}

// Host and target go into the text unchanged, which is why run checks both with isSafeRequestText
// before connecting.
bool UrlRetriever::sendRequest()
{
    std::string request;
    request.reserve(128 + m_uri.size() + m_host.size());
    request.append("GET ").append(m_uri).append(" HTTP/1.1\r\n");
    request.append("Host: ").append(m_host).append("\r\n");
    request.append("User-Agent: Corvaxa Labs Vocade\r\n");
    request.append("Accept: */*\r\n");
    request.append("Cache-Control: max-age=0\r\n");
    request.append("\r\n");

    size_t sent = 0;
    while (sent < request.size())
    {
        if (!isRunning() || remainingMs() == 0)
        {
            return false;
        }
        // A write may take only part: if 120 of 200 bytes go out, the next round starts at offset
        // 120 with 80 left. A count of 0 is treated as a failure, so the loop cannot spin without
        // progress.
        const long count = writeSome(request.data() + sent, request.size() - sent);
        if (count <= 0)
        {
            if (isRunning())
            {
                Log::e(kTag, "{%p} sending the request failed", static_cast<void*>(this));
            }
            return false;
        }
        sent += static_cast<size_t>(count);
    }
    return true;
}

long UrlRetriever::readSome(char* buffer, size_t capacity)
{
    for (;;)
    {
        if (m_ssl)
        {
            // Reading is tried before any wait, because decrypted bytes may already sit in the
            // session while the socket itself has nothing more to deliver.
            const int count = SSL_read(m_ssl.get(), buffer, static_cast<int>(capacity));
            if (count > 0)
            {
                return count;
            }
            const int error = SSL_get_error(m_ssl.get(), count);
            if (error == SSL_ERROR_ZERO_RETURN)
            {
                return 0;
            }
            // A TLS read may need to write first, and the other way round, so the wait follows the
            // direction the library names, not the direction of the call.
            if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
                !waitForSocket(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT))
            {
                return -1;
            }
            continue;
        }
        // A return of 0 means the peer closed, but it also follows the shutdown done by cancel;
        // readResponse tells them apart by isRunning.
        const ssize_t count = ::recv(m_socket, buffer, capacity, 0);
        if (count >= 0)
        {
            return static_cast<long>(count);
        }
        if (errno == EINTR)
        {
            continue;
        }
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitForSocket(POLLIN))
        {
            return -1;
        }
    }
}

long UrlRetriever::writeSome(const char* data, size_t length)
{
    for (;;)
    {
        if (!isRunning() || remainingMs() == 0)
        {
            return -1;
        }
        if (m_ssl)
        {
            // The TLS library writes with plain write(): a vanished peer relies on the process
            // ignoring SIGPIPE, as the platform layer arranges.
            const int count = SSL_write(m_ssl.get(), data, static_cast<int>(length));
            if (count > 0)
            {
                return count;
            }
            const int error = SSL_get_error(m_ssl.get(), count);
            if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
                !waitForSocket(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT))
            {
                return -1;
            }
            // A retried SSL_write must be given the same data and length as the call it continues;
            // the loop leaves both unchanged.
            continue;
        }
        // With MSG_NOSIGNAL a vanished peer shows up as an error return instead of a SIGPIPE,
        // which by default would end the process.
        const ssize_t count = ::send(m_socket, data, length, MSG_NOSIGNAL);
        if (count >= 0)
        {
            return static_cast<long>(count);
        }
        if (errno == EINTR)
        {
            continue;
        }
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitForSocket(POLLOUT))
        {
            return -1;
        }
    }
}

// Feeds the reader piece by piece until it wants no more, the connection fails, or the fetch is
// stopped or out of time. Status and body are kept separately, so a fetch cut short can end with a
// valid status and an empty body.
void UrlRetriever::readResponse()
{
    m_body.clear();
    HttpResponseReader reader;
    char buffer[HttpResponseReader::kReadSize];
    while (isRunning() && remainingMs() > 0)
    {
        // The reader sets the size of each read; 0 means it needs nothing further.
        const size_t want = reader.nextReadSize();
        if (want == 0)
        {
            break;
        }
        const long count = readSome(buffer, want);
        if (count <= 0)
        {
            if (isRunning() && remainingMs() > 0)
            {
                Log::e(kTag, "HTTP read failure");
            }
            break;
        }
        reader.add(buffer, static_cast<size_t>(count));
        // Taken over after each piece, so the status survives even if the body never arrives
        // complete.
        m_httpStatus = reader.status();
        switch (reader.failure())
        {
        case HttpResponseReader::Failure::kNone:
            break;
        case HttpResponseReader::Failure::kHeaderTooLarge:
            Log::e(kTag, "HTTP parsing failure: header above %zu bytes", HttpResponseReader::kMaxHeaderBytes);
            break;
        case HttpResponseReader::Failure::kMalformed:
            Log::e(kTag, "HTTP parsing failure: general failure");
            break;
        case HttpResponseReader::Failure::kBadContentLength:
            Log::e(kTag, "{%p} Content-Length '%s' is not a length", static_cast<void*>(this),
                   reader.badContentLength().c_str());
            break;
        case HttpResponseReader::Failure::kBodyTooLarge:
            Log::e(kTag, "{%p} Content-Length above the limit of %zu bytes", static_cast<void*>(this),
                   HttpResponseReader::kMaxBodyBytes);
            break;
        }
    }

    // Only a body that arrived whole, in time and without a cancel counts.
    if (isRunning() && remainingMs() > 0)
    {
        m_body = reader.takeBody();
    }
}

// Body of the fetch thread. Whatever happens, including a cancel or an exception, it reaches the
// callback once, so the callback must judge the outcome by status and body.
void UrlRetriever::run()
{
    t_currentRetriever = this;
    PlatformSetThreadName("urlRetriever");
    try
    {
        // Comes before the character check, so that a host and path taken from a URL are checked
        // too.
        resolveTargetFromUri();
        uint64_t pause = 0;
        if (!isSafeRequestText(m_host) || !isSafeRequestText(m_uri))
        {
            // Line breaks or blanks would let whoever supplied the target add lines to the request.
            Log::e(kTag, "{%p} host or request target holds blanks or control characters - not requested",
                   static_cast<void*>(this));
            // Skips the loop below but not the callback, which then finds status 0 and an empty
            // body.
            m_running.store(false);
        }
        while (isRunning())
        {
            if (remainingMs() == 0)
            {
                break;
            }
            if (pause > 0)
            {
                Log::d(kTag, "{%p} pause for %ld before connection", static_cast<void*>(this),
                       static_cast<long>(pause));
                pauseFor(pause);
                if (!isRunning() || remainingMs() == 0)
                {
                    break;
                }
            }
            Log::d(kTag, "{%p} trying connection to '%s'", static_cast<void*>(this), m_host.c_str());
            if (connectOnce())
            {
                Log::d(kTag, "{%p} connected to '%s' for '%s'", static_cast<void*>(this), m_host.c_str(),
                       m_uri.c_str());
                if (sendRequest())
                {
                    readResponse();
                }
                // One established connection ends the fetch: a failed send or read is not
                // repeated, only failed connection attempts are.
                break;
            }
            closeSocket();
            // With the default timing the pauses run 0, 1500, 3000, so the third attempt starts
            // 4500 ms in at the earliest; the next pause of 4500 is cut off by the 5000 ms budget.
            // The maximum caps the growth when the budget is longer.
            pause =
                pause + m_timing.pauseStepMs < m_timing.pauseMaxMs ? pause + m_timing.pauseStepMs : m_timing.pauseMaxMs;
        }
    }
    catch (...)
    {
        Log::e(kTag, "{%p} fetch ended by an unexpected failure", static_cast<void*>(this));
    }
    // Done before the callback, which may delete the retriever, and also covers the paths that
    // left the loop with a socket open.
    closeSocket();
    Log::d(kTag, "completed");

    try
    {
        // A copy, because the callback may delete the retriever.
        const CompletionCb callback = m_completionCb;
        if (callback)
        {
            callback(this);
        }
    }
    catch (...)
    {
        Log::e(kTag, "completion callback failed");
    }
    // Nothing below may touch the retriever.
    t_currentRetriever = nullptr;
}
