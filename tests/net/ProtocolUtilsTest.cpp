/*
 * Checks, byte for byte, how ProtocolUtils composes outgoing messages and how it parses incoming
 * ones. On the sending side, an OutboundMessage takes a buffer from a BufferPool and hands it to a
 * CapturingQueue, whose contents are compared with bytes built by the header helpers. On the
 * receiving side, the same helpers build a message, Received puts it in a pool buffer, and an
 * InboundMessage is parsed before its keys are read. Both directions share one layout: a ten-byte
 * header whose last two bytes hold the payload length, then the payload. Buffers are counted by
 * reference, so the helpers release what they hold when they go out of scope.
 */
#include "net/relay/ProtocolUtils.h"

#include "net/IReferencedBufferQueue.h"
#include "runtime/BufferPool.h"
#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using ProtocolUtils::InboundMessage;
using ProtocolUtils::OutboundMessage;

namespace {
// A queue that keeps what it is given (with its own reference) for the test to read.
class CapturingQueue : public IReferencedBufferQueue
{
public:
    // Gives back the one reference taken per enqueue. The tests declare the pool before the queue,
    // so this runs while the pool still exists.
    ~CapturingQueue() override
    {
        for (ReferencedBuffer* buffer : m_buffers)
        {
            buffer->__release_a_reference();
        }
    }
    void enqueue(ReferencedBuffer* buffer) override
    {
        // The sender drops its own reference once it is done, so without this one the stored
        // pointer could outlive its buffer.
        buffer->__add_a_reference();
        m_buffers.push_back(buffer);
    }
    bool isQueueEmpty() override
    {
        return m_buffers.empty();
    }
    // Copies the buffer out, so the result stays valid after the queue is gone. An index past the
    // end throws from at() instead of reading stray memory.
    std::vector<uint8_t> bytes(size_t index) const
    {
        const SmartBuffer<uint8_t>& data = m_buffers.at(index)->data();
        return std::vector<uint8_t>(data.data(), data.data() + data.length());
    }
    size_t size() const
    {
        return m_buffers.size();
    }
    // Lends the raw pointers without adding references, which lets a test read a reference count
    // without changing it.
    const std::vector<ReferencedBuffer*>& buffers() const
    {
        return m_buffers;
    }

private:
    std::vector<ReferencedBuffer*> m_buffers;
};

// Looks at the lowest-addressed byte of the 16-bit value 1: it is 1 when the low byte is stored
// first and 0 otherwise. memcpy does this without breaking aliasing rules.
bool littleEndianHost()
{
    const uint16_t probe = 1;
    uint8_t first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// The header as composed on a little-endian host: op, transaction id and length low byte first.
std::vector<uint8_t> hostHeader(uint16_t op, uint32_t transactionId, uint16_t length)
{
    // Ten bytes, with the op at offset 2, the transaction id at 4 and the length at 8. A length of
    // 300 (0x012C) becomes 0x2C, 0x01. The tests below patch offsets 8 and 9 directly, so they
    // depend on this layout.
    return {1,
            0,
            static_cast<uint8_t>(op),
            static_cast<uint8_t>(op >> 8),
            static_cast<uint8_t>(transactionId),
            static_cast<uint8_t>(transactionId >> 8),
            static_cast<uint8_t>(transactionId >> 16),
            static_cast<uint8_t>(transactionId >> 24),
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(length >> 8)};
}

// Appends the text without touching the length field, so a caller can pair a header with a payload
// that does not match it.
std::vector<uint8_t> withText(std::vector<uint8_t> header, const std::string& text)
{
    header.insert(header.end(), text.begin(), text.end());
    return header;
}

// A received message in a buffer of exactly its bytes (a fresh pool, so nothing lies beyond them).
struct Received
{
    explicit Received(const std::vector<uint8_t>& bytes)
    {
        // An empty vector may return a null data pointer, so a zero-length message passes the
        // address of an empty literal instead.
        buffer = pool.allocate(bytes.empty() ? reinterpret_cast<const uint8_t*>("") : bytes.data(), bytes.size());
    }
    // The destructor body runs before the members are destroyed, so the buffer is released while
    // its pool is still alive.
    ~Received()
    {
        buffer->__release_a_reference();
    }
    BufferPool pool;
    ReferencedBuffer* buffer = nullptr;
};

// A message with a JSON payload, its length taken from the text.
std::vector<uint8_t> jsonMessage(uint16_t op, uint32_t transactionId, const std::string& json)
{
    return withText(hostHeader(op, transactionId, static_cast<uint16_t>(json.size())), json);
}

// For messages whose transaction id does not matter to the test; it is set to 0.
std::vector<uint8_t> jsonMessage(uint16_t op, const std::string& json)
{
    return jsonMessage(op, 0, json);
}
} // namespace

// Client messages as composed, header in host order (turned big-endian by the writer).
TEST(ProtocolUtils, ComposedClientMessages)
{
    if (!littleEndianHost())
    {
        GTEST_SKIP() << "golden headers are written for a little-endian host";
    }
    const std::string leafId = "{6f9619ff-8b86-d011-b42d-00c04fc964ff}";
    const std::vector<std::string> capabilities = {"udpStreaming", "sharedKeyAes256FullIv", "sharedKeyAes256IdxIv",
                                                   "sharedKeyChaCha20FullIv", "sharedKeyChaCha20IdxIv"};
    // The pattern wraps at 256: index 85 gives 255 and index 86 gives 2. Neighbouring bytes
    // differ, so a shifted or repeated copy would show up.
    std::vector<uint8_t> streamData(100);
    for (size_t i = 0; i < streamData.size(); ++i)
    {
        streamData[i] = static_cast<uint8_t>(i * 3);
    }

    struct Row
    {
        const char* what;
        uint16_t op;
        uint32_t transactionId;
        // A plain function pointer, so the lambdas below cannot capture; the leaf id and
        // capabilities reach them as arguments. Null means that no key is put and no JSON payload
        // is expected.
        void (*fill)(OutboundMessage&, const std::string&, const std::vector<std::string>&);
        // Null means the message carries no stream data at all, while a pointer to an empty vector
        // means stream data of zero length. The two give different payloads.
        const std::vector<uint8_t>* data;
        uint16_t streamId;
        std::vector<uint8_t> expected;
    };
    const std::string registerJson =
        "{\"clientToken\":4660,\"deviceId\":\"device-1\",\"forwardToUnicastMesh\":true,\"leafId\":\"" + leafId +
        "\",\"missionId\":\"Mission \xC3\x9C\xE2\x82\xAC\",\"multicastReflectRxAddress\":\"239.1.2.3\","
        "\"multicastReflectRxPort\":5000,\"multicastReflectTxAddress\":\"\",\"multicastReflectTxPort\":0,"
        "\"nodeId\":\"{00000000-0000-0000-0000-000000000001}\",\"securityLevel\":4294967295,"
        "\"streamId\":\"{group}\"}";
    const std::string helloJson = "{\"capabilities\":[\"udpStreaming\",\"sharedKeyAes256FullIv\","
                                  "\"sharedKeyAes256IdxIv\",\"sharedKeyChaCha20FullIv\",\"sharedKeyChaCha20IdxIv\"]}";
    // The length of 102 is the two-byte stream id plus 100 data bytes. The id 0x0102 is expected
    // high byte first, unlike the header fields, which are low byte first here.
    std::vector<uint8_t> op9 = hostHeader(9, 0, 102);
    op9.push_back(0x01);
    op9.push_back(0x02);
    op9.insert(op9.end(), streamData.begin(), streamData.end());
    // With no data the stream id is still sent, so the payload length is 2 and not 0.
    std::vector<uint8_t> op9Empty = hostHeader(9, 0, 2);
    op9Empty.push_back(0xAB);
    op9Empty.push_back(0xCD);

    const std::vector<uint8_t> none;
    const Row rows[] = {
        {"registerStream", 1, 7,
         [](OutboundMessage& m, const std::string& leaf, const std::vector<std::string>&) {
             m.put("leafId", leaf.c_str());
             m.put("deviceId", "device-1");
             m.put("nodeId", "{00000000-0000-0000-0000-000000000001}");
             m.put("missionId", "Mission \xC3\x9C\xE2\x82\xAC");
             m.put("streamId", "{group}");
             // The explicit uint64_t selects the integer overload of put, which also accepts text
             // and bool.
             m.put("clientToken", uint64_t{0x1234});
             m.put("multicastReflectRxAddress", "239.1.2.3");
             m.put("multicastReflectRxPort", uint64_t{5000});
             m.put("multicastReflectTxAddress", "");
             m.put("multicastReflectTxPort", uint64_t{0});
             m.put("forwardToUnicastMesh", true);
             m.put("securityLevel", uint64_t{0xFFFFFFFF});
         },
         nullptr, 0, withText(hostHeader(1, 7, static_cast<uint16_t>(registerJson.size())), registerJson)},
        {"unregisterStream", 3, 0x01020304,
         [](OutboundMessage& m, const std::string&, const std::vector<std::string>&) {
             // The transaction id of this row, 0x01020304, has four different bytes, so any mix-up
             // in their order changes the header, where they appear as 04 03 02 01.
             m.put("serverToken", uint64_t{513});
         },
         nullptr, 0, jsonMessage(3, 0x01020304, "{\"serverToken\":513}")},
        {"roundtrip_Request", 10, 9,
         [](OutboundMessage& m, const std::string&, const std::vector<std::string>&) {
             m.put("clientTs", uint64_t{1234567890123});
         },
         nullptr, 0, jsonMessage(10, 9, "{\"clientTs\":1234567890123}")},
        {"hello", 19, 0,
         [](OutboundMessage& m, const std::string&, const std::vector<std::string>& caps) {
             m.put("capabilities", caps);
         },
         nullptr, 0, withText(hostHeader(19, 0, static_cast<uint16_t>(helloJson.size())), helloJson)},
        {"peerAuth_Response", 25, 11,
         [](OutboundMessage& m, const std::string&, const std::vector<std::string>&) {
             // The line breaks of the certificate text must come out as the two characters \n
             // inside the JSON string.
             m.put("cert", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
             m.put("sig", "0A1B");
         },
         nullptr, 0,
         jsonMessage(25, 11,
                     "{\"cert\":\"-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END "
                     "CERTIFICATE-----\\n\",\"sig\":\"0A1B\"}")},
        {"enableUdpStreaming", 17, 0, nullptr, nullptr, 0, hostHeader(17, 0, 0)},
        {"disableUdpStreaming", 18, 0, nullptr, nullptr, 0, hostHeader(18, 0, 0)},
        {"forwardStreamMessage", 9, 0, nullptr, &streamData, 0x0102, op9},
        {"forwardStreamMessage, no bytes", 9, 0, nullptr, &none, 0xABCD, op9Empty},
    };
    for (const Row& row : rows)
    {
        BufferPool pool;
        // The queue lives outside the inner block, so the captured buffer can still be examined
        // after the message has been destroyed.
        CapturingQueue queue;
        {
            OutboundMessage message(&pool, row.op, &queue);
            if (row.fill != nullptr)
            {
                row.fill(message, leafId, capabilities);
            }
            // Keeps the difference between no data and empty data: an empty vector is passed as a
            // non-null pointer with size 0, since its own data() may be null.
            const uint8_t* data = row.data == nullptr ? nullptr
                                  : row.data->empty() ? reinterpret_cast<const uint8_t*>("")
                                                      : row.data->data();
            // send returns the whole size, header included: 112 for the row with 100 stream bytes,
            // from 10 + 2 + 100.
            EXPECT_EQ(row.expected.size(),
                      message.send(row.transactionId, data, row.data ? row.data->size() : 0, row.streamId))
                << row.what;
        }
        ASSERT_EQ(1u, queue.size()) << row.what;
        const std::vector<uint8_t> sent = queue.bytes(0);
        EXPECT_EQ(row.expected, sent) << row.what << "\n" << std::string(sent.begin(), sent.end());
        // The message is already destroyed here, so the single remaining reference is the one the
        // queue added.
        EXPECT_EQ(1, queue.buffers()[0]->getRefCount()) << "the message gave up its own reference";
    }
}

// The limit of 31744 applies to the payload, which for stream data includes the two-byte stream
// id. A refused message returns 0 and never reaches the queue.
TEST(ProtocolUtils, PayloadLimit)
{
    CapturedLog log;
    BufferPool pool;
    CapturingQueue queue;
    const std::vector<uint8_t> data(70000, 0x5A);
    const struct
    {
        size_t streamBytes;
        size_t answer;
    } rows[] = {{31742, 31754}, {31743, 0}, {70000, 0}, {65534, 0}};
    // 31742 + 2 is exactly 31744, and with the header send answers 31754; one byte more is
    // refused. 65534 + 2 is 65536, which would be 0 in a 16-bit length, and 70002 would become
    // 4466, so the check has to come before any narrowing.
    for (const auto& row : rows)
    {
        OutboundMessage message(&pool, 9, &queue);
        EXPECT_EQ(row.answer, message.send(0, data.data(), row.streamBytes, 1)) << row.streamBytes;
    }
    ASSERT_EQ(1u, queue.size());
    const std::vector<uint8_t> sent = queue.bytes(0);
    EXPECT_EQ(0x00, sent[8]);
    // 31744 is 0x7C00, so the low byte at offset 8 is 0x00 and the high byte at offset 9 is 0x7C.
    EXPECT_EQ(0x7C, sent[9]) << "31744 in the length field, host order";
    EXPECT_EQ(3u, log.count("exceeds 31744 - not sent", ILogger::lError));

    // A JSON payload over the limit is refused the same way.
    OutboundMessage json(&pool, 1, &queue);
    // The key, quotes and braces add 16 bytes, so the payload would be 31760 bytes.
    json.put("missionId", std::string(31744, 'm').c_str());
    EXPECT_EQ(0u, json.send(1, nullptr, 0, 0));
    EXPECT_EQ(1u, queue.size());

    // Without a queue or pool nothing is composed.
    OutboundMessage orphan(&pool, 17, nullptr);
    EXPECT_EQ(0u, orphan.send(0, nullptr, 0, 0));
}

TEST(ProtocolUtils, TextThatIsNotUtf8IsReplaced)
{
    BufferPool pool;
    CapturingQueue queue;
    OutboundMessage message(&pool, 1, &queue);
    // The literal is split because a hex escape takes every hex digit that follows, and b is one.
    message.put("missionId", "a\xFF"
                             "b");
    // The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, which takes three bytes. The
    // payload is then 16 bytes of JSON around a, the replacement and b: 16 + 5 = 21.
    ASSERT_EQ(10u + 21u, message.send(1, nullptr, 0, 0));
    const std::vector<uint8_t> sent = queue.bytes(0);
    EXPECT_EQ("{\"missionId\":\"a\xEF\xBF\xBD"
              "b\"}",
              std::string(sent.begin() + 10, sent.end()));
}

// Server bodies read key by key.
TEST(ProtocolUtils, ReadsServerBodies)
{
    {
        // The extra key is never asked for; its presence must not disturb parsing or the other
        // reads.
        Received message(jsonMessage(
            2, "{\"clientToken\":4660,\"result\":\"OK\",\"serverToken\":258,\"sig\":\"ABCDEF\",\"extra\":[1]}"));
        InboundMessage inbound(message.buffer);
        ASSERT_TRUE(inbound.parse());
        std::string text;
        uint16_t token = 0;
        EXPECT_TRUE(inbound.get("result", text));
        EXPECT_EQ("OK", text);
        EXPECT_TRUE(inbound.get("clientToken", token));
        EXPECT_EQ(0x1234, token);
        EXPECT_TRUE(inbound.get("serverToken", token));
        EXPECT_EQ(258, token);
        EXPECT_TRUE(inbound.get("sig", text));
        EXPECT_EQ("ABCDEF", text);
        EXPECT_EQ(1, message.buffer->getRefCount()) << "no reference of its own";
    }
    {
        Received message(jsonMessage(4, "{}"));
        InboundMessage inbound(message.buffer);
        EXPECT_TRUE(inbound.parse());
        // Preset so that a failed read which cleared or overwrote its output would be noticed.
        std::string text = "unchanged";
        EXPECT_FALSE(inbound.get("result", text));
        EXPECT_EQ("unchanged", text);
    }
    {
        // The largest 64-bit value fits neither a signed 64-bit integer nor a double exactly, so
        // it survives only if it is read as an unsigned integer.
        Received message(jsonMessage(11, "{\"clientTs\":18446744073709551615,\"serverTs\":42}"));
        InboundMessage inbound(message.buffer);
        ASSERT_TRUE(inbound.parse());
        uint64_t clientTs = 0;
        uint64_t serverTs = 0;
        EXPECT_TRUE(inbound.get("clientTs", clientTs));
        EXPECT_EQ(UINT64_MAX, clientTs);
        EXPECT_TRUE(inbound.get("serverTs", serverTs));
        EXPECT_EQ(42u, serverTs);
    }
    {
        Received message(jsonMessage(16, "{\"address\":\"relay.example\",\"bytesInIvField\":16,\"cryptoType\":2,"
                                         "\"keepaliveIntervalSecs\":15,\"lastCtr\":4000000000,\"port\":7443,"
                                         "\"sessionId\":77,\"streamingPwd\":\"p\xC3\xA4ss\"}"));
        InboundMessage inbound(message.buffer);
        ASSERT_TRUE(inbound.parse());
        uint16_t u16 = 0;
        uint32_t u32 = 0;
        std::string text;
        const struct
        {
            const char* key;
            uint16_t value;
        } shorts[] = {{"cryptoType", 2},
                      {"sessionId", 77},
                      {"keepaliveIntervalSecs", 15},
                      {"port", 7443},
                      {"bytesInIvField", 16}};
        for (const auto& row : shorts)
        {
            EXPECT_TRUE(inbound.get(row.key, u16)) << row.key;
            EXPECT_EQ(row.value, u16) << row.key;
        }
        EXPECT_TRUE(inbound.get("lastCtr", u32));
        // Above the signed 32-bit maximum of 2147483647, so a detour through a signed int would
        // spoil it.
        EXPECT_EQ(4000000000u, u32);
        EXPECT_TRUE(inbound.get("address", text));
        EXPECT_EQ("relay.example", text);
        EXPECT_TRUE(inbound.get("streamingPwd", text));
        EXPECT_EQ("p\xC3\xA4ss", text);
    }
    {
        Received message(jsonMessage(24, "{\"material\":\"challenge \\u00e9\"}"));
        InboundMessage inbound(message.buffer);
        ASSERT_TRUE(inbound.parse());
        std::string material;
        EXPECT_TRUE(inbound.get("material", material));
        EXPECT_EQ("challenge \xC3\xA9", material);
    }
}

// Numeric reads take JSON numbers only; out-of-range fractions read as absent; outputs untouched on false.
TEST(ProtocolUtils, NumericConversions)
{
    const struct
    {
        const char* json;
        bool ok16;
        uint16_t v16;
        bool ok32;
        uint32_t v32;
        bool ok64;
        // Integers are narrowed by keeping their low bits: 70000 - 65536 gives 4464 in 16 bits,
        // and -1 sets every bit at each width. Fractions are cut toward zero, so 2.5 reads as 2,
        // but -2.5 and 1e300 count as absent. 1.8446744073709552e19 is 2^64 as a double, one past
        // the largest uint64_t, and is absent too.
        uint64_t v64;
    } rows[] = {
        {"{}", false, 0, false, 0, false, 0},
        {"{\"k\":\"12\"}", false, 0, false, 0, false, 0},
        {"{\"k\":true}", false, 0, false, 0, false, 0},
        {"{\"k\":null}", false, 0, false, 0, false, 0},
        {"{\"k\":[1]}", false, 0, false, 0, false, 0},
        {"{\"k\":70000}", true, 4464, true, 70000, true, 70000},
        {"{\"k\":1e300}", false, 0, false, 0, false, 0},
        {"{\"k\":-2.5}", false, 0, false, 0, false, 0},
        {"{\"k\":2.5}", true, 2, true, 2, true, 2},
        {"{\"k\":1.8446744073709552e19}", false, 0, false, 0, false, 0},
        {"{\"k\":-1}", true, 0xFFFF, true, 0xFFFFFFFF, true, UINT64_MAX},
    };
    for (const auto& row : rows)
    {
        Received message(jsonMessage(16, row.json));
        InboundMessage inbound(message.buffer);
        ASSERT_TRUE(inbound.parse()) << row.json;
        // Start values that no row expects as a result, so an output written despite a false
        // answer is caught.
        uint16_t v16 = 0xBEEF;
        uint32_t v32 = 0xDEADBEEF;
        uint64_t v64 = 0xFEEDFACE;
        EXPECT_EQ(row.ok16, inbound.get("k", v16)) << row.json;
        EXPECT_EQ(row.ok16 ? row.v16 : 0xBEEF, v16) << row.json;
        EXPECT_EQ(row.ok32, inbound.get("k", v32)) << row.json;
        EXPECT_EQ(row.ok32 ? row.v32 : 0xDEADBEEF, v32) << row.json;
        EXPECT_EQ(row.ok64, inbound.get("k", v64)) << row.json;
        EXPECT_EQ(row.ok64 ? row.v64 : 0xFEEDFACE, v64) << row.json;
        std::string text = "untouched";
        // In {"k":...} the value starts at index 5, so a quote found from there on marks a text
        // value. For rows without one, the text read must fail, as numbers, booleans, null and
        // arrays are not turned into text. For the "12" row the condition is false whatever get
        // answers.
        EXPECT_FALSE(inbound.get("k", text) && std::string(row.json).find('"', 5) == std::string::npos);
    }
}

// A refused message must also leave nothing readable behind, which is why the rows are queried
// after parse has failed.
TEST(ProtocolUtils, MalformedMessagesAreRefused)
{
    const std::vector<uint8_t> valid = jsonMessage(2, "{\"result\":\"OK\"}");
    // Every truncation of a valid message.
    for (size_t length = 0; length < valid.size(); ++length)
    {
        // The whole message is 25 bytes. Cuts below 10 bytes break the header; cuts from 10 to 24
        // leave a whole header that still declares 15 payload bytes, more than are there.
        Received message(std::vector<uint8_t>(valid.begin(), valid.begin() + static_cast<long>(length)));
        InboundMessage inbound(message.buffer);
        EXPECT_FALSE(inbound.parse()) << length;
    }

    std::vector<uint8_t> pastTheEnd = valid;
    // One more than the 15 payload bytes present. The value 16 fits the low byte, so the high byte
    // at offset 9 stays 0.
    pastTheEnd[8] = static_cast<uint8_t>(valid.size() - 10 + 1);
    std::vector<uint8_t> hugeLength = valid;
    hugeLength[8] = 0xFF;
    hugeLength[9] = 0xFF;
    const struct
    {
        const char* what;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"length past the end", pastTheEnd},
        {"length 65535", hugeLength},
        {"length 0", hostHeader(2, 0, 0)},
        {"length 0 with bytes behind", withText(hostHeader(2, 0, 0), "{\"a\":1}")},
        {"trailing bytes in the payload", jsonMessage(2, "{\"a\":1}xyz")},
        {"two objects", jsonMessage(2, "{\"a\":1}{\"b\":2}")},
        {"broken JSON", jsonMessage(2, "{\"a\":")},
        {"unquoted key", jsonMessage(2, "{a:1}")},
        {"invalid UTF-8", jsonMessage(2, "{\"a\":\"\xFF\xFE\"}")},
        {"overlong UTF-8", jsonMessage(2, "{\"a\":\"\xC0\xAF\"}")},
        {"truncated UTF-8", jsonMessage(2, "{\"a\":\"\xE2\x82\"}")},
        {"array", jsonMessage(2, "[1,2]")},
        {"string", jsonMessage(2, "\"text\"")},
        {"number", jsonMessage(2, "5")},
        {"null", jsonMessage(2, "null")},
        {"NUL inside", withText(hostHeader(2, 0, 3), std::string("{\0}", 3))},
    };
    for (const auto& row : rows)
    {
        Received message(row.bytes);
        InboundMessage inbound(message.buffer);
        EXPECT_FALSE(inbound.parse()) << row.what;
        std::string text = "untouched";
        EXPECT_FALSE(inbound.get("a", text)) << row.what;
        EXPECT_EQ("untouched", text);
    }

    // Bytes beyond the declared payload are not part of the message.
    std::vector<uint8_t> longer = valid;
    // The length field still says 15, so parsing stops before this brace. The same kind of surplus
    // inside the declared length is refused in the rows above.
    longer.push_back('}');
    Received message(longer);
    InboundMessage inbound(message.buffer);
    EXPECT_TRUE(inbound.parse());

    // A null buffer is accepted by the constructor, and parse reports it as a failure.
    InboundMessage none(nullptr);
    EXPECT_FALSE(none.parse());
}
