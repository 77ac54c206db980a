#include "config/NetworkAddress.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace ConfigurationObjects;
using nlohmann::json;

namespace {
TEST(NetworkAddressTest, ReadsAddressAndPortAndResetsWhatIsUnusable)
{
    struct Case
    {
        const char* value;
        const char* address;
        int32_t port;
    };
    const Case cases[] = {
        {R"({"address":"239.1.2.3","port":5000})", "239.1.2.3", 5000},
        {R"({"address":"host.example","port":"5000"})", "host.example", 0},
        {R"({"address":5,"port":7.9})", "", 7},
        {R"({})", "", 0},
        {R"("239.1.2.3:5000")", "", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        NetworkAddress address;
        address.address = "old";
        address.port = 1;
        getOptional("rx", address, json{{"rx", json::parse(c.value)}});
        EXPECT_EQ(address.address, c.address);
        EXPECT_EQ(address.port, c.port);
    }
}

TEST(NetworkAddressTest, AbsentKeyLeavesTheHoldersValue)
{
    NetworkAddress address;
    address.address = "kept";
    getOptional("rx", address, json{{"tx", {{"address", "x"}}}});
    EXPECT_EQ(address.address, "kept");
}

TEST(NetworkAddressTest, WrittenTextReadsBackEqual)
{
    NetworkAddress address;
    address.address = "fe80::1%eth0";
    address.port = 65535;
    const json written = address;
    EXPECT_EQ(written.dump(), R"({"address":"fe80::1%eth0","port":65535})");
    const NetworkAddress back = written.get<NetworkAddress>();
    EXPECT_EQ(back.address, address.address);
    EXPECT_EQ(back.port, address.port);
}

// The holder's in-line read: present, the options reset to priority 3 and the TTL default, then read.
TEST(TxOptionsTest, ReadsPriorityOnlyFromNumbersAndTtlWithItsDefault)
{
    struct Case
    {
        const char* value;
        uint32_t priority;
        int32_t groupTtl; // NetworkTxOptions
        int32_t tcpTtl;   // TcpNetworkTxOptions
    };
    const Case cases[] = {
        {R"({})", 3, 1, -1},
        {R"({"priority":true})", 3, 1, -1},
        {R"({"priority":"1"})", 3, 1, -1},
        {R"({"priority":9,"ttl":"x"})", 9, 1, -1},
        {R"({"priority":2.7,"ttl":64})", 2, 64, 64},
        {R"({"priority":-1})", 4294967295u, 1, -1},
        {R"({"priority":0,"ttl":true})", 0, 1, 1},
        {R"("text")", 3, 1, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        const json holder = {{"txOptions", json::parse(c.value)}};
        NetworkTxOptions group;
        group.priority = priBestEffort;
        group.ttl = 32;
        TcpNetworkTxOptions tcp;
        tcp.priority = priBestEffort;
        tcp.ttl = 32;
        getOptional("txOptions", group, holder);
        getOptional("txOptions", tcp, holder);
        EXPECT_EQ(static_cast<uint32_t>(group.priority), c.priority);
        EXPECT_EQ(group.ttl, c.groupTtl);
        EXPECT_EQ(static_cast<uint32_t>(tcp.priority), c.priority);
        EXPECT_EQ(tcp.ttl, c.tcpTtl);
    }
}

TEST(TxOptionsTest, DefaultsAndWrittenForm)
{
    EXPECT_EQ(json(NetworkTxOptions()).dump(), R"({"priority":3,"ttl":1})");
    EXPECT_EQ(json(TcpNetworkTxOptions()).dump(), R"({"priority":3,"ttl":-1})");

    // A priority outside the enumerators is stored unchanged and written back as its unsigned 32 bits.
    NetworkTxOptions options;
    getOptional("o", options, json::parse(R"({"o":{"priority":-1,"ttl":7}})"));
    const std::string text = json(options).dump();
    EXPECT_EQ(text, R"({"priority":4294967295,"ttl":7})");
    NetworkTxOptions back;
    getOptional("o", back, json{{"o", json::parse(text)}});
    EXPECT_EQ(back.priority, options.priority);
    EXPECT_EQ(back.ttl, 7);
}

TEST(TxOptionsTest, DocumentingLeavesTheFlagAlone)
{
    NetworkTxOptions group;
    TcpNetworkTxOptions tcp;
    group.initForDocumenting();
    tcp.initForDocumenting();
    EXPECT_FALSE(group.isDocumenting());
    EXPECT_FALSE(tcp.isDocumenting());
}
} // namespace
