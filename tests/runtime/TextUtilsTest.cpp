/*
 * Checks the Utils helpers for GUID and hex text, checksums, bounded copies, header values, lists,
 * durations, time points, random bytes and a rolling history. Many tests walk a table of inputs
 * and expected results and name the failing row through SCOPED_TRACE or a streamed message. Output
 * buffers are often filled with a marker byte first, so that a write past the given size or a
 * missing write shows up. Some helpers are checked through their inverse, so a failure there can
 * lie in either direction.
 */
#include "runtime/TextUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {
// Byte order follows the text: byte 4 is 0x44, the first pair after the first hyphen, with no
// group swapped. kGuidText is the same value in text form, so the two have to change together.
const uint8_t kGuidBytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const char* const kGuidText = "{00112233-4455-6677-8899-aabbccddeeff}";

// Stops at the first zero byte, so data that contains zeros has to be written as a byte list, as
// the four-zero CRC row does.
std::vector<uint8_t> bytesOf(const char* text)
{
    return std::vector<uint8_t>(text, text + std::strlen(text));
}

TEST(TextUtils, GuidTextIsLowerCaseWithBraces)
{
    // The old content shows that the result replaces the string instead of being appended to it.
    std::string text = "left over";
    ASSERT_TRUE(Utils::stringFromGuid(kGuidBytes, &text));
    EXPECT_EQ(kGuidText, text);
}

struct GuidCase
{
    const char* text;
    bool accepted;
};

TEST(TextUtils, GuidTextAcceptedAndRefused)
{
    // Length and opening brace decide the form. 36 characters are read bare; 38 that start with a
    // brace need the closing one too and are read from index 1. The \xff row matters because such
    // characters are negative where char is signed, which a digit lookup has to cope with.
    const GuidCase cases[] = {
        {"{00112233-4455-6677-8899-aabbccddeeff}", true},
        {"{00112233-4455-6677-8899-AABBCCDDEEFF}", true},
        {"00112233-4455-6677-8899-aabbccddeeff", true},
        {"00112233-4455-6677-8899-AaBbCcDdEeFf", true},
        {"00112233x4455y6677z8899_aabbccddeeff", true},   // the hyphen positions are not examined
        {"00112233-4455-6677-8899-aabbccddeeff!!", true}, // 38 without a brace: the first 36 are read
        {"", false},
        {"00112233-4455-6677-8899-aabbccddeef", false},     // 35
        {"00112233-4455-6677-8899-aabbccddeeff0", false},   // 37
        {"{00112233-4455-6677-8899-aabbccddeeff", false},   // 37 with a brace
        {"{00112233-4455-6677-8899-aabbccddeeff0", false},  // 38, brace not closed
        {"{00112233-4455-6677-8899-aabbccddeeff}}", false}, // 39
        {"g0112233-4455-6677-8899-aabbccddeeff", false},
        {"00112233-4455-6677-8899-aabbccddeefg", false},
        {"{00112233-4455-6677-88 9-aabbccddeeff}", false},
        {"00112233-4455-6677-8899-aabbccddee\xff\xff", false},
    };
    for (const GuidCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        uint8_t bytes[16];
        // Filling with 0x5A makes the check for zeros meaningful: on refusal the function itself
        // must have cleared all 16 bytes.
        std::memset(bytes, 0x5A, sizeof(bytes));
        EXPECT_EQ(c.accepted, Utils::guidFromString(c.text, bytes));
        if (c.accepted)
        {
            EXPECT_EQ(0, std::memcmp(kGuidBytes, bytes, 16));
        }
        else
        {
            const uint8_t zeros[16] = {};
            EXPECT_EQ(0, std::memcmp(zeros, bytes, 16));
        }
    }
    uint8_t bytes[16];
    EXPECT_FALSE(Utils::guidFromString(nullptr, bytes));
    EXPECT_FALSE(Utils::guidFromString(kGuidText, nullptr));
}

TEST(TextUtils, EveryDigitPositionIsChecked)
{
    const std::string good = "{00112233-4455-6677-8899-aabbccddeeff}";
    // Positions 1 to 36 lie between the braces at 0 and 37. Hyphens are skipped because a wrong
    // character there is accepted, which leaves the 32 digits, each spoiled in turn.
    for (size_t pos = 1; pos < 37; ++pos)
    {
        if (good[pos] == '-')
        {
            continue;
        }
        std::string bad = good;
        bad[pos] = 'z';
        uint8_t bytes[16];
        EXPECT_FALSE(Utils::guidFromString(bad.c_str(), bytes)) << bad;
    }
}

TEST(TextUtils, UuidsAreRandomVersion4)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i)
    {
        const std::string text = Utils::makeUuidString();
        // 32 digits, 4 hyphens and 2 braces make 38 characters.
        ASSERT_EQ(38u, text.size());
        uint8_t bytes[16];
        ASSERT_TRUE(Utils::guidFromString(text.c_str(), bytes)) << text;
        // The high half of byte 6 carries the version, 4. The top two bits of byte 8 carry the
        // variant, binary 10, so the fourth group starts with 8, 9, a or b.
        EXPECT_EQ(0x40, bytes[6] & 0xF0) << text;
        EXPECT_EQ(0x80, bytes[8] & 0xC0) << text;
        std::string again;
        Utils::stringFromGuid(bytes, &again);
        EXPECT_EQ(text, again);
        seen.insert(text);
    }
    // A repeated text would leave the set smaller than 50. With 122 random bits in each UUID, a
    // chance repeat is not a practical concern.
    EXPECT_EQ(50u, seen.size());
}

TEST(TextUtils, NodeIdsCompareAsTheirTextsSort)
{
    // The rows must stay in ascending order, because the expected result is worked out from the
    // indexes alone. The neighbours 7fffffff and 80000000 would compare the wrong way round if
    // bytes were treated as signed.
    const char* const texts[] = {
        "00000000-0000-0000-0000-000000000001", "00000000-0000-0000-0000-0000000000ff",
        "0f000000-0000-0000-0000-000000000000", "7fffffff-ffff-ffff-ffff-ffffffffffff",
        "80000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-fffffffffffe",
    };
    const size_t count = sizeof(texts) / sizeof(texts[0]);
    std::vector<_VocadeNodeId_t> ids(count);
    for (size_t i = 0; i < count; ++i)
    {
        ASSERT_TRUE(Utils::nodeIdFromString(texts[i], &ids[i]));
        EXPECT_FALSE(Utils::isNullNodeId(&ids[i]));
    }
    for (size_t a = 0; a < count; ++a)
    {
        for (size_t b = 0; b < count; ++b)
        {
            // The result has to be exactly -1, 0 or 1; another number of the right sign would
            // fail.
            const int expected = a < b ? -1 : (a > b ? 1 : 0);
            EXPECT_EQ(expected, Utils::compareNodeId(&ids[a], &ids[b])) << texts[a] << " vs " << texts[b];
        }
    }

    _VocadeNodeId_t null = {};
    EXPECT_TRUE(Utils::isNullNodeId(&null));
    // ids[0] held a valid id ending in 01, so finding it null afterwards shows that a failed parse
    // clears the output.
    EXPECT_FALSE(Utils::nodeIdFromString("not a guid", &ids[0]));
    EXPECT_TRUE(Utils::isNullNodeId(&ids[0]));

    _VocadeNodeId_t id;
    std::memcpy(id.bytes, kGuidBytes, 16);
    // The two conversions must cancel out whatever the byte order of the machine, so the text has
    // to match the original bytes again.
    Utils::nodeIdToNetwork(&id);
    Utils::nodeIdToHost(&id);
    std::string text;
    EXPECT_TRUE(Utils::stringFromNodeId(&id, &text));
    EXPECT_EQ(kGuidText, text);
}

TEST(TextUtils, AliasKeepsItsPadding)
{
    _VocadeAlias_t alias;
    // Copies 16 characters and no terminator, so the conversion has to take its length from the
    // field rather than search for a zero.
    std::memcpy(alias.text, "bob             ", 16);
    EXPECT_EQ(std::string("bob             "), Utils::stringFromVocadeAlias(&alias));
}

struct CrcCase
{
    std::vector<uint8_t> data;
    uint16_t expected;
};

TEST(TextUtils, Crc16CcittFalseCheckValues)
{
    // 0x29B1 is the well-known check value for "123456789". Empty input returns the start value
    // 0xFFFF untouched. For the single byte 0xFF, the start value becomes 0x00FF after the XOR
    // into the high byte, and eight shifts that never carry out a 1 give 0xFF00.
    const CrcCase cases[] = {
        {bytesOf("123456789"), 0x29B1}, {bytesOf("abc"), 0x514A},           {{}, 0xFFFF},
        {bytesOf("A"), 0xB915},         {{0x00, 0x00, 0x00, 0x00}, 0x84C0}, {{0xFF}, 0xFF00},
    };
    for (const CrcCase& c : cases)
    {
        EXPECT_EQ(c.expected, Utils::crc16(c.data.data(), c.data.size()))
            << Utils::bytesToHexString(c.data.data(), c.data.size());
    }
}

struct HexReadCase
{
    const char* text;
    std::vector<uint8_t> expected; // empty: refused
};

TEST(TextUtils, HexTextToBytes)
{
    // The length must be even and each character a hex digit. " 0a1" has an even length, so it is
    // the space that gets it refused, just as the x does in "0x1B". Empty text also returns 0, the
    // same result as a refusal.
    const HexReadCase cases[] = {
        {"0a1B", {0x0A, 0x1B}}, {"00FFff7f", {0x00, 0xFF, 0xFF, 0x7F}}, {"", {}}, {"0a1", {}}, {"0g", {}}, {"0x1B", {}},
        {" 0a1", {}},
    };
    for (const HexReadCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        uint8_t out[8];
        std::memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(c.expected.size(), Utils::hexStringToBytes(c.text, out));
        if (c.expected.empty())
        {
            EXPECT_EQ(0xEE, out[0]); // nothing written on refusal
        }
        else
        {
            EXPECT_EQ(0, std::memcmp(c.expected.data(), out, c.expected.size()));
        }
    }
    uint8_t out[4] = {};
    EXPECT_EQ(0u, Utils::hexStringToBytes(nullptr, out));
    // Only the given length is read, and the text must be at least that long.
    EXPECT_EQ(1u, Utils::hexToBytesConstrained("7fzz", 2, out));
    EXPECT_EQ(0x7F, out[0]);
    EXPECT_EQ(0u, Utils::hexToBytesConstrained("7f", 4, out));
    // An empty range does not count as valid hex, even when the text behind it is.
    EXPECT_FALSE(Utils::isValidHexString("7f", 0));
}

TEST(TextUtils, BytesToHexText)
{
    const uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x9c};
    EXPECT_EQ("0AFF009C", Utils::bytesToHexString(bytes, 4));
    // The separator stands between bytes only, so one byte gets none, and a separator of 0 means
    // no separator at all.
    EXPECT_EQ("0A:FF", Utils::bytesToHexStringWithSep(bytes, 2, ':'));
    EXPECT_EQ("0AFF", Utils::bytesToHexStringWithSep(bytes, 2, 0));
    EXPECT_EQ("", Utils::bytesToHexStringWithSep(bytes, 0, ':'));
    EXPECT_EQ("0A", Utils::bytesToHexStringWithSep(bytes, 1, ':'));

    // Sends each of the 256 byte values through 512 digits and back, covering both halves of a
    // byte with all sixteen digits.
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i)
    {
        all[i] = static_cast<uint8_t>(i);
    }
    const std::string text = Utils::bytesToHexString(all.data(), all.size());
    std::vector<uint8_t> back(256);
    ASSERT_EQ(256u, Utils::hexStringToBytes(text.c_str(), back.data()));
    EXPECT_EQ(all, back);
}

struct Utf8Case
{
    const char* source;
    // Size of the whole destination including the terminator, not the length of the source.
    size_t size;
    const char* expected;
};

TEST(TextUtils, Utf8CopyNeverCutsACharacter)
{
    // Two three-byte characters need 7 bytes with the terminator. At size 6 there is room for 5
    // bytes of text, so only the first character is copied; at size 3 there is room for 2, so
    // nothing is.
    const Utf8Case cases[] = {
        {"abc", 3, "ab"},
        {"abc", 4, "abc"},
        {"abc", 1, ""},
        {"a\xC3\xA9", 3, "a"},         // 2-byte character does not fit
        {"a\xC3\xA9", 4, "a\xC3\xA9"}, // it fits with the terminator
        {"\xE2\x82\xAC\xE2\x82\xAC", 6, "\xE2\x82\xAC"},
        {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
        {"\xE2\x82\xAC\xE2\x82\xAC", 3, ""},
        {"x\xF0\x9F\x98\x80y", 5, "x"}, // 4-byte character
        {"x\xF0\x9F\x98\x80y", 6, "x\xF0\x9F\x98\x80"},
        {"\x80\x80\x80\x80", 3, ""}, // only continuation bytes: nothing
        {"", 5, ""},
    };
    for (const Utf8Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        char out[16];
        std::memset(out, '#', sizeof(out));
        // Compares pointers, not text: the function must return the destination it was given.
        EXPECT_EQ(out, Utils::utf8cpy(out, c.source, c.size, true));
        EXPECT_STREQ(c.expected, out);
        EXPECT_EQ('#', out[c.size]) << "wrote past size";
    }

    char out[8];
    std::memset(out, '#', sizeof(out));
    // One place stays reserved even when no terminator is wanted: size 4 copies three characters
    // and leaves the fourth as it was.
    Utils::utf8cpy(out, "abcdef", 4, false);
    EXPECT_EQ(0, std::memcmp(out, "abc#", 4)); // no terminator asked for
    Utils::utf8cpy(out, "zz", 0, true);
    EXPECT_EQ('a', out[0]); // size 0 writes nothing
}

struct HeaderCase
{
    const char* header;
    const char* tag;
    size_t size;
    bool found;
    const char* value;
};

TEST(TextUtils, ExtractTaggedHeaderValue)
{
    // The tag is matched without regard to case, and whitespace around the equals sign is skipped.
    // A bare value ends at a comma or semicolon, while a quoted one ends only at the same kind of
    // quote, so it may hold separators and the other quote. A tag without an equals sign counts as
    // found with an empty value.
    const HeaderCase cases[] = {
        {"Cache-Control: max-age = 1800, public", "MAX-AGE", 32, true, "1800"},
        {"max-age=1800;x=1", "max-age", 32, true, "1800"},
        {"a=1 b=\"x, y; 'z'\" c=3", "b", 32, true, "x, y; 'z'"},
        {"a=1 b='x, \"y\"' c=3", "b", 32, true, "x, \"y\""},
        {"b=\"unterminated", "b", 32, true, "unterminated"},
        {"max-age 1800", "max-age", 32, true, ""},
        {"max-age=", "max-age", 32, true, ""},
        {"max-age=   ", "max-age", 32, true, ""},
        {"max-age=\t\r\n42", "max-age", 32, true, "42"},
        {"no tag here", "max-age", 32, false, ""},
        {"xmax-age=7", "max-age", 32, true, "7"},          // found inside a longer word
        {"max-age=123456789", "max-age", 5, true, "1234"}, // cut to leave room for the terminator
        {"max-age=\"123456789\"", "max-age", 4, true, "123"},
        {"max-age=1", "max-age", 1, true, ""},
        {"max-age=1", "max-age", 0, true, ""},
    };
    for (const HeaderCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.header) + " / " + c.tag + " / " + std::to_string(c.size));
        char out[40];
        std::memset(out, '#', sizeof(out));
        // Starts as the opposite of the expected answer, so the check fails if the function leaves
        // it unset.
        bool found = !c.found;
        const size_t length = Utils::extractTaggedHeaderValue(c.header, c.tag, out, c.size, &found);
        EXPECT_EQ(c.found, found);
        // The returned length is that of the text after cutting: "123456789" with size 5 gives 4,
        // not 9.
        EXPECT_EQ(std::strlen(c.value), length);
        // With size 0 not even a terminator may be written, so the buffer is still all '#' and
        // cannot be compared as a string.
        if (c.size > 0)
        {
            EXPECT_STREQ(c.value, out);
        }
        EXPECT_EQ('#', out[c.size]) << "wrote past size";
    }
    bool found = true;
    char out[4];
    EXPECT_EQ(0u, Utils::extractTaggedHeaderValue(nullptr, "a", out, sizeof(out), &found));
    EXPECT_FALSE(found);
    EXPECT_EQ(1u, Utils::extractTaggedHeaderValue("a=1", "a", out, sizeof(out), nullptr));
}

TEST(TextUtils, TokenizeTrimReplace)
{
    // Empty pieces between, before and after delimiters are dropped. The last argument reverses
    // the order of the result, each character of the delimiter string splits on its own, and an
    // empty delimiter string returns the text whole.
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), Utils::tokenize(",a,,b,", ",", false));
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), Utils::tokenize(",a,,b,", ",", true));
    EXPECT_EQ((std::vector<std::string>{"x", "y", "z"}), Utils::tokenize("x/y\\z", "/\\", false));
    EXPECT_TRUE(Utils::tokenize(",,,", ",", false).empty());
    EXPECT_EQ((std::vector<std::string>{"abc"}), Utils::tokenize("abc", "", false));

    std::string text = "  \t x y \t ";
    // Trimming changes the string itself, which is why the following ltrim starts from text that
    // has already lost its right end.
    EXPECT_EQ("  \t x y", Utils::rtrim(text, " \t"));
    EXPECT_EQ("x y", Utils::ltrim(text, " \t"));
    text = "--x--";
    EXPECT_EQ("x", Utils::trim(text, "-"));
    text = "--";
    EXPECT_EQ("", Utils::trim(text, "-"));
    text = " x ";
    EXPECT_EQ(" x ", Utils::trim(text, ""));

    // The search has to go on after the inserted text. Looking at it again would find the new "a"
    // each time and never finish. An empty pattern leaves the text unchanged.
    EXPECT_EQ("aaaaaa", Utils::replaceString("aaa", "a", "aa"));
    EXPECT_EQ("xbxb", Utils::replaceString("abab", "a", "x"));
    EXPECT_EQ("", Utils::replaceString("aaaa", "aa", ""));
    EXPECT_EQ("abc", Utils::replaceString("abc", "", "zz"));

    const char* hay = "Hello World";
    // The result points into the searched string, here at the W with index 6, so it is valid only
    // as long as that string.
    EXPECT_EQ(hay + 6, Utils::stristr(hay, "wORLD"));
    EXPECT_EQ(hay, Utils::stristr(hay, ""));
    EXPECT_EQ(nullptr, Utils::stristr(hay, "worlds"));
    EXPECT_EQ(nullptr, Utils::stristr(nullptr, "x"));
}

TEST(TextUtils, TagLists)
{
    // Commas split and outer spaces are trimmed, but the space inside "a b" stays. Entries that
    // are empty after trimming are dropped.
    EXPECT_EQ((std::vector<std::string>{"a b", "c", "d"}), Utils::splitTagList("  a b , c,, ,d  "));
    EXPECT_TRUE(Utils::splitTagList("").empty());
    EXPECT_TRUE(Utils::splitTagList(nullptr).empty());
    EXPECT_EQ((std::vector<std::string>{"\ta"}), Utils::splitTagList("\ta ")); // only spaces are trimmed

    EXPECT_TRUE(Utils::isTagFromOneListInAnother({"x", "y"}, {"z", "y"}));
    // Tags are compared with case, so "Y" does not match "y".
    EXPECT_FALSE(Utils::isTagFromOneListInAnother({"x", "Y"}, {"z", "y"}));
    EXPECT_FALSE(Utils::isTagFromOneListInAnother({}, {"y"}));
    EXPECT_FALSE(Utils::isTagFromOneListInAnother({"y"}, {}));
}

TEST(TextUtils, DurationsInWords)
{
    // A year counts as 365 days, 31536000 seconds. Units with a count of zero are left out, so the
    // last row goes from days straight to minutes, and 0 seconds gives an empty string.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, ""},
        {1, "1 second"},
        {59, "59 seconds"},
        {3661, "1 hour, 1 minute, 1 second"},
        {31536000, "1 year"},
        {1209600, "2 weeks"},
        {31536000ULL * 2 + 604800 + 86400 * 3 + 120, "2 years, 1 week, 3 days, 2 minutes"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.second, Utils::secsToHumanString(c.first)) << c.first;
    }
}

TEST(TextUtils, BitStrings)
{
    // The most significant bit comes first: 0xA5 is 1010 0101.
    EXPECT_STREQ("10100101", Utils::byteBitsString(0xA5));
    const uint8_t bytes[] = {0x01, 0x80};
    EXPECT_EQ("00000001 10000000", Utils::bufferBitsString(bytes, 2));
    EXPECT_EQ("", Utils::bufferBitsString(bytes, 0));
}

TEST(TextUtils, BitStringOfOneThreadSurvivesAnotherThreadsCall)
{
    // The pointer is kept while another thread makes its own call, so the text must live in
    // storage that belongs to the calling thread. Joining first makes sure that call has finished
    // before the text is read again.
    const char* mine = Utils::byteBitsString(0xFF);
    std::thread other([] { EXPECT_STREQ("00000000", Utils::byteBitsString(0x00)); });
    other.join();
    EXPECT_STREQ("11111111", mine);
}

TEST(TextUtils, TimePoints)
{
    const Utils::TimePoint oneAndAHalf{std::chrono::microseconds(1500000)};
    // The half second is dropped rather than rounded or printed, so the milliseconds read 000.
    EXPECT_EQ("1970-01-01T00:00:01.000Z", Utils::timepointStringIso8601(oneAndAHalf));

    const Utils::TimePoint made = Utils::makeTimepoint(2024, 2, 29, 23, 59, 58);
    EXPECT_EQ("2024-02-29T23:59:58.000Z", Utils::timepointStringIso8601(made));
    // Neither the fraction .750 nor the offset +02:00 affects the parsed value: the clock fields
    // are taken as they stand.
    EXPECT_EQ(made, Utils::timepointFromIso8601("2024-02-29T23:59:58.750+02:00"));
    EXPECT_EQ(Utils::makeTimepoint(2001, 9, 9, 1, 46, 40), Utils::TimePoint(std::chrono::seconds(1000000000)));

    // Fields the text does not supply are 0: the day 0 of March is the last of February.
    EXPECT_EQ(Utils::makeTimepoint(2024, 2, 29, 0, 0, 0), Utils::timepointFromIso8601("2024-03"));
    // A time point just before the epoch formats its whole second, not a rounded one.
    EXPECT_EQ("1969-12-31T23:59:59.000Z",
              Utils::timepointStringIso8601(Utils::TimePoint(std::chrono::microseconds(-1))));
}

TEST(TextUtils, TimeFormattingIsSafeFromManyThreads)
{
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([t, &mismatches] {
            // Each thread formats its own date, thread 2 for example 2014-03-05 02:12:22, so a
            // buffer shared between threads would show up as a mismatch.
            const Utils::TimePoint when = Utils::makeTimepoint(2000 + t * 7, 1 + t, 3 + t, t, 10 + t, 20 + t);
            const std::string expected = Utils::timepointStringIso8601(when);
            for (int i = 0; i < 2000; ++i)
            {
                if (Utils::timepointStringIso8601(when) != expected)
                {
                    // Each thread writes only its own element, and the vector is read after all
                    // the joins, so the counters need no lock.
                    ++mismatches[t];
                }
            }
        });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), mismatches);
}

TEST(TextUtils, RandomBytesNeverFF)
{
    // With 65536 draws over 255 values, each is expected about 257 times. That makes a missing
    // value practically impossible and allows the exact count of 255 below.
    std::vector<uint8_t> bytes(65536);
    Utils::randomBytes(bytes.data(), bytes.size());
    std::set<uint8_t> distinct(bytes.begin(), bytes.end());
    EXPECT_EQ(0u, distinct.count(0xFF));
    EXPECT_EQ(255u, distinct.size());
}

TEST(TextUtils, RollingHistoryKeepsTheMostRecent)
{
    Utils::RollingHistory<double> history(3);
    auto sum = [&history] {
        double total = 0;
        history.visit([&total](double value) { total += value; });
        return total;
    };
    EXPECT_EQ(0u, history.count());
    history.add(1);
    history.add(2);
    EXPECT_EQ(2u, history.count());
    EXPECT_EQ(3.0, sum());
    history.add(4);
    // The fourth value wraps round to the first slot: 1, 2, 4 becomes 8, 2, 4, which sums to 14.
    history.add(8); // overwrites the 1
    EXPECT_EQ(3u, history.count());
    EXPECT_EQ(14.0, sum());
    std::vector<double> order;
    history.visit([&order](double value) { order.push_back(value); });
    EXPECT_EQ((std::vector<double>{8, 2, 4}), order); // storage order, not age order
    history.reset();
    EXPECT_EQ(0u, history.count());
    // A sum of 5 after the reset shows that the earlier values are no longer visited.
    history.add(5);
    EXPECT_EQ(5.0, sum());

    // With no capacity, add must store nothing and must not wrap an index by a size of zero.
    Utils::RollingHistory<double> empty(0);
    empty.add(1);
    EXPECT_EQ(0u, empty.count());
}

TEST(TextUtils, CompressionPlaceholdersProduceNothing)
{
    const uint8_t data[] = {1, 2, 3};
    // Any non-null value will do; its own address is handy. It shows that the call itself sets the
    // pointer to null, and it has to be set again before the second call.
    uint8_t* out = reinterpret_cast<uint8_t*>(&out);
    EXPECT_EQ(0u, Utils::compress(data, 3, &out));
    EXPECT_EQ(nullptr, out);
    out = reinterpret_cast<uint8_t*>(&out);
    EXPECT_EQ(0u, Utils::decompress(data, 3, &out));
    EXPECT_EQ(nullptr, out);
}
} // namespace
