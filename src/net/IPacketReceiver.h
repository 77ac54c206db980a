#pragma once

#include <cstddef>
#include <cstdint>

class ReferencedBuffer;

// The largest UDP payload (an IPv4 datagram of 65535 bytes less its 20-byte IP and 8-byte UDP headers).
// Every datagram receive path takes this much whole; a longer one (IPv6 allows 20 bytes more) is dropped
// and reported, never handled cut.
constexpr size_t kLargestDatagramBytes = 65507;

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
    // A datagram of length bytes, longer than the source takes, was dropped; receivers that count it
    // override this.
    virtual void onPacketReceiverDatagramTooLong(uint64_t /*context*/, size_t /*length*/)
    {}
};
