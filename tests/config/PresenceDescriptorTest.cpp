#include "config/PresenceDescriptor.h"

#include <gtest/gtest.h>

#include <string>

using namespace ConfigurationObjects;

namespace {
const std::string freshText = R"({"announceOnReceive":false,"comment":"","connectivity":null,"custom":"",)"
                              R"("disposition":0,"groupAliases":[],"identity":{"avatar":"","displayName":"",)"
                              R"("nodeId":"","userId":""},"location":null,"nextUpdate":0,"power":null,"ts":0})";

TEST(PresenceDescriptorTest, ClearedDescriptorWritesElevenKeysWithNullParts)
{
    PresenceDescriptor descriptor;
    descriptor.initForDocumenting();
    descriptor.clear();
    EXPECT_EQ(descriptor.serialize(-1), freshText);

    descriptor.self = true;
    EXPECT_EQ(descriptor.serialize(-1), R"({"announceOnReceive":false,"comment":"","connectivity":null,"custom":"",)"
                                        R"("disposition":0,"groupAliases":[],"identity":{"avatar":"","displayName":"",)"
                                        R"("nodeId":"","userId":""},"location":null,"nextUpdate":0,"power":null,)"
                                        R"("self":true,"ts":0})");
}

TEST(PresenceDescriptorTest, UnusableTextKeepsThePreviousContents)
{
    PresenceDescriptor descriptor;
    descriptor.comment = "kept";
    for (const char* text : {"", "{", "{} x"})
        EXPECT_FALSE(descriptor.deserialize(text)) << text;
    EXPECT_FALSE(descriptor.deserialize(nullptr));
    EXPECT_EQ(descriptor.comment, "kept");

    for (const char* text : {"[]", "42", "null"})
    {
        descriptor.comment = "gone";
        EXPECT_TRUE(descriptor.deserialize(text)) << text;
        EXPECT_EQ(descriptor.serialize(-1), freshText) << text;
    }
}

// Each part is null until it carries something; a null part reads back as unset.
TEST(PresenceDescriptorTest, NullRulesOfLocationConnectivityAndPower)
{
    struct Case
    {
        const char* input;  // the members of the descriptor read
        const char* member; // the key looked at in the written text
        const char* written;
    };
    const Case cases[] = {
        {R"("location":{"latitude":1.5})", "location", "null"},
        {R"("location":{"longitude":2})", "location", "null"},
        {R"("location":{"latitude":1.5,"longitude":2})", "location", R"({"latitude":1.5,"longitude":2.0})"},
        {R"("location":{"latitude":-999.999,"longitude":2})", "location", "null"},
        {R"("location":{"ts":9,"latitude":1,"longitude":2,"altitude":3,"direction":4,"speed":-999.999})", "location",
         R"({"altitude":3.0,"direction":4.0,"latitude":1.0,"longitude":2.0,"ts":9})"},
        {R"("location":{"latitude":true,"longitude":2})", "location", "null"},
        {R"("location":"here")", "location", "null"},
        {R"("connectivity":{"type":0,"strength":5})", "connectivity", "null"},
        {R"("connectivity":{"type":1})", "connectivity", R"({"rating":0,"strength":0,"type":1})"},
        {R"("connectivity":[1,2,3])", "connectivity", "null"},
        {R"("power":{"source":1,"state":1,"level":0})", "power", "null"},
        {R"("power":{"source":1,"state":2,"level":3})", "power", R"({"level":3,"source":1,"state":2})"},
        {R"("power":{"source":1,"state":2,"level":"3"})", "power", "null"},
    };
    for (const auto& c : cases)
    {
        const std::string text = std::string("{") + c.input + R"(,"custom":"after"})";
        PresenceDescriptor descriptor;
        ASSERT_TRUE(descriptor.deserialize(text.c_str())) << text;
        EXPECT_EQ(descriptor.custom, "after") << text;
        const auto written = nlohmann::json::parse(descriptor.serialize(-1));
        EXPECT_EQ(written.at(c.member).dump(), c.written) << text;

        PresenceDescriptor back;
        ASSERT_TRUE(back.deserialize(descriptor.serialize(-1).c_str()));
        EXPECT_EQ(back.serialize(-1), descriptor.serialize(-1)) << text;
    }
}

TEST(PresenceDescriptorTest, LocationReadStopsAtAMissingLongitude)
{
    PresenceDescriptor descriptor;
    ASSERT_TRUE(descriptor.deserialize(R"({"location":{"ts":5,"latitude":12,"altitude":3,"speed":4}})"));
    EXPECT_EQ(descriptor.location.ts, 5u);
    EXPECT_EQ(descriptor.location.latitude, 12.0);
    EXPECT_EQ(descriptor.location.longitude, Location::INVALID_VALUE);
    EXPECT_EQ(descriptor.location.altitude, Location::INVALID_VALUE);
    EXPECT_EQ(descriptor.location.speed, Location::INVALID_VALUE);
}

TEST(PresenceDescriptorTest, GroupAliasesReadElementByElement)
{
    PresenceDescriptor descriptor;
    ASSERT_TRUE(descriptor.deserialize(R"({"groupAliases":[{"groupId":"a","status":70000},7],"comment":"c"})"));
    ASSERT_EQ(descriptor.groupAliases.size(), 2u);
    EXPECT_EQ(descriptor.groupAliases[0].groupId, "a");
    EXPECT_EQ(descriptor.groupAliases[0].alias, "");
    EXPECT_EQ(descriptor.groupAliases[0].status, 4464);
    EXPECT_EQ(descriptor.groupAliases[1].groupId, "");
    EXPECT_EQ(descriptor.groupAliases[1].status, 0);

    ASSERT_TRUE(descriptor.deserialize(R"({"groupAliases":{},"comment":"c"})"));
    EXPECT_TRUE(descriptor.groupAliases.empty());
    EXPECT_EQ(descriptor.comment, "c");
}

TEST(PresenceDescriptorTest, ExampleDescriptorRoundTrips)
{
    PresenceDescriptor example;
    example.initForDocumenting();
    EXPECT_FALSE(example.isDocumenting());
    example.nextUpdate = 4000000000u;
    example.identity.nodeId = "{aaaa}";
    example.identity.displayName = "Zoë";
    example.power.source = -1;
    example.power.state = 2;
    example.power.level = 99;
    const std::string text = example.serialize(-1);
    EXPECT_EQ(text, R"({"announceOnReceive":true,"comment":"This is a comment",)"
                    R"("connectivity":{"rating":3,"strength":2,"type":1},"custom":"{}","disposition":123,)"
                    R"("groupAliases":[{"alias":"MYALIAS","groupId":"{123-456}","status":0}],)"
                    R"("identity":{"avatar":"","displayName":"Zoë","nodeId":"{aaaa}","userId":""},)"
                    R"("location":{"altitude":123.0,"direction":1.0,"latitude":123.456,"longitude":456.789,)"
                    R"("speed":1234.0,"ts":123456},"nextUpdate":4000000000,)"
                    R"("power":{"level":99,"source":-1,"state":2},"self":true,"ts":123})");

    PresenceDescriptor back;
    ASSERT_TRUE(back.deserialize(text.c_str()));
    EXPECT_TRUE(back.self);
    EXPECT_EQ(back.nextUpdate, 4000000000u);
    EXPECT_EQ(back.serialize(2), example.serialize(2));
}

TEST(PresenceDescriptorTest, InvalidUtf8WritesEmptyObject)
{
    PresenceDescriptor descriptor;
    descriptor.comment = "\xc3";
    EXPECT_EQ(descriptor.serialize(-1), "{}");
}
} // namespace
