/*
 * Carries datagrams between a receiver and a network device reached through a control function.
 * Starting opens the device and a reader thread, which passes what arrives to the receiver;
 * sending goes straight to the device on the caller's thread. The running flag, set by start and
 * cleared by stop, ends the reader's loop, and two semaphores tell the caller when the reader has
 * begun and finished.
 */
#include "net/AppTransport.h"

#include "net/IPacketReceiver.h"
#include "runtime/ILogger.h"
#include "runtime/IPooledPacket.h"
#include "runtime/Platform.h"
#include "runtime/ProcessUtils.h"
#include "runtime/ReferencedBuffer.h"

namespace {
const char* const TAG = "AppTrans";
const char* const ENGINE_TAG = "Engine";
// What the host's link gets as operation parameters.
const char* const kParameters = "{}";
} // namespace

AppTransport::AppTransport(const char* name, PacketType_t packetType, IPacketReceiver* receiver, uint64_t context,
                           VocadeNetworkDeviceCtlFunc_t ctlFunction, int16_t deviceId)
    : IDatagramSocketConnection(name, packetType, receiver, context), m_deviceId(deviceId), m_ctlFunction(ctlFunction)
{
    Log::i(TAG, "ctor() %p", static_cast<void*>(this));
}

AppTransport::~AppTransport()
{
    Log::i(TAG, "~dtor() %p", static_cast<void*>(this));
    // Owners stop first; a running reader left behind would outlive the object.
    if (m_reader.joinable())
    {
        stop();
    }
}

bool AppTransport::start()
{
    if (m_running.load())
    {
        return true;
    }
    Log::i(TAG, "start() %p", static_cast<void*>(this));
    if (m_ctlFunction == nullptr)
    {
        Log::e(TAG, "{%p} network device %d has no control function", static_cast<void*>(this),
               static_cast<int>(m_deviceId));
        return false;
    }
    if (PlatformAppNetworkDeviceStart(m_deviceId, kParameters, m_ctlFunction) != 0)
    {
        return false;
    }
    // Set before the thread exists, since a reader that found it false would leave its loop at
    // once.
    m_running.store(true);
    // The zero waits use up a signal left from an earlier run, so that later waits answer to this
    // reader.
    m_startedSemaphore.waitFor(0);
    m_stoppedSemaphore.waitFor(0);
    m_reader = std::thread(&AppTransport::readerThread, this);
    // The reader signals before its connected callback, so that callback may still be running when
    // start returns.
    m_startedSemaphore.wait();
    return true;
}

bool AppTransport::stop()
{
    Log::i(TAG, "stop() %p", static_cast<void*>(this));
    // The exchange lets one caller alone shut the device down; a repeated stop returns true
    // without touching it.
    if (!m_running.exchange(false))
    {
        return true;
    }
    PlatformAppNetworkDeviceStop(m_deviceId, kParameters, m_ctlFunction);
    if (m_reader.joinable())
    {
        // The signal follows the disconnected callback, so stop must not be called from a receiver
        // callback: the reader would wait for itself.
        m_stoppedSemaphore.wait();
        m_reader.join();
    }
    return true;
}

void AppTransport::enqueue(IPooledPacket* packet)
{
    if (packet == nullptr)
    {
        return;
    }
    PlatformAppNetworkDeviceSendVocadeDatagram(m_deviceId, packet->getBuffer(), packet->getSize(), 0, kParameters,
                                               m_ctlFunction);
    // The reference passed in is given up whatever the send answers.
    packet->release();
}

void AppTransport::enqueue(ReferencedBuffer* buffer)
{
    Log::i(TAG, "enqueue(referenced buffer) %p", static_cast<void*>(this));
    (void)buffer;
}

bool AppTransport::isQueueEmpty()
{
    Log::i(TAG, "isQueueEmpty %p", static_cast<void*>(this));
    // Sends are never queued here, so nothing can be pending.
    return true;
}

bool AppTransport::acceptReceiveCount(intptr_t count)
{
    if (count <= static_cast<intptr_t>(kReceiveCapacity))
    {
        return true;
    }
    const uint64_t now = Utils::getTickMs();
    const uint64_t last = m_lastOversizeReportMs.load();
    if (last == 0 || now - last >= kOversizeReportIntervalMs)
    {
        // 0 means nothing reported yet, so a report at tick 0 is stored as 1 and still holds back
        // the next ones.
        m_lastOversizeReportMs.store(now == 0 ? 1 : now);
        Log::e(TAG, "{%p} network device %d reported a %lld-byte datagram for a %zu-byte buffer - dropped",
               static_cast<void*>(this), static_cast<int>(m_deviceId), static_cast<long long>(count), kReceiveCapacity);
    }
    return false;
}

int AppTransport::recv(IPooledPacket* packet, int timeoutMs)
{
    // This buffer is separate from the reader's, so neither overwrites the other's datagram.
    const intptr_t count = PlatformAppNetworkDeviceRecvVocadeDatagram(m_deviceId, m_recvBuffer, kReceiveCapacity,
                                                                      timeoutMs, kParameters, m_ctlFunction);
    if (count <= 0)
    {
        // A 0 stays 0, while -5 becomes -1, the same answer as for an oversized datagram.
        return static_cast<int>(count < -1 ? -1 : count);
    }
    if (!acceptReceiveCount(count))
    {
        return -1;
    }
    if (packet != nullptr)
    {
        packet->assignBuffer(m_recvBuffer, static_cast<size_t>(count));
    }
    return static_cast<int>(count);
}

void AppTransport::readerThread()
{
    PlatformSetThreadName("appTransRdr");
    Log::d(ENGINE_TAG, "{%p} starting reader", static_cast<void*>(this));
    m_startedSemaphore.notify();
    if (m_receiver != nullptr)
    {
        m_receiver->onPacketReceiverConnected(m_context);
    }
    while (m_running.load())
    {
        const intptr_t count = PlatformAppNetworkDeviceRecvVocadeDatagram(m_deviceId, m_readerBuffer, kReceiveCapacity,
                                                                          kReaderTimeoutMs, kParameters, m_ctlFunction);
        // Without a receiver, datagrams are still read from the device but discarded.
        if (count <= 0 || m_receiver == nullptr)
        {
            continue;
        }
        if (!acceptReceiveCount(count))
        {
            // The receiver hears of each oversized datagram, though the log line is limited by
            // time.
            m_receiver->onPacketReceiverDatagramTooLong(m_context, static_cast<size_t>(count));
            continue;
        }
        // The next pass reuses m_readerBuffer, so the receiver must take the bytes during this
        // call; a null answer drops the datagram.
        ReferencedBuffer* buffer =
            m_receiver->onPacketReceiverAllocateReferencedBuffer(m_context, m_readerBuffer, static_cast<size_t>(count));
        if (buffer != nullptr)
        {
            m_receiver->onPacketReceived(m_context, buffer);
        }
    }
    if (m_receiver != nullptr)
    {
        m_receiver->onPacketReceiverDisconnected(m_context);
    }
    m_stoppedSemaphore.notify();
    Log::d(ENGINE_TAG, "{%p} done", static_cast<void*>(this));
}
