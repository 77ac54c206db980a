/*
 * Follows what discovery reports: a found service, a found group and a talk-group asset. Each is
 * filled by reading or by direct assignment, serialized, and compared as text or by reading it
 * back into a second object. The asset test goes furthest: it reads a group, copies the asset that
 * holds it, and rebuilds a group from the copy's text, as the receiver of a report would.
 */
#include "config/DiscoveryResults.h"

#include <gtest/gtest.h>

#include <string>

using namespace ConfigurationObjects;

namespace {
TEST(DiscoveryResultsTest, ServiceReadsEachKeyOnItsOwn)
{
    PlatformDiscoveredService service;
    EXPECT_FALSE(service.deserialize(""));
    EXPECT_EQ(service.serialize(-1), R"({"address":{"address":"","port":0},"configurationVersion":0,"id":"",)"
                                     R"("name":"","type":"","uri":""})");

    struct Case
    {
        const char* text;
        const char* written;
    };
    // One service object is reused for the whole table and given a stale id before each read, so
    // values left from an earlier row would show. An array is valid JSON and gives defaults.
    // Numbers sent as text are not converted: the version "2" and the port "443" both become 0,
    // while their neighbours are read.
    const Case cases[] = {
        {"[]", R"({"address":{"address":"","port":0},"configurationVersion":0,"id":"","name":"","type":"","uri":""})"},
        {R"({"id":"s1","configurationVersion":"2","uri":"/c"})",
         R"({"address":{"address":"","port":0},"configurationVersion":0,"id":"s1","name":"","type":"","uri":"/c"})"},
        {R"({"address":5,"uri":"https://h/c","configurationVersion":3})",
         R"({"address":{"address":"","port":0},"configurationVersion":3,"id":"","name":"","type":"","uri":"https://h/c"})"},
        {R"({"address":{"address":"h","port":"443"},"type":"_cheetahs._tcp","name":"Radio"})",
         R"({"address":{"address":"h","port":0},"configurationVersion":0,"id":"","name":"Radio",)"
         R"("type":"_cheetahs._tcp","uri":""})"},
    };
    for (const auto& c : cases)
    {
        service.id = "stale";
        ASSERT_TRUE(service.deserialize(c.text)) << c.text;
        EXPECT_EQ(service.serialize(-1), c.written) << c.text;
    }

    PlatformDiscoveredService full;
    full.id = "uuid:1";
    full.type = "_qmwwayfarercore._tcp";
    full.name = "SSDP Device";
    full.address.address = "::1";
    full.address.port = 8443;
    full.uri = "https://[::1]:8443/config";
    // This exceeds 2147483647, the largest signed 32-bit number, so it would come back changed if
    // the version passed through a signed 32-bit value.
    full.configurationVersion = 4000000000u;
    PlatformDiscoveredService copy;
    copy = full;
    PlatformDiscoveredService back;
    ASSERT_TRUE(back.deserialize(copy.serialize(-1).c_str()));
    EXPECT_EQ(back.serialize(-1), full.serialize(-1));
    EXPECT_EQ(back.configurationVersion, 4000000000u);
}

TEST(DiscoveryResultsTest, DiscoveredGroupWritesBothAddresses)
{
    VocadeDiscoveredGroup group;
    group.id = "ABC";
    // The group type is written with its sign; a negative value is neither rejected nor wrapped.
    group.type = -2;
    group.rx.address = group.tx.address = "239.1.2.3";
    group.rx.port = group.tx.port = 5000;
    EXPECT_EQ(group.serialize(-1), R"({"id":"ABC","rx":{"address":"239.1.2.3","port":5000},)"
                                   R"("tx":{"address":"239.1.2.3","port":5000},"type":-2})");
}

TEST(DiscoveryResultsTest, AssetCarriesItsGroupDocument)
{
    TalkgroupAsset asset;
    EXPECT_EQ(asset.sourceId, "");
    EXPECT_EQ(asset.group.type, Group::gtUnknown);
    EXPECT_EQ(asset.group.rangerPackets.hangTimerSecs, -1);

    // A configuration parser reads each talk-group element with the group reader, which throws without an id.
    EXPECT_THROW(from_json(nlohmann::json::parse(R"({"type":1,"name":"x"})"), asset.group), std::exception);

    from_json(nlohmann::json::parse(R"({"type":1,"id":"{ch-7}","name":"Channel 7","txAudio":{"encoder":25},)"
                                    R"("rx":{"address":"239.2.2.2","port":7000},"_attached":{"from":"radio"}})"),
              asset.group);
    asset.sourceId = "{ch-7}";
    const TalkgroupAsset stored = asset;

    // What the host is told is the group writer's text, and it creates the group from that same text.
    Group reported;
    // The copy is serialized rather than the original, so a member lost in copying the asset would
    // show up below as a difference.
    ASSERT_TRUE(reported.deserialize(stored.group.serialize(-1).c_str()));
    EXPECT_EQ(reported.id, "{ch-7}");
    EXPECT_EQ(reported.name, "Channel 7");
    EXPECT_EQ(reported.txAudio.encoder, TxAudio::ctOpus16000);
    EXPECT_EQ(reported.rx.port, 7000);
    // A group keeps the "_attached" value and writes it out again, so the attachment reaches the
    // second group through the text alone.
    EXPECT_EQ(reported.attachedObject.dump(), R"({"from":"radio"})");
    EXPECT_EQ(reported.serialize(-1), stored.group.serialize(-1));
}
} // namespace
