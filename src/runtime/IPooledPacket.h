#pragma once

#include "runtime/IBuffer.h"
#include "runtime/IPooledObject.h"
#include "runtime/SmartBuffer.h"

#include <cstddef>
#include <cstdint>

namespace Crypto {
class Transformer;
}

// A pooled packet of bytes: RTP packets and blob packets. Packets come from the engine's pools
// through IPooledPacket::IAllocator and go back with release().
class IPooledPacket : public IBuffer, public IPooledObject
{
public:
    enum PooledPacketType_t : int
    {
        pptRtpPacket = 0,
        pptBlobPacket = 1
    };

    // Hands out packets by type; the engine implements it over its two pools.
    class IAllocator
    {
    public:
        virtual ~IAllocator() = default;
        // A packet ready for use, or null for a type it does not know.
        virtual IPooledPacket* allocatePooledPacket(PooledPacketType_t type) = 0;
    };

    // Replaces the bytes with a copy of length bytes from data.
    virtual void assignBuffer(const uint8_t* data, size_t length) = 0;
    // Transforms the bytes with a symmetric transformer, using scratch as work space. False without a
    // transformer or when the transform yields nothing; the bytes are then unchanged.
    virtual bool encrypt(Crypto::Transformer* transformer, SmartBuffer<uint8_t>* scratch) = 0;
    void initForUse() override = 0;
};
