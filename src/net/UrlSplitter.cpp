/*
 * Cuts a URL into its parts from the outside in: fragment and query first, then scheme, path, user
 * part and port, until only the host is left. splitUrl refuses a null pointer and turns an
 * exception into -1, split does the cutting, and parsePort checks the port digits. split collects
 * into a local result and moves it into the caller's parts only on success, so a failure half way
 * through changes nothing there.
 */
#include "net/UrlSplitter.h"

#include <cstring>

namespace Http {
namespace {
// Five digits reach at most 99999, so the sum in parsePort cannot overflow a long before it is
// compared with kMaxPort.
constexpr size_t kMaxPortDigits = 5;
constexpr long kMaxPort = 65535;

bool parsePort(const std::string& text, int& port)
{
    if (text.empty() || text.size() > kMaxPortDigits)
    {
        return false;
    }
    long value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
        {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value > kMaxPort)
    {
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

int split(const char* url, UrlParts& parts)
{
    UrlParts result;
    std::string text(url);

    // The fragment goes before the query, because a '?' behind '#' belongs to the fragment:
    // "/a#b?c" gives path "a", fragment "b?c" and no query.
    const size_t hash = text.find('#');
    if (hash != std::string::npos)
    {
        result.fragment = text.substr(hash + 1);
        text.resize(hash);
    }
    const size_t question = text.find('?');
    if (question != std::string::npos)
    {
        result.query = text.substr(question + 1);
        text.resize(question);
    }

    if (!text.empty() && text[0] == '/')
    {
        result.path = text.substr(1);
        parts = std::move(result);
        return 0;
    }

    const size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0)
    {
        return -1;
    }
    result.scheme = text.substr(0, schemeEnd);

    const size_t authorityStart = schemeEnd + 3;
    const size_t slash = text.find('/', authorityStart);
    std::string authority =
        text.substr(authorityStart, slash == std::string::npos ? std::string::npos : slash - authorityStart);
    if (slash != std::string::npos)
    {
        result.path = text.substr(slash + 1);
    }

    // The last at sign ends the user part: a password may hold one, a host never does.
    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
    {
        const std::string userPart = authority.substr(0, at);
        // The first colon splits, so a password may hold more of them: "u:p:q" gives user "u" and
        // password "p:q".
        const size_t colon = userPart.find(':');
        if (colon == std::string::npos)
        {
            return -1;
        }
        result.user = userPart.substr(0, colon);
        result.password = userPart.substr(colon + 1);
        authority.erase(0, at + 1);
    }

    const size_t portColon = authority.find(':');
    if (portColon != std::string::npos)
    {
        if (!parsePort(authority.substr(portColon + 1), result.port))
        {
            return -1;
        }
        authority.resize(portColon);
    }
    if (authority.empty())
    {
        return -1;
    }
    result.host = std::move(authority);
    parts = std::move(result);
    return 0;
}
} // namespace

int splitUrl(const char* url, UrlParts& parts)
{
    if (url == nullptr)
    {
        return -1;
    }
    try
    {
        return split(url, parts);
    }
    catch (...)
    {
        // Out of memory while copying: the caller keeps its values.
        return -1;
    }
}
} // namespace Http
