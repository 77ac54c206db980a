#pragma once

#include "net/IDatagramSocketConnection.h"
#include "net/IPacketReceiver.h"
#include "runtime/VocadeSemaphore.h"
#include "vocade/VocadeEngine.h"

#include <atomic>
#include <cstdint>
#include <thread>

// A datagram connection over a host network device: sends go through the host's control function on
// the caller's thread, and the reader thread "appTransRdr" polls the host for received datagrams and
// hands them to the receiver. Addresses, ports, priority, TTL and rejoin settings are accepted and
// ignored: the host's link decides where datagrams go. start and stop come from the owner's one thread;
// enqueue from any thread.
class AppTransport : public IDatagramSocketConnection
{
public:
    // The largest datagram the host may hand over in one receive: the largest UDP payload.
    static constexpr size_t kReceiveCapacity = kLargestDatagramBytes;
    static constexpr int32_t kReaderTimeoutMs = 500;
    // Oversized receives are reported at most this often.
    static constexpr uint64_t kOversizeReportIntervalMs = 30000;

    AppTransport(const char* name, PacketType_t packetType, IPacketReceiver* receiver, uint64_t context,
                 VocadeNetworkDeviceCtlFunc_t ctlFunction, int16_t deviceId);
    ~AppTransport() override;

    // Asks the host to start its link, then runs a new reader thread; false (no thread) when the host
    // refuses or the device has no control function. True at once when already running.
    bool start() override;
    // Asks the host to stop and waits for the reader, so it returns after the host's current receive.
    bool stop() override;
    // Sends the packet's bytes through the host and releases the packet, whatever the host answered.
    void enqueue(IPooledPacket* packet) override;
    // Groups hand host links pooled packets only: the buffer is left unsent (the caller keeps its
    // reference).
    void enqueue(ReferencedBuffer* buffer) override;
    // Nothing is ever queued: sends are immediate.
    bool isQueueEmpty() override;
    // One host receive into an area of its own (not the reader's); a datagram is copied into the packet.
    // The byte count, or 0 or less when nothing (usable) arrived.
    int recv(IPooledPacket* packet, int timeoutMs) override;

    int16_t getDeviceId() const
    {
        return m_deviceId;
    }
    bool isRunning() const
    {
        return m_running.load();
    }

private:
    void readerThread();
    // False (with an error line at most every 30 s) for a count the offered area cannot have held.
    bool acceptReceiveCount(intptr_t count);

    const int16_t m_deviceId;
    const VocadeNetworkDeviceCtlFunc_t m_ctlFunction;
    std::atomic<bool> m_running{false};
    VocadeSemaphore m_startedSemaphore;
    VocadeSemaphore m_stoppedSemaphore;
    std::thread m_reader;
    uint8_t m_readerBuffer[kReceiveCapacity];
    uint8_t m_recvBuffer[kReceiveCapacity];
    // 0 until the first oversized receive was reported (Utils::getTickMs scale).
    std::atomic<uint64_t> m_lastOversizeReportMs{0};
};
