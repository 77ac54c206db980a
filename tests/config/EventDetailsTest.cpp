/*
 * Compares the JSON that event detail types write with exact expected text, so key names, key
 * order and omitted fields are all fixed here. Each test fills a detail object, calls
 * serializeWrapped, or serialize for the talker list, and checks the returned string; an indent of
 * -1 asks for the compact one-line form. The health report is the exception: its text is parsed
 * again and checked by key. Keys come out in alphabetical order, so a new field lands in the
 * middle of the expected strings, not at their end.
 */
#include "config/EventDetails.h"

#include <gtest/gtest.h>

#include <string>

using namespace ConfigurationObjects;

namespace {
// Optional fields such as remotePriority, nonFdxMsHangRemaining and msToNextConnectionAttempt do
// not appear in the fresh output, while plain numbers and strings are written as 0 and "".
TEST(EventDetailsTest, FreshDocumentsWriteEmptyValuesUnderTheirWrappingKey)
{
    // Paired by position with the expected list below. An entry added to one must be added at the
    // same place in the other, because the loop is bounded by this array alone.
    const std::string texts[] = {
        GroupCreationDetail().serializeWrapped(-1),
        GroupReconfigurationDetail().serializeWrapped(-1),
        BridgeCreationDetail().serializeWrapped(-1),
        GroupTxDetail().serializeWrapped(-1),
        GroupConnectionDetail().serializeWrapped(-1),
        JunctionConnectionDetail().serializeWrapped(-1),
        GroupStats().serializeWrapped(-1),
        GroupTalkers().serialize(-1),
    };
    // Adjacent raw strings without a comma between them join into one entry, which is how the long
    // groupStats text is split. A stray comma there would shift the later pairs.
    const char* expected[] = {
        R"({"groupCreationDetail":{"id":"","status":0}})",
        R"({"groupReconfigurationDetail":{"id":"","status":0}})",
        R"({"bridgeCreationDetail":{"id":"","status":0}})",
        R"({"groupTxDetail":{"id":"","localPriority":0,"status":0,"txId":0}})",
        R"({"groupConnectionDetail":{"asFailover":false,"connectionType":0,"id":"","peer":"","reason":""}})",
        R"({"junctionConnectionDetail":{"host":"","internalId":"","port":0}})",
        R"({"groupStats":{"id":"","rxIntakeByteDrops":0,"rxIntakeCountDrops":0,"rxIntakeLateDrops":0,)"
        R"("rxProbationsFailed":0,)"
        R"("rxSourcesOnProbation":0,"rxTalkerAdmissionRefusals":0,"rxTooLongDrops":0,)"
        R"("rxTraffic":{"bytes":0,"errors":0,"packets":0},)"
        R"("txTraffic":{"bytes":0,"errors":0,"packets":0}}})",
        R"({"list":[]})",
    };
    for (size_t i = 0; i < std::size(texts); ++i)
        EXPECT_EQ(texts[i], expected[i]);
}

// The priority and hang fields depend on the status and not on their own values: they are set
// once, and only the status changes between the three checks.
TEST(EventDetailsTest, TxDetailWritesUnsignedTxIdAndPriorityFieldsOnlyWithTheirStatus)
{
    GroupTxDetail detail;
    detail.id = "g1";
    detail.status = GroupTxDetail::tsStarted;
    detail.localPriority = 0;
    detail.remotePriority = 5;
    detail.nonFdxMsHangRemaining = 250;
    // Above 2147483647, so a signed 32-bit path would write -1294967296 instead.
    detail.txId = 3000000000u;
    EXPECT_EQ(detail.serializeWrapped(-1),
              R"({"groupTxDetail":{"id":"g1","localPriority":0,"status":1,"txId":3000000000}})");

    // remotePriority now appears although it was already 5 during the first check.
    detail.status = GroupTxDetail::tsPriorityTooLow;
    EXPECT_EQ(detail.serializeWrapped(-1),
              R"({"groupTxDetail":{"id":"g1","localPriority":0,"remotePriority":5,"status":-6,"txId":3000000000}})");

    // remotePriority still holds 5 but drops out again, and nonFdxMsHangRemaining takes its place.
    detail.status = GroupTxDetail::tsRxHangTime;
    EXPECT_EQ(detail.serializeWrapped(-1), R"({"groupTxDetail":{"id":"g1","localPriority":0,)"
                                           R"("nonFdxMsHangRemaining":250,"status":-7,"txId":3000000000}})");
}

// The indent applies to the inner document alone. Its keys sit two spaces deep, as if it were the
// outermost object, and the wrapper adds its key and closing brace with no line breaks.
TEST(EventDetailsTest, WrappedIndentedFormHasNoWhitespaceAroundTheWrapper)
{
    BridgeCreationDetail detail;
    detail.id = "b";
    detail.status = BridgeCreationDetail::csLoopDetected;
    EXPECT_EQ(detail.serializeWrapped(2), "{\"bridgeCreationDetail\":{\n  \"id\": \"b\",\n  \"status\": -9\n}}");
}

TEST(EventDetailsTest, JunctionDetailWritesNextAttemptOnlyWhenSet)
{
    JunctionConnectionDetail detail;
    detail.internalId = "j";
    detail.host = "relay";
    detail.port = 7443;
    EXPECT_EQ(detail.serializeWrapped(-1),
              R"({"junctionConnectionDetail":{"host":"relay","internalId":"j","port":7443}})");
    // Once set, the field is written between internalId and port, where its name sorts.
    detail.msToNextConnectionAttempt = 2500;
    EXPECT_EQ(detail.serializeWrapped(-1), R"({"junctionConnectionDetail":{"host":"relay","internalId":"j",)"
                                           R"("msToNextConnectionAttempt":2500,"port":7443}})");
}

TEST(EventDetailsTest, HealthReportWritesEveryCounterAsUnsigned)
{
    GroupHealthReport report;
    report.id = "g";
    // The largest 64-bit unsigned value; it would come back as -1 if written signed, and would
    // lose its last digits if it passed through a double.
    report.generalErrors = 18446744073709551615u;
    const nlohmann::json written = nlohmann::json::parse(report.serializeWrapped(-1)).at("groupHealthReport");
    // Pins the number of keys, so adding or removing a field in the report needs this count
    // changed too.
    EXPECT_EQ(written.size(), 21u);
    EXPECT_EQ(written.at("generalErrors").get<uint64_t>(), 18446744073709551615u);
    EXPECT_EQ(written.at("unsupportDecoderErrors"), 0);
    EXPECT_EQ(written.at("presenceDeserializationFailures"), 0);
    EXPECT_EQ(written.at("intakeCountDrops"), 0);
    EXPECT_EQ(written.at("intakeByteDrops"), 0);
    EXPECT_EQ(written.at("intakeLateDrops"), 0);
    EXPECT_EQ(written.at("talkerAdmissionRefusals"), 0);
    EXPECT_EQ(written.at("sourcesOnProbation"), 0);
    EXPECT_EQ(written.at("probationsFailed"), 0);
    EXPECT_EQ(written.at("tooLongDatagrams"), 0);
}

// The entry with alias "zed" stays ahead of "amy": the list is not sorted, only the keys inside
// each entry are.
TEST(EventDetailsTest, TalkersKeepListOrderWithSortedKeysInEachEntry)
{
    GroupTalkers talkers;
    TalkerInformation first;
    first.alias = "zed";
    first.nodeId = "{a}";
    // The top of the 16-bit unsigned range, while txPriority below is negative and must keep its
    // sign.
    first.rxFlags = 65535;
    first.txPriority = -1;
    first.txId = 4000000000u;
    first.duplicateCount = 1;
    first.aliasSpecializer = 7;
    first.rxMuted = true;
    TalkerInformation second;
    second.alias = "amy";
    talkers.list = {first, second};
    EXPECT_EQ(talkers.serialize(-1),
              R"({"list":[{"alias":"zed","aliasSpecializer":7,"duplicateCount":1,"nodeId":"{a}","rxFlags":65535,)"
              R"("rxMuted":true,"txId":4000000000,"txPriority":-1},)"
              R"({"alias":"amy","aliasSpecializer":0,"duplicateCount":0,"nodeId":"","rxFlags":0,"rxMuted":false,)"
              R"("txId":0,"txPriority":0}]})");
}

// One bad byte replaces the whole document with {}, dropping even the wrapper key, whether the
// string is a direct member or sits inside a list entry.
TEST(EventDetailsTest, InvalidUtf8AnywhereGivesEmptyObject)
{
    GroupCreationDetail creation;
    creation.id = "g\xFF";
    EXPECT_EQ(creation.serializeWrapped(-1), "{}");
    GroupTalkers talkers;
    talkers.list.resize(1);
    talkers.list[0].alias = "\xFF";
    EXPECT_EQ(talkers.serialize(-1), "{}");
    GroupConnectionDetail connection;
    // A two-byte overlong form of the zero character, which UTF-8 forbids although the lead and
    // continuation bits look plausible.
    connection.reason = "\xC0\x80";
    EXPECT_EQ(connection.serializeWrapped(2), "{}");
}
} // namespace
