/*
 * Exercises a relay link from its smallest rules up to live TLS connections. The pause rule,
 * configuration matching, stream tokens, dispatch and framing are checked on a Leaf or its helpers
 * without starting a connection. The live tests declare a RelayStandIn or a refusing port first
 * and a Link after it, so the link stops before its peer goes away. Link replaces the leaf's clock
 * and random draw with values the test sets, and RecordingOwner counts the callbacks. The test
 * thread then polls those counters through patiently, since connections progress on their own
 * while the test waits.
 */
#include "net/relay/Leaf.h"

#include "net/relay/ProtocolUtils.h"
#include "runtime/ProcessUtils.h"
#include "support/CapturingLogger.h"
#include "support/Patience.h"
#include "support/RelayStandIn.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using ConfigurationObjects::Junction;
using ConfigurationObjects::JunctionCluster;
using PE = Leaf::PauseEvent;

namespace {

// Callbacks arrive while the test thread polls, so the counters are atomic and the pause list is
// kept under a mutex. The counters only grow; a test that waits for connected == 2 therefore means
// the second connection since the Link was built, not two at once.
class RecordingOwner : public ILeafNotifications
{
public:
    void onLeafConnecting(Leaf*, void*) override
    {
        ++connecting;
    }
    void onLeafPausingConnectionAttempt(Leaf*, void*, uint64_t ms) override
    {
        std::lock_guard<std::mutex> guard(lock);
        pauses.push_back(ms);
    }
    void onLeafConnected(Leaf*, void*) override
    {
        ++connected;
    }
    void onLeafDisconnected(Leaf*, void*) override
    {
        ++disconnected;
    }
    void onLeafRoundtripReport(Leaf*, void*, uint32_t, uint32_t) override
    {}

    // Returns a copy made under the lock, so a caller can index or iterate it while the link goes
    // on appending.
    std::vector<uint64_t> pausesSeen()
    {
        std::lock_guard<std::mutex> guard(lock);
        return pauses;
    }

    std::atomic<int> connecting{0};
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
    std::mutex lock;
    std::vector<uint64_t> pauses;
};

const TestCertificates::Pki& leafPki()
{
    return TestCertificates::pki();
}

// The entry presents the PKI's leaf certificate as the client identity and, unless told otherwise,
// accepts servers issued by the PKI's CA. Tests that time out a connect or a handshake rely on the
// 5 seconds set here: they step the tick by 500 until 5000 have passed.
Junction entryFor(const std::string& host, int port, std::vector<std::string> cas = {leafPki().ca.certificatePem})
{
    Junction entry;
    entry.host.address = host;
    entry.host.port = port;
    entry.certificate = leafPki().leaf.certificatePem;
    entry.certificateKey = leafPki().leaf.keyPem;
    entry.caCertificates = std::move(cas);
    entry.connectionTimeoutSecs = 5;
    return entry;
}

// The chain holds what the server sends in addition to its own certificate. Leaving it empty is
// how a test models a relay that forgets its intermediate.
RelayStandIn::Options serverWith(const TestCertificates::Issued& issued, std::vector<std::string> chain = {},
                                 int family = AF_INET)
{
    RelayStandIn::Options options;
    options.family = family;
    options.certificatePem = issued.certificatePem;
    options.keyPem = issued.keyPem;
    options.chainPems = std::move(chain);
    return options;
}

// A link with a stepped tick and a fixed random draw.
struct Link
{
    // With the default draw of 0 a failed attempt adds nothing to a pause of 0, so refused links
    // retry at once and the tests stay fast. Tests that need to see a pause pass a draw of their
    // own.
    explicit Link(const JunctionCluster& cluster, int32_t policy = 46, uint32_t draw = 0) : fixedDraw(draw)
    {
        leaf = std::make_unique<Leaf>(&owner, nullptr, "{device}", "{node}");
        // Both sources are installed before configure and before a test can call start, so the
        // leaf never runs on a real clock or real randomness. They capture this, which ties the
        // leaf to this one Link object.
        leaf->setTickSourceForTesting([this] { return tick.load(); });
        leaf->setRandomSourceForTesting([this] { return fixedDraw.load(); });
        leaf->setAddressResolutionPolicy(policy);
        // Callers often pass a temporary cluster, so the pointer is good only until the expression
        // that builds the Link ends.
        configured = leaf->configure(&cluster);
    }
    ~Link()
    {
        // Stopping here, before the members are torn down, means that no callback or tick read can
        // reach a member that has already been destroyed.
        leaf->stop();
    }

    // Declared ahead of leaf on purpose: members are destroyed in reverse order, so the leaf goes
    // first and the owner, tick and draw it refers to outlive it.
    RecordingOwner owner;
    // In milliseconds, as the rotation test shows by setting 10 seconds of rollover against a step
    // of 10000. It stands still unless a test adds to it, so time-outs measured on it expire only
    // when the test wants them to.
    std::atomic<uint64_t> tick{1000000};
    std::atomic<uint32_t> fixedDraw;
    std::unique_ptr<Leaf> leaf;
    bool configured = false;
};

// Lets a temporary cluster be passed where a pointer is needed, which the & operator would refuse.
// The pointer dies with the full expression, so use it only directly as a call argument and never
// store it.
const JunctionCluster* addressOf(const JunctionCluster& cluster)
{
    return &cluster;
}

// The strategy is given as a plain number and cast. In the rotation test 0 moves on to the next
// entry after the rollover time and 1 stays at the first entry.
JunctionCluster clusterOf(std::vector<Junction> entries, uint32_t strategy = 0, int rolloverSecs = 10)
{
    JunctionCluster cluster;
    cluster.junctions = std::move(entries);
    cluster.connectionStrategy = static_cast<JunctionCluster::ConnectionStrategy_t>(strategy);
    cluster.rolloverSecs = rolloverSecs;
    return cluster;
}

// A port on 127.0.0.1 that refuses connections: bound, never listening.
class RefusingPort
{
public:
    RefusingPort()
    {
        // The socket is kept open for the object's lifetime so that the port stays taken. If it
        // were closed early, another socket could be given the same port and start to answer.
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zero initialisation leaves the port at 0, which asks the system to pick a free one;
        // getsockname then reads back which port it chose.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~RefusingPort()
    {
        ::close(m_fd);
    }
    int port() const
    {
        return m_port;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// Builds only the 10 header bytes: version at 0, a zero at 1, op at 2, transaction id at 4 and
// length at 8. The length is written as given and no payload is added, so the caller must append
// as many bytes as it announced.
std::string header(uint8_t version, uint16_t op, uint32_t transactionId, uint16_t length)
{
    // Host order, as the reader hands messages to dispatch.
    std::string bytes(10, '\0');
    bytes[0] = static_cast<char>(version);
    std::memcpy(&bytes[2], &op, 2);
    std::memcpy(&bytes[4], &transactionId, 4);
    std::memcpy(&bytes[8], &length, 2);
    return bytes;
}

} // namespace

// ----------------------------------------------------------------------------------------------------------------

TEST(LeafPauseRule, Table)
{
    struct Row
    {
        uint64_t before;
        PE event;
        uint32_t draw;
        uint64_t after;
    };
    // A started reader, a rotation or a received message resets the pause to 0. A failed attempt
    // adds the draw modulo 1500 and stops at 30000: 29000 + 1499 gives 30000, and a draw of 1500
    // adds 0. Security and protocol errors ignore the earlier pause and take 15000 plus the draw
    // modulo 30000, so they can exceed that cap: 29999 gives 44999, and 0xFFFFFFFF leaves 17295
    // and gives 32295.
    const Row rows[] = {
        {5000, PE::ReaderStarted, 77, 0},        {5000, PE::Rotated, 77, 0},
        {5000, PE::MessageReceived, 77, 0},      {0, PE::AttemptFailed, 0, 0},
        {0, PE::AttemptFailed, 1499, 1499},      {100, PE::AttemptFailed, 1500, 100},
        {29000, PE::AttemptFailed, 1499, 30000}, {30000, PE::AttemptFailed, 1, 30000},
        {0, PE::SecurityError, 0, 15000},        {7, PE::SecurityError, 29999, 44999},
        {7, PE::SecurityError, 30000, 15000},    {0, PE::ProtocolError, 0xFFFFFFFFu, 15000 + 0xFFFFFFFFu % 30000},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(row.after, Leaf::nextPause(row.before, row.event, row.draw))
            << row.before << " " << static_cast<int>(row.event) << " " << row.draw;
    }

    // Five refused attempts with the largest draw stay at 7495; no draw takes it past the cap.
    uint64_t pause = 0;
    for (int i = 0; i < 5; ++i)
    {
        pause = Leaf::nextPause(pause, PE::AttemptFailed, 1499);
    }
    EXPECT_EQ(7495u, pause);
    for (int i = 0; i < 100; ++i)
    {
        // Under the modulo 1500 seen in the table these draws add 795, 794, 793 and so on.
        // Starting from 7495, the sum passes 30000 in the 29th round, so the remaining rounds
        // check that the pause stays at the cap once it is there.
        pause = Leaf::nextPause(pause, PE::AttemptFailed, 0xFFFFFFFFu - static_cast<uint32_t>(i));
        EXPECT_LE(pause, Leaf::kMaxPauseMs);
    }
    // The steps fit a division by 100 rounded up: 1 ms still costs one step, 250 ms takes three
    // and 300 ms exactly three. Rounding down would turn short pauses into none.
    EXPECT_EQ(0u, Leaf::pauseSteps(0));
    EXPECT_EQ(1u, Leaf::pauseSteps(1));
    EXPECT_EQ(3u, Leaf::pauseSteps(250));
    EXPECT_EQ(3u, Leaf::pauseSteps(300));
}

TEST(LeafConfigure, ResultsAndLines)
{
    // Two PEM blocks joined in one string, to show that one CA text may carry more than one
    // certificate.
    const std::string twoCas = leafPki().ca.certificatePem + leafPki().unrelatedCa.certificatePem;
    struct Row
    {
        const char* name;
        std::function<void(JunctionCluster&)> change;
        bool result;
        std::vector<std::pair<std::string, int>> lines; // text, level
        // Texts that must not appear at any level the log records.
        std::vector<std::string> absent;
    };
    // Only the empty cluster makes configure return false. Missing certificates, keys or CAs are
    // logged as errors yet still return true, so a caller can't read success as a usable entry. An
    // entry time-out of 0 falls back to the cluster's value without a word, and the warning
    // appears only when that is 0 too.
    const std::vector<Row> rows = {
        {"empty cluster",
         [](JunctionCluster& c) { c.junctions.clear(); },
         false,
         {{"no junctions in cluster - connectivity will not be possible", ILogger::lError}},
         {}},
        {"time-outs 0 and 0",
         [](JunctionCluster& c) {
             c.connectionTimeoutSecs = 0;
             c.junctions[0].connectionTimeoutSecs = 0;
         },
         true,
         {{"invalid connectionTimeoutSecs of 0, using hardcoded default", ILogger::lWarning}},
         {}},
        {"entry time-out 0, cluster 7",
         [](JunctionCluster& c) {
             c.connectionTimeoutSecs = 7;
             c.junctions[0].connectionTimeoutSecs = 0;
         },
         true,
         {},
         {"invalid connectionTimeoutSecs"}},
        {"no certificate",
         [](JunctionCluster& c) { c.junctions[0].certificate.clear(); },
         true,
         {{"invalid or null junction leaf certificate data - connectivity may not be possible", ILogger::lError}},
         {"no CA certificates"}},
        {"no key",
         [](JunctionCluster& c) { c.junctions[0].certificateKey.clear(); },
         true,
         {{"invalid or null junction leaf certificate data", ILogger::lError}},
         {}},
        {"bad CA text skipped, two in one text kept",
         [twoCas](JunctionCluster& c) {
             // The first text is unreadable and the second is good. The error must name the bad
             // one, and the missing "no CA certificates" line shows that the good one was still
             // loaded.
             c.junctions[0].caCertificates = {"not a certificate", twoCas};
         },
         true,
         {{"failed to load ca certificate(s) 'not a certificate'", ILogger::lError},
          {"leaf certificate:\n", ILogger::lDebug}},
         {"no CA certificates"}},
        {"no CA, self-signed allowed",
         [](JunctionCluster& c) {
             // Allowing self-signed certificates does not stand in for a CA list, so both the
             // warning and the error about missing CAs are expected.
             c.junctions[0].caCertificates.clear();
             c.junctions[0].allowSelfSignedCertificate = true;
         },
         true,
         {{"allowing self-signed server certificates is a major security threat!", ILogger::lWarning},
          {"no CA certificates provided - verification will always fail", ILogger::lError}},
         {}},
        {"verifyPeer off",
         [](JunctionCluster& c) { c.junctions[0].verifyPeer = false; },
         true,
         {{"peer verification has been disabled - this is a major security threat!", ILogger::lWarning}},
         {"no CA certificates", "leaf certificate:"}},
    };
    for (const Row& row : rows)
    {
        CapturedLog log;
        // Some expected lines are logged at debug level, and the absent texts are only a real
        // check if debug lines are recorded as well.
        log.setMaxLevel(ILogger::lDebug);
        // Port 1 is never contacted, because the leaf is configured here but not started.
        JunctionCluster cluster = clusterOf({entryFor("127.0.0.1", 1)});
        row.change(cluster);
        RecordingOwner owner;
        Leaf leaf(&owner, nullptr, "d", "n");
        EXPECT_EQ(row.result, leaf.configure(&cluster)) << row.name;
        for (const auto& line : row.lines)
        {
            // Expecting exactly one line also catches a message logged twice for the same entry.
            EXPECT_EQ(1u, log.count(line.first, line.second)) << row.name << ": " << line.first;
        }
        for (const std::string& text : row.absent)
        {
            EXPECT_FALSE(log.contains(text)) << row.name << ": " << text;
        }
    }
}

TEST(LeafConfigure, MatchingIgnoresOrderAndTimings)
{
    const Junction a = entryFor("127.0.0.1", 1000);
    const Junction b = entryFor("127.0.0.1", 1001);
    Leaf leaf(nullptr, nullptr, "d", "n");
    ASSERT_TRUE(leaf.configure(addressOf(clusterOf({a, b}))));
    // The descriptor names the first entry of the configured cluster, which is the current one
    // before any rotation.
    EXPECT_EQ("127.0.0.1:1000", leaf.getDescriptor());
    EXPECT_EQ(38u, leaf.getLeafId().size());

    // Differs from the configured cluster in entry order, in rollover time and, one line on, in
    // the cluster time-out. None of these may make a running link look outdated.
    JunctionCluster swapped = clusterOf({b, a}, 0, 99);
    swapped.connectionTimeoutSecs = 1;
    EXPECT_TRUE(leaf.matchesConfiguration(&swapped));
    EXPECT_FALSE(leaf.matchesConfiguration(addressOf(clusterOf({a, b}, 1))));
    EXPECT_FALSE(leaf.matchesConfiguration(addressOf(clusterOf({a}))));
    // Both clusters have two entries and each entry of {a, a} exists in {a, b}, so comparing sizes
    // and looking up entries one way would wrongly match. The comparison has to account for b
    // being missing.
    EXPECT_FALSE(leaf.matchesConfiguration(addressOf(clusterOf({a, a}))));
    Junction other = b;
    other.verifyPeer = false;
    EXPECT_FALSE(leaf.matchesConfiguration(addressOf(clusterOf({a, other}))));
    EXPECT_FALSE(leaf.matchesConfiguration(nullptr));
}

TEST(LeafStreams, TokensFromOneAndDuplicates)
{
    CapturedLog log;
    Leaf leaf(nullptr, nullptr, "d", "n");
    ASSERT_TRUE(leaf.configure(addressOf(clusterOf({entryFor("127.0.0.1", 1)}))));
    // Tokens count up from 1, which leaves 0 free to report a refused registration.
    EXPECT_EQ(1, leaf.registerStream(nullptr, "m", "s1", nullptr, 0, nullptr, 0, false, 0));
    EXPECT_EQ(2, leaf.registerStream(nullptr, "m", "s2", "239.1.1.1", 5000, nullptr, 0, true, 3));
    EXPECT_EQ(0, leaf.registerStream(nullptr, "m", "s1", nullptr, 0, nullptr, 0, false, 0));
    EXPECT_TRUE(log.contains("stream already registered", ILogger::lError));
    leaf.unregisterStream(1);
    // The token is 3: the refused duplicate did not use up a number, and token 1 is not handed out
    // again after its stream is removed. The same stream can be registered anew once the old
    // registration is gone.
    EXPECT_EQ(3, leaf.registerStream(nullptr, "m", "s1", nullptr, 0, nullptr, 0, false, 0));
    // An unknown token is only logged; the registered streams are left as they are.
    leaf.unregisterStream(42);
    EXPECT_TRUE(log.contains("stream not registered"));
    EXPECT_TRUE(leaf.isOutboundQueueEmpty());
}

// ----------------------------------------------------------------------------------------------------------------
// Against the stand-in

TEST(LeafLink, ConnectsReconnectsAndStops)
{
    RelayStandIn server(serverWith(leafPki().direct));
    Link link(clusterOf({entryFor("127.0.0.1", server.port())}));
    ASSERT_TRUE(link.configured);
    ASSERT_TRUE(link.leaf->start());
    // Both ends are awaited because the client can finish its handshake before the server has
    // recorded the connection, and the version is read from the server just below.
    ASSERT_TRUE(patiently([&] { return link.owner.connected == 1 && server.connected(); }));
    EXPECT_GE(link.owner.connecting, 1);
    EXPECT_EQ(0, link.owner.disconnected);
    EXPECT_EQ(TLS1_3_VERSION, server.lastVersion());

    server.closeConnection(true);
    ASSERT_TRUE(patiently([&] { return link.owner.connected == 2; }));
    EXPECT_EQ(1, link.owner.disconnected);

    link.leaf->stop();
    // Checked without waiting, so stop must have delivered the disconnect callback by the time it
    // returns.
    EXPECT_EQ(2, link.owner.disconnected);
    // A second start connects again.
    link.leaf->start();
    ASSERT_TRUE(patiently([&] { return link.owner.connected == 3; }));
}

TEST(LeafLink, CertificateChecks)
{
    const auto& p = leafPki();
    struct Row
    {
        const char* name;
        const TestCertificates::Issued* server;
        std::vector<std::string> chain;
        std::vector<std::string> cas;
        bool allowSelfSigned;
        bool verifyPeer;
        bool connects;
        const char* line = nullptr; // logged when refused
    };
    // A trusted path must lead to a listed CA, with any intermediate sent by the server. A CA in
    // the sent chain does not count unless it is also listed. A self-signed server needs both the
    // flag and its own certificate in the list; either one alone is refused. With verifyPeer off
    // even a CA certificate connects against an empty list.
    const std::vector<Row> rows = {
        {"leaf of a listed CA", &p.direct, {}, {p.ca.certificatePem}, false, true, true},
        {"via a sent intermediate",
         &p.server,
         {p.intermediate.certificatePem},
         {p.ca.certificatePem},
         false,
         true,
         true},
        // A certificate the CAs issued for a client (extended key usage clientAuth) serves no relay.
        {"a client's certificate",
         &p.leaf,
         {p.intermediate.certificatePem},
         {p.ca.certificatePem},
         false,
         true,
         false,
         "failed verification at depth 0 (unsuitable certificate purpose)"},
        {"intermediate not sent", &p.server, {}, {p.ca.certificatePem}, false, true, false},
        {"expired", &p.expired, {}, {p.ca.certificatePem}, false, true, false},
        {"not yet valid", &p.notYetValid, {}, {p.ca.certificatePem}, false, true, false},
        {"self-signed, listed, allowed",
         &p.selfSignedServer,
         {},
         {p.selfSignedServer.certificatePem},
         true,
         true,
         true},
        {"self-signed, unlisted, allowed", &p.selfSignedServer, {}, {p.ca.certificatePem}, true, true, false},
        {"self-signed, listed, not allowed",
         &p.selfSignedServer,
         {},
         {p.selfSignedServer.certificatePem},
         false,
         true,
         false},
        // A CA's certificate (key usage for signing certificates only) serves no relay either.
        {"self-signed CA, listed, allowed", &p.serialZero, {}, {p.serialZero.certificatePem}, true, true, false},
        {"listed CA sent along", &p.direct, {p.ca.certificatePem}, {p.ca.certificatePem}, false, true, true},
        {"own CA in the chain, another CA listed",
         &p.direct,
         {p.ca.certificatePem},
         {p.unrelatedCa.certificatePem},
         false,
         true,
         false},
        {"verifyPeer off", &p.serialZero, {}, {}, false, false, true},
    };
    CapturedLog log;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The log outlives the rows, so without this a refusal logged for an earlier row could
        // satisfy a later one.
        log.clear();
        RelayStandIn server(serverWith(*row.server, row.chain));
        Junction entry = entryFor("127.0.0.1", server.port(), row.cas);
        entry.allowSelfSignedCertificate = row.allowSelfSigned;
        entry.verifyPeer = row.verifyPeer;
        Link link(clusterOf({entry}), 46, 0);
        link.leaf->start();
        if (row.connects)
        {
            EXPECT_TRUE(patiently([&] { return link.owner.connected == 1; }));
        }
        else
        {
            // Refused handshakes: the link keeps trying and never connects.
            EXPECT_TRUE(patiently([&] { return server.accepted() >= 2; }));
            EXPECT_EQ(0, link.owner.connected);
            if (row.line != nullptr)
            {
                EXPECT_TRUE(log.contains(row.line, ILogger::lError));
            }
        }
    }
}

TEST(LeafLink, TlsVersionAndServerName)
{
    struct Row
    {
        // The variable is set before the link is built and holds for the whole process, so it is
        // unset again after the loop. Otherwise the last value could reach later tests.
        const char* env; // null: unset
        int serverMax;
        const char* host;
        bool connects;
        int version;
        const char* serverName;
    };
    // "1.20" must not be taken for "1.2": it, an empty value and an unset variable all end at TLS
    // 1.3. A server name is sent for "localhost" but not for a literal address. A server limited
    // to TLS 1.1 is refused even when the variable is unset.
    const Row rows[] = {
        {"1.2", 0, "127.0.0.1", true, TLS1_2_VERSION, ""},
        {"1.20", 0, "127.0.0.1", true, TLS1_3_VERSION, ""},
        {"1.3", 0, "localhost", true, TLS1_3_VERSION, "localhost"},
        {"", 0, "127.0.0.1", true, TLS1_3_VERSION, ""},
        {nullptr, 0, "127.0.0.1", true, TLS1_3_VERSION, ""},
        {nullptr, TLS1_1_VERSION, "127.0.0.1", false, 0, ""},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.env == nullptr ? "unset" : row.env);
        if (row.env == nullptr)
        {
            ::unsetenv("VOCADE_TLS_VERSION");
        }
        else
        {
            ::setenv("VOCADE_TLS_VERSION", row.env, 1);
        }
        RelayStandIn::Options options = serverWith(leafPki().direct);
        options.maxVersion = row.serverMax;
        if (row.serverMax != 0)
        {
            // Minimum and maximum are set to the same version, so the server can't settle on any
            // other.
            options.minVersion = row.serverMax;
        }
        RelayStandIn server(options);
        Link link(clusterOf({entryFor(row.host, server.port())}), 4);
        link.leaf->start();
        if (row.connects)
        {
            // The client may finish its handshake before the server has recorded its side.
            ASSERT_TRUE(patiently([&] { return link.owner.connected == 1 && server.connected(); }));
            EXPECT_EQ(row.version, server.lastVersion());
            EXPECT_EQ(row.serverName, server.lastServerName());
        }
        else
        {
            EXPECT_TRUE(patiently([&] { return server.accepted() >= 2; }));
            EXPECT_EQ(0, link.owner.connected);
            EXPECT_EQ(0, server.handshakes());
        }
    }
    ::unsetenv("VOCADE_TLS_VERSION");
}

TEST(LeafLink, AddressResolutionPolicy)
{
    RelayStandIn v6(serverWith(leafPki().direct, {}, AF_INET6));
    RelayStandIn v4(serverWith(leafPki().direct));
    struct Row
    {
        int32_t policy;
        const char* host;
        int port;
        bool connects;
    };
    // Policies 46 and 64 reach a host that has an address in just one family, whichever digit
    // comes first. Policies 4 and 6 refuse the other family, and 0 accepts neither, so the attempt
    // ends in a pause before anything is sent.
    const Row rows[] = {
        {46, "::1", v6.port(), true},       {6, "::1", v6.port(), true},        {4, "::1", v6.port(), false},
        {64, "127.0.0.1", v4.port(), true}, {6, "127.0.0.1", v4.port(), false}, {0, "127.0.0.1", v4.port(), false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.policy) + " " + row.host);
        CapturedLog log;
        Link link(clusterOf({entryFor(row.host, row.port)}), row.policy, 700);
        link.leaf->start();
        if (row.connects)
        {
            ASSERT_TRUE(patiently([&] { return link.owner.connected == 1; }));
        }
        else
        {
            ASSERT_TRUE(patiently([&] { return !link.owner.pausesSeen().empty(); }));
            // The first failed attempt starts from a pause of 0 and adds the draw, 0 + 700 % 1500
            // = 700.
            EXPECT_EQ(700u, link.owner.pausesSeen().front());
            // Not awaited, so the leaf has to write this line before it reports the pause to its
            // owner.
            EXPECT_TRUE(log.contains(std::string("cannot find a suitable address for '") + row.host +
                                         "' for ip resolution policy " + std::to_string(row.policy) +
                                         ", pausing for 700 milliseconds ",
                                     ILogger::lWarning));
            EXPECT_EQ(0, link.owner.connected);
        }
    }
}

TEST(LeafLink, RotationFollowsStrategyAndRollover)
{
    RelayStandIn server(serverWith(leafPki().direct));
    RefusingPort first;
    RefusingPort second;
    struct Row
    {
        uint32_t strategy;
        int rolloverSecs;
        bool single;
        bool moves;
        uint64_t step; // how far the tick is stepped
    };
    // A rollover of 0 acts like 10 seconds: a step of 9999 stays put and 10000 moves. Strategy 1
    // stays even after 100000, and a single entry has nowhere to go however long it fails.
    const Row rows[] = {
        {0, 10, false, true, 10000},   {0, 0, false, true, 10000},   {0, 0, false, false, 9999},
        {1, 10, false, false, 100000}, {0, 10, true, false, 100000},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.strategy) + "/" + std::to_string(row.rolloverSecs) + "/" +
                     std::to_string(row.step));
        std::vector<Junction> entries = {entryFor("127.0.0.1", first.port())};
        if (!row.single)
        {
            // The working server sits in the middle, so one rotation from the first entry lands on
            // it. Skipping an entry would reach the second refusing port instead.
            entries.push_back(entryFor("127.0.0.1", server.port()));
            entries.push_back(entryFor("127.0.0.1", second.port()));
        }
        Link link(clusterOf(entries, row.strategy, row.rolloverSecs));
        link.leaf->start();
        // A few refusals at the first entry, then time passes.
        const int before = link.owner.connecting;
        // Three attempts make sure that the link is running and has read the tick before the test
        // moves it. A step taken earlier could become part of the link's starting time and then
        // not count as elapsed.
        ASSERT_TRUE(patiently([&] { return link.owner.connecting >= before + 3; }));
        link.tick += row.step;
        if (row.moves)
        {
            ASSERT_TRUE(patiently([&] { return link.owner.connected == 1; }));
            EXPECT_EQ(server.port(), link.leaf->getPort());
        }
        else
        {
            const int seen = link.owner.connecting;
            // Counted after the step, so these five attempts were made with the new time and had
            // their chance to rotate.
            ASSERT_TRUE(patiently([&] { return link.owner.connecting >= seen + 5; }));
            EXPECT_EQ(0, link.owner.connected);
            EXPECT_EQ(first.port(), link.leaf->getPort());
        }
    }
}

TEST(LeafLink, StopEndsPausesConnectsAndStalledHandshakes)
{
    // A full listen backlog: connects never complete.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    // With a backlog of 0 the fillers below take up the little room there is, and Linux then
    // leaves further connection requests unanswered. Nothing ever accepts, so the queue stays
    // full.
    ASSERT_EQ(0, ::listen(listener, 0));
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int backlogPort = ntohs(address.sin_port);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i)
    {
        // Non-blocking, because a blocking connect would itself hang once the queue is full. The
        // descriptors are kept open to the end of the test, since closing them could make room.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        fillers.push_back(fd);
    }

    RelayStandIn::Options stalling = serverWith(leafPki().direct);
    stalling.stallHandshake = true;
    RelayStandIn stalled(stalling);
    RefusingPort refusing;

    {
        SCOPED_TRACE("connect time-out, then stop inside a connect");
        CapturedLog log;
        Link link(clusterOf({entryFor("127.0.0.1", backlogPort)}));
        link.leaf->start();
        // The tick may only move once the connect has begun; otherwise the elapsed time might not
        // count against it.
        ASSERT_TRUE(patiently([&] { return log.contains("trying native jw ipv4 connection"); }));
        // Time passes until the connect gives up.
        const std::string line = "connection timeout to 127.0.0.1:" + std::to_string(backlogPort) + " - abandoning";
        // The condition itself moves time: each poll adds 500, so ten polls reach the entry's 5000
        // ms in roughly 200 ms of real time.
        ASSERT_TRUE(patiently([&] {
            link.tick += 500;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return log.contains(line, ILogger::lError);
        }));
        // The link goes on trying after the time-out, so this stop has to end a connect that would
        // never complete by itself. The tick no longer moves, so the time-out can't help it.
        link.leaf->stop();
        EXPECT_EQ(0, link.owner.disconnected);
    }
    {
        SCOPED_TRACE("stalled handshake: time-out, then stop inside one");
        CapturedLog log;
        Link link(clusterOf({entryFor("127.0.0.1", stalled.port())}));
        link.leaf->start();
        ASSERT_TRUE(patiently([&] { return stalled.accepted() >= 1; }));
        // The same stepping as above, now with TCP connected and the server silent. The 5 seconds
        // must cover the handshake as well as the connect.
        ASSERT_TRUE(patiently([&] {
            link.tick += 500;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return log.contains("SSL_connect() timed out", ILogger::lError);
        }));
        link.leaf->stop();
        EXPECT_EQ(0, link.owner.connected);
        // A disconnect is reported only for a link that had been reported as connected, and a
        // handshake that never finished does not count.
        EXPECT_EQ(0, link.owner.disconnected);
    }
    {
        SCOPED_TRACE("stop inside a long pause");
        Link link(clusterOf({entryFor("127.0.0.1", refusing.port())}), 46, 1499);
        link.leaf->start();
        // The tick stands still here, so the first pause must run out in real time before a second
        // one can begin. The stop below then falls into a pause of about three seconds.
        ASSERT_TRUE(patiently([&] { return link.owner.pausesSeen().size() >= 2; }));
        link.fixedDraw = 0;
        link.leaf->stop();
        EXPECT_EQ(0, link.owner.disconnected);
        const std::vector<uint64_t> pauses = link.owner.pausesSeen();
        EXPECT_EQ(1499u, pauses[0]);
        // The second failure adds the same draw to the first pause: 1499 + 1499 = 2998.
        EXPECT_EQ(2998u, pauses[1]);
    }
    for (int fd : fillers)
    {
        ::close(fd);
    }
    ::close(listener);
}

// ----------------------------------------------------------------------------------------------------------------
// Reading and dispatch

TEST(LeafDispatch, OpsTable)
{
    CapturedLog log;
    log.setMaxLevel(ILogger::lDebug);
    Leaf leaf(nullptr, nullptr, "d", "n");
    ASSERT_TRUE(leaf.configure(addressOf(clusterOf({entryFor("127.0.0.1", 1)}))));
    struct Row
    {
        uint16_t op;
        const char* line;
        int level;
    };
    // Op 1 stands before op 12 on purpose: "unsupported op 1" is also the beginning of
    // "unsupported op 12", so with the rows swapped a search by partial text would find two lines
    // for it.
    const Row rows[] = {
        {6, "handleIncoming_blockStream_Response", ILogger::lDebug},
        {8, "handleIncoming_unblockStream_Response", ILogger::lDebug},
        {19, "handleIncoming_hello", ILogger::lDebug},
        {20, "handleIncoming_udpStreamingSenderReport", ILogger::lDebug},
        {21, "handleIncoming_udpStreamingReceiverReport", ILogger::lDebug},
        {22, "handleIncoming_udpStreamingProbe_Request", ILogger::lDebug},
        {1, "unsupported op 1", ILogger::lError},
        {5, "unsupported op 5", ILogger::lError},
        {12, "unsupported op 12", ILogger::lError},
        {99, "unsupported op 99", ILogger::lError},
    };
    for (const Row& row : rows)
    {
        // The transaction id is 0, which refers to no tracked request; the ids handed out for
        // tracking are nonzero, as asserted below.
        const std::string message = header(1, row.op, 0, 2) + "{}";
        leaf.dispatchForTesting(reinterpret_cast<const uint8_t*>(message.data()), message.size());
        EXPECT_EQ(1u, log.count(row.line, row.level)) << row.op;
    }

    // Any message carrying a tracked id ends its tracking, an unsupported op included.
    const uint32_t id = leaf.trackRequestForTesting(60000);
    ASSERT_NE(0u, id);
    EXPECT_EQ(1u, leaf.trackedCountForTesting());
    // A bare header with length 0 is enough, because it is the id in the header that ends the
    // tracking and not the payload.
    const std::string answer = header(1, 99, id, 0);
    leaf.dispatchForTesting(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
    EXPECT_EQ(0u, leaf.trackedCountForTesting());
}

TEST(LeafFraming, HeadersChecksAndSplits)
{
    struct Row
    {
        uint8_t version;
        int length;
        Leaf::FrameReader::Status status;
    };
    // 31744 is the largest payload accepted and 31745 the first one refused. Only version 1
    // passes, so both neighbours, 0 and 2, are tried.
    const Row rows[] = {
        {1, 0, Leaf::FrameReader::Message},     {1, 31744, Leaf::FrameReader::Message},
        {1, 31745, Leaf::FrameReader::BadSize}, {2, 4, Leaf::FrameReader::BadVersion},
        {0, 4, Leaf::FrameReader::BadVersion},
    };
    for (const Row& row : rows)
    {
        // One byte at a time stops at each possible boundary, 3 splits the header unevenly, 10 is
        // exactly one header, and 40000 is more than the largest frame of 10 + 31744 bytes.
        for (size_t chunk : {size_t(1), size_t(3), size_t(10), size_t(40000)})
        {
            // For the oversized row the header announces 31745 but no payload follows. The reader
            // must therefore refuse on the header alone, before it asks for the rest.
            const std::string bytes = RelayStandIn::frame(
                9, 0x01020304, std::string(row.length <= 31744 ? row.length : 0, 'x'), row.version, row.length);
            Leaf::FrameReader framer;
            Leaf::FrameReader::Status status = Leaf::FrameReader::Incomplete;
            size_t at = 0;
            while (status == Leaf::FrameReader::Incomplete && at < bytes.size())
            {
                // Capped by wanted() as well as by the chunk, since the reader decides how much it
                // can take at its write pointer. Even the 40000 chunk may thus need more than one
                // commit.
                const size_t count = std::min({chunk, framer.wanted(), bytes.size() - at});
                std::memcpy(framer.writePointer(), bytes.data() + at, count);
                at += count;
                status = framer.commit(count);
            }
            EXPECT_EQ(row.status, status) << row.length << " in chunks of " << chunk;
            if (status == Leaf::FrameReader::Message)
            {
                EXPECT_EQ(bytes.size(), framer.messageLength());
                uint32_t id = 0;
                std::memcpy(&id, framer.message() + 4, 4);
                // Reading the id straight into an integer works only if the reader has already
                // turned the header into host order, the form that dispatch takes.
                EXPECT_EQ(0x01020304u, id);
                EXPECT_TRUE(framer.headerSeen());
            }
        }
    }
}

TEST(LeafLink, ReadingEndsOnBadHeadersAndGarbage)
{
    struct Row
    {
        const char* name;
        std::function<void(RelayStandIn&)> act;
        // True where the failure counts as a security or protocol error, which costs at least 15
        // seconds before the next attempt. A plain close reconnects without any pause.
        bool longPause;
        const char* line;
    };
    // The oversized and wrong-version rows send only a header, so the link has to drop the
    // connection without waiting for a body. The split header arrives as records of 3, 5 and 4
    // bytes and must still be read as one message. The garbage is written past the TLS layer, so
    // it fails in decryption and not in the framing.
    const std::vector<Row> rows = {
        {"length 31744 accepted, then a bare close",
         [](RelayStandIn& s) {
             s.send(RelayStandIn::frame(6, 0, std::string(31744, 'x')));
             s.closeConnection(false);
         },
         false, "handleIncoming_blockStream_Response"},
        {"length 31745", [](RelayStandIn& s) { s.send(RelayStandIn::frame(6, 0, "", 1, 31745)); }, true,
         "invalid payload size - pausing for 15123 milliseconds for 127.0.0.1:"},
        {"version 2", [](RelayStandIn& s) { s.send(RelayStandIn::frame(6, 0, "", 2)); }, true,
         "invalid protocol version - pausing for 15123 milliseconds"},
        {"header split across records",
         [](RelayStandIn& s) {
             const std::string bytes = RelayStandIn::frame(8, 0, "{}");
             s.send(bytes.substr(0, 3));
             s.send(bytes.substr(3, 5));
             s.send(bytes.substr(8));
             s.closeConnection(true);
         },
         false, "handleIncoming_unblockStream_Response"},
        {"garbage record first", [](RelayStandIn& s) { s.sendRaw(std::string(64, '\x17')); }, true,
         "ssl error - pausing for 15123 milliseconds"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        CapturedLog log;
        log.setMaxLevel(ILogger::lDebug);
        RelayStandIn server(serverWith(leafPki().direct));
        Link link(clusterOf({entryFor("127.0.0.1", server.port())}), 46, 123);
        link.leaf->start();
        // The server's side must be up too, or the row's action would have no connection to send
        // on or to close.
        ASSERT_TRUE(patiently([&] { return link.owner.connected == 1 && server.connected(); }));
        row.act(server);
        ASSERT_TRUE(patiently([&] { return link.owner.disconnected == 1; }));
        EXPECT_TRUE(patiently([&] { return log.contains(row.line); })) << row.line;
        if (row.longPause)
        {
            ASSERT_TRUE(patiently([&] { return !link.owner.pausesSeen().empty(); }));
            // The draw of 123 gives 15000 + 123 % 30000 = 15123, the same figure that the expected
            // log lines carry.
            EXPECT_EQ(15123u, link.owner.pausesSeen().front());
        }
        else
        {
            ASSERT_TRUE(patiently([&] { return link.owner.connected == 2; }));
            // The draw is not 0 here, so even one failed attempt would have reported a pause of
            // 123. An empty list shows that the link came back at its first try.
            EXPECT_TRUE(link.owner.pausesSeen().empty());
            // The reader's line only: under load the link's writer can still be sending its hello
            // when the stand-in's socket is gone, and says so.
            EXPECT_FALSE(log.contains("ssl error - "));
        }
        if (std::string(row.name) == "garbage record first")
        {
            EXPECT_TRUE(log.contains("ssl error - error:", ILogger::lError));
        }
    }
}

TEST(LeafLink, TransactionTimeoutDropsTheConnection)
{
    CapturedLog log;
    RelayStandIn server(serverWith(leafPki().direct));
    Link link(clusterOf({entryFor("127.0.0.1", server.port())}));
    link.leaf->start();
    ASSERT_TRUE(patiently([&] { return link.owner.connected == 1; }));
    const uint32_t id = link.leaf->trackRequestForTesting(5000);
    // The tick has not moved since the request was tracked, so this round must leave it alone.
    link.leaf->performHouseKeeping();
    EXPECT_TRUE(patiently([&] { return link.leaf->trackedCountForTesting() == 1; }));
    // Exactly the time allowed: a request counts as overdue when its 5000 ms are reached, not only
    // after they are passed.
    link.tick += 5000;
    link.leaf->performHouseKeeping();
    ASSERT_TRUE(patiently([&] { return link.owner.disconnected == 1; }));
    EXPECT_TRUE(
        log.contains("transaction timeout on txn " + std::to_string(id) + ", dropping connection", ILogger::lError));
    ASSERT_TRUE(patiently([&] { return link.owner.connected == 2; }));

    // Disconnected housekeeping ends every tracking.
    server.stop();
    ASSERT_TRUE(patiently([&] { return link.owner.disconnected == 2; }));
    // Tracked while the link is down and with the tick left alone. Housekeeping must therefore
    // clear it because there is no connection to answer it, not because its time has run out.
    link.leaf->trackRequestForTesting(5000);
    EXPECT_EQ(1u, link.leaf->trackedCountForTesting());
    link.leaf->performHouseKeeping();
    EXPECT_TRUE(patiently([&] { return link.leaf->trackedCountForTesting() == 0; }));
}

// ----------------------------------------------------------------------------------------------------------------
// Threads and resources

namespace {
// The count includes "." and ".." and, for the descriptor directory, the descriptor opendir itself
// holds. That surplus is the same on each call, so compare results only with each other. A
// directory that can't be opened counts as 0.
size_t entriesIn(const char* directory)
{
    size_t count = 0;
    if (DIR* dir = ::opendir(directory))
    {
        while (::readdir(dir) != nullptr)
        {
            ++count;
        }
        ::closedir(dir);
    }
    return count;
}
} // namespace

// Starts, stops and lost connections while another thread sends through the writer and the relay
// keeps requesting TLS key updates (so the link's reads write too).
TEST(LeafThreads, StartStopAndLossesWhileSendingAndKeyUpdates)
{
    RelayStandIn::Options options = serverWith(leafPki().direct);
    options.keyUpdates = true;
    RelayStandIn server(options);
    Link link(clusterOf({entryFor("127.0.0.1", server.port())}));
    std::atomic<bool> sending{true};
    // Runs from before the first start until after the last stop, so messages are also sent while
    // the link is down, connecting or stopping. Reading the queue state alongside, with its result
    // unused, adds a second kind of access that competes with the writer.
    std::thread sender([&] {
        while (sending)
        {
            link.leaf->sendMessageForTesting(ProtocolUtils::hello);
            link.leaf->isOutboundQueueEmpty();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int round = 0; round < 6; ++round)
    {
        link.leaf->start();
        // Each round connects twice, once on start and once after the close. Round 0 waits for 1
        // and then 2, round 5 for 11 and then 12.
        ASSERT_TRUE(patiently([&] { return link.owner.connected == round * 2 + 1; }));
        const size_t before = server.received().size();
        // Waits for new messages to arrive, so the connection is cut while traffic is really
        // flowing.
        ASSERT_TRUE(patiently([&] { return server.received().size() > before + 3; }));
        server.closeConnection(round % 2 == 0);
        ASSERT_TRUE(patiently([&] { return link.owner.connected == round * 2 + 2; }));
        link.leaf->stop();
    }
    sending = false;
    // The thread uses link and sending by reference, so it has to end before either goes out of
    // scope.
    sender.join();
    EXPECT_GT(server.keyUpdatesDone(), 0);
    // Each connection was closed by the server or by stop, and each must have been reported
    // exactly once. A lost or doubled callback would leave the two totals apart.
    EXPECT_EQ(link.owner.connected.load(), link.owner.disconnected.load());
}

// Fifty relay restarts under a running link: reconnected each time, and nothing left behind.
TEST(LeafThreads, RelayRestartSoak)
{
    RelayStandIn server(serverWith(leafPki().direct));
    Link link(clusterOf({entryFor("127.0.0.1", server.port())}));
    link.leaf->start();
    ASSERT_TRUE(patiently([&] { return link.owner.connected == 1 && server.connected(); }));
    // Taken with one connection up at both ends, the same state the loop leaves behind, so the
    // counts at the end are comparable.
    const size_t fds = entriesIn("/proc/self/fd");
    const size_t tasks = entriesIn("/proc/self/task");
    for (int restart = 1; restart <= 50; ++restart)
    {
        // Even rounds close the connection before the restart and odd rounds let the stop itself
        // cut it, so the link meets both kinds of loss.
        if (restart % 2 == 0)
        {
            // The link may be back before the stand-in has counted the old connection out, so the wait is
            // on the link seeing the close.
            const int downs = link.owner.disconnected;
            server.closeConnection(true);
            ASSERT_TRUE(patiently([&] { return link.owner.disconnected > downs; })) << "restart " << restart;
        }
        // After a close the link may reconnect before the stop lands, so each wait is on the link being
        // down (every connection ended) or up (one more), not on a count of restarts.
        server.stop();
        ASSERT_TRUE(patiently([&] { return link.owner.disconnected == link.owner.connected; }))
            << "restart " << restart;
        const int before = link.owner.connected;
        server.start();
        ASSERT_TRUE(patiently([&] {
            // Being one ahead of the disconnects means that exactly one connection is live. The
            // first test alone could pass on a connection that has already been lost again.
            return link.owner.connected > before && link.owner.connected == link.owner.disconnected + 1 &&
                   server.connected();
        })) << "restart "
            << restart;
    }
    // With a draw of 0 a refused attempt keeps the pause at 0. An entry here would point to a
    // security or protocol error, whose pause starts at 15000, and so to a restart mistaken for a
    // broken relay.
    EXPECT_TRUE(link.owner.pausesSeen().empty());
    // The stand-in's threads of earlier connections may still be ending on a loaded machine. A leak shows
    // as growth: when the first count was taken, the stand-in may still have held a handshake's leftovers.
    EXPECT_TRUE(patiently([&] { return entriesIn("/proc/self/fd") <= fds && entriesIn("/proc/self/task") <= tasks; }))
        << entriesIn("/proc/self/fd") << " fds (" << fds << " before), " << entriesIn("/proc/self/task") << " threads ("
        << tasks << " before)";
}
