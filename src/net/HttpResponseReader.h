#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Collects an HTTP/1.x response read in pieces and frames its body by Content-Length. Whoever
// reads the connection asks nextReadSize, reads at most that many bytes and hands them to add.
// Bounded: a header above kMaxHeaderBytes and a body above kMaxBodyBytes are refused. No chunked
// coding and no bodies that end with the connection: without a Content-Length the body is empty.
// Used by one thread at a time.
class HttpResponseReader
{
public:
    static constexpr size_t kMaxHeaderBytes = 64 * 1024;
    static constexpr size_t kMaxBodyBytes = 1024 * 1024;
    static constexpr size_t kMaxHeaders = 64;
    static constexpr size_t kReadSize = 8192;

    enum class Failure
    {
        kNone,
        kHeaderTooLarge,
        kMalformed,
        // The Content-Length value is not 1 to 63 decimal digits.
        kBadContentLength,
        kBodyTooLarge
    };

    // Bytes the next read may take; 0 once the response is complete or has failed.
    size_t nextReadSize() const;
    // Takes bytes just read; anything beyond nextReadSize() is ignored.
    void add(const char* data, size_t length);

    bool isHeaderComplete() const
    {
        return m_headerComplete;
    }
    // The body arrived whole (an empty body included) and nothing failed.
    bool isComplete() const;
    Failure failure() const
    {
        return m_failure;
    }
    // The refused Content-Length value, for the log (at most 64 characters).
    const std::string& badContentLength() const
    {
        return m_badContentLength;
    }
    // 0 until a status line was parsed.
    int status() const
    {
        return m_status;
    }
    size_t bodyLength() const
    {
        return m_bodyLength;
    }
    // The body followed by a zero byte when it is complete and not empty; otherwise empty.
    std::vector<char> takeBody();

private:
    void parseHeader(size_t newBytes);

    std::vector<char> m_received;
    bool m_headerComplete = false;
    size_t m_headerLength = 0;
    size_t m_bodyLength = 0;
    size_t m_missing = 0;
    int m_status = 0;
    Failure m_failure = Failure::kNone;
    std::string m_badContentLength;
};
