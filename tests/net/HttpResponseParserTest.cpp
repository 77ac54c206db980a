/*
 * Checks the two parsers in Http against tables of inputs, each with the return value expected:
 * the bytes used up to and including the blank line, or kIncomplete or kMalformed. parseResponse()
 * reads a status line and then headers, while parseHeaders() takes a header block alone. In both,
 * the count argument carries the array's capacity in and the number of stored headers out, so it
 * has to be set again before each call. Reason, names and values come back as pointers into the
 * input with lengths, so the input must outlive them.
 */
#include "net/HttpResponseParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
using Http::kIncomplete;
using Http::kMalformed;

// One row of the response table. A status of 0 marks a row whose status line is not accepted, and
// its status and reason are not compared. The header count is compared in each row, so the failing
// rows also pin how many headers were stored before the parser stopped.
struct ResponseCase
{
    const char* label;
    std::string input;
    long expected;
    int status;
    std::string reason;
    size_t headerCount;
};

// Builds a complete response with that many distinct headers, X-H0 upwards, to hit the 64-entry
// array of the table test exactly and one past it.
std::string manyHeaders(int count)
{
    std::string text = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < count; ++i)
    {
        text += "X-H" + std::to_string(i) + ": v\r\n";
    }
    return text + "\r\n";
}

// 17 bytes of status line, 19 of header and 2 of blank line: 38 in all, which the rows take from
// size().
const std::string kBasic = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";

std::vector<ResponseCase> responseCases()
{
    // Expected lengths include the line ends: the bare LF row is 16 + 5 + 1 = 22. Eight bytes of
    // junk are still incomplete but nine are malformed, as the protocol is judged only from the
    // ninth byte on. A continuation line takes an entry of its own, hence 2 headers under one
    // name, and a 65th header fails with the first 64 kept.
    return {
        {"empty", "", kIncomplete, 0, "", 0},
        {"eight bytes", "HTTP/1.1", kIncomplete, 0, "", 0},
        {"eight bytes of junk", "garbage!", kIncomplete, 0, "", 0},
        {"nine bytes of junk", "garbage!!", kMalformed, 0, "", 0},
        {"status line cut", "HTTP/1.1 20", kIncomplete, 0, "", 0},
        {"basic", kBasic, static_cast<long>(kBasic.size()), 200, "OK", 1},
        {"body bytes follow", kBasic + "hello", static_cast<long>(kBasic.size()), 200, "OK", 1},
        {"reason absent", "HTTP/1.0 204\r\n\r\n", 16, 204, "", 0},
        {"extra spaces", "HTTP/1.1    404    Not Found\r\n\r\n", 32, 404, "Not Found", 0},
        {"reason keeps inner spaces and tabs", "HTTP/1.1 500 Bad\tThing  \r\n\r\n", 28, 500, "Bad\tThing  ", 0},
        {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", kMalformed, 0, "", 0},
        {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", kMalformed, 0, "", 0},
        {"status not digits", "HTTP/1.1 2x0 OK\r\n\r\n", kMalformed, 0, "", 0},
        {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", kMalformed, 0, "", 0},
        {"minor version not a digit", "HTTP/1.x 200 OK\r\n\r\n", kMalformed, 0, "", 0},
        {"no space after version", "HTTP/1.1\t200 OK\r\n\r\n", kMalformed, 0, "", 0},
        {"lower-case protocol", "http/1.1 200 OK\r\n\r\n", kMalformed, 0, "", 0},
        {"bare LF", "HTTP/1.1 200 OK\nA: b\n\n", 22, 200, "OK", 1},
        {"lone CR in status line", "HTTP/1.1 200 OK\rX\n\r\n", kMalformed, 0, "", 0},
        {"lone CR in a value", "HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", kMalformed, 200, "OK", 0},
        {"CR at the end waits", "HTTP/1.1 200 OK\r\nA: b\r", kIncomplete, 200, "OK", 0},
        {"header cut", "HTTP/1.1 200 OK\r\nContent-Le", kIncomplete, 200, "OK", 0},
        {"blank line missing", "HTTP/1.1 200 OK\r\nA: b\r\n", kIncomplete, 200, "OK", 1},
        {"control byte in the reason", "HTTP/1.1 200 O\x01K\r\n\r\n", kMalformed, 0, "", 0},
        {"control byte in a value", "HTTP/1.1 200 OK\r\nA: b\x02\r\n\r\n", kMalformed, 200, "OK", 0},
        {"DEL in a value", "HTTP/1.1 200 OK\r\nA: b\x7f\r\n\r\n", kMalformed, 200, "OK", 0},
        {"tab in a value", "HTTP/1.1 200 OK\r\nA: b\tc\r\n\r\n", 27, 200, "OK", 1},
        {"eight-bit bytes in a value", "HTTP/1.1 200 OK\r\nA: \xc3\xa9\r\n\r\n", 26, 200, "OK", 1},
        {"space before the colon", "HTTP/1.1 200 OK\r\nA : b\r\n\r\n", kMalformed, 200, "OK", 0},
        {"empty name", "HTTP/1.1 200 OK\r\n: b\r\n\r\n", kMalformed, 200, "OK", 0},
        {"line without colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", kMalformed, 200, "OK", 0},
        {"first header starts blank", "HTTP/1.1 200 OK\r\n A: b\r\n\r\n", kMalformed, 200, "OK", 0},
        {"continuation line", "HTTP/1.1 200 OK\r\nA: b\r\n  more\r\n\r\n", 33, 200, "OK", 2},
        {"64 headers", manyHeaders(64), static_cast<long>(manyHeaders(64).size()), 200, "OK", 64},
        {"65 headers", manyHeaders(65), kMalformed, 200, "OK", 64},
    };
}

TEST(HttpResponseParserTest, ResponseTable)
{
    for (const ResponseCase& c : responseCases())
    {
        SCOPED_TRACE(c.label);
        int minor = -1;
        int status = 0;
        const char* reason = nullptr;
        size_t reasonLength = 0;
        Http::Header headers[64];
        // Has to match the array above, as the parser knows its capacity from this value alone.
        size_t count = 64;
        const long result = Http::parseResponse(c.input.data(), c.input.size(), &minor, &status, &reason, &reasonLength,
                                                headers, &count);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(count, c.headerCount);
        if (c.status != 0)
        {
            EXPECT_EQ(status, c.status);
            // The row without a reason still expects a non-null pointer, with length 0. A null one
            // ends the test before a string is built from it.
            ASSERT_NE(reason, nullptr);
            EXPECT_EQ(std::string(reason, reasonLength), c.reason);
        }
    }
}

TEST(HttpResponseParserTest, NamesValuesAndContinuationPointIntoTheInput)
{
    const std::string input = "HTTP/1.0 301 Moved\r\nLocation:   http://x/  \t\r\nX-Long: a\r\n\t b c \r\n\r\nbody";
    int minor = -1;
    int status = 0;
    const char* reason = nullptr;
    size_t reasonLength = 0;
    Http::Header headers[4];
    size_t count = 4;
    const long result =
        Http::parseResponse(input.data(), input.size(), &minor, &status, &reason, &reasonLength, headers, &count);
    // The 4 bytes of body are not counted, so the result is also the offset at which the body
    // starts.
    ASSERT_EQ(result, static_cast<long>(input.size() - 4));
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(status, 301);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(std::string(headers[0].name, headers[0].nameLength), "Location");
    EXPECT_EQ(std::string(headers[0].value, headers[0].valueLength), "http://x/");
    EXPECT_EQ(std::string(headers[1].name, headers[1].nameLength), "X-Long");
    // The folded line after X-Long becomes a third entry, and its null name marks it as belonging
    // to the header before. The blanks around its value are trimmed.
    EXPECT_EQ(headers[2].name, nullptr);
    EXPECT_EQ(headers[2].nameLength, 0u);
    EXPECT_EQ(std::string(headers[2].value, headers[2].valueLength), "b c");
    EXPECT_GE(headers[0].name, input.data());
    EXPECT_LT(headers[2].value, input.data() + input.size());
}

TEST(HttpResponseParserTest, EveryPrefixOfAValidResponseIsIncomplete)
{
    const std::string input = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX: y\r\n  z\r\n\r\n";
    // Ends one short of the full length: the longest prefix stops at the final CR and still has to
    // wait for its LF.
    for (size_t length = 0; length < input.size(); ++length)
    {
        SCOPED_TRACE(length);
        Http::Header headers[8];
        size_t count = 8;
        // The null outputs are allowed, so a caller can ask for the headers alone.
        EXPECT_EQ(Http::parseResponse(input.data(), length, nullptr, nullptr, nullptr, nullptr, headers, &count),
                  kIncomplete);
    }
}

struct HeaderCase
{
    const char* label;
    std::string input;
    long expected;
    size_t headerCount;
};

TEST(HttpResponseParserTest, HeaderOnlyTable)
{
    // Headers finished before a cut or a fault stay counted, so a complete A and an unfinished B
    // give 1. In the two-header row the length is 28 + 21 + 2 = 51, without the rest behind it.
    const std::vector<HeaderCase> cases = {
        {"blank line only", "\r\n", 2, 0},
        {"bare LF blank line", "\n", 1, 0},
        {"nothing yet", "", kIncomplete, 0},
        {"two headers", "HOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\n\r\nrest", 51, 2},
        {"cut in the second", "A: 1\r\nB: ", kIncomplete, 1},
        {"malformed third keeps two", "A: 1\r\nB: 2\r\nC\x01: 3\r\n\r\n", kMalformed, 2},
        {"lone CR after one", "A: 1\r\nB: 2\rx\r\n\r\n", kMalformed, 1},
        {"continuation after one", "A: 1\r\n 2\r\n\r\n", 12, 2},
        {"starts with a continuation", " A: 1\r\n\r\n", kMalformed, 0},
        {"beyond the capacity", "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n", kMalformed, 4},
    };
    for (const HeaderCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        // Room for four, so the row with five headers fails and keeps the first four.
        Http::Header headers[4];
        size_t count = 4;
        EXPECT_EQ(Http::parseHeaders(c.input.data(), c.input.size(), headers, &count), c.expected);
        EXPECT_EQ(count, c.headerCount);
    }
}

TEST(HttpResponseParserTest, NullInputAndNoCapacity)
{
    size_t count = 4;
    // A null input counts as nothing received, whatever its length says, and the count still goes
    // from 4 to 0.
    EXPECT_EQ(Http::parseHeaders(nullptr, 10, nullptr, &count), kIncomplete);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Http::parseResponse(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), kIncomplete);
    const std::string oneHeader = "HTTP/1.1 200 OK\r\nA: b\r\n\r\n";
    // Null headers and count mean room for none: the first header is malformed, while the response
    // without headers below still parses to its full 19 bytes.
    EXPECT_EQ(
        Http::parseResponse(oneHeader.data(), oneHeader.size(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        kMalformed);
    const std::string noHeaders = "HTTP/1.1 200 OK\r\n\r\n";
    EXPECT_EQ(
        Http::parseResponse(noHeaders.data(), noHeaders.size(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        static_cast<long>(noHeaders.size()));
}
} // namespace
