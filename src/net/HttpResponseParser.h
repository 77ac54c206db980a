#pragma once

#include <cstddef>

// HTTP/1.x response and header-block parsing over a byte range that need not be complete yet.
// Nothing is copied: names, values and the reason phrase point into the caller's bytes. Stateless;
// any thread.
namespace Http {
// One header line. A continuation line (one that begins with a space or tab) has no name.
struct Header
{
    const char* name = nullptr;
    size_t nameLength = 0;
    const char* value = nullptr;
    size_t valueLength = 0;
};

// More bytes are needed before the input can be judged.
constexpr long kIncomplete = -2;
// The input can never become a valid response or header block.
constexpr long kMalformed = -1;

// Parses a status line and the header lines after it. Answers the number of bytes up to and
// including the blank line that ends the header, kIncomplete or kMalformed. headerCount gives the
// capacity of headers on entry; on every answer it holds the number of header lines read so far.
// A header line beyond the capacity is malformed.
long parseResponse(const char* data, size_t length, int* minorVersion, int* status, const char** reason,
                   size_t* reasonLength, Header* headers, size_t* headerCount);

// Parses header lines that start at the first byte, with the same rules and answers as
// parseResponse (the status line aside).
long parseHeaders(const char* data, size_t length, Header* headers, size_t* headerCount);
} // namespace Http
