// Outside bytes through the HTTP response parser, its header-only form, the URL splitter and the
// response reader fed in arbitrary splits.
#include "net/HttpResponseParser.h"
#include "net/HttpResponseReader.h"
#include "net/UrlSplitter.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
// Runs one input through four parsing paths in turn and aborts when a result breaks its bounds.
// Both header parsers are held to the same rule: no more headers than the array can take, and each
// name and value inside the input. A null name is allowed, but its value is still checked. The
// last path feeds the response reader piece by piece, then checks the body it hands back.
void checkHeaders(const char* begin, size_t size, const Http::Header* headers, size_t count, size_t capacity)
{
    if (count > capacity)
    {
        std::abort();
    }
    const char* end = begin + size;
    for (size_t i = 0; i < count; ++i)
    {
        const Http::Header& h = headers[i];
        if ((h.name != nullptr && (h.name < begin || h.name + h.nameLength > end)) || h.value < begin ||
            h.value + h.valueLength > end)
        {
            std::abort();
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy, so that a read past the end is caught.
    std::vector<char> bytes(data, data + size);
    const char* input = bytes.empty() ? nullptr : bytes.data();

    Http::Header headers[8];
    size_t count = 8;
    const char* reason = nullptr;
    size_t reasonLength = 0;
    int minor = 0;
    int status = 0;
    long result = Http::parseResponse(input, size, &minor, &status, &reason, &reasonLength, headers, &count);
    if (result > static_cast<long>(size) || result < -2)
    {
        std::abort();
    }
    checkHeaders(input, size, headers, count, 8);

    // The parser overwrites the count with the number of headers found, so the capacity is set
    // again before the second call.
    count = 8;
    result = Http::parseHeaders(input, size, headers, &count);
    if (result > static_cast<long>(size) || result < -2)
    {
        std::abort();
    }
    checkHeaders(input, size, headers, count, 8);

    const std::string text(bytes.begin(), bytes.end());
    Http::UrlParts parts;
    if (Http::splitUrl(text.c_str(), parts) == 0 && parts.host.size() > text.size())
    {
        std::abort();
    }

    // The first bytes choose the split sizes, the rest is the response.
    if (size < 4)
    {
        return 0;
    }
    const uint8_t seed[3] = {data[0], data[1], data[2]};
    HttpResponseReader reader;
    size_t offset = 3;
    for (size_t round = 0; offset < size && reader.nextReadSize() > 0; ++round)
    {
        // Gives 1 to 97 bytes. With seed bytes 10 and 200, round 0 takes 1 + 10 = 11 and round 1
        // takes 1 + 207 % 97 = 14.
        const size_t chunk = 1 + (seed[round % 3] + round * 7) % 97;
        const size_t want = reader.nextReadSize();
        // The reader must not be given more than it asked for, nor more than is left.
        const size_t take = std::min<size_t>({chunk, want, size - offset});
        std::vector<char> piece(data + offset, data + offset + take);
        reader.add(piece.data(), piece.size());
        offset += take;
    }
    const std::vector<char> body = reader.takeBody();
    // A body that is not empty carries a closing zero byte that bodyLength leaves out: five bytes
    // of body make a vector of six.
    if (body.size() > HttpResponseReader::kMaxBodyBytes + 1 || (!body.empty() && body.back() != '\0') ||
        (!body.empty() && body.size() != reader.bodyLength() + 1))
    {
        std::abort();
    }
    return 0;
}
