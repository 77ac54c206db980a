#include "net/relay/Leaf.h"

#include "net/relay/ProtocolUtils.h"
#include "net/relay/SharedKeyUdpStreamer.h"
#include "runtime/BufferPool.h"
#include "runtime/ReferencedBuffer.h"
#include "security/Certificates.h"
#include "security/Signing.h"
#include "support/CapturingLogger.h"
#include "support/Patience.h"
#include "support/RelayStandIn.h"
#include "support/SideChannelPeer.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using ConfigurationObjects::Junction;
using ConfigurationObjects::JunctionCluster;
using Json = nlohmann::json;

namespace {

const TestCertificates::Pki& streamsPki()
{
    return TestCertificates::pki();
}

// A group as the link sees it: every event recorded in order.
class StreamRecorder : public IStreamNotifications
{
public:
    struct Event
    {
        char kind; // 'c' connected, 'd' disconnected, 'b' data
        uint16_t token;
        // Carries a meaning for 'd' events only; the others store 0.
        int reason;
        std::string bytes;
    };

    void onStreamConnected(Leaf*, uint16_t clientToken) override
    {
        add({'c', clientToken, 0, {}});
    }
    void onStreamDisconnected(Leaf*, uint16_t clientToken, DisconnectedReason_t reason) override
    {
        add({'d', clientToken, static_cast<int>(reason), {}});
    }
    void onStreamBlobReceived(Leaf*, uint16_t clientToken, uint8_t* data, size_t length) override
    {
        // Copied, so the record does not depend on the link's buffer once the callback has
        // returned.
        add({'b', clientToken, 0, std::string(reinterpret_cast<const char*>(data), length)});
    }

    // Counts the events of one kind. The default reason of -1 matches them all, while count('d',
    // NoLink) leaves out a disconnection by Unregistered.
    size_t count(char kind, int reason = -1) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t n = 0;
        for (const Event& event : m_events)
        {
            // Reads as n += (the whole condition) ? 1 : 0, since both && and == bind tighter than
            // the conditional.
            n += event.kind == kind && (reason < 0 || event.reason == reason) ? 1 : 0;
        }
        return n;
    }
    // Returns a copy, so a test can walk through it while further callbacks come in.
    std::vector<Event> events() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }

private:
    void add(Event event)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(std::move(event));
    }
    // Guards m_events, which callbacks fill while the test thread polls.
    mutable std::mutex m_lock;
    std::vector<Event> m_events;
};

// Keeps the link-level notifications that tests compare: connections made, pauses announced and
// round trips rated. The two lists are read through getters that copy them under the lock, while
// the connection count is atomic and can be read bare inside a polled condition.
class Owner : public ILeafNotifications
{
public:
    void onLeafConnecting(Leaf*, void*) override
    {}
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
    {}
    void onLeafRoundtripReport(Leaf*, void*, uint32_t ms, uint32_t rating) override
    {
        std::lock_guard<std::mutex> guard(lock);
        roundtrips.emplace_back(ms, rating);
    }
    std::vector<uint64_t> pausesSeen()
    {
        std::lock_guard<std::mutex> guard(lock);
        return pauses;
    }
    std::vector<std::pair<uint32_t, uint32_t>> roundtripsSeen()
    {
        std::lock_guard<std::mutex> guard(lock);
        return roundtrips;
    }

    std::atomic<int> connected{0};
    std::mutex lock;
    std::vector<uint64_t> pauses;
    // Milliseconds first, then the rating, as in {17, 60}.
    std::vector<std::pair<uint32_t, uint32_t>> roundtrips;
};

RelayStandIn::Options relayPeerOptions()
{
    RelayStandIn::Options options;
    options.certificatePem = streamsPki().direct.certificatePem;
    options.keyPem = streamsPki().direct.keyPem;
    options.peer = true;
    return options;
}

// A link with a stepped tick and a fixed random draw, against a stand-in relay on 127.0.0.1.
struct Relay
{
    explicit Relay(bool verifyPeer = true, bool udpStreaming = false) : server(relayPeerOptions())
    {
        Junction entry;
        entry.host.address = "127.0.0.1";
        entry.host.port = server.port();
        entry.certificate = streamsPki().leaf.certificatePem;
        entry.certificateKey = streamsPki().leaf.keyPem;
        entry.caCertificates = {streamsPki().ca.certificatePem};
        entry.verifyPeer = verifyPeer;
        cluster.junctions = {entry};
        leaf = std::make_unique<Leaf>(&owner, nullptr, "{device}", "{node}");
        leaf->setTickSourceForTesting([this] { return tick.load(); });
        leaf->setRandomSourceForTesting([] { return 0u; });
        leaf->setAddressResolutionPolicy(4);
        leaf->configure(&cluster);
        ConfigurationObjects::EngineNetworkingJwUdpStreaming udp;
        udp.enabled = udpStreaming;
        leaf->setUdpStreamingSettings(udp);
    }
    ~Relay()
    {
        // Stops the link while the server, owner and cluster it works with still exist. For the
        // same reason leaf is declared last, which makes it the first member to be destroyed.
        leaf->stop();
    }

    bool start()
    {
        // Taken before start(), so that a second start waits for a new connection and is not
        // satisfied by the count of an earlier one.
        const int before = owner.connected;
        leaf->start();
        return patiently([&] { return owner.connected > before && server.connected(); });
    }
    // Returns the client token, or 0 if the link refuses. A second stream on the same relay needs
    // an id of its own, because the same mission and stream ids are refused while the first is
    // held.
    uint16_t add(StreamRecorder& group, const char* streamId = "{group-1}", const char* missionId = "{mission}")
    {
        return leaf->registerStream(&group, missionId, streamId, nullptr, 0, nullptr, 0, false, 0);
    }
    void sendBlob(uint16_t token, const std::string& bytes, bool preferUdp)
    {
        ReferencedBuffer* buffer = pool.allocate(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        leaf->sendStreamBlob(token, buffer, preferUdp);
        // Gives up the reference that came with the allocation. A blob still queued has to live on
        // a reference of the link's own.
        buffer->__release_a_reference();
    }
    // Waits until everything queued on "leafQ" before this call has run.
    void settle()
    {
        // The answer is ignored; the call serves only to wait for its turn on the queue.
        leaf->hasSideChannelForTesting();
    }

    RelayStandIn server;
    JunctionCluster cluster;
    Owner owner;
    // Milliseconds as the link sees them, standing still until a test moves them. It is atomic
    // because the link can read it from its own threads, and it starts high enough for times in
    // the past such as now - 17.
    std::atomic<uint64_t> tick{1000000};
    BufferPool pool;
    std::unique_ptr<Leaf> leaf;
};

std::string stringOf(uint16_t token)
{
    // High byte first, so 7 becomes the bytes 0 and 7. The braces pick the constructor from a list
    // of characters, which keeps a zero byte as part of the string.
    return std::string{static_cast<char>(token >> 8), static_cast<char>(token & 0xff)};
}

// A message as the link's reader hands it on: header in host order.
std::vector<uint8_t> hostMessage(uint16_t op, uint32_t transactionId, const std::string& payload)
{
    // Ten bytes of header: version at 0, op at 2, transaction at 4 and payload length at 8, with
    // byte 1 left at zero. The numbers are copied as they lie in memory, without the byte swap a
    // frame from the network would need. The length field has 16 bits, so the payload must stay
    // below 65536 bytes.
    std::vector<uint8_t> bytes(10 + payload.size());
    bytes[0] = 1;
    const uint16_t length = static_cast<uint16_t>(payload.size());
    std::memcpy(&bytes[2], &op, 2);
    std::memcpy(&bytes[4], &transactionId, 4);
    std::memcpy(&bytes[8], &length, 2);
    std::memcpy(bytes.data() + 10, payload.data(), payload.size());
    return bytes;
}

// Counts the op 1 messages the server has received for one client token. It looks into the payload
// because registrations of other streams use the same op.
size_t registrationsOf(const RelayStandIn& server, uint16_t clientToken)
{
    size_t n = 0;
    for (const RelayStandIn::Message& message : server.received(1))
    {
        n += Json::parse(message.payload).value("clientToken", 0) == clientToken ? 1 : 0;
    }
    return n;
}

} // namespace

TEST(LeafStreams, ClientTokens)
{
    CapturedLog log;
    Owner owner;
    Leaf leaf(&owner, nullptr, "{device}", "{node}");
    // One group can stand behind several streams, as c does below; the token tells them apart.
    StreamRecorder a, b, c;
    EXPECT_EQ(1, leaf.registerStream(&a, "{m}", "{g1}", nullptr, 0, nullptr, 0, false, 0));
    EXPECT_EQ(2, leaf.registerStream(&b, "{m}", "{g2}", nullptr, 0, nullptr, 0, false, 0));
    // The same ids are refused; a case variant or another mission is another stream.
    EXPECT_EQ(0, leaf.registerStream(&c, "{m}", "{g1}", nullptr, 0, nullptr, 0, false, 0));
    EXPECT_TRUE(log.contains("stream already registered"));
    EXPECT_EQ(3, leaf.registerStream(&c, "{M}", "{g1}", nullptr, 0, nullptr, 0, false, 0));

    // Past the wrap, 0 and the tokens still held (1, 2, 3) are skipped.
    leaf.setLastClientTokenForTesting(65534);
    EXPECT_EQ(65535, leaf.registerStream(&c, "{m}", "{g4}", nullptr, 0, nullptr, 0, false, 0));
    // From 65535 the counter wraps to 0, which is the sign of a refusal and so cannot be a token,
    // then passes 1, 2 and 3 and lands on 4.
    EXPECT_EQ(4, leaf.registerStream(&c, "{m}", "{g5}", nullptr, 0, nullptr, 0, false, 0));
    // A freed token is given again once the counter comes round to it.
    leaf.unregisterStream(2);
    leaf.setLastClientTokenForTesting(1);
    EXPECT_EQ(2, leaf.registerStream(&c, "{m}", "{g6}", nullptr, 0, nullptr, 0, false, 0));
    // Unregistering what is not registered is only a debug line, and tells nobody.
    const size_t before = a.events().size() + b.events().size();
    leaf.unregisterStream(999);
    EXPECT_TRUE(log.contains("stream not registered"));
    EXPECT_EQ(before, a.events().size() + b.events().size());
    // This one event comes from freeing token 2 above. The link was never started, so the group is
    // told without any connection.
    EXPECT_EQ(1u, b.count('d', IStreamNotifications::Unregistered));
}

TEST(LeafStreams, NoFreeClientToken)
{
    CapturedLog log;
    // With no owner and null groups there is nobody to call back, which leaves only the keeping of
    // tokens under test.
    Leaf leaf(nullptr, nullptr, "{device}", "{node}");
    // Every token from 1 to 65535 held: the next registration gets 0 and an error line.
    for (uint32_t n = 1; n <= 65535; ++n)
    {
        const std::string id = std::to_string(n);
        ASSERT_EQ(n, leaf.registerStream(nullptr, "{m}", id.c_str(), nullptr, 0, nullptr, 0, false, 0));
    }
    EXPECT_FALSE(log.contains("no free stream token"));
    EXPECT_EQ(0, leaf.registerStream(nullptr, "{m}", "one too many", nullptr, 0, nullptr, 0, false, 0));
    EXPECT_TRUE(log.contains("no free stream token", ILogger::lError));
    // The one token given back is the one found, whatever the counter's position.
    leaf.unregisterStream(40000);
    // From here the search has to run up to 65535, wrap and climb again before it meets 40000.
    leaf.setLastClientTokenForTesting(50000);
    // The id that got no token before is accepted now, so the failed attempt did not leave it
    // marked as registered.
    EXPECT_EQ(40000, leaf.registerStream(nullptr, "{m}", "one too many", nullptr, 0, nullptr, 0, false, 0));
    // Ids still held stay refused before any token is looked for.
    EXPECT_EQ(0, leaf.registerStream(nullptr, "{m}", "1", nullptr, 0, nullptr, 0, false, 0));
    EXPECT_TRUE(log.contains("stream already registered"));
}

TEST(LeafStreams, RegistrationDataAndReconnection)
{
    CapturedLog log;
    // Both recorders are declared before the relay and so destroyed after it, because the link
    // calls them through plain pointers.
    StreamRecorder group;
    StreamRecorder other;
    Relay relay;
    // Registered before any connection: nothing goes out until the next connection's hello.
    const uint16_t token = relay.add(group);
    ASSERT_EQ(1, token);
    ASSERT_TRUE(relay.start());
    ASSERT_TRUE(patiently([&] { return group.count('c') == 1; }));

    const std::vector<RelayStandIn::Message> sent = relay.server.received();
    // The hello, op 19, is the first message of a connection and has transaction 0. The
    // registration behind it, op 1, has a number of its own, which its answer must repeat.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(19, sent[0].op);
    EXPECT_EQ(0u, sent[0].transactionId);
    EXPECT_EQ("{\"capabilities\":[\"udpStreaming\",\"sharedKeyAes256FullIv\",\"sharedKeyAes256IdxIv\","
              "\"sharedKeyChaCha20FullIv\"]}",
              sent[0].payload);
    EXPECT_EQ(1, sent[1].op);
    EXPECT_NE(0u, sent[1].transactionId);
    const Json registration = Json::parse(sent[1].payload);
    EXPECT_EQ(relay.leaf->getLeafId(), registration["leafId"]);
    EXPECT_EQ("{device}", registration["deviceId"]);
    EXPECT_EQ("{node}", registration["nodeId"]);
    EXPECT_EQ("{mission}", registration["missionId"]);
    EXPECT_EQ("{group-1}", registration["streamId"]);
    EXPECT_EQ(1, registration["clientToken"]);
    EXPECT_EQ("", registration["multicastReflectRxAddress"]);
    // Pins the number of fields, so that one added or dropped is noticed even if its value is not
    // compared here.
    EXPECT_EQ(12u, registration.size());

    // Data out over TLS under the server's token, and back to the group.
    relay.sendBlob(token, "voice", false);
    ASSERT_TRUE(patiently([&] { return relay.server.count(9) == 1; }));
    EXPECT_EQ(stringOf(1) + "voice", relay.server.received(9)[0].payload);
    EXPECT_EQ(0u, relay.server.received(9)[0].transactionId);
    relay.server.setLoopingStreams(true);
    relay.sendBlob(token, "again", false);
    ASSERT_TRUE(patiently([&] { return group.count('b') == 1; }));
    // The two token bytes are taken off before the group gets the data.
    EXPECT_EQ("again", group.events().back().bytes);
    // Data for a token the link does not know, or for no registered stream, is dropped.
    relay.sendBlob(77, "lost", false);
    // No stream holds server token 8, and the link says so in its log. That line is also the sign
    // that the frame has been handled.
    relay.server.send(RelayStandIn::frame(9, 0, stringOf(8) + "x"));
    ASSERT_TRUE(patiently([&] { return log.contains("stream 8 not found"); }));
    // A single byte cannot hold the two-byte token.
    relay.server.send(RelayStandIn::frame(9, 0, std::string(1, '\1')));
    relay.settle();
    EXPECT_EQ(1u, group.count('b'));

    // A lost connection: NoLink, then registered again on the next one.
    relay.server.closeConnection(false);
    ASSERT_TRUE(patiently([&] { return group.count('d', IStreamNotifications::NoLink) == 1; }));
    // The test does not register again: the link keeps the stream over the loss and sends a new op
    // 1 for it, which makes two for the same client token.
    ASSERT_TRUE(patiently([&] { return group.count('c') == 2; }));
    EXPECT_EQ(2u, registrationsOf(relay.server, token));

    // Unregistered while connected: told before the call returns, op 3 with the server's token.
    relay.leaf->unregisterStream(token);
    // Checked without polling, as the group has to be told by the time the call returns.
    EXPECT_EQ(1u, group.count('d', IStreamNotifications::Unregistered));
    ASSERT_TRUE(patiently([&] { return relay.server.count(3) == 1; }));
    // The server is told its own token for the stream and not the client's; both are 1 here.
    EXPECT_EQ("{\"serverToken\":1}", relay.server.received(3)[0].payload);
    EXPECT_NE(0u, relay.server.received(3)[0].transactionId);

    // Unregistered while stopped: told, nothing sent.
    const uint16_t second = relay.add(other, "{group-2}");
    ASSERT_TRUE(patiently([&] { return other.count('c') == 1; }));
    relay.leaf->stop();
    relay.leaf->unregisterStream(second);
    EXPECT_EQ(1u, other.count('d', IStreamNotifications::Unregistered));
    // Still the one op 3 of the first stream.
    EXPECT_EQ(1u, relay.server.count(3));
}

TEST(LeafStreams, RegistrationAnswers)
{
    // What is done to the "sig" field of the answer. Odd, NonHex and TooLong are malformed as
    // text, while OtherKey and OtherConnection are well-formed signatures that must fail when
    // checked.
    enum Sig
    {
        Good,
        Missing,
        Odd,
        NonHex,
        TooLong,
        OtherKey,
        OtherConnection
    };
    // One answer to a registration and what the group must hear. The expect field uses the event
    // kinds of StreamRecorder. The last field separates a failed signature from a plain refusal,
    // since both can reach the group as GeneralDenial and only the former leads to a long pause
    // afterwards.
    struct Row
    {
        const char* name;
        bool verifyPeer;
        const char* result;
        uint16_t serverToken;
        Sig sig;
        char expect; // 'c' connected, 'd' disconnected
        int reason;
        bool verificationFails;
    };
    // Without peer verification a missing signature is accepted. An OK with server token 0 is
    // refused although it is properly signed, and does not count as a failed verification.
    const Row rows[] = {
        {"ok", true, "OK", 7, Good, 'c', 0, false},
        {"ok unverified without sig", false, "OK", 7, Missing, 'c', 0, false},
        {"not allowed", true, "NotAllowed", 0, Good, 'd', IStreamNotifications::NotAllowed, false},
        {"other text", true, "Busy", 0, Good, 'd', IStreamNotifications::GeneralDenial, false},
        {"ok with token 0", true, "OK", 0, Good, 'd', IStreamNotifications::GeneralDenial, false},
        {"sig missing", true, "OK", 7, Missing, 'd', IStreamNotifications::GeneralDenial, true},
        {"sig odd", true, "OK", 7, Odd, 'd', IStreamNotifications::GeneralDenial, true},
        {"sig not hex", true, "OK", 7, NonHex, 'd', IStreamNotifications::GeneralDenial, true},
        {"sig over 1024 bytes", true, "OK", 7, TooLong, 'd', IStreamNotifications::GeneralDenial, true},
        {"sig by another key", true, "OK", 7, OtherKey, 'd', IStreamNotifications::GeneralDenial, true},
        {"sig of another connection", true, "OK", 7, OtherConnection, 'd', IStreamNotifications::GeneralDenial, true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        CapturedLog log;
        // Groups outlive the link that tells them.
        StreamRecorder group;
        StreamRecorder other;
        Relay relay(row.verifyPeer);
        relay.server.setAnswering(false);
        const uint16_t token = relay.add(group);
        ASSERT_TRUE(relay.start());
        ASSERT_TRUE(patiently([&] { return relay.server.count(1) == 1; }));
        const uint32_t transaction = relay.server.received(1)[0].transactionId;

        const std::string material = relay.server.keyingMaterial();
        // The signed block ties together both tokens and the keying material of this very
        // connection, so an answer taken from another connection does not verify.
        const std::string block = RelayStandIn::registrationBlock(token, row.serverToken, material);
        Json answer = {{"result", row.result}, {"clientToken", token}, {"serverToken", row.serverToken}};
        switch (row.sig)
        {
        case Good:
            answer["sig"] = relay.server.signHex(block);
            break;
        case Missing:
            break;
        case Odd:
            // One digit short: an odd number of digits cannot be split into bytes.
            answer["sig"] = relay.server.signHex(block).substr(1);
            break;
        case NonHex:
            // The first digit is replaced and not dropped, so the length stays even and only the
            // character is wrong.
            answer["sig"] = "Z" + relay.server.signHex(block).substr(1);
            break;
        case TooLong:
            // The 2050 digits alone are 1025 bytes, over the limit whatever the real signature
            // adds.
            answer["sig"] = relay.server.signHex(block) + std::string(2050, '0');
            break;
        case OtherKey:
            // The right block, signed with a key that does not belong to the server's certificate.
            answer["sig"] = relay.server.signHex(block, streamsPki().other.certificatePem, streamsPki().other.keyPem);
            break;
        case OtherConnection:
            // The right key and tokens, with 32 bytes of other keying material in place of this
            // connection's.
            answer["sig"] =
                relay.server.signHex(RelayStandIn::registrationBlock(token, row.serverToken, std::string(32, '\x5a')));
            break;
        }
        relay.server.send(RelayStandIn::frame(2, transaction, answer.dump()));
        ASSERT_TRUE(patiently([&] { return group.count(row.expect) == 1; }));
        const std::vector<StreamRecorder::Event> events = group.events();
        // Exactly one event, so a denied stream was not reported as connected first.
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(row.reason, events[0].reason);
        EXPECT_EQ(row.verificationFails, log.contains("failed to verify registration response"));

        if (row.expect == 'c')
        {
            // Data sent under server token 7 has to reach the group under its client token, which
            // shows that the link took the mapping from the answer.
            relay.server.send(RelayStandIn::frame(9, 0, stringOf(row.serverToken) + "seven"));
            ASSERT_TRUE(patiently([&] { return group.count('b') == 1; }));
            EXPECT_EQ("seven", group.events().back().bytes);
            EXPECT_EQ(token, group.events().back().token);
            continue;
        }
        // Pending: another stream's registration pass does not offer it again on this connection.
        relay.add(other, "{group-2}");
        // One registration for each of the two streams, the first having been sent before the
        // denial.
        ASSERT_TRUE(patiently([&] { return relay.server.count(1) == 2; }));
        relay.settle();
        EXPECT_EQ(1u, registrationsOf(relay.server, token));
        // Data for it has no server token to travel under.
        relay.sendBlob(token, "nothing", false);
        relay.settle();
        EXPECT_EQ(0u, relay.server.count(9));

        relay.server.closeConnection(false);
        if (row.verificationFails)
        {
            ASSERT_TRUE(patiently([&] { return !relay.owner.pausesSeen().empty(); }));
            // After a failed verification the link announces a pause of 15 to 45 seconds. That is
            // too long to sit out, so the announcement is checked and not the reconnection.
            const uint64_t pause = relay.owner.pausesSeen().front();
            EXPECT_GE(pause, 15000u);
            EXPECT_LT(pause, 45000u);
        }
        else
        {
            // Offered again on the next connection.
            ASSERT_TRUE(patiently([&] { return registrationsOf(relay.server, token) == 2; }));
        }
    }
}

TEST(LeafRoundtrip, RatingBoundaries)
{
    // Mostly the first and last value of each band, as in 15 and 19 for a rating of 60. From 100
    // ms up the rating stays at 1, right to the largest 32-bit value.
    const std::pair<uint32_t, uint32_t> rows[] = {
        {0, 100}, {1, 100}, {2, 90},  {4, 90},  {5, 80},  {9, 80},  {10, 70},  {14, 70},        {15, 60},
        {17, 60}, {19, 60}, {20, 50}, {24, 50}, {25, 40}, {29, 40}, {30, 30},  {39, 30},        {40, 20},
        {49, 20}, {50, 10}, {74, 10}, {75, 5},  {99, 5},  {100, 1}, {5000, 1}, {4294967295u, 1}};
    for (const auto& row : rows)
    {
        EXPECT_EQ(row.second, Leaf::roundtripRating(row.first)) << row.first;
    }
}

TEST(LeafRoundtrip, AnswersAreRatedAndReported)
{
    CapturedLog log;
    Relay relay;
    // An answer 17 ms after its request; a "clientTs" ahead of now reports nothing.
    const uint64_t now = relay.tick;
    auto answer = [&](uint64_t clientTs) {
        const std::vector<uint8_t> message = hostMessage(11, 0, Json{{"clientTs", clientTs}, {"serverTs", 5}}.dump());
        // The message goes straight to the handler, so these answers need no connection.
        relay.leaf->dispatchForTesting(message.data(), message.size());
    };
    answer(now - 17);
    // Its difference would be below zero, which an unsigned number would turn into an enormous
    // round trip.
    answer(now + 1);
    const std::vector<uint8_t> empty = hostMessage(11, 0, "");
    relay.leaf->dispatchForTesting(empty.data(), empty.size());
    // Only the first of the three messages may report: 17 ms, in the band rated 60.
    ASSERT_EQ(1u, relay.owner.roundtripsSeen().size());
    EXPECT_EQ(std::make_pair(17u, 60u), relay.owner.roundtripsSeen()[0]);
    EXPECT_TRUE(log.contains("is before clientTs"));
    EXPECT_TRUE(log.contains("handleIncoming_roundtrip_Response - cannot parse payload"));

    // Not connected: no request. Connected: op 10 with the tick, tracked, answered by the stand-in.
    relay.leaf->sendRoundtripRequest();
    // The request has to be dealt with while the link is still down. Without this wait it could
    // run after start() and upset the count of one request below.
    relay.settle();
    ASSERT_TRUE(relay.start());
    relay.leaf->sendRoundtripRequest();
    ASSERT_TRUE(patiently([&] { return relay.owner.roundtripsSeen().size() == 2; }));
    const std::vector<RelayStandIn::Message> requests = relay.server.received(10);
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("{\"clientTs\":" + std::to_string(now) + "}", requests[0].payload);
    EXPECT_NE(0u, requests[0].transactionId);
    // The tick has not moved between request and answer, so the round trip is 0 ms and rates 100.
    EXPECT_EQ(std::make_pair(0u, 100u), relay.owner.roundtripsSeen()[1]);
    // The answer has taken the request off the tracked ones; one left behind would look
    // unanswered.
    EXPECT_EQ(0u, relay.leaf->trackedCountForTesting());
}

TEST(LeafPeerAuth, AnsweredOnlyForVerifiedServersAndBoundedMaterial)
{
    // One challenge from the server and whether the link may sign it. Material of 1024 bytes is
    // still answered; one byte more or none at all is not, nor is any from a server the link has
    // not verified.
    struct Row
    {
        const char* name;
        bool verifyPeer;
        std::string material;
        bool answered;
    };
    const Row rows[] = {
        {"verified", true, "challenge-bytes", true},
        {"1024 bytes", true, std::string(1024, 'm'), true},
        {"1025 bytes", true, std::string(1025, 'm'), false},
        {"empty", true, "", false},
        {"server not verified", false, "challenge-bytes", false},
    };
    Crypto::PKeyPtr clientKey;
    // Takes the key from the link's own certificate, so that only a signature by the matching
    // private key passes below.
    ASSERT_TRUE(Crypto::loadCertificateAndKeysFromBuffers(streamsPki().leaf.certificatePem, "", nullptr, &clientKey,
                                                          nullptr, nullptr));
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        CapturedLog log;
        Relay relay(row.verifyPeer);
        ASSERT_TRUE(relay.start());
        relay.server.send(RelayStandIn::frame(24, 0, Json{{"material", row.material}}.dump()));
        ASSERT_TRUE(patiently([&] { return log.contains("handleIncoming_peerAuth_Request"); }));
        // The log line does not show that the handling has ended, so the queue is waited for
        // before the round trip is sent behind it.
        relay.settle();
        // A round trip behind it on the same writer: once its request is in, any answer is too.
        relay.leaf->sendRoundtripRequest();
        ASSERT_TRUE(patiently([&] { return relay.server.count(10) > 0; }));
        const std::vector<RelayStandIn::Message> answers = relay.server.received(25);
        if (!row.answered)
        {
            EXPECT_TRUE(answers.empty());
            continue;
        }
        ASSERT_EQ(1u, answers.size());
        EXPECT_NE(0u, answers[0].transactionId);
        const Json body = Json::parse(answers[0].payload);
        const std::string sig = body["sig"];
        std::vector<uint8_t> bytes(sig.size() / 2);
        // Two digits a byte, so "0A" becomes 10.
        for (size_t i = 0; i < bytes.size(); ++i)
        {
            bytes[i] = static_cast<uint8_t>(std::stoi(sig.substr(2 * i, 2), nullptr, 16));
        }
        // Holds only if the digits are upper case already, since raising them must change nothing.
        EXPECT_EQ(sig, [&] {
            std::string upper = sig;
            for (char& c : upper)
            {
                c = static_cast<char>(toupper(c));
            }
            return upper;
        }());
        EXPECT_TRUE(Crypto::verifySignature(row.material.data(), row.material.size(), clientKey.get(), bytes.data(),
                                            bytes.size(), nullptr));
        Crypto::X509Ptr sentCertificate = Crypto::certificateFromPem(body["cert"]);
        Crypto::X509Ptr ours = Crypto::certificateFromPem(streamsPki().leaf.certificatePem);
        ASSERT_TRUE(sentCertificate);
        EXPECT_EQ(0, X509_cmp(sentCertificate.get(), ours.get()));
        // The certificate travels to the server, so it must not bring along a key kept in the same
        // text.
        EXPECT_EQ(std::string::npos, body["cert"].get<std::string>().find("PRIVATE KEY"));
    }
}

namespace {
const char* const kStreamingPassword = "00112233445566778899AABBCCDDEEFF0123456789abcdef";
constexpr uint16_t kSideChannelSession = 4242;

// Password, crypto type and session have to agree with offerFor(), or the peer and the link could
// not read each other's datagrams.
SideChannelPeer::Options udpPeerOptions()
{
    SideChannelPeer::Options options;
    options.password = kStreamingPassword;
    options.cryptoType = 1;
    options.sessionId = kSideChannelSession;
    return options;
}

// The payload of op 16, with which the relay offers a side channel on the peer's port. It is
// accepted as it stands, so a test that overwrites one field knows which field caused a refusal.
Json offerFor(int port)
{
    return Json{{"cryptoType", 1},
                {"sessionId", kSideChannelSession},
                {"lastCtr", 0},
                {"address", "127.0.0.1"},
                {"keepaliveIntervalSecs", 15},
                {"port", port},
                {"streamingPwd", kStreamingPassword},
                {"bytesInIvField", 0}};
}

// The relay message inside a side-channel datagram: header fields little-endian, stream id big-endian.
std::vector<uint8_t> udpMessage(uint16_t serverToken, const std::string& bytes)
{
    // The length counts the two token bytes, so "udp-1" gives 7. Only its low byte is filled in,
    // which limits the text to 253 bytes.
    std::vector<uint8_t> message = {1,
                                    0,
                                    9,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    static_cast<uint8_t>(bytes.size() + 2),
                                    0,
                                    static_cast<uint8_t>(serverToken >> 8),
                                    static_cast<uint8_t>(serverToken & 0xff)};
    message.insert(message.end(), bytes.begin(), bytes.end());
    return message;
}

// Adds no header or token, unlike udpMessage(), so a test can send broken frames just as they are.
std::vector<uint8_t> udpBytesOf(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}
} // namespace

TEST(LeafSideChannel, Offers)
{
    // One change to a good offer and its outcome. A null key leaves the offer as it is. The line
    // field is the log text to wait for and is set only where no channel may come up. A keepalive
    // step of 0 skips the timing part.
    struct Row
    {
        const char* name;
        bool udpEnabled;
        const char* key;
        Json value;
        bool channel;
        const char* line;
        int keepaliveStepMs; // a housekeeping this far on sends a keepalive, one 1 ms short does not
    };
    const Row rows[] = {
        {"disabled", false, nullptr, nullptr, false, "ignoring because UDP streaming is disabled", 0},
        {"keepalive 61 becomes 15", true, "keepaliveIntervalSecs", 61, true, nullptr, 15000},
        {"keepalive 30 is kept", true, "keepaliveIntervalSecs", 30, true, nullptr, 30000},
        {"empty address: the entry's host", true, "address", "", true, nullptr, 0},
        {"a name resolves", true, "address", "localhost", true, nullptr, 0},
        {"no session", true, "sessionId", 0, false, "invalid parameters received from far-end", 0},
        {"no port", true, "port", 0, false, "invalid parameters received from far-end", 0},
        {"no password", true, "streamingPwd", "", false, "invalid parameters received from far-end", 0},
        {"address of another family", true, "address", "::1", false, "resolve '::1'", 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        CapturedLog log;
        SideChannelPeer peer(udpPeerOptions());
        ASSERT_TRUE(peer.start());
        Relay relay(true, row.udpEnabled);
        ASSERT_TRUE(relay.start());
        Json offer = offerFor(peer.port());
        if (row.key != nullptr)
        {
            offer[row.key] = row.value;
        }
        relay.server.send(RelayStandIn::frame(16, 0, offer.dump()));
        if (!row.channel)
        {
            ASSERT_TRUE(patiently([&] { return log.contains(row.line); }));
            EXPECT_FALSE(relay.leaf->hasSideChannelForTesting());
            // A refused offer must not send the peer so much as a first keepalive.
            EXPECT_EQ(0u, peer.count());
            continue;
        }
        ASSERT_TRUE(patiently([&] { return relay.leaf->hasSideChannelForTesting(); }));
        // A new channel opens with five keepalives, and the counts below start from these.
        ASSERT_TRUE(peer.waitFor(5, SharedKeyUdpStreamer::opKeepalive));
        // The path confirmed, op 17 goes out and the stand-in's echo lets stream data use it.
        ASSERT_TRUE(patiently([&] { return relay.leaf->sideChannelEnabledForTesting(); }));
        EXPECT_EQ(1u, relay.server.count(17));
        if (row.keepaliveStepMs == 0)
        {
            continue;
        }
        // Answers still in flight would count as traffic at the advanced tick and hold the keepalive back:
        // the link has taken in all five (it logs each answer's round trip after noting its arrival).
        ASSERT_TRUE(patiently([&] { return log.count("udp keepalive roundtrip") >= 5; }));
        // Later keepalives get no answer either, so from here the next one depends on the tick
        // alone.
        peer.setEchoing(false);
        // For an interval of 30 seconds this is 29999 ms; the step of 1 further down completes it.
        relay.tick += static_cast<uint64_t>(row.keepaliveStepMs - 1);
        relay.leaf->sideChannelHouseKeepingForTesting();
        // An absence cannot be polled for, so an unwanted datagram gets 50 ms to show itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(5u, peer.count(SharedKeyUdpStreamer::opKeepalive));
        relay.tick += 1;
        relay.leaf->sideChannelHouseKeepingForTesting();
        ASSERT_TRUE(peer.waitFor(6, SharedKeyUdpStreamer::opKeepalive));
        // The same wait again, to see that the sixth keepalive was not followed by more.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(6u, peer.count(SharedKeyUdpStreamer::opKeepalive));
    }
}

TEST(LeafSideChannel, StreamDataFollowsTheServersSwitches)
{
    CapturedLog log;
    StreamRecorder group;
    SideChannelPeer peer(udpPeerOptions());
    ASSERT_TRUE(peer.start());
    Relay relay(true, true);
    const uint16_t token = relay.add(group);
    ASSERT_TRUE(relay.start());
    ASSERT_TRUE(patiently([&] { return group.count('c') == 1; }));

    // Before the server's op 17: TLS, even with the side channel up and confirmed.
    relay.server.setEchoingUdpSwitches(false);
    relay.server.send(RelayStandIn::frame(16, 0, offerFor(peer.port()).dump()));
    ASSERT_TRUE(peer.waitFor(5, SharedKeyUdpStreamer::opKeepalive));
    ASSERT_TRUE(patiently([&] { return relay.server.count(17) == 1; }));
    EXPECT_EQ("", relay.server.received(17)[0].payload);
    EXPECT_EQ(0u, relay.server.received(17)[0].transactionId);
    // Asks for UDP and must still arrive as op 9 over TLS.
    relay.sendBlob(token, "tls-1", true);
    ASSERT_TRUE(patiently([&] { return relay.server.count(9) == 1; }));

    // After it: the side channel, with the message's header in host order.
    relay.server.send(RelayStandIn::frame(17, 0, ""));
    ASSERT_TRUE(patiently([&] { return relay.leaf->sideChannelEnabledForTesting(); }));
    relay.sendBlob(token, "udp-1", true);
    ASSERT_TRUE(peer.waitFor(1, SharedKeyUdpStreamer::opData));
    // The list also holds the keepalives, which are passed over.
    for (const SideChannelPeer::Datagram& datagram : peer.received())
    {
        if (datagram.op == SharedKeyUdpStreamer::opData)
        {
            EXPECT_EQ(udpMessage(1, "udp-1"), datagram.payload);
        }
    }
    // Not preferring UDP still goes over TLS.
    relay.sendBlob(token, "tls-2", false);
    ASSERT_TRUE(patiently([&] { return relay.server.count(9) == 2; }));

    // Inbound over the side channel: read like TCP (big-endian header); bad datagrams are dropped.
    const std::string inbound = RelayStandIn::frame(9, 0, stringOf(1) + "from-udp");
    ASSERT_TRUE(peer.send(SharedKeyUdpStreamer::opData, kSideChannelSession, peer.nextCounter(), udpBytesOf(inbound)));
    ASSERT_TRUE(patiently([&] { return group.count('b') == 1; }));
    EXPECT_EQ("from-udp", group.events().back().bytes);
    // Five bytes are less than the 10-byte header, so no field of it may be read.
    ASSERT_TRUE(peer.send(SharedKeyUdpStreamer::opData, kSideChannelSession, peer.nextCounter(), udpBytesOf("short")));
    ASSERT_TRUE(patiently([&] { return log.contains("invalid packet size 5 received via UDP - discarding"); }));
    const std::string version2 = RelayStandIn::frame(9, 0, stringOf(1) + "v2", 2);
    ASSERT_TRUE(peer.send(SharedKeyUdpStreamer::opData, kSideChannelSession, peer.nextCounter(), udpBytesOf(version2)));
    ASSERT_TRUE(patiently([&] { return log.contains("----------> invalid protocol version via UDP - discarding"); }));
    // The whole frame is 10 + 2 + 3 = 15 bytes. Cut to 13, its header still promises 5 bytes of
    // payload while only 3 are there.
    const std::string cut = RelayStandIn::frame(9, 0, stringOf(1) + "cut").substr(0, 13);
    ASSERT_TRUE(peer.send(SharedKeyUdpStreamer::opData, kSideChannelSession, peer.nextCounter(), udpBytesOf(cut)));
    ASSERT_TRUE(patiently([&] { return log.contains("----------> invalid payload size via UDP - discarding"); }));
    // Still only "from-udp": none of the three bad datagrams got through to the group.
    EXPECT_EQ(1u, group.count('b'));

    // The server's op 18: TLS again.
    relay.server.send(RelayStandIn::frame(18, 0, ""));
    ASSERT_TRUE(patiently([&] { return !relay.leaf->sideChannelEnabledForTesting(); }));
    relay.sendBlob(token, "tls-3", true);
    ASSERT_TRUE(patiently([&] { return relay.server.count(9) == 3; }));
    // Still the one datagram from before, so "tls-3" did not go out both ways.
    EXPECT_EQ(1u, peer.count(SharedKeyUdpStreamer::opData));

    // A dead path: TLS at once, op 18 sent, without waiting for the server's answer.
    relay.server.send(RelayStandIn::frame(17, 0, ""));
    ASSERT_TRUE(patiently([&] { return relay.leaf->sideChannelEnabledForTesting(); }));
    peer.setEchoing(false);
    // Three of the offer's 15-second intervals, 45000 ms, pass with the peer silent.
    relay.tick += 3 * 15000;
    relay.leaf->sideChannelHouseKeepingForTesting();
    ASSERT_TRUE(patiently([&] { return !relay.leaf->sideChannelEnabledForTesting(); }));
    ASSERT_TRUE(patiently([&] { return relay.server.count(18) == 1; }));
    relay.sendBlob(token, "tls-4", true);
    ASSERT_TRUE(patiently([&] { return relay.server.count(9) == 4; }));

    // A second offer replaces the channel; once confirmed and enabled, data goes to the new peer.
    relay.server.setEchoingUdpSwitches(true);
    SideChannelPeer second(udpPeerOptions());
    ASSERT_TRUE(second.start());
    relay.server.send(RelayStandIn::frame(16, 0, offerFor(second.port()).dump()));
    ASSERT_TRUE(second.waitFor(5, SharedKeyUdpStreamer::opKeepalive));
    ASSERT_TRUE(patiently([&] { return relay.leaf->sideChannelEnabledForTesting(); }));
    relay.sendBlob(token, "udp-2", true);
    ASSERT_TRUE(second.waitFor(1, SharedKeyUdpStreamer::opData));
    // The first peer's count has not moved, so the replaced channel is no longer used for data.
    EXPECT_EQ(1u, peer.count(SharedKeyUdpStreamer::opData));

    // A lost connection takes the channel with it.
    relay.server.closeConnection(false);
    ASSERT_TRUE(patiently([&] { return group.count('d', IStreamNotifications::NoLink) == 1; }));
    // Read without polling: by the time the group hears NoLink, the channel has to be gone.
    EXPECT_FALSE(relay.leaf->hasSideChannelForTesting());
    EXPECT_FALSE(relay.leaf->sideChannelEnabledForTesting());
}

namespace {
// A group that must hear nothing once its unregistration has returned.
class ClosingRecorder : public IStreamNotifications
{
public:
    void onStreamConnected(Leaf*, uint16_t) override
    {
        note();
    }
    void onStreamDisconnected(Leaf*, uint16_t, DisconnectedReason_t reason) override
    {
        // Unregistered is the expected farewell from the unregistration itself, so it is never
        // held against the link.
        if (reason != Unregistered)
        {
            note();
        }
    }
    void onStreamBlobReceived(Leaf*, uint16_t, uint8_t*, size_t) override
    {
        note();
        ++blobs;
    }
    void note()
    {
        // A call counts as late only after the test has set closed, which it does once
        // unregisterStream() has returned. The flag and counters are atomic because the link's
        // thread and the test's thread both use them.
        if (closed)
        {
            ++late;
        }
    }
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    std::atomic<int> blobs{0};
};
} // namespace

TEST(LeafThreads, StreamsAcrossStopsStartsAndLostConnections)
{
    // UDP streaming is off, so blobs that prefer UDP have only the TLS path.
    Relay relay(true, false);
    relay.server.setLoopingStreams(true);
    ASSERT_TRUE(relay.start());
    std::atomic<bool> running{true};
    std::atomic<int> late{0};
    std::atomic<int> rounds{0};
    std::vector<std::thread> threads;
    std::vector<ReferencedBuffer*> buffers;
    for (int t = 0; t < 3; ++t)
    {
        const std::string bytes(172, static_cast<char>('a' + t));
        // One buffer for each thread, sent again and again, so its reference count at the end
        // shows whether each send gave back what it took. They are all allocated before the first
        // thread starts, and the vector does not change while threads read it.
        buffers.push_back(relay.pool.allocate(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
    for (int t = 0; t < 3; ++t)
    {
        threads.emplace_back([&, t] {
            ReferencedBuffer* buffer = buffers[static_cast<size_t>(t)];
            int round = 0;
            while (running)
            {
                // Lives on the stack for a single round, so a late callback would reach an object
                // already gone unless the round waits before it ends.
                ClosingRecorder group;
                // Thread and round make the id unique, as in "{stream-1-0}", so no registration is
                // refused as a duplicate.
                const std::string id = "{stream-" + std::to_string(t) + "-" + std::to_string(round++) + "}";
                const uint16_t token =
                    relay.leaf->registerStream(&group, "{m}", id.c_str(), nullptr, 0, nullptr, 0, false, 0);
                // A token of 0 would mean a refused registration, with nothing to send under. Odd
                // blobs ask for UDP and even ones do not.
                for (int i = 0; i < 20 && token != 0; ++i)
                {
                    relay.leaf->sendStreamBlob(token, buffer, (i & 1) != 0);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                relay.leaf->unregisterStream(token);
                group.closed = true;
                // Anything still queued for the token must not reach the group any more.
                relay.settle();
                late += group.late;
                ++rounds;
            }
        });
    }
    // Each cycle loses the connection from the server's side, with the flag of closeConnection()
    // alternating, and then stops and starts the link, all while the three threads keep
    // registering and sending.
    for (int cycle = 0; cycle < 4; ++cycle)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        relay.server.closeConnection(cycle % 2 == 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        relay.leaf->stop();
        relay.leaf->start();
    }
    // Waits for a dozen finished rounds over all threads, so that the check for late callbacks has
    // something to stand on.
    ASSERT_TRUE(patiently([&] { return rounds >= 12; }));
    running = false;
    for (std::thread& thread : threads)
    {
        // The threads use the link and the buffers, so both have to outlast them.
        thread.join();
    }
    relay.leaf->stop();
    // Lets the queue finish, so that work still waiting there cannot hold a buffer when the
    // references are counted.
    relay.settle();
    EXPECT_EQ(0, late.load());
    for (ReferencedBuffer* buffer : buffers)
    {
        // Only the reference from allocate() may be left. A higher count would be a blob the link
        // never let go, a lower one a reference released twice.
        EXPECT_EQ(1, buffer->getRefCount());
        // Handed back while the relay, which owns the pool, still exists.
        buffer->__release_a_reference();
    }
}
