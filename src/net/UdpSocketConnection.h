#pragma once

#include "net/IDatagramSocketConnection.h"
#include "net/IPacketReceiver.h"
#include "runtime/VocadeSemaphore.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <thread>

// The engine's own UDP transport: one receive and one transmit socket for a unicast, IPv4 broadcast
// or multicast address pair. A reader thread ("udpSocketReader") sets the sockets up, keeps the
// multicast membership alive and hands every datagram to the receiver; a sender thread
// ("udpSocketSender") drains a send queue of at most 100 items. A failed set-up is retried after a
// growing pause; ten failed sends in a row rebuild the sockets.
//
// Threads: the owner calls the setters, start and stop on one thread; enqueue and isQueueEmpty come
// from any thread; receiver calls come on the reader thread only, and a receiver never calls stop
// from inside one. Owners stop a connection before deleting it.
class UdpSocketConnection : public IDatagramSocketConnection
{
public:
    static constexpr size_t kReceiveBufferBytes = kLargestDatagramBytes;
    // Datagrams taken per wake-up of the reader before it polls again.
    static constexpr int kReceiveBatch = 64;
    static constexpr size_t kMaxQueuedItems = 100;
    static constexpr int kPauseStepMs = 1500;
    static constexpr int kMaxPauseMs = 30000;
    static constexpr int kUnicastSelectSecs = 30;
    static constexpr int kMinMulticastSelectSecs = 5;
    static constexpr int kMaxSendFailures = 10;
    static constexpr size_t kKillPacketBytes = 32;
    static constexpr uint8_t kKillPacketByte = 0x41;

    // The pause before the next set-up attempt after one more failure, in milliseconds.
    static int nextPauseMs(int currentPauseMs);
    // How long the reader waits for a datagram before it looks at the multicast membership, in seconds.
    static int selectPeriodSecs(bool multicastReceive, int multicastRejoinSecs);

    UdpSocketConnection(const char* name, PacketType_t packetType, IPacketReceiver* receiver, uint64_t context);
    ~UdpSocketConnection() override;

    bool start() override;
    bool stop() override;
    void enqueue(IPooledPacket* packet) override;
    void enqueue(ReferencedBuffer* buffer) override;
    bool isQueueEmpty() override;
    int getRxSocket() override;
    int getTxSocket() override;

    // The reader's receive call (Utils::recvfromex); a test puts a stand-in here. Only while stopped. The
    // reader passes MSG_TRUNC, so the answer is the datagram's whole length even when it did not fit.
    using ReceiveCall = ssize_t (*)(int socket, void* buffer, size_t capacity, int flags, uint8_t* source,
                                    uint8_t* destination);
    void setReceiveCallForTesting(ReceiveCall call);

    // The millisecond clock the retry pauses are measured on (Utils::getTickMs; null restores it), so that
    // a test steps through the pauses instead of sleeping them. Only while stopped.
    using Clock = std::function<uint64_t()>;
    void setPauseClockForTesting(Clock clock);

private:
    void readerThread();
    enum class ReceiveResult
    {
        handled,
        nothingWaiting,
        failed
    };
    void readLoop(int selectSecs);
    // Receives, filters and delivers one datagram.
    ReceiveResult receiveOne(int flags, bool rxMulticast);
    void senderThread();
    void startSender();
    void stopSender();

    // Creates and configures both sockets; false with the failure logged.
    bool setUpSockets(bool rxIsBroadcast, bool txIsBroadcast);
    void closeSockets();
    bool joinGroup();
    bool leaveGroup();
    bool changeMembership(bool join);
    bool isOwnTransmission(const sockaddr_storage& source);
    bool isForOurGroup(const sockaddr_storage& destination) const;
    // Sends the 32-byte wake-up datagram to the reader's wake-up socket; true when it went out.
    bool pokeReader();
    void drainWakeSocket();

    // Sends one queued item as one datagram and releases it; false when the send did not take every byte.
    bool sendItem(void* item);
    void releaseItem(void* item);
    // Takes the front item under the queue lock; null when empty.
    void* popItem();
    // Adds an accepted item under the queue lock; answers the item pushed out, if any, or the item
    // itself when the connection is not running.
    void* pushItem(void* item, bool& accepted);
    // Empties the queue into items (room for kMaxQueuedItems); answers how many.
    size_t takeAllItems(void** items);
    void releaseAllQueued();

    // Fixed in start, read by both threads.
    int m_family = AF_INET;
    int m_rxCastType = 0;
    int m_txCastType = 0;
    bool m_hasDestination = false;
    sockaddr_storage m_destination{};
    socklen_t m_destinationLength = 0;
    std::atomic<int> m_wakeSocket{-1};
    sockaddr_storage m_wakeAddress{};

    // Rebuilt at every set-up; the reader's, except the descriptors the owner may read.
    std::atomic<int> m_rxSocket{-1};
    std::atomic<int> m_txSocket{-1};
    std::atomic<uint16_t> m_txLocalPort{0};
    sockaddr_storage m_interfaceAddress{};
    sockaddr_storage m_groupAddress{};
    unsigned m_interfaceIndex = 0;
    uint64_t m_lastJoinMs = 0;
    std::unique_ptr<uint8_t[]> m_receiveBuffer;
    ReceiveCall m_receiveCall;
    Clock m_pauseClock;

    std::mutex m_queueLock;
    void* m_ring[kMaxQueuedItems] = {};
    size_t m_ringHead = 0;
    size_t m_ringCount = 0;

    std::atomic<bool> m_running{false};
    std::atomic<bool> m_sendingEnabled{false};
    std::atomic<bool> m_restartRequested{false};

    VocadeSemaphore m_readerStarted;
    VocadeSemaphore m_readerStopped;
    VocadeSemaphore m_senderStarted;
    VocadeSemaphore m_senderStopped;
    VocadeSemaphore m_work;
    std::thread m_reader;
    // Started and stopped by the reader thread only.
    std::thread m_sender;
};
