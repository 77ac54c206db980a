/*
 * Pins down the JSON form of timeline events in both directions. Events made through the fixture
 * are committed or left open, and their file, notification and toJsonString() text are compared.
 * Fixed texts go through deserialize() to show which fields are required, which fall back to
 * defaults, and that a reused event starts clean. The last test covers the JsonUtils::get
 * overloads, whose rules on type and range match those seen in the reading tests.
 */
#include "TimelineFixture.h"
#include "timeline/JsonUtils.h"

#include <nlohmann/json.hpp>

#include <functional>

using namespace TimelineTesting;

namespace {

class TimelineEventDocumentTest : public TimelineFixture
{
};

TEST_F(TimelineEventDocumentTest, MarkerCommittedAtOnceWritesItsFileAndEndsOnceUnwrapped)
{
    TimelineEvent* event = marker();
    const std::string id = event->getId();
    const std::string path = pathOf(event);
    ASSERT_FALSE(fileExists(groupDirectory)); // committed before the first autosave made the directory
    // No drain() follows, so the marker's file and notification must be there by the time commit()
    // returns.
    event->commit();
    EXPECT_EQ(timeline->getOpenEventCount(), 0u);

    ASSERT_TRUE(fileExists(path));
    const nlohmann::json file = nlohmann::json::parse(readFile(path));
    const nlohmann::json& inner = file.at("vocadeEvent");
    std::vector<std::string> keys;
    // nlohmann::json iterates its keys sorted, so this compares which keys exist, not their order
    // in the file. "inProgress" must be gone and "ended" present once the event is committed.
    for (auto it = inner.begin(); it != inner.end(); ++it)
    {
        keys.push_back(it.key());
    }
    const std::vector<std::string> expected = {
        "alias",        "direction",         "ended",   "groupId",    "groupName", "id",   "nodeId", "rxTxFlags",
        "rxTxPriority", "rxTxSubchannelTag", "started", "thisNodeId", "txId",      "type", "uri"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(inner["type"], 3);
    EXPECT_EQ(inner["direction"], 0);
    EXPECT_EQ(inner["id"], id);
    EXPECT_EQ(inner["groupName"], "Group Ünø");
    EXPECT_EQ(inner["alias"], "");
    EXPECT_EQ(inner["txId"], 0);
    EXPECT_EQ(id.size(), 38u);
    EXPECT_NE(inner["uri"].get<std::string>().find(".json"), std::string::npos);

    const auto notes = notifier.all();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].kind, 3);
    EXPECT_EQ(notes[0].groupId, kGroupId);
    EXPECT_TRUE(notes[0].detailWasNull);
    // Compared as text: the notification carries the inner object without its "vocadeEvent"
    // wrapper, compact, with non-ASCII characters unescaped and invalid UTF-8 replaced.
    EXPECT_EQ(notes[0].json, inner.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

TEST_F(TimelineEventDocumentTest, DocumentForms)
{
    // make supplies the event; check gets both the parsed document and the raw text, because
    // parsing hides key order and escapes.
    struct Case
    {
        const char* name;
        std::function<TimelineEvent*()> make;
        std::function<void(const nlohmann::json&, const std::string&)> check;
    };
    // Declared before the table because one case fills it and returns its address, so it must
    // outlive the loop.
    TimelineEvent reader;
    const Case cases[] = {
        {"open audio reports its samples and progress", [&] { return audioEvent(1600, 16000, 1); },
         [](const nlohmann::json& doc, const std::string&) {
             EXPECT_EQ(doc["inProgress"], true);
             EXPECT_EQ(doc["audio"]["samples"], 1600);
             // 1600 samples at 16000 per second on one channel last 0.1 second, that is 100 ms.
             EXPECT_DOUBLE_EQ(doc["audio"]["ms"].get<double>(), 100.0);
             EXPECT_FALSE(doc.contains("ended"));
             EXPECT_NE(doc["uri"].get<std::string>().find(".wav"), std::string::npos);
         }},
        {"audio without a format has zero ms", [&] { return audioEvent(10, 16000, 0); },
         [](const nlohmann::json& doc, const std::string&) {
             EXPECT_EQ(doc["audio"]["samples"], 10);
             // With zero channels no duration can be computed: the result is 0 ms, not a division
             // by zero, while the sample count stays.
             EXPECT_EQ(doc["audio"]["ms"].get<double>(), 0.0);
         }},
        {"archived and ended as read",
         [&] {
             // The text holds "inProgress":false and no "uri". Neither may appear when the event
             // is written again: a false progress flag is left out, and so is an unknown URI.
             EXPECT_TRUE(reader.deserialize(
                 R"({"vocadeEvent":{"id":"x","type":1,"started":5,"ended":9,"archived":true,"inProgress":false}})"));
             return &reader;
         },
         [](const nlohmann::json& doc, const std::string&) {
             EXPECT_EQ(doc["archived"], true);
             EXPECT_EQ(doc["ended"], 9);
             EXPECT_FALSE(doc.contains("inProgress"));
             EXPECT_FALSE(doc.contains("uri"));
         }},
        {"keys in byte order, non-ASCII unescaped",
         [&] {
             TimelineEvent* e = marker();
             e->setAlias("Zoë 東");
             return e;
         },
         [](const nlohmann::json&, const std::string& text) {
             EXPECT_NE(text.find("\"alias\":\"Zoë 東\""), std::string::npos) << text;
             EXPECT_EQ(text.find("\\u"), std::string::npos);
             // Each key must start after the one before it. The opening brace takes position 0, so
             // even the first key lies beyond the initial value.
             size_t last = 0;
             for (const char* key : {"\"alias\"", "\"direction\"", "\"groupId\"", "\"id\"", "\"inProgress\"",
                                     "\"nodeId\"", "\"rxTxFlags\"", "\"started\"", "\"txId\"", "\"type\"", "\"uri\""})
             {
                 const size_t at = text.find(key);
                 ASSERT_NE(at, std::string::npos) << key;
                 EXPECT_GT(at, last) << key;
                 last = at;
             }
         }},
        {"invalid UTF-8 alias becomes U+FFFD",
         [&] {
             TimelineEvent* e = marker();
             // The literal is split because a hex escape takes in as many hex digits as follow:
             // "\xffb" would be read as one escape. The expected text below is split for the same
             // reason.
             e->setAlias(std::string("a\xff") + "b");
             return e;
         },
         [](const nlohmann::json&, const std::string& text) {
             // EF BF BD is U+FFFD in UTF-8; the valid letters on both sides stay.
             EXPECT_NE(text.find("\"alias\":\"a\xEF\xBF\xBD"
                                 "b\""),
                       std::string::npos)
                 << text;
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TimelineEvent* event = c.make();
        const std::string text = event->toJsonString(false);
        const nlohmann::json doc = nlohmann::json::parse(text);
        c.check(doc, text);
        // The wrapped form is the plain one with a prefix and a closing brace, with no extra
        // whitespace and no change to the inner bytes.
        EXPECT_EQ(event->toJsonString(true), "{\"vocadeEvent\":" + text + "}");
    }
}

// Looks at the event right after commit(), without a drain(), and expects its audio buffer to be
// gone already.
TEST_F(TimelineEventDocumentTest, CommittedAudioStillReportsItsSamplesAfterUnload)
{
    timeline->setSigning("", "");
    TimelineEvent* event = audioEvent(3200);
    // This extra reference keeps the event usable after commit(), until the matching release
    // below.
    event->__add_a_reference();
    event->commit();
    EXPECT_FALSE(event->getAttachment()->isLoaded());
    // The buffer is no longer loaded, so the count has to come from somewhere other than the
    // samples in memory.
    EXPECT_EQ(event->toJson()["audio"]["samples"], 3200);
    const auto notes = notifier.all();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(notes[0].json)["audio"]["samples"], 3200);
    event->__release_a_reference();
    EXPECT_EQ(quota.outstanding.load(), 0);
}

// The id must be a string, the type an integer that fits 16 bits and started an integer of zero or
// more. Anything else there makes deserialize() fail, while a bad optional field only falls back
// to its default.
TEST(TimelineEventReading, Table)
{
    struct Case
    {
        const char* name;
        const char* text;
        bool ok;
        std::function<void(const TimelineEvent&)> check;
    };
    // Rejected texts promise nothing about the fields here, so their cases check only the result.
    const auto none = [](const TimelineEvent&) {};
    // The limits are tried just past the edge: 65536 is one more than 16 bits hold and would turn
    // into 0 if cut, and -1 would become a huge number if read as unsigned.
    const Case cases[] = {
        {"minimal", R"({"vocadeEvent":{"id":"e","type":1,"started":7}})", true,
         [](const TimelineEvent& e) {
             EXPECT_EQ(e.getId(), "e");
             EXPECT_EQ(e.getStarted(), 7u);
             EXPECT_FALSE(e.isInProgress()); // no "inProgress": committed
             EXPECT_EQ(e.getEnded(), 0u);
         }},
        {"missing id", R"({"vocadeEvent":{"type":1,"started":7}})", false, none},
        {"mistyped id", R"({"vocadeEvent":{"id":5,"type":1,"started":7}})", false, none},
        {"missing type", R"({"vocadeEvent":{"id":"e","started":7}})", false, none},
        {"type as text", R"({"vocadeEvent":{"id":"e","type":"1","started":7}})", false, none},
        {"type as float", R"({"vocadeEvent":{"id":"e","type":1.5,"started":7}})", false, none},
        {"type beyond 16 bits", R"({"vocadeEvent":{"id":"e","type":65536,"started":7}})", false, none},
        {"missing started", R"({"vocadeEvent":{"id":"e","type":1}})", false, none},
        {"negative started", R"({"vocadeEvent":{"id":"e","type":1,"started":-1}})", false, none},
        {"no vocadeEvent", R"({"event":{"id":"e","type":1,"started":7}})", false, none},
        {"not an object inside", R"({"vocadeEvent":[1,2]})", false, none},
        {"not JSON", "{\"vocadeEvent\":", false, none},
        {"empty", "", false, none},
        {"inProgress as number is not a bool", R"({"vocadeEvent":{"id":"e","type":1,"started":7,"inProgress":1}})",
         true, [](const TimelineEvent& e) { EXPECT_FALSE(e.isInProgress()); }},
        {"direction beyond 16 bits is not truncated",
         R"({"vocadeEvent":{"id":"e","type":1,"started":7,"direction":70000,"rxTxFlags":65535}})", true,
         [](const TimelineEvent& e) {
             // Cut to 16 bits, 70000 would become 4464; the default 0 is expected instead, and the
             // event is still accepted. 65535 is the largest value that fits.
             EXPECT_EQ(e.direction.value, 0);
             EXPECT_EQ(e.rxTxFlags.value, 65535);
         }},
        {"every value", R"({"vocadeEvent":{"id":"e","type":3,"started":7,"ended":8,"inProgress":true,"uri":"file:///x",
           "alias":"al","nodeId":"n","thisNodeId":"t","groupId":"g","groupName":"gn","direction":2,
           "rxTxPriority":3,"rxTxSubchannelTag":4,"txId":4294967295,"audio":{"ms":1}}})",
         true,
         [](const TimelineEvent& e) {
             EXPECT_TRUE(e.isInProgress());
             EXPECT_EQ(e.getEnded(), 8u);
             EXPECT_EQ(e.getUri(), "file:///x");
             EXPECT_EQ(e.alias.value, "al");
             EXPECT_EQ(e.groupName.value, "gn");
             EXPECT_EQ(e.direction.value, 2);
             EXPECT_EQ(e.rxTxSubchannelTag.value, 4);
             // The largest 32-bit unsigned value must come through whole.
             EXPECT_EQ(e.txId.value, 4294967295u);
             // The raw document is the inner object, and it keeps parts such as "audio" as they
             // were read.
             EXPECT_EQ(e.getRawDocument()["audio"]["ms"], 1);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new event for each case, so no value can carry over from the case before.
        TimelineEvent event;
        EXPECT_EQ(event.deserialize(c.text), c.ok);
        c.check(event);
    }
    TimelineEvent none_;
    EXPECT_FALSE(none_.deserialize(nullptr));
}

// One event object can be reused for several reads, so each read has to reset what its text
// doesn't mention.
TEST(TimelineEventReading, ASecondReadKeepsNothingOfTheFirst)
{
    TimelineEvent event;
    ASSERT_TRUE(event.deserialize(
        R"({"vocadeEvent":{"id":"a","type":1,"started":1,"ended":2,"alias":"x","archived":true,"txId":9,"uri":"u"}})"));
    // This text leaves out alias, txId, archived, ended and uri, all set by the first read.
    ASSERT_TRUE(event.deserialize(R"({"vocadeEvent":{"id":"b","type":3,"started":5}})"));
    EXPECT_EQ(event.getId(), "b");
    EXPECT_EQ(event.alias.value, "");
    EXPECT_EQ(event.txId.value, 0u);
    EXPECT_FALSE(event.isArchived());
    EXPECT_EQ(event.getEnded(), 0u);
    EXPECT_EQ(event.getUri(), "");
    EXPECT_FALSE(event.getRawDocument().contains("alias"));

    // A failed read clears the event as well; it doesn't keep the last good content.
    EXPECT_FALSE(event.deserialize("not json"));
    EXPECT_EQ(event.getId(), "");
    EXPECT_TRUE(event.getRawDocument().is_null());
}

// On a missing or mistyped key the number and bool overloads return false and store the caller's
// default. The string overload empties its output, and the json overload leaves its output alone.
TEST(JsonUtilsGet, EachOverload)
{
    const nlohmann::json doc = nlohmann::json::parse(
        R"({"s":"text","n":7,"neg":-1,"f":1.5,"big":70000,"huge":18446744073709551615,"b":true,"o":{"k":1},"sn":"7"})");
    std::string text = "old";
    EXPECT_TRUE(JsonUtils::get(doc, "s", text));
    EXPECT_EQ(text, "text");
    EXPECT_FALSE(JsonUtils::get(doc, "n", text));
    EXPECT_EQ(text, "");

    struct U16Case
    {
        const char* key;
        bool ok;
        unsigned short value;
    };
    // 42 is the default passed in and 1 the starting value, so a result of 1 would show that the
    // output was never written. Numeric text, bools and fractions are refused, not converted.
    for (const U16Case& c :
         {U16Case{"n", true, 7}, U16Case{"neg", false, 42}, U16Case{"f", false, 42}, U16Case{"big", false, 42},
          U16Case{"sn", false, 42}, U16Case{"b", false, 42}, U16Case{"missing", false, 42}})
    {
        unsigned short out = 1;
        EXPECT_EQ(JsonUtils::get(doc, c.key, out, 42), c.ok) << c.key;
        EXPECT_EQ(out, c.value) << c.key;
    }
    unsigned int u32 = 1;
    // 70000 was too large for 16 bits above but fits 32.
    EXPECT_TRUE(JsonUtils::get(doc, "big", u32, 3));
    EXPECT_EQ(u32, 70000u);
    EXPECT_FALSE(JsonUtils::get(doc, "huge", u32, 3));
    EXPECT_EQ(u32, 3u);
    unsigned long long u64 = 1;
    // 18446744073709551615 is the largest 64-bit unsigned value: it fits here, while the 32-bit
    // read above had to fall back to 3.
    EXPECT_TRUE(JsonUtils::get(doc, "huge", u64, 3));
    EXPECT_EQ(u64, 18446744073709551615ull);
    EXPECT_FALSE(JsonUtils::get(doc, "neg", u64, 3));
    EXPECT_EQ(u64, 3u);

    bool flag = false;
    EXPECT_TRUE(JsonUtils::get(doc, "b", flag, false));
    EXPECT_TRUE(flag);
    // The number 7 doesn't count as true: the default comes back and overwrites the flag set
    // before.
    EXPECT_FALSE(JsonUtils::get(doc, "n", flag, false));
    EXPECT_FALSE(flag);

    nlohmann::json value = "unchanged";
    EXPECT_TRUE(JsonUtils::get(doc, "o", value));
    EXPECT_EQ(value["k"], 1);
    // Set again because the successful read replaced it; the failed one must leave this text in
    // place.
    value = "unchanged";
    EXPECT_FALSE(JsonUtils::get(doc, "missing", value));
    EXPECT_EQ(value, "unchanged");
    // Looking up a key in an array gives false, not an exception.
    EXPECT_FALSE(JsonUtils::get(nlohmann::json::array(), "s", text));
}

} // namespace
