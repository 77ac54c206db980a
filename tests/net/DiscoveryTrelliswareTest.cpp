// A radio's configuration documents turned into assets.
#include "net/discovery/TrelliswareParser.h"

#include "runtime/TextUtils.h"
#include "support/CapturingLogger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {
using Json = nlohmann::json;

std::string md5Of(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    return Utils::bytesToHexString(digest, length);
}

Json radio(const Json& channels, const char* codec = "GSM-AMR 5.9")
{
    return Json{{"voice_codec", codec}, {"voice_channels", channels}, {"other", 1}};
}

Json channel(const std::string& name, const std::string& key = "0011")
{
    return Json{{"name", name}, {"comsec_key", key}};
}

Json side(bool enable, const std::string& address, int port)
{
    return Json{{"enable", enable}, {"address", address}, {"port", port}};
}

Json gatewayElement(const std::string& address, int port)
{
    return Json{{"ingress", side(true, address, port)}, {"egress", side(true, address, port)}};
}

struct ParserRow
{
    const char* name;
    std::string radio;
    std::string gateway;
    bool parsed;
    std::vector<std::string> names; // asset names in order
    std::vector<const char*> errors;
};

std::vector<ParserRow> parserRows()
{
    const Json twoChannels = Json::array({channel("alpha"), channel("bravo")});
    const Json twoGateways = Json::array({gatewayElement("239.7.7.1", 7001), gatewayElement("239.7.7.2", 7002)});
    Json portsDiffer = twoGateways;
    portsDiffer[0]["egress"]["port"] = 7005;
    Json addressesDiffer = twoGateways;
    addressesDiffer[1]["egress"]["address"] = "239.7.7.9";
    Json disabled = twoGateways;
    disabled[0]["ingress"]["enable"] = false;
    Json portMistyped = twoGateways;
    portMistyped[0]["ingress"]["port"] = "7001";
    const char* const exception = "internalParse some kind of exception";
    const char* const noElements = "internalParse No channels or voice gateway elements found";
    return {
        {"two channels", radio(twoChannels).dump(), twoGateways.dump(), true, {"alpha", "bravo"}, {}},
        {"wrapped in an array",
         Json::array({radio(twoChannels)}).dump(),
         twoGateways.dump(),
         true,
         {"alpha", "bravo"},
         {}},
        {"gateway as an object",
         radio(twoChannels).dump(),
         Json{{"a", gatewayElement("239.7.7.1", 7001)}, {"b", gatewayElement("239.7.7.2", 7002)}}.dump(),
         true,
         {"alpha", "bravo"},
         {}},
        {"objects of one member",
         radio(Json{{"c", channel("solo")}}).dump(),
         Json{{"g", gatewayElement("239.7.7.1", 7001)}}.dump(),
         true,
         {"solo"},
         {}},
        // A bare channel object counts its members as channels, none of which reads as one.
        {"a bare channel object",
         radio(channel("solo")).dump(),
         gatewayElement("239.7.7.1", 7001).dump(),
         false,
         {},
         {"internalParse No channels found", exception}},
        {"another codec",
         radio(twoChannels, "G.711").dump(),
         twoGateways.dump(),
         false,
         {},
         {"internalParse Unsupported voice codec", exception}},
        {"no codec", Json{{"voice_channels", twoChannels}}.dump(), twoGateways.dump(), false, {}, {exception}},
        {"no channels key", Json{{"voice_codec", "GSM-AMR 5.9"}}.dump(), twoGateways.dump(), false, {}, {exception}},
        {"null channels", radio(nullptr).dump(), twoGateways.dump(), false, {}, {noElements, exception}},
        {"null gateway", radio(twoChannels).dump(), "null", false, {}, {noElements, exception}},
        {"empty gateway", radio(twoChannels).dump(), "[]", false, {}, {noElements, exception}},
        {"radio not json", "{oops", twoGateways.dump(), false, {}, {exception}},
        {"gateway not json", radio(twoChannels).dump(), "[", false, {}, {exception}},
        {"no readable channel",
         radio(Json::array({1, Json{{"name", 5}}})).dump(),
         twoGateways.dump(),
         false,
         {},
         {"internalParse No channels found", exception}},
        {"unreadable channel skipped",
         radio(Json::array({Json{{"name", "x"}}, channel("bravo")})).dump(),
         twoGateways.dump(),
         true,
         {"bravo"},
         {}},
        {"ports differ",
         radio(twoChannels).dump(),
         portsDiffer.dump(),
         true,
         {"bravo"},
         {"internalParse ingress and egress ports do not match"}},
        {"addresses differ",
         radio(twoChannels).dump(),
         addressesDiffer.dump(),
         true,
         {"alpha"},
         {"internalParse ingress and egress addresses do not match"}},
        {"ingress disabled",
         radio(twoChannels).dump(),
         disabled.dump(),
         true,
         {"bravo"},
         {"internalParse top-level checks for ingress and egress failed"}},
        {"port mistyped stops that element",
         radio(twoChannels).dump(),
         portMistyped.dump(),
         true,
         {"bravo"},
         {"internalParse top-level checks for ingress and egress failed"}},
        {"more channels than gateway elements",
         radio(twoChannels).dump(),
         Json::array({gatewayElement("239.7.7.1", 7001)}).dump(),
         true,
         {"alpha"},
         {"internalParse top-level checks for ingress and egress failed"}},
        {"empty name",
         radio(Json::array({channel(""), channel("bravo")})).dump(),
         twoGateways.dump(),
         true,
         {"bravo"},
         {"internalParse no channel name"}},
    };
}

TEST(DiscoveryTrelliswareParser, Table)
{
    for (const ParserRow& row : parserRows())
    {
        SCOPED_TRACE(row.name);
        CapturedLog log;
        std::vector<ConfigurationObjects::TalkgroupAsset> assets(3);
        EXPECT_EQ(row.parsed, TrelliswareParser::parseToAssets(assets, row.radio.c_str(), row.gateway.c_str()));
        std::vector<std::string> names;
        for (const auto& asset : assets)
        {
            names.push_back(asset.group.name);
        }
        EXPECT_EQ(row.names, names);
        size_t errors = 0;
        for (const auto& line : log.lines())
        {
            errors += line.level == ILogger::lError ? 1 : 0;
            EXPECT_EQ("TrelliswareParser", line.tag);
        }
        EXPECT_EQ(row.errors.size(), errors);
        for (const char* error : row.errors)
        {
            EXPECT_EQ(1u, log.count(error, ILogger::lError)) << error;
        }
    }
}

TEST(DiscoveryTrelliswareParser, AssetsAndTheirIdsIgnoreTheKey)
{
    const Json gateway = Json::array({gatewayElement("239.7.7.1", 7001)});
    std::vector<ConfigurationObjects::TalkgroupAsset> first;
    std::vector<ConfigurationObjects::TalkgroupAsset> second;
    CapturedLog log;
    ASSERT_TRUE(TrelliswareParser::parseToAssets(first, radio(Json::array({channel("alpha", "AAAA")})).dump().c_str(),
                                                 gateway.dump().c_str()));
    ASSERT_TRUE(TrelliswareParser::parseToAssets(second, radio(Json::array({channel("alpha", "BBBB")})).dump().c_str(),
                                                 gateway.dump().c_str()));
    ASSERT_EQ(1u, first.size());
    ASSERT_EQ(1u, second.size());
    const std::string id = md5Of("alpha|239.7.7.1|7001");
    EXPECT_EQ(id, first[0].group.id);
    EXPECT_EQ(id, second[0].group.id);
    EXPECT_EQ(id, first[0].sourceId);
    const Json group = Json::parse(first[0].group.serialize(-1));
    EXPECT_EQ(1, group["type"]);
    EXPECT_EQ("alpha", group["name"]);
    EXPECT_EQ("com.corvaxa.vocade.wayfarer.trellisware", group["source"]);
    EXPECT_EQ((Json{{"address", "239.7.7.1"}, {"port", 7001}}), group["rx"]);
    EXPECT_EQ((Json{{"address", "239.7.7.1"}, {"port", 7001}}), group["tx"]);
    EXPECT_EQ(12, group["txAudio"]["encoder"]);
    EXPECT_EQ(20, group["txAudio"]["framingMs"]);
    // The key is read, never written anywhere.
    EXPECT_EQ(std::string::npos, first[0].group.serialize(-1).find("AAAA"));
    for (const auto& line : log.lines())
    {
        EXPECT_EQ(std::string::npos, line.message.find("AAAA"));
    }
}

} // namespace
