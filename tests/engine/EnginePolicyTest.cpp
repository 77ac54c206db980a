#include "engine/Engine.h"

#include "RecordingSubscribers.h"
#include "media/RtpPayloadManager.h"
#include "net/discovery/DiscoveryManager.h"
#include "security/CertStore.h"
#include "support/CapturingLogger.h"
#include "support/ScratchDirectory.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <utility>

namespace {

namespace fs = std::filesystem;

const char* const kGoodNodeId = "{0a0b0c0d-1111-4222-8333-444455556666}";

// One directory for the whole program, removed when it exits.
const std::string& tempDir()
{
    static const ScratchDirectory dir;
    return dir.path();
}

// A policy with the engine certificate and the fields of a row merged over it.
std::string policyWith(const nlohmann::json& overlay, bool withCertificate = true)
{
    nlohmann::json policy = {{"dataDirectory", tempDir() + "/data"}, {"timelines", {{"enabled", false}}}};
    if (withCertificate)
    {
        policy["security"]["certificate"] = {{"certificate", TestCertificates::pki().leaf.certificatePem},
                                             {"key", TestCertificates::pki().leaf.keyPem}};
    }
    policy.merge_patch(overlay);
    return policy.dump();
}

class EnginePolicyFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        engine.performInitialization();
    }
    void TearDown() override
    {
        engine.stop();
        engine.performCleanup();
    }
    Engine engine;
};

struct PolicyRow
{
    const char* name;
    nlohmann::json overlay;
    std::function<void(const ConfigurationObjects::EnginePolicy&, const Engine&)> check;
    const char* line; // a log line the row must produce, or null
};

TEST_F(EnginePolicyFixture, CorrectionsAndDefaultsTable)
{
    const std::vector<PolicyRow> rows = {
        {"jitterTrimMinusOneBecomesTen",
         {{"networking", {{"rtpProfile", {{"jitterTrimPercentage", -1}}}}}},
         [](const auto& p, const auto&) { EXPECT_EQ(p.networking.rtpProfile.jitterTrimPercentage, 10); },
         "rtpJitterTrimPercentage cannot be less than 0"},
        {"jitterTrimZeroStays",
         {{"networking", {{"rtpProfile", {{"jitterTrimPercentage", 0}}}}}},
         [](const auto& p, const auto&) { EXPECT_EQ(p.networking.rtpProfile.jitterTrimPercentage, 0); },
         nullptr},
        {"jitterMinAndOthers",
         {{"networking",
           {{"rtpProfile",
             {{"jitterMinMs", 5},
              {"jitterMaxFactor", 0},
              {"jitterUnderrunReductionThresholdMs", 10},
              {"jitterUnderrunReductionAger", 0},
              {"latePacketSequenceRange", 0},
              {"latePacketTimestampRangeMs", 20},
              {"inboundProcessorInactivityMs", 10}}}}}},
         [](const auto& p, const auto&) {
             const auto& r = p.networking.rtpProfile;
             EXPECT_EQ(r.jitterMinMs, 20);
             EXPECT_EQ(r.jitterMaxFactor, 1);
             EXPECT_EQ(r.jitterUnderrunReductionThresholdMs, 1500);
             EXPECT_EQ(r.jitterUnderrunReductionAger, 1);
             EXPECT_EQ(r.latePacketSequenceRange, 5);
             EXPECT_EQ(r.latePacketTimestampRangeMs, 20);
             EXPECT_EQ(r.inboundProcessorInactivityMs, 250);
         },
         "rtpProfile.latePacketTimestampRangeMs cannot be less than or equal to 20"},
        {"rejoinFourBecomesFive",
         {{"networking", {{"multicastRejoinSecs", 4}, {"junctionRtTestIntervalMs", 100}}}},
         [](const auto& p, const auto& e) {
             EXPECT_EQ(p.networking.multicastRejoinSecs, 5);
             EXPECT_EQ(p.networking.junctionRtTestIntervalMs, 5000);
             EXPECT_EQ(e.getDiscoveryManager()->getMulticastRejoinSecs(), 5);
         },
         "multicastRejoinSecs cannot be less than 5"},
        {"rateAndChannelsForced",
         {{"audio", {{"internalRate", 48000}, {"internalChannels", 0}}}},
         [](const auto& p, const auto&) {
             EXPECT_EQ(p.audio.internalRate, 16000);
             EXPECT_EQ(p.audio.internalChannels, 2);
         },
         "all audio set to rate of 16Khz stereo"},
        {"monoEight",
         {{"audio", {{"internalRate", 8000}, {"internalChannels", 1}}}},
         [](const auto& p, const auto&) { EXPECT_EQ(p.audio.internalRate, 8000); },
         "all audio set to rate of 8Khz mono"},
        {"defaultsAssigned",
         {{"internals", {{"stickyTidHangSecs", 0}}},
          {"timelines", {{"maxEventAgeSecs", -1}, {"maxEvents", 0}, {"groomingIntervalSecs", 0}}}},
         [](const auto& p, const auto&) {
             EXPECT_EQ(p.internals.stickyTidHangSecs, 10);
             EXPECT_EQ(p.timelines.maxEventAgeSecs, 2592000);
             EXPECT_EQ(p.timelines.maxEvents, 1000);
             EXPECT_EQ(p.timelines.groomingIntervalSecs, 1800);
         },
         "assigning default stickyTidHangSecs to 10 seconds"},
        {"timelineSigningDefaultsToEngineCertificate", nlohmann::json::object(),
         [](const auto& p, const auto&) {
             EXPECT_EQ(p.timelines.security.certificate, p.security.certificate.certificate);
             EXPECT_EQ(p.timelines.security.key, p.security.certificate.key);
         },
         "assigning default certificate for timeline signing"},
        {"databaseMemoryByDefaultAndUnknownType",
         {{"database", {{"type", 7}}}},
         [](const auto&, const auto& e) { EXPECT_EQ(e.getDatabaseName(), ":memory:"); },
         nullptr},
        {"databasePagedMemory",
         {{"database", {{"type", 1}}}},
         [](const auto&, const auto& e) { EXPECT_EQ(e.getDatabaseName(), ":pagedmemory:"); },
         nullptr},
        {"databaseBareFileNameGoesUnderTheDataDirectory",
         {{"database", {{"type", 2}, {"fixedFileName", "x.sqlite"}}}},
         [](const auto&, const auto& e) { EXPECT_EQ(e.getDatabaseName(), tempDir() + "/data/x.sqlite"); },
         nullptr},
        {"databaseDefaultFileName",
         {{"database", {{"type", 2}}}},
         [](const auto&, const auto& e) { EXPECT_EQ(e.getDatabaseName(), tempDir() + "/data/vocade-engine.sqlite"); },
         nullptr},
        {"databasePathUsedUnchanged",
         {{"database", {{"type", 2}, {"fixedFileName", "sub\\x.sqlite"}}}},
         [](const auto&, const auto& e) { EXPECT_EQ(e.getDatabaseName(), "sub\\x.sqlite"); },
         nullptr},
        {"timelinesDisabledKeepTheirRoot",
         {{"timelines", {{"enabled", false}, {"storageRoot", "unchanged"}}}},
         [](const auto& p, const auto&) { EXPECT_EQ(p.timelines.storageRoot, "unchanged"); },
         nullptr},
        {"timelinesEnabledGetARoot",
         {{"timelines", {{"enabled", true}}}},
         [](const auto& p, const auto&) {
             EXPECT_EQ(p.timelines.storageRoot, tempDir() + "/data/timelines");
             EXPECT_TRUE(fs::is_directory(p.timelines.storageRoot));
         },
         "as the timeline persistence root "},
        {"udpStreamingDisabledKeepsBadValues",
         {{"networking", {{"jwUdpStreaming", {{"enabled", false}, {"port", -5}}}}}},
         [](const auto& p, const auto&) { EXPECT_EQ(p.networking.jwUdpStreaming.port, -5); },
         nullptr},
        {"udpStreamingEnabledCorrected",
         {{"networking",
           {{"jwUdpStreaming", {{"enabled", true}, {"port", -5}, {"keepaliveIntervalSecs", 61}, {"ttl", 0}}}}}},
         [](const auto& p, const auto&) {
             EXPECT_EQ(p.networking.jwUdpStreaming.port, 0);
             EXPECT_EQ(p.networking.jwUdpStreaming.keepaliveIntervalSecs, 10);
             EXPECT_EQ(p.networking.jwUdpStreaming.ttl, 64);
         },
         "invalid kepalive time for UDP streaming, defaulted to 10"},
        {"udpStreamingKeepaliveFourAndTtl256",
         {{"networking", {{"jwUdpStreaming", {{"enabled", true}, {"keepaliveIntervalSecs", 4}, {"ttl", 256}}}}}},
         [](const auto& p, const auto&) {
             EXPECT_EQ(p.networking.jwUdpStreaming.keepaliveIntervalSecs, 10);
             EXPECT_EQ(p.networking.jwUdpStreaming.ttl, 64);
         },
         nullptr},
        {"defaultPayloadMapWhenEmpty", nlohmann::json::object(),
         [](const auto& p, const auto& e) {
             EXPECT_EQ(p.rtpMap.size(), 42u);
             auto* map = const_cast<Engine&>(e).getRtpPayloadManager();
             EXPECT_EQ(map->determineKey(ConfigurationObjects::TxAudio::ctOpus16000, ""), 19u);
             EXPECT_EQ(map->keyOfPayloadType(122), 13u);
         },
         nullptr},
        {"ownPayloadMapKept",
         {{"rtpMap", {{{"vocadeType", 5}, {"rtpPayloadType", 96}, {"name", "ctPcm"}}}}},
         [](const auto& p, const auto& e) {
             EXPECT_EQ(p.rtpMap.size(), 1u);
             EXPECT_EQ(const_cast<Engine&>(e).getRtpPayloadManager()->keyOfPayloadType(96), 1u);
         },
         nullptr},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        CapturedLog log;
        ASSERT_TRUE(engine.setPolicy(policyWith(row.overlay).c_str()));
        row.check(engine.getPolicy(), engine);
        if (row.line != nullptr)
        {
            EXPECT_TRUE(log.contains(row.line)) << row.line;
        }
    }
}

TEST_F(EnginePolicyFixture, RefusedPolicies)
{
    CapturedLog log;
    EXPECT_FALSE(engine.setPolicy("not json"));
    EXPECT_TRUE(log.contains("setPolicy failed to deserialize!", ILogger::lFatal));
    EXPECT_FALSE(engine.setPolicy(nullptr));
    // A certificate without a key and no store: refused.
    nlohmann::json certificateOnly = {{"security", {{"certificate", {{"certificate", "pem"}}}}}};
    EXPECT_FALSE(engine.setPolicy(policyWith(certificateOnly, false).c_str()));
    EXPECT_TRUE(log.contains("no default security certificate and/or key provided", ILogger::lFatal));
}

// An engine certificate or key that cannot be read or parsed, or a key of another pair, refuses the policy with a
// fatal line that says which and why, naming a file but never quoting a key.
TEST_F(EnginePolicyFixture, UnusableCertificateOrKey)
{
    const auto& pki = TestCertificates::pki();
    const auto write = [](const std::string& name, const std::string& text) {
        const std::string path = tempDir() + "/" + name;
        FILE* file = std::fopen(path.c_str(), "w");
        EXPECT_NE(file, nullptr);
        if (file != nullptr)
        {
            std::fputs(text.c_str(), file);
            std::fclose(file);
        }
        return path;
    };
    const std::string certFile = write("engine-cert.pem", pki.leaf.certificatePem);
    const std::string keyFile = write("engine-key.pem", pki.leaf.keyPem);
    const std::string badKeyFile =
        write("bad-key.pem", "-----BEGIN PRIVATE KEY-----\nSECRETBODY\n-----END PRIVATE KEY-----\n");
    const std::string missing = tempDir() + "/no-such-cert.pem";
    struct Row
    {
        const char* name;
        std::string certificate;
        std::string key;
        const char* because; // what the fatal line says, or null for a pair that is accepted
    };
    const Row rows[] = {
        {"missing file", "@file://" + missing, pki.leaf.keyPem,
         "the certificate (file '{missing}') cannot be opened: No such file or directory"},
        {"unparsable certificate", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n",
         pki.leaf.keyPem, "the certificate (inline text) does not parse: PEM_read_bio_X509() failed"},
        {"unparsable key", "@file://" + certFile, "@file://" + badKeyFile,
         "the private key (file '{badKey}') does not parse: PEM_read_bio_PrivateKey() failed"},
        {"mismatched pair", pki.leaf.certificatePem, pki.other.keyPem,
         "the private key (inline text) does not belong to the certificate (inline text): X509_check_private_key() "
         "failed"},
        {"good pair", "@file://" + certFile, "@file://" + keyFile, nullptr},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        CapturedLog log;
        const nlohmann::json pair = {
            {"security", {{"certificate", {{"certificate", row.certificate}, {"key", row.key}}}}}};
        EXPECT_EQ(engine.setPolicy(policyWith(pair, false).c_str()), row.because == nullptr);
        if (row.because == nullptr)
        {
            EXPECT_FALSE(log.contains("unusable engine security certificate and key"));
            continue;
        }
        std::string because = row.because;
        for (const auto& [name, path] :
             {std::pair<std::string, std::string>{"{missing}", missing}, {"{badKey}", badKeyFile}})
        {
            const size_t at = because.find(name);
            if (at != std::string::npos)
            {
                because.replace(at, name.size(), path);
            }
        }
        EXPECT_TRUE(log.contains("unusable engine security certificate and key: " + because, ILogger::lFatal));
        for (const auto& line : log.lines())
        {
            EXPECT_EQ(line.message.find("SECRETBODY"), std::string::npos) << line.message;
            EXPECT_EQ(line.message.find(pki.leaf.keyPem.substr(40, 40)), std::string::npos) << line.message;
            EXPECT_EQ(line.message.find(pki.other.keyPem.substr(40, 40)), std::string::npos) << line.message;
        }
    }
}

TEST_F(EnginePolicyFixture, CertificateStoreDefaults)
{
    CertStore store;
    const std::string file = tempDir() + "/defaults.certstore";
    ASSERT_TRUE(store.create(file.c_str(), ""));
    const auto& pki = TestCertificates::pki();
    ASSERT_TRUE(store.putElementsFromPem("engine-cert", pki.leaf.certificatePem.c_str(), pki.leaf.keyPem.c_str(),
                                         "x-enginedefault"));
    ASSERT_TRUE(store.putElementsFromPem("ca-cert", pki.ca.certificatePem.c_str(), "", "-cadefault"));
    engine.setCertStore(&store);

    CapturedLog log;
    ASSERT_TRUE(engine.setPolicy(policyWith(nlohmann::json::object(), false).c_str()));
    const auto& p = engine.getPolicy();
    EXPECT_EQ(p.security.certificate.certificate, "@certstore://engine-cert");
    EXPECT_EQ(p.security.certificate.key, "@certstore://engine-cert");
    EXPECT_EQ(p.timelines.security.certificate, "@certstore://engine-cert");
    ASSERT_EQ(p.security.caCertificates.size(), 1u);
    EXPECT_EQ(p.security.caCertificates[0], "@certstore://ca-cert");
    EXPECT_TRUE(log.contains("using certstore -enginedefault 'engine-cert'"));
    EXPECT_TRUE(log.contains("using certstore -cadefault 'ca-cert'"));

    // A policy with its own certificate, key and CA list does not consult the store.
    nlohmann::json own = {{"security", {{"caCertificates", {pki.ca.certificatePem}}}}};
    ASSERT_TRUE(engine.setPolicy(policyWith(own).c_str()));
    EXPECT_EQ(engine.getPolicy().security.certificate.certificate, pki.leaf.certificatePem);
    ASSERT_EQ(engine.getPolicy().security.caCertificates.size(), 1u);
    EXPECT_EQ(engine.getPolicy().security.caCertificates[0], pki.ca.certificatePem);
    engine.setCertStore(nullptr);
}

TEST_F(EnginePolicyFixture, IdentityDecidesTheNodeIdSeenInTheDataDirectory)
{
    struct Row
    {
        const char* name;
        const char* identity;
        bool keepsRandomId;
        const char* errorLine;
    };
    const Row rows[] = {
        {"notJson", "not json", true, "invalid user identity json configuration"},
        {"notAGuid", R"({"nodeId":"node-7"})", true, "invalid user identity nodeId - not a GUID - resetting to"},
        {"noNodeId", R"({"displayName":"x"})", true, nullptr},
        {"validGuid", R"({"nodeId":"{0a0b0c0d-1111-4222-8333-444455556666}"})", false, nullptr},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        Engine fresh;
        fresh.performInitialization();
        const std::string randomId = fresh.getIdentity().nodeId;
        CapturedLog log;
        fresh.setUserIdentity(row.identity);
        const std::string expected = row.keepsRandomId ? randomId : std::string(kGoodNodeId);
        EXPECT_EQ(fresh.getIdentity().nodeId, expected);
        EXPECT_EQ(fresh.getDiscoveryManager()->getAdvertisedNodeId(), expected);
        if (row.errorLine != nullptr)
        {
            EXPECT_TRUE(log.contains(row.errorLine, ILogger::lError));
        }
        else
        {
            EXPECT_EQ(log.count("invalid user identity", ILogger::lError), 0u);
        }
        nlohmann::json overlay = {{"dataDirectory", tempDir() + "/${node_id}/x/${node_id}"}};
        ASSERT_TRUE(fresh.setPolicy(policyWith(overlay).c_str()));
        EXPECT_EQ(fresh.getPolicy().dataDirectory, tempDir() + "/" + expected + "/x/" + expected);
        EXPECT_TRUE(fs::is_directory(fresh.getPolicy().dataDirectory));
        fresh.stop();
        fresh.performCleanup();
    }
}

TEST_F(EnginePolicyFixture, EnvironmentPlaceholdersInTheDataDirectory)
{
    setenv("VOCADE_TEST_DATA_ROOT", tempDir().c_str(), 1);
    ASSERT_TRUE(engine.setPolicy(policyWith({{"dataDirectory", "$@{VOCADE_TEST_DATA_ROOT}/env"}}).c_str()));
    EXPECT_EQ(engine.getPolicy().dataDirectory, tempDir() + "/env");
    unsetenv("VOCADE_TEST_DATA_ROOT");
}

TEST_F(EnginePolicyFixture, LifecycleEdges)
{
    ASSERT_TRUE(engine.setPolicy(policyWith(nlohmann::json::object()).c_str()));
    EXPECT_TRUE(engine.start());
    EXPECT_TRUE(engine.isStarted());
    EXPECT_TRUE(engine.start()); // a second start changes nothing
    engine.setMissionId(nullptr);
    EXPECT_EQ(engine.getMissionId(), "{00000000-0000-0000-0000-000000000000}");
    engine.setMissionId("m-1");
    EXPECT_EQ(engine.getMissionId(), "m-1");
    engine.stop();
    EXPECT_FALSE(engine.isStarted());
    // Stopped: the queue is closed, so a waited call returns without storing.
    engine.setMissionId("m-2");
    EXPECT_EQ(engine.getMissionId(), "m-1");
    // Restart: the queue opens again.
    EXPECT_TRUE(engine.start());
    engine.setMissionId("m-3");
    EXPECT_EQ(engine.getMissionId(), "m-3");
}

TEST_F(EnginePolicyFixture, StopBeforeStartClosesTheQueue)
{
    engine.stop();
    engine.setMissionId("never");
    EXPECT_EQ(engine.getMissionId(), "");
}

TEST_F(EnginePolicyFixture, PlatformNoticesNeverEndTheProcess)
{
    CapturedLog log;
    engine.platformNotifyChanges("[]");
    engine.platformNotifyChanges("{}");
    engine.platformNotifyChanges("not json at all");
    engine.platformNotifyChanges(R"(["SOMETHING_ELSE", 5, null, {"a":1}])");
    engine.platformNotifyChanges(nullptr);
    ASSERT_TRUE(engine.getTaskExecutor()->submitAndWait("drain", [] {}));
    EXPECT_EQ(log.count("platformNotifyChanges was not passed an array", ILogger::lError), 1u);
    EXPECT_TRUE(log.contains("platformNotifyChanges 'SOMETHING_ELSE'", ILogger::lDebug));
}

TEST_F(EnginePolicyFixture, PooledPackets)
{
    IPooledPacket* rtp = engine.allocatePooledPacket(IPooledPacket::pptRtpPacket);
    IPooledPacket* blob = engine.allocatePooledPacket(IPooledPacket::pptBlobPacket);
    ASSERT_NE(rtp, nullptr);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(engine.allocatePooledPacket(static_cast<IPooledPacket::PooledPacketType_t>(2)), nullptr);
    rtp->release();
    blob->release();
    const uint8_t bytes[] = {1, 2, 3};
    ReferencedBuffer* buffer = engine.allocateInboundReferencedBuffer(bytes, 3);
    ASSERT_NE(buffer, nullptr);
    buffer->__release_a_reference();
}

} // namespace
