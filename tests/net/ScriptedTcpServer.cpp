/*
 * Plays a fixed script of reads, sends and pauses to TCP clients on loopback, behind a TLS
 * handshake when a context is given. The constructor listens first and then starts one thread,
 * which accepts a connection, plays the script on it and closes it before it takes the next.
 * Recorded requests and the client's certificate subject pass to the test under a mutex, the
 * counters and the stop flag as atomics. Waits for a connection, for request bytes and in pauses
 * are cut into short steps that look at the stop flag, so the destructor can set it and join.
 */
#include "ScriptedTcpServer.h"

#include "support/Patience.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {
constexpr int kPollStepMs = 20;
// Limits on a client that went quiet; a starved client may take its time, and a client that goes away
// ends either wait at once.
constexpr int kRequestTimeoutMs = kPatienceMs;
// Whole seconds, so a patience below 1000 ms would divide to 0, which SO_RCVTIMEO and SO_SNDTIMEO
// take as no timeout at all.
constexpr int kHandshakeTimeoutSecs = kPatienceMs / 1000;

// The end is fixed once on the steady clock, so the 5 ms slices do not add up to a longer pause,
// and a stop ends it within about one slice.
void sleepUnlessStopped(const std::atomic<bool>& stop, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop.load() && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Leaves out names that start with a dot, which drops the entries for the directory and its
// parent. When the directory is /proc/self/fd, the descriptor of the scan itself is counted too;
// it adds one to each count, so differences hold.
int countEntries(const char* path)
{
    DIR* dir = ::opendir(path);
    if (dir == nullptr)
    {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(dir))
    {
        if (entry->d_name[0] != '.')
        {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}
} // namespace

// Owns the accepted socket and, once handshake() has run, the TLS session; read() and write() go
// by m_ssl to choose TLS or plain. It holds a reference to the server's stop flag and so must not
// outlive the server.
class ScriptedTcpServer::Connection
{
public:
    Connection(int fd, const std::atomic<bool>& stop) : m_fd(fd), m_stop(stop)
    {}
    ~Connection()
    {
        if (m_ssl != nullptr)
        {
            SSL_free(m_ssl);
        }
        ::close(m_fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // SSL_accept blocks in the socket without looking at the stop flag, so the timeouts set before
    // it bound the wait for a silent client. They stay on the socket for SSL_read and SSL_write
    // later.
    bool handshake(SSL_CTX* context)
    {
        timeval timeout{kHandshakeTimeoutSecs, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        m_ssl = SSL_new(context);
        if (m_ssl == nullptr || SSL_set_fd(m_ssl, m_fd) != 1)
        {
            return false;
        }
        return SSL_accept(m_ssl) == 1;
    }

    SSL* ssl() const
    {
        return m_ssl;
    }

    // Bytes read, 0 when the peer closed, -1 on failure, -2 when nothing came in time.
    long read(char* buffer, size_t capacity, int timeoutMs)
    {
        // Bytes the TLS session has already decrypted no longer make the socket readable, so poll
        // could wait for data that is already here.
        if (m_ssl == nullptr || SSL_pending(m_ssl) == 0)
        {
            int waited = 0;
            for (;;)
            {
                if (m_stop.load())
                {
                    return -1;
                }
                pollfd entry{m_fd, POLLIN, 0};
                const int ready = ::poll(&entry, 1, kPollStepMs);
                if (ready > 0)
                {
                    break;
                }
                if (ready < 0 && errno != EINTR)
                {
                    return -1;
                }
                // Counts poll steps, not time: with the 20 ms that play() passes for a request,
                // one empty poll gives 20 >= 20 and returns -2. A negative timeoutMs never does.
                waited += kPollStepMs;
                if (timeoutMs >= 0 && waited >= timeoutMs)
                {
                    return -2;
                }
            }
        }
        if (m_ssl != nullptr)
        {
            const int count = SSL_read(m_ssl, buffer, static_cast<int>(capacity));
            // A TLS close alert gives 0, but a TCP connection that ends without one gives -1.
            return count > 0 ? count : (SSL_get_error(m_ssl, count) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
        const ssize_t count = ::recv(m_fd, buffer, capacity, 0);
        return count >= 0 ? static_cast<long>(count) : -1;
    }

    // One call may take only part of the bytes, hence the loop. An empty string is true at once,
    // and a stop before the last byte is false.
    bool write(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size() && !m_stop.load())
        {
            long count = 0;
            if (m_ssl != nullptr)
            {
                count = SSL_write(m_ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
            }
            else
            {
                count = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            }
            if (count <= 0)
            {
                return false;
            }
            sent += static_cast<size_t>(count);
        }
        return sent == bytes.size();
    }

private:
    int m_fd;
    const std::atomic<bool>& m_stop;
    SSL* m_ssl = nullptr;
};

ScriptedTcpServer::ScriptedTcpServer(std::vector<Step> script, SSL_CTX* tls) : m_script(std::move(script)), m_tls(tls)
{
    // A TLS write to a peer that went away would otherwise end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    if (m_tls != nullptr)
    {
        SSL_CTX_up_ref(m_tls);
    }
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(m_listener, 64) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length))
    {
        if (m_listener >= 0)
        {
            ::close(m_listener);
        }
        m_listener = -1;
        return;
    }
    m_port = ntohs(address.sin_port);
    // Started last, when the listener and the port are set; after a failure above there is no
    // thread and the port stays 0.
    m_thread = std::thread(&ScriptedTcpServer::serve, this);
}

ScriptedTcpServer::~ScriptedTcpServer()
{
    // The flag must come before the join, or serve() would not end; the listener and the context
    // are released only after the join, when the thread no longer uses them.
    m_stop.store(true);
    if (m_thread.joinable())
    {
        m_thread.join();
    }
    if (m_listener >= 0)
    {
        ::close(m_listener);
    }
    if (m_tls != nullptr)
    {
        SSL_CTX_free(m_tls);
    }
}

std::string ScriptedTcpServer::firstRequest() const
{
    const std::lock_guard<std::mutex> guard(m_lock);
    return m_requests.empty() ? std::string() : m_requests.front();
}

std::string ScriptedTcpServer::lastClientCertificateSubject() const
{
    const std::lock_guard<std::mutex> guard(m_lock);
    return m_clientSubject;
}

void ScriptedTcpServer::serve()
{
    while (!m_stop.load())
    {
        pollfd entry{m_listener, POLLIN, 0};
        if (::poll(&entry, 1, kPollStepMs) <= 0)
        {
            continue;
        }
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
        {
            continue;
        }
        m_connections.fetch_add(1);
        Connection connection(fd, m_stop);
        if (m_tls != nullptr)
        {
            if (!connection.handshake(m_tls))
            {
                continue;
            }
            m_handshakes.fetch_add(1);
            if (X509* peer = SSL_get1_peer_certificate(connection.ssl()))
            {
                char subject[256] = {};
                X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof(subject));
                X509_free(peer);
                const std::lock_guard<std::mutex> guard(m_lock);
                m_clientSubject = subject;
            }
        }
        play(connection);
    }
}

void ScriptedTcpServer::play(Connection& connection)
{
    for (const Step& step : m_script)
    {
        switch (step.kind)
        {
        case Step::kReadRequest: {
            std::string request;
            char buffer[4096];
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
            // The whole text is searched again each round, as the blank line may be split between
            // two reads; bytes that came with it, such as a body, stay in the request.
            while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline)
            {
                const long count = connection.read(buffer, sizeof(buffer), kPollStepMs);
                if (count == -2)
                {
                    continue;
                }
                if (count <= 0)
                {
                    break;
                }
                request.append(buffer, static_cast<size_t>(count));
            }
            const std::lock_guard<std::mutex> guard(m_lock);
            m_requests.push_back(request);
            break;
        }
        case Step::kSend:
            if (!connection.write(step.bytes))
            {
                return;
            }
            break;
        case Step::kPauseMs:
            sleepUnlessStopped(m_stop, step.value);
            break;
        case Step::kDripMs:
            // Only a stop or a failed write ends this, so steps after it in the script are not
            // played.
            while (!m_stop.load() && connection.write("x"))
            {
                sleepUnlessStopped(m_stop, step.value);
            }
            return;
        case Step::kHold: {
            char buffer[256];
            for (;;)
            {
                const long count = connection.read(buffer, sizeof(buffer), -1);
                if (count == 0 || count == -1)
                {
                    break;
                }
            }
            return;
        }
        }
    }
}

bool programIsAvailable(const char* name)
{
    const char* path = std::getenv("PATH");
    if (path == nullptr)
    {
        return false;
    }
    std::string list(path);
    size_t start = 0;
    // A list that ends in a colon puts start at its size, as 5 for "/bin:"; substr then gives an
    // empty string, which is skipped.
    while (start <= list.size())
    {
        const size_t end = list.find(':', start);
        const std::string dir = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0)
        {
            return true;
        }
        if (end == std::string::npos)
        {
            break;
        }
        start = end + 1;
    }
    return false;
}

int openDescriptorCount()
{
    return countEntries("/proc/self/fd");
}

int threadCount()
{
    return countEntries("/proc/self/task");
}
