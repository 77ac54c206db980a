#pragma once

#include "net/IReferencedBufferQueue.h"
#include "runtime/VocadeSemaphore.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

typedef struct ssl_st SSL;
class ReferencedBuffer;

// Writes the relay messages of one TLS connection in order on its own thread, "tcpSslWriter", turning
// each header big-endian in place just before writing it. The queue has no length limit and owns one
// reference per entry.
//
// OpenSSL forbids using one SSL from two threads at once (a TLS 1.3 read may write), so the writer
// holds sslLock() only around each SSL_write and handshake-state read; the connection's reader holds
// it around each SSL_read. The link makes the socket non-blocking: on want-write or want-read the
// writer drops the lock, polls the socket for at most 100 ms at a time while running, and repeats the
// same write, so a peer that stops reading can never hang stop().
//
// start and stop come from the link's threads, never from the writer thread; enqueue and isQueueEmpty
// from any thread.
class TcpSslSocketWriter : public IReferencedBufferQueue
{
public:
    static constexpr int kHandshakePollMs = 100;
    static constexpr int kWritePollMs = 100;

    TcpSslSocketWriter();
    ~TcpSslSocketWriter() override;

    // Ignored while running. Otherwise starts the writer thread for the connection and waits until it runs.
    void start(SSL* ssl);
    // Clears running and empties the queue under the queue lock, ends the thread, releases what was queued.
    void stop();

    void enqueue(ReferencedBuffer* buffer) override;
    bool isQueueEmpty() override;

    std::mutex& sslLock()
    {
        return m_writeLock;
    }

private:
    void writerThread();
    bool handshakeComplete();
    // Converts the header and writes the whole buffer; false when the connection failed.
    bool writeOne(ReferencedBuffer* buffer);
    // Waits (outside the lock) until the socket may make progress, at most kWritePollMs.
    void waitForSocket(bool forWrite);
    ReferencedBuffer* popFront();

    SSL* m_ssl = nullptr;
    std::atomic<bool> m_running{false};
    std::mutex m_queueLock;
    std::deque<ReferencedBuffer*> m_queue;
    std::thread m_thread;
    VocadeSemaphore m_wake;
    VocadeSemaphore m_started;
    VocadeSemaphore m_stopped;
    std::mutex m_writeLock;
};
