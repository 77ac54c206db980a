#pragma once

#include <cstddef>
#include <cstdint>

class ReferencedBuffer;

// What a datagram source reports to its owner. Every call comes on the source's own reader thread,
// with the context the owner gave the source; a receiver only copies or queues the work and returns,
// and never stops the source from inside a call.
class IPacketReceiver
{
public:
    IPacketReceiver() = default;
    IPacketReceiver(const IPacketReceiver&) = delete;
    IPacketReceiver& operator=(const IPacketReceiver&) = delete;
    virtual ~IPacketReceiver() = default;

    // The source has set up its sockets and is receiving.
    virtual void onPacketReceiverConnected(uint64_t context) = 0;
    // A set-up attempt failed; the source retries on its own after a pause.
    virtual void onPacketReceiverConnectFailed(uint64_t context) = 0;
    // Receiving has ended (error, internal restart or stop); may come more than once in a row.
    virtual void onPacketReceiverDisconnected(uint64_t context) = 0;
    // One datagram; the buffer's one reference now belongs to the receiver.
    virtual void onPacketReceived(uint64_t context, ReferencedBuffer* buffer) = 0;
    // A buffer holding a copy of the datagram's length bytes, with one reference; null drops the datagram.
    virtual ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t context, const uint8_t* data,
                                                                       size_t length) = 0;
};
