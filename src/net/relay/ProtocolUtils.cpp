/*
 * Builds outgoing relay messages in pooled buffers and reads the JSON payload of received ones. An
 * outgoing message gathers members through the put overloads, then send writes header and payload
 * into one buffer and hands it to the queue. An incoming message has to go through parse before a
 * getter can find anything, since the getters look only at the object parse stored. JSON
 * exceptions are caught inside, so callers see a logged error, 0 or false.
 */
#include "net/relay/ProtocolUtils.h"

#include "net/IReferencedBufferQueue.h"
#include "runtime/BufferPool.h"
#include "runtime/ILogger.h"
#include "runtime/ReferencedBuffer.h"

#include <cmath>
#include <cstring>

namespace ProtocolUtils {
namespace {
const char* const kTag = "ProtocolUtils";

// Fields are copied with memcpy in the host's byte order, so bytes needs no particular alignment.
// The caller provides at least kHeaderBytes of room.
void writeHeader(uint8_t* bytes, uint16_t op, uint32_t transactionId, uint16_t payloadLength)
{
    bytes[0] = kProtocolVersion;
    bytes[1] = 0;
    std::memcpy(bytes + kOpOffset, &op, sizeof(op));
    std::memcpy(bytes + kTransactionIdOffset, &transactionId, sizeof(transactionId));
    std::memcpy(bytes + kPayloadLengthOffset, &payloadLength, sizeof(payloadLength));
}

// 2^64 as a double, the first value a uint64_t cannot hold.
constexpr double kTwoToThe64 = 18446744073709551616.0;
} // namespace

OutboundMessage::OutboundMessage(BufferPool* pool, uint16_t op, IReferencedBufferQueue* queue)
    : m_pool(pool), m_op(op), m_queue(queue)
{}

OutboundMessage::~OutboundMessage() = default;

// Assigning by name turns the initially null m_payload into a JSON object. A null name is ignored,
// while a null text is stored as an empty string, so the key still goes out. m_hasPayload is set
// after the assignment, so a first put that throws leaves the message without a payload.
void OutboundMessage::put(const char* name, const char* text)
{
    if (name == nullptr)
    {
        return;
    }
    try
    {
        m_payload[name] = text != nullptr ? text : "";
        m_hasPayload = true;
    }
    catch (...)
    {
        Log::e(kTag, "{%p} cannot set '%s'", static_cast<void*>(this), name);
    }
}

void OutboundMessage::put(const char* name, uint64_t value)
{
    if (name == nullptr)
    {
        return;
    }
    try
    {
        m_payload[name] = value;
        m_hasPayload = true;
    }
    catch (...)
    {
        Log::e(kTag, "{%p} cannot set '%s'", static_cast<void*>(this), name);
    }
}

void OutboundMessage::put(const char* name, bool value)
{
    if (name == nullptr)
    {
        return;
    }
    try
    {
        m_payload[name] = value;
        m_hasPayload = true;
    }
    catch (...)
    {
        Log::e(kTag, "{%p} cannot set '%s'", static_cast<void*>(this), name);
    }
}

void OutboundMessage::put(const char* name, const std::vector<std::string>& values)
{
    if (name == nullptr)
    {
        return;
    }
    try
    {
        m_payload[name] = values;
        m_hasPayload = true;
    }
    catch (...)
    {
        Log::e(kTag, "{%p} cannot set '%s'", static_cast<void*>(this), name);
    }
}

// Data takes precedence: when it is given, members set with put are not sent. With 160 bytes of
// data the payload is 2 + 160 = 162 and the result 172; more than 31742 bytes of data are refused.
// Non-null data of length 0 still sends the stream id.
size_t OutboundMessage::send(uint32_t transactionId, const uint8_t* data, size_t length, uint16_t streamId)
{
    if (m_pool == nullptr || m_queue == nullptr)
    {
        Log::e(kTag, "{%p} op %u has no buffer pool or queue", static_cast<void*>(this), m_op);
        return 0;
    }

    std::string text;
    size_t payloadLength = 0;
    if (data != nullptr)
    {
        payloadLength = kStreamIdBytes + length;
    }
    else if (m_hasPayload)
    {
        try
        {
            // The replace handler keeps text that is not UTF-8 (as U+FFFD) instead of throwing it away.
            text = m_payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        catch (...)
        {
            Log::e(kTag, "{%p} cannot compose op %u", static_cast<void*>(this), m_op);
            return 0;
        }
        payloadLength = text.size();
    }
    // The length field has 16 bits and the receiving side drops anything above the limit.
    if (payloadLength > kMaxPayloadBytes)
    {
        Log::e(kTag, "{%p} op %u payload of %zu bytes exceeds %zu - not sent", static_cast<void*>(this), m_op,
               payloadLength, kMaxPayloadBytes);
        return 0;
    }

    const size_t total = kHeaderBytes + payloadLength;
    ReferencedBuffer* buffer = m_pool->allocate(nullptr, total);
    // Exactly total bytes are written, so a buffer of another length counts as a failed allocation
    // and its reference is given back before leaving.
    if (buffer == nullptr || buffer->data().length() != total)
    {
        if (buffer != nullptr)
        {
            buffer->__release_a_reference();
        }
        Log::e(kTag, "{%p} no buffer for op %u", static_cast<void*>(this), m_op);
        return 0;
    }
    uint8_t* bytes = buffer->data().data();
    writeHeader(bytes, m_op, transactionId, static_cast<uint16_t>(payloadLength));
    if (data != nullptr)
    {
        bytes[kHeaderBytes] = static_cast<uint8_t>(streamId >> 8);
        bytes[kHeaderBytes + 1] = static_cast<uint8_t>(streamId & 0xFF);
        if (length > 0)
        {
            std::memcpy(bytes + kHeaderBytes + kStreamIdBytes, data, length);
        }
    }
    else if (!text.empty())
    {
        std::memcpy(bytes + kHeaderBytes, text.data(), text.size());
    }
    // The reference from allocate belongs to this method and is dropped once the buffer is queued;
    // the queue has to hold its own for as long as it needs the bytes.
    m_queue->enqueue(buffer);
    buffer->__release_a_reference();
    return total;
}

InboundMessage::InboundMessage(ReferencedBuffer* buffer) : m_buffer(buffer)
{}

InboundMessage::~InboundMessage() = default;

// m_payload is replaced only after the whole text parsed as an object, so a failed first call
// leaves the getters with nothing to find. Bytes behind the declared payload are ignored.
bool InboundMessage::parse()
{
    if (m_buffer == nullptr)
    {
        return false;
    }
    const SmartBuffer<uint8_t>& data = m_buffer->data();
    if (data.data() == nullptr || data.length() < kHeaderBytes)
    {
        return false;
    }
    uint16_t payloadLength = 0;
    std::memcpy(&payloadLength, data.data() + kPayloadLengthOffset, sizeof(payloadLength));
    // Only what the buffer holds is read, whatever the length field claims.
    if (payloadLength == 0 || data.length() < kHeaderBytes + payloadLength)
    {
        return false;
    }
    try
    {
        const uint8_t* begin = data.data() + kHeaderBytes;
        // The last argument turns exceptions off, so malformed text comes back as a discarded
        // value, which the next test catches.
        nlohmann::json parsed = nlohmann::json::parse(begin, begin + payloadLength, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object())
        {
            return false;
        }
        m_payload = std::move(parsed);
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool InboundMessage::get(const char* name, std::string& value) const
{
    if (name == nullptr || !m_payload.is_object())
    {
        return false;
    }
    try
    {
        const auto found = m_payload.find(name);
        if (found == m_payload.end() || !found->is_string())
        {
            return false;
        }
        value = found->get<std::string>();
        return true;
    }
    catch (...)
    {
        return false;
    }
}

// Integers go through the library's conversion, so 65537 read as uint16_t gives 1. A fraction is
// cut first and narrowed second: 3.9 gives 3, and 70000.5 read as uint16_t gives 70000 - 65536 =
// 4464. Booleans and numbers in quotes are not JSON numbers and read as absent.
template <typename T> bool InboundMessage::getNumber(const char* name, T& value) const
{
    if (name == nullptr || !m_payload.is_object())
    {
        return false;
    }
    try
    {
        const auto found = m_payload.find(name);
        if (found == m_payload.end() || !found->is_number())
        {
            return false;
        }
        if (found->is_number_float())
        {
            // Casting a double outside the target's range is undefined, so such values read as absent.
            const double number = found->get<double>();
            if (!std::isfinite(number) || number < 0.0 || number >= kTwoToThe64)
            {
                return false;
            }
            // The detour through uint64_t keeps the step from double in range: straight to
            // uint16_t, 70000.5 would be undefined, while narrowing an unsigned integer wraps.
            value = static_cast<T>(static_cast<uint64_t>(number));
            return true;
        }
        value = found->get<T>();
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool InboundMessage::get(const char* name, uint16_t& value) const
{
    return getNumber(name, value);
}

bool InboundMessage::get(const char* name, uint32_t& value) const
{
    return getNumber(name, value);
}

bool InboundMessage::get(const char* name, uint64_t& value) const
{
    return getNumber(name, value);
}
} // namespace ProtocolUtils
