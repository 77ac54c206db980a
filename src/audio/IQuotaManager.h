#pragma once

#include <cstddef>

// The source of a recording buffer's memory grants (the timeline manager implements it). Called from
// any thread, never while the buffer holds its own lock in write or unload.
class IQuotaManager
{
public:
    virtual ~IQuotaManager() = default;
    // Returns the bytes granted, between 0 and bytes.
    virtual size_t allocateQuotaBytes(size_t bytes) = 0;
    // Gives bytes back.
    virtual void releaseQuotaBytes(size_t bytes) = 0;
};
