#pragma once

#include <string>

// Splits a URL of the form scheme://[user:password@]host[:port][/path][?query][#fragment], or a
// bare path that starts with "/". Stateless; any thread.
namespace Http {
struct UrlParts
{
    std::string scheme;
    std::string user;
    std::string password;
    std::string host;
    // 0 when the URL names no port.
    int port = 0;
    // Without its leading slash.
    std::string path;
    std::string query;
    std::string fragment;
};

// Answers 0 and fills parts, or -1 and leaves parts as they were. A bare path fills only path,
// query and fragment. Host literals in brackets (IPv6) are not understood and fail.
int splitUrl(const char* url, UrlParts& parts);
} // namespace Http
