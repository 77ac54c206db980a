#include "media/GroupTestBench.h"

#include "config/Junction.h"
#include "net/NetTestSupport.h"
#include "net/discovery/DiscoveryManager.h"
#include "net/relay/Leaf.h"
#include "support/CapturingLogger.h"
#include "support/PrivateNetwork.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using DiscoveryEventNames = std::vector<std::string>;

// A started engine; asset events are raised on it as the discovery manager would raise them.
class DiscoveryBench : public GroupBench
{
public:
    explicit DiscoveryBench(const nlohmann::json& policyPatch = nlohmann::json::object()) : GroupBench(policyPatch)
    {
        engine.start();
    }

    static nlohmann::json plainGroup(const std::string& id)
    {
        const int port = reserveLoopbackPort(AF_INET);
        return rawGroup(id, port, port);
    }

    bool isRegistered(const std::string& id)
    {
        bool found = false;
        run([&] { found = engine.getGroup(id) != nullptr; });
        return found;
    }

    // Drains twice: an event task may queue a creation or deletion task of its own.
    void settle()
    {
        drain();
        drain();
        drain();
    }
};

TEST(EngineDiscovery, SetupFollowsThePolicy)
{
    struct Row
    {
        const char* name;
        nlohmann::json discovery;
        bool started;
        const char* line;
    };
    const int ssdpPort = reserveLoopbackPort(AF_INET);
    const nlohmann::json unicastSsdp = {{"enabled", true}, {"address", {{"address", "127.0.0.1"}, {"port", ssdpPort}}}};
    const Row rows[] = {
        {"all disabled", nlohmann::json::object(), false, "discovery has been disabled"},
        {"ssdp on the default nic", {{"ssdp", unicastSsdp}}, true, "discovering on ssdp"},
        {"a listener that cannot start",
         {{"ssdp", unicastSsdp}, {"cistech", {{"enabled", true}}}},
         false,
         "failed to start udp socket connection for cistech"},
        {"refused configuration",
         {{"trellisware", {{"enabled", true}}}},
         false,
         "no X.509 certificate provided for trellisware"},
    };
    for (const Row& row : rows)
    {
        CapturedLog log;
        DiscoveryBench bench(nlohmann::json{{"discovery", row.discovery}});
        bool started = false;
        std::string ssdpNic;
        bench.run([&] {
            started = bench.engine.getDiscoveryManager()->isStarted();
            ssdpNic = bench.engine.getPolicy().discovery.ssdp.interfaceName;
        });
        EXPECT_EQ(row.started, started) << row.name;
        EXPECT_TRUE(log.contains(row.line)) << row.name;
        // The default interface is filled in only when some mechanism is on.
        EXPECT_EQ(row.discovery.empty() ? "" : "lo", ssdpNic) << row.name;
    }
}

// Wayfarer listens on multicast and broadcast, so only inside a private network.
TEST(EngineDiscovery, WayfarerTakesTheEngineCertificateWhenItsOwnIsIncomplete)
{
    RUN_IN_PRIVATE_NETWORK([] {
        CapturedLog log;
        DiscoveryBench bench(nlohmann::json{
            {"discovery", {{"wayfarer", {{"enabled", true}, {"security", {{"certificate", "own-certificate"}}}}}}}});
        std::string certificate;
        std::string key;
        bool started = false;
        bench.run([&] {
            certificate = bench.engine.getPolicy().discovery.wayfarer.security.certificate;
            key = bench.engine.getPolicy().discovery.wayfarer.security.key;
            started = bench.engine.getDiscoveryManager()->isStarted();
        });
        CHILD_CHECK(1, certificate == TestCertificates::pki().leaf.certificatePem &&
                           key == TestCertificates::pki().leaf.keyPem);
        CHILD_CHECK(2, log.contains("assigned engine default certificate and key for wayfarer discovery"));
        CHILD_CHECK(3, started);
        return 0;
    });
}

TEST(EngineDiscovery, AssetEvents)
{
    CapturedLog log;
    DiscoveryBench bench;
    const std::string hostGroup = DiscoveryBench::plainGroup("host").dump();
    bench.engine.createGroup(hostGroup.c_str());
    bench.settle();
    ASSERT_TRUE(bench.isRegistered("host"));

    // Unparsable: logged, nothing delivered or created.
    bench.engine.onAssetDiscovered("junk", "{not json");
    bench.settle();
    EXPECT_TRUE(log.contains("the JSON for 'junk' cannot be deserialized", ILogger::lError));
    EXPECT_TRUE(bench.namesFor("junk").empty());

    // Known id: not delivered, not replaced.
    bench.engine.onAssetDiscovered("host", DiscoveryBench::plainGroup("host").dump().c_str());
    bench.settle();
    EXPECT_TRUE(log.contains("'host' is the id of a known group", ILogger::lWarning));
    EXPECT_EQ((DiscoveryEventNames{"onGroupCreated"}), bench.namesFor("host"));

    // New: delivered, then created.
    bench.engine.onAssetDiscovered("found", DiscoveryBench::plainGroup("found").dump().c_str());
    bench.settle();
    EXPECT_EQ((DiscoveryEventNames{"onGroupAssetDiscovered", "onGroupCreated"}), bench.namesFor("found"));
    EXPECT_TRUE(bench.isRegistered("found"));

    // Discovered with a value out of range: refused at creation as a host's group is.
    nlohmann::json huge = DiscoveryBench::plainGroup("huge");
    huge["gateIn"] = {{"enabled", true}, {"windowMax", 4294967295u}};
    bench.engine.onAssetDiscovered("huge", huge.dump().c_str());
    bench.settle();
    EXPECT_EQ((DiscoveryEventNames{"onGroupAssetDiscovered", "onGroupCreateFailed"}), bench.namesFor("huge"));
    EXPECT_FALSE(bench.isRegistered("huge"));

    // Rediscovered: an unknown id is only logged; a known one delivered.
    bench.engine.onAssetRediscovered("ghost", DiscoveryBench::plainGroup("ghost").dump().c_str());
    bench.engine.onAssetRediscovered("found", DiscoveryBench::plainGroup("found").dump().c_str());
    bench.settle();
    EXPECT_TRUE(log.contains("onGroupAssetRediscovered: ghost for an unknown group!", ILogger::lWarning));
    EXPECT_TRUE(bench.namesFor("ghost").empty());
    EXPECT_EQ((DiscoveryEventNames{"onGroupAssetDiscovered", "onGroupCreated", "onGroupAssetRediscovered"}),
              bench.namesFor("found"));

    // Undiscovered: the host's own group stays; the one the asset made goes.
    bench.engine.onAssetUndiscovered("host", hostGroup.c_str());
    bench.engine.onAssetUndiscovered("found", "{}");
    bench.engine.onAssetUndiscovered("nobody", "{}");
    bench.settle();
    EXPECT_TRUE(bench.isRegistered("host"));
    EXPECT_EQ((DiscoveryEventNames{"onGroupCreated", "onGroupAssetUndiscovered"}), bench.namesFor("host"));
    EXPECT_FALSE(bench.isRegistered("found"));
    EXPECT_EQ("onGroupDeleted", bench.namesFor("found").back());
    EXPECT_TRUE(bench.namesFor("nobody").empty());

    // A host group made later under an id an asset once had is the host's.
    bench.engine.onAssetDiscovered("again", DiscoveryBench::plainGroup("again").dump().c_str());
    bench.settle();
    bench.engine.deleteGroup("again");
    bench.settle();
    bench.engine.createGroup(DiscoveryBench::plainGroup("again").dump().c_str());
    bench.settle();
    bench.engine.onAssetUndiscovered("again", "{}");
    bench.settle();
    EXPECT_TRUE(bench.isRegistered("again"));

    // Groups heard over SAP are only logged.
    bench.engine.onGroupDiscovered("sap", "{}");
    bench.engine.onGroupUndiscovered("sap", "{}");
    bench.settle();
    EXPECT_TRUE(log.contains("onGroupDiscovered sap = [{}]"));
    EXPECT_TRUE(bench.namesFor("sap").empty());
}

TEST(EngineDiscovery, HostileConfigurationsAreRefusedOrDefused)
{
    const nlohmann::json relay = {{"host", {{"address", "127.0.0.1"}, {"port", 7443}}},
                                  {"certificate", "-----BEGIN CERTIFICATE-----x"},
                                  {"certificateKey", "-----BEGIN PRIVATE KEY-----x"}};
    auto withRelay = [&](const std::string& id, const nlohmann::json& changes) {
        nlohmann::json group = DiscoveryBench::plainGroup(id);
        nlohmann::json entry = relay;
        entry.merge_patch(changes);
        group["junctions"] = nlohmann::json::array({entry});
        return group;
    };
    struct Row
    {
        const char* name;
        std::string id;
        nlohmann::json document;
        bool created;
    };
    nlohmann::json capture = DiscoveryBench::plainGroup("../x");
    capture["rxCapture"] = {{"enabled", true}};
    capture["txCapture"] = {{"enabled", true}};
    const std::vector<Row> rows = {
        {"file key", "k", withRelay("k", {{"certificateKey", "@file:///etc/ssl/private/key.pem"}}), false},
        {"certstore certificate", "c", withRelay("c", {{"certificate", "@certstore://engine"}}), false},
        {"path CA", "a", withRelay("a", {{"caCertificates", {"@/etc/ssl/ca.pem"}}}), false},
        {"control characters", "a\x01z", DiscoveryBench::plainGroup("a\x01z"), false},
        {"blank in id", "a z", DiscoveryBench::plainGroup("a z"), false},
        {"overlong id", std::string(129, 'i'), DiscoveryBench::plainGroup(std::string(129, 'i')), false},
        {"unverified peer", "v", withRelay("v", {{"verifyPeer", false}}), true},
        {"self-signed allowed", "s", withRelay("s", {{"allowSelfSignedCertificate", true}}), true},
        {"no certificate", "n", withRelay("n", {{"certificate", ""}, {"certificateKey", ""}}), true},
        {"capture on", "../x", capture, true},
    };
    for (const Row& row : rows)
    {
        CapturedLog log;
        DiscoveryBench bench;
        bench.engine.onAssetDiscovered(row.id.c_str(), row.document.dump().c_str());
        bench.settle();
        ASSERT_EQ(row.created, bench.isRegistered(row.id)) << row.name;
        if (!row.created)
        {
            EXPECT_TRUE(bench.events.events().empty()) << row.name;
            EXPECT_TRUE(log.contains("is refused", ILogger::lWarning)) << row.name;
            continue;
        }
        bench.run([&] {
            const Group* group = bench.engine.getGroup(row.id);
            EXPECT_FALSE(group->getConfiguration().rxCapture.enabled) << row.name;
            EXPECT_FALSE(group->getConfiguration().txCapture.enabled) << row.name;
            const auto& leaves = bench.engine.getLeaves();
            if (!row.document.contains("junctions"))
            {
                EXPECT_TRUE(leaves.empty()) << row.name;
                return;
            }
            ASSERT_EQ(1u, leaves.size()) << row.name;
            ConfigurationObjects::JunctionCluster expected;
            expected.connectionStrategy = static_cast<ConfigurationObjects::JunctionCluster::ConnectionStrategy_t>(
                bench.engine.getPolicy().internals.jwClusterStrategy);
            ConfigurationObjects::Junction entry;
            entry.host.address = "127.0.0.1";
            entry.host.port = 7443;
            entry.certificate = row.document["junctions"][0]["certificate"].get<std::string>();
            entry.certificateKey = row.document["junctions"][0]["certificateKey"].get<std::string>();
            entry.verifyPeer = true;
            entry.allowSelfSignedCertificate = false;
            entry.caCertificates = bench.engine.getPolicy().security.caCertificates;
            expected.junctions.push_back(entry);
            EXPECT_TRUE(leaves[0]->matchesConfiguration(&expected)) << row.name;
        });
        bench.engine.joinGroup(row.id.c_str());
        bench.settle();
        EXPECT_FALSE(std::filesystem::exists(bench.scratch.path() + "/capture")) << row.name;
    }
}

// Host-reported services and fetched configurations reach the manager on the engine queue.
TEST(EngineDiscovery, ServicesAndForwardsReachTheManager)
{
    CapturedLog log;
    const int ssdpPort = reserveLoopbackPort(AF_INET);
    DiscoveryBench bench(nlohmann::json{
        {"discovery", {{"ssdp", {{"enabled", true}, {"address", {{"address", "127.0.0.1"}, {"port", ssdpPort}}}}}}}});
    bench.engine.platformServiceDiscovered("svc", R"({"id":"svc","type":"_printer._tcp"})");
    bench.engine.platformServiceUndiscovered("svc");
    bench.settle();
    EXPECT_TRUE(log.contains("platformServiceDiscovered svc"));
    EXPECT_TRUE(log.contains("does not support '_printer._tcp'"));
    EXPECT_TRUE(log.contains("TODO platformServiceUndiscovered svc", ILogger::lError));

    bench.engine.onForwardWayfarerQueryToActiveDiscoveryManager(
        R"({"thingInfo":{"id":"svc"},"talkGroups":[{"type":3,"id":"fetched","interfaceName":"lo",
            "rx":{"address":"127.0.0.1","port":0},"tx":{"address":"127.0.0.1","port":0}}]})");
    bench.settle();
    EXPECT_EQ((DiscoveryEventNames{"onGroupAssetDiscovered", "onGroupCreated"}), bench.namesFor("fetched"));

    // The service leaves: its asset and the group made from it go.
    bench.engine.platformServiceUndiscovered("svc");
    bench.settle();
    EXPECT_FALSE(bench.isRegistered("fetched"));
}

} // namespace
