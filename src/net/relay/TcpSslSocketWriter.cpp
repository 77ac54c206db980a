/*
 * Sends relay messages over one TLS connection from a dedicated thread, so callers hand a message
 * over without waiting for the network. enqueue() takes a reference and appends the buffer; the
 * thread waits for the handshake, pops from the front, converts the header, writes, and drops the
 * reference. m_queueLock guards the queue, m_writeLock guards the SSL object shared with the
 * connection's reader, and the two are not held together. The SSL passed to start() has to stay
 * usable until stop() returns, because the thread works with it until it is joined.
 */
#include "net/relay/TcpSslSocketWriter.h"

#include "net/relay/ProtocolUtils.h"
#include "runtime/ILogger.h"
#include "runtime/Platform.h"
#include "runtime/ReferencedBuffer.h"

#include <arpa/inet.h>
#include <cstring>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

namespace {
const char* const kTag = "TcpSslSocketWriter";

// Goes through a local copy because the field may be unaligned for its integer type. On a
// little-endian host 0x0102 lies in memory as 02 01 and comes out as 01 02; on a big-endian host
// nothing changes.
void toBigEndian16(uint8_t* at)
{
    uint16_t value = 0;
    std::memcpy(&value, at, sizeof(value));
    value = htons(value);
    std::memcpy(at, &value, sizeof(value));
}

void toBigEndian32(uint8_t* at)
{
    uint32_t value = 0;
    std::memcpy(&value, at, sizeof(value));
    value = htonl(value);
    std::memcpy(at, &value, sizeof(value));
}
} // namespace

TcpSslSocketWriter::TcpSslSocketWriter() = default;

TcpSslSocketWriter::~TcpSslSocketWriter()
{
    stop();
}

void TcpSslSocketWriter::start(SSL* ssl)
{
    if (m_running || ssl == nullptr)
    {
        return;
    }
    if (m_thread.joinable())
    {
        m_thread.join();
    }
    m_ssl = ssl;
    // Takes leftover notifications without blocking, so the waits of this run do not react to
    // signals of the last one. stop(), for example, notifies m_wake even when there is no thread.
    m_wake.waitFor(0);
    m_started.waitFor(0);
    m_stopped.waitFor(0);
    // Set before the thread exists, because writerThread() skips its loop when it reads false.
    m_running = true;
    try
    {
        m_thread = std::thread(&TcpSslSocketWriter::writerThread, this);
    }
    catch (...)
    {
        Log::f(kTag, "{%p} cannot start writer thread", static_cast<void*>(this));
        m_running = false;
        return;
    }
    m_started.wait();
}

void TcpSslSocketWriter::stop()
{
    std::deque<ReferencedBuffer*> doomed;
    {
        // Under the queue lock, so nothing enqueued around a stop is left for the next connection.
        const std::lock_guard<std::mutex> lock(m_queueLock);
        m_running = false;
        doomed.swap(m_queue);
    }
    // The thread may be asleep on m_wake with an empty queue, so it is woken after m_running was
    // cleared and then sees the stop.
    m_wake.notify();
    if (m_thread.joinable())
    {
        m_stopped.wait();
        m_thread.join();
    }
    // Covers entries that were still queued. A buffer the thread had already popped is released by
    // writerThread().
    for (ReferencedBuffer* buffer : doomed)
    {
        buffer->__release_a_reference();
    }
}

void TcpSslSocketWriter::enqueue(ReferencedBuffer* buffer)
{
    if (buffer == nullptr)
    {
        return;
    }
    {
        // Testing m_running and pushing under one lock leaves two outcomes: the buffer is in the
        // queue before stop() swaps it out and is released there, or it is refused with no
        // reference taken.
        const std::lock_guard<std::mutex> lock(m_queueLock);
        if (!m_running)
        {
            return;
        }
        buffer->__add_a_reference();
        try
        {
            m_queue.push_back(buffer);
        }
        catch (...)
        {
            buffer->__release_a_reference();
            Log::e(kTag, "{%p} cannot queue a message", static_cast<void*>(this));
            return;
        }
    }
    m_wake.notify();
}

bool TcpSslSocketWriter::isQueueEmpty()
{
    const std::lock_guard<std::mutex> lock(m_queueLock);
    // A message being written has already left the queue, so true does not mean that everything
    // was sent.
    return !m_running || m_queue.empty();
}

ReferencedBuffer* TcpSslSocketWriter::popFront()
{
    const std::lock_guard<std::mutex> lock(m_queueLock);
    if (!m_running || m_queue.empty())
    {
        return nullptr;
    }
    // The entry's reference passes to the caller, who releases it after the write.
    ReferencedBuffer* buffer = m_queue.front();
    m_queue.pop_front();
    return buffer;
}

bool TcpSslSocketWriter::handshakeComplete()
{
    const std::lock_guard<std::mutex> lock(m_writeLock);
    return SSL_is_init_finished(m_ssl) == 1;
}

// Readiness, timeout and a socket error are not told apart here; the caller repeats SSL_write,
// which reports what happened.
void TcpSslSocketWriter::waitForSocket(bool forWrite)
{
    pollfd entry{SSL_get_fd(m_ssl), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    if (entry.fd < 0 || ::poll(&entry, 1, kWritePollMs) < 0)
    {
        // Nothing to wait on: still pace the retries.
        ::poll(nullptr, 0, kWritePollMs);
    }
}

bool TcpSslSocketWriter::writeOne(ReferencedBuffer* buffer)
{
    // The handshake was complete before serving began. It is not waited for again: a fatal error
    // seen by the connection's reader puts the connection back "in init" for good, and only the
    // failing write below ends the writer then.
    SmartBuffer<uint8_t>& data = buffer->data();
    uint8_t* bytes = data.data();
    const size_t length = data.length();
    // Having nothing to send counts as success, so an empty message does not end the writer.
    if (bytes == nullptr || length == 0)
    {
        return true;
    }
    {
        const std::lock_guard<std::mutex> lock(m_writeLock);
        // A buffer shorter than a header goes out unchanged, since the fields could lie past its
        // end.
        if (length >= ProtocolUtils::kHeaderBytes)
        {
            toBigEndian16(bytes + ProtocolUtils::kOpOffset);
            toBigEndian32(bytes + ProtocolUtils::kTransactionIdOffset);
            toBigEndian16(bytes + ProtocolUtils::kPayloadLengthOffset);
        }
    }

    size_t written = 0;
    // If 4 of 10 bytes went out, the next call starts at bytes + 4 with 6 remaining. After a
    // want-write or want-read neither value moves, so the retry passes the same arguments, as
    // OpenSSL expects.
    while (written < length && m_running)
    {
        int result = 0;
        int error = SSL_ERROR_NONE;
        {
            const std::lock_guard<std::mutex> lock(m_writeLock);
            // SSL_get_error() also looks at this thread's error queue, so an old entry could make
            // a plain want-write look fatal. It is asked before the lock is released, while the
            // SSL state is still that of this write.
            ERR_clear_error();
            const size_t remaining = length - written;
            result = SSL_write(m_ssl, bytes + written, remaining > INT32_MAX ? INT32_MAX : static_cast<int>(remaining));
            if (result <= 0)
            {
                error = SSL_get_error(m_ssl, result);
            }
        }
        if (result > 0)
        {
            written += static_cast<size_t>(result);
            continue;
        }
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ)
        {
            // The same write is repeated once the socket can move; stop ends the wait within a step.
            waitForSocket(error == SSL_ERROR_WANT_WRITE);
            continue;
        }
        Log::e(kTag, "{%p} SSL_write failed (ssl error %d) - shutting the connection down", static_cast<void*>(this),
               error);
        const int fd = SSL_get_fd(m_ssl);
        if (fd >= 0)
        {
            // The connection's reader sees the end and tears the link down.
            ::shutdown(fd, SHUT_RDWR);
        }
        return false;
    }
    // Also reached when stop() clears m_running partway through a message; the thread then ends
    // through m_running, not as a failure.
    return true;
}

void TcpSslSocketWriter::writerThread()
{
    PlatformSetThreadName("tcpSslWriter");
    m_started.notify();

    // This loop repeats only while the handshake is pending. Once serving has begun, the thread
    // ends at a stop or at the first failed write. After a failure m_running stays true, so new
    // messages keep queueing until stop() releases them.
    while (m_running)
    {
        if (!handshakeComplete())
        {
            m_wake.waitFor(kHandshakePollMs);
            // A wake taken here may have been an enqueue: serving looks at the queue before it waits.
            continue;
        }
        bool failed = false;
        while (m_running && !failed)
        {
            for (ReferencedBuffer* buffer = popFront(); buffer != nullptr; buffer = popFront())
            {
                const bool written = writeOne(buffer);
                buffer->__release_a_reference();
                if (!written)
                {
                    failed = true;
                    break;
                }
            }
            if (!failed && m_running)
            {
                // enqueue() pushes before it notifies, so a message added after the last
                // popFront() has its notification pending and ends this wait.
                m_wake.wait();
            }
        }
        break;
    }
    // Reached after a failed write too, since stop() waits for it before joining.
    m_stopped.notify();
}
