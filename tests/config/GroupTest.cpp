/*
 * Exercises Group as a whole through deserialize and serialize: which documents are accepted, what
 * mistyped or absent members turn into, which keys are written, and whether a full document
 * survives a round trip. Most tests build a small document through the read helper, then look at
 * members directly or at the written keys. A sorted list of unconditional keys serves as the
 * baseline, and tests add the conditional ones to it. Only type and id can make an otherwise
 * well-formed object be refused; other bad members in these tests fall back while reading goes on.
 */
#include "config/Group.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace ConfigurationObjects;
using nlohmann::json;

namespace {
// The keys written whatever the members hold.
const std::vector<std::string> alwaysWritten = {
    "alias",
    "allowLoopback",
    "anonymousAlias",
    "appTransport",
    "audio",
    "blobRtpPayloadType",
    "blockAdvertising",
    "bom",
    "cryptoPassword",
    "disablePacketEvents",
    "enableMulticastFailover",
    "gateIn",
    "id",
    "ignoreSources",
    "inboundAliasGenerationPolicy",
    "inboundRtpPayloadTypeTranslations",
    "interfaceName",
    "languageCode",
    "lbCrypto",
    "maxRxSecs",
    "multicastFailoverSecs",
    "name",
    "presence",
    "presenceGroupAffinities",
    "priorityTranslation",
    "rangerPackets",
    "rfc4733RtpPayloadId",
    "rtcpPresenceRx",
    "rx",
    "rxCapture",
    "rxImpairment",
    "securityLevel",
    "source",
    "specializerAffinities",
    "spokenName",
    "stickyTidHangSecs",
    "synVoice",
    "timeline",
    "tx",
    "txAudio",
    "txCapture",
    "txImpairment",
    "txOptions",
    "type",
};

// Returns top-level keys only. The json object keeps its keys sorted by byte, so the result can be
// compared directly with a sorted list, in which "_attached" comes before "alias".
std::vector<std::string> writtenKeys(const Group& group)
{
    std::vector<std::string> keys;
    // Held in a named variable because items() only refers to the object it walks.
    const json written = json::parse(group.serialize(-1));
    for (const auto& item : written.items())
        keys.push_back(item.key());
    return keys;
}

// Takes bare members without outer braces or a leading comma, for example "bom":2, and puts them
// after a valid type and id.
Group read(const std::string& members)
{
    Group group;
    const std::string text = R"({"type":1,"id":"g1")" + (members.empty() ? "" : "," + members) + "}";
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. After a failure the
    // half-read group is still returned, so later checks in the caller may fail too.
    EXPECT_TRUE(group.deserialize(text.c_str())) << text;
    return group;
}

// type must be a JSON number and id a JSON string. Their values are not judged: type 7 and an
// empty id both pass, while true, "1" and null do not count as numbers.
TEST(GroupTest, TypeAndIdAreRequired)
{
    struct Case
    {
        const char* text;
        bool accepted;
    };
    // The last rows cover valid JSON that is not an object, empty text, and an object that is cut
    // off before its closing brace.
    const Case cases[] = {
        {R"({"type":1,"id":"g1"})", true},
        {R"({"type":7,"id":""})", true},
        {R"({"id":"g1"})", false},
        {R"({"type":1})", false},
        {R"({"type":true,"id":"g1"})", false},
        {R"({"type":"1","id":"g1"})", false},
        {R"({"type":null,"id":"g1"})", false},
        {R"({"type":1,"id":5})", false},
        {R"({"type":1,"id":["g1"]})", false},
        {"[]", false},
        {"null", false},
        {"7", false},
        {"", false},
        {R"({"type":1,"id":"g1")", false},
    };
    for (const auto& c : cases)
    {
        // A new group for each row, so nothing read from an earlier document can hide a failure.
        Group group;
        EXPECT_EQ(group.deserialize(c.text), c.accepted) << c.text;
    }
    Group group;
    // A null pointer is reported as a failed read, like bad text.
    EXPECT_FALSE(group.deserialize(nullptr));

    // A bad id fails after type and bom were read; nothing after it is.
    ASSERT_FALSE(group.deserialize(R"({"type":3,"bom":2,"id":5,"name":"n"})"));
    // A failed read is not rolled back: type and bom keep the values from the refused document.
    // Callers cannot assume that the group is unchanged after false.
    EXPECT_EQ(group.type, Group::gtRaw);
    EXPECT_EQ(group.bom, Group::bomMixedPcm);
    EXPECT_EQ(group.name, "");
}

// Numbers are converted without a range check, and other JSON types leave the member's default,
// which is 0 for bom and the alias policy, 3 for the priority and 1 for ttl.
TEST(GroupTest, EnumerationsTakeAnyNumberAndNothingElse)
{
    struct Case
    {
        // Spliced in after type and id, as in the read helper. Rows that give type again rely on
        // the later of two equal keys winning.
        const char* members;
        // Picks the member to check, so one table can cover members of different types.
        std::function<uint32_t(const Group&)> member;
        // Unsigned, so a type read from -1 is expected as 4294967295.
        uint32_t expected;
    };
    const auto type = [](const Group& g) { return static_cast<uint32_t>(g.type); };
    const auto bom = [](const Group& g) { return static_cast<uint32_t>(g.bom); };
    const auto policy = [](const Group& g) { return static_cast<uint32_t>(g.inboundAliasGenerationPolicy); };
    const auto priority = [](const Group& g) { return static_cast<uint32_t>(g.txOptions.priority); };
    const auto ttl = [](const Group& g) { return static_cast<uint32_t>(g.txOptions.ttl); };
    // A fraction is cut, so 2.9 gives 2. The rows with priority 9 and ttl "x" show that one bad
    // member does not disturb its neighbour in the same object.
    const Case cases[] = {
        {R"("type":2.9,"id":"g1")", type, 2},
        {R"("type":-1,"id":"g1")", type, 4294967295u},
        {R"("bom":true)", bom, 0},
        {R"("bom":2)", bom, 2},
        {R"("inboundAliasGenerationPolicy":"1")", policy, 0},
        {R"("inboundAliasGenerationPolicy":1)", policy, 1},
        {"", priority, 3},
        {"", ttl, 1},
        {R"("txOptions":{"priority":true})", priority, 3},
        {R"("txOptions":{"priority":9,"ttl":"x"})", priority, 9},
        {R"("txOptions":{"priority":9,"ttl":"x"})", ttl, 1},
    };
    for (const auto& c : cases)
    {
        // The comma is added only for non-empty members, since a trailing comma would make the
        // document invalid.
        const std::string text = std::string(R"({"type":1,"id":"g1")") + (*c.members ? "," : "") + c.members + "}";
        Group group;
        ASSERT_TRUE(group.deserialize(text.c_str())) << text;
        EXPECT_EQ(c.member(group), c.expected) << text;
    }

    // The reverse direction: a type with the top bit set is written as a positive number, not as
    // -1.
    Group group = read("");
    group.type = static_cast<Group::Type_t>(4294967295u);
    EXPECT_EQ(json::parse(group.serialize(-1))["type"].dump(), "4294967295");
}

TEST(GroupTest, MinimalDocumentWritesTheAlwaysWrittenKeysOnly)
{
    const Group group = read("");
    // Neither the profile nor the attached value was in the document, so both stay unset and their
    // keys are left out.
    EXPECT_FALSE(group.hasRtpProfile);
    EXPECT_TRUE(group.attachedObject.is_null());
    EXPECT_EQ(writtenKeys(group), alwaysWritten);
    const std::string text = group.serialize(-1);
    // Counted in the raw text, because parsing would fold repeated keys into one and hide a
    // duplicate. The search includes the quotes, so "anonymousAlias" does not match, and the empty
    // ignoreSources list adds no alias of its own.
    size_t aliases = 0;
    for (size_t at = text.find("\"alias\""); at != std::string::npos; at = text.find("\"alias\"", at + 1))
        ++aliases;
    EXPECT_EQ(aliases, 1u);
}

// A cluster that has junctions takes precedence: with both given, only junctionCluster is written.
// A cluster without junctions is left out, even when its rolloverSecs was set.
TEST(GroupTest, RelayConnectionsAndProfileAreWrittenOnlyWhenSet)
{
    const std::string entry = R"({"host":{"address":"10.0.0.1","port":7443}})";
    struct Case
    {
        // Also printed on failure to identify the row.
        std::string members;
        // Calls initForDocumenting after reading, which makes the three conditional keys appear
        // even when they are empty.
        bool documenting;
        std::vector<std::string> extra; // keys beyond the always-written ones
    };
    // rtpProfile counts as set as soon as its key is present, even with the value "x". An attached
    // null counts as nothing attached, while 5 is written.
    const Case cases[] = {
        {"", false, {}},
        {R"("junctions":[)" + entry + "]", false, {"junctions"}},
        {R"("junctions":[)" + entry + R"(],"junctionCluster":{"rolloverSecs":3})", false, {"junctions"}},
        {R"("junctionCluster":{"junctions":[)" + entry + "]}", false, {"junctionCluster"}},
        {R"("junctions":[)" + entry + R"(],"junctionCluster":{"junctions":[)" + entry + "]}",
         false,
         {"junctionCluster"}},
        {R"("rtpProfile":{})", false, {"rtpProfile"}},
        {R"("rtpProfile":"x")", false, {"rtpProfile"}},
        {"", true, {"junctionCluster", "junctions", "rtpProfile"}},
        {R"("_attached":{"k":[1,2]})", false, {"_attached"}},
        {R"("_attached":5)", false, {"_attached"}},
        {R"("_attached":null)", false, {}},
    };
    for (const auto& c : cases)
    {
        Group group = read(c.members);
        if (c.documenting)
            group.initForDocumenting();
        // A copy, so that the shared baseline stays as it is for the next row.
        std::vector<std::string> expected = alwaysWritten;
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        // Puts the extra keys where the written object has them; the extras were appended at the
        // end, which would not match.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(writtenKeys(group), expected) << c.members;
    }

    // The loop checked only that the keys exist; here the lists must be empty arrays and not null.
    Group documenting = read("");
    documenting.initForDocumenting();
    const auto written = json::parse(documenting.serialize(-1));
    EXPECT_EQ(written["junctions"].dump(), "[]");
    EXPECT_EQ(written["junctionCluster"]["junctions"].dump(), "[]");
}

// An absent key leaves the part at the group's own default, while an empty object runs the part's
// reader, which has its own. They differ for the encoder, hangTimerSecs, the presence format and
// jitterMinMs, so replacing a missing object with {} changes behaviour.
TEST(GroupTest, AbsentAndEmptyObjectsDifferWhereTheirDefaultsDo)
{
    const Group absent = read("");
    const Group empty = read(R"("txAudio":{},"rangerPackets":{},"presence":{},"timeline":{},"rtpProfile":{})");

    EXPECT_EQ(absent.txAudio.encoder, TxAudio::ctNone);
    EXPECT_EQ(empty.txAudio.encoder, TxAudio::ctOpus8000);
    EXPECT_EQ(absent.rangerPackets.hangTimerSecs, -1);
    EXPECT_EQ(empty.rangerPackets.hangTimerSecs, 11);
    EXPECT_EQ(absent.rangerPackets.count, 5);
    EXPECT_EQ(empty.rangerPackets.count, 5);
    EXPECT_EQ(absent.presence.format, 0u);
    EXPECT_EQ(empty.presence.format, 1u);
    // The timeline is a part where both routes agree, so the test does not suggest that they
    // differ everywhere.
    EXPECT_EQ(absent.timeline.maxAudioTimeMs, empty.timeline.maxAudioTimeMs);
    EXPECT_FALSE(absent.hasRtpProfile);
    EXPECT_TRUE(empty.hasRtpProfile);
    EXPECT_EQ(absent.rtpProfile.jitterMinMs, 100);
    EXPECT_EQ(empty.rtpProfile.jitterMinMs, 20);

    // The count of 0 is kept as given, while the missing hangTimerSecs still takes the reader's 11
    // and not the group's -1.
    EXPECT_EQ(read(R"("rangerPackets":{"count":0})").rangerPackets.hangTimerSecs, 11);
    EXPECT_EQ(read(R"("rangerPackets":{"count":0})").rangerPackets.count, 0);
    // A partly filled object gets reader defaults for its remaining members.
    const Group timeline = read(R"("timeline":{"enabled":false})");
    EXPECT_FALSE(timeline.timeline.enabled);
    EXPECT_EQ(timeline.timeline.maxAudioTimeMs, 30000);
    EXPECT_TRUE(timeline.timeline.recordAudio);
}

// Only a number selects a codec; a name in encoder, such as "opus", is ignored and gives the
// default ctOpus8000.
TEST(GroupTest, CodecByNameFractionAndOutOfRange)
{
    struct Case
    {
        const char* txAudio;
        int encoder;
        // Expected name; a number given here is not turned into text, so 5 reads as an empty
        // string.
        const char* encoderName;
    };
    // Fractions are cut towards zero, so -0.5 becomes 0 and not -1. 4294967297 is 2^32 + 1, and
    // only its low 32 bits survive, giving 1. 99 is kept without a range check.
    const Case cases[] = {
        {R"({"encoder":"opus"})", TxAudio::ctOpus8000, ""},
        {R"({"encoder":-1,"encoderName":"MyCodec"})", TxAudio::ctExternal, "MyCodec"},
        {R"({"encoder":21.9})", 21, ""},
        {R"({"encoder":-0.5})", 0, ""},
        {R"({"encoder":99})", 99, ""},
        {R"({"encoder":4294967297})", 1, ""},
        {R"({"encoder":true,"encoderName":5})", TxAudio::ctOpus8000, ""},
    };
    for (const auto& c : cases)
    {
        const Group group = read(std::string(R"("txAudio":)") + c.txAudio);
        EXPECT_EQ(group.txAudio.encoder, c.encoder) << c.txAudio;
        EXPECT_EQ(group.txAudio.encoderName, c.encoderName) << c.txAudio;
        // Writes the group again to show that the converted number is what goes out, including
        // values such as 99.
        EXPECT_EQ(json::parse(group.serialize(-1))["txAudio"]["encoder"].get<int>(), c.encoder) << c.txAudio;
    }
}

// How much is lost depends on the member: a bad port costs only the port, whereas one bad element
// empties a whole list. The read succeeds in either case, so a caller gets no sign that something
// was dropped.
TEST(GroupTest, MistypedMembersFallBackAndTheRestIsRead)
{
    const Group group = read(R"("blobRtpPayloadType":"77","rx":{"address":"239.0.0.1","port":"5000"},)"
                             R"("tx":"239.0.0.2","specializerAffinities":[1,"2"],)"
                             R"("inboundRtpPayloadTypeTranslations":{"external":96},)"
                             R"("priorityTranslation":{"tx":{"address":"a","port":1},"priority":3},)"
                             R"("junctions":[{"host":{"address":"a","port":1}},{}],"ignoreSources":[5],)"
                             R"("appTransport":{"id":"dev"},"languageCode":"en")");
    // The quoted "77" is not converted to a number; 66 is the default.
    EXPECT_EQ(group.blobRtpPayloadType, 66);
    EXPECT_EQ(group.rx.address, "239.0.0.1");
    EXPECT_EQ(group.rx.port, 0);
    EXPECT_EQ(group.tx.address, "");
    // The valid 1 is discarded along with the "2".
    EXPECT_TRUE(group.specializerAffinities.empty());
    // An object where a list is expected is not treated as a list of one.
    EXPECT_TRUE(group.inboundRtpPayloadTypeTranslations.empty());
    // The missing rx makes the whole translation fall back, so the valid tx and the priority of 3
    // are lost too.
    EXPECT_EQ(group.priorityTranslation.priority, 0);
    EXPECT_EQ(group.priorityTranslation.tx.address, "");
    // The second entry has no host, and that removes the complete first entry as well.
    EXPECT_TRUE(group.junctions.empty());
    // In contrast to the junctions, an entry that is not an object stays in the list with empty
    // members. ASSERT stops the test before the index below could go out of range.
    ASSERT_EQ(group.ignoreSources.size(), 1u);
    EXPECT_EQ(group.ignoreSources[0].nodeId, "");
    EXPECT_FALSE(group.appTransport.enabled);
    EXPECT_EQ(group.appTransport.id, "dev");
    // Read correctly although it follows the bad members, so none of them ended the read.
    EXPECT_EQ(group.languageCode, "en");

    // Payload types and affinities keep 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(read(R"("blobRtpPayloadType":70000)").blobRtpPayloadType, 4464);
    EXPECT_EQ(read(R"("specializerAffinities":[1,70000])").specializerAffinities, (std::vector<uint16_t>{1, 4464}));
}

// The attached value is kept as arbitrary JSON and belongs to the group object more than to the
// document: both a later read without the key and clear leave it alone.
TEST(GroupTest, AttachedObjectTravelsWithinTheNestingBound)
{
    Group group = read(R"("_attached":{"k":[1,2]})");
    EXPECT_EQ(group.attachedObject.dump(), R"({"k":[1,2]})");
    Group back;
    ASSERT_TRUE(back.deserialize(group.serialize(-1).c_str()));
    EXPECT_EQ(back.attachedObject.dump(), R"({"k":[1,2]})");

    // A reset keeps it; only a present key replaces it.
    ASSERT_TRUE(back.deserialize(R"({"type":1,"id":"g2"})"));
    EXPECT_EQ(back.attachedObject.dump(), R"({"k":[1,2]})");
    back.clear();
    EXPECT_EQ(back.attachedObject.dump(), R"({"k":[1,2]})");
    // A present key replaces the old value completely, whatever its type; nothing is merged.
    ASSERT_TRUE(back.deserialize(R"({"type":1,"id":"g2","_attached":"x"})"));
    EXPECT_EQ(back.attachedObject, "x");

    // Builds arrays nested to the given depth, so a depth of 2 gives [[]].
    const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::string within = R"({"type":1,"id":"g","_attached":)" + nested(Detail::maxKeptValueDepth) + "}";
    // One level more than the limit, to test the boundary from both sides.
    const std::string beyond = R"({"type":1,"id":"g","_attached":)" + nested(Detail::maxKeptValueDepth + 1) + "}";
    Group deep;
    ASSERT_TRUE(deep.deserialize(within.c_str()));
    EXPECT_TRUE(deep.attachedObject.is_array());
    // A marker value: finding 5 afterwards shows that the too deep value was skipped and the old
    // one kept, and not replaced by null or a shortened copy. The read itself still succeeds.
    deep.attachedObject = 5;
    ASSERT_TRUE(deep.deserialize(beyond.c_str()));
    EXPECT_EQ(deep.attachedObject, 5);
}

// Runs a document with all the unconditional keys and most conditional ones through reading,
// copying and indented writing, and expects the same bytes each time.
TEST(GroupTest, FullDocumentRoundTrips)
{
    // Must stay compact and sorted, since the output is compared as text. It has no top-level
    // junctions, because the filled junctionCluster would suppress that key on writing. A newly
    // added unconditional key has to be inserted here too. The "Zoë" note checks that non-ASCII
    // text is written unescaped.
    const char* text =
        R"({"_attached":{"note":"Zoë"},"alias":"ALPHA","allowLoopback":true,"anonymousAlias":"anon",)"
        R"("appTransport":{"enabled":true,"id":"dev"},)"
        R"("audio":{"enabled":false,"inputGain":1,"inputId":2,"outputId":3,"outputLevelLeft":50,)"
        R"("outputLevelRight":60,"outputMuted":true},"blobRtpPayloadType":77,"blockAdvertising":true,"bom":2,)"
        R"("cryptoPassword":"00ff","disablePacketEvents":true,"enableMulticastFailover":true,)"
        R"("gateIn":{"coefficient":2.5,"enabled":true,"hangMs":10,"useVad":true,"windowMax":7,"windowMin":3},)"
        R"("id":"{g1}","ignoreSources":[{"alias":"bob","nodeId":""}],"inboundAliasGenerationPolicy":1,)"
        R"("inboundRtpPayloadTypeTranslations":[{"external":96,"vocade":118}],"interfaceName":"eth0",)"
        R"("junctionCluster":{"connectionStrategy":1,"connectionTimeoutSecs":4,"junctions":[)"
        R"({"allowSelfSignedCertificate":false,"caCertificates":["@ca"],"certificate":"@c","certificateKey":"@k",)"
        R"("connectionTimeoutSecs":5,"disableMessageSigning":false,"host":{"address":"r","port":7443},)"
        R"("tcpTxOptions":{"priority":3,"ttl":-1},"transactionTimeoutMs":5000,"verifyPeer":true}],"rolloverSecs":9},)"
        R"("languageCode":"en","lbCrypto":true,"maxRxSecs":-5,"multicastFailoverSecs":20,"name":"Alpha",)"
        R"("presence":{"format":1,"intervalSecs":15,"listenOnly":true,"minIntervalSecs":2},)"
        R"("presenceGroupAffinities":["{p1}","{p2}"],)"
        R"("priorityTranslation":{"priority":4,"rx":{"address":"a","port":1},"tx":{"address":"b","port":2}},)"
        R"("rangerPackets":{"count":3,"hangTimerSecs":11},"rfc4733RtpPayloadId":101,)"
        R"("rtcpPresenceRx":{"address":"::1","port":5001},)"
        R"("rtpProfile":{"inboundProcessorInactivityMs":600,"jitterForceTrimAtMs":0,"jitterMaxExceededClipHangMs":1500,)"
        R"("jitterMaxExceededClipPerc":10,"jitterMaxFactor":8,"jitterMaxMs":10000,"jitterMaxTrimMs":250,)"
        R"("jitterMinMs":40,"jitterTrimPercentage":10,"jitterUnderrunReductionAger":100,)"
        R"("jitterUnderrunReductionThresholdMs":1500,"latePacketSequenceRange":5,"latePacketTimestampRangeMs":2000,)"
        R"("mode":2,"rtcpPresenceTimeoutMs":45000,"signalledInboundProcessorInactivityMs":2400,)"
        R"("zombieLifetimeMs":15000},)"
        R"("rx":{"address":"239.1.1.1","port":5000},"rxCapture":{"enabled":true,"filePrefix":"p","maxMb":4},)"
        R"("rxImpairment":{"applicationPercentage":1,"jitterMs":2,"lossPercentage":3},"securityLevel":4000000000,)"
        R"("source":"s","specializerAffinities":[1,65535],"spokenName":"alpha","stickyTidHangSecs":0,"synVoice":"v",)"
        R"("timeline":{"enabled":false,"maxAudioTimeMs":1000,"recordAudio":false},)"
        R"("tx":{"address":"239.1.1.1","port":5000},)"
        R"("txAudio":{"blockCount":0,"customRtpPayloadType":-1,"dtx":false,"enableSmoothing":true,"enabled":true,)"
        R"("encoder":25,"encoderName":"","extensionSendInterval":10,"fdx":true,"framingMs":20,"initialHeaderBurst":5,)"
        R"("maxTxSecs":30,"noHdrExt":false,"resetRtpOnTx":true,"smoothedHangTimeMs":0,"trailingHeaderBurst":5},)"
        R"("txCapture":{"enabled":false,"filePrefix":"","maxMb":10},)"
        R"("txImpairment":{"applicationPercentage":0,"jitterMs":0,"lossPercentage":0},)"
        R"("txOptions":{"priority":2,"ttl":16},"type":1})";
    Group group;
    ASSERT_TRUE(group.deserialize(text));
    EXPECT_TRUE(group.hasRtpProfile);
    EXPECT_EQ(group.serialize(-1), text);

    // Assigned to an existing group, so a member missed by the assignment shows up as a difference
    // in the text.
    Group copy;
    copy = group;
    Group back;
    // Goes through the indented form to show that the added whitespace does not affect what is
    // read back.
    ASSERT_TRUE(back.deserialize(copy.serialize(4).c_str()));
    EXPECT_EQ(back.serialize(-1), text);

    // Written once more without the profile read, the profile is left out and reads back at its defaults.
    back.hasRtpProfile = false;
    Group withoutProfile;
    ASSERT_TRUE(withoutProfile.deserialize(back.serialize(-1).c_str()));
    EXPECT_FALSE(withoutProfile.hasRtpProfile);
    // The document had 40, but with the key left out the new group shows its own default.
    EXPECT_EQ(withoutProfile.rtpProfile.jitterMinMs, 100);

    // A lone invalid byte in one name makes the complete document come out as {}, so a caller that
    // stores the result would lose the other settings.
    group.name = "\xfe";
    EXPECT_EQ(group.serialize(-1), "{}");
}
} // namespace
