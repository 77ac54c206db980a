#include "config/RequestDocuments.h"

#include <gtest/gtest.h>

#include <string>

using namespace ConfigurationObjects;

namespace {
TEST(RequestDocumentsTest, TimelineQueryReaderDefaultsDifferFromTheConstructorsOnlyInSortOrder)
{
    const TimelineQueryParameters made;
    EXPECT_EQ(made.maxCount, 50);
    EXPECT_TRUE(made.mostRecentFirst);
    EXPECT_TRUE(made.onlyCommitted);

    for (const char* text : {"{}", "[]", R"({"maxCount":"10","mostRecentFirst":1,"onlyCommitted":0})"})
    {
        TimelineQueryParameters query;
        query.onlyAlias = "stale";
        query.maxCount = 7;
        ASSERT_TRUE(query.deserialize(text)) << text;
        EXPECT_EQ(query.maxCount, 50) << text;
        EXPECT_FALSE(query.mostRecentFirst) << text;
        EXPECT_TRUE(query.onlyCommitted) << text;
        EXPECT_EQ(query.onlyAlias, "") << text;
    }

    TimelineQueryParameters query;
    ASSERT_TRUE(query.deserialize(R"({"maxCount":0,"mostRecentFirst":true,"startedOnOrAfter":1700000000000,)"
                                  R"("endedOnOrBefore":true,"onlyDirection":2,"onlyType":3,"onlyCommitted":false,)"
                                  R"("onlyAlias":"bob","onlyNodeId":"{n}","onlyTxId":9,"sql":"SELECT 1"})"));
    EXPECT_EQ(query.maxCount, 0);
    EXPECT_TRUE(query.mostRecentFirst);
    EXPECT_EQ(query.startedOnOrAfter, 1700000000000u);
    EXPECT_EQ(query.endedOnOrBefore, 0u); // a 64-bit unsigned member refuses booleans
    EXPECT_EQ(query.onlyDirection, 2);
    EXPECT_EQ(query.onlyType, 3);
    EXPECT_FALSE(query.onlyCommitted);
    EXPECT_EQ(query.onlyAlias, "bob");
    EXPECT_EQ(query.onlyNodeId, "{n}");
    EXPECT_EQ(query.onlyTxId, 9);
    EXPECT_EQ(query.sql, "SELECT 1");
}

TEST(RequestDocumentsTest, FileRecordingRequestNeedsBothTexts)
{
    struct Case
    {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"fileName":"/tmp/a.wav"})", false},
        {R"({"id":"r1"})", false},
        {R"({"id":5,"fileName":"/tmp/a.wav"})", false},
        {R"({"id":"r1","fileName":null})", false},
        {"[]", false},
        {"null", false},
        {R"({"id":"r1","fileName":"/tmp/a.wav"})", true},
        {R"({"id":"r1","fileName":"/tmp/a.wav","maxMs":"5"})", true},
    };
    for (const auto& c : cases)
    {
        FileRecordingRequest request;
        EXPECT_EQ(request.deserialize(c.text), c.accepted) << c.text;
        if (c.accepted)
        {
            EXPECT_EQ(request.id, "r1");
            EXPECT_EQ(request.fileName, "/tmp/a.wav");
            EXPECT_EQ(request.maxMs, 60000u);
        }
    }

    FileRecordingRequest request;
    ASSERT_TRUE(request.deserialize(R"({"id":"r1","fileName":"f","maxMs":1000})"));
    EXPECT_EQ(request.maxMs, 1000u);
    request.initForDocumenting();
    EXPECT_EQ(request.id, "1-2-3-4-5-6-7-8-9");
    EXPECT_EQ(request.fileName, "/tmp/test.wav");
    EXPECT_EQ(request.maxMs, 10000u);
}

TEST(RequestDocumentsTest, AdvancedTxParamsRoundTrip)
{
    AdvancedTxParams params;
    EXPECT_EQ(params.serialize(-1),
              R"({"alias":"","aliasSpecializer":0,"audioUri":{"repeatCount":0,"uri":""},"flags":0,)"
              R"("includeNodeId":false,"muted":false,"priority":0,"receiverRxMuteForAliasSpecializer":false,)"
              R"("subchannelTag":0,"txId":0})");

    params.flags = 0xffff;
    params.priority = 255;
    params.subchannelTag = 7;
    params.includeNodeId = true;
    params.alias = "Zoë";
    params.muted = true;
    params.txId = 4000000000u;
    params.audioUri.uri = "file:///tmp/a.wav";
    params.audioUri.repeatCount = -1;
    params.aliasSpecializer = 12;
    params.receiverRxMuteForAliasSpecializer = true;
    const std::string text = params.serialize(-1);
    EXPECT_EQ(text, R"({"alias":"Zoë","aliasSpecializer":12,"audioUri":{"repeatCount":-1,"uri":"file:///tmp/a.wav"},)"
                    R"("flags":65535,"includeNodeId":true,"muted":true,"priority":255,)"
                    R"("receiverRxMuteForAliasSpecializer":true,"subchannelTag":7,"txId":4000000000})");

    AdvancedTxParams back;
    ASSERT_TRUE(back.deserialize(text.c_str()));
    EXPECT_EQ(back.serialize(-1), text);
    EXPECT_EQ(back.priority, 255);
    EXPECT_EQ(back.audioUri.repeatCount, -1);
}

TEST(RequestDocumentsTest, AdvancedTxParamsKeepsLowBitsAndSkipsABadAudioUri)
{
    AdvancedTxParams params;
    ASSERT_TRUE(params.deserialize(R"({"priority":300,"flags":70000,"audioUri":"a.wav","aliasSpecializer":3})"));
    EXPECT_EQ(params.priority, 44);
    EXPECT_EQ(params.flags, 4464);
    EXPECT_EQ(params.audioUri.uri, "");
    EXPECT_EQ(params.audioUri.repeatCount, 0);
    EXPECT_EQ(params.aliasSpecializer, 3);
    EXPECT_FALSE(params.deserialize(""));
}

TEST(RequestDocumentsTest, BlobInfoReadsItsHeaderAndPayloadType)
{
    BlobInfo blob;
    ASSERT_TRUE(blob.deserialize(R"({"payloadType":true,"size":true})"));
    EXPECT_EQ(blob.payloadType, 0);
    EXPECT_EQ(blob.size, 1u);
    EXPECT_EQ(blob.rtpHeader.pt, -1);

    ASSERT_TRUE(blob.deserialize(R"({"size":false,"payloadType":-3.5})"));
    EXPECT_EQ(blob.size, 0u);
    EXPECT_EQ(blob.payloadType, -3);

    ASSERT_TRUE(blob.deserialize(R"({"size":"9"})"));
    EXPECT_EQ(blob.size, 0u);

    // Without a header it is written as null and reads back as none.
    blob.size = 18446744073709551615u;
    blob.source = "{s}";
    const std::string text = blob.serialize(-1);
    EXPECT_EQ(text, R"({"payloadType":0,"rtpHeader":null,"size":18446744073709551615,"source":"{s}","target":""})");
    BlobInfo back;
    back.rtpHeader.pt = 5;
    ASSERT_TRUE(back.deserialize(text.c_str()));
    EXPECT_EQ(back.rtpHeader.pt, -1);
    EXPECT_EQ(back.size, blob.size);

    blob.initForDocumenting();
    EXPECT_EQ(blob.serialize(-1), R"({"payloadType":0,"rtpHeader":{"marker":false,"pt":0,"seq":123,"ssrc":12345678,)"
                                  R"("ts":87654321},"size":0,"source":"","target":""})");
    ASSERT_TRUE(back.deserialize(blob.serialize(-1).c_str()));
    EXPECT_EQ(back.serialize(-1), blob.serialize(-1));
}

TEST(RequestDocumentsTest, RtpHeaderWritesNullWithoutPayloadType)
{
    RtpHeader header;
    EXPECT_EQ(header.serialize(-1), "null");
    ASSERT_TRUE(header.deserialize(R"({"pt":96,"marker":true,"seq":70000,"ssrc":-1,"ts":5})"));
    EXPECT_EQ(header.serialize(-1), R"({"marker":true,"pt":96,"seq":4464,"ssrc":4294967295,"ts":5})");
    ASSERT_TRUE(header.deserialize(R"({"marker":true})"));
    EXPECT_EQ(header.pt, -1);
    EXPECT_TRUE(header.marker);
    EXPECT_EQ(header.serialize(-1), "null");
}

TEST(RequestDocumentsTest, CodecDescriptorAndBridgeDefaults)
{
    ExternalCodecDescriptor codec;
    codec.channels = 2;
    ASSERT_TRUE(codec.deserialize("{}"));
    EXPECT_EQ(codec.rtpPayloadType, -1);
    EXPECT_EQ(codec.samplingRate, -1);
    EXPECT_EQ(codec.channels, -1);
    EXPECT_EQ(codec.rtpTsMultiplier, -1);
    ASSERT_TRUE(codec.deserialize(R"({"rtpPayloadType":96,"samplingRate":8000,"channels":1,"rtpTsMultiplier":"x"})"));
    EXPECT_EQ(codec.rtpPayloadType, 96);
    EXPECT_EQ(codec.samplingRate, 8000);
    EXPECT_EQ(codec.channels, 1);
    EXPECT_EQ(codec.rtpTsMultiplier, -1);

    Bridge bridge;
    ASSERT_TRUE(bridge.deserialize(R"({"id":"b1","groups":"g1","enabled":"no"})"));
    EXPECT_EQ(bridge.id, "b1");
    EXPECT_TRUE(bridge.groups.empty());
    EXPECT_TRUE(bridge.enabled);
    ASSERT_TRUE(bridge.deserialize(R"({"id":"b1","name":"B","groups":["g1","g2"],"enabled":false})"));
    EXPECT_EQ(bridge.groups, (std::vector<std::string>{"g1", "g2"}));
    EXPECT_FALSE(bridge.enabled);
    EXPECT_EQ(bridge.name, "B");
}
} // namespace
