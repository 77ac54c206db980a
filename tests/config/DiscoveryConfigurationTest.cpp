/*
 * Covers the discovery settings: a configuration with five mechanisms, and the TLS, certificate,
 * restriction, advertising and address parts nested in them. The expected texts are assembled from
 * smaller strings, so one nested default is spelled once and reused by each class that contains
 * it. A table first compares defaults and full round trips; later tests look at single members,
 * where the interesting cases are addresses supplied during reading and mistyped values. The last
 * test checks clearing and copying.
 */
#include "config/DiscoveryConfiguration.h"

#include "config/DocumentCases.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace ConfigurationObjects;
using DocumentCases::row;
using nlohmann::json;

namespace {
// These strings are built at start-up in the order they are defined here, so a string must stay
// below the ones it is joined from. Keys are in ascending order and there is no whitespace,
// because the texts are compared character by character with what is written.
const std::string emptyAddress = R"({"address":"","port":0})";
const std::string defaultAdvertising = R"({"alwaysAdvertise":false,"enabled":false,"intervalMs":20000})";
const std::string emptyRestrictions = R"({"elements":[],"elementsType":0,"type":0})";
const std::string emptyCertificate = R"({"certificate":"","key":""})";
const std::string defaultTls = R"({"allowSelfSignedCertificates":false,"caCertificates":[],"issuerRestrictions":)" +
                               emptyRestrictions + R"(,"subjectRestrictions":)" + emptyRestrictions +
                               R"(,"verifyPeers":true})";
const std::string defaultWayfarer = R"({"allowPlainHttp":false,"enabled":false,"interfaceName":"","security":)" +
                                    emptyCertificate + R"(,"tls":)" + defaultTls + "}";
const std::string defaultSsdp = R"({"address":)" + emptyAddress + R"(,"advertising":)" + defaultAdvertising +
                                R"(,"ageTimeoutMs":30000,"enabled":false,"interfaceName":"","searchTerms":[]})";
const std::string defaultSap = R"({"address":)" + emptyAddress +
                               R"(,"advertKey":"{f14da983-c846-4bac-a982-59b88b439336}","advertising":)" +
                               defaultAdvertising + R"(,"ageTimeoutMs":30000,"enabled":false,"interfaceName":""})";
const std::string defaultCistech =
    R"({"address":)" + emptyAddress + R"(,"ageTimeoutMs":30000,"enabled":false,"interfaceName":""})";
const std::string defaultTrellisware =
    R"({"enabled":false,"security":)" + emptyCertificate + R"(,"tls":)" + defaultTls + "}";

const std::string fullRestrictions = R"({"elements":["CN=a","O=b"],"elementsType":2,"type":1})";
// The type 4294967295 lies at the top of the unsigned 32-bit range and has to come back as that
// number, not as -1.
const std::string fullTls =
    R"({"allowSelfSignedCertificates":true,"caCertificates":["pem1","pem2"],"issuerRestrictions":)" + fullRestrictions +
    R"(,"subjectRestrictions":{"elements":[],"elementsType":0,"type":4294967295},"verifyPeers":false})";
const std::string fullAdvertising = R"({"alwaysAdvertise":true,"enabled":true,"intervalMs":5000})";
const std::string fullWayfarer =
    R"({"allowPlainHttp":true,"enabled":true,"interfaceName":"eth0","security":{"certificate":"c","key":"k"},)"
    R"("tls":)" +
    fullTls + "}";
// A negative ageTimeoutMs passes through unchanged; reading doesn't clamp it. The address and port
// have to be usable values, since reading replaces an unusable SSDP or SAP address and the text
// would then not come back the same.
const std::string fullSsdp = R"({"address":{"address":"239.255.255.250","port":1901},"advertising":)" +
                             fullAdvertising +
                             R"(,"ageTimeoutMs":-5,"enabled":true,"interfaceName":"eth1","searchTerms":["a","b"]})";
const std::string fullSap = R"({"address":{"address":"ff02::1","port":9876},"advertKey":"shared","advertising":)" +
                            fullAdvertising + R"(,"ageTimeoutMs":60000,"enabled":true,"interfaceName":"wlan0"})";
const std::string fullCistech =
    R"({"address":{"address":"239.1.1.1","port":4000},"ageTimeoutMs":1,"enabled":true,"interfaceName":"e"})";
const std::string fullTrellisware =
    R"({"enabled":true,"security":{"certificate":"@certstore://radio","key":""},"tls":)" + fullTls + "}";

TEST(DiscoveryConfigurationTest, DefaultsAndRoundTripOfEveryClass)
{
    DocumentCases::expectRows({
        row<DiscoveryConfiguration>(
            "DiscoveryConfiguration",
            R"({"cistech":)" + defaultCistech + R"(,"sap":)" + defaultSap + R"(,"ssdp":)" + defaultSsdp +
                R"(,"trellisware":)" + defaultTrellisware + R"(,"wayfarer":)" + defaultWayfarer + "}",
            R"({"cistech":)" + fullCistech + R"(,"sap":)" + fullSap + R"(,"ssdp":)" + fullSsdp + R"(,"trellisware":)" +
                fullTrellisware + R"(,"wayfarer":)" + fullWayfarer + "}"),
        row<DiscoveryWayfarer>("DiscoveryWayfarer", defaultWayfarer, fullWayfarer),
        row<Tls>("Tls", defaultTls, fullTls),
        row<StringRestrictionList>("StringRestrictionList", emptyRestrictions, fullRestrictions),
        row<DiscoverySsdp>("DiscoverySsdp", defaultSsdp, fullSsdp),
        row<Advertising>("Advertising", defaultAdvertising, fullAdvertising),
        row<DiscoverySap>("DiscoverySap", defaultSap, fullSap),
        row<DiscoveryCistech>("DiscoveryCistech", defaultCistech, fullCistech),
        row<DiscoveryTrellisware>("DiscoveryTrellisware", defaultTrellisware, fullTrellisware),
    });
}

// Reading supplies the SSDP and SAP addresses only for a mechanism whose object is present; writing supplies nothing.
TEST(DiscoveryConfigurationTest, AddressDefaultsAppearOnlyWhenTheMechanismIsPresent)
{
    struct Case
    {
        const char* discovery;
        const char* ssdpAddress;
        int32_t ssdpPort;
        const char* sapAddress;
        int32_t sapPort;
        const char* cistechAddress;
        int32_t cistechPort;
    };
    const Case cases[] = {
        {R"({})", "", 0, "", 0, "", 0},
        {R"({"ssdp":{},"sap":{},"cistech":{}})", "255.255.255.255", 1900, "224.2.127.254", 9875, "", 0},
        {R"({"ssdp":{"address":{"address":"239.255.255.250","port":-1}}})", "239.255.255.250", 1900, "", 0, "", 0},
        {R"({"ssdp":{"address":{"port":5000}},"sap":{"address":{"address":"239.0.0.1"}}})", "255.255.255.255", 5000,
         "239.0.0.1", 9875, "", 0},
        {R"({"ssdp":{"address":"10.0.0.1:5"},"sap":7,"cistech":{"address":{"port":-3}}})", "255.255.255.255", 1900,
         "224.2.127.254", 9875, "", -3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.discovery);
        DiscoveryConfiguration discovery;
        // Reading through a holder object takes the same path as a discovery section inside a
        // larger document.
        getOptional("discovery", discovery, json{{"discovery", json::parse(c.discovery)}});
        EXPECT_EQ(discovery.ssdp.address.address, c.ssdpAddress);
        EXPECT_EQ(discovery.ssdp.address.port, c.ssdpPort);
        EXPECT_EQ(discovery.sap.address.address, c.sapAddress);
        EXPECT_EQ(discovery.sap.address.port, c.sapPort);
        EXPECT_EQ(discovery.cistech.address.address, c.cistechAddress);
        EXPECT_EQ(discovery.cistech.address.port, c.cistechPort);

        const json written = discovery;
        // The first row matters most here: with no mechanism present, the address is written as
        // empty text and port 0, so writing must not slip in the SSDP or SAP defaults.
        EXPECT_EQ(written["ssdp"]["address"], json({{"address", c.ssdpAddress}, {"port", c.ssdpPort}}));
        EXPECT_EQ(written["sap"]["address"], json({{"address", c.sapAddress}, {"port", c.sapPort}}));
    }

    DiscoveryConfiguration discovery;
    // An empty object supplies the address but does not switch the mechanism on; the remaining
    // members keep their ordinary defaults.
    from_json(json::parse(R"({"ssdp":{}})"), discovery);
    EXPECT_FALSE(discovery.ssdp.enabled);
    EXPECT_EQ(discovery.ssdp.ageTimeoutMs, 30000);
    EXPECT_FALSE(discovery.ssdp.advertising.enabled);
    EXPECT_EQ(discovery.ssdp.advertising.intervalMs, 20000);
}

TEST(DiscoveryConfigurationTest, MistypedValuesTakeTheirDefaults)
{
    struct Case
    {
        const char* tls;
        bool verifyPeers;
        size_t caCertificates;
        uint32_t subjectType;
    };
    // A flag accepts only true or false, so 0 leaves verifyPeers at true. One bad element refuses
    // the whole certificate list: ["a",5] gives size 0, not 1. The restriction type follows the
    // number rules: 2.9 becomes 2, -1 wraps to 4294967295, and a boolean gives 0. In the last row
    // the TLS value is text, and the whole part reads as defaults.
    const Case cases[] = {
        {R"({})", true, 0, 0},
        {R"({"verifyPeers":"no"})", true, 0, 0},
        {R"({"verifyPeers":false,"caCertificates":["a","b"]})", false, 2, 0},
        {R"({"verifyPeers":0,"caCertificates":["a",5]})", true, 0, 0},
        {R"({"caCertificates":"a","subjectRestrictions":{"type":true}})", true, 0, 0},
        {R"({"subjectRestrictions":{"type":2.9}})", true, 0, 2},
        {R"({"subjectRestrictions":{"type":-1}})", true, 0, 4294967295u},
        {R"("verify")", true, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.tls);
        DiscoveryWayfarer wayfarer;
        // The interfaceName beside each TLS value shows that a bad nested part doesn't stop the
        // rest of the document from being read. The std::string is needed because two character
        // pointers can't be joined with +.
        from_json(json::parse(std::string(R"({"tls":)") + c.tls + R"(,"interfaceName":"after"})"), wayfarer);
        EXPECT_EQ(wayfarer.tls.verifyPeers, c.verifyPeers);
        EXPECT_EQ(wayfarer.tls.caCertificates.size(), c.caCertificates);
        EXPECT_EQ(static_cast<uint32_t>(wayfarer.tls.subjectRestrictions.type), c.subjectType);
        EXPECT_EQ(wayfarer.interfaceName, "after");
    }

    DiscoverySap sap;
    // A mistyped member falls back alone: the text in intervalMs gives 20000 while `enabled` in
    // the same object is still read. The number 1 is no boolean, so the outer `enabled` stays
    // false.
    from_json(json::parse(R"({"advertising":{"intervalMs":"fast","enabled":true},"ageTimeoutMs":"x","enabled":1})"),
              sap);
    EXPECT_TRUE(sap.advertising.enabled);
    EXPECT_EQ(sap.advertising.intervalMs, 20000);
    EXPECT_EQ(sap.ageTimeoutMs, 30000);
    EXPECT_FALSE(sap.enabled);

    DiscoveryConfiguration discovery;
    // A mechanism given as a number reads as its defaults, which leaves it disabled with peer
    // verification on. The missing key in the other mechanism's security part becomes empty text
    // without affecting the certificate.
    from_json(json::parse(R"({"wayfarer":5,"trellisware":{"enabled":true,"security":{"certificate":"c"}}})"),
              discovery);
    EXPECT_FALSE(discovery.wayfarer.enabled);
    EXPECT_TRUE(discovery.wayfarer.tls.verifyPeers);
    EXPECT_TRUE(discovery.trellisware.enabled);
    EXPECT_EQ(discovery.trellisware.security.certificate, "c");
    EXPECT_EQ(discovery.trellisware.security.key, "");
}

TEST(DiscoveryConfigurationTest, ClearReturnsToDefaultsAndKeepsTheBase)
{
    DiscoveryConfiguration discovery;
    from_json(json::parse(R"({"cistech":)" + fullCistech + R"(,"sap":)" + fullSap + R"(,"ssdp":)" + fullSsdp +
                          R"(,"trellisware":)" + fullTrellisware + R"(,"wayfarer":)" + fullWayfarer + "}"),
              discovery);
    // The attached object belongs to the base, so clear() must leave it alone. The two written
    // forms are equal although one document still has it set, which shows that this class does not
    // write it.
    discovery.attachedObject = 1;
    discovery.clear();
    EXPECT_EQ(json(discovery), json(DiscoveryConfiguration()));
    EXPECT_EQ(discovery.attachedObject, json(1));

    Tls tls = discovery.wayfarer.tls;
    from_json(json::parse(fullTls), tls);
    tls.clear();
    EXPECT_EQ(json(tls).dump(), defaultTls);

    // Copies are whole and independent.
    DiscoveryConfiguration copy;
    from_json(json::parse(R"({"wayfarer":)" + fullWayfarer + "}"), copy);
    discovery = copy;
    // Emptying the list in the source after the assignment would also empty the target if they
    // shared storage; the two entries from the full text must remain.
    copy.wayfarer.tls.caCertificates.clear();
    EXPECT_EQ(discovery.wayfarer.tls.caCertificates.size(), 2u);
    EXPECT_EQ(discovery.wayfarer.security.key, "k");
}
} // namespace
