/*
 * Checks that TcpSslSocketWriter delivers framed messages once, in order and intact, and gives
 * back the buffer references it takes. Most tests run over a real TLS connection on loopback: they
 * compose buffers, pass them to enqueue, and a server thread in TlsLoopback decrypts and parses
 * what arrives. A reader thread drives the handshake and reads on the same SSL object that the
 * writer uses, so both work under the writer's lock. Kept holds one reference per buffer, which
 * makes a count of 1 the sign that the writer has let go. The writer must be stopped before the
 * SSL object it was started with is freed.
 */
#include "net/relay/TcpSslSocketWriter.h"

#include "net/relay/ProtocolUtils.h"
#include "runtime/BufferPool.h"
#include "runtime/NetUtils.h"
#include "runtime/Platform.h"
#include "support/CapturingLogger.h"
#include "support/Patience.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// A key and a self-signed certificate made now, for the test server only.
struct Identity
{
    // Subject and issuer are the same name, which makes the certificate self-signed. Signing comes
    // last because the signature covers the other fields; a field set afterwards would invalidate
    // it.
    Identity()
    {
        key = EVP_EC_gen("P-256");
        certificate = X509_new();
        // The version field counts from zero, so 2 means X.509 v3.
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
        // Valid for 3600 seconds from now, long enough for a test run.
        X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(certificate, name);
        X509_sign(certificate, key, EVP_sha256());
    }
    ~Identity()
    {
        // The server context took references of its own to both objects, so freeing them here does
        // not depend on when that context goes away.
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
};

// The message a test sends as number index: op 9, transaction id index, a deterministic payload.
std::vector<uint8_t> payloadFor(uint32_t index, size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
    {
        // The cast keeps the low eight bits: index 9 starts at 279 - 256 = 23 and continues with
        // 24. Neighbouring messages differ by 31 at the same position, so swapped or shifted
        // payloads show up in a comparison.
        bytes[i] = static_cast<uint8_t>(index * 31 + i);
    }
    return bytes;
}

// Writes op, id and length in host byte order, while the server decodes them as big-endian, so the
// tests also cover the writer's conversion. The length field has 16 bits, which limits
// payloadLength to 65535. The caller owns the returned reference.
ReferencedBuffer* composedMessage(BufferPool& pool, uint32_t index, size_t payloadLength)
{
    const std::vector<uint8_t> payload = payloadFor(index, payloadLength);
    ReferencedBuffer* buffer = pool.allocate(nullptr, ProtocolUtils::kHeaderBytes + payloadLength);
    uint8_t* bytes = buffer->data().data();
    const uint16_t op = 9;
    const uint16_t length = static_cast<uint16_t>(payloadLength);
    bytes[0] = 1;
    bytes[1] = 0;
    std::memcpy(bytes + 2, &op, 2);
    std::memcpy(bytes + 4, &index, 4);
    std::memcpy(bytes + 8, &length, 2);
    std::memcpy(bytes + 10, payload.data(), payloadLength);
    return buffer;
}

// A TLS server on loopback that reads relay messages (big-endian headers) on its own thread, and a
// client connection whose non-blocking socket a reader thread drives (handshake and reads) under the
// writer's lock, the way the relay link does.
class TlsLoopback
{
public:
    // Keeps the ten raw header bytes beside the decoded fields, so a test can check the exact
    // bytes on the wire.
    struct Message
    {
        uint8_t version;
        uint16_t op;
        uint32_t transactionId;
        std::vector<uint8_t> header;
        std::vector<uint8_t> payload;
    };

    // With bufferBytes at 0 the system's socket buffers stay as they are. A positive value shrinks
    // the client's send buffer and the server's receive buffer, which the accepted socket inherits
    // from the listener. The options are set before connecting because segment size and window
    // scaling are negotiated in the TCP handshake.
    explicit TlsLoopback(int bufferBytes = 0)
        : m_serverCtx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free),
          m_clientCtx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free), m_client(nullptr, SSL_free)
    {
        SSL_CTX_use_certificate(m_serverCtx.get(), m_identity.certificate);
        SSL_CTX_use_PrivateKey(m_serverCtx.get(), m_identity.key);
        // The client has no reason to trust a certificate made a moment ago, so verification would
        // end the handshake.
        SSL_CTX_set_verify(m_clientCtx.get(), SSL_VERIFY_NONE, nullptr);

        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        m_clientFd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (bufferBytes > 0)
        {
            // Small segments too: with loopback's 64 KiB segments a tiny window never reopens and TCP
            // falls back to ever slower zero-window probes.
            const int segment = 536;
            for (const int fd : {listener, m_clientFd})
            {
                ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof(segment));
            }
            ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
            ::setsockopt(m_clientFd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof(bufferBytes));
        }
        sockaddr_storage address{};
        Utils::makeIpDestination("127.0.0.1", 0, &address, 0);
        socklen_t length = sizeof(sockaddr_in);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

        ::connect(m_clientFd, reinterpret_cast<sockaddr*>(&address), length);
        // Connecting and accepting on one thread works because the kernel completes the connection
        // in the listen backlog before accept is called.
        m_serverFd = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        // Switched after connect, which would otherwise return before the connection exists. The
        // server's socket stays blocking.
        Utils::setSocketBlockingEnabled(m_clientFd, false);

        m_client.reset(SSL_new(m_clientCtx.get()));
        SSL_set_fd(m_client.get(), m_clientFd);
        // Only selects the client role; the handshake itself starts when the reader thread calls
        // SSL_do_handshake.
        SSL_set_connect_state(m_client.get());
    }

    ~TlsLoopback()
    {
        // The reader uses both the SSL object and the descriptor, so it ends first. Shutting the
        // socket down then makes a blocked server read return, which lets the join finish. The
        // server thread closes m_serverFd itself on each way out.
        stopClientReader();
        if (m_clientFd >= 0)
        {
            ::shutdown(m_clientFd, SHUT_RDWR);
        }
        if (m_server.joinable())
        {
            m_server.join();
        }
        m_client.reset();
        if (m_clientFd >= 0)
        {
            ::close(m_clientFd);
        }
    }

    SSL* client()
    {
        return m_client.get();
    }

    // Drives the client's handshake and reads under the writer's lock, never holding it while waiting.
    void startClientReader(std::mutex& sslLock)
    {
        m_clientReader = std::thread([this, &sslLock] {
            uint8_t scratch[4096];
            while (!m_stopClient)
            {
                int error = SSL_ERROR_NONE;
                {
                    const std::lock_guard<std::mutex> lock(sslLock);
                    // SSL_get_error also looks at this thread's error queue, so a leftover entry
                    // could turn a plain "want read" into a failure.
                    ERR_clear_error();
                    // One loop serves both phases: it repeats the handshake step until that is
                    // finished, then reads and discards whatever the server sends.
                    const int result = SSL_is_init_finished(m_client.get())
                                           ? SSL_read(m_client.get(), scratch, sizeof(scratch))
                                           : SSL_do_handshake(m_client.get());
                    if (result <= 0)
                    {
                        // Asked while the lock is still held, because another call on the same SSL
                        // object would change the state this answer is drawn from.
                        error = SSL_get_error(m_client.get(), result);
                    }
                }
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
                {
                    // The 20 ms limit bounds how long stopClientReader waits for a quiet
                    // connection, since the stop flag is checked only between polls.
                    pollfd entry{m_clientFd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
                    ::poll(&entry, 1, 20);
                }
                else if (error != SSL_ERROR_NONE)
                {
                    // Reached when the server closes or the connection breaks; a clean close is
                    // not told apart from an error.
                    m_clientEnded = true;
                    return;
                }
            }
        });
    }

    // May be called again after the thread has been joined. The flag is never reset, so a reader
    // started later would leave its loop at once.
    void stopClientReader()
    {
        m_stopClient = true;
        if (m_clientReader.joinable())
        {
            m_clientReader.join();
        }
    }

    // Accepts the handshake and reads messages until the connection ends or `limit` arrived; then
    // closes (when closeAfter) or stops reading (when stallAfter) as asked.
    void startServer(size_t closeAfter = SIZE_MAX, size_t stallAfter = SIZE_MAX, bool slow = false)
    {
        m_server = std::thread([this, closeAfter, stallAfter, slow] {
            SslPtr server(SSL_new(m_serverCtx.get()), SSL_free);
            SSL_set_fd(server.get(), m_serverFd);
            // Blocks until the client's reader thread carries out its half of the handshake, so
            // startClientReader has to be called as well.
            if (SSL_accept(server.get()) != 1)
            {
                ::close(m_serverFd);
                return;
            }
            m_handshakeDone = true;
            for (size_t received = 0;; ++received)
            {
                // Both limits are tested before the next read: with closeAfter at 5, messages 0 to
                // 4 are stored and a sixth is never read. The default SIZE_MAX is never reached.
                if (received == stallAfter)
                {
                    // The destructor joins this thread, so a test that stalls the server must set
                    // m_releaseStall before the TlsLoopback goes away.
                    while (!m_releaseStall)
                    {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                    break;
                }
                if (received == closeAfter)
                {
                    break;
                }
                uint8_t header[10];
                if (!readExact(server.get(), header, sizeof(header)))
                {
                    break;
                }
                Message message;
                message.header.assign(header, header + sizeof(header));
                message.version = header[0];
                message.op = static_cast<uint16_t>(header[2] << 8 | header[3]);
                // The bytes are widened before shifting because a uint8_t promotes to int, where a
                // top byte of 0x80 or more shifted by 24 would reach the sign bit.
                message.transactionId = static_cast<uint32_t>(header[4]) << 24 |
                                        static_cast<uint32_t>(header[5]) << 16 | static_cast<uint32_t>(header[6]) << 8 |
                                        header[7];
                message.payload.resize(static_cast<size_t>(header[8] << 8 | header[9]));
                // A message cut off in its payload is dropped, so count() covers complete messages
                // only.
                if (!message.payload.empty() &&
                    !readExact(server.get(), message.payload.data(), message.payload.size()))
                {
                    break;
                }
                {
                    const std::lock_guard<std::mutex> lock(m_lock);
                    m_messages.push_back(std::move(message));
                }
                // Pauses at messages 0, 64, 128 and so on. For 2000 messages that is 32 pauses,
                // enough to let the small buffers fill without making the test long.
                if (slow && received % 64 == 0)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
            server.reset();
            ::close(m_serverFd);
        });
    }

    std::vector<Message> messages()
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        return m_messages;
    }
    size_t count()
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        return m_messages.size();
    }

    std::atomic<bool> m_handshakeDone{false};
    std::atomic<bool> m_releaseStall{false};
    std::atomic<bool> m_clientEnded{false};

private:
    // One SSL_read returns data from at most one TLS record, and a message may span several, so it
    // repeats until the length is reached. False means the connection ended or failed first.
    static bool readExact(SSL* ssl, uint8_t* into, size_t length)
    {
        size_t got = 0;
        while (got < length)
        {
            const int result = SSL_read(ssl, into + got, static_cast<int>(length - got));
            if (result <= 0)
            {
                return false;
            }
            got += static_cast<size_t>(result);
        }
        return true;
    }

    Identity m_identity;
    SslCtxPtr m_serverCtx;
    SslCtxPtr m_clientCtx;
    SslPtr m_client;
    int m_clientFd = -1;
    int m_serverFd = -1;
    std::thread m_server;
    std::thread m_clientReader;
    std::atomic<bool> m_stopClient{false};
    std::mutex m_lock;
    std::vector<Message> m_messages;
};

// Keeps one reference of every buffer the test made, to check the writer gave all of its own back.
struct Kept
{
    // The references are released in the body, while the pool the buffers came from still exists.
    ~Kept()
    {
        for (ReferencedBuffer* buffer : buffers)
        {
            buffer->__release_a_reference();
        }
    }
    bool balanced() const
    {
        for (ReferencedBuffer* buffer : buffers)
        {
            // A higher count means somebody besides this object, normally the writer's queue,
            // still holds the buffer.
            if (buffer->getRefCount() != 1)
            {
                return false;
            }
        }
        return true;
    }
    // Takes over the reference the caller got at creation and returns the same pointer, so the
    // call can be nested inside enqueue.
    ReferencedBuffer* add(ReferencedBuffer* buffer)
    {
        buffers.push_back(buffer);
        return buffer;
    }
    BufferPool pool;
    std::vector<ReferencedBuffer*> buffers;
};

class TcpSslSocketWriterTest : public ::testing::Test
{
protected:
    // The platform ignores SIGPIPE process-wide; writes to a closed peer rely on it.
    static void SetUpTestSuite()
    {
        PlatformInit();
    }
    static void TearDownTestSuite()
    {
        PlatformDeinit();
    }
};

// The tests stay in the anonymous namespace with their fixture: a class deriving from a file-local one
// outside it draws gcc's subobject-linkage warning once the file is compiled inside a batch.
TEST_F(TcpSslSocketWriterTest, EnqueueWhileStoppedLeavesTheCount)
{
    // Covers both stopped states, never started and stopped again: the buffer is refused, no
    // reference is taken and nothing is queued.
    Kept kept;
    TcpSslSocketWriter writer;
    ReferencedBuffer* buffer = kept.add(composedMessage(kept.pool, 1, 4));
    writer.enqueue(buffer);
    EXPECT_EQ(1, buffer->getRefCount());
    EXPECT_TRUE(writer.isQueueEmpty());
    writer.stop();
    writer.enqueue(buffer);
    EXPECT_EQ(1, buffer->getRefCount());
}

// Messages queued before the handshake go out once it completes, in order, header big-endian.
TEST_F(TcpSslSocketWriterTest, QueuedBeforeHandshakeArriveInOrder)
{
    Kept kept;
    {
        TlsLoopback tls;
        TcpSslSocketWriter writer;
        writer.start(tls.client());
        BufferPool pool;
        CapturedLog log;
        // Composed the way the relay client composes them.
        ProtocolUtils::OutboundMessage hello(&pool, ProtocolUtils::hello, &writer);
        hello.put("capabilities", std::vector<std::string>{"udpStreaming"});
        // 43 is the 10-byte header plus the 33 characters of {"capabilities":["udpStreaming"]}.
        EXPECT_EQ(43u, hello.send(0, nullptr, 0, 0));
        ProtocolUtils::OutboundMessage roundtrip(&pool, ProtocolUtils::roundtrip_Request, &writer);
        roundtrip.put("clientTs", uint64_t{77});
        roundtrip.send(0x01020304, nullptr, 0, 0);
        const uint8_t data[3] = {7, 8, 9};
        ProtocolUtils::OutboundMessage stream(&pool, ProtocolUtils::forwardStreamMessage, &writer);
        // The last argument travels as two bytes ahead of the data: 0x0102 and {7, 8, 9} arrive as
        // {1, 2, 7, 8, 9}, which is why the header below announces length 5.
        stream.send(0, data, sizeof(data), 0x0102);
        // Neither side of the handshake has been started yet, so nothing can have left the queue.
        EXPECT_FALSE(writer.isQueueEmpty());

        tls.startServer();
        tls.startClientReader(writer.sslLock());
        ASSERT_TRUE(patiently([&] { return tls.count() == 3; }));
        EXPECT_TRUE(writer.isQueueEmpty());
        const auto messages = tls.messages();
        EXPECT_EQ(19, messages[0].op);
        EXPECT_EQ(0u, messages[0].transactionId);
        EXPECT_EQ("{\"capabilities\":[\"udpStreaming\"]}",
                  std::string(messages[0].payload.begin(), messages[0].payload.end()));
        // Reads as version 1, a zero byte, op 10, the four id bytes, then length 15 for
        // {"clientTs":77}.
        EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 10, 1, 2, 3, 4, 0, 15}), messages[1].header)
            << "big-endian on the wire";
        EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 9, 0, 0, 0, 0, 0, 5}), messages[2].header);
        EXPECT_EQ(10, messages[1].op);
        EXPECT_EQ(0x01020304u, messages[1].transactionId);
        EXPECT_EQ("{\"clientTs\":77}", std::string(messages[1].payload.begin(), messages[1].payload.end()));
        EXPECT_EQ(9, messages[2].op);
        EXPECT_EQ((std::vector<uint8_t>{1, 2, 7, 8, 9}), messages[2].payload);
        for (const auto& message : messages)
        {
            EXPECT_EQ(1, message.version);
        }
        writer.stop();
        EXPECT_TRUE(kept.balanced());
    }
}

// Many messages of every size through tiny socket buffers and a slow reader: once each, in order, exact.
TEST_F(TcpSslSocketWriterTest, ManyMessagesThroughSmallBuffers)
{
    Kept kept;
    constexpr uint32_t kMessages = 2000;
    // Every hundredth message has the largest payload, the others vary: 1 gives 37 bytes, 41 gives
    // 1517 % 1500 = 17. Zero would need a multiple of 1500, and those take the first branch, so no
    // payload is empty.
    auto sizeOf = [](uint32_t i) -> size_t { return i % 100 == 0 ? ProtocolUtils::kMaxPayloadBytes : (i * 37) % 1500; };
    {
        // The kernel raises a request for 1 byte to its own minimum, so this asks for the smallest
        // buffers it allows.
        TlsLoopback tls(1);
        TcpSslSocketWriter writer;
        writer.start(tls.client());
        tls.startServer(SIZE_MAX, SIZE_MAX, true);
        tls.startClientReader(writer.sslLock());
        for (uint32_t i = 0; i < kMessages; ++i)
        {
            ReferencedBuffer* buffer = kept.add(composedMessage(kept.pool, i, sizeOf(i)));
            writer.enqueue(buffer);
        }
        ASSERT_TRUE(patiently([&] { return tls.count() == kMessages; }))
            << tls.count() << " ended " << tls.m_clientEnded;
        const auto messages = tls.messages();
        for (uint32_t i = 0; i < kMessages; ++i)
        {
            ASSERT_EQ(i, messages[i].transactionId);
            ASSERT_EQ(9, messages[i].op);
            ASSERT_EQ(payloadFor(i, sizeOf(i)), messages[i].payload) << i;
        }
        writer.stop();
        EXPECT_TRUE(kept.balanced());
    }
}

// A server that closes mid-stream: the writer shuts the socket down and ends; stop releases the rest.
// Whether the reader or the writer meets the closed connection first, the writer ends.
TEST_F(TcpSslSocketWriterTest, ServerClosingMidStream)
{
    CapturedLog log;
    Kept kept;
    {
        TlsLoopback tls;
        TcpSslSocketWriter writer;
        writer.start(tls.client());
        tls.startServer(5);
        tls.startClientReader(writer.sslLock());
        uint32_t index = 0;
        // Keep writing until the writer notices the closed connection.
        ASSERT_TRUE(patiently([&] {
            // One message may not be enough: a write to a closed peer can still succeed until the
            // reset comes back, so each round adds another 20000 bytes.
            writer.enqueue(kept.add(composedMessage(kept.pool, index++, 20000)));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return log.contains("SSL_write failed");
        }));
        // The server stopped reading after its fifth message, whatever was written later.
        EXPECT_EQ(5u, tls.count());
        // The thread has ended: what is queued now stays until stop.
        writer.enqueue(kept.add(composedMessage(kept.pool, index++, 10)));
        // Gives a writer that is still running time to drain the queue, so a message left there
        // shows that its thread has ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(writer.isQueueEmpty());
        EXPECT_FALSE(kept.balanced());
        writer.stop();
        EXPECT_TRUE(writer.isQueueEmpty());
        EXPECT_TRUE(kept.balanced());
    }
}

// A server that stops reading cannot hold up stop.
TEST_F(TcpSslSocketWriterTest, StopWhileServerStalls)
{
    Kept kept;
    TlsLoopback tls(4096);
    TcpSslSocketWriter writer;
    writer.start(tls.client());
    // The server reads one message and then keeps the connection open without reading, so the
    // socket buffers fill up.
    tls.startServer(SIZE_MAX, 1);
    tls.startClientReader(writer.sslLock());
    for (uint32_t i = 0; i < 100; ++i)
    {
        writer.enqueue(kept.add(composedMessage(kept.pool, i, ProtocolUtils::kMaxPayloadBytes)));
    }
    // The first arrival proves the handshake is done, so what remains queued is held back by the
    // full socket and not by a missing handshake.
    ASSERT_TRUE(patiently([&] { return tls.count() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(writer.isQueueEmpty()) << "the writer is blocked on a full socket";
    // Setting m_releaseStall makes the server close its end, which would free a stop that hangs in
    // a write.
    EXPECT_TRUE(returnsUnaided([&] { writer.stop(); }, [&] { tls.m_releaseStall = true; }))
        << "stop waited for the server to read";
    EXPECT_TRUE(kept.balanced());
    // Needed before leaving, since the TlsLoopback destructor waits for the stalled server thread.
    tls.m_releaseStall = true;
}

// Four threads enqueue while the writer is stopped and started again: every reference comes back.
TEST_F(TcpSslSocketWriterTest, EnqueueAcrossStopAndStart)
{
    // This SSL object has no socket and nobody drives its handshake, so no message can be sent;
    // the test is about queueing and reference counts alone.
    SslCtxPtr context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SslPtr ssl(SSL_new(context.get()), SSL_free);
    Kept kept;
    for (uint32_t i = 0; i < 64; ++i)
    {
        kept.add(composedMessage(kept.pool, i, 8));
    }
    TcpSslSocketWriter writer;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t)
    {
        threads.emplace_back([&, t] {
            // Stepping by 4 modulo 64 keeps each thread on its own sixteen buffers: thread 1 uses
            // 1, 5, up to 61, then 1 again. A buffer can therefore be enqueued again while it is
            // still in the queue.
            for (size_t i = t; !done; i = (i + 4) % kept.buffers.size())
            {
                writer.enqueue(kept.buffers[i]);
                writer.isQueueEmpty();
            }
        });
    }
    for (int cycle = 0; cycle < 20; ++cycle)
    {
        writer.start(ssl.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        writer.stop();
    }
    // Set after the last stop, so the threads go on enqueuing into a stopped writer for a moment;
    // the queue must stay empty even so.
    done = true;
    // An enqueue in progress might hold a reference for a moment, so the counts are read only
    // after the threads have ended.
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    EXPECT_TRUE(writer.isQueueEmpty());
    EXPECT_TRUE(kept.balanced());
}

} // namespace
