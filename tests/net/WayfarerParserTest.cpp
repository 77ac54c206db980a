/*
 * Feeds JSON texts to WayfarerParser::parseToAssets and checks the return value, the group ids in
 * order and the source id put on each asset. The return value and the list are separate results: a
 * document with groups but no usable thingInfo id still parses, yet yields no assets. One captured
 * log spans all the rows, and its error count is checked at the end.
 */
#include "net/discovery/WayfarerParser.h"

#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char* const kGroup = R"({"type":1,"id":"g1","rx":{"address":"239.1.1.1","port":5000}})";

TEST(WayfarerParserTest, Documents)
{
    struct Row
    {
        const char* name;
        const char* text;
        bool parsed;
        std::vector<std::string> groupIds;
    };
    const std::string one = std::string(R"({"thingInfo":{"id":"svc"},"talkGroups":[)") + kGroup + "]}";
    const std::string asObject = std::string(R"({"thingInfo":{"id":"svc"},"talkGroups":{"a":)") + kGroup + "}}";
    // Of the five elements only g1 and g2 survive: one has no type, one is a number, and g3 has a
    // text as its type. g2 shows that a group without rx is still accepted.
    const std::string mixed = std::string(R"({"thingInfo":{"id":"svc"},"talkGroups":[)") + kGroup +
                              R"(,{"id":"no-type"},7,{"type":1,"id":"g2"},{"type":"one","id":"g3"}]})";
    const std::string noThing = std::string(R"({"talkGroups":[)") + kGroup + "]}";
    const std::string numericThing = std::string(R"({"thingInfo":{"id":5},"talkGroups":[)") + kGroup + "]}";
    const std::string scalar = R"({"thingInfo":{"id":"svc"},"talkGroups":"g"})";
    // The rows keep c_str() pointers, so the strings above must outlive them unchanged.
    const Row rows[] = {
        {"null", nullptr, false, {}},
        {"empty", "", false, {}},
        {"syntax", "{\"talkGroups\":[", false, {}},
        {"array root", "[]", false, {}},
        {"no talkGroups", R"({"thingInfo":{"id":"svc"}})", false, {}},
        {"null talkGroups", R"({"talkGroups":null})", false, {}},
        {"empty array", R"({"talkGroups":[]})", false, {}},
        {"empty object", R"({"talkGroups":{}})", false, {}},
        {"one group", one.c_str(), true, {"g1"}},
        {"object of groups", asObject.c_str(), true, {"g1"}},
        {"bad elements skipped", mixed.c_str(), true, {"g1", "g2"}},
        {"no thingInfo id", noThing.c_str(), true, {}},
        {"thingInfo id not a text", numericThing.c_str(), true, {}},
        {"scalar talkGroups", scalar.c_str(), true, {}},
    };
    CapturedLog log;
    for (const Row& row : rows)
    {
        // Starts with one default element, which the parser must drop even when it fails;
        // otherwise an extra id would show up in the comparison below.
        std::vector<ConfigurationObjects::TalkgroupAsset> assets(1);
        EXPECT_EQ(row.parsed, WayfarerParser::parseToAssets(assets, row.text)) << row.name;
        std::vector<std::string> ids;
        for (const auto& asset : assets)
        {
            ids.push_back(asset.group.id);
            EXPECT_EQ("svc", asset.sourceId) << row.name;
        }
        EXPECT_EQ(row.groupIds, ids) << row.name;
    }
    // A total over the whole table: a new row that logs this line changes the number.
    EXPECT_EQ(4u, log.count("no talk group elements found", ILogger::lError));
}

} // namespace
