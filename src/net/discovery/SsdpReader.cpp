/*
 * Reads SSDP NOTIFY datagrams into an Announcement and tells whether an announced location points
 * back at the host that sent it. readNotify checks the request line, gathers four headers, and
 * then validates id, version, location and lifetime before it writes any result. Both public
 * functions use ipv4Host, so a location counts only if it is an http or https URL with a numeric
 * IPv4 host; names are not looked up.
 */
#include "net/discovery/SsdpReader.h"

#include "net/HttpResponseParser.h"
#include "net/UrlSplitter.h"
#include "runtime/TextUtils.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

namespace SsdpReader {
namespace {

// Header names come with a length rather than a terminator. Comparing lengths first also keeps a
// mere prefix from matching.
bool equalsNoCase(const char* a, size_t aLength, const char* b)
{
    return std::strlen(b) == aLength && strncasecmp(a, b, aLength) == 0;
}

// A decimal number of at most max, digits only (blanks around it allowed).
bool readBoundedDecimal(const std::string& text, uint64_t max, uint64_t& out)
{
    size_t begin = text.find_first_not_of(" \t");
    size_t end = text.find_last_not_of(" \t");
    if (begin == std::string::npos)
    {
        return false;
    }
    uint64_t value = 0;
    for (size_t i = begin; i <= end; ++i)
    {
        const char c = text[i];
        if (c < '0' || c > '9')
        {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Tested after every digit, so the value stops growing just past max and cannot wrap,
        // however long the text is.
        if (value > max)
        {
            return false;
        }
    }
    out = value;
    return true;
}

std::string trimmed(const char* value, size_t length)
{
    std::string text(value, length);
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
    {
        return std::string();
    }
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// The secure flag is set before the host is checked, so both outputs mean something only when this
// returns true.
bool ipv4Host(const std::string& location, in_addr& address, bool& secure)
{
    Http::UrlParts parts;
    if (Http::splitUrl(location.c_str(), parts) != 0 || parts.host.empty())
    {
        return false;
    }
    if (strcasecmp(parts.scheme.c_str(), "https") == 0)
    {
        secure = true;
    }
    else if (strcasecmp(parts.scheme.c_str(), "http") == 0)
    {
        secure = false;
    }
    else
    {
        return false;
    }
    return ::inet_pton(AF_INET, parts.host.c_str(), &address) == 1;
}

} // namespace

bool readNotify(const uint8_t* data, size_t length, Announcement& out)
{
    static const char kNotify[] = "NOTIFY * ";
    const size_t notifyLength = sizeof(kNotify) - 1;
    const char* text = reinterpret_cast<const char*>(data);
    if (data == nullptr || length < notifyLength || strncasecmp(text, kNotify, notifyLength) != 0)
    {
        return false;
    }
    const void* lineEnd = nullptr;
    // Stopping one short of the end keeps text[i + 1] inside the datagram, which has no
    // terminator.
    for (size_t i = 0; i + 1 < length; ++i)
    {
        if (text[i] == '\r' && text[i + 1] == '\n')
        {
            lineEnd = text + i + 2;
            break;
        }
    }
    if (lineEnd == nullptr)
    {
        return false;
    }
    const char* headerStart = static_cast<const char*>(lineEnd);
    Http::Header headers[kMaxHeaders];
    // Goes in as the capacity of the array and comes back as the number of headers read.
    size_t headerCount = kMaxHeaders;
    // The headers read before a malformed line still count.
    Http::parseHeaders(headerStart, length - static_cast<size_t>(headerStart - text), headers, &headerCount);

    std::string id;
    std::string versionText;
    std::string location;
    std::string cacheControl;
    bool haveVersion = false;
    bool haveCacheControl = false;
    for (size_t i = 0; i < headerCount && i < kMaxHeaders; ++i)
    {
        const Http::Header& header = headers[i];
        if (header.name == nullptr)
        {
            continue;
        }
        // Copied out of the datagram and stripped of blanks. When a header is repeated, the last
        // value wins.
        const std::string value = trimmed(header.value, header.valueLength);
        if (equalsNoCase(header.name, header.nameLength, "X-WAYFARER-ID"))
        {
            id = value;
        }
        else if (equalsNoCase(header.name, header.nameLength, "X-WAYFARER-CV"))
        {
            versionText = value;
            haveVersion = true;
        }
        else if (equalsNoCase(header.name, header.nameLength, "LOCATION"))
        {
            location = value;
        }
        else if (equalsNoCase(header.name, header.nameLength, "CACHE-CONTROL"))
        {
            cacheControl = value;
            haveCacheControl = true;
        }
    }

    uint64_t version = 0;
    // Versions run from 1 to 4294967295; 0, 4294967296 or text such as 1a refuses the whole
    // announcement.
    if (id.empty() || location.empty() || !haveVersion || !readBoundedDecimal(versionText, UINT32_MAX, version) ||
        version < 1)
    {
        return false;
    }
    in_addr host{};
    bool secure = false;
    if (!ipv4Host(location, host, secure))
    {
        return false;
    }

    // Stays in force when there is no max-age, when it is not a plain number, or when it is 0.
    uint64_t lifetime = kDefaultLifetimeSecs;
    if (haveCacheControl)
    {
        char maxAge[256];
        bool found = false;
        Utils::extractTaggedHeaderValue(cacheControl.c_str(), "max-age", maxAge, sizeof(maxAge), &found);
        uint64_t seconds = 0;
        // Digits beyond the cap are a lifetime of a day, not a wrapped number.
        if (found)
        {
            const std::string digits = trimmed(maxAge, std::strlen(maxAge));
            // Checked separately because readBoundedDecimal returns false both for text that is no
            // number and for one above the cap. The first must fall back to the default, the
            // second to the maximum.
            const bool allDigits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
            if (allDigits)
            {
                seconds = readBoundedDecimal(digits, kMaxLifetimeSecs, seconds) ? seconds : kMaxLifetimeSecs;
            }
        }
        if (seconds >= 1)
        {
            lifetime = seconds;
        }
    }

    // Written only once everything has passed, so a refused datagram leaves the caller's
    // announcement untouched.
    out.id = id;
    out.version = static_cast<uint32_t>(version);
    out.location = location;
    out.lifetimeSecs = lifetime;
    out.secure = secure;
    return true;
}

// Compares addresses only, both in network order; the ports may differ. A source area too short
// for an IPv4 socket address, or one of another family, does not match.
bool locationMatchesSource(const std::string& location, const uint8_t* sourceArea, size_t sourceLength)
{
    in_addr host{};
    bool secure = false;
    if (sourceArea == nullptr || sourceLength < sizeof(sockaddr_in) || !ipv4Host(location, host, secure))
    {
        return false;
    }
    sockaddr_in source{};
    // Copied rather than cast, since a byte buffer need not be aligned for a sockaddr_in.
    std::memcpy(&source, sourceArea, sizeof(source));
    return source.sin_family == AF_INET && source.sin_addr.s_addr == host.s_addr;
}

} // namespace SsdpReader
