#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class BufferPool;
class IReferencedBufferQueue;
class ReferencedBuffer;

// The relay protocol's messages: a 10-byte header (version, reserved, op, transaction id, payload
// length) and a payload that is one compact JSON object, stream data (op 9) or nothing. Messages are
// composed with the header in host order; the TLS writer turns it big-endian on the way out.
namespace ProtocolUtils {
constexpr uint8_t kProtocolVersion = 1;
constexpr size_t kHeaderBytes = 10;
// The largest payload either side accepts, stream id included.
constexpr size_t kMaxPayloadBytes = 31744;
constexpr size_t kOpOffset = 2;
constexpr size_t kTransactionIdOffset = 4;
constexpr size_t kPayloadLengthOffset = 8;
constexpr size_t kStreamIdBytes = 2;

// Operation codes by their protocol names; the gaps are unused codes.
enum Op : uint16_t
{
    registerStream = 1,
    registerStream_Response = 2,
    unregisterStream = 3,
    unregisterStream_Response = 4,
    blockStream_Response = 6,
    unblockStream_Response = 8,
    forwardStreamMessage = 9,
    roundtrip_Request = 10,
    roundtrip_Response = 11,
    serverMediaStreamingInfo = 16,
    enableUdpStreaming = 17,
    disableUdpStreaming = 18,
    hello = 19,
    udpStreamingSenderReport = 20,
    udpStreamingReceiverReport = 21,
    udpStreamingProbe_Request = 22,
    peerAuth_Request = 24,
    peerAuth_Response = 25
};

// One message under construction. Not thread-safe: one composer at a time; send never blocks on the
// network (the queue does the writing).
class OutboundMessage
{
public:
    OutboundMessage(BufferPool* pool, uint16_t op, IReferencedBufferQueue* queue);
    OutboundMessage(const OutboundMessage&) = delete;
    OutboundMessage& operator=(const OutboundMessage&) = delete;
    virtual ~OutboundMessage();

    // Each sets one member of the JSON payload and marks the payload present.
    void put(const char* name, const char* text);
    void put(const char* name, uint64_t value);
    void put(const char* name, bool value);
    void put(const char* name, const std::vector<std::string>& values);

    // Composes the message and hands it to the queue: stream data when data is given (the stream id
    // big-endian in front of it), else the JSON payload when one was set, else no payload. Answers the
    // message's length, or 0 (nothing queued, an error logged) when the payload would exceed
    // kMaxPayloadBytes or there is no pool or queue. Text that is not UTF-8 goes out with U+FFFD.
    size_t send(uint32_t transactionId, const uint8_t* data, size_t length, uint16_t streamId);

private:
    BufferPool* m_pool;
    uint16_t m_op;
    nlohmann::json m_payload;
    bool m_hasPayload = false;
    IReferencedBufferQueue* m_queue;
};

// One received message (header in host order). It reads the buffer but takes no reference: whoever
// made it keeps the buffer alive and releases it. Nothing throws out of it.
class InboundMessage
{
public:
    explicit InboundMessage(ReferencedBuffer* buffer);
    InboundMessage(const InboundMessage&) = delete;
    InboundMessage& operator=(const InboundMessage&) = delete;
    virtual ~InboundMessage();

    // Parses exactly the declared payload as one JSON object. False for an empty payload, a buffer too
    // short for its header or declared payload, malformed JSON or invalid UTF-8, or a value that is
    // not an object.
    bool parse();

    // True and the value when the key is present and of the field's kind (text for text, a JSON number
    // for numbers); false and the value untouched otherwise. Integers narrow as the JSON library does;
    // a fraction is truncated when finite and in [0, 2^64), otherwise it reads as absent.
    bool get(const char* name, std::string& value) const;
    bool get(const char* name, uint16_t& value) const;
    bool get(const char* name, uint32_t& value) const;
    bool get(const char* name, uint64_t& value) const;

private:
    template <typename T> bool getNumber(const char* name, T& value) const;

    ReferencedBuffer* m_buffer;
    nlohmann::json m_payload;
};
} // namespace ProtocolUtils
