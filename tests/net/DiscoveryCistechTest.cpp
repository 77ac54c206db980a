// Cistech channel announcements turned into assets.
#include "net/discovery/CistechReader.h"

#include "DiscoveryTestSupport.h"
#include "config/Document.h"
#include "net/discovery/DiscoveryManager.h"
#include "runtime/TextUtils.h"
#include "support/CapturingLogger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {
using Bytes = std::vector<uint8_t>;

// An announcement laid out as gateways send it: mDNS header, the record name, then the tokens.
Bytes announcement(const std::string& name, const std::string& address, const std::string& port)
{
    // Offsets matter to the rejection rows: 12 header bytes, a length byte at 12, then the 20-byte
    // record name, which ends at offset 33. Zeros fill up to 46, where the tokens begin.
    Bytes d(12, 0);
    // Length of the label "gv1"; the later labels carry their lengths 5, 4 and 5 inside the record
    // string.
    d.push_back(3);
    const std::string record = std::string("gv1") + '\x05' + "_roip" + '\x04' + "_tcp" + '\x05' + "local";
    d.insert(d.end(), record.begin(), record.end());
    d.resize(46, 0);
    // Each token has a different end: a zero byte after the name, a quote after the address, and
    // the end of the datagram after the port. Appending '\0' as a char keeps it in the
    // std::string.
    const std::string tokens = name + '\0' + address + '"' + port;
    d.insert(d.end(), tokens.begin(), tokens.end());
    return d;
}

// Recomputes an asset's identity independently of the manager, as the hex digest of the text.
std::string md5Of(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    return Utils::bytesToHexString(digest, length);
}

std::vector<uint8_t> ipv6SourceArea(const char* address)
{
    std::vector<uint8_t> area(128, 0);
    sockaddr_in6 source{};
    source.sin6_family = AF_INET6;
    source.sin6_port = htons(5353);
    ::inet_pton(AF_INET6, address, &source.sin6_addr);
    // Copied to the start of a larger zeroed area, the form in which the reader takes the sender's
    // address. memcpy avoids relying on the vector's alignment for sockaddr_in6.
    std::memcpy(area.data(), &source, sizeof(source));
    return area;
}

class DiscoveryCistechTest : public DiscoveryManagerFixture
{
protected:
    void SetUp() override
    {
        DiscoveryManagerFixture::SetUp();
        ConfigurationObjects::DiscoveryConfiguration configuration;
        // The 30000 ms age limit is what the ageing tests below count against. The manager is
        // configured but not started, so no socket is opened and datagrams are handed to it
        // directly.
        from_json(nlohmann::json::parse(R"({"cistech":{"enabled":true,"interfaceName":"lo","ageTimeoutMs":30000}})"),
                  configuration);
        onQueue([&] { ASSERT_TRUE(manager->configure(&configuration)); });
    }
    void hear(const Bytes& datagram, const std::vector<uint8_t>& area)
    {
        onQueue([&] {
            // An empty area is passed as a null pointer with size 0, which is how the "no source
            // area" row reaches the reader.
            manager->readCistech(datagram.data(), datagram.size(), area.empty() ? nullptr : area.data(), area.size());
        });
    }
    void hear(const Bytes& datagram, const char* sender = "10.1.2.3")
    {
        hear(datagram, sourceAreaOf(sender, 5353));
    }
};

TEST_F(DiscoveryCistechTest, AnAnnouncementBecomesAnAsset)
{
    hear(announcement("Channel 5", "239.5.5.5", "7000"));
    const auto events = listener.events();
    ASSERT_EQ(1u, events.size());
    // The sender's address is part of the identity, so one channel announced by two gateways gives
    // two assets.
    const std::string identity = md5Of("Channel 5|239.5.5.5|7000@10.1.2.3");
    EXPECT_EQ("discovered", events[0].kind);
    EXPECT_EQ(identity, events[0].id);
    const auto group = nlohmann::json::parse(events[0].json);
    EXPECT_EQ(1, group["type"]);
    EXPECT_EQ(identity, group["id"]);
    EXPECT_EQ("Channel 5", group["name"]);
    EXPECT_EQ("com.corvaxa.vocade.wayfarer.cistech", group["source"]);
    const auto address = nlohmann::json{{"address", "239.5.5.5"}, {"port", 7000}};
    EXPECT_EQ(address, group["rx"]);
    EXPECT_EQ(address, group["tx"]);
    // The presence port is the announced port plus one, 7000 giving 7001. That is why 65535 is
    // refused below while 65534 still passes.
    EXPECT_EQ((nlohmann::json{{"address", "239.5.5.5"}, {"port", 7001}}), group["rtcpPresenceRx"]);
    EXPECT_EQ(1, group["txAudio"]["encoder"]);
    EXPECT_EQ(20, group["txAudio"]["framingMs"]);
    EXPECT_TRUE(log.contains("packet receiver processing cistech packet", ILogger::lDebug));
}

TEST_F(DiscoveryCistechTest, UnusableAnnouncementsAreDropped)
{
    struct Row
    {
        const char* name;
        Bytes datagram;
        std::vector<uint8_t> area;
        const char* line;
        int level;
    };
    const Bytes good = announcement("Chan", "239.5.5.5", "7000");
    Bytes changed = good;
    // Byte 20 is the 'i' of "_roip"; flipping this bit makes it 'I', so the signature match must
    // respect case.
    changed[20] ^= 0x20;
    const std::vector<uint8_t> v4 = sourceAreaOf("10.1.2.3", 5353);
    const char* const noSignature = "packet does not contain cistech gv1 signature";
    const char* const unusable = "cistech announcement does not name a usable channel, address and port";
    // The first rows walk along the layout: 33 bytes hold the whole record name and are still too
    // short for the signature check, while 40 bytes pass it but have no tokens. Cutting 5 bytes
    // from the end removes the quote and "7000", leaving two tokens.
    const Row rows[] = {
        {"33 bytes", Bytes(good.begin(), good.begin() + 33), v4, noSignature, ILogger::lDebug},
        {"byte 20 changed", changed, v4, noSignature, ILogger::lDebug},
        {"40 bytes", Bytes(good.begin(), good.begin() + 40), v4, unusable, ILogger::lDebug},
        {"64-character token", announcement(std::string(64, 'n'), "239.5.5.5", "7000"), v4, unusable, ILogger::lDebug},
        {"host name", announcement("Chan", "gateway.local", "7000"), v4, unusable, ILogger::lDebug},
        {"port 0", announcement("Chan", "239.5.5.5", "0"), v4, unusable, ILogger::lDebug},
        {"port 65535", announcement("Chan", "239.5.5.5", "65535"), v4, unusable, ILogger::lDebug},
        {"two tokens", Bytes(good.begin(), good.end() - 5), v4, unusable, ILogger::lDebug},
        {"no source area", good, {}, "no source ip address information", ILogger::lError},
        {"short source area", good, std::vector<uint8_t>(v4.begin(), v4.begin() + 16),
         "no source ip address information", ILogger::lError},
        {"another family", good, ipv6SourceArea("fe80::1"), "source ip address could not be determined",
         ILogger::lError},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Clearing per row makes the count of exactly one line belong to this row alone.
        log.clear();
        hear(row.datagram, row.area);
        EXPECT_EQ(0u, listener.events().size());
        EXPECT_EQ(1u, log.count(row.line, row.level));
    }
    EXPECT_EQ(0u, manager->getCounts().assets);

    // The longest token and the highest port still pass; an IPv4-mapped source gives its IPv4 address.
    hear(announcement(std::string(63, 'n'), "239.5.5.5", "65534"), ipv6SourceArea("::ffff:10.9.8.7"));
    ASSERT_EQ(1u, listener.count("discovered"));
    EXPECT_EQ(md5Of(std::string(63, 'n') + "|239.5.5.5|65534@10.9.8.7"), listener.events()[0].id);
}

TEST_F(DiscoveryCistechTest, RepeatsKeepTheAssetAndSilenceRemovesIt)
{
    const Bytes chan = announcement("Chan", "239.5.5.5", "7000");
    hear(chan);
    housekeepAfter(20000);
    hear(chan);
    EXPECT_EQ(1u, listener.count("rediscovered"));
    // The same channel from another gateway is another asset.
    hear(chan, "10.1.2.4");
    EXPECT_EQ(2u, listener.count("discovered"));
    EXPECT_EQ(2u, manager->getCounts().assets);

    // Both assets were last heard at 20 s, so this housekeeping sees an age of 29 s and keeps
    // them. One more second makes it 30 s, and reaching the limit is enough to be removed.
    housekeepAfter(29000);
    EXPECT_EQ(0u, listener.count("undiscovered"));
    housekeepAfter(1000);
    EXPECT_EQ(2u, listener.count("undiscovered"));
    EXPECT_EQ(0u, manager->getCounts().assets);
}

TEST_F(DiscoveryCistechTest, AFloodOfNamesStopsAtTheAssetCap)
{
    onQueue([this] {
        const std::vector<uint8_t> area = sourceAreaOf("10.1.2.3", 5353);
        for (int i = 0; i < 10000; ++i)
        {
            const Bytes datagram = announcement("flood" + std::to_string(i), "239.5.5.5", "7000");
            manager->readCistech(datagram.data(), datagram.size(), area.data(), area.size());
        }
    });
    // Reaching the cap refuses new names without evicting old ones, so "discovered" events and
    // held assets agree. The thousands of refusals share one warning.
    EXPECT_EQ(DiscoveryManager::kMaxAssets, manager->getCounts().assets);
    EXPECT_EQ(DiscoveryManager::kMaxAssets, listener.count("discovered"));
    EXPECT_EQ(1u, log.count("discovered assets are at their limit", ILogger::lWarning));
}

// A crowd of assets that age out together leaves a few each second, each second's in one line; one heard
// again before its turn stays.
TEST_F(DiscoveryCistechTest, AssetsAgingOutTogetherLeaveAFewEachSecondInOneLine)
{
    const std::vector<uint8_t> area = sourceAreaOf("10.1.2.3", 5353);
    auto hearChannel = [&](size_t i) {
        const Bytes datagram = announcement("c" + std::to_string(i), "239.5.5.5", "7000");
        manager->readCistech(datagram.data(), datagram.size(), area.data(), area.size());
    };
    onQueue([&] {
        for (size_t i = 0; i < DiscoveryManager::kMaxAssets; ++i)
        {
            hearChannel(i);
        }
    });
    ASSERT_EQ(DiscoveryManager::kMaxAssets, manager->getCounts().assets);
    log.clear();
    housekeepAfter(30000);
    EXPECT_EQ(DiscoveryManager::kMaxDeparturesPerSecond, listener.count("undiscovered"));
    EXPECT_EQ(1u, log.count("has disappeared", ILogger::lWarning));
    // One named asset, 19 more with it and 236 waiting make 256, the full map; a second's share is
    // thus 20.
    EXPECT_EQ(1u, log.count("and 19 more with it; 236 more in the next seconds", ILogger::lWarning));
    // Nothing more within the same second.
    onQueue([this] { manager->reportDepartedAssets(); });
    // The clock has not moved, so a repeated call must not open another share.
    EXPECT_EQ(DiscoveryManager::kMaxDeparturesPerSecond, listener.count("undiscovered"));

    // One still waiting for its turn is heard again: it stays.
    size_t kept = DiscoveryManager::kMaxAssets;
    // Finds the first asset whose departure was not reported yet; kMaxAssets serves as "none
    // found" and also ends the loop.
    for (size_t i = 0; i < DiscoveryManager::kMaxAssets && kept == DiscoveryManager::kMaxAssets; ++i)
    {
        if (listener.count("undiscovered", md5Of("c" + std::to_string(i) + "|239.5.5.5|7000@10.1.2.3")) == 0)
        {
            kept = i;
        }
    }
    onQueue([&] { hearChannel(kept); });

    // Counts departure lines, starting with the one already logged. With 255 to leave and 20 gone,
    // the other 235 need 12 more full shares, so 13 in all.
    size_t seconds = 1;
    for (size_t before = listener.count("undiscovered"); manager->getCounts().assets > 1; ++seconds)
    {
        clock.nowMs += 1000;
        onQueue([this] { manager->reportDepartedAssets(); });
        const size_t now = listener.count("undiscovered");
        // Demands progress each second; without it a stuck queue of departures would keep the loop
        // running forever.
        ASSERT_GT(now, before);
        EXPECT_LE(now - before, DiscoveryManager::kMaxDeparturesPerSecond);
        before = now;
    }
    EXPECT_EQ(DiscoveryManager::kMaxAssets - 1, listener.count("undiscovered"));
    EXPECT_EQ(0u, listener.count("undiscovered", md5Of("c" + std::to_string(kept) + "|239.5.5.5|7000@10.1.2.3")));
    EXPECT_EQ(seconds, log.count("has disappeared", ILogger::lWarning));
}

} // namespace
