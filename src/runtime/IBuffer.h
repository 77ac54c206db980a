#pragma once

#include <cstddef>
#include <cstdint>

// Read access to an object's bytes.
class IBuffer
{
public:
    virtual ~IBuffer() = default;
    // The bytes (null when there are none) and their number.
    virtual uint8_t* getBuffer() = 0;
    virtual size_t getSize() = 0;
};
