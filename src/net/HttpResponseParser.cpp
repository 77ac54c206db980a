/*
 * Reads HTTP/1.x status lines and header blocks in one forward pass over the caller's bytes. No
 * state is kept between calls, so a caller that gets kIncomplete calls again from the first byte
 * with more data. parseResponse checks the status line and passes its position on to
 * parseHeaderLines, which parseHeaders enters at offset 0. readLineText finds the end of the
 * reason phrase and of each header value, accepting CR LF or a lone LF.
 */
#include "net/HttpResponseParser.h"

namespace Http {
namespace {
// The status line is not judged before this many bytes are there.
constexpr size_t kMinimumJudgedLength = 9;

// The characters a header name may hold. Space is not among them, so a blank between a name and
// its colon makes the line malformed.
bool isTokenChar(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    {
        return true;
    }
    switch (c)
    {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

// Control bytes other than tab, and DEL, may not appear in a reason phrase or a value.
bool isForbiddenTextChar(unsigned char c)
{
    // The unsigned parameter matters: bytes from 0x80 up pass as text, while as negative chars
    // they would compare below 0x20 and be refused.
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Reads text up to the end of the line starting at pos. On success pos is past the line end and
// textEnd marks where the text stops (before CR LF or LF).
long readLineText(const char* data, size_t length, size_t& pos, size_t& textEnd)
{
    while (pos < length)
    {
        const unsigned char c = static_cast<unsigned char>(data[pos]);
        if (c == '\r')
        {
            // A CR that is the last byte so far cannot be judged, because the next read may bring
            // its LF.
            if (pos + 1 >= length)
            {
                return kIncomplete;
            }
            if (data[pos + 1] != '\n')
            {
                return kMalformed;
            }
            textEnd = pos;
            pos += 2;
            return 0;
        }
        if (c == '\n')
        {
            textEnd = pos;
            pos += 1;
            return 0;
        }
        if (isForbiddenTextChar(c))
        {
            return kMalformed;
        }
        ++pos;
    }
    return kIncomplete;
}

// Reads lines from pos until the blank line and answers an offset counted from data, not from pos.
// For "HTTP/1.1 200 OK" with CR LF and a blank CR LF, pos enters as 17 and the answer is 19.
long parseHeaderLines(const char* data, size_t length, size_t pos, Header* headers, size_t capacity,
                      size_t* headerCount)
{
    size_t count = 0;
    *headerCount = 0;
    for (;;)
    {
        if (pos >= length)
        {
            return kIncomplete;
        }
        // The blank line ends the header.
        if (data[pos] == '\r')
        {
            if (pos + 1 >= length)
            {
                return kIncomplete;
            }
            if (data[pos + 1] != '\n')
            {
                return kMalformed;
            }
            return static_cast<long>(pos + 2);
        }
        if (data[pos] == '\n')
        {
            return static_cast<long>(pos + 1);
        }
        // Tested after the blank line, so a block that fills headers exactly is still accepted. A
        // null headers array only allows an empty block.
        if (count >= capacity || headers == nullptr)
        {
            return kMalformed;
        }

        Header header;
        // A blank at the start of the first line continues nothing. It goes to the name branch,
        // where it is no token character and so is malformed.
        if (isBlank(data[pos]) && count > 0)
        {
            // A continuation: an entry without a name.
            while (pos < length && isBlank(data[pos]))
            {
                ++pos;
            }
        }
        else
        {
            const size_t nameStart = pos;
            // A line without a colon stops at its CR or LF, which is no token character, and is
            // refused there.
            while (pos < length && data[pos] != ':')
            {
                if (!isTokenChar(static_cast<unsigned char>(data[pos])))
                {
                    return kMalformed;
                }
                ++pos;
            }
            if (pos >= length)
            {
                return kIncomplete;
            }
            if (pos == nameStart)
            {
                return kMalformed;
            }
            header.name = data + nameStart;
            header.nameLength = pos - nameStart;
            ++pos;
            while (pos < length && isBlank(data[pos]))
            {
                ++pos;
            }
        }

        const size_t valueStart = pos;
        size_t valueEnd = pos;
        const long lineResult = readLineText(data, length, pos, valueEnd);
        if (lineResult != 0)
        {
            return lineResult;
        }
        // Trailing blanks do not count, and a value made only of blanks gets length 0.
        while (valueEnd > valueStart && isBlank(data[valueEnd - 1]))
        {
            --valueEnd;
        }
        header.value = data + valueStart;
        header.valueLength = valueEnd - valueStart;
        headers[count++] = header;
        *headerCount = count;
    }
}
} // namespace

long parseResponse(const char* data, size_t length, int* minorVersion, int* status, const char** reason,
                   size_t* reasonLength, Header* headers, size_t* headerCount)
{
    // The capacity must be read before the count is cleared, since both use the same variable. A
    // null headerCount means capacity 0, so one header line is already malformed.
    const size_t capacity = headerCount != nullptr ? *headerCount : 0;
    size_t ignoredCount = 0;
    size_t* count = headerCount != nullptr ? headerCount : &ignoredCount;
    *count = 0;
    if (data == nullptr || length < kMinimumJudgedLength)
    {
        return kIncomplete;
    }

    static const char kPrefix[] = "HTTP/1.";
    size_t pos = 0;
    for (; pos < sizeof(kPrefix) - 1; ++pos)
    {
        if (data[pos] != kPrefix[pos])
        {
            return kMalformed;
        }
    }
    // Reads indexes 7 and 8, which the nine-byte minimum above guarantees.
    if (data[pos] < '0' || data[pos] > '9' || data[pos + 1] != ' ')
    {
        return kMalformed;
    }
    const int minor = data[pos] - '0';
    pos += 2;
    while (pos < length && data[pos] == ' ')
    {
        ++pos;
    }

    // Exactly three digits: "404" builds 4, 40, 404. A fourth digit fails the separator test
    // below.
    int code = 0;
    for (int digit = 0; digit < 3; ++digit, ++pos)
    {
        if (pos >= length)
        {
            return kIncomplete;
        }
        if (data[pos] < '0' || data[pos] > '9')
        {
            return kMalformed;
        }
        code = code * 10 + (data[pos] - '0');
    }
    if (pos >= length)
    {
        return kIncomplete;
    }
    // The reason phrase may be missing: a line end straight after the code gives a reason of
    // length 0.
    if (data[pos] != ' ' && data[pos] != '\r' && data[pos] != '\n')
    {
        return kMalformed;
    }
    while (pos < length && data[pos] == ' ')
    {
        ++pos;
    }
    const size_t reasonStart = pos;
    size_t reasonEnd = pos;
    const long lineResult = readLineText(data, length, pos, reasonEnd);
    if (lineResult != 0)
    {
        return lineResult;
    }

    // The results are written once the whole status line is read, so they are set even when the
    // header lines after it turn out incomplete or malformed.
    if (minorVersion != nullptr)
    {
        *minorVersion = minor;
    }
    if (status != nullptr)
    {
        *status = code;
    }
    if (reason != nullptr)
    {
        *reason = data + reasonStart;
    }
    if (reasonLength != nullptr)
    {
        *reasonLength = reasonEnd - reasonStart;
    }
    return parseHeaderLines(data, length, pos, headers, capacity, count);
}

long parseHeaders(const char* data, size_t length, Header* headers, size_t* headerCount)
{
    const size_t capacity = headerCount != nullptr ? *headerCount : 0;
    size_t ignoredCount = 0;
    size_t* count = headerCount != nullptr ? headerCount : &ignoredCount;
    *count = 0;
    if (data == nullptr)
    {
        return kIncomplete;
    }
    return parseHeaderLines(data, length, 0, headers, capacity, count);
}
} // namespace Http
