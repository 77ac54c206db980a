#include "config/Junction.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace ConfigurationObjects;
using nlohmann::json;

namespace {
JunctionCluster readCluster(const char* text)
{
    JunctionCluster cluster;
    from_json(json::parse(text), cluster);
    return cluster;
}

json writtenCluster(const JunctionCluster& cluster)
{
    json j;
    to_json(j, cluster);
    return j;
}

TEST(JunctionTest, EntryWithOnlyAHostTakesTheDefaults)
{
    const auto cluster = readCluster(R"({"junctions":[{"host":{"address":"10.0.0.1","port":7443}}]})");
    ASSERT_EQ(cluster.junctions.size(), 1u);
    const Junction& entry = cluster.junctions[0];
    EXPECT_EQ(entry.host.address, "10.0.0.1");
    EXPECT_EQ(entry.host.port, 7443);
    EXPECT_TRUE(entry.verifyPeer);
    EXPECT_FALSE(entry.allowSelfSignedCertificate);
    EXPECT_EQ(entry.transactionTimeoutMs, 5000);
    EXPECT_FALSE(entry.disableMessageSigning);
    EXPECT_EQ(entry.connectionTimeoutSecs, 5);
    EXPECT_EQ(entry.tcpTxOptions.priority, priVoice);
    EXPECT_EQ(entry.tcpTxOptions.ttl, -1);
    EXPECT_EQ(entry.certificate, "");
    EXPECT_EQ(entry.certificateKey, "");
    EXPECT_TRUE(entry.caCertificates.empty());
    EXPECT_EQ(cluster.connectionStrategy, 0u);
    EXPECT_EQ(cluster.rolloverSecs, 10);
    EXPECT_EQ(cluster.connectionTimeoutSecs, 5);

    // An entry made in code checks its server just as one read from a document does.
    EXPECT_TRUE(Junction().verifyPeer);
}

TEST(JunctionTest, ABadEntryOrABadListLeavesTheListEmptyAndLaterKeysRead)
{
    const char* texts[] = {
        R"({"junctions":[{"host":{"address":"a","port":1}},{"certificate":"x"}],"rolloverSecs":3})",
        R"({"junctions":[{"host":{"address":"a","port":1}},"b"],"rolloverSecs":3})",
        R"({"junctions":{"host":{"address":"a","port":1}},"rolloverSecs":3})",
        R"({"junctions":"a","rolloverSecs":3})",
    };
    for (const char* text : texts)
    {
        const auto cluster = readCluster(text);
        EXPECT_TRUE(cluster.junctions.empty()) << text;
        EXPECT_EQ(cluster.rolloverSecs, 3) << text;
    }

    // A host given as a text is no error; it just leaves the address empty.
    const auto cluster = readCluster(R"({"junctions":[{"host":"10.0.0.1"}],"connectionStrategy":"1"})");
    ASSERT_EQ(cluster.junctions.size(), 1u);
    EXPECT_EQ(cluster.junctions[0].host.address, "");
    EXPECT_EQ(cluster.junctions[0].host.port, 0);
    EXPECT_EQ(cluster.connectionStrategy, 0u);

    Junction entry;
    EXPECT_THROW(from_json(json::parse(R"({"certificate":"x"})"), entry), std::exception);
}

TEST(JunctionTest, ClusterRoundTripsEveryEntry)
{
    const char* text =
        R"({"connectionStrategy":1,"connectionTimeoutSecs":0,"junctions":[)"
        R"({"allowSelfSignedCertificate":true,"caCertificates":["@ca1","@ca2"],"certificate":"@cert",)"
        R"("certificateKey":"@key","connectionTimeoutSecs":9,"disableMessageSigning":true,)"
        R"("host":{"address":"relay.example","port":7443},"tcpTxOptions":{"priority":2,"ttl":64},)"
        R"("transactionTimeoutMs":100,"verifyPeer":false},)"
        R"({"allowSelfSignedCertificate":false,"caCertificates":[],"certificate":"","certificateKey":"",)"
        R"("connectionTimeoutSecs":5,"disableMessageSigning":false,"host":{"address":"::1","port":1},)"
        R"("tcpTxOptions":{"priority":3,"ttl":-1},"transactionTimeoutMs":5000,"verifyPeer":true}],)"
        R"("rolloverSecs":30})";
    const auto cluster = readCluster(text);
    ASSERT_EQ(cluster.junctions.size(), 2u);
    EXPECT_FALSE(cluster.junctions[0].verifyPeer);
    EXPECT_EQ(writtenCluster(cluster).dump(), text);
    EXPECT_EQ(writtenCluster(JunctionCluster()).dump(),
              R"({"connectionStrategy":0,"connectionTimeoutSecs":5,"junctions":[],"rolloverSecs":10})");
}

TEST(JunctionTest, MatchesComparesTheConnectionOnly)
{
    Junction base;
    base.host.address = "relay.example";
    base.host.port = 7443;
    base.certificate = "@cert";
    base.certificateKey = "@key";
    base.caCertificates = {"A", "B"};

    struct Case
    {
        const char* change;
        std::function<void(Junction&)> apply;
        bool matches;
    };
    const Case cases[] = {
        {"nothing", [](Junction&) {}, true},
        {"connection time limit", [](Junction& j) { j.connectionTimeoutSecs = 1; }, true},
        {"tcp options", [](Junction& j) { j.tcpTxOptions.ttl = 9; }, true},
        {"attached object", [](Junction& j) { j.attachedObject = 5; }, true},
        {"CA order",
         [](Junction& j) {
             j.caCertificates = {"B", "A"};
         },
         true},
        {"port", [](Junction& j) { j.host.port = 7444; }, false},
        {"address case", [](Junction& j) { j.host.address = "Relay.example"; }, false},
        {"certificate", [](Junction& j) { j.certificate = "@other"; }, false},
        {"key", [](Junction& j) { j.certificateKey = ""; }, false},
        {"verifyPeer", [](Junction& j) { j.verifyPeer = false; }, false},
        {"self-signed", [](Junction& j) { j.allowSelfSignedCertificate = true; }, false},
        {"CA count", [](Junction& j) { j.caCertificates = {"A"}; }, false},
        {"CA text",
         [](Junction& j) {
             j.caCertificates = {"A", "C"};
         },
         false},
        {"transaction timeout", [](Junction& j) { j.transactionTimeoutMs = 1; }, false},
        {"message signing", [](Junction& j) { j.disableMessageSigning = true; }, false},
    };
    for (const auto& c : cases)
    {
        Junction other = base;
        c.apply(other);
        EXPECT_EQ(base.matches(other), c.matches) << c.change;
        EXPECT_EQ(other.matches(base), c.matches) << c.change;
    }

    // Each text of this list must be in the other's: a duplicate can make the answer one-sided.
    Junction twice = base;
    twice.caCertificates = {"A", "A"};
    Junction both = base;
    both.caCertificates = {"A", "B"};
    EXPECT_TRUE(twice.matches(both));
    EXPECT_FALSE(both.matches(twice));

    Junction emptyA = base, emptyB = base;
    emptyA.caCertificates.clear();
    emptyB.caCertificates.clear();
    EXPECT_TRUE(emptyA.matches(emptyB));
}
} // namespace
