#pragma once

#include <cstddef>
#include <cstdint>

// Asked by a packet transformer for information it needs about the packets it handles (request kind,
// input bytes, output room); answers the bytes written to out, 0 when the provider has nothing.
class IPacketTransformerInformationProvider
{
public:
    virtual ~IPacketTransformerInformationProvider() = default;
    virtual int onPacketTransformerRequest(int request, const uint8_t* in, size_t inSize, uint8_t* out,
                                           size_t outSize) = 0;
};
