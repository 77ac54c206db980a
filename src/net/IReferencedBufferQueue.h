#pragma once

class ReferencedBuffer;

// The sending side of the relay transports (the TLS writer and the UDP side channel). Both calls may
// come from any thread.
class IReferencedBufferQueue
{
public:
    IReferencedBufferQueue() = default;
    IReferencedBufferQueue(const IReferencedBufferQueue&) = delete;
    IReferencedBufferQueue& operator=(const IReferencedBufferQueue&) = delete;
    virtual ~IReferencedBufferQueue() = default;

    // Queues the buffer for sending with a reference of the queue's own, released once the buffer has
    // been written or dropped; ignored while the queue is not running. The caller keeps its reference.
    virtual void enqueue(ReferencedBuffer* buffer) = 0;
    // True when nothing waits or the queue is not running.
    virtual bool isQueueEmpty() = 0;
};
