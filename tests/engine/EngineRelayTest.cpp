#include "media/GroupTestBench.h"

#include "net/relay/Leaf.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"
#include "support/RelayStandIn.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Fills the owner's place that Leaf's constructor asks for. The test passes link events to the
// engine itself, so this owner must add nothing.
class QuietOwner : public ILeafNotifications
{
public:
    void onLeafConnecting(Leaf*, void*) override
    {}
    void onLeafPausingConnectionAttempt(Leaf*, void*, uint64_t) override
    {}
    void onLeafConnected(Leaf*, void*) override
    {}
    void onLeafDisconnected(Leaf*, void*) override
    {}
    void onLeafRoundtripReport(Leaf*, void*, uint32_t, uint32_t) override
    {}
};

// Keeps link notifications in order of arrival. Host and detail are copied into strings, so an
// entry does not depend on the callback's pointers once the call is over. The lock lets the test
// read while the engine is still reporting.
class JunctionRecorder : public IJunctionNotifications
{
public:
    struct Event
    {
        std::string name;
        std::string host;
        std::string detail;
        // Set only by the roundtrip callback; for the other events ms and rating stay 0.
        uint32_t ms = 0;
        uint32_t rating = 0;
    };
    void onJwLeafConnecting(const char* host, const char* detail) override
    {
        add({"connecting", host, detail});
    }
    void onJwLeafPausingConnectionAttempt(const char* host, const char* detail) override
    {
        add({"pausing", host, detail});
    }
    void onJwLeafConnected(const char* host, const char* detail) override
    {
        add({"connected", host, detail});
    }
    void onJwLeafDisconnected(const char* host, const char* detail) override
    {
        add({"disconnected", host, detail});
    }
    void onJwLeafRoundtripReport(const char* host, uint32_t ms, uint32_t rating, const char* detail) override
    {
        // The braces follow the field order of Event, so detail comes before the numbers although
        // the callback passes it last.
        add({"roundtrip", host, detail, ms, rating});
    }
    // Returns a copy made under the lock, so a caller can poll or iterate while further events are
    // added.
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
    mutable std::mutex m_lock;
    std::vector<Event> m_events;
};

// Changes only the type of the bench's raw group; 2 makes it a group that presence descriptors
// must reach.
nlohmann::json presenceGroup(const std::string& id, int port)
{
    nlohmann::json group = GroupBench::rawGroup(id, port, port);
    group["type"] = 2;
    return group;
}

// Type 1 gives a group that presence descriptors must pass by.
nlohmann::json audioGroup(const std::string& id, int port)
{
    nlohmann::json group = GroupBench::rawGroup(id, port, port);
    group["type"] = 1;
    return group;
}

} // namespace

// The leaf is configured but not connected here: it only supplies the id, host and port that the
// engine must put into each event's JSON.
TEST(EngineRelay, LinkEventsReachTheJunctionSubscriber)
{
    QuietOwner owner;
    Leaf leaf(&owner, nullptr, "device", GroupBench::kNodeId);
    ConfigurationObjects::JunctionCluster cluster;
    ConfigurationObjects::Junction entry;
    entry.host.address = "relay.example.test";
    entry.host.port = 7443;
    cluster.junctions = {entry};
    ASSERT_TRUE(leaf.configure(&cluster));

    GroupBench bench;
    JunctionRecorder subscriber;
    // Events while no subscriber is set are dropped.
    bench.engine.onLeafConnecting(&leaf, nullptr);
    // The early event has to be worked off while no subscriber is set. Without this drain it could
    // still be queued when the subscriber arrives and turn up as an extra event.
    bench.drain();
    bench.engine.setJunctionNotificationSubscriber(&subscriber);
    bench.drain();
    bench.engine.onLeafConnecting(&leaf, nullptr);
    bench.engine.onLeafPausingConnectionAttempt(&leaf, nullptr, 12000);
    bench.engine.onLeafConnected(&leaf, nullptr);
    bench.engine.onLeafRoundtripReport(&leaf, nullptr, 17, 60);
    bench.engine.onLeafDisconnected(&leaf, nullptr);
    ASSERT_TRUE(eventually([&] { return subscriber.events().size() == 5; }));

    const std::vector<JunctionRecorder::Event> events = subscriber.events();
    const char* const names[] = {"connecting", "pausing", "connected", "roundtrip", "disconnected"};
    for (size_t i = 0; i < events.size(); ++i)
    {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(names[i], events[i].name);
        EXPECT_EQ("relay.example.test", events[i].host);
        const nlohmann::json detail = nlohmann::json::parse(events[i].detail);
        const nlohmann::json& inner = detail.at("junctionConnectionDetail");
        EXPECT_EQ(leaf.getLeafId(), inner.at("internalId"));
        EXPECT_EQ("relay.example.test", inner.at("host"));
        EXPECT_EQ(7443, inner.at("port"));
        if (events[i].name == "pausing")
        {
            // The delay handed in above comes back unchanged; in the other events the key is
            // absent rather than zero.
            EXPECT_EQ(12000, inner.at("msToNextConnectionAttempt"));
        }
        else
        {
            EXPECT_FALSE(inner.contains("msToNextConnectionAttempt"));
        }
        // Compact text.
        EXPECT_EQ(std::string::npos, events[i].detail.find(' '));
    }
    // Index 3 is the roundtrip report, whose numbers travel as arguments and not in the JSON.
    EXPECT_EQ(17u, events[3].ms);
    EXPECT_EQ(60u, events[3].rating);
    // The subscriber is declared after the bench and so is destroyed before it; the engine must
    // have let go of the pointer by then.
    bench.engine.setJunctionNotificationSubscriber(nullptr);
    bench.drain();
}

// The log is the evidence here: a group that is reached writes a line with its id. The call
// returns true in every row, even for an unknown id or broken JSON, so its result says nothing
// about delivery.
TEST(EngineRelay, PresenceDescriptorsReachPresenceGroups)
{
    CapturedLog log;
    GroupBench bench;
    ASSERT_NE(nullptr, bench.add(presenceGroup("{presence-a}", 41001)));
    ASSERT_NE(nullptr, bench.add(presenceGroup("{presence-b}", 41002)));
    ASSERT_NE(nullptr, bench.add(audioGroup("{audio-1}", 41003)));
    const std::string descriptor = R"({"identity":{"nodeId":"{n}"},"comment":"here"})";

    // An empty groupId addresses all presence groups; reached lists the ids that must log the
    // update, and an empty list means none may.
    struct Row
    {
        const char* name;
        const char* groupId;
        const char* json;
        bool force;
        std::vector<std::string> reached;
    };
    const Row rows[] = {
        {"every presence group", "", descriptor.c_str(), false, {"{presence-a}", "{presence-b}"}},
        {"one presence group", "{presence-b}", descriptor.c_str(), true, {"{presence-b}"}},
        {"an audio group's id", "{audio-1}", descriptor.c_str(), false, {}},
        {"a case variant", "{PRESENCE-A}", descriptor.c_str(), false, {}},
        {"an unknown id", "{nobody}", descriptor.c_str(), false, {}},
        {"not JSON", "", "{not json", false, {}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Lines from the previous row would otherwise count as deliveries in this one.
        log.clear();
        EXPECT_TRUE(bench.engine.updatePresenceDescriptor(row.groupId, row.json, row.force));
        bench.drain();
        // Looks at all three groups in each row, so a delivery to the wrong group fails just as a
        // missing one does.
        for (const char* id : {"{presence-a}", "{presence-b}", "{audio-1}"})
        {
            const bool expected = std::find(row.reached.begin(), row.reached.end(), id) != row.reached.end();
            EXPECT_EQ(expected, log.contains(std::string("updatePresenceDescriptor for ") + id)) << id;
        }
        // Announcing at once takes both the force flag and a group that was reached, which only
        // the second row has.
        EXPECT_EQ(row.force && !row.reached.empty(), log.contains("(announcing now)"));
        EXPECT_EQ(std::string(row.json) == "{not json", log.contains("updatePresenceDescriptor exception detected"));
    }
}

// The type of the connecting group decides whether a refresh happens: audio and raw groups cause
// none. Once a presence group sets it off, it covers the other kinds too, hence 3 groups in the
// log line: one presence, one audio and one raw.
TEST(EngineRelay, PresenceRefreshAfterAPresenceGroupConnects)
{
    CapturedLog log;
    GroupBench bench;
    ASSERT_NE(nullptr, bench.add(presenceGroup("{presence-a}", 41011)));
    ASSERT_NE(nullptr, bench.add(audioGroup("{audio-1}", 41012)));
    ASSERT_NE(nullptr, bench.add(GroupBench::rawGroup("{raw-1}", 41013, 41013)));
    bench.drain();
    log.clear();

    // No subscriber needed: the refresh follows the event either way.
    bench.engine.setGroupNotificationSubscriber(nullptr);
    bench.engine.onGroupConnected("{audio-1}", "{}");
    bench.engine.onGroupConnected("{raw-1}", "{}");
    // Both events must have been handled before the absence of a log line means anything.
    bench.drain();
    EXPECT_FALSE(log.contains("refreshing the presence"));
    bench.engine.onGroupConnected("{presence-a}", "{}");
    bench.drain();
    EXPECT_TRUE(log.contains("presence group {presence-a} connected - refreshing the presence of 3 groups"));
    bench.drain();
}

// A group joining through a relay link: a rejoin within the linger keeps the one connection, and
// housekeeping past the linger closes it.
TEST(EngineRelay, LingeringLinkKeepsItsConnection)
{
    RelayStandIn::Options options;
    options.certificatePem = TestCertificates::pki().direct.certificatePem;
    options.keyPem = TestCertificates::pki().direct.keyPem;
    options.peer = true;
    RelayStandIn server(options);

    GroupBench bench;
    // Time for housekeeping, which moves only when the test adds to it. It is atomic because the
    // engine may read it on another thread while the test changes it.
    std::atomic<uint64_t> now{100000};
    bench.engine.setHousekeepingClock([&] { return now.load(); });
    // Housekeeping runs on a started engine (its own timer's period is an hour in the test policy).
    bench.engine.start();
    nlohmann::json group = GroupBench::rawGroup("{relayed}", 41021, 41021);
    group["junctions"] =
        nlohmann::json::array({nlohmann::json{{"host", {{"address", "127.0.0.1"}, {"port", server.port()}}},
                                              {"certificate", TestCertificates::pki().leaf.certificatePem},
                                              {"certificateKey", TestCertificates::pki().leaf.keyPem},
                                              {"verifyPeer", false}}});
    bench.engine.createGroup(group.dump().c_str());
    bench.drain();
    // The link exists as soon as the group is created, before anyone joins.
    ASSERT_EQ(1u, bench.engine.getLeaves().size());

    bench.engine.joinGroup("{relayed}");
    // count(1) grows by one with each join: 1 here and 2 after the rejoin.
    ASSERT_TRUE(eventually([&] { return server.connected() && server.count(1) == 1; }));
    bench.engine.leaveGroup("{relayed}");
    // The leave has to be handled before the clock moves, or the linger would be counted from a
    // later time.
    bench.drain();
    now += 3000;
    bench.engine.performHousekeeping();
    bench.engine.joinGroup("{relayed}");
    bench.drain();
    ASSERT_TRUE(eventually([&] { return server.count(1) == 2; }));
    EXPECT_TRUE(server.connected());
    // The second join arrived while the number of accepted connections stayed at 1, so it went
    // over the old link and not a new one.
    EXPECT_EQ(1, server.accepted());

    bench.engine.leaveGroup("{relayed}");
    bench.drain();
    // The linger is 5000 ms and starts afresh with the second leave. That leave falls at 103000,
    // so the link is still up at 107999 and goes at 108000. Counted from the first leave at
    // 100000, it would already have closed at 107999.
    now += 4999;
    bench.engine.performHousekeeping();
    bench.drain();
    EXPECT_TRUE(server.connected());
    now += 1;
    bench.engine.performHousekeeping();
    // The relay notices the close through its socket, some time after housekeeping has run, so
    // this is polled for and not read after a drain.
    ASSERT_TRUE(eventually([&] { return !server.connected(); }));
    EXPECT_EQ(1, server.accepted());
}
