/*
 * Keeps a TLS link to a relay alive and carries the registered streams over it. A reader thread
 * resolves, connects, handshakes and cuts the byte stream into messages, then queues copies of
 * them on "leafQ", where the stream registry, the answers to requests and the optional UDP side
 * channel live without locks of their own. A monitor thread turns registration signals into passes
 * over the streams that still lack a server token. When a connection ends, the reader has the
 * streams told and their tokens cleared, then pauses by the pause rule or moves to another
 * junction and starts over.
 */
#include "net/relay/Leaf.h"

#include "net/relay/ProtocolUtils.h"
#include "net/relay/SharedKeyUdpStreamer.h"
#include "net/relay/TcpSslSocketWriter.h"
#include "net/relay/TransactionManager.h"
#include "runtime/BufferPool.h"
#include "runtime/ILogger.h"
#include "runtime/NetUtils.h"
#include "runtime/Platform.h"
#include "runtime/ProcessUtils.h"
#include "runtime/ReferencedBuffer.h"
#include "runtime/TaskExecutor.h"
#include "runtime/TextUtils.h"
#include "runtime/VocadeSemaphore.h"
#include "security/Certificates.h"
#include "security/Signing.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <random>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
const char* const TAG = "Leaf";
// A message has to fit together with its header: FrameReader checks the payload length against
// kMaxPayloadBytes and not against this size, so it must stay at least kHeaderBytes +
// kMaxPayloadBytes.
constexpr size_t kReadBufferBytes = 32768;
// Longest single poll of the connect, handshake and read loops, and so about how late they notice
// that running was cleared when no socket event wakes them.
constexpr int kWaitStepMs = 100;
constexpr int kResolvePollMs = 10;
constexpr size_t kKeyingMaterialBytes = 32;
// Both ends must use the same label: with another one the exported keying material differs and no
// registration signature verifies.
const char kKeyingMaterialLabel[] = "EXTRACTOR-corvaxa-jwtls";

// The one application-data slot of TLS connections that leads the certificate check to its link.
int connectionSlot()
{
    // A function-local static, so the index is requested once, on first use, even when several
    // links connect at the same time.
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

// Asked before a certificate is rendered to text, so that this work is skipped when the debug line
// would be dropped. Without a logger the answer is false.
bool debugLogging()
{
    ILogger* logger = g_logger.load();
    return logger != nullptr && logger->wouldLog(ILogger::lDebug);
}

// resolve works from a host alone, so runReader puts the junction's port into each address before
// connecting. An address of another family is left as it is.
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

std::string numericAddress(const sockaddr_storage& address)
{
    // Zero-filled, so a family other than the two below gives an empty string, which
    // resolveOffer's task treats as not resolved.
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET)
    {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof(text));
    }
    else if (address.ss_family == AF_INET6)
    {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text, sizeof(text));
    }
    return text;
}

// The digits give the families in order of preference: 46 puts IPv4 before IPv6, 64 the reverse, 4
// and 6 allow one family alone. Any other policy yields an empty list, which resolve turns into no
// address, and the attempt then fails with a pause.
std::vector<int> familiesForPolicy(int32_t policy)
{
    switch (policy)
    {
    case 4:
        return {AF_INET};
    case 6:
        return {AF_INET6};
    case 46:
        return {AF_INET, AF_INET6};
    case 64:
        return {AF_INET6, AF_INET};
    default:
        return {};
    }
}

// Copies the bytes instead of casting the pointer, since a field inside a packet need not be
// aligned for its type. The value keeps the byte order it has in memory: callers apply ntohs to a
// header from the wire and nothing to one already converted in place.
uint16_t read16(const uint8_t* at)
{
    uint16_t value = 0;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

uint32_t read32(const uint8_t* at)
{
    uint32_t value = 0;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

// Holds one reference of a buffer for a queued task, so a task discarded unrun still releases it.
using HeldBuffer = std::shared_ptr<ReferencedBuffer>;
// Takes over one reference and adds none. A task that passes the buffer to dispatch must first add
// a reference of its own, because dispatch releases one and the deleter here releases another.
HeldBuffer hold(ReferencedBuffer* buffer)
{
    return HeldBuffer(buffer, [](ReferencedBuffer* held) {
        if (held != nullptr)
        {
            held->__release_a_reference();
        }
    });
}
} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Framing

Leaf::FrameReader::FrameReader() : m_buffer(kReadBufferBytes)
{}

// A finished message stays readable in the buffer until the next call to writePointer, wanted or
// commit, which all begin here, so the caller must be done with it before asking for more. The
// header-seen flag is left alone, as it speaks for the whole connection.
void Leaf::FrameReader::startNextIfComplete()
{
    if (m_complete)
    {
        m_complete = false;
        m_filled = 0;
        m_total = 0;
    }
}

uint8_t* Leaf::FrameReader::writePointer()
{
    startNextIfComplete();
    return m_buffer.data() + m_filled;
}

// Asks for the rest of the header first and only then for the rest of the payload, so a read does
// not run into the next message. With a payload of 10 bytes the reader is told kHeaderBytes, then
// 10, and if 4 of those arrive, 6.
size_t Leaf::FrameReader::wanted()
{
    startNextIfComplete();
    if (m_filled < ProtocolUtils::kHeaderBytes)
    {
        return ProtocolUtils::kHeaderBytes - m_filled;
    }
    return m_total - m_filled;
}

// Accounts for count bytes already written at writePointer. The header is checked and converted in
// the call that completes it; a message with payload length 0 is finished in that same call, since
// m_total then equals kHeaderBytes. After BadVersion or BadSize the place in the byte stream is
// lost, so the caller has to end the connection.
Leaf::FrameReader::Status Leaf::FrameReader::commit(size_t count)
{
    startNextIfComplete();
    // A count beyond what was asked for is cut, so m_filled cannot run past the end of the header
    // or of the message.
    count = std::min(count, wanted());
    // Remembered before adding, because the header must be converted exactly once: a second ntohs
    // on a little-endian machine would turn a length of 10 into 2560.
    const bool hadHeader = m_filled >= ProtocolUtils::kHeaderBytes;
    m_filled += count;
    if (m_filled < ProtocolUtils::kHeaderBytes)
    {
        return Incomplete;
    }
    if (!hadHeader)
    {
        uint8_t* header = m_buffer.data();
        const uint16_t op = ntohs(read16(header + ProtocolUtils::kOpOffset));
        const uint32_t transactionId = ntohl(read32(header + ProtocolUtils::kTransactionIdOffset));
        const uint16_t payloadLength = ntohs(read16(header + ProtocolUtils::kPayloadLengthOffset));
        if (header[0] != ProtocolUtils::kProtocolVersion)
        {
            m_filled = 0;
            return BadVersion;
        }
        // Checked before m_total is set: the length comes from the far end and decides how many
        // more bytes are written into the fixed buffer.
        if (payloadLength > ProtocolUtils::kMaxPayloadBytes)
        {
            m_filled = 0;
            return BadSize;
        }
        // From here on the header is in host order, which dispatch and payloadLengthOf rely on
        // when they read it without converting.
        std::memcpy(header + ProtocolUtils::kOpOffset, &op, sizeof(op));
        std::memcpy(header + ProtocolUtils::kTransactionIdOffset, &transactionId, sizeof(transactionId));
        std::memcpy(header + ProtocolUtils::kPayloadLengthOffset, &payloadLength, sizeof(payloadLength));
        m_total = ProtocolUtils::kHeaderBytes + payloadLength;
        m_headerSeen = true;
    }
    if (m_filled < m_total)
    {
        return Incomplete;
    }
    m_complete = true;
    return Message;
}

// Needed for each new connection: half a message left by the previous one would otherwise be
// joined with the first bytes of the next.
void Leaf::FrameReader::reset()
{
    m_filled = 0;
    m_total = 0;
    m_complete = false;
    m_headerSeen = false;
}

const char* Leaf::FrameReader::statusText(Status status)
{
    switch (status)
    {
    case BadVersion:
        return "invalid protocol version";
    case BadSize:
        return "invalid payload size";
    default:
        return "";
    }
}

// ---------------------------------------------------------------------------------------------------------------
// State

struct Leaf::Impl
{
    // A junction of the cluster with its parsed CA certificates and its time limit. configure
    // builds these, the trackers list owns them, and current points at one of them.
    struct JwTracker
    {
        virtual ~JwTracker() = default;
        ConfigurationObjects::Junction entry;
        Crypto::X509Collection caCertificates;
        uint64_t rolloverDeadlineMs = 0; // guarded by settingsLock
    };

    // A stream's state lies in two fields. Server token 0 and not pending: the next registration
    // pass sends a request. Token 0 and pending: a request is out, or was refused, and nothing is
    // sent until a reset. A nonzero token: the relay carries the stream and data may flow.
    struct StreamTracker
    {
        IStreamNotifications* notifications = nullptr;
        uint16_t clientToken = 0;
        std::string missionId;
        std::string streamId;
        uint16_t serverToken = 0;
        bool pending = false;
        bool forwardToUnicastMesh = false;
        std::string rxAddress;
        uint16_t rxPort = 0;
        std::string txAddress;
        uint16_t txPort = 0;
        uint32_t securityLevel = 0;
    };

    // The transaction manager gets a lambda that calls tick at the time of use, so it works
    // although tick is still empty here, and it follows a later change of the tick source.
    explicit Impl(Leaf* owner) : self(owner), transactions([this] { return tick(); })
    {}

    Leaf* const self;
    ILeafNotifications* notifications = nullptr;
    void* ctx = nullptr;
    std::string leafId;
    std::string deviceId;
    std::string nodeId;

    TickSource tick;
    RandomSource random;

    // Pools first: tasks still queued when the executor goes hold their buffers.
    BufferPool outboundPool;
    BufferPool inboundPool;

    mutable std::mutex settingsLock; // the owner's settings, the current tracker, rollover deadlines, address
    // IPv6 first, then IPv4, until the owner sets another policy.
    int32_t addressResolutionPolicy = 64;
    ConfigurationObjects::EngineNetworkingJwUdpStreaming udpStreaming;
    ConfigurationObjects::JunctionCluster cluster;
    std::vector<std::unique_ptr<JwTracker>> trackers;
    // Points into trackers without owning anything. It is null until configure succeeds, and start
    // does nothing while it is null.
    JwTracker* current = nullptr;
    // The address being tried or in use; its family is the one the side channel has to share.
    // tearDown zeroes it, which reads as AF_UNSPEC.
    sockaddr_storage currentAddress{};

    std::atomic<bool> started{false};
    std::atomic<bool> running{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> securityError{false};
    std::atomic<bool> sideChannelEnabledByServer{false};
    // Written in start before the reader thread exists and read by that thread afterwards, so it
    // needs no lock.
    bool tls12Only = false;

    TransactionManager transactions;
    TcpSslSocketWriter writer;

    // The socket's number; stop and the time-out task only shut it down under the lock, the reader
    // alone closes or replaces it, so a number is never reused under a shutdown.
    std::mutex socketLock;
    int socket = -1;
    SSL_CTX* sslContext = nullptr; // reader only
    SSL* ssl = nullptr;            // reader, and the writer while it runs
    // Written by the reader after a handshake and copied to connectionMaterial on "leafQ" while
    // the reader waits for that task, so the two threads do not touch it at the same time.
    uint8_t keyingMaterial[kKeyingMaterialBytes] = {};

    std::thread readerThread;
    VocadeSemaphore pauseWake;
    std::thread monitorThread;
    std::atomic<bool> monitorRunning{false};
    // Signalled when a stream is added, when a connection comes up and when the monitor thread has
    // to end.
    VocadeSemaphore registrationWake;

    // Stream registry, "leafQ" only.
    uint16_t tokenCounter = 0;
    // In registration order; the two indexes keep registering and unregistering logarithmic however many
    // streams the link holds.
    using StreamList = std::list<std::unique_ptr<StreamTracker>>;
    // A list keeps the iterators held in byClientToken valid while other streams come and go.
    StreamList streams;
    std::map<uint16_t, StreamList::iterator> byClientToken;
    std::set<std::pair<std::string, std::string>> streamIds; // mission id, stream id
    // Points at records owned by streams, so an entry has to go before its record does. Streams
    // without a server token are not in it.
    std::map<uint16_t, StreamTracker*> byServerToken;

    // The relay's invitation to the UDP side channel, copied out of its message so that it can
    // outlive the message while a name resolves. A field missing from the message keeps the
    // default given here.
    struct SideChannelOffer
    {
        uint16_t cryptoType = 0;
        uint16_t sessionId = 0;
        uint32_t lastCounter = 0;
        std::string address;
        uint16_t keepaliveSecs = 15;
        uint16_t port = 0;
        std::string password;
        uint16_t bytesInIvField = 0;
        int family = AF_UNSPEC;
    };
    // An op 9 send waiting on "leafQ"; recycled so that sending allocates nothing once warm.
    struct BlobJob
    {
        Impl* impl = nullptr;
        ReferencedBuffer* buffer = nullptr;
        uint16_t clientToken = 0;
        bool preferUdp = false;
    };
    // Guards jobs and freeJobs: jobs are taken on the sender's thread and normally given back on
    // "leafQ".
    std::mutex jobLock;
    std::vector<std::unique_ptr<BlobJob>> jobs;
    // Borrowed pointers to the entries of jobs that are not in use. jobs only grows during the
    // link's life, so they stay valid.
    std::vector<BlobJob*> freeJobs;

    // What answers of this connection are checked against ("leafQ"): the server's certificate and the
    // keying material; the connection count lets late results of an earlier connection be ignored.
    Crypto::X509Ptr peerCertificate;
    uint8_t connectionMaterial[kKeyingMaterialBytes] = {};
    uint64_t connectionEpoch = 0;

    // The side channel ("leafQ"); a name in an offer resolves on a thread of its own, whose result
    // counts only while no newer offer or connection came.
    std::unique_ptr<SharedKeyUdpStreamer> sideChannel;
    // Raised when an offer, a connection change or a wait for the resolver makes earlier results
    // stale. The resolver thread compares it with the number it was given and gives up when the
    // two differ.
    std::atomic<uint64_t> offerGeneration{0};
    std::mutex offerLock;
    std::thread offerResolver;

    // Last: it goes first, discarding queued tasks while everything they touch still exists.
    TaskExecutor queue;

    void* me() const
    {
        return static_cast<void*>(self);
    }
    // The lock covers the reading of the pointer and not its later use, so the result holds only
    // as long as configure does not replace the tracker list.
    JwTracker* currentTracker() const
    {
        std::lock_guard<std::mutex> guard(settingsLock);
        return current;
    }
    // A setting below one second counts as ten: 0 gives 10000 and 45 gives 45000.
    uint64_t rolloverPeriodMs() const
    {
        return cluster.rolloverSecs < 1 ? 10000 : static_cast<uint64_t>(cluster.rolloverSecs) * 1000;
    }

    // Connection loop
    void runReader();
    void tearDown();
    bool sleepPause(uint64_t pauseMs);
    std::vector<sockaddr_storage> resolve(const std::string& host, int32_t policy);
    bool connectTcp(const sockaddr_storage& address, const JwTracker& tracker);
    bool setUpTls(const JwTracker& tracker);
    bool handshake(const JwTracker& tracker);
    bool readMessages(FrameReader& framer, uint64_t& pauseMs, const JwTracker& tracker);
    void publishSocket(int fd);
    void closeSocket();
    void shutdownSocket();
    void freeTls();
    void runMonitor();

    // Certificate check
    static int verifyCallback(int preverified, X509_STORE_CTX* store);
    bool verifyCertificate(X509_STORE_CTX* store) const;

    // "leafQ"
    void dispatch(ReferencedBuffer* buffer);
    void onTransactionTimeout(uint32_t id);
    static void transactionExpired(uint32_t id, void* user);
    void housekeeping();

    // Streams, round trips and the side channel ("leafQ")
    void resetStreams();
    void notifyStreamsNoLink();
    void registrationPass();
    void sendHello();
    void sendRoundtrip();
    uint32_t trackRequest();
    uint16_t nextClientToken();
    StreamTracker* findInList(uint16_t clientToken) const;
    void beginConnection();
    void endConnection();
    void handleRegisterResponse(ReferencedBuffer* buffer);
    bool verifyRegistration(const std::string* signature, uint16_t clientToken, uint16_t serverToken);
    void handleUnregisterResponse(ReferencedBuffer* buffer);
    void handleStreamData(ReferencedBuffer* buffer);
    void handleRoundtripResponse(ReferencedBuffer* buffer);
    void handleMediaStreamingInfo(ReferencedBuffer* buffer);
    void handlePeerAuthRequest(ReferencedBuffer* buffer);
    void sendBlob(uint16_t clientToken, ReferencedBuffer* buffer, bool preferUdp);
    void sendEmpty(uint16_t op);

    void setUpSideChannel(const SideChannelOffer& offer);
    void dropSideChannel();
    void resolveOffer(SideChannelOffer offer, uint64_t generation, uint64_t epoch);
    void joinOfferResolver();

    BlobJob* takeJob();
    void recycleJob(BlobJob* job);
    static void runBlobJob(void* first, void* second);
    static void dropBlobJob(void* first, void* second);
    static void runReceived(void* first, void* second);
    static void dropReceived(void* first, void* second);
};

// ---------------------------------------------------------------------------------------------------------------
// Pause rule

uint64_t Leaf::nextPause(uint64_t pauseMs, PauseEvent event, uint32_t draw)
{
    switch (event)
    {
    case PauseEvent::ReaderStarted:
    case PauseEvent::Rotated:
    case PauseEvent::MessageReceived:
        return 0;
    case PauseEvent::AttemptFailed:
        return std::min<uint64_t>(pauseMs + draw % 1500, kMaxPauseMs);
    case PauseEvent::SecurityError:
    case PauseEvent::ProtocolError:
        return 15000 + draw % 30000;
    }
    return pauseMs;
}

// Rounds up, so a pause that is not a multiple of kPauseStepMs lasts one step more instead of
// being cut short, and a pause of 0 takes no step at all.
uint64_t Leaf::pauseSteps(uint64_t pauseMs)
{
    return (pauseMs + kPauseStepMs - 1) / kPauseStepMs;
}

// ---------------------------------------------------------------------------------------------------------------
// Owner's operations

Leaf::Leaf(ILeafNotifications* notifications, void* ctx, const char* deviceId, const char* nodeId)
    : m_impl(new Impl(this))
{
    m_impl->notifications = notifications;
    m_impl->ctx = ctx;
    m_impl->deviceId = deviceId != nullptr ? deviceId : "";
    m_impl->nodeId = nodeId != nullptr ? nodeId : "";
    m_impl->leafId = Utils::makeUuidString();
    m_impl->tick = [] { return Utils::getTickMs(); };
    // One generator behind one lock serves all links: they draw from their own reader threads, and
    // mt19937 cannot be used by two threads at once.
    m_impl->random = [] {
        static std::mutex lock;
        static std::mt19937 engine{std::random_device{}()};
        std::lock_guard<std::mutex> guard(lock);
        return static_cast<uint32_t>(engine());
    };
    m_impl->queue.setName("leafQ");
    // Started here and not in start(), because registerStream and unregisterStream wait on this
    // queue even while the link is stopped.
    m_impl->queue.start();
}

Leaf::~Leaf()
{
    // stop does its work only for a started link, so the resolver and the side channel are dealt
    // with again here. The resolver is joined first, since it may still queue a side channel
    // setup, which then runs ahead of the drop; the queue is stopped after the last task that
    // needs it.
    stop();
    Impl* impl = m_impl;
    impl->joinOfferResolver();
    impl->queue.submitAndWait("dropSideChannel", [impl] { impl->dropSideChannel(); });
    m_impl->queue.stop();
    m_impl->freeTls();
    delete m_impl;
}

void Leaf::setAddressResolutionPolicy(int32_t policy)
{
    std::lock_guard<std::mutex> guard(m_impl->settingsLock);
    m_impl->addressResolutionPolicy = policy;
}

int32_t Leaf::getAddressResolutionPolicy() const
{
    std::lock_guard<std::mutex> guard(m_impl->settingsLock);
    return m_impl->addressResolutionPolicy;
}

void Leaf::setUdpStreamingSettings(const ConfigurationObjects::EngineNetworkingJwUdpStreaming& settings)
{
    std::lock_guard<std::mutex> guard(m_impl->settingsLock);
    m_impl->udpStreaming = settings;
}

ConfigurationObjects::EngineNetworkingJwUdpStreaming Leaf::getUdpStreamingSettings() const
{
    std::lock_guard<std::mutex> guard(m_impl->settingsLock);
    return m_impl->udpStreaming;
}

// Builds the whole tracker list first and swaps it in under the lock, so a getter sees either the
// old cluster or the new one. A null or empty cluster changes nothing. Entries with missing
// certificates or unreadable CAs are logged and kept. The swap destroys the old trackers, so no
// thread may still be using a pointer from currentTracker.
bool Leaf::configure(const ConfigurationObjects::JunctionCluster* cluster)
{
    if (cluster == nullptr || cluster->junctions.empty())
    {
        Log::e(TAG, "no junctions in cluster - connectivity will not be possible");
        return false;
    }

    std::vector<std::unique_ptr<Impl::JwTracker>> trackers;
    for (const ConfigurationObjects::Junction& junction : cluster->junctions)
    {
        auto tracker = std::make_unique<Impl::JwTracker>();
        tracker->entry = junction;
        ConfigurationObjects::Junction& entry = tracker->entry;

        // The entry's own value wins, then the cluster's, then 5: an entry with 0 in a cluster
        // with 8 gets 8, and with 0 in both it gets 5. TCP connect and TLS handshake each get this
        // time for themselves.
        if (entry.connectionTimeoutSecs < 1)
        {
            entry.connectionTimeoutSecs = cluster->connectionTimeoutSecs;
            if (entry.connectionTimeoutSecs < 1)
            {
                Log::w(TAG, "invalid connectionTimeoutSecs of %d, using hardcoded default",
                       cluster->connectionTimeoutSecs);
                entry.connectionTimeoutSecs = 5;
            }
        }

        // CA certificates are loaded only for an entry that has its own certificate and key and
        // verifies its peer.
        if (entry.certificate.empty() || entry.certificateKey.empty())
        {
            Log::e(TAG, "invalid or null junction leaf certificate data - connectivity may not be possible");
        }
        else if (entry.verifyPeer)
        {
            if (entry.allowSelfSignedCertificate)
            {
                Log::w(TAG, "allowing self-signed server certificates is a major security threat!");
            }
            for (const std::string& text : entry.caCertificates)
            {
                // One text may hold several certificates. A text that cannot be read is skipped,
                // and the certificates of the others still count.
                Crypto::X509CollectionPtr parsed = Crypto::certificateCollectionFromPem(text);
                if (!parsed || parsed->empty())
                {
                    Log::e(TAG, "failed to load ca certificate(s) '%s'", text.c_str());
                    continue;
                }
                for (Crypto::X509Ptr& certificate : *parsed)
                {
                    tracker->caCertificates.push_back(std::move(certificate));
                }
            }
            if (tracker->caCertificates.empty())
            {
                // A self-signed server certificate passes only when it is one of the CAs, so without
                // any CA nothing can pass.
                Log::e(TAG, "no CA certificates provided - verification will always fail");
            }
            else if (debugLogging())
            {
                Log::d(TAG, "leaf certificate:\n%s", Crypto::getCertificateDescriptor(entry.certificate).c_str());
            }
        }
        if (!entry.verifyPeer)
        {
            Log::w(TAG, "peer verification has been disabled - this is a major security threat!");
        }
        trackers.push_back(std::move(tracker));
    }

    std::lock_guard<std::mutex> guard(m_impl->settingsLock);
    m_impl->cluster = *cluster;
    m_impl->trackers = std::move(trackers);
    // The first junction becomes current; runReader's index starts at 0 too, so the two agree when
    // the reader begins.
    m_impl->current = m_impl->trackers.front().get();
    return true;
}

// Compares the strategy, the number of junctions and, for each junction held here, whether the
// other cluster has a match, in whatever order. Other settings of the cluster, such as the
// rollover period, are not looked at.
bool Leaf::matchesConfiguration(const ConfigurationObjects::JunctionCluster* cluster) const
{
    if (cluster == nullptr)
    {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_impl->settingsLock);
    const ConfigurationObjects::JunctionCluster& ours = m_impl->cluster;
    if (ours.connectionStrategy != cluster->connectionStrategy || ours.junctions.size() != cluster->junctions.size())
    {
        return false;
    }
    for (const ConfigurationObjects::Junction& mine : ours.junctions)
    {
        const bool found =
            std::any_of(cluster->junctions.begin(), cluster->junctions.end(),
                        [&](const ConfigurationObjects::Junction& theirs) { return mine.matches(theirs); });
        if (!found)
        {
            return false;
        }
    }
    return true;
}

bool Leaf::start()
{
    Impl* impl = m_impl;
    // Runs on "leafQ", so two starts at the same time cannot both pass the check below. A link
    // that is started already or has no configuration is left as it is.
    impl->queue.submitAndWait("start", [impl] {
        if (impl->started || impl->currentTracker() == nullptr)
        {
            return;
        }
        // The environment variable sets the upper limit of the protocol: exactly "1.2" caps the
        // link at TLS 1.2, and any other text leaves the top open.
        const std::string version = Utils::getEnvString("VOCADE_TLS_VERSION", "1.3");
        impl->tls12Only = version == "1.2";
        Log::i(TAG, impl->tls12Only ? "{%p} using TLSv1.2" : "{%p} using TLSv1.3", impl->me());
        if (TLS_client_method() == nullptr)
        {
            impl->freeTls();
            Log::e(TAG, "{%p} TLS_client_method() failed", impl->me());
            return;
        }
        Log::d(TAG, "{%p} starting", impl->me());
        impl->connected = false;
        // Both flags are set before the threads exist, because the loops test them first and would
        // end at once if they were still false.
        impl->running = true;
        impl->monitorRunning = true;
        // stop signals both semaphores. A zero wait takes up a signal left from an earlier run,
        // which would otherwise cut the first pause or cause an idle registration pass.
        impl->pauseWake.waitFor(0);
        impl->registrationWake.waitFor(0);
        try
        {
            impl->readerThread = std::thread(&Impl::runReader, impl);
            impl->monitorThread = std::thread(&Impl::runMonitor, impl);
        }
        catch (...)
        {
            Log::f(TAG, "{%p} cannot start the link's threads", impl->me());
            impl->running = false;
            impl->monitorRunning = false;
            impl->registrationWake.notify();
            if (impl->readerThread.joinable())
            {
                impl->readerThread.join();
            }
            return;
        }
        // Set last, when both threads run; stop joins them only if it finds this flag set.
        impl->started = true;
    });
    return true;
}

// Ends the threads in an order that lets none of them wait for another: the monitor first, then
// the reader, which is woken from its pause and from its socket wait. The reader waits for tasks
// on "leafQ" while it winds down, so stop must not be called from that queue or from the reader's
// own callbacks.
void Leaf::stop()
{
    Impl* impl = m_impl;
    Log::d(TAG, "{%p} stopping...", impl->me());
    // The exchange lets one caller do the work; a second stop, or one on a link that was not
    // started, falls through.
    if (impl->started.exchange(false))
    {
        // Cleared before the signal, so the monitor finds it false when it wakes and leaves
        // without queueing another pass.
        impl->monitorRunning = false;
        impl->registrationWake.notify();
        if (impl->monitorThread.joinable())
        {
            impl->monitorThread.join();
        }
        // Must be cleared before the socket is shut down. connectTcp checks it under the socket
        // lock, so a new socket is either refused there or already visible to shutdownSocket here.
        impl->running = false;
        impl->pauseWake.notify();
        impl->shutdownSocket();
        if (impl->readerThread.joinable())
        {
            impl->readerThread.join();
        }
        impl->writer.stop();
        impl->closeSocket();
        impl->sideChannelEnabledByServer = false;
        // The resolver is joined before the side channel is dropped: a setup it has already queued
        // then runs first, and the drop removes what that setup created.
        impl->joinOfferResolver();
        impl->queue.submitAndWait("dropSideChannel", [impl] { impl->dropSideChannel(); });
        impl->freeTls();
    }
    Log::d(TAG, "{%p} stopped", impl->me());
}

void Leaf::performHouseKeeping()
{
    Impl* impl = m_impl;
    impl->queue.submit("performHouseKeeping", [impl] { impl->housekeeping(); });
}

void Leaf::sendRoundtripRequest()
{
    Impl* impl = m_impl;
    impl->queue.submit("sendRoundtripRequest", [impl] { impl->sendRoundtrip(); });
}

uint16_t Leaf::registerStream(IStreamNotifications* notifications, const char* missionId, const char* streamId,
                              const char* multicastReflectRxAddress, int multicastReflectRxPort,
                              const char* multicastReflectTxAddress, int multicastReflectTxPort,
                              bool forwardToUnicastMesh, uint32_t securityLevel)
{
    // The record is built on the caller's thread with its own copies of the texts, so the caller's
    // strings need not outlive the call. Null texts become empty ones, and the ports are narrowed
    // to 16 bits.
    auto record = std::make_unique<Impl::StreamTracker>();
    record->notifications = notifications;
    record->missionId = missionId != nullptr ? missionId : "";
    record->streamId = streamId != nullptr ? streamId : "";
    record->rxAddress = multicastReflectRxAddress != nullptr ? multicastReflectRxAddress : "";
    record->rxPort = static_cast<uint16_t>(multicastReflectRxPort);
    record->txAddress = multicastReflectTxAddress != nullptr ? multicastReflectTxAddress : "";
    record->txPort = static_cast<uint16_t>(multicastReflectTxPort);
    record->forwardToUnicastMesh = forwardToUnicastMesh;
    record->securityLevel = securityLevel;

    Impl* impl = m_impl;
    uint16_t token = 0;
    // Capturing locals by reference works only because submitAndWait returns after the task is
    // done. For the same reason a call from "leafQ" itself would wait for itself.
    impl->queue.submitAndWait("registerStream", [impl, &record, &token] {
        // A mission id and stream id pair may be registered once. A second attempt leaves token at
        // 0, which tells the caller that nothing was added.
        if (impl->streamIds.count({record->missionId, record->streamId}) != 0)
        {
            Log::e(TAG, "{%p} stream already registered", impl->me());
            return;
        }
        token = impl->nextClientToken();
        if (token == 0)
        {
            return;
        }
        record->clientToken = token;
        impl->streamIds.emplace(record->missionId, record->streamId);
        // Appending keeps registration order, and the iterator stays valid for a later erase
        // without a search. record is empty after the move, so its ids are put into streamIds
        // before this line.
        impl->byClientToken[token] = impl->streams.insert(impl->streams.end(), std::move(record));
        // Wakes the monitor instead of sending here: the pass checks whether a connection is up,
        // and if none is, the stream waits for the signal that comes with the next one.
        impl->registrationWake.notify();
    });
    return token;
}

// Removes the stream from the list and its indexes, tells its owner, and tells the relay if it was
// carrying the stream. Once this returns the stream is out of the registry, so the link makes no
// further calls to its notifications object.
void Leaf::unregisterStream(uint16_t clientToken)
{
    Impl* impl = m_impl;
    impl->queue.submitAndWait("unregisterStream", [impl, clientToken] {
        auto found = impl->byClientToken.find(clientToken);
        if (found == impl->byClientToken.end())
        {
            Log::d(TAG, "{%p} stream not registered", impl->me());
            return;
        }
        // Taken out of the list before the erase, because its ids, tokens and notifications
        // pointer are still needed below.
        std::unique_ptr<Impl::StreamTracker> record = std::move(*found->second);
        impl->streams.erase(found->second);
        impl->byClientToken.erase(found);
        impl->streamIds.erase({record->missionId, record->streamId});
        if (record->serverToken != 0)
        {
            impl->byServerToken.erase(record->serverToken);
        }
        if (record->notifications != nullptr)
        {
            record->notifications->onStreamDisconnected(impl->self, clientToken, IStreamNotifications::Unregistered);
        }
        // A stream without a server token has nothing to name in the message, so the relay is told
        // only about one it has accepted on the live connection.
        if (impl->started && impl->connected && record->serverToken != 0)
        {
            Log::d(TAG, "{%p} sending stream unregistration", impl->me());
            ProtocolUtils::OutboundMessage message(&impl->outboundPool, ProtocolUtils::unregisterStream, &impl->writer);
            message.put("serverToken", static_cast<uint64_t>(record->serverToken));
            const uint32_t id = impl->trackRequest();
            // The id is tracked before the send because the message carries it. When nothing was
            // sent, no answer can come, and a request left in tracking would run out and drop a
            // healthy connection.
            if (message.send(id, nullptr, 0, 0) == 0)
            {
                impl->transactions.cancelTracking(id);
            }
        }
    });
}

// Returns without waiting for the send. The queued job holds a reference of its own, so the caller
// may release the buffer at once, but must not change its bytes, since they are read later on
// "leafQ".
void Leaf::sendStreamBlob(uint16_t clientToken, ReferencedBuffer* buffer, bool preferUdp)
{
    if (buffer == nullptr)
    {
        return;
    }
    Impl* impl = m_impl;
    Impl::BlobJob* job = impl->takeJob();
    job->buffer = buffer;
    job->clientToken = clientToken;
    job->preferUdp = preferUdp;
    // Taken before the submit: the task may run and release it before submitFunction even returns.
    buffer->__add_a_reference();
    // When the queue refuses the job, neither callback runs, so the reference and the job are
    // given back here.
    if (!impl->queue.submitFunction("sendStreamBlob", &Impl::runBlobJob, &Impl::dropBlobJob, job, nullptr))
    {
        buffer->__release_a_reference();
        impl->recycleJob(job);
    }
}

bool Leaf::isOutboundQueueEmpty()
{
    return m_impl->writer.isQueueEmpty();
}

std::string Leaf::getHost() const
{
    std::lock_guard<std::mutex> guard(m_impl->settingsLock);
    // Empty before the first configure. The text is copied under the lock, so a rotation on the
    // reader's side cannot change it under the caller.
    return m_impl->current != nullptr ? m_impl->current->entry.host.address : std::string();
}

int Leaf::getPort() const
{
    std::lock_guard<std::mutex> guard(m_impl->settingsLock);
    return m_impl->current != nullptr ? m_impl->current->entry.host.port : 0;
}

std::string Leaf::getDescriptor() const
{
    std::lock_guard<std::mutex> guard(m_impl->settingsLock);
    if (m_impl->current == nullptr)
    {
        return ":0";
    }
    return m_impl->current->entry.host.address + ":" + std::to_string(m_impl->current->entry.host.port);
}

const std::string& Leaf::getLeafId() const
{
    // A reference can be handed out without a lock because the id is set in the constructor and
    // not changed afterwards.
    return m_impl->leafId;
}

// Tells the relay that packets get through, but does not switch speech to UDP. That happens when
// the relay sends enableUdpStreaming itself and dispatch sets the flag.
void Leaf::onPacketReceiverConnected(uint64_t)
{
    Impl* impl = m_impl;
    impl->queue.submit("onPacketReceiverConnected", [impl] {
        Log::d(TAG, "{%p} sending enableUdpStreaming in response to packet receiver connected", impl->me());
        impl->sendEmpty(ProtocolUtils::enableUdpStreaming);
    });
}

void Leaf::onPacketReceiverConnectFailed(uint64_t)
{
    // Speech must not go down a path that is known to be dead while the server's answer is on its way.
    m_impl->sideChannelEnabledByServer = false;
    Impl* impl = m_impl;
    impl->queue.submit("onPacketReceiverConnectFailed", [impl] {
        Log::d(TAG, "{%p} sending disableUdpStreaming in response to packet receiver connect failure", impl->me());
        impl->sendEmpty(ProtocolUtils::disableUdpStreaming);
    });
}

void Leaf::onPacketReceiverDisconnected(uint64_t)
{
    // Cleared on the calling thread, ahead of the queued message, so blobs already waiting on
    // "leafQ" go over TLS as soon as this returns.
    m_impl->sideChannelEnabledByServer = false;
    Impl* impl = m_impl;
    impl->queue.submit("onPacketReceiverDisconnected", [impl] {
        Log::d(TAG, "{%p} sending disableUdpStreaming in response to packet receiver disconnect", impl->me());
        impl->sendEmpty(ProtocolUtils::disableUdpStreaming);
    });
}

// Takes over the caller's reference: it is released on each refusal, by dispatch once the message
// is handled, or by dropReceived if the task is discarded. The header is checked and converted in
// place here, as FrameReader::commit does for TLS, because dispatch expects host order from both
// paths. After that a message is treated alike whichever way it came.
void Leaf::onPacketReceived(uint64_t, ReferencedBuffer* buffer)
{
    if (buffer == nullptr)
    {
        return;
    }
    SmartBuffer<uint8_t>& data = buffer->data();
    const size_t length = data.data() != nullptr ? data.length() : 0;
    if (length < ProtocolUtils::kHeaderBytes)
    {
        Log::e(TAG, "invalid packet size %zu received via UDP - discarding", length);
        buffer->__release_a_reference();
        return;
    }
    uint8_t* header = data.data();
    const uint16_t op = ntohs(read16(header + ProtocolUtils::kOpOffset));
    const uint32_t transactionId = ntohl(read32(header + ProtocolUtils::kTransactionIdOffset));
    const uint16_t payloadLength = ntohs(read16(header + ProtocolUtils::kPayloadLengthOffset));
    // A datagram must hold the whole message, since no later read can complete it: with a payload
    // length of 20, kHeaderBytes + 19 bytes are refused. Bytes beyond the payload are tolerated.
    const char* problem = nullptr;
    if (header[0] != ProtocolUtils::kProtocolVersion)
    {
        problem = "invalid protocol version";
    }
    else if (payloadLength > ProtocolUtils::kMaxPayloadBytes ||
             length < ProtocolUtils::kHeaderBytes + static_cast<size_t>(payloadLength))
    {
        problem = "invalid payload size";
    }
    if (problem != nullptr)
    {
        Log::e(TAG, "----------> %s via UDP - discarding", problem);
        buffer->__release_a_reference();
        return;
    }
    std::memcpy(header + ProtocolUtils::kOpOffset, &op, sizeof(op));
    std::memcpy(header + ProtocolUtils::kTransactionIdOffset, &transactionId, sizeof(transactionId));
    std::memcpy(header + ProtocolUtils::kPayloadLengthOffset, &payloadLength, sizeof(payloadLength));
    if (!m_impl->queue.submitFunction("onPacketReceived", &Impl::runReceived, &Impl::dropReceived, m_impl, buffer))
    {
        buffer->__release_a_reference();
    }
}

ReferencedBuffer* Leaf::onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* data, size_t length)
{
    // Received packets come from a pool of their own, apart from outboundPool, which also serves
    // messages read from TLS.
    return m_impl->inboundPool.allocate(data, length);
}

void Leaf::setTickSourceForTesting(TickSource tick)
{
    m_impl->tick = std::move(tick);
}

void Leaf::setRandomSourceForTesting(RandomSource random)
{
    m_impl->random = std::move(random);
}

void Leaf::dispatchForTesting(const uint8_t* message, size_t length)
{
    Impl* impl = m_impl;
    ReferencedBuffer* buffer = impl->outboundPool.allocate(message, length);
    if (buffer == nullptr)
    {
        return;
    }
    // This reference lasts until the task is done, and the one added inside the task is the one
    // dispatch releases. The caller's header must already be in host order, because no FrameReader
    // takes part.
    HeldBuffer held = hold(buffer);
    impl->queue.submitAndWait("readerThread", [impl, held] {
        held->__add_a_reference();
        impl->dispatch(held.get());
    });
}

uint32_t Leaf::trackRequestForTesting(uint32_t timeoutMs)
{
    Impl* impl = m_impl;
    uint32_t id = 0;
    impl->queue.submitAndWait("trackRequest", [impl, timeoutMs, &id] {
        id = impl->transactions.beginTracking(&Impl::transactionExpired, impl, timeoutMs);
    });
    return id;
}

size_t Leaf::trackedCountForTesting()
{
    return m_impl->transactions.trackedCount();
}

void Leaf::sendMessageForTesting(uint16_t op)
{
    ProtocolUtils::OutboundMessage message(&m_impl->outboundPool, op, &m_impl->writer);
    message.put("test", true);
    message.send(0, nullptr, 0, 0);
}

void Leaf::setLastClientTokenForTesting(uint16_t token)
{
    Impl* impl = m_impl;
    // The next registration counts on from here: after 65535 it passes over 0 and takes 1 if that
    // is free.
    impl->queue.submitAndWait("setLastClientToken", [impl, token] { impl->tokenCounter = token; });
}

bool Leaf::hasSideChannelForTesting()
{
    Impl* impl = m_impl;
    bool present = false;
    impl->queue.submitAndWait("hasSideChannel", [impl, &present] { present = impl->sideChannel != nullptr; });
    return present;
}

bool Leaf::sideChannelEnabledForTesting() const
{
    return m_impl->sideChannelEnabledByServer;
}

void Leaf::sideChannelHouseKeepingForTesting()
{
    Impl* impl = m_impl;
    impl->queue.submitAndWait("sideChannelHouseKeeping", [impl] {
        if (impl->sideChannel)
        {
            impl->sideChannel->performHouseKeeping();
        }
    });
}

// ---------------------------------------------------------------------------------------------------------------
// Connection loop ("leafReader")

void Leaf::Impl::publishSocket(int fd)
{
    std::lock_guard<std::mutex> guard(socketLock);
    socket = fd;
}

// Does nothing when no socket is open, so the several clean-up paths may each call it without
// keeping track of who was first.
void Leaf::Impl::closeSocket()
{
    std::lock_guard<std::mutex> guard(socketLock);
    if (socket >= 0)
    {
        ::shutdown(socket, SHUT_RDWR);
        ::close(socket);
        socket = -1;
    }
}

// Ends traffic but keeps the number open, which makes the reader's poll and read return; the
// reader then does the closing itself.
void Leaf::Impl::shutdownSocket()
{
    std::lock_guard<std::mutex> guard(socketLock);
    if (socket >= 0)
    {
        ::shutdown(socket, SHUT_RDWR);
    }
}

// The writer must be stopped before this is called, because it uses the same ssl object. Null
// pointers are skipped, so a repeated call does no harm.
void Leaf::Impl::freeTls()
{
    if (ssl != nullptr)
    {
        SSL_free(ssl);
        ssl = nullptr;
    }
    if (sslContext != nullptr)
    {
        SSL_CTX_free(sslContext);
        sslContext = nullptr;
    }
    // Nothing of a failed session may stay in this thread's error queue.
    ERR_clear_error();
}

// Brings the link to an empty state before an attempt, whatever the previous one left. The side
// channel is dropped on "leafQ", where it lives, and the writer stops before the TLS object it
// uses is freed; the socket goes last, because the TLS object refers to it.
void Leaf::Impl::tearDown()
{
    connected = false;
    queue.submitAndWait("readerThread", [this] { dropSideChannel(); });
    writer.stop();
    freeTls();
    closeSocket();
    {
        std::lock_guard<std::mutex> guard(settingsLock);
        std::memset(&currentAddress, 0, sizeof(currentAddress));
    }
    sideChannelEnabledByServer = false;
}

// Sleeps in short steps and answers false as soon as it finds the link stopped. A signal on
// pauseWake shortens one step only, so the pause goes on unless running was cleared as well.
bool Leaf::Impl::sleepPause(uint64_t pauseMs)
{
    for (uint64_t step = 0; step < pauseSteps(pauseMs); ++step)
    {
        if (!running)
        {
            return false;
        }
        pauseWake.waitFor(kPauseStepMs);
    }
    return running;
}

// Gives the addresses of a host that the policy allows, or an empty list, which the caller counts
// as a failed attempt. Ports are not filled in here.
std::vector<sockaddr_storage> Leaf::Impl::resolve(const std::string& host, int32_t policy)
{
    std::vector<sockaddr_storage> addresses;
    const std::vector<int> families = familiesForPolicy(policy);
    if (families.empty() || host.empty())
    {
        return addresses;
    }
    // An address literal needs no lookup but must still fit the policy: an IPv6 literal under
    // policy 4 gives no address.
    if (Utils::isIpAddress(host.c_str()))
    {
        const int family = Utils::ipAddressFamily(host.c_str());
        if (std::find(families.begin(), families.end(), family) != families.end())
        {
            sockaddr_storage address{};
            address.ss_family = static_cast<sa_family_t>(family);
            void* target = family == AF_INET
                               ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&address)->sin_addr)
                               : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);
            if (::inet_pton(family, host.c_str(), target) == 1)
            {
                addresses.push_back(address);
            }
        }
        return addresses;
    }
    if (host.size() > Utils::kMaxHostNameLength)
    {
        return addresses;
    }
    AsyncAddressResolver* resolver = new AsyncAddressResolver(host.c_str(), families);
    if (!resolver->start())
    {
        resolver->releaseRef();
        return addresses;
    }
    // Polls instead of blocking, so a stop need not wait for a slow name server. The resolver is
    // reference-counted, and leaving early only gives up this side's reference.
    while (running && resolver->state() == AsyncAddressResolver::sPending)
    {
        pauseWake.waitFor(kResolvePollMs);
    }
    if (running)
    {
        resolver->snapshot(addresses);
    }
    resolver->releaseRef();
    return addresses;
}

// Opens a socket, publishes it so that stop can reach it, and waits for the connection in short
// polls. On false the socket is closed again; on true it stays in the socket field for setUpTls.
bool Leaf::Impl::connectTcp(const sockaddr_storage& address, const JwTracker& tracker)
{
    const std::string& host = tracker.entry.host.address;
    const int port = tracker.entry.host.port;
    const bool v6 = address.ss_family == AF_INET6;
    const std::string text = numericAddress(address);
    Log::d(TAG,
           v6 ? "{%p} trying native jw ipv6 connection to %s.%d" : "{%p} trying native jw ipv4 connection to %s:%d",
           me(), text.c_str(), port);

    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        Log::e(TAG, "{%p} socket() failed for %s:%d", me(), host.c_str(), port);
        return false;
    }
    Utils::setSocketTransmitTtl(fd, tracker.entry.tcpTxOptions.ttl);
    Utils::setSocketTransmitPriority(fd, tracker.entry.tcpTxOptions.priority, 0, 0, 0);
    Utils::setSocketReuseAddr(fd, true);
    Utils::setSigNoPipe(fd);
    // Non-blocking for good: the connect, the handshake, the reader and the writer all wait by poll
    // in short steps, so nothing holds a stop.
    Utils::setSocketBlockingEnabled(fd, false);
    {
        std::lock_guard<std::mutex> guard(socketLock);
        // Checked under the same lock that publishes the number: stop clears running before it
        // takes this lock, so a socket cannot slip in after the shutdown and keep the reader
        // waiting.
        if (!running)
        {
            ::close(fd);
            return false;
        }
        socket = fd;
    }

    const socklen_t length = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    const uint64_t connectStart = tick();
    const uint64_t timeoutMs = static_cast<uint64_t>(tracker.entry.connectionTimeoutSecs) * 1000;
    // On a non-blocking socket EINPROGRESS is the normal answer and means that the outcome will
    // show up in poll.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 && errno != EINPROGRESS)
    {
        Log::e(TAG, "{%p} socket exception to %s:%d", me(), host.c_str(), port);
        closeSocket();
        return false;
    }
    for (;;)
    {
        if (!running)
        {
            closeSocket();
            return false;
        }
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, kWaitStepMs);
        if (ready > 0)
        {
            // A socket also becomes writable when the connection was refused, so SO_ERROR has to
            // be read to tell success from failure.
            int error = 0;
            socklen_t errorLength = sizeof(error);
            if ((entry.revents & (POLLERR | POLLNVAL)) != 0 ||
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0 || error != 0)
            {
                Log::e(TAG, "{%p} socket exception to %s:%d", me(), host.c_str(), port);
                closeSocket();
                return false;
            }
            break;
        }
        // An interrupted poll is no failure; it falls through to the time check and the loop polls
        // again.
        if (ready < 0 && errno != EINTR)
        {
            Log::e(TAG, "{%p} socket exception to %s:%d", me(), host.c_str(), port);
            closeSocket();
            return false;
        }
        // Measured on the clock and not by counting polls, as a poll may return early. A setting
        // of 5 seconds ends the attempt at the first check after 5000 ms.
        if (tick() - connectStart >= timeoutMs)
        {
            Log::e(TAG, "{%p} connection timeout to %s:%d - abandoning", me(), host.c_str(), port);
            closeSocket();
            return false;
        }
    }
    // Asks once more whether there is a peer at all: getpeername fails on a socket that is not
    // connected.
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
    {
        Log::e(TAG, "{%p} getpeername() failed (errno=%d) for %s:%d", me(), errno, host.c_str(), port);
        closeSocket();
        return false;
    }
    Log::d(TAG,
           v6 ? "{%p} connected native jw ipv6 connection to %s.%d"
              : "{%p} connected native jw ipv4 connection to %s:%d",
           me(), text.c_str(), port);
    return true;
}

// Drives SSL_connect on the non-blocking socket until it succeeds, fails, runs out of time or the
// link stops. The certificate check runs inside these calls through verifyCallback, so a refused
// certificate shows up here as a failed SSL_connect.
bool Leaf::Impl::handshake(const JwTracker& tracker)
{
    const std::string& host = tracker.entry.host.address;
    const int port = tracker.entry.host.port;
    const uint64_t startMs = tick();
    const uint64_t timeoutMs = static_cast<uint64_t>(tracker.entry.connectionTimeoutSecs) * 1000;
    for (;;)
    {
        // SSL_get_error also looks at the thread's error queue, so an old entry there could turn a
        // plain wait into a failure.
        ERR_clear_error();
        const int result = SSL_connect(ssl);
        if (result == 1)
        {
            return true;
        }
        const int error = SSL_get_error(ssl, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
        {
            Log::e(TAG, "{%p} SSL_connect() failed for %s:%d, err=%d", me(), host.c_str(), port, error);
            return false;
        }
        if (!running)
        {
            return false;
        }
        if (tick() - startMs >= timeoutMs)
        {
            // A server that accepts and never answers must not hold the reader.
            Log::e(TAG, "{%p} SSL_connect() timed out for %s:%d", me(), host.c_str(), port);
            return false;
        }
        // Waits for the direction the library asked for; a handshake may need to read as well as
        // write.
        pollfd entry{SSL_get_fd(ssl), static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        ::poll(&entry, 1, kWaitStepMs);
    }
}

// Puts TLS on the connected socket and derives the keying material. On false the ssl object may be
// half set up; the caller closes the socket and frees it.
bool Leaf::Impl::setUpTls(const JwTracker& tracker)
{
    const std::string& host = tracker.entry.host.address;
    const int port = tracker.entry.host.port;
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(socketLock);
        fd = socket;
    }
    ssl = SSL_new(sslContext);
    if (ssl == nullptr)
    {
        Log::e(TAG, "{%p} SSL_new() failed for %s:%d", me(), host.c_str(), port);
        return false;
    }
    // verifyCallback finds the link through this slot and is installed only for entries that
    // verify their peer, so other entries need no slot. It must be filled before the handshake
    // starts.
    if (tracker.entry.verifyPeer && SSL_set_ex_data(ssl, connectionSlot(), this) != 1)
    {
        Log::e(TAG, "{%p} SSL_set_ex_data() failed for %s:%d, err=%d", me(), host.c_str(), port,
               static_cast<int>(ERR_peek_last_error()));
        return false;
    }
    if (SSL_set_fd(ssl, fd) != 1)
    {
        Log::e(TAG, "{%p} SSL_set_fd() failed for %s:%d, err=%d", me(), host.c_str(), port, SSL_get_error(ssl, 0));
        return false;
    }
    // A relay behind a front end that picks its certificate by name needs the name.
    if (!Utils::isIpAddress(host.c_str()) && !host.empty())
    {
        SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    if (!handshake(tracker))
    {
        return false;
    }
    // Both ends derive the same 32 bytes from this TLS session, and registration answers are
    // signed over them, so an answer from another session does not verify. The length passed
    // leaves out the label's closing zero. A failure counts as a security error and leads to the
    // long pause.
    if (SSL_export_keying_material(ssl, keyingMaterial, sizeof(keyingMaterial), kKeyingMaterialLabel,
                                   sizeof(kKeyingMaterialLabel) - 1, nullptr, 0, 0) != 1)
    {
        securityError = true;
        Log::e(TAG, "{%p} SSL_export_keying_material() failed for %s:%d, err=%d", me(), host.c_str(), port,
               SSL_get_error(ssl, 0));
        return false;
    }
    // get0 returns a borrowed pointer, so nothing is released here. A missing certificate is only
    // logged; for an entry that verifies its peer, verifyRegistration would refuse the relay's
    // answers later.
    X509* peer = SSL_get0_peer_certificate(ssl);
    if (peer == nullptr)
    {
        Log::e(TAG, "{%p} SSL_get0_peer_certificate() failed for %s:%d", me(), host.c_str(), port);
    }
    else if (debugLogging())
    {
        Log::d(TAG, "far-end certificate:\n%s", Crypto::getCertificateDescriptor(peer).c_str());
    }
    return true;
}

// Reads until the connection ends, the link stops or the framing breaks, and queues each whole
// message for dispatch. The result is true when the connection ended while the link should still
// run, and false when stop was the cause. pauseMs leaves with the wait that fits the ending: 0
// after a good message, 15 to 45 seconds after a protocol error.
bool Leaf::Impl::readMessages(FrameReader& framer, uint64_t& pauseMs, const JwTracker& tracker)
{
    const std::string& host = tracker.entry.host.address;
    const int port = tracker.entry.host.port;
    framer.reset();
    // Shared with the writer, because an SSL object may not be used by two threads at once. The
    // socket is non-blocking, so the lock is held for a short read and not for the wait.
    std::mutex& lock = writer.sslLock();
    while (running)
    {
        uint8_t* target = framer.writePointer();
        const size_t wanted = framer.wanted();
        int result = 0;
        int error = SSL_ERROR_NONE;
        bool pending = false;
        unsigned long reason = 0;
        std::vector<std::string> errorLines;
        {
            std::lock_guard<std::mutex> guard(lock);
            ERR_clear_error();
            result = SSL_read(ssl, target, static_cast<int>(wanted));
            if (result <= 0)
            {
                // Has to be asked under the same lock and before any other TLS call, since the
                // answer refers to the last operation on this object and to this thread's error
                // queue.
                error = SSL_get_error(ssl, result);
                // Bytes already taken from the socket by the library do not make poll return, so
                // with data pending the loop reads again at once.
                pending = SSL_has_pending(ssl) == 1;
                if (error == SSL_ERROR_SSL)
                {
                    // Peeked first, since the loop below empties the queue. The texts are
                    // collected under the lock and logged later outside it.
                    reason = ERR_GET_REASON(ERR_peek_error());
                    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error())
                    {
                        char line[256] = {};
                        ERR_error_string_n(code, line, sizeof(line));
                        errorLines.emplace_back(line);
                    }
                }
            }
        }
        if (result > 0)
        {
            const FrameReader::Status status = framer.commit(static_cast<size_t>(result));
            if (status == FrameReader::Message)
            {
                // The message is copied, because the framer reuses its buffer for the next one
                // while this one waits on "leafQ". If the pool gives no buffer, the message is
                // lost and reading goes on.
                ReferencedBuffer* buffer = outboundPool.allocate(framer.message(), framer.messageLength());
                if (buffer != nullptr)
                {
                    HeldBuffer held = hold(buffer);
                    queue.submit("readerThread", [this, held] {
                        held->__add_a_reference();
                        dispatch(held.get());
                    });
                }
                pauseMs = nextPause(pauseMs, PauseEvent::MessageReceived, 0);
            }
            else if (status == FrameReader::BadVersion || status == FrameReader::BadSize)
            {
                // After a bad header there is no telling where the next message begins, so the
                // connection is given up and the long pause applies.
                pauseMs = nextPause(pauseMs, PauseEvent::ProtocolError, random());
                Log::e(TAG, "{%p} %s - pausing for %ld milliseconds for %s:%d", me(), FrameReader::statusText(status),
                       static_cast<long>(pauseMs), host.c_str(), port);
                return true;
            }
            continue;
        }
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        {
            if (!pending)
            {
                int fd = -1;
                {
                    std::lock_guard<std::mutex> guard(socketLock);
                    fd = socket;
                }
                pollfd entry{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
                ::poll(&entry, 1, kWaitStepMs);
            }
            continue;
        }
        // A close without close_notify is an ordinary end of the connection, as is a close_notify.
        if (error == SSL_ERROR_SSL && reason != SSL_R_UNEXPECTED_EOF_WHILE_READING && !framer.headerSeen() && running)
        {
            for (const std::string& line : errorLines)
            {
                Log::e(TAG, "{%p} ssl error - %s", me(), line.c_str());
            }
            pauseMs = nextPause(pauseMs, PauseEvent::ProtocolError, random());
            Log::e(TAG, "{%p} ssl error - pausing for %ld milliseconds for %s:%d", me(), static_cast<long>(pauseMs),
                   host.c_str(), port);
        }
        return running;
    }
    return false;
}

// The reader thread's whole life. A turn of the loop picks the junction, waits if a pause is due,
// connects, reads until the connection ends and cleans up. Changes to the stream registry and the
// callbacks to streams go through tasks on "leafQ" that the reader waits for, so they are finished
// before TLS objects are freed.
void Leaf::Impl::runReader()
{
    PlatformSetThreadName("leafReader");
    FrameReader framer;
    securityError = false;
    const uint64_t rollover = rolloverPeriodMs();
    {
        std::lock_guard<std::mutex> guard(settingsLock);
        // The first junction gets a full rollover period from now, however long ago the link was
        // configured.
        current->rolloverDeadlineMs = tick() + rollover;
    }
    uint64_t pauseMs = nextPause(0, PauseEvent::ReaderStarted, 0);
    size_t index = 0;

    while (running)
    {
        // Comes first in each turn, so the failing paths below can simply continue without freeing
        // what they had set up.
        tearDown();

        JwTracker* tracker = currentTracker();
        const uint64_t now = tick();
        bool rotate = false;
        {
            std::lock_guard<std::mutex> guard(settingsLock);
            // With a single junction there is nothing to move to, so its deadline has no effect.
            rotate = trackers.size() >= 2 && now >= tracker->rolloverDeadlineMs;
        }
        if (rotate)
        {
            // Strategy 0 goes round the list: with three junctions, index 2 is followed by (2 + 1)
            // % 3 = 0. Any other strategy stays on the same junction but still renews its deadline
            // and skips the pause.
            if (cluster.connectionStrategy == 0)
            {
                index = (index + 1) % trackers.size();
            }
            // Switched in a task on "leafQ" while the reader waits, so code on that queue sees one
            // current junction from start to end of a task.
            queue.submitAndWait("readerThread", [this, index] {
                std::lock_guard<std::mutex> guard(settingsLock);
                current = trackers[index].get();
                current->rolloverDeadlineMs = tick() + rolloverPeriodMs();
            });
            tracker = currentTracker();
            // The error belonged to the previous junction, so the new one is tried without a
            // pause.
            securityError = false;
            pauseMs = nextPause(pauseMs, PauseEvent::Rotated, 0);
        }
        else
        {
            if (securityError)
            {
                // The flag stays set until a rotation or a completed setup, so repeated security
                // errors cost a fresh 15 to 45 seconds each time instead of adding up.
                pauseMs = nextPause(pauseMs, PauseEvent::SecurityError, random());
                Log::e(TAG, "{%p} security error detected - pausing for %ld milliseconds ", me(),
                       static_cast<long>(pauseMs));
            }
            if (pauseMs > 0)
            {
                Log::d(TAG, "{%p} pause for %ld before next connection attempt", me(), static_cast<long>(pauseMs));
                if (notifications != nullptr)
                {
                    notifications->onLeafPausingConnectionAttempt(self, ctx, pauseMs);
                }
                if (!sleepPause(pauseMs))
                {
                    break;
                }
            }
        }

        const ConfigurationObjects::Junction& entry = tracker->entry;
        const std::string& host = entry.host.address;
        const int port = entry.host.port;
        Log::d(TAG, "{%p} setting up for connection attempt to %s:%d", me(), host.c_str(), port);

        sslContext = SSL_CTX_new(TLS_client_method());
        if (sslContext == nullptr)
        {
            Log::e(TAG, "{%p} SSL_CTX_new() failed for %s:%d", me(), host.c_str(), port);
            securityError = true;
            continue;
        }
        // TLS 1.2 is the floor under either setting; an upper limit of 0 means the highest version
        // the library supports.
        SSL_CTX_set_min_proto_version(sslContext, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(sslContext, tls12Only ? TLS1_2_VERSION : 0);
        std::string loadError;
        // Without a usable certificate and key the attempt ends before any network traffic. It is
        // treated as a security error, because trying again quickly would not change the outcome.
        if (!Crypto::loadTlsCtxCertificateFromBuffers(sslContext, entry.certificate, entry.certificateKey, &loadError))
        {
            Log::e(TAG, "{%p} %s for %s:%d", me(), loadError.c_str(), host.c_str(), port);
            securityError = true;
            continue;
        }
        if (entry.verifyPeer)
        {
            // The library's own chain check runs against the entry's CAs alone (no system store) and
            // asks for a certificate fit for a TLS server; the certificate check keeps its verdict.
            X509_STORE* trusted = SSL_CTX_get_cert_store(sslContext);
            for (const Crypto::X509Ptr& ca : tracker->caCertificates)
            {
                if (trusted == nullptr || X509_STORE_add_cert(trusted, ca.get()) != 1)
                {
                    // Nothing to add then: what no listed CA vouches for is denied all the same.
                    ERR_clear_error();
                }
            }
            SSL_CTX_set_purpose(sslContext, X509_PURPOSE_SSL_SERVER);
            // On the client side SSL_VERIFY_PEER is the flag that takes effect; the other two
            // apply to servers.
            SSL_CTX_set_verify(sslContext, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                               &Impl::verifyCallback);
        }
        else
        {
            SSL_CTX_set_verify(sslContext, SSL_VERIFY_NONE, nullptr);
        }

        if (notifications != nullptr)
        {
            notifications->onLeafConnecting(self, ctx);
        }
        Log::d(TAG, "{%p} trying native jw connection to %s:%d", me(), host.c_str(), port);

        int32_t policy = 0;
        {
            // Read anew for each attempt, so a changed policy takes effect at the next connection
            // without a restart.
            std::lock_guard<std::mutex> guard(settingsLock);
            policy = addressResolutionPolicy;
        }
        std::vector<sockaddr_storage> addresses = resolve(host, policy);
        if (!running)
        {
            break;
        }
        if (addresses.empty())
        {
            pauseMs = nextPause(pauseMs, PauseEvent::AttemptFailed, random());
            Log::w(TAG,
                   "{%p} cannot find a suitable address for '%s' for ip resolution policy %d, pausing for %ld "
                   "milliseconds ",
                   me(), host.c_str(), policy, static_cast<long>(pauseMs));
            continue;
        }

        bool up = false;
        // Tries the addresses in the order of the policy until one gets through TCP and TLS. A
        // failure here moves on to the next address without waiting.
        for (sockaddr_storage& address : addresses)
        {
            if (!running)
            {
                break;
            }
            setAddressPort(address, port);
            {
                std::lock_guard<std::mutex> guard(settingsLock);
                currentAddress = address;
            }
            if (!connectTcp(address, *tracker))
            {
                continue;
            }
            if (!setUpTls(*tracker))
            {
                // The next address needs a clean start: its own socket and ssl object, an empty
                // error queue and streams without tokens. The context is kept, since it does not
                // depend on the address.
                closeSocket();
                if (ssl != nullptr)
                {
                    SSL_free(ssl);
                    ssl = nullptr;
                }
                ERR_clear_error();
                queue.submitAndWait("readerThread", [this] { resetStreams(); });
                // Each failed TLS setup lengthens the pause, and the end of the loop adds one more
                // draw, so a junction that answers but fails TLS is retried more slowly.
                pauseMs = nextPause(pauseMs, PauseEvent::AttemptFailed, random());
                continue;
            }
            up = true;
            break;
        }
        if (!running)
        {
            break;
        }
        if (!up)
        {
            closeSocket();
            pauseMs = nextPause(pauseMs, PauseEvent::AttemptFailed, random());
            continue;
        }

        // A complete setup clears the flag. It may be set again on this connection when a
        // registration answer fails its check, which then lengthens the wait before the next
        // attempt.
        securityError = false;
        // The order matters. Old tokens and tracked requests go first, as a late timeout from the
        // previous connection would shut the new socket down. connected is set after
        // beginConnection, because sending starts on that flag and the answers are checked against
        // what beginConnection stores.
        queue.submitAndWait("readerThread", [this] {
            writer.start(ssl);
            resetStreams();
            transactions.cancelAllTracking();
            beginConnection();
            connected = true;
            // Queued before the monitor is woken, so hello goes ahead of the registrations that
            // this wake brings about.
            queue.submit("sendHello", [this] { sendHello(); });
            registrationWake.notify();
        });
        Log::d(TAG, "{%p} connected to %s:%d", me(), host.c_str(), port);
        if (notifications != nullptr)
        {
            notifications->onLeafConnected(self, ctx);
        }

        // After a connection that ended while the link runs, the junction gets a full rollover
        // period again, in which it is retried before another takes its turn. If stop ended the
        // reading, nothing is renewed.
        if (readMessages(framer, pauseMs, *tracker))
        {
            std::lock_guard<std::mutex> guard(settingsLock);
            tracker->rolloverDeadlineMs = tick() + rollover;
        }

        // The wait makes sure no task still uses this connection when its TLS objects are freed
        // below. Tracking is cancelled first, so no request of the lost connection can time out
        // into the next one.
        queue.submitAndWait("readerThread", [this] {
            transactions.cancelAllTracking();
            connected = false;
            // Streams are told before the owner, and both before the tokens are cleared. All
            // registered streams are told, including those the relay had not accepted.
            notifyStreamsNoLink();
            if (notifications != nullptr)
            {
                notifications->onLeafDisconnected(self, ctx);
            }
            resetStreams();
            endConnection();
        });
        // The writer uses the ssl object, so it has to stop before freeTls; the socket is closed
        // after that.
        writer.stop();
        freeTls();
        closeSocket();
    }

    // Reached from the breaks above as well, some of which leave a context or socket behind, so
    // the clean-up is done once more.
    sideChannelEnabledByServer = false;
    connected = false;
    queue.submitAndWait("readerThread", [this] { dropSideChannel(); });
    writer.stop();
    freeTls();
    closeSocket();
}

// Sleeps until a registration may be due and then queues a pass; it does not touch the streams
// itself, because the registry belongs to "leafQ". Several signals close together do no harm, as a
// pass skips streams that are pending or registered.
void Leaf::Impl::runMonitor()
{
    PlatformSetThreadName("leafRegMonitor");
    Log::d(TAG, "{%p} registration monitor started", me());
    while (monitorRunning)
    {
        registrationWake.wait();
        // stop clears the flag and then signals, so this wake must not queue another pass.
        if (monitorRunning)
        {
            queue.submit("registrationMonitorThread", [this] { registrationPass(); });
        }
    }
    Log::d(TAG, "{%p} registration monitor stopped", me());
}

// ---------------------------------------------------------------------------------------------------------------
// Certificate check

int Leaf::Impl::verifyCallback(int preverified, X509_STORE_CTX* store)
{
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr)
    {
        Log::e(TAG, "cb_clientCertificateVerifier could not get ssl object");
        return 0;
    }
    // A null here means that setUpTls did not fill the slot; without the link there are no CAs to
    // check against, so access is denied.
    const Impl* impl = static_cast<const Impl*>(SSL_get_ex_data(ssl, connectionSlot()));
    if (impl == nullptr)
    {
        Log::e(TAG, "cb_clientCertificateVerifier could not get leaf object");
        return 0;
    }
    if (!impl->verifyCertificate(store))
    {
        return 0;
    }
    // The library's verdict stands: it sees what the checks above do not, the purpose above all (a
    // certificate issued to a client must not serve as a relay's).
    if (preverified != 1)
    {
        const int error = X509_STORE_CTX_get_error(store);
        X509* certificate = X509_STORE_CTX_get_current_cert(store);
        Log::e(TAG, "far-end's certificate failed verification at depth %d (%s) - denying access:\n%s",
               X509_STORE_CTX_get_error_depth(store), X509_verify_cert_error_string(error),
               certificate != nullptr ? Crypto::getCertificateDescriptor(certificate).c_str() : "");
        return 0;
    }
    return 1;
}

// The link's own check of one certificate: its dates, then one of two ways. A self-issued
// certificate has to be one of the entry's CAs, and any other must be verified by them.
// Certificates the server sent along may help to build the chain but do not count as trusted.
bool Leaf::Impl::verifyCertificate(X509_STORE_CTX* store) const
{
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    if (certificate == nullptr)
    {
        Log::w(TAG, "far-end did not present a certificate - denying access");
        return false;
    }
    // 0 means that today lies within the dates, 1 that the start is still ahead, 2 that the end
    // has passed; any other value means the dates could not be judged, which also denies.
    const int dates = Crypto::checkCertificateDateValidity(certificate);
    if (dates != 0)
    {
        const std::string descriptor = Crypto::getCertificateDescriptor(certificate);
        Log::e(TAG,
               dates == 2   ? "far-end's certificate has expired - denying access:\n%s"
               : dates == 1 ? "far-end's certificate is not yet valid - denying access:\n%s"
                            : "far-end's certificate dates could not be verified - denying access:\n%s",
               descriptor.c_str());
        return false;
    }

    const JwTracker* tracker = currentTracker();
    // Self-issued by name as well: an end entity without the certificate-signing key usage fails
    // X509_check_issued against itself, yet verifies as its own anchor when listed.
    if ((X509_get_extension_flags(certificate) & EXFLAG_SI) != 0 ||
        X509_check_issued(certificate, certificate) == X509_V_OK)
    {
        // A self-issued certificate is trusted only as one of the entry's own CAs, and as the
        // server's own certificate only when the entry allows that.
        const bool listed =
            std::any_of(tracker->caCertificates.begin(), tracker->caCertificates.end(),
                        [certificate](const Crypto::X509Ptr& ca) { return X509_cmp(ca.get(), certificate) == 0; });
        // By content: with the CAs in the library's store, the chain may hold the store's copy.
        const bool serversOwn =
            X509_STORE_CTX_get_error_depth(store) == 0 || X509_cmp(certificate, X509_STORE_CTX_get0_cert(store)) == 0;
        // A listed CA above the server's certificate passes. The same certificate presented as the
        // server's own passes only with allowSelfSignedCertificate, and one that is not listed
        // fails in either place.
        if (listed && (!serversOwn || tracker->entry.allowSelfSignedCertificate))
        {
            return true;
        }
        Log::e(TAG, "far-end presented a self-signed certificate - denying access:\n%s",
               Crypto::getCertificateDescriptor(certificate).c_str());
        return false;
    }

    Crypto::X509Collection untrusted;
    // A borrowed stack, possibly null. X509_up_ref takes a reference for the collection, which
    // releases it at the end; without it the library's own certificates would be freed twice.
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
    for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i)
    {
        X509* other = sk_X509_value(sent, i);
        if (other != nullptr && other != certificate && X509_up_ref(other) == 1)
        {
            untrusted.emplace_back(other);
        }
    }
    std::string error;
    if (!Crypto::isCertVerifiedByCollection(certificate, &tracker->caCertificates, &error, &untrusted))
    {
        Log::e(TAG, "isCertVerifiedByCollection failed: %s\n%s", error.c_str(),
               Crypto::getCertificateDescriptor(certificate).c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// "leafQ"

void Leaf::Impl::dispatch(ReferencedBuffer* buffer)
{
    const SmartBuffer<uint8_t>& data = buffer->data();
    if (data.data() == nullptr || data.length() < ProtocolUtils::kHeaderBytes)
    {
        buffer->__release_a_reference();
        return;
    }
    const uint16_t op = read16(data.data() + ProtocolUtils::kOpOffset);
    const uint32_t transactionId = read32(data.data() + ProtocolUtils::kTransactionIdOffset);
    // Any message that carries a transaction id counts as the answer to that request, whatever its
    // op, and stops the timeout before the handler looks at the content. 0 marks a message that
    // belongs to no request.
    if (transactionId != 0)
    {
        transactions.cancelTracking(transactionId);
    }
    switch (op)
    {
    case ProtocolUtils::registerStream_Response:
        handleRegisterResponse(buffer);
        break;
    case ProtocolUtils::unregisterStream_Response:
        handleUnregisterResponse(buffer);
        break;
    case ProtocolUtils::forwardStreamMessage:
        handleStreamData(buffer);
        break;
    case ProtocolUtils::roundtrip_Response:
        handleRoundtripResponse(buffer);
        break;
    case ProtocolUtils::serverMediaStreamingInfo:
        handleMediaStreamingInfo(buffer);
        break;
    case ProtocolUtils::enableUdpStreaming:
        // The relay confirms that it is ready for UDP; from now on sendBlob may choose the side
        // channel, provided there is one.
        sideChannelEnabledByServer = true;
        break;
    case ProtocolUtils::disableUdpStreaming:
        sideChannelEnabledByServer = false;
        break;
    case ProtocolUtils::peerAuth_Request:
        handlePeerAuthRequest(buffer);
        break;
    case ProtocolUtils::blockStream_Response:
        Log::d(TAG, "{%p} handleIncoming_blockStream_Response", me());
        break;
    case ProtocolUtils::unblockStream_Response:
        Log::d(TAG, "{%p} handleIncoming_unblockStream_Response", me());
        break;
    case ProtocolUtils::hello:
        Log::d(TAG, "{%p} handleIncoming_hello", me());
        break;
    case ProtocolUtils::udpStreamingSenderReport:
        Log::d(TAG, "{%p} handleIncoming_udpStreamingSenderReport", me());
        break;
    case ProtocolUtils::udpStreamingReceiverReport:
        Log::d(TAG, "{%p} handleIncoming_udpStreamingReceiverReport", me());
        break;
    case ProtocolUtils::udpStreamingProbe_Request:
        Log::d(TAG, "{%p} handleIncoming_udpStreamingProbe_Request", me());
        break;
    default:
        Log::e(TAG, "{%p} unsupported op %u", me(), static_cast<unsigned>(op));
        break;
    }
    buffer->__release_a_reference();
}

// Called by the transaction manager during its sweep. The handling is queued, so the connection is
// not torn down in the middle of that sweep.
void Leaf::Impl::transactionExpired(uint32_t id, void* user)
{
    Impl* impl = static_cast<Impl*>(user);
    impl->queue.submit("onTransactionTimeout", [impl, id] { impl->onTransactionTimeout(id); });
}

// An unanswered request is taken as a sign that the whole connection is dead, even if TCP still
// looks alive.
void Leaf::Impl::onTransactionTimeout(uint32_t id)
{
    Log::e(TAG, "{%p} transaction timeout on txn %u, dropping connection", me(), id);
    // The reader sees the end of the connection and rebuilds it.
    shutdownSocket();
    // Done at once and not left to the reader: without server tokens sendBlob drops stream data
    // instead of queueing it for a dead socket.
    resetStreams();
}

void Leaf::Impl::housekeeping()
{
    if (!started)
    {
        return;
    }
    if (!connected)
    {
        // Without a connection no answer can come. Requests left here would expire later and shut
        // down the socket of a connection that knows nothing of them.
        transactions.cancelAllTracking();
        return;
    }
    // Timeouts are found only by this sweep, so a request runs out at the first housekeeping after
    // its deadline and not at the deadline itself.
    transactions.performHousekeeping();
    if (sideChannel)
    {
        sideChannel->performHouseKeeping();
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Streams, round trips and the side channel ("leafQ")

namespace {
// The payload length of a message whose header is in host order.
uint16_t payloadLengthOf(const ReferencedBuffer* buffer)
{
    return read16(buffer->data().data() + ProtocolUtils::kPayloadLengthOffset);
}

// Size of the stack buffer in verifyRegistration; the signature comes as hex, so its text may have
// up to 2048 digits.
constexpr size_t kMaxSignatureBytes = 1024;
constexpr size_t kMaxPeerAuthMaterialBytes = 1024;
constexpr int kOfferResolveStepMs = 10;
// Together with the step this allows 250 looks at the resolver before the name is given up.
constexpr int kOfferResolveLimitMs = 2500;
} // namespace

// Gives the rating of the first row whose limit is above the time, so the rows must stay in rising
// order. The limit itself belongs to the next row: 1 ms rates 100, 2 ms rates 90, 99 ms rates 5
// and 100 ms falls through to 1.
uint32_t Leaf::roundtripRating(uint32_t ms)
{
    static const struct
    {
        uint32_t below;
        uint32_t rating;
    } kTable[] = {{2, 100}, {5, 90},  {10, 80}, {15, 70}, {20, 60}, {25, 50},
                  {30, 40}, {40, 30}, {50, 20}, {75, 10}, {100, 5}};
    for (const auto& row : kTable)
    {
        if (ms < row.below)
        {
            return row.rating;
        }
    }
    return 1;
}

uint16_t Leaf::Impl::nextClientToken()
{
    // 0 means "already registered" to the caller, and a token still held would hand one group's data
    // to another, so both are skipped.
    for (uint32_t tries = 0; tries < 65536; ++tries)
    {
        // The counter wraps by itself: after 65535 comes 0, which is skipped, and then 1. Counting
        // on instead of reusing the lowest free number keeps a token just given back out of use
        // for a while.
        const uint16_t candidate = ++tokenCounter;
        if (candidate != 0 && byClientToken.count(candidate) == 0)
        {
            return candidate;
        }
    }
    Log::e(TAG, "{%p} no free stream token", me());
    return 0;
}

Leaf::Impl::StreamTracker* Leaf::Impl::findInList(uint16_t clientToken) const
{
    auto found = byClientToken.find(clientToken);
    return found != byClientToken.end() ? found->second->get() : nullptr;
}

// Starts the clock for a request and returns the id it must carry. The timeout is the current
// junction's, or 5000 ms without one; a negative setting counts as 0. Whoever fails to send must
// cancel the id.
uint32_t Leaf::Impl::trackRequest()
{
    const JwTracker* tracker = currentTracker();
    const int32_t timeoutMs = tracker != nullptr ? tracker->entry.transactionTimeoutMs : 5000;
    return transactions.beginTracking(&Impl::transactionExpired, this,
                                      static_cast<uint32_t>(std::max<int32_t>(timeoutMs, 0)));
}

// Makes all streams unregistered again, as server tokens mean nothing on another connection.
// Clearing pending as well lets the next pass ask for streams that were refused or left
// unanswered.
void Leaf::Impl::resetStreams()
{
    for (const auto& record : streams)
    {
        record->serverToken = 0;
        record->pending = false;
    }
    byServerToken.clear();
}

void Leaf::Impl::notifyStreamsNoLink()
{
    for (const auto& record : streams)
    {
        if (record->notifications != nullptr)
        {
            record->notifications->onStreamDisconnected(self, record->clientToken, IStreamNotifications::NoLink);
        }
    }
}

// Runs on "leafQ" while the reader waits, so ssl and keyingMaterial can be read here. It keeps
// what later answers are checked against apart from the reader's TLS objects.
void Leaf::Impl::beginConnection()
{
    ++connectionEpoch;
    offerGeneration++;
    // get1 takes a reference of its own, so the certificate stays usable after the reader frees
    // the ssl object.
    peerCertificate.reset(ssl != nullptr ? SSL_get1_peer_certificate(ssl) : nullptr);
    std::memcpy(connectionMaterial, keyingMaterial, sizeof(connectionMaterial));
}

// Raises both counters, so a name still resolving for this connection finds itself outdated, and
// removes the material, so an answer still queued cannot verify against it.
void Leaf::Impl::endConnection()
{
    ++connectionEpoch;
    offerGeneration++;
    peerCertificate.reset();
    std::memset(connectionMaterial, 0, sizeof(connectionMaterial));
    dropSideChannel();
}

// Asks the relay for each stream that has neither a token nor a request on its way, in
// registration order. Running it more often than needed sends nothing twice. Without a connection
// it does nothing, and the signal sent with the next connection starts it again.
void Leaf::Impl::registrationPass()
{
    if (!connected)
    {
        return;
    }
    for (const auto& record : streams)
    {
        if (record->serverToken != 0 || record->pending)
        {
            continue;
        }
        // Set before the send and cleared by acceptance or a reset alone, so a refused stream is
        // not asked for again on this connection.
        record->pending = true;
        Log::d(TAG, "{%p} sending stream registration for [%s/%s] [%u]", me(), record->missionId.c_str(),
               record->streamId.c_str(), static_cast<unsigned>(record->clientToken));
        ProtocolUtils::OutboundMessage message(&outboundPool, ProtocolUtils::registerStream, &writer);
        message.put("leafId", leafId.c_str());
        message.put("deviceId", deviceId.c_str());
        message.put("nodeId", nodeId.c_str());
        message.put("missionId", record->missionId.c_str());
        message.put("streamId", record->streamId.c_str());
        message.put("clientToken", static_cast<uint64_t>(record->clientToken));
        message.put("multicastReflectRxAddress", record->rxAddress.c_str());
        message.put("multicastReflectRxPort", static_cast<uint64_t>(record->rxPort));
        message.put("multicastReflectTxAddress", record->txAddress.c_str());
        message.put("multicastReflectTxPort", static_cast<uint64_t>(record->txPort));
        message.put("forwardToUnicastMesh", record->forwardToUnicastMesh);
        message.put("securityLevel", static_cast<uint64_t>(record->securityLevel));
        const uint32_t id = trackRequest();
        if (message.send(id, nullptr, 0, 0) == 0)
        {
            // Never sent (logged): nothing can answer it, and the stream waits for the next connection.
            transactions.cancelTracking(id);
        }
    }
}

void Leaf::Impl::sendHello()
{
    if (!connected)
    {
        return;
    }
    Log::d(TAG, "{%p} sending hello", me());
    ProtocolUtils::OutboundMessage message(&outboundPool, ProtocolUtils::hello, &writer);
    // No ChaCha20 with indexed IVs: a stream cipher taking its IV from a small table repeats its
    // keystream within seconds.
    message.put("capabilities", std::vector<std::string>{"udpStreaming", "sharedKeyAes256FullIv",
                                                         "sharedKeyAes256IdxIv", "sharedKeyChaCha20FullIv"});
    message.send(0, nullptr, 0, 0);
}

void Leaf::Impl::sendRoundtrip()
{
    if (!connected)
    {
        return;
    }
    const uint64_t now = tick();
    Log::d(TAG, "{%p} sending roundtrip request ts=%llu", me(), static_cast<unsigned long long>(now));
    ProtocolUtils::OutboundMessage message(&outboundPool, ProtocolUtils::roundtrip_Request, &writer);
    // The relay is expected to send this value back, so the time can be worked out without keeping
    // anything here for the request.
    message.put("clientTs", now);
    const uint32_t id = trackRequest();
    if (message.send(id, nullptr, 0, 0) == 0)
    {
        transactions.cancelTracking(id);
    }
}

// Sends an op without fields and without a transaction id, so no answer is awaited and a missing
// one does not cost the connection.
void Leaf::Impl::sendEmpty(uint16_t op)
{
    ProtocolUtils::OutboundMessage message(&outboundPool, op, &writer);
    message.send(0, nullptr, 0, 0);
}

// Checks that the server's certificate key signed both tokens together with this session's keying
// material. A missing, malformed or oversized signature, or a missing certificate, answers false,
// so the caller has one case to refuse.
bool Leaf::Impl::verifyRegistration(const std::string* signature, uint16_t clientToken, uint16_t serverToken)
{
    if (signature == nullptr)
    {
        return false;
    }
    if (!peerCertificate)
    {
        Log::e(TAG, "{%p} failed to get peer certificate for registration response", me());
        return false;
    }
    EVP_PKEY* key = X509_get0_pubkey(peerCertificate.get());
    if (key == nullptr)
    {
        Log::e(TAG, "{%p} failed to get peer certificate's public key for registration response", me());
        return false;
    }
    // Checked before decoding, because the decoder is not told how large the buffer is: two digits
    // make one byte, so 2048 digits fill its 1024 bytes exactly.
    if (signature->size() > 2 * kMaxSignatureBytes || !Utils::isValidHexString(signature->c_str(), signature->size()))
    {
        return false;
    }
    uint8_t bytes[kMaxSignatureBytes];
    const size_t count = Utils::hexToBytesConstrained(signature->c_str(), signature->size(), bytes);
    if (count == 0)
    {
        return false;
    }
    uint8_t block[4 + kKeyingMaterialBytes];
    // The layout must match what the server signs: client token, then server token, low byte
    // first, then the keying material. A client token of 0x0102 goes in as 02 01. Writing byte by
    // byte keeps this the same on any machine.
    block[0] = static_cast<uint8_t>(clientToken & 0xff);
    block[1] = static_cast<uint8_t>(clientToken >> 8);
    block[2] = static_cast<uint8_t>(serverToken & 0xff);
    block[3] = static_cast<uint8_t>(serverToken >> 8);
    std::memcpy(block + 4, connectionMaterial, kKeyingMaterialBytes);
    std::string error;
    if (!Crypto::verifySignature(block, sizeof(block), key, bytes, count, &error))
    {
        Log::w(TAG, "{%p} registration response's signature could not be verified", me());
        return false;
    }
    return true;
}

// Takes the relay's answer to a registration and moves the stream on. For an entry that verifies
// its peer the signature is checked before the result is believed, refusals included. Only an
// accepted answer with a nonzero server token connects the stream; in all other cases it remains
// pending and its group is told.
void Leaf::Impl::handleRegisterResponse(ReferencedBuffer* buffer)
{
    if (payloadLengthOf(buffer) == 0)
    {
        Log::e(TAG, "{%p} handleIncoming_registerStream_Response - cannot parse payload", me());
        return;
    }
    ProtocolUtils::InboundMessage message(buffer);
    if (!message.parse())
    {
        return;
    }
    std::string result;
    uint16_t clientToken = 0;
    uint16_t serverToken = 0;
    std::string signature;
    // A field the message lacks leaves its default: token 0 finds no stream, and an empty result
    // counts as a refusal.
    message.get("result", result);
    message.get("clientToken", clientToken);
    message.get("serverToken", serverToken);
    const bool signed_ = message.get("sig", signature);

    StreamTracker* record = findInList(clientToken);
    const JwTracker* tracker = currentTracker();
    if (tracker != nullptr && tracker->entry.verifyPeer &&
        !verifyRegistration(signed_ ? &signature : nullptr, clientToken, serverToken))
    {
        Log::e(TAG, "{%p} failed to verify registration response", me());
        // Does not end the connection by itself. The reader sees the flag at its next attempt and
        // then pauses 15 to 45 seconds or rotates.
        securityError = true;
        // The stream stays pending until the next connection; its group learns it is not carried.
        if (record != nullptr && record->serverToken == 0 && record->notifications != nullptr)
        {
            record->notifications->onStreamDisconnected(self, clientToken, IStreamNotifications::GeneralDenial);
        }
        return;
    }

    if (record == nullptr)
    {
        Log::d(TAG, "{%p} handleIncoming_registerStream_Response cannot find client token %u", me(),
               static_cast<unsigned>(clientToken));
    }
    if (result != "OK")
    {
        Log::w(TAG, "{%p} handleIncoming_registerStream_Response - %s for token %u", me(), result.c_str(),
               static_cast<unsigned>(clientToken));
        if (record != nullptr && record->notifications != nullptr)
        {
            record->notifications->onStreamDisconnected(self, clientToken,
                                                        result == "NotAllowed" ? IStreamNotifications::NotAllowed
                                                                               : IStreamNotifications::GeneralDenial);
        }
    }
    else if (record != nullptr && serverToken == 0)
    {
        // Nothing could flow for a stream without a server token: not connected, and pending until the
        // next connection.
        Log::w(TAG, "{%p} handleIncoming_registerStream_Response - no server token for token %u", me(),
               static_cast<unsigned>(clientToken));
        if (record->notifications != nullptr)
        {
            record->notifications->onStreamDisconnected(self, clientToken, IStreamNotifications::GeneralDenial);
        }
    }
    else if (record != nullptr)
    {
        // A server token leads to one stream only. If the relay gives it to another, the former
        // holder loses its token, so its blobs are no longer sent under a number that now belongs
        // to someone else.
        auto held = byServerToken.find(serverToken);
        if (held != byServerToken.end() && held->second != record)
        {
            held->second->serverToken = 0;
        }
        // A second acceptance with a different token replaces the first; without the erase the old
        // number would go on pointing at this record, even after the record is gone.
        if (record->serverToken != 0 && record->serverToken != serverToken)
        {
            byServerToken.erase(record->serverToken);
        }
        record->serverToken = serverToken;
        record->pending = false;
        byServerToken[serverToken] = record;
        if (record->notifications != nullptr)
        {
            record->notifications->onStreamConnected(self, clientToken);
        }
    }
    Log::d(TAG, "{%p} (result='%s')", me(), result.c_str());
}

// There is nothing left to do for the stream, which unregisterStream removed before it sent the
// request; dispatch has already stopped the timeout.
void Leaf::Impl::handleUnregisterResponse(ReferencedBuffer* buffer)
{
    if (payloadLengthOf(buffer) == 0)
    {
        Log::e(TAG, "{%p} handleIncoming_unregisterStream_Response - cannot parse payload", me());
        return;
    }
    ProtocolUtils::InboundMessage message(buffer);
    message.parse();
}

// Finds the stream by the server token at the start of the payload and hands it the rest. The
// bytes still belong to the message buffer, which dispatch releases right after this returns.
void Leaf::Impl::handleStreamData(ReferencedBuffer* buffer)
{
    const size_t payloadLength = payloadLengthOf(buffer);
    const SmartBuffer<uint8_t>& data = buffer->data();
    // The stated length is checked against the bytes really held, since the buffer may come from a
    // datagram or a test as well as from the framer.
    if (payloadLength < ProtocolUtils::kStreamIdBytes || data.length() < ProtocolUtils::kHeaderBytes + payloadLength)
    {
        return;
    }
    uint8_t* bytes = buffer->data().data() + ProtocolUtils::kHeaderBytes;
    // The token travels high byte first and, unlike the header, has not been converted: bytes 01
    // and 2C give 300.
    const uint16_t serverToken = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
    auto found = byServerToken.find(serverToken);
    if (found == byServerToken.end())
    {
        Log::w(TAG, "{%p} stream %u not found", me(), static_cast<unsigned>(serverToken));
        return;
    }
    StreamTracker* record = found->second;
    if (record->notifications != nullptr)
    {
        record->notifications->onStreamBlobReceived(self, record->clientToken, bytes + ProtocolUtils::kStreamIdBytes,
                                                    payloadLength - ProtocolUtils::kStreamIdBytes);
    }
}

void Leaf::Impl::handleRoundtripResponse(ReferencedBuffer* buffer)
{
    Log::d(TAG, "{%p} handleIncoming_roundtrip_Response", me());
    if (payloadLengthOf(buffer) == 0)
    {
        Log::e(TAG, "{%p} handleIncoming_roundtrip_Response - cannot parse payload", me());
        return;
    }
    ProtocolUtils::InboundMessage message(buffer);
    if (!message.parse())
    {
        return;
    }
    uint64_t clientTs = 0;
    uint64_t serverTs = 0;
    message.get("clientTs", clientTs);
    message.get("serverTs", serverTs);
    const uint64_t now = tick();
    // Both times come from the local clock, so an earlier now means that the echoed value is
    // wrong. Subtracting it unsigned would give an enormous time.
    if (now < clientTs)
    {
        Log::e(TAG, "{%p} handleIncoming_roundtrip_Response - now %llu is before clientTs %llu !!", me(),
               static_cast<unsigned long long>(now), static_cast<unsigned long long>(clientTs));
        return;
    }
    // With clientTs 1013 and now 1050 the trip took 37 ms, which is below 40 and rates 30.
    const uint32_t ms = static_cast<uint32_t>(now - clientTs);
    const uint32_t rating = roundtripRating(ms);
    Log::d(TAG, "{%p} roundtrip result: ms=%u, rating=%u", me(), ms, rating);
    if (notifications != nullptr)
    {
        notifications->onLeafRoundtripReport(self, ctx, ms, rating);
    }
}

// Proves to the relay that this end holds the key of its certificate: it signs the material and
// answers with the certificate and the signature in hex. When a condition fails, no answer is
// sent.
void Leaf::Impl::handlePeerAuthRequest(ReferencedBuffer* buffer)
{
    Log::d(TAG, "{%p} handleIncoming_peerAuth_Request", me());
    if (payloadLengthOf(buffer) == 0)
    {
        Log::e(TAG, "{%p} handleIncoming_peerAuth_Request - cannot parse payload", me());
        return;
    }
    ProtocolUtils::InboundMessage message(buffer);
    if (!message.parse())
    {
        return;
    }
    std::string material;
    if (!message.get("material", material) || material.empty())
    {
        Log::e(TAG, "{%p} handleIncoming_peerAuth_Request - no material found", me());
        return;
    }
    const JwTracker* tracker = currentTracker();
    if (tracker == nullptr)
    {
        return;
    }
    // Our key signs bytes of the server's choosing: only for a server whose identity was checked, and
    // only for material of a bounded size.
    if (!tracker->entry.verifyPeer)
    {
        Log::e(TAG, "{%p} handleIncoming_peerAuth_Request - server not verified, request not answered", me());
        return;
    }
    if (material.size() > kMaxPeerAuthMaterialBytes)
    {
        Log::e(TAG, "{%p} handleIncoming_peerAuth_Request - material of %zu bytes refused", me(), material.size());
        return;
    }
    std::unique_ptr<uint8_t[]> signature;
    size_t signatureLength = 0;
    std::string error;
    if (!Crypto::signUsingCertificateFromBuffers(material.data(), material.size(), tracker->entry.certificate,
                                                 tracker->entry.certificateKey, &signature, &signatureLength, &error))
    {
        Log::e(TAG, "{%p} failed to sign auth message", me());
        return;
    }
    // Only certificate blocks leave: a combined certificate-and-key text keeps its key.
    const std::string certificate = Crypto::certificatesOnlyPem(tracker->entry.certificate);
    ProtocolUtils::OutboundMessage answer(&outboundPool, ProtocolUtils::peerAuth_Response, &writer);
    answer.put("cert", certificate.c_str());
    answer.put("sig", Utils::bytesToHexString(signature.get(), signatureLength).c_str());
    // The answer is tracked like a request, so the relay has to react to it with the same id, or
    // the connection is dropped when the time runs out.
    const uint32_t id = trackRequest();
    if (answer.send(id, nullptr, 0, 0) == 0)
    {
        transactions.cancelTracking(id);
    }
}

// Reads the relay's offer of a UDP path and sets the side channel up, at once for an address
// literal or after a lookup for a name. Until the relay also enables streaming, stream data stays
// on TLS.
void Leaf::Impl::handleMediaStreamingInfo(ReferencedBuffer* buffer)
{
    ConfigurationObjects::EngineNetworkingJwUdpStreaming settings;
    int family = AF_UNSPEC;
    {
        // Copied under the lock, so the owner may change the settings while the offer is being
        // handled.
        std::lock_guard<std::mutex> guard(settingsLock);
        settings = udpStreaming;
        family = currentAddress.ss_family;
    }
    if (!settings.enabled)
    {
        Log::d(TAG, "{%p} handleIncoming_serverMediaStreamingInfo - ignoring because UDP streaming is disabled", me());
        return;
    }
    if (payloadLengthOf(buffer) == 0)
    {
        Log::e(TAG, "{%p} handleIncoming_serverMediaStreamingInfo - cannot parse payload", me());
        return;
    }
    ProtocolUtils::InboundMessage message(buffer);
    if (!message.parse())
    {
        return;
    }
    SideChannelOffer offer;
    message.get("cryptoType", offer.cryptoType);
    message.get("sessionId", offer.sessionId);
    message.get("lastCtr", offer.lastCounter);
    message.get("address", offer.address);
    message.get("keepaliveIntervalSecs", offer.keepaliveSecs);
    message.get("port", offer.port);
    message.get("streamingPwd", offer.password);
    message.get("bytesInIvField", offer.bytesInIvField);
    offer.family = family;
    // An offer without an address means the relay itself, so the host of the current junction is
    // used, which may be a name and then needs a lookup.
    if (offer.address.empty())
    {
        const JwTracker* tracker = currentTracker();
        offer.address = tracker != nullptr ? tracker->entry.host.address : std::string();
    }
    // Values from 5 to 60 are taken as they are; 4 or 61 becomes 15.
    if (offer.keepaliveSecs < 5 || offer.keepaliveSecs > 60)
    {
        offer.keepaliveSecs = 15;
    }

    // Any earlier offer still resolving is outdated by this one.
    ++offerGeneration;
    if (Utils::isIpAddress(offer.address.c_str()) || offer.address.empty())
    {
        // The side channel has to use the address family of the TLS connection, so an IPv6 literal
        // is refused while the link runs over IPv4.
        if (!offer.address.empty() && Utils::ipAddressFamily(offer.address.c_str()) != family)
        {
            Log::e(TAG, "{%p} handleIncoming_serverMediaStreamingInfo - resolve '%s'", me(), offer.address.c_str());
            return;
        }
        setUpSideChannel(offer);
        return;
    }
    // A name resolves off "leafQ": waiting here would hold every caller of registerStream.
    joinOfferResolver();
    // Taken after the join, which may have raised the counter itself, so the new thread starts
    // with the number that is valid now.
    const uint64_t generation = ++offerGeneration;
    // The lock covers the assignment, because joinOfferResolver may move the thread object out
    // from another thread. The join above has emptied the slot; assigning over a running thread
    // would end the process.
    std::lock_guard<std::mutex> guard(offerLock);
    try
    {
        offerResolver = std::thread(&Impl::resolveOffer, this, offer, generation, connectionEpoch);
    }
    catch (...)
    {
        Log::e(TAG, "{%p} handleIncoming_serverMediaStreamingInfo - resolve '%s'", me(), offer.address.c_str());
    }
}

// Moves the thread out under the lock and joins it outside, so of two callers one gets the thread
// and the other finds nothing to join. It may run on "leafQ", because the resolver queues its
// result there without waiting for it.
void Leaf::Impl::joinOfferResolver()
{
    std::thread previous;
    {
        std::lock_guard<std::mutex> guard(offerLock);
        previous = std::move(offerResolver);
    }
    if (previous.joinable())
    {
        // It looks at the generation every few milliseconds, so this wait is short.
        offerGeneration++;
        previous.join();
    }
}

// Body of the resolver thread. It works on copies, uses the first address found in the
// connection's family and leaves the channel itself to a task on "leafQ". A newer offer or the end
// of the connection makes it stop early without a result.
void Leaf::Impl::resolveOffer(SideChannelOffer offer, uint64_t generation, uint64_t epoch)
{
    PlatformSetThreadName("leafOfferDns");
    std::string numeric;
    if (offer.address.size() <= Utils::kMaxHostNameLength && offer.family != AF_UNSPEC)
    {
        AsyncAddressResolver* resolver = new AsyncAddressResolver(offer.address.c_str(), {offer.family});
        if (resolver->start())
        {
            // Ends on whichever comes first: a result, a newer generation or about 2500 ms.
            for (int waited = 0; waited < kOfferResolveLimitMs && offerGeneration == generation &&
                                 resolver->state() == AsyncAddressResolver::sPending;
                 waited += kOfferResolveStepMs)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(kOfferResolveStepMs));
            }
            std::vector<sockaddr_storage> addresses;
            if (resolver->snapshot(addresses) == AsyncAddressResolver::sFinished && !addresses.empty())
            {
                numeric = numericAddress(addresses.front());
            }
        }
        resolver->releaseRef();
    }
    if (offerGeneration != generation)
    {
        return;
    }
    queue.submit("serverMediaStreamingInfo", [this, offer, numeric, generation, epoch]() mutable {
        // Asked again on "leafQ", because a new offer or connection may have come while this task
        // waited in the queue. connectionEpoch is not atomic and is therefore compared here and
        // not on the resolver thread.
        if (offerGeneration != generation || connectionEpoch != epoch)
        {
            return;
        }
        if (numeric.empty())
        {
            Log::e(TAG, "{%p} handleIncoming_serverMediaStreamingInfo - resolve '%s'", me(), offer.address.c_str());
            return;
        }
        offer.address = numeric;
        setUpSideChannel(offer);
    });
}

// Replaces any side channel with one built from the offer. Session id, port, password and address
// have to be there, otherwise the existing channel is left as it was. All setters come before
// start.
void Leaf::Impl::setUpSideChannel(const SideChannelOffer& offer)
{
    if (offer.address.empty() || offer.sessionId == 0 || offer.port == 0 || offer.password.empty())
    {
        Log::e(TAG, "{%p} handleIncoming_serverMediaStreamingInfo - invalid parameters received from far-end", me());
        return;
    }
    ConfigurationObjects::EngineNetworkingJwUdpStreaming settings;
    {
        std::lock_guard<std::mutex> guard(settingsLock);
        settings = udpStreaming;
    }
    // The old channel is stopped before the new one starts, so the two do not compete for a
    // configured local port. This also clears the relay's permission, so UDP waits for a new
    // enableUdpStreaming.
    dropSideChannel();
    auto channel = std::make_unique<SharedKeyUdpStreamer>("SKUS:", self, 0, tick);
    channel->setSessionId(offer.sessionId);
    channel->setLastCounter(offer.lastCounter);
    channel->setCryptoType(offer.cryptoType);
    channel->setStreamingPassword(offer.password.c_str());
    channel->setBytesInIvField(offer.bytesInIvField);
    channel->setServerAddress(offer.address.c_str());
    channel->setAddressFamilyPreference(offer.family);
    channel->setServerPort(offer.port);
    channel->setKeepaliveIntervalSecs(offer.keepaliveSecs);
    channel->setLocalPort(settings.port);
    channel->setTxPriority(settings.priority);
    channel->setTxTtl(settings.ttl);
    if (!channel->start())
    {
        // Logged by the channel; stream data stays on TLS.
        return;
    }
    // Kept only after a successful start, so a non-null sideChannel is one that was started.
    sideChannel = std::move(channel);
    Log::d(TAG, "UDP streaming setup to %s:%d", offer.address.c_str(), static_cast<int>(offer.port));
}

// The flag is cleared before the channel stops, so nothing chooses UDP while it goes away. Must
// run on "leafQ", where sendBlob uses the same pointer.
void Leaf::Impl::dropSideChannel()
{
    sideChannelEnabledByServer = false;
    if (sideChannel)
    {
        sideChannel->stop();
        sideChannel.reset();
    }
}

// Sends one blob for a stream that the relay carries; without a server token it is dropped
// silently, since the relay could not tell where it belongs. The token is looked up here and not
// when the blob was queued, so it fits the connection of the moment.
void Leaf::Impl::sendBlob(uint16_t clientToken, ReferencedBuffer* buffer, bool preferUdp)
{
    if (!started)
    {
        return;
    }
    auto found = byClientToken.find(clientToken);
    if (found == byClientToken.end() || (*found->second)->serverToken == 0)
    {
        return;
    }
    IReferencedBufferQueue* target = &writer;
    // UDP needs all three: the caller's wish, a channel and the relay's permission. If one is
    // missing the blob goes over TLS, so asking for UDP does not lose data.
    if (preferUdp && sideChannel && sideChannelEnabledByServer)
    {
        target = sideChannel.get();
    }
    const SmartBuffer<uint8_t>& data = buffer->data();
    ProtocolUtils::OutboundMessage message(&outboundPool, ProtocolUtils::forwardStreamMessage, target);
    message.send(0, data.data(), data.data() != nullptr ? data.length() : 0, (*found->second)->serverToken);
}

// Reuses an idle job or makes a new one. The pointer stays valid because jobs holds each job by
// its own allocation, so growing the vector does not move them.
Leaf::Impl::BlobJob* Leaf::Impl::takeJob()
{
    std::lock_guard<std::mutex> guard(jobLock);
    if (freeJobs.empty())
    {
        jobs.push_back(std::make_unique<BlobJob>());
        jobs.back()->impl = this;
        // Gives the free list room for all jobs, so the push_back in recycleJob does not allocate:
        // with three jobs in existence, at most three can come back.
        freeJobs.reserve(jobs.size());
        return jobs.back().get();
    }
    BlobJob* job = freeJobs.back();
    freeJobs.pop_back();
    return job;
}

// The buffer's reference must be released before this call, since the pointer is cleared here.
// Once the lock is let go, another sender may already be filling the job.
void Leaf::Impl::recycleJob(BlobJob* job)
{
    job->buffer = nullptr;
    std::lock_guard<std::mutex> guard(jobLock);
    freeJobs.push_back(job);
}

// Runs on "leafQ" for an accepted job. The reference is released before the job is recycled,
// because the job's buffer pointer is gone after that.
void Leaf::Impl::runBlobJob(void* first, void*)
{
    BlobJob* job = static_cast<BlobJob*>(first);
    Impl* impl = job->impl;
    impl->sendBlob(job->clientToken, job->buffer, job->preferUdp);
    job->buffer->__release_a_reference();
    impl->recycleJob(job);
}

// Takes the place of runBlobJob for a job discarded unrun, for instance when the link is destroyed
// with blobs still queued: it sends nothing but gives back the reference and the job.
void Leaf::Impl::dropBlobJob(void* first, void*)
{
    BlobJob* job = static_cast<BlobJob*>(first);
    job->buffer->__release_a_reference();
    job->impl->recycleJob(job);
}

// The buffer's reference passes to dispatch, which releases it, so nothing is released here.
void Leaf::Impl::runReceived(void* first, void* second)
{
    static_cast<Impl*>(first)->dispatch(static_cast<ReferencedBuffer*>(second));
}

// For a packet discarded before dispatch saw it; the reference taken over in onPacketReceived is
// released here instead.
void Leaf::Impl::dropReceived(void*, void* second)
{
    static_cast<ReferencedBuffer*>(second)->__release_a_reference();
}
