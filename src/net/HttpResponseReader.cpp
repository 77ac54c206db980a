/*
 * Gathers header and body in one buffer and works out from Content-Length how much is still to
 * come. While the header is open, add passes each piece to parseHeader, which parses again from
 * the first byte when the piece holds a line feed. Once the header ends, m_missing holds the body
 * bytes still wanted and add only counts it down. A failure is final: nextReadSize then answers 0,
 * which makes add ignore further bytes.
 */
#include "net/HttpResponseReader.h"

#include "net/HttpResponseParser.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace {
constexpr size_t kMaxContentLengthDigits = 63;
constexpr size_t kMaxLoggedValue = 64;

// The first header whose name begins with Content-Length, in any case, frames the body.
bool isContentLengthHeader(const Http::Header& header)
{
    // A continuation line has a null name, so that is tested before the comparison.
    static const char kName[] = "Content-Length";
    constexpr size_t kNameLength = sizeof(kName) - 1;
    return header.name != nullptr && header.nameLength >= kNameLength &&
           ::strncasecmp(header.name, kName, kNameLength) == 0;
}

// 1 to 63 decimal digits; values above the cap come back as cap + 1.
bool parseContentLength(const Http::Header& header, size_t cap, size_t& length)
{
    if (header.valueLength < 1 || header.valueLength > kMaxContentLengthDigits)
    {
        return false;
    }
    // The value stops growing once it passes the cap, so 63 digits cannot overflow it: with a cap
    // of 1048576 it never exceeds 10485769. The digits after that are still checked.
    size_t value = 0;
    for (size_t i = 0; i < header.valueLength; ++i)
    {
        const char c = header.value[i];
        if (c < '0' || c > '9')
        {
            return false;
        }
        if (value <= cap)
        {
            value = value * 10 + static_cast<size_t>(c - '0');
        }
    }
    length = std::min(value, cap + 1);
    return true;
}
} // namespace

size_t HttpResponseReader::nextReadSize() const
{
    if (m_failure != Failure::kNone)
    {
        return 0;
    }
    // The subtraction cannot wrap: as long as the header is open and nothing failed, at most
    // kMaxHeaderBytes are held. With 65536 bytes held the next read is 1 byte.
    if (!m_headerComplete)
    {
        // One byte past the header limit is enough to know it was passed.
        return std::min(kReadSize, kMaxHeaderBytes + 1 - m_received.size());
    }
    return std::min(kReadSize, m_missing);
}

bool HttpResponseReader::isComplete() const
{
    return m_failure == Failure::kNone && m_headerComplete && m_missing == 0;
}

void HttpResponseReader::add(const char* data, size_t length)
{
    // This limit keeps m_missing from dropping below zero and stops bytes of a following response
    // from being stored.
    length = std::min(length, nextReadSize());
    if (data == nullptr || length == 0)
    {
        return;
    }
    if (m_headerComplete)
    {
        m_received.insert(m_received.end(), data, data + length);
        m_missing -= length;
        return;
    }
    m_received.insert(m_received.end(), data, data + length);
    parseHeader(length);
}

void HttpResponseReader::parseHeader(size_t newBytes)
{
    // A header can only end at a line feed, so only then is parsing again worth it.
    const char* fresh = m_received.data() + m_received.size() - newBytes;
    if (std::memchr(fresh, '\n', newBytes) == nullptr)
    {
        if (m_received.size() > kMaxHeaderBytes)
        {
            m_failure = Failure::kHeaderTooLarge;
        }
        return;
    }

    // The parsed headers point into m_received, so the buffer must not change until the loop over
    // them is done.
    int minorVersion = 0;
    int status = 0;
    const char* reason = nullptr;
    size_t reasonLength = 0;
    Http::Header headers[kMaxHeaders];
    size_t headerCount = kMaxHeaders;
    const long parsed = Http::parseResponse(m_received.data(), m_received.size(), &minorVersion, &status, &reason,
                                            &reasonLength, headers, &headerCount);
    if (parsed == Http::kIncomplete)
    {
        if (m_received.size() > kMaxHeaderBytes)
        {
            m_failure = Failure::kHeaderTooLarge;
        }
        return;
    }
    if (parsed < 0)
    {
        m_failure = Failure::kMalformed;
        return;
    }
    // The limit is checked against the header's own length, because the bytes held may already
    // include some of the body.
    if (static_cast<size_t>(parsed) > kMaxHeaderBytes)
    {
        m_failure = Failure::kHeaderTooLarge;
        return;
    }

    // Set before the length checks, so the status can be read even when the body is refused.
    m_headerComplete = true;
    m_headerLength = static_cast<size_t>(parsed);
    m_status = status;
    for (size_t i = 0; i < headerCount; ++i)
    {
        if (!isContentLengthHeader(headers[i]))
        {
            continue;
        }
        if (!parseContentLength(headers[i], kMaxBodyBytes, m_bodyLength))
        {
            m_badContentLength.assign(headers[i].value, std::min(headers[i].valueLength, kMaxLoggedValue));
            m_bodyLength = 0;
            m_failure = Failure::kBadContentLength;
            return;
        }
        // A value of 1048576 is accepted; anything larger arrives here as 1048577.
        if (m_bodyLength > kMaxBodyBytes)
        {
            m_bodyLength = 0;
            m_failure = Failure::kBodyTooLarge;
            return;
        }
        break;
    }
    // With a 100-byte header, a 50-byte body and 120 bytes held, 20 body bytes are here and 30 are
    // missing.
    const size_t alreadyReceived = m_received.size() - m_headerLength;
    if (alreadyReceived >= m_bodyLength)
    {
        // Bytes past the body are not part of the response.
        m_received.resize(m_headerLength + m_bodyLength);
        m_missing = 0;
    }
    else
    {
        m_missing = m_bodyLength - alreadyReceived;
    }
}

std::vector<char> HttpResponseReader::takeBody()
{
    std::vector<char> body;
    if (!isComplete() || m_bodyLength == 0)
    {
        return body;
    }
    // The extra byte leaves room for the closing zero without another allocation. The body is
    // copied, so the reader keeps its own bytes and a second call answers the same.
    body.reserve(m_bodyLength + 1);
    body.assign(m_received.begin() + static_cast<std::ptrdiff_t>(m_headerLength),
                m_received.begin() + static_cast<std::ptrdiff_t>(m_headerLength + m_bodyLength));
    body.push_back('\0');
    return body;
}
