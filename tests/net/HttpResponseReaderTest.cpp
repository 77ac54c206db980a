/*
 * Drives HttpResponseReader as a socket loop would: ask nextReadSize(), hand over at most that
 * many bytes with add(), and stop once it returns 0. That 0 can mean a complete response or a
 * failed one, so isComplete() and failure() are looked at afterwards. The main table is run with
 * several piece sizes, because the places where reads happen to split must not change the outcome.
 * The other tests pin the limits on the header and on each read.
 */
#include "net/HttpResponseReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
using Failure = HttpResponseReader::Failure;

// One input and the state expected at its end. A row with neither a failure nor completion is an
// input cut short, and its body is expected empty even if part of it came in.
struct ReaderCase
{
    const char* label;
    std::string input;
    int status;
    std::string body;
    Failure failure;
    bool complete;
};

// Feeds the input in pieces of the given size, as reads of that size would.
HttpResponseReader feed(const std::string& input, size_t pieceSize)
{
    HttpResponseReader reader;
    size_t offset = 0;
    // Also ends when the reader asks for nothing more, so bytes past a finished response may never
    // be handed over.
    while (offset < input.size() && reader.nextReadSize() > 0)
    {
        const size_t take = std::min({pieceSize, reader.nextReadSize(), input.size() - offset});
        reader.add(input.data() + offset, take);
        offset += take;
    }
    return reader;
}

TEST(HttpResponseReaderTest, SameResultForEverySplit)
{
    // Without a length the response is complete with no body. A name that merely begins with
    // Content-Length is expected to count as the length, in lower case too, so content-length-x: 3
    // gives a body of 3 bytes.
    const std::vector<ReaderCase> cases = {
        {"body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", Failure::kNone, true},
        {"bytes past the body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", 200, "he", Failure::kNone, true},
        {"no length", "HTTP/1.1 204 No Content\r\n\r\nstray", 204, "", Failure::kNone, true},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", 200, "", Failure::kNone, false},
        {"header cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n", 0, "", Failure::kNone, false},
        {"name only begins with Content-Length", "HTTP/1.1 200 OK\r\ncontent-length-x: 3\r\n\r\nabc", 200, "abc",
         Failure::kNone, true},
        {"malformed", "HTTP/1.1 200 OK\r\nBad Name: 3\r\n\r\nabc", 0, "", Failure::kMalformed, false},
        {"letters", "HTTP/1.1 200 OK\r\nContent-Length: 3a\r\n\r\nabc", 200, "", Failure::kBadContentLength, false},
        {"leading zeros", "HTTP/1.1 200 OK\r\nContent-Length: 0003\r\n\r\nabc", 200, "abc", Failure::kNone, true},
        {"over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\nabc", 200, "", Failure::kBodyTooLarge,
         false},
    };
    for (const ReaderCase& c : cases)
    {
        // Pieces of 1 split the input between all its bytes, and 8192 is longer than any row, so
        // header and body can also come in a single add().
        for (const size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{8192}})
        {
            SCOPED_TRACE(std::string(c.label) + " in pieces of " + std::to_string(piece));
            HttpResponseReader reader = feed(c.input, piece);
            EXPECT_EQ(reader.status(), c.status);
            EXPECT_EQ(reader.failure(), c.failure);
            EXPECT_EQ(reader.isComplete(), c.complete);
            const std::vector<char> body = reader.takeBody();
            // The vector ends in a NUL that is not part of the body, hence the size less one. An
            // empty vector is treated apart, as its size less one would wrap round.
            EXPECT_EQ(body.empty() ? std::string() : std::string(body.data(), body.size() - 1), c.body);
            if (!body.empty())
            {
                EXPECT_EQ(body.back(), '\0');
            }
        }
    }
}

TEST(HttpResponseReaderTest, ReadSizesFollowTheHeaderAndBodyBounds)
{
    HttpResponseReader reader;
    EXPECT_EQ(reader.nextReadSize(), HttpResponseReader::kReadSize);
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n";
    reader.add(header.data(), header.size());
    EXPECT_EQ(reader.nextReadSize(), HttpResponseReader::kReadSize);
    const std::string first(8192, 'a');
    reader.add(first.data(), first.size());
    // Near the end the read size shrinks to what the body still lacks, here 1808.
    EXPECT_EQ(reader.nextReadSize(), 10000u - 8192u);
    // More than asked for is not taken.
    const std::string rest(4000, 'b');
    reader.add(rest.data(), rest.size());
    EXPECT_EQ(reader.nextReadSize(), 0u);
    EXPECT_TRUE(reader.isComplete());
    // 8192 bytes and the 1808 used of the 4000 offered, plus the closing NUL.
    EXPECT_EQ(reader.takeBody().size(), 10001u);
}

TEST(HttpResponseReaderTest, HeaderStopsOneBytePastTheLimit)
{
    HttpResponseReader reader;
    // No line end follows the X header, so this block never finishes. Its first 20 bytes take it
    // past the limit plus one.
    const std::string endless = "HTTP/1.1 200 OK\r\nX: " + std::string(HttpResponseReader::kMaxHeaderBytes, 'x');
    size_t offset = 0;
    while (reader.nextReadSize() > 0 && offset < endless.size())
    {
        const size_t take = std::min(reader.nextReadSize(), endless.size() - offset);
        reader.add(endless.data() + offset, take);
        offset += take;
    }
    // The one byte over the limit is what tells a header that is too large from one that just
    // fits.
    EXPECT_EQ(offset, HttpResponseReader::kMaxHeaderBytes + 1);
    EXPECT_EQ(reader.failure(), Failure::kHeaderTooLarge);
    // The status line had arrived whole, but the status stays 0 as long as the header block has
    // not been accepted.
    EXPECT_EQ(reader.status(), 0);
}

TEST(HttpResponseReaderTest, HeaderOfExactlyTheLimitIsAccepted)
{
    const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX: ";
    // The filler leaves room for the start and for 4 bytes of line ends, so the blank line's LF is
    // the last byte the limit allows.
    const std::string header =
        start + std::string(HttpResponseReader::kMaxHeaderBytes - start.size() - 4, 'x') + "\r\n\r\n";
    ASSERT_EQ(header.size(), HttpResponseReader::kMaxHeaderBytes);
    HttpResponseReader reader = feed(header + "ok", 8192);
    EXPECT_EQ(reader.failure(), Failure::kNone);
    EXPECT_TRUE(reader.isComplete());
    // Counts the body without the closing NUL.
    EXPECT_EQ(reader.bodyLength(), 2u);
}
} // namespace
