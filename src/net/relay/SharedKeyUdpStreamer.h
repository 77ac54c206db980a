#pragma once

#include "config/TxPriority.h"
#include "net/IPacketReceiver.h"
#include "net/IReferencedBufferQueue.h"
#include "runtime/BufferPool.h"
#include "runtime/VocadeSemaphore.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

class ReferencedBuffer;

namespace Crypto {
class Transformer;
}

// The relay link's optional UDP path to its relay server: whole relay messages as datagrams on one
// connected UDP socket, sealed with a key derived from the server's streaming password (AES-256-CBC or
// ChaCha20) or in clear. Keepalives prove the path; the first valid datagram reports it to the receiver
// as connected, a failed set-up as connect-failed, the end of a reading period (a read failure, a dead
// path, a stop) as disconnected.
//
// Datagram: header version 1, 0, op (0 data, 1 keepalive, 2 echo), session id (8 bytes), counter (4 bytes,
// only with a password), all big-endian, then the payload. With a password header and payload are encrypted
// together behind a 16-byte IV, or a 2-byte position into IV material derived from the key (AES only).
// Received counters pass a 1024-counter sliding replay window (serial arithmetic, 0 skipped); a counter
// may lead the highest one accepted by at most the window's size, so a forged header (the format has no
// integrity check) cannot push the genuine datagrams out of the window. A path found dead starts the
// window afresh, so a stream that moved on beyond that step during a long loss is taken up again.
//
// Threads: the link calls the setters, start, stop, enqueue and performHouseKeeping on "leafQ"; the reader
// "skus" sets the socket up, reads and reports (every receiver call comes from it); the sender
// "udpSocketSender" drains the queue. Counter, sealing and queue share one lock; the times, flags and
// descriptors the threads share are atomic. Setters only between construction and start.
class SharedKeyUdpStreamer : public IReferencedBufferQueue
{
public:
    // Monotonic milliseconds; Utils::getTickMs unless a test steps its own clock. Never 0 in use.
    using TickSource = std::function<uint64_t()>;

    static constexpr uint8_t kVersion = 1;
    static constexpr size_t kClearHeaderBytes = 11;
    static constexpr size_t kHeaderBytes = 15;
    static constexpr size_t kReceiveBufferBytes = kLargestDatagramBytes;
    static constexpr size_t kMaxQueuedItems = 100;
    static constexpr int kInitialKeepalives = 5;
    static constexpr uint64_t kDeadPathIntervals = 3;
    static constexpr int kReceiveBatch = 64;
    static constexpr size_t kKillPacketBytes = 32;
    static constexpr uint8_t kKillPacketByte = 0x41;
    // Counters behind the highest accepted one that are still told apart; a power of two.
    static constexpr uint32_t kReplayWindowSize = 1024;
    // The most a counter may lead the highest accepted one. No more than the window, so a forgery that
    // raised its counter costs at most its own slot.
    static constexpr uint32_t kMaxCounterStep = kReplayWindowSize;

    enum Op_t : uint8_t
    {
        opData = 0,
        opKeepalive = 1,
        opEcho = 2
    };

    // What the checks made of one received datagram.
    enum class RxResult
    {
        tooShort,
        decryptionFailed,
        badVersion,
        replayed,
        tooEarly,
        wrongSession,
        delivered,
        refusedByReceiver,
        echo,
        echoIgnored,
        invalidOp
    };

    // Writes a plain header (version 1, 0, op, session, counter; all big-endian) to 15 bytes at out.
    static void writeHeader(uint8_t* out, uint8_t op, uint64_t session, uint32_t counter);
    // The counter after c: 4294967295 is followed by 1, never by 0.
    static uint32_t nextCounter(uint32_t c);

    SharedKeyUdpStreamer(const char* name, IPacketReceiver* receiver, uint64_t context, TickSource tick = nullptr);
    ~SharedKeyUdpStreamer() override;

    SharedKeyUdpStreamer(const SharedKeyUdpStreamer&) = delete;
    SharedKeyUdpStreamer& operator=(const SharedKeyUdpStreamer&) = delete;

    // 1 and 2 AES-256-CBC, 3 and 4 ChaCha20.
    void setCryptoType(uint16_t type);
    // Hex text; empty sends in clear.
    void setStreamingPassword(const char* password);
    // 0 (or 1): a random 16-byte IV per datagram; n: IV material of n / 2 bytes derived from the key.
    void setBytesInIvField(uint16_t bytes);
    void setSessionId(uint64_t session);
    // The counter sent last; the next datagram carries the one after it.
    void setLastCounter(uint32_t counter);
    // An address literal; with a port above 0 it is the destination.
    void setServerAddress(const char* address);
    void setServerPort(int port);
    void setAddressFamilyPreference(int family);
    // 0 or below lets the system choose.
    void setLocalPort(int port);
    void setTxPriority(ConfigurationObjects::TxPriority_t priority);
    // Applied to IPv4 sockets when above 0.
    void setTxTtl(int ttl);
    void setKeepaliveIntervalSecs(uint64_t seconds);

    const char* getLogTag() const
    {
        return m_tag.c_str();
    }

    // Keys the channel, makes the wake-up socket and starts the reader; false (nothing left running or
    // open) for a bad password, crypto type, IV setting or destination. True when already running.
    bool start();
    // Ends both threads, closes the sockets, drops what is queued and forgets the keys; always true.
    bool stop();
    // Sends a keepalive once the interval has passed since the last datagram received and the last
    // keepalive; on a confirmed path silent for three intervals, makes the reader set up anew.
    void performHouseKeeping();

    // Seals a copy of the buffer's bytes as a data datagram (session id, next counter) and queues it.
    void enqueue(ReferencedBuffer* buffer) override;
    bool isQueueEmpty() override;
    // The same with the plain header given: 15 bytes as on the wire (11 without a password); the counter
    // still advances once.
    virtual void enqueue(ReferencedBuffer* buffer, void* header);

    // Datagrams dropped since construction because their counter led the highest accepted one by more
    // than kMaxCounterStep (forged, or a stream that moved on during a long loss). Any thread.
    uint64_t tooEarlyDrops() const
    {
        return m_tooEarlyDrops.load();
    }
    // Datagrams dropped since construction for being longer than the receive buffer. Any thread.
    uint64_t tooLongDrops() const
    {
        return m_tooLongDrops.load();
    }

private:
    friend class SharedKeyUdpStreamerTestAccess;

    // RFC 4303's sliding window over 32-bit serial numbers (RFC 1982), kept as a ring of bits (RFC 6479);
    // counter 0 is never valid. The first counter after a reset is taken as it comes: the peer's counter
    // does not start afresh with ours.
    class ReplayWindow
    {
    public:
        enum class Verdict
        {
            fresh,
            replayed,
            tooEarly
        };
        void reset()
        {
            m_highest = 0;
            m_seen.fill(0);
        }
        Verdict check(uint32_t counter) const;
        // Only for a counter that passed check and every other test.
        void accept(uint32_t counter);

    private:
        static constexpr uint32_t kWords = kReplayWindowSize / 64;
        bool seen(uint32_t counter) const;
        void mark(uint32_t counter, bool value);

        uint32_t m_highest = 0;
        // Bit (counter mod the window size): that counter, within the window, was accepted.
        std::array<uint64_t, kWords> m_seen{};
    };

    uint64_t now() const;
    // The keying of start; false with the failure text set.
    bool setUpCrypto(const char*& failure);
    void tearDownCrypto();

    // Seals one datagram into a buffer of the own pool; null when it cannot (logged). m_lock held.
    ReferencedBuffer* sealLocked(const uint8_t* payload, size_t length, const uint8_t* header);
    void enqueueSealed(const uint8_t* payload, size_t length, const uint8_t* header);
    void sendKeepAlive();

    // The checks of one received datagram, in order, and its delivery.
    RxResult handleDatagram(const uint8_t* data, size_t length, const sockaddr_storage& source);

    void readerThread();
    bool setUpSocket();
    void closeSocket();
    // false when the loop was left.
    void readLoop();
    enum class ReadOutcome
    {
        handled,
        nothingWaiting,
        failed
    };
    ReadOutcome readOne(int flags);
    // Waits until pauseMs have passed on the tick since begun, or until stopped.
    void pause(int pauseMs, uint64_t begun);

    void senderThread();
    void startSender();
    void stopSender();
    ReferencedBuffer* popItem();
    void releaseAllQueued();
    // Sends the kill datagram from a temporary socket. Stop alone may let the wake-up socket send it to
    // itself when the temporary one cannot (no descriptor or no free port left): only stop closes it.
    bool pokeReader(bool fromWakeSocketIfNeeded = false);
    void drainWakeSocket();

    std::string m_name;
    std::string m_tag;
    IPacketReceiver* m_receiver;
    uint64_t m_context;
    TickSource m_tick;

    // Parameters.
    uint16_t m_cryptoType = 0;
    std::string m_password;
    uint16_t m_bytesInIvField = 0;
    uint64_t m_sessionId = 0;
    std::string m_serverAddress;
    int m_serverPort = -1;
    int m_familyPreference = 0;
    int m_localPort = -1;
    ConfigurationObjects::TxPriority_t m_txPriority = ConfigurationObjects::priVoice;
    int m_txTtl = -1;
    std::atomic<uint64_t> m_keepaliveIntervalSecs{15};

    // Fixed by start.
    bool m_hasDestination = false;
    sockaddr_storage m_destination{};
    socklen_t m_destinationLength = 0;
    std::atomic<int> m_wakeSocket{-1};
    // Network order; the wake-up socket is always on 127.0.0.1. Atomic: housekeeping may poke the reader.
    std::atomic<uint16_t> m_wakePort{0};

    // Keys: made by start, dropped by stop; the encryptor under m_lock, the decryptor the reader's.
    bool m_encrypted = false;
    std::unique_ptr<uint8_t[]> m_ivMaterial;
    std::unique_ptr<Crypto::Transformer> m_encryptor;
    std::unique_ptr<Crypto::Transformer> m_decryptor;

    // The reader's.
    std::atomic<int> m_socket{-1};
    ReplayWindow m_window;
    std::unique_ptr<uint8_t[]> m_receiveBuffer;
    std::vector<uint8_t> m_decryptScratch;

    // Shared with "leafQ".
    std::atomic<uint64_t> m_lastReceivedMs{0};
    std::atomic<uint64_t> m_lastKeepaliveMs{0};
    std::atomic<bool> m_deadPath{false};
    std::atomic<uint64_t> m_tooEarlyDrops{0};
    std::atomic<uint64_t> m_tooLongDrops{0};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_sendingEnabled{false};

    // Counter, sealing and queue.
    std::mutex m_lock;
    uint32_t m_counter = 0;
    std::vector<uint8_t> m_sealScratch;
    BufferPool m_pool;
    ReferencedBuffer* m_ring[kMaxQueuedItems] = {};
    size_t m_ringHead = 0;
    size_t m_ringCount = 0;

    VocadeSemaphore m_readerStarted;
    VocadeSemaphore m_readerStopped;
    VocadeSemaphore m_senderStarted;
    VocadeSemaphore m_senderStopped;
    VocadeSemaphore m_work;
    VocadeSemaphore m_pauseWake;
    std::thread m_reader;
    // Started and stopped by the reader only.
    std::thread m_sender;
};
