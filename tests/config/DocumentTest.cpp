/*
 * Pins down the rules that the configuration documents share. Conversions of single values come
 * first, through both forms of getOptional, followed by documents whose field list names each key
 * once for reading and writing. Small classes declared here add required keys, reader defaults,
 * conditional writing and corrections made during a read. The later tests treat text as a whole:
 * what deserialize refuses, when members are reset, how output is ordered, indented and escaped,
 * and how the JSON library picks up the same readers and writers.
 */
#include "config/Document.h"
#include "config/EventDetails.h"
#include "config/Identity.h"
#include "config/NetworkAddress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace ConfigurationObjects;
using nlohmann::json;

namespace {
// ---- The value conversions, one row per JSON input, one column per member type (nullopt: not converted). ----

constexpr auto no = std::nullopt;
constexpr uint64_t u64max = std::numeric_limits<uint64_t>::max();
using SignedEnum = GroupTxDetail::TxStatus_t;

struct ConversionRow
{
    const char* input;
    // Only true and false make a boolean; the number 1 is not taken as true.
    std::optional<bool> asBool;
    std::optional<int32_t> asInt32;
    // A negative fraction is cut toward zero first and wrapped afterwards: -3.9 becomes -3, then
    // 4294967296 - 3 = 4294967293.
    std::optional<uint32_t> asUInt32;
    // Values too large for 16 bits keep their low bits and are not clamped: 70000 - 65536 = 4464.
    std::optional<uint16_t> asUInt16;
    std::optional<int64_t> asInt64;
    // Unlike the signed 64-bit column, this one refuses booleans. Negative numbers wrap, so -3.9
    // becomes -3 and then 2^64 - 3, which the table spells as u64max - 2.
    std::optional<uint64_t> asUInt64;
    std::optional<double> asDouble;
    // Enumerations take numbers but no booleans, although the 32-bit integers take both. A number
    // without a named enumerator is stored as it is.
    std::optional<uint32_t> asUnsignedEnum; // TxPriority_t
    std::optional<int32_t> asSignedEnum;    // GroupTxDetail::TxStatus_t
    std::optional<std::string> asText;
};

// clang-format off
const ConversionRow conversionTable[] = {
    // input                 bool   int32  uint32       uint16  int64  uint64      double                 uenum        senum  text
    {"true",                 true,  1,     1u,          1,      1,     no,         no,                    no,          no,    no},
    {"false",                false, 0,     0u,          0,      0,     no,         no,                    no,          no,    no},
    {"1",                    no,    1,     1u,          1,      1,     1u,         1.0,                   1u,          1,     no},
    {"3.9",                  no,    3,     3u,          3,      3,     3u,         3.9,                   3u,          3,     no},
    {"-3.9",                 no,    -3,    4294967293u, 65533,  -3,    u64max - 2, -3.9,                  4294967293u, -3,    no},
    {"70000",                no,    70000, 70000u,      4464,   70000, 70000u,     70000.0,               70000u,      70000, no},
    {"-1",                   no,    -1,    4294967295u, 65535,  -1,    u64max,     -1.0,                  4294967295u, -1,    no},
    {"18446744073709551615", no,    -1,    4294967295u, 65535,  -1,    u64max,     1.8446744073709552e19, 4294967295u, -1,    no},
    {"\"5\"",                no,    no,    no,          no,     no,    no,         no,                    no,          no,    "5"},
    {"\"\"",                 no,    no,    no,          no,     no,    no,         no,                    no,          no,    ""},
    {"null",                 no,    no,    no,          no,     no,    no,         no,                    no,          no,    no},
    {"{}",                   no,    no,    no,          no,     no,    no,         no,                    no,          no,    no},
    {"[1]",                  no,    no,    no,          no,     no,    no,         no,                    no,          no,    no},
};
// clang-format on

// Both forms of getOptional for one member type: a converted value lands in the member, anything else leaves the
// three-argument member alone and gives the four-argument member the default.
template <class T, class Expected>
void expectConversion(const json& holder, const std::optional<Expected>& expected, T untouched, T fallback)
{
    // `untouched` and `fallback` must differ, or the two forms could not be told apart when
    // nothing converts. Both members start from `untouched`, so a four-argument call that did
    // nothing would be noticed.
    T three = untouched;
    getOptional("k", three, holder);
    T four = untouched;
    getOptional("k", four, holder, fallback);
    if (expected)
    {
        EXPECT_EQ(static_cast<Expected>(three), *expected);
        EXPECT_EQ(static_cast<Expected>(four), *expected);
    }
    else
    {
        EXPECT_EQ(three, untouched);
        EXPECT_EQ(four, fallback);
    }
}

TEST(ValueConversionTest, EveryMemberTypeConvertsByItsOwnRules)
{
    for (const ConversionRow& row : conversionTable)
    {
        SCOPED_TRACE(row.input);
        const json holder = {{"k", json::parse(row.input)}};
        expectConversion<bool>(holder, row.asBool, true, false);
        expectConversion<int32_t>(holder, row.asInt32, 77, 88);
        expectConversion<uint32_t>(holder, row.asUInt32, 77, 88);
        expectConversion<uint16_t>(holder, row.asUInt16, 77, 88);
        expectConversion<int64_t>(holder, row.asInt64, 77, 88);
        expectConversion<uint64_t>(holder, row.asUInt64, 77, 88);
        expectConversion<double>(holder, row.asDouble, 7.5, 8.5);
        expectConversion<TxPriority_t>(holder, row.asUnsignedEnum, priSignaling, priVideo);
        expectConversion<SignedEnum>(holder, row.asSignedEnum, GroupTxDetail::tsEnded,
                                     GroupTxDetail::tsAudioSourceFailed);
        expectConversion<std::string>(holder, row.asText, std::string("untouched"), std::string("fallback"));
    }
}

TEST(ValueConversionTest, FloatingValuesBeyondSixtyFourBitsClampInsteadOfOverflowing)
{
    // Converting a floating value outside the target's range to an integer is undefined in C++, so
    // the reader has to limit it first. Integers that don't fit are different: they wrap, as the
    // table above shows.
    const json holder = {{"big", 1e300}, {"small", -1e300}};
    int64_t signedBig = 0, signedSmall = 0;
    uint64_t unsignedBig = 0;
    getOptional("big", signedBig, holder);
    getOptional("small", signedSmall, holder);
    getOptional("big", unsignedBig, holder);
    EXPECT_EQ(signedBig, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(signedSmall, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(unsignedBig, u64max);
}

TEST(ValueConversionTest, KeysAreExactAndOnlyObjectsHoldThem)
{
    int32_t member = 5;
    // Key comparison is case-sensitive. "Port" therefore counts as a missing key, which leaves 5
    // in the first form and gives the default 6 in the second.
    getOptional("port", member, json{{"Port", 9}});
    EXPECT_EQ(member, 5);
    getOptional("port", member, json{{"Port", 9}}, 6);
    EXPECT_EQ(member, 6);
    // Looking up a key by name in null, an array, text or a number must behave like a missing key
    // and must not throw.
    for (const json& notAnObject : {json(nullptr), json::array({9}), json("port"), json(9)})
    {
        int32_t three = 5;
        int32_t four = 5;
        getOptional("port", three, notAnObject);
        getOptional("port", four, notAnObject, 6);
        EXPECT_EQ(three, 5);
        EXPECT_EQ(four, 6);
    }
}

TEST(ValueConversionTest, ListsAreReplacedWholeOrNotAtAll)
{
    const std::vector<std::string> before{"keep"};
    struct Case
    {
        const char* input;
        std::vector<std::string> expected;
    };
    // An empty array is a valid value and empties the list. ["a",5] contains one wrong element, so
    // even the good "a" is dropped and the old content stays.
    const Case cases[] = {
        {R"(["a","b"])", {"a", "b"}}, {"[]", {}},       {R"(["a",5])", before},
        {R"("a")", before},           {"null", before}, {R"({"0":"a"})", before},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.input);
        std::vector<std::string> list = before;
        getOptional("k", list, json{{"k", json::parse(c.input)}});
        EXPECT_EQ(list, c.expected);
    }
    std::vector<std::string> withDefault = before;
    getOptional("k", withDefault, json{{"k", json::array({"a", 5})}}, {"d"});
    EXPECT_EQ(withDefault, std::vector<std::string>{"d"});
}

TEST(ValueConversionTest, ListElementsThatAreNotObjectsBecomeDefaultDocuments)
{
    std::vector<NetworkAddress> list;
    // Lists of documents are more lenient than lists of text: a wrong element turns into a default
    // document and keeps its place, so the third element is still found at index 2.
    getOptional("k", list, json::parse(R"({"k":[{"address":"a","port":1},"text",{"port":3}]})"));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].address, "a");
    EXPECT_EQ(list[0].port, 1);
    EXPECT_EQ(list[1].address, "");
    EXPECT_EQ(list[1].port, 0);
    EXPECT_EQ(list[2].port, 3);
}

// ---- Documents declared here exercise what the shipped ones do not: required keys, reader defaults. ----

class Inner : public ConfigurationObjectBase
{
public:
    std::string first = "f";
    std::string host;
    int32_t last = 7;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("first", self.first);
        // The required key stands between two optional ones on purpose. Keys are read in the order
        // listed, so when host is missing `first` has already been read and `last` has not.
        v(Key("host").required(), self.host);
        v("last", self.last);
    }
};

class Outer : public ConfigurationObjectBase,
              public Deserializable<Outer>,
              public Serializable<Outer>,
              public Clearable<Outer>
{
public:
    int32_t before = 1;
    Inner inner;
    std::vector<Inner> inners;
    int32_t after = 2;
    int32_t codec = 0;   // the reader stores 21 when the key is missing
    int32_t scratch = 4; // read, never written

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("before", self.before);
        v("inner", self.inner);
        v("inners", self.inners);
        v("after", self.after);
        // The third argument is used by reading alone. A freshly built or cleared document has
        // codec 0, while reading a text without a usable codec stores 21.
        v("codec", self.codec, 21);
        v(Key("scratch").notWritten(), self.scratch);
    }
};

// Has required keys at the top level, where no outer document absorbs the failure. `name` is
// listed before them, so it shows how far a failed read got.
class NeedsHost : public ConfigurationObjectBase, public Deserializable<NeedsHost>
{
public:
    std::string name = "n";
    NetworkAddress host;
    int32_t version = 0;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("name", self.name);
        v(Key("host").required(), self.host);
        v(Key("version").required(), self.version);
    }
};

TEST(DocumentReaderTest, NestedDocumentGivenTextReadsAsDefaultsAndLaterKeysAreRead)
{
    Outer outer;
    ASSERT_TRUE(outer.deserialize(R"({"before":10,"inner":"text","after":20})"));
    EXPECT_EQ(outer.before, 10);
    EXPECT_EQ(outer.inner.first, "f");
    EXPECT_EQ(outer.inner.last, 7);
    EXPECT_EQ(outer.after, 20);
}

TEST(DocumentReaderTest, MissingNestedRequiredKeyKeepsWhatWasReadAndTheOuterReadGoesOn)
{
    Outer outer;
    // The three possible values of `last` tell the steps apart: 99 would mean no reset, 9 would
    // mean reading went on past the missing host, and 7 is the default left by a reset followed by
    // an early stop.
    outer.inner.last = 99;
    ASSERT_TRUE(outer.deserialize(R"({"inner":{"first":"x","last":9},"after":20})"));
    EXPECT_EQ(outer.inner.first, "x");
    EXPECT_EQ(outer.inner.last, 7);
    EXPECT_EQ(outer.after, 20);
}

TEST(DocumentReaderTest, ListElementMissingARequiredKeyLeavesTheListEmpty)
{
    Outer outer;
    // The first element is complete, yet it is not kept: one element without its required key
    // costs the whole list. This differs from an element that merely has the wrong type in a class
    // without required keys.
    ASSERT_TRUE(outer.deserialize(R"({"inners":[{"host":"a"},{"first":"b"}],"after":20})"));
    EXPECT_TRUE(outer.inners.empty());
    EXPECT_EQ(outer.after, 20);
    ASSERT_TRUE(outer.deserialize(R"({"inners":[{"host":"a"},{"host":"b"}]})"));
    ASSERT_EQ(outer.inners.size(), 2u);
    EXPECT_EQ(outer.inners[1].host, "b");
}

TEST(DocumentReaderTest, ReaderDefaultAppliesOnlyWhenTheKeyIsUnusable)
{
    Outer outer;
    EXPECT_EQ(outer.codec, 0);
    ASSERT_TRUE(outer.deserialize("{}"));
    EXPECT_EQ(outer.codec, 21);
    ASSERT_TRUE(outer.deserialize(R"({"codec":true})"));
    // A boolean is a usable value for a 32-bit integer, so true gives 1 and not the default.
    // Likewise, the explicit 0 further down is kept, because only a missing or unconvertible value
    // brings in 21.
    EXPECT_EQ(outer.codec, 1);
    ASSERT_TRUE(outer.deserialize(R"({"codec":"x"})"));
    EXPECT_EQ(outer.codec, 21);
    ASSERT_TRUE(outer.deserialize(R"({"codec":0})"));
    EXPECT_EQ(outer.codec, 0);
}

TEST(DocumentReaderTest, TopLevelRequiredKeyFailsTheWholeDocument)
{
    struct Case
    {
        const char* text;
        bool accepted;
    };
    // A required key must be present and convertible: the version "1" fails as text, whereas true
    // converts to 1. An array or null is valid JSON but holds no keys, so it fails here although a
    // class without required keys accepts it.
    const Case cases[] = {
        {"{}", false},
        {"[]", false},
        {"null", false},
        {R"({"host":{}})", false},
        {R"({"host":{},"version":"1"})", false},
        {R"({"host":{},"version":1})", true},
        {R"({"host":{"address":"a"},"version":true})", true},
        // A nested document's value that is not an object reads as its defaults, required or not.
        {R"({"host":5,"version":1})", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        NeedsHost doc;
        EXPECT_EQ(doc.deserialize(c.text), c.accepted);
    }
    NeedsHost partly;
    // A false result does not always mean an unchanged document. Malformed text changes nothing,
    // but a missing required key is discovered during the fill, after the members were reset.
    EXPECT_FALSE(partly.deserialize(R"({"name":"m","version":1})"));
    EXPECT_EQ(partly.name, "m"); // reset, then filled up to the failure
}

TEST(DocumentReaderTest, ReadingResetsMembersButKeepsAttachedObjectAndDocumentingFlag)
{
    Outer outer;
    outer.before = 50;
    outer.inners.resize(2);
    outer.attachedObject = json{{"k", 1}};
    outer.initForDocumenting();
    // "_attached" is no key of this class, so the 5 is ignored and the object attached earlier
    // stays. Members that the text doesn't name go back to their initial values, which also
    // empties the list.
    ASSERT_TRUE(outer.deserialize(R"({"after":3,"_attached":5})"));
    EXPECT_EQ(outer.before, 1);
    EXPECT_TRUE(outer.inners.empty());
    EXPECT_EQ(outer.after, 3);
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(outer.attachedObject, (json{{"k", 1}}));
    EXPECT_TRUE(outer.isDocumenting());

    outer.after = 30;
    outer.clear();
    EXPECT_EQ(outer.after, 2);
    // clear() restores the member's initial 0, not the 21 that reading an empty object would
    // store.
    EXPECT_EQ(outer.codec, 0);
    EXPECT_EQ(outer.attachedObject, (json{{"k", 1}}));
    EXPECT_TRUE(outer.isDocumenting());
}

// A part that is written as null while unset, as a location without coordinates is.
class Spot : public ConfigurationObjectBase
{
public:
    double latitude = -999.999;
    double longitude = -999.999;
    uint32_t ts = 0;

    bool isWrittenAsNull() const
    {
        // One unset coordinate is enough to make the whole part null. Exact comparison works
        // because the marker is the same literal that initialises the members and is never the
        // result of a calculation.
        return latitude == -999.999 || longitude == -999.999;
    }

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v(Key("latitude").required(), self.latitude);
        v(Key("longitude").required(), self.longitude);
        // The condition governs writing alone. During a read ts is still 0 when this line runs, so
        // the condition is false, and a ts of 9 in the text is stored nevertheless.
        v(Key("ts").writeIf(self.ts != 0), self.ts);
    }
};

// Records whether a nested key was read, corrects a value after reading it, and writes a part only when read.
class Recording : public ConfigurationObjectBase, public Deserializable<Recording>, public Serializable<Recording>
{
public:
    Spot spot;
    Inner profile;
    bool hasProfile = false; // no key: true when the last read found "profile" and read it whole
    NetworkAddress address;
    int32_t after = 0;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("spot", self.spot);
        // The visitor's result tells whether the nested part was read whole, and that can't be
        // seen from the members, since a failed read leaves partial values in them. The
        // documenting flag forces the part into the output even if nothing was read.
        const bool profileRead = v(Key("profile").writeIf(self.hasProfile || self.isDocumenting()), self.profile);
        // The assignment must be discarded at compile time when writing, because the same field
        // list is then used on a document that may not be modified.
        if constexpr (readsInto<Self>)
            self.hasProfile = profileRead;
        v("address", self.address);
        if constexpr (readsInto<Self>)
        {
            if (self.address.address.empty())
                self.address.address = "255.255.255.255";
            if (self.address.port <= 0)
                self.address.port = 1900;
        }
        v("after", self.after);
    }
};

TEST(DocumentReaderTest, FieldListRecordsWhatWasReadAndCorrectsValuesOnlyWhileReading)
{
    struct Case
    {
        const char* text;
        bool hasProfile;
        const char* written;
    };
    // In the second row the port 5 is kept while the missing address is supplied, and ts is left
    // out because it is 0. In the third row latitude 1 is read but longitude is missing, so the
    // unset marker remains there and the spot is written as null.
    const Case cases[] = {
        {"{}", false, R"({"address":{"address":"255.255.255.255","port":1900},"after":0,"spot":null})"},
        {R"({"profile":{"host":"h"},"spot":{"latitude":1,"longitude":-2.5,"ts":0},"address":{"port":5},"after":3})",
         true,
         R"({"address":{"address":"255.255.255.255","port":5},"after":3,)"
         R"("profile":{"first":"f","host":"h","last":7},"spot":{"latitude":1.0,"longitude":-2.5}})"},
        // A nested read that fails on its required key keeps what it read, but does not count as read.
        {R"({"profile":{"first":"x"},"spot":{"latitude":1},"after":4})", false,
         R"({"address":{"address":"255.255.255.255","port":1900},"after":4,"spot":null})"},
        // Not an object: the required key fails too.
        {R"({"profile":"text","spot":{"latitude":1,"longitude":2,"ts":9}})", false,
         R"({"address":{"address":"255.255.255.255","port":1900},"after":0,)"
         R"("spot":{"latitude":1.0,"longitude":2.0,"ts":9}})"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        Recording doc;
        ASSERT_TRUE(doc.deserialize(c.text));
        EXPECT_EQ(doc.hasProfile, c.hasProfile);
        const std::string written = doc.serialize(-1);
        EXPECT_EQ(written, c.written);
        Recording back;
        // Reading the written text must lead to the same text again. That covers the null spot,
        // which has to read back as unset, and the omitted profile, which must stay omitted.
        ASSERT_TRUE(back.deserialize(written.c_str()));
        EXPECT_EQ(back.serialize(-1), written);
    }

    Recording partly;
    ASSERT_TRUE(partly.deserialize(R"({"profile":{"first":"x"},"spot":{"latitude":1}})"));
    // Partial values stay in the nested parts after a failed read, although the written form hides
    // both of them.
    EXPECT_EQ(partly.profile.first, "x");
    EXPECT_EQ(partly.spot.latitude, 1.0);

    // Writing changes nothing: the correction belongs to reading alone.
    Recording fresh;
    (void)fresh.serialize(-1);
    EXPECT_EQ(fresh.address.address, "");
    fresh.initForDocumenting();
    EXPECT_NE(fresh.serialize(-1).find(R"("profile":)"), std::string::npos);
}

TEST(ValueConversionTest, NestedDocumentFailingItsRequiredKeyTakesTheDefaultInTheFourArgumentForm)
{
    Inner fallback;
    fallback.first = "d";
    Inner inner;
    // With a default supplied, a failed nested read is replaced as a whole: the "x" already read
    // gives way to "d". Inside a field list without a default, the partial value would stay.
    getOptional("k", inner, json::parse(R"({"k":{"first":"x","last":9}})"), fallback);
    EXPECT_EQ(inner.first, "d");
    EXPECT_EQ(inner.last, 7);
}

// ---- deserialize ----

TEST(DeserializeTest, RefusesUnusableTextAndLeavesTheDocumentUnchanged)
{
    // The parser is strict: text after the first value, comments, trailing commas and single
    // quotes are errors. Parsing comes before the reset, so the old nodeId survives each of them.
    const char* refused[] = {"", "{", "{} x", "{}{}", "// c\n{}", "{\"nodeId\":\"a\",}", "'a'", "nul", "\xFF"};
    Identity identity;
    identity.nodeId = "kept";
    EXPECT_FALSE(identity.deserialize(nullptr));
    for (const char* text : refused)
    {
        SCOPED_TRACE(text);
        EXPECT_FALSE(identity.deserialize(text));
        EXPECT_EQ(identity.nodeId, "kept");
    }
    // Invalid UTF-8 inside a string is a parse error too.
    EXPECT_FALSE(identity.deserialize("{\"nodeId\":\"\xC3\x28\"}"));
    EXPECT_EQ(identity.nodeId, "kept");
}

TEST(DeserializeTest, ValidJsonThatIsNotAnObjectGivesDefaults)
{
    // White space around the value is allowed. "NodeId" differs from the real key in case alone
    // and is ignored, so the old nodeId is reset to empty.
    for (const char* text : {"{}", "[]", "null", "42", " \"x\" ", "{\"NodeId\":\"a\"}"})
    {
        SCOPED_TRACE(text);
        Identity identity;
        identity.nodeId = "old";
        EXPECT_TRUE(identity.deserialize(text));
        EXPECT_EQ(identity.nodeId, "");
    }
}

TEST(DeserializeTest, NeverThrowsOnHostileText)
{
    // An exception leaving a noexcept function ends the process, so deserialize must turn failures
    // into false itself. The check happens at compile time and nothing is called.
    static_assert(noexcept(std::declval<Identity&>().deserialize("")));
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    Identity identity;
    EXPECT_TRUE(identity.deserialize(deep.c_str()));
    const std::string unterminated = std::string(100000, '[');
    EXPECT_FALSE(identity.deserialize(unterminated.c_str()));
    Outer outer;
    // The deep value stands where an object is expected, so `inner` reads as its defaults and the
    // key after it is still reached.
    const std::string deepInner = R"({"inner":)" + deep + R"(,"after":9})";
    EXPECT_TRUE(outer.deserialize(deepInner.c_str()));
    EXPECT_EQ(outer.after, 9);
}

// ---- serialize and serializeWrapped ----

class Unordered : public ConfigurationObjectBase, public Serializable<Unordered>, public WrappedSerializable<Unordered>
{
public:
    // serializeWrapped takes its key from this name with the first letter in lower case, so
    // "Unordered" becomes "unordered".
    static constexpr const char* className = "Unordered";
    std::string zeta = "z";
    int32_t Zeta = -1;
    NetworkAddress alpha;
    std::vector<int32_t> _list{3, 1};

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("zeta", self.zeta);
        v("Zeta", self.Zeta);
        v("alpha", self.alpha);
        v("_list", self._list);
    }
};

TEST(SerializeTest, KeysComeOutInAscendingByteOrder)
{
    // Order follows byte values, not the field list or the alphabet: 'Z' is 0x5A, '_' is 0x5F, 'a'
    // is 0x61 and 'z' is 0x7A. Keys that differ in case alone remain separate.
    EXPECT_EQ(Unordered().serialize(-1), R"({"Zeta":-1,"_list":[3,1],"alpha":{"address":"","port":0},"zeta":"z"})");
    EXPECT_EQ(Unordered().serialize(-7), Unordered().serialize(-1));
}

TEST(SerializeTest, IndentPutsEachMemberOnItsOwnLine)
{
    Unordered doc;
    doc._list.clear();
    EXPECT_EQ(doc.serialize(2), "{\n"
                                "  \"Zeta\": -1,\n"
                                "  \"_list\": [],\n"
                                "  \"alpha\": {\n"
                                "    \"address\": \"\",\n"
                                "    \"port\": 0\n"
                                "  },\n"
                                "  \"zeta\": \"z\"\n"
                                "}");
    // An indent of 0 still breaks lines, just without leading spaces; it takes a negative indent
    // to get the compact form.
    EXPECT_EQ(
        doc.serialize(0),
        "{\n\"Zeta\": -1,\n\"_list\": [],\n\"alpha\": {\n\"address\": \"\",\n\"port\": 0\n},\n\"zeta\": \"z\"\n}");
}

TEST(SerializeTest, WrappedFormAddsOneKeyAndNoWhitespace)
{
    Unordered doc;
    doc._list.clear();
    EXPECT_EQ(doc.serializeWrapped(-1), "{\"unordered\":" + doc.serialize(-1) + "}");
    // The inner text is exactly what serialize gives for the same indent, so its lines are not
    // shifted one level deeper inside the wrapper.
    EXPECT_EQ(doc.serializeWrapped(2), "{\"unordered\":" + doc.serialize(2) + "}");
}

TEST(SerializeTest, TextIsWrittenAsUtf8WithOnlyTheRequiredEscapes)
{
    Unordered doc;
    // The two bytes of é pass through unescaped. Quotes, the backslash and the control character
    // 0x01 are escaped, while the slash stays plain.
    doc.zeta = "caf\xC3\xA9 \"q\" \\ \x01/";
    EXPECT_NE(doc.serialize(-1).find(R"("zeta":"café \"q\" \\ \u0001/")"), std::string::npos);
}

TEST(SerializeTest, InvalidUtf8GivesEmptyObject)
{
    // The samples are a byte that never occurs in UTF-8, a sequence cut off at the end, a lead
    // byte followed by a wrong byte, and an encoded surrogate. The bad text sits in a nested part,
    // yet the whole output becomes {}.
    for (const char* bad : {"\xFF", "ok\xC3", "\xC3\x28", "\xED\xA0\x80"})
    {
        SCOPED_TRACE(testing::PrintToString(bad));
        Unordered doc;
        doc.alpha.address = bad;
        EXPECT_EQ(doc.serialize(-1), "{}");
        EXPECT_EQ(doc.serialize(2), "{}");
        EXPECT_EQ(doc.serializeWrapped(-1), "{}");
    }
}

TEST(SerializeTest, NotWrittenKeysAreReadButLeftOut)
{
    Outer outer;
    ASSERT_TRUE(outer.deserialize(R"({"scratch":8,"inner":{"host":"h"}})"));
    EXPECT_EQ(outer.scratch, 8);
    const std::string text = outer.serialize(-1);
    EXPECT_EQ(text.find("scratch"), std::string::npos);
    // The text can be read back because the required host is written like any other key; the
    // missing scratch is optional and does no harm.
    Outer back;
    ASSERT_TRUE(back.deserialize(text.c_str()));
    EXPECT_EQ(back.inner.host, "h");
}

TEST(LibraryIntegrationTest, TheJsonLibraryFindsReaderAndWriter)
{
    Identity identity;
    identity.nodeId = "{n}";
    // Plain assignment to json and get() work because the library finds to_json and from_json by
    // argument-dependent lookup. That also gives vectors of documents their conversion for free.
    const json j = identity;
    EXPECT_EQ(j, (json{{"nodeId", "{n}"}, {"userId", ""}, {"displayName", ""}, {"avatar", ""}}));
    EXPECT_EQ(j.get<Identity>().nodeId, "{n}");
    const json list = std::vector<NetworkAddress>(2);
    EXPECT_EQ(list.dump(), R"([{"address":"","port":0},{"address":"","port":0}])");
}
} // namespace
