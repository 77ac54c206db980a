// Event documents read back from files and database rows: reading must never crash, and a document
// that is accepted must survive its own wrapped text unchanged.
#include "timeline/TimelineEvent.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    TimelineEvent first;
    if (!first.deserialize(text.c_str()))
    {
        return 0;
    }
    const std::string wrapped = first.toJsonString(true);
    TimelineEvent second;
    if (!second.deserialize(wrapped.c_str()) || second.toJsonString(true) != wrapped)
    {
        std::abort();
    }
    return 0;
}
