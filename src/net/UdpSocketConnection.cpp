/*
 * Moves datagrams between the network and the owner with one receive socket, one transmit socket
 * and two threads. The reader thread sets the sockets up, polls, hands datagrams to the receiver
 * and, when reading fails, closes everything and sets it up again. While the sockets are up and
 * there is a destination, a sender thread empties the bounded ring that enqueue fills. A loopback
 * wake socket gets the reader out of poll when stop or the sender needs it. m_queueLock guards the
 * ring, and stop waits for the reader before it closes the sockets.
 */
#include "net/UdpSocketConnection.h"

#include "net/IPacketReceiver.h"
#include "runtime/ILogger.h"
#include "runtime/IPooledPacket.h"
#include "runtime/NetUtils.h"
#include "runtime/Platform.h"
#include "runtime/ProcessUtils.h"
#include "runtime/ReferencedBuffer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace {
constexpr uint64_t kPauseSliceMs = 100;
constexpr size_t kSourceAreaBytes = 128;
static_assert(sizeof(sockaddr_storage) == kSourceAreaBytes, "the source area is one socket address storage");

// The interface index of an interface given by name or friendly name; 0 when there is none.
unsigned interfaceIndexOf(const std::string& name)
{
    if (name.empty())
    {
        return 0;
    }
    // The system name is tried first, and only then the friendly names of the listed interfaces.
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index != 0)
    {
        return index;
    }
    for (const Utils::NetworkInterfaceInfo& info : Utils::getNics())
    {
        if (name == info.friendlyName)
        {
            return ::if_nametoindex(info.name);
        }
    }
    return 0;
}

// On failure errno is left as setsockopt set it, which the set-up code then logs.
bool setFlag(int socket, int level, int option, int value)
{
    return ::setsockopt(socket, level, option, &value, sizeof(value)) == 0;
}

// Swapping in -1 before closing means a descriptor is closed once, even if two callers get here,
// and its number is not closed again after the system has reused it.
void closeDescriptor(std::atomic<int>& descriptor)
{
    const int fd = descriptor.exchange(-1);
    if (fd >= 0)
    {
        ::close(fd);
    }
}

// Only a view of the same bytes: the caller must know that the address has this family.
const sockaddr_in& v4(const sockaddr_storage& address)
{
    return reinterpret_cast<const sockaddr_in&>(address);
}

const sockaddr_in6& v6(const sockaddr_storage& address)
{
    return reinterpret_cast<const sockaddr_in6&>(address);
}
} // namespace

// Each failed set-up in a row adds one kPauseStepMs, starting from 0, until kMaxPauseMs is
// reached. A negative pause counts as 0.
int UdpSocketConnection::nextPauseMs(int currentPauseMs)
{
    return std::min(std::max(currentPauseMs, 0) + kPauseStepMs, kMaxPauseMs);
}

// The poll timeout in seconds. For multicast it is one second below the rejoin interval, so 30
// gives 29, but never less than kMinMulticastSelectSecs. The timeout also drives the rejoin check
// in readLoop.
int UdpSocketConnection::selectPeriodSecs(bool multicastReceive, int multicastRejoinSecs)
{
    if (!multicastReceive)
    {
        return kUnicastSelectSecs;
    }
    return multicastRejoinSecs > kMinMulticastSelectSecs ? multicastRejoinSecs - 1 : kMinMulticastSelectSecs;
}

UdpSocketConnection::UdpSocketConnection(const char* name, PacketType_t packetType, IPacketReceiver* receiver,
                                         uint64_t context)
    : IDatagramSocketConnection(name, packetType, receiver, context), m_receiveBuffer(new uint8_t[kReceiveBufferBytes]),
      m_receiveCall(&Utils::recvfromex), m_pauseClock(&Utils::getTickMs)
{
    // Replaces the "dgs." that the base constructor has just set.
    setLogTagPrefix("udp.");
}

UdpSocketConnection::~UdpSocketConnection()
{
    // Ends both threads while the members they use still exist, since the reader stops the sender
    // before it ends.
    stop();
    // Frees what an enqueue may have added while start had m_running set and then could not create
    // the reader.
    releaseAllQueued();
}

// Checks the settings, opens the wake socket and runs the reader. The checks only note a failure
// text, so all of them leave through one cleanup below. True means that the reader runs, not that
// the sockets are up: the receiver hears of that through its connected and connect-failed calls.
bool UdpSocketConnection::start()
{
    if (m_running)
    {
        return true;
    }
    const char* tag = getLogTag();
    // A request left from an earlier run would make the new read loop end at once.
    m_restartRequested = false;
    Log::d(tag, "starting rx=%s:%d, tx=%s:%d", m_rxAddress.c_str(), m_rxPort, m_txAddress.c_str(), m_txPort);

    const char* failure = nullptr;
    // The receive address decides the family of both sockets, so it has to be valid even for a
    // connection that mainly sends.
    m_family = Utils::ipAddressFamily(m_rxAddress.c_str());
    if (m_family != AF_INET && m_family != AF_INET6)
    {
        failure = "invalid ip address family";
    }

    // Without a target address and port the connection only receives, and readerThread starts no
    // sender.
    m_hasDestination = false;
    if (failure == nullptr && !m_txAddress.empty() && m_txPort > 0)
    {
        std::memset(&m_destination, 0, sizeof(m_destination));
        const int length = Utils::makeIpDestination(m_txAddress.c_str(), m_txPort, &m_destination, m_family);
        // The transmit socket is of the receive family: a destination of the other family is unreachable.
        if (length < 0 || m_destination.ss_family != m_family)
        {
            failure = "invalid target ip address";
        }
        else
        {
            m_destinationLength = static_cast<socklen_t>(length);
            m_hasDestination = true;
        }
    }
    // Cast type 2 is handled as IPv4 multicast and 4 as IPv6 multicast in the code below.
    m_rxCastType = Utils::ipCastType(m_rxAddress.c_str());
    m_txCastType = Utils::ipCastType(m_txAddress.c_str());

    if (failure == nullptr)
    {
        // The wake socket is IPv4 whatever the family of the connection, because it only carries
        // packets within this host.
        const int wake = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (wake < 0)
        {
            Log::e(tag, "cannot create wakeup socket - errno=%lu", static_cast<unsigned long>(errno));
            failure = "cannot create wakeup socket";
        }
        else
        {
            m_wakeSocket = wake;
            sockaddr_storage local{};
            // Port 0 lets the system pick a free port. getsockname then reads it back into
            // m_wakeAddress, where pokeReader sends.
            Utils::makeIpDestination(AF_INET, "127.0.0.1", 0, &local, 0);
            socklen_t length = sizeof(m_wakeAddress);
            if (::bind(wake, reinterpret_cast<const sockaddr*>(&local), sizeof(sockaddr_in)) != 0)
            {
                failure = "bind() failed for wakeup socket";
            }
            else if (::getsockname(wake, reinterpret_cast<sockaddr*>(&m_wakeAddress), &length) != 0)
            {
                failure = "getsockname() failed for wakeup socket";
            }
            else
            {
                Utils::setSocketBlockingEnabled(wake, false);
            }
        }
    }

    if (failure == nullptr)
    {
        // These zero waits use up a signal left from an earlier run. They must come before the
        // thread exists, or they could take its own signals.
        m_readerStarted.waitFor(0);
        m_readerStopped.waitFor(0);
        // Set before the thread is created, because the reader tests it and would otherwise end at
        // once.
        m_running = true;
        try
        {
            m_reader = std::thread(&UdpSocketConnection::readerThread, this);
        }
        catch (...)
        {
            failure = "cannot start reader thread";
        }
    }

    if (failure != nullptr)
    {
        closeDescriptor(m_wakeSocket);
        Log::f(tag, "exception encountered in start() [%s]", failure);
        m_running = false;
        return false;
    }
    m_readerStarted.wait();
    return true;
}

// Ends the reader, and through it the sender, then closes the sockets. It must not be called from
// the reader thread, and so not from a receiver callback, as it would wait for itself.
bool UdpSocketConnection::stop()
{
    void* doomed[kMaxQueuedItems];
    size_t count = 0;
    bool wasRunning = false;
    {
        // Cleared under the queue lock, so no enqueue that loses this race slips in after the drain.
        const std::lock_guard<std::mutex> lock(m_queueLock);
        wasRunning = m_running.exchange(false);
        count = takeAllItems(doomed);
    }
    // Released outside the lock, so that code run by a release does not hold up or re-enter the
    // queue.
    for (size_t i = 0; i < count; ++i)
    {
        releaseItem(doomed[i]);
    }
    // A repeated stop, or one without a start, ends here and has nothing to wait for.
    if (!wasRunning)
    {
        return true;
    }

    const char* tag = getLogTag();
    // The packet ends the reader's poll at once. If it cannot be sent, the reader still sees the
    // cleared m_running when poll next returns, at the latest after its timeout.
    if (m_wakeSocket >= 0)
    {
        if (pokeReader())
        {
            Log::d(tag, "sent kill packet");
        }
        else
        {
            Log::e(tag, "sendto failed for wakeup socket");
        }
    }
    m_readerStopped.wait();
    if (m_reader.joinable())
    {
        m_reader.join();
    }
    // Waits until the reader is gone, because up to then the reader may replace the receive
    // socket. If set-up had not succeeded the socket is -1, the call fails and the result is
    // ignored.
    if (m_rxCastType == 2 || m_rxCastType == 4)
    {
        leaveGroup();
    }
    closeSockets();
    // Closed only now, since the reader polls this socket until it ends.
    closeDescriptor(m_wakeSocket);
    return true;
}

// Uses a socket of its own for each call, so the stopping thread and the sender thread can both
// call it without sharing anything but the fixed m_wakeAddress.
bool UdpSocketConnection::pokeReader()
{
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sender < 0)
    {
        return false;
    }
    uint8_t packet[kKillPacketBytes];
    std::memset(packet, kKillPacketByte, sizeof(packet));
    const ssize_t sent = ::sendto(sender, packet, sizeof(packet), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&m_wakeAddress), sizeof(sockaddr_in));
    ::close(sender);
    return sent == static_cast<ssize_t>(sizeof(packet));
}

// Takes all waiting wake packets, since a single one left behind would make every later poll
// return immediately.
void UdpSocketConnection::drainWakeSocket()
{
    uint8_t scratch[kKillPacketBytes];
    while (::recv(m_wakeSocket, scratch, sizeof(scratch), MSG_DONTWAIT) >= 0)
    {}
}

// Takes over the packet on every path: it is released here when it is of the wrong kind, empty or
// refused, and otherwise by whoever takes it from the ring.
void UdpSocketConnection::enqueue(IPooledPacket* packet)
{
    if (packet == nullptr)
    {
        return;
    }
    if (m_packetType != ptPooledPacket)
    {
        Log::f(getLogTag(), "{%p} enqueue of a pooled packet on a buffer connection", static_cast<void*>(this));
        packet->release();
        return;
    }
    if (packet->getSize() == 0)
    {
        packet->release();
        return;
    }
    bool accepted = false;
    void* dropped = pushItem(packet, accepted);
    if (!accepted)
    {
        packet->release();
        return;
    }
    // A full ring gave up its oldest item to make room. It belongs to this call now and must be
    // released here.
    if (dropped != nullptr)
    {
        releaseItem(dropped);
        Log::w(getLogTag(), "{%p} queue overflowing - discarding a packet", static_cast<void*>(this));
    }
    m_work.notify();
}

void UdpSocketConnection::enqueue(ReferencedBuffer* buffer)
{
    if (buffer == nullptr)
    {
        return;
    }
    // No reference has been added yet, so there is none to give back.
    if (m_packetType == ptPooledPacket)
    {
        Log::f(getLogTag(), "{%p} enqueue of a buffer on a pooled packet connection", static_cast<void*>(this));
        return;
    }
    // The reference is added before the push, because the sender may send the buffer and release
    // it as soon as it is in the ring.
    buffer->__add_a_reference();
    bool accepted = false;
    void* dropped = pushItem(buffer, accepted);
    if (!accepted)
    {
        buffer->__release_a_reference();
        return;
    }
    if (dropped != nullptr)
    {
        releaseItem(dropped);
        Log::w(getLogTag(), "{%p} queue overflowing - discarding a packet", static_cast<void*>(this));
    }
    m_work.notify();
}

// Reads m_running and the count under the same lock, so it never sees a stop half done.
bool UdpSocketConnection::isQueueEmpty()
{
    const std::lock_guard<std::mutex> lock(m_queueLock);
    return !m_running || m_ringCount == 0;
}

int UdpSocketConnection::getRxSocket()
{
    return m_rxSocket;
}

int UdpSocketConnection::getTxSocket()
{
    return m_txSocket;
}

void UdpSocketConnection::setReceiveCallForTesting(ReceiveCall call)
{
    // Null puts the normal receive call back.
    m_receiveCall = call != nullptr ? call : &Utils::recvfromex;
}

void UdpSocketConnection::setPauseClockForTesting(Clock clock)
{
    m_pauseClock = clock ? std::move(clock) : Clock(&Utils::getTickMs);
}

// Adds an item at the tail and answers the item pushed out, or null. When accepted is false the
// ring is unchanged and the caller still holds its item. m_running is read under the lock in which
// stop clears it, so nothing is added after stop has emptied the ring.
void* UdpSocketConnection::pushItem(void* item, bool& accepted)
{
    const std::lock_guard<std::mutex> lock(m_queueLock);
    accepted = m_running;
    if (!accepted)
    {
        return nullptr;
    }
    void* dropped = nullptr;
    // The oldest item goes, so fresh data wins. In a ring of 4 with head 3 and count 4, slot 3 is
    // dropped, head becomes 0, count 3, and the new item goes to slot (0 + 3) % 4 = 3.
    if (m_ringCount == kMaxQueuedItems)
    {
        dropped = m_ring[m_ringHead];
        m_ringHead = (m_ringHead + 1) % kMaxQueuedItems;
        --m_ringCount;
    }
    m_ring[(m_ringHead + m_ringCount) % kMaxQueuedItems] = item;
    ++m_ringCount;
    return dropped;
}

void* UdpSocketConnection::popItem()
{
    const std::lock_guard<std::mutex> lock(m_queueLock);
    if (m_ringCount == 0)
    {
        return nullptr;
    }
    void* item = m_ring[m_ringHead];
    m_ringHead = (m_ringHead + 1) % kMaxQueuedItems;
    --m_ringCount;
    return item;
}

// Moves all items out, oldest first. The caller must hold m_queueLock, pass room for
// kMaxQueuedItems and release what it gets.
size_t UdpSocketConnection::takeAllItems(void** items)
{
    const size_t count = m_ringCount;
    for (size_t i = 0; i < count; ++i)
    {
        items[i] = m_ring[(m_ringHead + i) % kMaxQueuedItems];
    }
    m_ringHead = 0;
    m_ringCount = 0;
    return count;
}

// Empties the ring under the lock and releases the items after it, as stop does.
void UdpSocketConnection::releaseAllQueued()
{
    void* doomed[kMaxQueuedItems];
    size_t count = 0;
    {
        const std::lock_guard<std::mutex> lock(m_queueLock);
        count = takeAllItems(doomed);
    }
    for (size_t i = 0; i < count; ++i)
    {
        releaseItem(doomed[i]);
    }
}

// The ring holds untyped pointers. m_packetType never changes and both enqueue calls check it, so
// it tells what each of them is.
void UdpSocketConnection::releaseItem(void* item)
{
    if (m_packetType == ptPooledPacket)
    {
        static_cast<IPooledPacket*>(item)->release();
    }
    else
    {
        static_cast<ReferencedBuffer*>(item)->__release_a_reference();
    }
}

// Sends one item and releases it, whether or not the send worked, so the caller must not touch it
// afterwards and a failed item is not tried again.
bool UdpSocketConnection::sendItem(void* item)
{
    const uint8_t* data = nullptr;
    size_t length = 0;
    if (m_packetType == ptPooledPacket)
    {
        auto* packet = static_cast<IPooledPacket*>(item);
        data = packet->getBuffer();
        length = packet->getSize();
    }
    else
    {
        auto* buffer = static_cast<ReferencedBuffer*>(item);
        const size_t total = buffer->data().length();
        // An offset beyond the end is cut to the buffer's size: 10 bytes with an offset of 12 give
        // length 0 and an empty datagram.
        const size_t offset = std::min(m_referencedBufferTxOffset, total);
        data = buffer->data().data() != nullptr ? buffer->data().data() + offset : nullptr;
        length = total - offset;
    }
    const ssize_t sent = ::sendto(m_txSocket, data, length, MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&m_destination), m_destinationLength);
    // Must follow the send, since data points into the item.
    releaseItem(item);
    if (sent != static_cast<ssize_t>(length))
    {
        if (m_packetType == ptPooledPacket)
        {
            Log::w(getLogTag(), "{%p} internalSend[2-IPooledPacket] failed", static_cast<void*>(this));
        }
        else
        {
            Log::w(getLogTag(), "{%p} internalSend[ReferencedBuffer-2] failed", static_cast<void*>(this));
        }
        return false;
    }
    return true;
}

// Runs on the reader thread once the sockets are up. If the thread cannot be created, the
// connection goes on receiving without sending.
void UdpSocketConnection::startSender()
{
    // Set before the thread is created, or the sender could find it false and end at once.
    m_sendingEnabled = true;
    m_senderStarted.waitFor(0);
    m_senderStopped.waitFor(0);
    try
    {
        m_sender = std::thread(&UdpSocketConnection::senderThread, this);
    }
    catch (...)
    {
        Log::f(getLogTag(), "{%p} cannot start sender thread", static_cast<void*>(this));
        m_sendingEnabled = false;
        return;
    }
    m_senderStarted.wait();
    // Items may have been queued before this sender existed, so it is made to look at the ring
    // straight away.
    m_work.notify();
}

// Runs on the reader thread, and may be called when there is no sender: after a join the thread is
// no longer joinable and the wait is skipped.
void UdpSocketConnection::stopSender()
{
    m_sendingEnabled = false;
    // Comes after the flag is cleared, so that a sender blocked on m_work wakes and sees it.
    m_work.notify();
    if (m_sender.joinable())
    {
        m_senderStopped.wait();
        m_sender.join();
    }
}

void UdpSocketConnection::senderThread()
{
    PlatformSetThreadName("udpSocketSender");
    const char* tag = getLogTag();
    Log::d(tag, "{%p} starting sender", static_cast<void*>(this));
    m_senderStarted.notify();

    int failures = 0;
    bool restart = false;
    // The outer loop sleeps until there is work, and the inner one empties the ring. Several items
    // may go out on one wake-up, and a later wake-up that finds the ring empty just waits again.
    while (!restart && m_running && m_sendingEnabled)
    {
        m_work.wait();
        while (m_running && m_sendingEnabled)
        {
            void* item = popItem();
            if (item == nullptr)
            {
                break;
            }
            if (sendItem(item))
            {
                // Only failures in a row count, so one good send starts the count again.
                failures = 0;
                continue;
            }
            // One failure does not hold up what waits behind it; only a run of them rebuilds the sockets.
            if (++failures >= kMaxSendFailures)
            {
                Log::w(tag, "{%p} send failures exceeded limit - scheduling object restart", static_cast<void*>(this));
                // The request is set before the wake packet goes out, so the reader finds it when
                // it returns from poll.
                m_restartRequested = true;
                pokeReader();
                restart = true;
                break;
            }
        }
    }
    // What is still queued is dropped rather than sent on the next pair of sockets. Items accepted
    // after this stay in the ring for the next sender.
    releaseAllQueued();
    m_senderStopped.notify();
    Log::d(tag, "{%p} sender ended", static_cast<void*>(this));
}

// The known port is forgotten as well, because the next transmit socket gets another one.
void UdpSocketConnection::closeSockets()
{
    closeDescriptor(m_rxSocket);
    closeDescriptor(m_txSocket);
    m_txLocalPort = 0;
}

// Opens and configures both sockets, binds the receive socket and joins the group, in that order.
// On failure it may leave sockets open: readerThread closes them at the start of its next round,
// or stop does. It runs on the reader thread while no sender is active.
bool UdpSocketConnection::setUpSockets(bool rxIsBroadcast, bool txIsBroadcast)
{
    const char* tag = getLogTag();
    void* self = static_cast<void*>(this);
    const bool rxMulticast = m_rxCastType == 2 || m_rxCastType == 4;
    // Logs the step that failed with errno, then the failure's own text.
    auto fail = [&](ILogger::Level level, const char* step, const char* text) {
        // Read first, because logging may change errno.
        const unsigned long error = static_cast<unsigned long>(errno);
        Log::write(level, tag, "{%p} %s failed, errno=%lu", self, step, error);
        Log::d(tag, "{%p} set-up failed [%s]", self, text);
        return false;
    };

    // Non-blocking: poll may report a datagram the kernel then discards (a bad checksum), and a
    // blocked receive would hold the reader, and stop, until the next datagram.
    const int rx = ::socket(m_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (rx < 0)
    {
        return fail(ILogger::lError, "socket(RX)", "socket() failed");
    }
    m_rxSocket = rx;
    // The transmit socket is not bound here, so the system gives it a port when it first sends.
    const int tx = ::socket(m_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (tx < 0)
    {
        return fail(ILogger::lError, "socket(TX)", "socket() failed");
    }
    m_txSocket = tx;
    m_txLocalPort = 0;

    if (rxIsBroadcast && !setFlag(rx, SOL_SOCKET, SO_BROADCAST, 1))
    {
        return fail(ILogger::lError, "setsockopt(SO_BROADCAST(rx))", "setsockopt(SO_BROADCAST) failed");
    }
    // The system refuses to send to the broadcast address without this option.
    if (txIsBroadcast && !setFlag(tx, SOL_SOCKET, SO_BROADCAST, 1))
    {
        return fail(ILogger::lError, "setsockopt(SO_BROADCAST(tx))", "setsockopt(SO_BROADCAST) failed");
    }
    // Reuse lets the members of a group share its port; a receive socket that names no port must get one
    // of its own, and with reuse set the kernel may hand it one that another reusing socket holds, which
    // then takes a share of its datagrams.
    if (m_rxPort > 0)
    {
        // Has to be set before bind to have an effect on it. SO_REUSEPORT below is optional, so
        // its result is not checked.
        if (!setFlag(rx, SOL_SOCKET, SO_REUSEADDR, 1))
        {
            return fail(ILogger::lError, "setsockopt(SO_REUSEADDR)", "setsockopt(SO_REUSEADDR) failed");
        }
        setFlag(rx, SOL_SOCKET, SO_REUSEPORT, 1);
    }

    // A TTL of 0 or less leaves the system's default in place.
    if (m_txTtl > 0)
    {
        // Multicast sends have their own TTL option, and setting the unicast one would not affect
        // them.
        if (m_txCastType == 2 || m_txCastType == 4)
        {
            Log::d(tag, "{%p} setsockopt(IP_MULTICAST_TTL %d)", self, m_txTtl);
            const bool set = m_txCastType == 2 ? setFlag(tx, IPPROTO_IP, IP_MULTICAST_TTL, m_txTtl)
                                               : setFlag(tx, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, m_txTtl);
            if (!set)
            {
                return fail(ILogger::lError, "setsockopt(IP_MULTICAST_TTL)", "setsockopt(IP_MULTICAST_TTL) failed");
            }
        }
        else
        {
            Log::d(tag, "{%p} setsockopt(IP_TTL %d)", self, m_txTtl);
            if (Utils::setSocketTransmitTtl(tx, m_txTtl) != 0)
            {
                return fail(ILogger::lError, "setsockopt(IP_TTL)", "setsockopt(IP_TTL) failed");
            }
        }
    }

    if (rxMulticast)
    {
        const bool loopOff = m_family == AF_INET ? setFlag(rx, IPPROTO_IP, IP_MULTICAST_LOOP, 0)
                                                 : setFlag(rx, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 0);
        if (!loopOff)
        {
            return fail(ILogger::lError, "setsockopt(IP_MULTICAST_LOOP)", "setsockopt(IP_MULTICAST_LOOP) failed");
        }
        // Asks the system to report the address each datagram was sent to, which isForOurGroup
        // compares with the group.
        const bool packetInfo = m_family == AF_INET ? setFlag(rx, IPPROTO_IP, IP_PKTINFO, 1)
                                                    : setFlag(rx, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
        if (!packetInfo)
        {
            return fail(ILogger::lError, "setsockopt(IP_PKTINFO)", "setsockopt(IP_PKTINFO) failed");
        }
    }

    std::string interfaceText;
    std::memset(&m_interfaceAddress, 0, sizeof(m_interfaceAddress));
    // The interface must have an address of the connection's family. If it has none yet, set-up
    // fails and the reader tries again later, so an interface that comes up late is still found.
    if (!Utils::getFirstIpForNicByName(m_interfaceName.c_str(), m_family, interfaceText) ||
        Utils::makeIpDestination(m_family, interfaceText.c_str(), 0, &m_interfaceAddress, 0) < 0)
    {
        const unsigned long error = static_cast<unsigned long>(errno);
        Log::w(tag, "{%p} getFirstIpForNicByName('%s') failed, errno=%lu", self, m_interfaceName.c_str(), error);
        Log::d(tag, "{%p} set-up failed [%s]", self, "getFirstIpForNicByName() failed");
        return false;
    }
    m_interfaceIndex = interfaceIndexOf(m_interfaceName);

    // Port 0 makes bind choose a free port.
    const int port = m_rxPort > 0 ? m_rxPort : 0;
    sockaddr_storage bindAddress{};
    std::memset(&m_groupAddress, 0, sizeof(m_groupAddress));
    // Picks one of three bind addresses. A multicast socket binds to the group itself, which keeps
    // out datagrams sent to the host's own addresses on that port. A broadcast socket binds to any
    // address, because one bound to a unicast address would not get broadcasts. Otherwise the
    // interface's own address is used, and the configured receive address only supplied the
    // family.
    if (rxMulticast)
    {
        Utils::makeIpDestination(m_family, m_rxAddress.c_str(), port, &m_groupAddress, 0);
        bindAddress = m_groupAddress;
        if (m_family == AF_INET6)
        {
            // A link-scope group is only meaningful on one interface.
            reinterpret_cast<sockaddr_in6&>(bindAddress).sin6_scope_id = m_interfaceIndex;
        }
    }
    else if (m_family == AF_INET && rxIsBroadcast)
    {
        Utils::makeIpDestination(AF_INET, "0.0.0.0", port, &bindAddress, 0);
    }
    else
    {
        Utils::makeIpDestination(m_family, interfaceText.c_str(), port, &bindAddress, 0);
    }
    const socklen_t bindLength = m_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::bind(rx, reinterpret_cast<const sockaddr*>(&bindAddress), bindLength) != 0)
    {
        return fail(ILogger::lWarning, "bind(RX)", "bind() failed");
    }

    if (Utils::setSocketTransmitPriority(tx, m_txPriority, 0, 0, 0) != 0)
    {
        return fail(ILogger::lError, "setSocketTransmitPriority", "setSocketTransmitPriority failed");
    }

    if (rxMulticast)
    {
        // Both sockets are tied to the chosen interface, or the routing table would pick one. IPv4
        // names it by address and IPv6 by index.
        for (const int socket : {rx, tx})
        {
            bool set = false;
            if (m_family == AF_INET)
            {
                const in_addr address = v4(m_interfaceAddress).sin_addr;
                set = ::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof(address)) == 0;
            }
            else
            {
                set = setFlag(socket, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(m_interfaceIndex));
            }
            if (!set)
            {
                return socket == rx ? fail(ILogger::lWarning, "setsockopt(IP_MULTICAST_IF.RX)",
                                           "setsockopt(IP_MULTICAST_IF.RX) failed")
                                    : fail(ILogger::lWarning, "setsockopt(IP_MULTICAST_IF.TX)",
                                           "setsockopt(IP_MULTICAST_IF.TX) failed");
            }
        }
        if (!joinGroup())
        {
            return fail(ILogger::lWarning, "internalJoinMcGroup()", "setsockopt(IP_ADD_MEMBERSHIP) failed");
        }
    }
    // The rejoin interval in readLoop is counted from here.
    m_lastJoinMs = Utils::getTickMs();
    return true;
}

// Joins or leaves with the same group and interface, since leaving must name the membership that
// joining made. IPv4 names the interface by its address, IPv6 by its index.
bool UdpSocketConnection::changeMembership(bool join)
{
    if (m_rxCastType != 2 && m_rxCastType != 4)
    {
        Log::f(getLogTag(), "%s",
               join ? "call to internalJoinMcGroup on non-multicast RX!"
                    : "call to internalLeaveMcGroup on non-multicast RX!");
        return false;
    }
    if (m_family == AF_INET)
    {
        ip_mreq request{};
        request.imr_multiaddr = v4(m_groupAddress).sin_addr;
        request.imr_interface = v4(m_interfaceAddress).sin_addr;
        return ::setsockopt(m_rxSocket, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request,
                            sizeof(request)) == 0;
    }
    ipv6_mreq request{};
    request.ipv6mr_multiaddr = v6(m_groupAddress).sin6_addr;
    request.ipv6mr_interface = m_interfaceIndex;
    return ::setsockopt(m_rxSocket, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &request,
                        sizeof(request)) == 0;
}

bool UdpSocketConnection::joinGroup()
{
    return changeMembership(true);
}

bool UdpSocketConnection::leaveGroup()
{
    return changeMembership(false);
}

// Tells whether a datagram came from this connection's transmit socket, by port and interface
// address. A sender that belongs to its own group could otherwise hear itself. Ports are compared
// in network byte order on both sides.
bool UdpSocketConnection::isOwnTransmission(const sockaddr_storage& source)
{
    uint16_t ownPort = m_txLocalPort;
    if (ownPort == 0)
    {
        // An unbound transmit socket learns its port on its first send.
        sockaddr_storage local{};
        socklen_t length = sizeof(local);
        if (::getsockname(m_txSocket, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        {
            // The port lies at the same place in IPv4 and IPv6 addresses, so this view works for
            // both families.
            ownPort = v4(local).sin_port;
            m_txLocalPort = ownPort;
        }
    }
    // Port 0 means that nothing has been sent yet, so the datagram cannot be one of ours.
    if (ownPort == 0 || source.ss_family != m_family)
    {
        return false;
    }
    if (m_family == AF_INET)
    {
        return v4(source).sin_port == ownPort && v4(source).sin_addr.s_addr == v4(m_interfaceAddress).sin_addr.s_addr;
    }
    // Only the interface-identifier half is compared, so either address of the interface matches.
    return v6(source).sin6_port == ownPort &&
           std::memcmp(v6(source).sin6_addr.s6_addr + 8, v6(m_interfaceAddress).sin6_addr.s6_addr + 8, 8) == 0;
}

bool UdpSocketConnection::isForOurGroup(const sockaddr_storage& destination) const
{
    // A destination the receive call did not fill in still has family 0, and so counts as not
    // ours.
    if (destination.ss_family != m_family)
    {
        return false;
    }
    if (m_family == AF_INET)
    {
        return v4(destination).sin_addr.s_addr == v4(m_groupAddress).sin_addr.s_addr;
    }
    return std::memcmp(&v6(destination).sin6_addr, &v6(m_groupAddress).sin6_addr, sizeof(in6_addr)) == 0;
}

// Each round of the loop is one connection: stop the sender, close the old sockets, pause if the
// last set-up failed, set up, then read until something ends the read loop. All receiver callbacks
// are made from this thread.
void UdpSocketConnection::readerThread()
{
    PlatformSetThreadName("udpSocketReader");
    const char* tag = getLogTag();
    void* self = static_cast<void*>(this);
    m_readerStarted.notify();

    const bool rxIsBroadcast = m_family == AF_INET && m_rxAddress == "255.255.255.255";
    const bool txIsBroadcast = m_family == AF_INET && m_txAddress == "255.255.255.255";
    const bool rxMulticast = m_rxCastType == 2 || m_rxCastType == 4;
    int pauseMs = 0;

    while (m_running)
    {
        // The sender must be gone before the sockets close, or it could use a closed descriptor,
        // or one whose number has been given to something else.
        stopSender();
        closeSockets();
        if (pauseMs > 0)
        {
            // The end is fixed before the pause is announced, so whoever reads the line may step the clock.
            const uint64_t end = m_pauseClock() + static_cast<uint64_t>(pauseMs);
            Log::d(tag, "{%p} pause for %ld before connection", self, static_cast<long>(pauseMs));
            // Sleeps in slices of at most 100 ms, so a stop is noticed soon: 250 ms left become
            // 100, 100 and 50.
            for (uint64_t now = m_pauseClock(); now < end && m_running; now = m_pauseClock())
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kPauseSliceMs, end - now)));
            }
            if (!m_running)
            {
                break;
            }
        }
        Log::d(tag, "{%p} trying connection", self);

        if (!setUpSockets(rxIsBroadcast, txIsBroadcast))
        {
            m_receiver->onPacketReceiverConnectFailed(m_context);
            // The pause grows only while set-ups keep failing.
            pauseMs = nextPauseMs(pauseMs);
            continue;
        }

        const int selectSecs = selectPeriodSecs(rxMulticast, m_multicastRejoinSecs);
        const char* reason = !rxMulticast ? "due to unicast operation"
                             : m_multicastRejoinSecs > kMinMulticastSelectSecs
                                 ? "based on multicast rejoin"
                                 : "due to multicast rejoin being too short";
        Log::d(tag, "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds %s", self, m_rxAddress.c_str(),
               m_rxPort, m_txAddress.c_str(), m_txPort, selectSecs, reason);
        // Comes before the sender starts and before the first read, so the receiver hears of the
        // connection before any of its datagrams.
        m_receiver->onPacketReceiverConnected(m_context);
        if (m_hasDestination)
        {
            startSender();
        }
        // An exception that left the thread function would end the process. Here it ends this
        // connection only, and the next round builds a new one.
        try
        {
            readLoop(selectSecs);
        }
        catch (...)
        {
            Log::e(tag, "{%p} unexpected failure in read loop", self);
        }
        stopSender();
        m_receiver->onPacketReceiverDisconnected(m_context);
        // Set-up had worked, so the next attempt follows without a pause.
        pauseMs = 0;
    }

    stopSender();
    m_receiver->onPacketReceiverDisconnected(m_context);
    // The object is still used after this signal, which is why stop also joins the thread before
    // it goes on.
    m_readerStopped.notify();
    Log::d(tag, "{%p} done", self);
}

// Takes at most one datagram and passes it to the receiver. A datagram that is empty, unwanted,
// too long or refused by the receiver counts as handled, so it does not end the batch. Only a real
// socket error answers failed, which makes readLoop give up the sockets.
UdpSocketConnection::ReceiveResult UdpSocketConnection::receiveOne(int flags, bool rxMulticast)
{
    sockaddr_storage source{};
    sockaddr_storage destination{};
    uint8_t* const buffer = m_receiveBuffer.get();
    // Never a blocking receive, whatever the socket's mode: nothing may hold the reader past a stop. With
    // MSG_TRUNC the answer is the datagram's real length, so one that was cut to the buffer shows.
    const ssize_t received =
        m_receiveCall(m_rxSocket, buffer, kReceiveBufferBytes, flags | MSG_DONTWAIT | MSG_TRUNC,
                      reinterpret_cast<uint8_t*>(&source), reinterpret_cast<uint8_t*>(&destination));
    if (received < 0)
    {
        // None of these is a fault of the socket. After an interrupted call the datagram is still
        // waiting, and the next poll reports it again.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        {
            return ReceiveResult::nothingWaiting;
        }
        Log::e(getLogTag(), "{%p} read %zd bytes - exiting read loop", static_cast<void*>(this), received);
        return ReceiveResult::failed;
    }
    // Anyone may send an empty datagram; it carries nothing and must not tear the sockets down.
    if (received == 0)
    {
        return ReceiveResult::handled;
    }
    // Done before the length check, so that our own or foreign datagrams are not reported as too
    // long.
    if (rxMulticast && (isOwnTransmission(source) || !isForOurGroup(destination)))
    {
        return ReceiveResult::handled;
    }
    if (static_cast<size_t>(received) > kReceiveBufferBytes)
    {
        Log::limited(ILogger::lError, this, getLogTag(), "{%p} dropped a datagram of %zd bytes, above %zu",
                     static_cast<void*>(this), received, kReceiveBufferBytes);
        m_receiver->onPacketReceiverDatagramTooLong(m_context, static_cast<size_t>(received));
        return ReceiveResult::handled;
    }
    // The receiver makes its own copy, because the next datagram overwrites this buffer.
    ReferencedBuffer* delivered =
        m_receiver->onPacketReceiverAllocateReferencedBuffer(m_context, buffer, static_cast<size_t>(received));
    if (delivered == nullptr)
    {
        return ReceiveResult::handled;
    }
    // A locked area belongs to the receiver and is left as it is.
    SmartBuffer<uint8_t>& area = delivered->secondary();
    // The sender's address travels in the buffer's secondary area. The capacity is tested before
    // the copy, so an area that did not grow is not written to.
    if (!area.isLocked())
    {
        area.setLength(0);
        area.append(nullptr, kSourceAreaBytes);
        if (area.capacity() >= kSourceAreaBytes)
        {
            std::memcpy(area.data(), &source, kSourceAreaBytes);
            area.setLength(kSourceAreaBytes);
        }
    }
    // The reference passes to the receiver here, so the buffer must not be touched after this
    // call.
    m_receiver->onPacketReceived(m_context, delivered);
    return ReceiveResult::handled;
}

// Waits on the receive and wake sockets until it has to end, and returns in the same way for a
// stop, a restart request or an error. The caller tells these apart by m_running alone: if it is
// still set, the sockets are built again.
void UdpSocketConnection::readLoop(int selectSecs)
{
    const char* tag = getLogTag();
    void* self = static_cast<void*>(this);
    const bool rxMulticast = m_rxCastType == 2 || m_rxCastType == 4;

    // poll, not select: a descriptor at or above FD_SETSIZE cannot go into an fd_set.
    pollfd watched[2] = {{m_rxSocket, POLLIN, 0}, {m_wakeSocket, POLLIN, 0}};
    while (m_running)
    {
        // Checked before each poll and cleared as it is read, so one request causes one restart.
        if (m_restartRequested.exchange(false))
        {
            Log::w(tag, "{%p} restart has been requested - exiting read loop", self);
            return;
        }
        watched[0].revents = 0;
        watched[1].revents = 0;
        // poll takes milliseconds: a period of 9 seconds becomes 9000.
        const int ready = ::poll(watched, 2, selectSecs * 1000);
        // Tested before anything else, so nothing more is delivered once a stop has woken the
        // reader.
        if (!m_running)
        {
            Log::d(tag, "{%p} not running - exiting read loop", self);
            return;
        }
        if (ready < 0)
        {
            // A signal interrupted the wait, which says nothing about the sockets.
            if (errno == EINTR)
            {
                continue;
            }
            Log::e(tag, "{%p} select() failed - exiting read loop", self);
            return;
        }
        if ((watched[0].revents & (POLLERR | POLLNVAL)) != 0)
        {
            Log::e(tag, "{%p} socket exception - exiting read loop", self);
            return;
        }
        // The wake packet carries no meaning of its own. It only brings the loop round to the
        // restart check at its top.
        if ((watched[1].revents & POLLIN) != 0)
        {
            drainWakeSocket();
        }
        if ((watched[0].revents & POLLIN) != 0)
        {
            // Everything already waiting is taken before the next poll, which saves a call per datagram
            // under load; the batch is bounded so a flood cannot starve the stop and restart checks.
            bool failed = false;
            for (int taken = 0; taken < kReceiveBatch && m_running; ++taken)
            {
                const ReceiveResult result = receiveOne(0, rxMulticast);
                if (result == ReceiveResult::nothingWaiting)
                {
                    break;
                }
                if (result == ReceiveResult::failed)
                {
                    failed = true;
                    break;
                }
            }
            if (failed)
            {
                return;
            }
        }
        // Only a poll that timed out leads here, so a group that keeps delivering is left alone.
        if (ready == 0 && rxMulticast)
        {
            const uint64_t now = Utils::getTickMs();
            // A negative interval counts as 0, where the cast alone would give a huge number. With
            // an interval of 10 and a poll period of 9 seconds, a silent group is at 9 seconds on
            // the first timeout and is rejoined on the second, after 18.
            if (now - m_lastJoinMs >= static_cast<uint64_t>(std::max(m_multicastRejoinSecs, 0)) * 1000U)
            {
                // Joining a group the socket is still in would fail, so it leaves first. That
                // makes the system announce the membership to the network again.
                leaveGroup();
                if (!joinGroup())
                {
                    Log::w(tag, "{%p} internalJoinMcGroup() failed - exiting read loop", self);
                    return;
                }
                m_lastJoinMs = now;
            }
        }
    }
}
