/*
 * Plays the server end of a TLS relay link for tests. An accepting thread hands sockets to serve,
 * which drives the handshake, carries out queued commands, reads frames and answers them; it runs
 * on that same thread, or on one thread per connection when several are allowed. Other threads do
 * not touch a connection's SSL object: they queue commands under m_lock and write to a wake pipe.
 * Stream data may also travel through the side channel, whose datagrams enter the same forwarding
 * path. The lock covers the lists and per-connection state and is released before network writes.
 */
#include "support/RelayStandIn.h"

#include "net/relay/SharedKeyUdpStreamer.h"
#include "runtime/TextUtils.h"
#include "security/Certificates.h"
#include "security/Signing.h"
#include "support/Patience.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace {
// Upper bound in milliseconds on one wait inside a connection's loops, so that m_running is looked
// at again soon after stop clears it.
constexpr int kStepMs = 10;

// OpenSSL calls this from within SSL_accept, on the thread serving the connection. The argument
// carries the mutex along with the string, so m_lock must not be held by that thread while it runs
// the handshake. A client that names no server leaves an empty string rather than the name from an
// earlier connection.
int serverNameCallback(SSL* ssl, int*, void* arg)
{
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    auto* store = static_cast<std::pair<std::mutex*, std::string*>*>(arg);
    std::lock_guard<std::mutex> guard(*store->first);
    *store->second = name != nullptr ? name : "";
    return SSL_TLSEXT_ERR_OK;
}
} // namespace

RelayStandIn::RelayStandIn(Options options) : m_options(std::move(options))
{
    // As the platform layer does for the engine: TLS writes to a closed peer must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    m_context = SSL_CTX_new(TLS_server_method());
    Crypto::X509Ptr certificate = Crypto::certificateFromPem(m_options.certificatePem);
    Crypto::PKeyPtr key;
    Crypto::loadCertificateAndKeysFromBuffers(m_options.certificatePem, m_options.keyPem, nullptr, nullptr, &key,
                                              nullptr);
    // A failure in any of the steps above ends up here, so the parsing results are not tested one
    // by one.
    if (m_context == nullptr || !certificate || !key || SSL_CTX_use_certificate(m_context, certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(m_context, key.get()) != 1)
    {
        throw std::runtime_error("stand-in certificate");
    }
    for (const std::string& pem : m_options.chainPems)
    {
        Crypto::X509Ptr extra = Crypto::certificateFromPem(pem);
        // The add1 form takes a reference of its own, so extra may release its reference at the
        // end of each round.
        SSL_CTX_add1_chain_cert(m_context, extra.get());
    }
    if (m_options.maxVersion != 0)
    {
        SSL_CTX_set_max_proto_version(m_context, m_options.maxVersion);
    }
    if (m_options.minVersion != 0)
    {
        SSL_CTX_set_min_proto_version(m_context, m_options.minVersion);
    }
    // Recent OpenSSL versions refuse protocols below TLS 1.2 at their default security level, so
    // allowing an old maximum version is not enough by itself.
    if (m_options.maxVersion != 0 && m_options.maxVersion < TLS1_2_VERSION)
    {
        SSL_CTX_set_security_level(m_context, 0);
    }
    SSL_CTX_set_tlsext_servername_callback(m_context, serverNameCallback);
    // The callback takes a single pointer, hence the pair. It must outlive every handshake; it is
    // also kept in the context's ex data so that the destructor can find it and delete it.
    auto* store = new std::pair<std::mutex*, std::string*>(&m_lock, &m_serverName);
    SSL_CTX_set_tlsext_servername_arg(m_context, store);
    SSL_CTX_set_ex_data(m_context, 0, store);
    // The side channel starts before the listener, because the offer sent after a handshake needs
    // its port. A datagram arriving this early finds no connection with its session and goes
    // nowhere.
    if (m_options.offerSideChannel)
    {
        SideChannelPeer::Options peer;
        peer.password = kStreamingPassword;
        peer.cryptoType = 1;
        m_sideChannel = std::make_unique<SideChannelPeer>(peer);
        m_sideChannel->setHandler([this](const SideChannelPeer::Datagram& datagram, const sockaddr_storage& source) {
            onSideChannelDatagram(datagram, source);
        });
        if (!m_sideChannel->start())
        {
            throw std::runtime_error("stand-in side channel");
        }
    }
    openListener();
    start();
}

RelayStandIn::~RelayStandIn()
{
    // The threads must be joined first: they use the context, the server name pair and the side
    // channel, which are taken down below.
    stop();
    if (m_sideChannel)
    {
        m_sideChannel->close();
    }
    delete static_cast<std::pair<std::mutex*, std::string*>*>(SSL_CTX_get_ex_data(m_context, 0));
    SSL_CTX_free(m_context);
}

void RelayStandIn::openListener()
{
    // Non-blocking, so that the accept tried after each poll in run returns at once when nobody is
    // connecting.
    m_listener = ::socket(m_options.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Address reuse lets a restart bind the same port although connections from the earlier run
    // may still linger in the kernel.
    const int on = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_storage address{};
    socklen_t length = 0;
    if (m_options.family == AF_INET6)
    {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        // m_port is 0 the first time, which makes the system choose a port. After that it holds
        // the chosen one, so a later start binds the same port again.
        v6->sin6_port = htons(static_cast<uint16_t>(m_port));
        length = sizeof(sockaddr_in6);
    }
    else
    {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4->sin_port = htons(static_cast<uint16_t>(m_port));
        length = sizeof(sockaddr_in);
    }
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_listener, 8) != 0)
    {
        throw std::runtime_error("stand-in listen");
    }
    // Reads back the port actually bound; on a restart this gives the same number as before.
    socklen_t boundLength = sizeof(address);
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &boundLength);
    m_port = ntohs(m_options.family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

void RelayStandIn::start()
{
    if (m_running)
    {
        return;
    }
    // The constructor has already opened the listener before its call to start; it is -1 here only
    // after a stop.
    if (m_listener < 0)
    {
        openListener();
    }
    // Both ends are non-blocking: readers drain the pipe until it is empty, and a writer must not
    // hang when it is full.
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        throw std::runtime_error("stand-in pipe");
    }
    // Set before the thread exists, since run leaves its loop as soon as it sees false.
    m_running = true;
    m_thread = std::thread(&RelayStandIn::run, this);
}

void RelayStandIn::stop()
{
    // The exchange lets one caller through, so a second stop, or the destructor after an explicit
    // stop, does nothing.
    if (!m_running.exchange(false))
    {
        return;
    }
    wake();
    // The accepting thread is joined before the servers because it is the one that appends to
    // m_servers. Once it has ended, the list can be walked without a lock.
    m_thread.join();
    for (std::thread& server : m_servers)
    {
        server.join();
    }
    m_servers.clear();
    ::close(m_listener);
    // Marks the listener as gone, which makes the next start open a new one.
    m_listener = -1;
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

// Cuts short a poll in run or serve. If the pipe is full the byte is lost without harm, as the
// unread bytes already make those polls return.
void RelayStandIn::wake()
{
    const char byte = 0;
    (void)!::write(m_wake[1], &byte, 1);
}

std::string RelayStandIn::frame(uint16_t op, uint32_t transactionId, const std::string& payload, uint8_t version,
                                int lengthOverride)
{
    // Ten header bytes: version, a zero byte, op in two, transaction id in four, payload length in
    // two. For example, frame(4, 7, "{}") gives 01 00 00 04 00 00 00 07 00 02, followed by the two
    // payload bytes.
    std::string bytes(10, '\0');
    bytes[0] = static_cast<char>(version);
    const uint16_t opBe = htons(op);
    const uint32_t idBe = htonl(transactionId);
    // An override of 0 or more makes the header disagree with the payload on purpose, while a
    // negative one means the real size. The field has 16 bits, so a payload must stay within 65535
    // bytes for the two to match.
    const uint16_t lengthBe =
        htons(static_cast<uint16_t>(lengthOverride >= 0 ? lengthOverride : static_cast<int>(payload.size())));
    std::memcpy(&bytes[2], &opBe, 2);
    std::memcpy(&bytes[4], &idBe, 4);
    std::memcpy(&bytes[8], &lengthBe, 2);
    return bytes + payload;
}

// Queues a copy of the command for each connection past its handshake. True means queued, not
// sent: the bytes go out when the serving thread next takes its queue.
bool RelayStandIn::post(Command command)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_connections.empty())
        {
            return false;
        }
        for (const auto& connection : m_connections)
        {
            connection->commands.push_back(command);
        }
    }
    // Done after the lock is released, so a woken thread does not run straight into it.
    wake();
    return true;
}

bool RelayStandIn::send(const std::string& bytes)
{
    return post({Command::Send, bytes});
}

bool RelayStandIn::sendRaw(const std::string& bytes)
{
    return post({Command::SendRaw, bytes});
}

void RelayStandIn::closeConnection(bool closeNotify)
{
    post({closeNotify ? Command::CloseNotify : Command::Close, {}});
}

std::string RelayStandIn::lastServerName() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_serverName;
}

std::vector<RelayStandIn::Message> RelayStandIn::received() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_received;
}

std::vector<RelayStandIn::Message> RelayStandIn::received(uint16_t op) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<Message> messages;
    for (const Message& message : m_received)
    {
        if (message.op == op)
        {
            messages.push_back(message);
        }
    }
    return messages;
}

size_t RelayStandIn::count(uint16_t op) const
{
    return received(op).size();
}

void RelayStandIn::clearReceived()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_received.clear();
}

void RelayStandIn::setRegistrationResult(const std::string& result)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_registrationResult = result;
}

void RelayStandIn::setAnswering(bool answering)
{
    m_answering = answering;
}

void RelayStandIn::setEchoingUdpSwitches(bool echoing)
{
    m_echoingUdpSwitches = echoing;
}

void RelayStandIn::setLoopingStreams(bool looping)
{
    m_loopingStreams = looping;
}

// A number that was never given out, or whose connection has ended, yields false because ended
// connections leave the list.
bool RelayStandIn::sideChannelInUse(int connection) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& held : m_connections)
    {
        if (held->number == connection)
        {
            return held->udpEnabled && held->haveUdpAddress;
        }
    }
    return false;
}

void RelayStandIn::setDroppingUdp(bool dropping)
{
    if (m_sideChannel)
    {
        m_sideChannel->setDropping(dropping);
    }
}

std::string RelayStandIn::keyingMaterial() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_material;
}

std::string RelayStandIn::signHex(const std::string& bytes, const std::string& certificatePem,
                                  const std::string& keyPem) const
{
    std::unique_ptr<uint8_t[]> signature;
    size_t length = 0;
    std::string error;
    const bool own = certificatePem.empty();
    if (!Crypto::signUsingCertificateFromBuffers(bytes.data(), bytes.size(),
                                                 own ? m_options.certificatePem : certificatePem,
                                                 own ? m_options.keyPem : keyPem, &signature, &length, &error))
    {
        return {};
    }
    return Utils::bytesToHexString(signature.get(), length);
}

std::string RelayStandIn::registrationBlock(uint16_t clientToken, uint16_t serverToken, const std::string& material)
{
    // Low byte first, unlike the frame header. Client token 0x0102 and server token 1 give 02 01
    // 01 00, and the keying material follows.
    std::string block(4, '\0');
    block[0] = static_cast<char>(clientToken & 0xff);
    block[1] = static_cast<char>(clientToken >> 8);
    block[2] = static_cast<char>(serverToken & 0xff);
    block[3] = static_cast<char>(serverToken >> 8);
    return block + material;
}

// Writes from the thread that owns ssl, retrying where it left off. The result is false on a TLS
// failure, and also when stop interrupts it before the last byte.
bool RelayStandIn::writeAll(SSL* ssl, int fd, const std::string& bytes)
{
    size_t written = 0;
    while (written < bytes.size() && m_running)
    {
        const int result = SSL_write(ssl, bytes.data() + written, static_cast<int>(bytes.size() - written));
        if (result > 0)
        {
            written += static_cast<size_t>(result);
            continue;
        }
        const int error = SSL_get_error(ssl, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
        {
            return false;
        }
        // TLS may need to read before it can go on writing, so the direction to wait for comes
        // from the error and not from the call.
        pollfd entries[1] = {{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0}};
        ::poll(entries, 1, kStepMs);
    }
    return written == bytes.size();
}

void RelayStandIn::answer(SSL* ssl, int fd, Connection& connection, const Message& message)
{
    if (!m_options.peer || !m_answering)
    {
        return;
    }
    // Parsing without exceptions gives a discarded value for text that is not JSON. That matters
    // because op 9 carries raw stream bytes and still has to reach its case. Exceptions can still
    // come from a field of the wrong type, such as a clientToken that is a string.
    nlohmann::json body = nlohmann::json::parse(message.payload, nullptr, false);
    try
    {
        answerParsed(ssl, fd, connection, message, body);
    }
    catch (const nlohmann::json::exception&)
    {
        // A body of the wrong shape is not answered.
    }
}

void RelayStandIn::answerParsed(SSL* ssl, int fd, Connection& connection, const Message& message,
                                const nlohmann::json& body)
{
    switch (message.op)
    {
    case 1: {
        // A body that is not an object counts as token 0 and an empty stream id, and it is still
        // answered.
        const uint16_t clientToken = body.is_object() ? body.value("clientToken", 0) : 0;
        const std::string streamId = body.is_object() ? body.value("streamId", "") : "";
        std::string result;
        std::string material;
        uint16_t serverToken = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            result = m_registrationResult;
            material = connection.material;
            // Any other result text still gets a signed reply, but with server token 0 and no
            // registration, so stream data sent with that token is not forwarded.
            if (result == "OK")
            {
                // Incremented before use, so the first token is 1 and 0 stays free to mean none.
                serverToken = ++m_lastServerToken;
                m_registrations.push_back({serverToken, streamId, &connection});
            }
        }
        nlohmann::json reply = {{"result", result},
                                {"clientToken", clientToken},
                                {"serverToken", serverToken},
                                {"sig", signHex(registrationBlock(clientToken, serverToken, material))}};
        // The reply repeats the request's transaction id so that the client can pair the two.
        writeAll(ssl, fd, frame(2, message.transactionId, reply.dump()));
        break;
    }
    case 3:
        writeAll(ssl, fd, frame(4, message.transactionId, "{}"));
        break;
    case 10: {
        const uint64_t clientTs = body.is_object() ? body.value("clientTs", uint64_t{0}) : 0;
        nlohmann::json reply = {{"clientTs", clientTs}, {"serverTs", 1}};
        writeAll(ssl, fd, frame(11, message.transactionId, reply.dump()));
        break;
    }
    case 17:
    case 18:
        if (m_echoingUdpSwitches)
        {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                // Op 17 turns the side channel on for this connection and op 18 turns it off. With
                // echoing disabled the state is left alone too, as if the request had never
                // arrived.
                connection.udpEnabled = message.op == 17;
            }
            writeAll(ssl, fd, frame(message.op, 0, ""));
        }
        break;
    case 9:
        forward(ssl, fd, &connection, message.payload, message.looping);
        break;
    default:
        break;
    }
}

// Works in two phases: targets are chosen under the lock, then written to after it is released,
// because a TLS write may wait for the client.
void RelayStandIn::forward(SSL* ssl, int fd, const Connection* from, const std::string& payload, bool looping)
{
    if (payload.size() < 2)
    {
        return;
    }
    // The token is big-endian here, unlike in the signed block: bytes 01 02 mean 258.
    const uint16_t fromToken =
        static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]));
    struct Target
    {
        uint16_t token;
        bool overUdp;
        sockaddr_storage address;
        uint16_t session;
    };
    std::vector<Target> targets;
    bool queued = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::string streamId;
        bool known = false;
        for (const Registration& registration : m_registrations)
        {
            // The token must have been issued to the sending connection; one belonging to another
            // connection is treated as unknown.
            if (registration.serverToken == fromToken && (from == nullptr || registration.connection == from))
            {
                streamId = registration.streamId;
                known = true;
            }
        }
        for (const Registration& registration : m_registrations)
        {
            // With tokens 1 and 2 on the same stream, data from 1 goes to 2 alone, or to both 1
            // and 2 when looping. The known test keeps an unrecognised token from matching
            // registrations whose stream id is empty.
            if (known && registration.streamId == streamId && (registration.serverToken != fromToken || looping))
            {
                Connection& to = *registration.connection;
                // The side channel needs both the client's op 17 and an address learned from one
                // of its datagrams; until then data falls back to TLS.
                const bool overUdp = m_sideChannel && to.udpEnabled && to.haveUdpAddress;
                // The ssl passed in belongs to the sender. Data that came in over the side channel
                // brings none, so even the sender's own connection is then reached through its
                // queue.
                if (!overUdp && (ssl == nullptr || &to != from))
                {
                    // Another connection's TLS belongs to its own thread; queued while it surely exists.
                    std::string bytes = payload;
                    // The receiver must see its own token in front of the data, so the sender's is
                    // overwritten.
                    bytes[0] = static_cast<char>(registration.serverToken >> 8);
                    bytes[1] = static_cast<char>(registration.serverToken & 0xff);
                    to.commands.push_back({Command::Send, frame(9, 0, bytes)});
                    ++m_tlsDataOut;
                    queued = true;
                    continue;
                }
                // Address and session are copied because the Connection must not be read once the
                // lock is released.
                targets.push_back({registration.serverToken, overUdp, to.udpAddress, to.sessionId});
            }
        }
    }
    if (queued)
    {
        wake();
    }
    for (const Target& target : targets)
    {
        std::string bytes = payload;
        bytes[0] = static_cast<char>(target.token >> 8);
        bytes[1] = static_cast<char>(target.token & 0xff);
        // The whole relay frame, header included, becomes the datagram's payload, so both routes
        // carry the same bytes.
        const std::string message = frame(9, 0, bytes);
        if (target.overUdp)
        {
            // A dropping side channel loses it, as a dead path would.
            m_sideChannel->sendTo(target.address, SharedKeyUdpStreamer::opData, target.session,
                                  std::vector<uint8_t>(message.begin(), message.end()));
            ++m_udpDataOut;
        }
        else
        {
            writeAll(ssl, fd, message);
            ++m_tlsDataOut;
        }
    }
}

void RelayStandIn::onSideChannelDatagram(const SideChannelPeer::Datagram& datagram, const sockaddr_storage& source)
{
    // Shared ownership keeps the connection's memory valid through forward, even if its serving
    // thread finishes meanwhile.
    std::shared_ptr<Connection> from;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& connection : m_connections)
        {
            // Session 0 means that no side channel was offered. The address is taken from every
            // datagram of a known session, before the op is checked, so one without data also
            // makes the client reachable and a changed source port is followed.
            if (connection->sessionId != 0 && connection->sessionId == datagram.session)
            {
                connection->udpAddress = source;
                connection->haveUdpAddress = true;
                from = connection;
            }
        }
    }
    if (from == nullptr || datagram.op != SharedKeyUdpStreamer::opData)
    {
        return;
    }
    // The client's relay message: header fields in its own (host) order, the payload as over TLS.
    const std::vector<uint8_t>& bytes = datagram.payload;
    // Ten header bytes plus the two-byte token that forward needs.
    if (bytes.size() < 12)
    {
        return;
    }
    uint16_t op = 0;
    uint16_t length = 0;
    std::memcpy(&op, &bytes[2], 2);
    std::memcpy(&length, &bytes[8], 2);
    // The length must match exactly: a datagram of 14 bytes has to state 4.
    if (op != 9 || bytes.size() != 10u + length)
    {
        return;
    }
    // Read before the count that a test may wait for, as a TLS message's is read before it is recorded.
    const bool looping = m_loopingStreams.load();
    ++m_udpDataIn;
    // A connection that went away since is no longer among the registrations, so none is matched.
    forward(nullptr, -1, from.get(), std::string(bytes.begin() + 10, bytes.end()), looping);
}

void RelayStandIn::run()
{
    while (m_running)
    {
        // The timeout is a fallback; normally a new client or a wake byte ends the wait.
        pollfd entries[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        ::poll(entries, 2, 50);
        char drain[64];
        while (::read(m_wake[0], drain, sizeof(drain)) > 0)
        {}
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0)
        {
            ++m_accepted;
            if (m_options.multipleConnections)
            {
                // Threads of connections that have ended stay in this list until stop joins them.
                m_servers.emplace_back(&RelayStandIn::serve, this, fd);
            }
            else
            {
                // Runs on the accepting thread, so further clients wait in the listen backlog
                // until this connection is over.
                serve(fd);
            }
        }
    }
}

// Owns the socket and the SSL object from accept to close. Each pass of the loop either advances
// the handshake, or runs queued commands, maybe requests a key update, and then reads. Leaving the
// loop for any reason leads to the cleanup at the end.
void RelayStandIn::serve(int fd)
{
    SSL* ssl = SSL_new(m_context);
    SSL_set_fd(ssl, fd);
    bool up = false;
    bool closed = false;
    std::string inbound;
    auto lastKeyUpdate = std::chrono::steady_clock::now();
    auto connection = std::make_shared<Connection>();
    auto waitOn = [&](short events) {
        pollfd entries[2] = {{fd, events, 0}, {m_wake[0], POLLIN, 0}};
        ::poll(entries, 2, kStepMs);
        // Drained here too, or a wake byte would keep every later poll from waiting. Another connection's
        // thread may take a byte meant for this one: its commands then wait one step at most.
        char drain[64];
        while (::read(m_wake[0], drain, sizeof(drain)) > 0)
        {}
    };
    while (m_running && !closed)
    {
        if (!up)
        {
            // The TCP connection is open but no TLS byte is ever sent, so the client's handshake
            // hangs until one side gives up.
            if (m_options.stallHandshake)
            {
                waitOn(0);
                continue;
            }
            // SSL_get_error also looks at this thread's error queue, where a leftover entry from
            // an earlier call could turn a plain wait into a failure.
            ERR_clear_error();
            const int result = SSL_accept(ssl);
            if (result == 1)
            {
                up = true;
                ++m_handshakes;
                m_lastVersion = SSL_version(ssl);
                {
                    static const char label[] = "EXTRACTOR-corvaxa-jwtls";
                    unsigned char material[32] = {};
                    // Both ends of a TLS session derive the same bytes from it, which ties a
                    // registration signature to this very connection. The label is passed without
                    // its terminating zero.
                    SSL_export_keying_material(ssl, material, sizeof(material), label, sizeof(label) - 1, nullptr, 0,
                                               0);
                    std::lock_guard<std::mutex> guard(m_lock);
                    m_material.assign(reinterpret_cast<const char*>(material), sizeof(material));
                    connection->material = m_material;
                    connection->number = m_handshakes.load();
                    if (!m_options.multipleConnections)
                    {
                        // One connection at a time: server tokens from 1 on every connection.
                        m_registrations.clear();
                        m_lastServerToken = 0;
                    }
                    if (m_sideChannel)
                    {
                        // Counts up from 100, so the first connection gets session 101.
                        connection->sessionId = ++m_lastSession;
                    }
                    // From here on post finds the connection. It is listed before m_connected goes
                    // up, so a test that has seen connected() can send at once.
                    m_connections.push_back(connection);
                }
                ++m_connected;
                if (m_sideChannel)
                {
                    const nlohmann::json offer = {{"cryptoType", 1},
                                                  {"sessionId", connection->sessionId},
                                                  {"lastCtr", 0},
                                                  {"address", "127.0.0.1"},
                                                  {"keepaliveIntervalSecs", m_options.keepaliveIntervalSecs},
                                                  {"port", m_sideChannel->port()},
                                                  {"streamingPwd", kStreamingPassword},
                                                  {"bytesInIvField", 0}};
                    // Commands queued meanwhile wait for the next pass, so the offer is the first
                    // message the client receives.
                    writeAll(ssl, fd, frame(16, 0, offer.dump()));
                }
                continue;
            }
            const int error = SSL_get_error(ssl, result);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            {
                waitOn(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
                continue;
            }
            break;
        }

        // Commands from the test.
        std::deque<Command> commands;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Taking the whole queue at once keeps the lock short: post and forward need not wait
            // while these bytes are written.
            commands.swap(connection->commands);
        }
        for (const Command& command : commands)
        {
            if (command.kind == Command::Send)
            {
                size_t written = 0;
                while (written < command.bytes.size() && m_running)
                {
                    const int result = SSL_write(ssl, command.bytes.data() + written,
                                                 static_cast<int>(command.bytes.size() - written));
                    if (result > 0)
                    {
                        written += static_cast<size_t>(result);
                        continue;
                    }
                    const int error = SSL_get_error(ssl, result);
                    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                    {
                        closed = true;
                        break;
                    }
                    // Unlike writeAll, this wait also watches the wake pipe, so stop ends it
                    // early.
                    waitOn(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
                }
            }
            else if (command.kind == Command::SendRaw)
            {
                (void)!::send(fd, command.bytes.data(), command.bytes.size(), MSG_NOSIGNAL);
            }
            else
            {
                // Both kinds end the TCP stream; they differ in whether the client first gets the
                // TLS alert that marks an orderly end.
                if (command.kind == Command::CloseNotify)
                {
                    SSL_shutdown(ssl);
                }
                // Closing with unread input makes the kernel send a reset, which can throw away what the
                // client has not read yet: end the sending side, then take in what still comes until the
                // client closes too (however long a busy machine keeps it), or the stand-in stops.
                ::shutdown(fd, SHUT_WR);
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
                while (m_running && std::chrono::steady_clock::now() < until)
                {
                    char drain[4096];
                    const ssize_t got = ::recv(fd, drain, sizeof(drain), MSG_DONTWAIT);
                    // Zero means that the client has closed its side. EAGAIN means nothing has
                    // arrived yet and leads to a short wait; any bytes received are thrown away.
                    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                    {
                        break;
                    }
                    if (got < 0)
                    {
                        pollfd entry{fd, POLLIN, 0};
                        ::poll(&entry, 1, kStepMs);
                    }
                }
                closed = true;
            }
        }
        if (closed)
        {
            break;
        }

        // Checked once per pass, so the real interval also depends on the waits: an idle
        // connection may sleep up to kStepMs between two checks.
        if (m_options.keyUpdates && std::chrono::steady_clock::now() - lastKeyUpdate > std::chrono::milliseconds(5))
        {
            lastKeyUpdate = std::chrono::steady_clock::now();
            // Key updates exist from TLS 1.3 on. The call merely schedules one, and the write that
            // follows carries it out. The requested form asks the client to renew its sending keys
            // as well.
            if (SSL_version(ssl) == TLS1_3_VERSION && SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1)
            {
                const std::string hello = frame(19, 0, "{}");
                if (SSL_write(ssl, hello.data(), static_cast<int>(hello.size())) > 0)
                {
                    ++m_keyUpdates;
                }
            }
        }

        char buffer[4096];
        ERR_clear_error();
        const int result = SSL_read(ssl, buffer, sizeof(buffer));
        if (result > 0)
        {
            // TLS reads do not follow message borders: one may bring half a message or several, so
            // bytes gather here until a frame is complete.
            inbound.append(buffer, static_cast<size_t>(result));
            while (inbound.size() >= 10)
            {
                uint16_t length = 0;
                std::memcpy(&length, &inbound[8], 2);
                length = ntohs(length);
                // With a stated length of 5 a frame takes 15 bytes; if 12 are there, they stay in
                // the buffer until more arrive.
                if (inbound.size() < 10u + length)
                {
                    break;
                }
                Message message;
                message.connection = connection->number;
                message.version = static_cast<uint8_t>(inbound[0]);
                uint16_t op = 0;
                uint32_t id = 0;
                std::memcpy(&op, &inbound[2], 2);
                std::memcpy(&id, &inbound[4], 4);
                message.op = ntohs(op);
                message.transactionId = ntohl(id);
                message.payload = inbound.substr(10, length);
                message.looping = m_loopingStreams.load();
                inbound.erase(0, 10u + length);
                // Recorded before it is answered, so a test may see the message in received()
                // before the reply has gone out.
                if (m_options.keepReceived)
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    m_received.push_back(message);
                }
                answer(ssl, fd, *connection, message);
            }
            // Reads again before any poll, because data that OpenSSL has already taken off the
            // socket would not make poll report it.
            continue;
        }
        const int error = SSL_get_error(ssl, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        {
            waitOn(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
            continue;
        }
        break;
    }
    // A connection that never finished its handshake was not counted, so it must not be
    // subtracted.
    if (up)
    {
        --m_connected;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Registrations hold plain pointers to the connection, so they have to go before the last
        // owner may release it. Both removals happen under one lock, and forward sees either all
        // of this connection or nothing.
        m_registrations.erase(std::remove_if(m_registrations.begin(), m_registrations.end(),
                                             [&](const Registration& registration) {
                                                 return registration.connection == connection.get();
                                             }),
                              m_registrations.end());
        m_connections.erase(std::remove(m_connections.begin(), m_connections.end(), connection), m_connections.end());
    }
    // No SSL_shutdown comes first, so ending this way sends no close_notify. Freeing the SSL
    // object leaves the descriptor open, hence the separate close.
    SSL_free(ssl);
    ::close(fd);
}
