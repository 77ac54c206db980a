/*
 * Runs UDP connections over real sockets, mostly on loopback, and checks what the receivers, the
 * packet owners and the log saw. A test builds connections with makeConnection or Pair, starts
 * them and sends through an Outbox or a bare socket. Sockets come up on the connection's own
 * thread, so results are polled with patiently, while the effects of stop are checked directly
 * once it returns. Outbox::balanced then tells whether what was handed over came back. An Outbox
 * and the receivers must outlive the connections that use them, hence the order of declarations
 * and the inner blocks. Cases needing fixed ports or multicast run in a private network.
 */
#include "net/UdpSocketConnection.h"

#include "NetTestSupport.h"
#include "media/BlobPacket.h"
#include "runtime/NetUtils.h"
#include "runtime/ThreadsafeObjectPool.h"
#include "support/CapturingLogger.h"
#include "support/Patience.h"
#include "support/PrivateNetwork.h"
#include <cstdlib>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <thread>

namespace {
// A packet pool that counts the packets handed out and not yet back.
class CountingPacketPool : public ThreadsafeObjectPool<BlobPacket>
{
public:
    // Counts up before the packet is handed out, so a quick return from another thread cannot take
    // the counter below zero.
    IPooledObject* allocatePooledObject() override
    {
        ++outstanding;
        return ThreadsafeObjectPool<BlobPacket>::allocatePooledObject();
    }
    void releasePooledObject(IPooledObject* object) override
    {
        --outstanding;
        ThreadsafeObjectPool<BlobPacket>::releasePooledObject(object);
    }
    // Atomic so that a connection's thread may give packets back while the test reads it. A test
    // that makes a packet by hand must raise it itself, since the return path lowers it in any
    // case.
    std::atomic<int> outstanding{0};
};

// What a test sends: pooled packets from a counting pool, or buffers of which the test keeps one
// reference each, so that it sees every reference the connection took come back.
class Outbox
{
public:
    Outbox() = default;
    // A copy would hold the same raw references and release each of them a second time.
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;
    // Drops the one reference kept per buffer. The pool is a member and is destroyed only after
    // this body, so it still exists while the references go.
    ~Outbox()
    {
        for (ReferencedBuffer* buffer : m_kept)
        {
            buffer->__release_a_reference();
        }
    }
    // Makes the item that fits the given type and enqueues it. With a pooled packet, ownership
    // passes to the connection and only the pool's counter remembers it; with a buffer, the
    // allocation's reference stays here and the connection must take one of its own.
    void send(IDatagramSocketConnection& connection, IDatagramSocketConnection::PacketType_t type,
              const std::string& bytes)
    {
        if (type == IDatagramSocketConnection::ptPooledPacket)
        {
            auto* packet = static_cast<BlobPacket*>(packets.allocatePooledObject());
            packet->assignBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            // The packet must not be touched after this call: a stopped connection, for one, gives
            // it back to the pool before returning.
            connection.enqueue(packet);
            return;
        }
        ReferencedBuffer* buffer = buffers.allocate(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        {
            const std::lock_guard<std::mutex> lock(m_lock);
            // Recorded before the enqueue, so that balanced() and the destructor know the buffer
            // from the moment the connection can hold it. The lock covers only the list, not the
            // call into the connection.
            m_kept.push_back(buffer);
        }
        connection.enqueue(buffer);
    }
    // Every packet back in its pool and every buffer down to the test's own reference.
    bool balanced()
    {
        // The answer holds for the moment of asking. While a connection is running it may still
        // hold an item it has just sent, so callers poll then; after a stop one call is enough.
        const std::lock_guard<std::mutex> lock(m_lock);
        for (ReferencedBuffer* buffer : m_kept)
        {
            // One is the reference kept in m_kept. A buffer still waiting in a queue has a higher
            // count and makes the answer false.
            if (buffer->getRefCount() != 1)
            {
                return false;
            }
        }
        return packets.outstanding == 0;
    }

    CountingPacketPool packets;
    BufferPool buffers;

private:
    std::mutex m_lock;
    std::vector<ReferencedBuffer*> m_kept;
};

// Sets up a connection without starting it. The receiver is passed by address and must outlive the
// connection. An empty transmit address with port -1 repeats the defaults of an unset side, which
// is how tests ask for a connection that only receives.
std::unique_ptr<UdpSocketConnection> makeConnection(const char* name, IDatagramSocketConnection::PacketType_t type,
                                                    RecordingReceiver& receiver, const char* rxAddress, int rxPort,
                                                    const char* txAddress, int txPort, const char* interfaceName)
{
    // The 7 is the context value that comes back with the receiver's calls; ExchangeBothWays looks
    // for it in lastContext.
    auto connection = std::make_unique<UdpSocketConnection>(name, type, &receiver, 7);
    connection->setInterfaceName(interfaceName);
    connection->setRxAddress(rxAddress);
    connection->setRxPort(rxPort);
    connection->setTxAddress(txAddress);
    connection->setTxPort(txPort);
    return connection;
}

// Compares whole contents, so a datagram that arrived cut or altered does not count as found.
bool hasDatagram(const RecordingReceiver& receiver, const std::string& bytes)
{
    for (const RecordingReceiver::Datagram& datagram : receiver.datagrams())
    {
        if (datagram.bytes == bytes)
        {
            return true;
        }
    }
    return false;
}

// Gives -1 when the option cannot be read. No caller expects -1, so a failed read, such as one on
// a socket that does not exist yet, fails the comparison.
int intOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof(value);
    return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

// The port stays in network byte order, ready to be compared with raw address bytes. Reading it as
// sockaddr_in serves IPv6 as well, because both structures keep the port at offset 2.
uint16_t localPort(int fd)
{
    // Zeroed so that a failed getsockname yields port 0, which the caller checks for.
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return reinterpret_cast<sockaddr_in&>(local).sin_port;
}

// Sends raw bytes from a socket of our own to a loopback port.
void sendRaw(int family, int port, const std::string& bytes)
{
    // The socket is not bound, so the kernel picks the source port and the datagram does not seem
    // to come from the peer connection.
    const int fd = ::socket(family, SOCK_DGRAM, 0);
    sockaddr_storage to{};
    const int length = Utils::makeIpDestination(Utils::localHostIp(family), port, &to, 0);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), static_cast<socklen_t>(length));
    ::close(fd);
}

// A receive call that first takes away whatever waits, as the kernel does with a datagram whose checksum
// turns out bad after poll reported it, then receives as the connection asked.
std::atomic<bool> g_takeAway{false};
// Grows over the whole run; a test reads it first and waits for that value plus one.
std::atomic<int> g_takenAway{0};
ssize_t takeAwayThenReceive(int socket, void* buffer, size_t capacity, int flags, uint8_t* source, uint8_t* destination)
{
    // The exchange disarms the switch in the same step, so one arming empties the socket once and
    // later receives behave normally.
    if (g_takeAway.exchange(false))
    {
        char scratch[64];
        // MSG_DONTWAIT ends the loop with -1 as soon as the socket is empty. The small array
        // suffices, since a receive removes the whole datagram even when it copies only its first
        // 64 bytes.
        while (::recv(socket, scratch, sizeof(scratch), MSG_DONTWAIT) >= 0)
        {}
        // Counted after the draining, so a datagram sent once the test has seen the new count
        // cannot be swept away with the first.
        ++g_takenAway;
    }
    return Utils::recvfromex(socket, buffer, capacity, flags, source, destination);
}

// Two connections on loopback, each sending to the other.
struct Pair
{
    // Both ports are reserved before either connection is made, because each connection needs its
    // peer's port as its destination.
    Pair(IDatagramSocketConnection::PacketType_t typeA, IDatagramSocketConnection::PacketType_t typeB,
         int family = AF_INET)
        : typeA(typeA), typeB(typeB)
    {
        const char* host = Utils::localHostIp(family);
        portA = reserveLoopbackPort(family);
        portB = reserveLoopbackPort(family);
        a = makeConnection("a", typeA, receiverA, host, portA, host, portB, "lo");
        b = makeConnection("b", typeB, receiverB, host, portB, host, portA, "lo");
    }
    // A true result from start() does not mean that the sockets are bound. Waiting until both
    // receivers report a connection keeps the first datagram from being sent to a port nobody
    // holds yet, where it would be lost.
    bool start()
    {
        return a->start() && b->start() &&
               patiently([&] { return receiverA.connected > 0 && receiverB.connected > 0; });
    }
    // Stops both before any member is destroyed, so no callback can reach a receiver that is going
    // away.
    ~Pair()
    {
        a->stop();
        b->stop();
    }

    IDatagramSocketConnection::PacketType_t typeA;
    IDatagramSocketConnection::PacketType_t typeB;
    int portA = -1;
    int portB = -1;
    // The receivers stand before the connections because members are destroyed in reverse order:
    // the connections, which hold pointers to them, must go first.
    RecordingReceiver receiverA;
    RecordingReceiver receiverB;
    std::unique_ptr<UdpSocketConnection> a;
    std::unique_ptr<UdpSocketConnection> b;
};
} // namespace

// State before any start: a null name shows as "?", an unset side of the descriptor as an empty
// address with port -1, and there is no socket to read from.
TEST(DatagramSocketConnection, NamesDescriptorsAndDefaults)
{
    RecordingReceiver receiver;
    UdpSocketConnection unnamed(nullptr, IDatagramSocketConnection::ptPooledPacket, &receiver, 0);
    EXPECT_STREQ("udp.?", unnamed.getLogTag());
    EXPECT_EQ(":-1/:-1", unnamed.getDescriptor());
    EXPECT_EQ(-1, unnamed.getRxSocket());
    EXPECT_EQ(-1, unnamed.getTxSocket());
    EXPECT_EQ(-1, unnamed.recv(nullptr, 10));
    EXPECT_TRUE(unnamed.isQueueEmpty());

    UdpSocketConnection named("ssdp", IDatagramSocketConnection::ptPooledPacket, &receiver, 1);
    EXPECT_STREQ("udp.ssdp", named.getLogTag());
    named.setRxAddress("239.255.255.250");
    named.setRxPort(1900);
    // The descriptor gives the receive side, then a slash, then the transmit side; here only the
    // receive side has been set.
    EXPECT_EQ("239.255.255.250:1900/:-1", named.getDescriptor());
    named.setTxAddress("239.1.1.1");
    named.setTxPort(49000);
    named.setRxAddress("239.1.1.1");
    named.setRxPort(49000);
    EXPECT_EQ("239.1.1.1:49000/239.1.1.1:49000", named.getDescriptor());

    // The constructor's name went into the log tag only; the internal name stays empty until
    // setExternalName supplies it.
    EXPECT_EQ("", named.getInternalName());
    named.setExternalName("outside");
    EXPECT_EQ("outside", named.getInternalName());
    EXPECT_EQ(0, named.getInternalId());
    named.setInternalId(-3);
    EXPECT_EQ(-3, named.getInternalId());
}

// Checks the two pure timing rules without sockets. A pause grows by 1500 ms up to 30000 ms. The
// select period of a multicast connection is one second less than the rejoin interval but at least
// 5; without multicast it is 30 whatever the interval.
TEST(UdpSocketConnection, PauseAndSelectPeriodRules)
{
    const struct
    {
        int current;
        // Traced rows: 28500 + 1500 reaches 30000 and stays there, while a negative pause counts
        // as zero, so -5 gives 1500 and not 1495.
        int next;
    } pauses[] = {{0, 1500}, {1500, 3000}, {3000, 4500}, {27000, 28500}, {28500, 30000}, {30000, 30000}, {-5, 1500}};
    for (const auto& row : pauses)
    {
        EXPECT_EQ(row.next, UdpSocketConnection::nextPauseMs(row.current)) << row.current;
    }

    const struct
    {
        bool multicast;
        int rejoin;
        // Traced rows: rejoin 10 gives 9, so the wait ends before the rejoin is due; rejoin 3
        // would give 2 and is raised to 5.
        int select;
    } periods[] = {{true, 10, 9}, {true, 3, 5},   {true, 6, 5},    {true, 5, 5},
                   {true, 0, 5},  {true, 61, 60}, {false, 10, 30}, {false, 3, 30}};
    for (const auto& row : periods)
    {
        EXPECT_EQ(row.select, UdpSocketConnection::selectPeriodSecs(row.multicast, row.rejoin))
            << row.multicast << " " << row.rejoin;
    }
}

// Both packet types, both directions: every size up to the largest UDP payload arrives whole.
TEST(UdpSocketConnection, ExchangeBothWays)
{
    // Declared outside the block so that the Pair's destructor has stopped both connections before
    // the balance is checked, and no polling is needed there.
    Outbox outbox;
    {
        Pair pair(IDatagramSocketConnection::ptPooledPacket, IDatagramSocketConnection::ptReferencedBuffer);
        ASSERT_TRUE(pair.start());
        EXPECT_NE(-1, pair.a->getRxSocket());
        EXPECT_NE(-1, pair.a->getTxSocket());

        for (const size_t size : {size_t{1}, size_t{1400}, size_t{4097}, kLargestDatagramBytes})
        {
            std::string fromA(size, 'a');
            std::string fromB(size, 'b');
            // Marks the end of each payload. At size 1 both strings become "z", which does no harm
            // because each is looked for at a different receiver.
            fromA.back() = 'z';
            fromB.back() = 'z';
            outbox.send(*pair.a, pair.typeA, fromA);
            outbox.send(*pair.b, pair.typeB, fromB);
            EXPECT_TRUE(patiently([&] { return hasDatagram(pair.receiverB, fromA); })) << size;
            EXPECT_TRUE(patiently([&] { return hasDatagram(pair.receiverA, fromB); })) << size;
        }
        EXPECT_EQ(7u, pair.receiverB.lastContext.load());
        EXPECT_EQ(0, pair.receiverB.tooLong.load());

        // A receiver that answers null loses that datagram only.
        pair.receiverB.refuseNext = true;
        outbox.send(*pair.a, pair.typeA, "refused");
        outbox.send(*pair.a, pair.typeA, "after refusal");
        // The refused datagram was sent first, so once the second one has arrived the absence of
        // the first is a result and not a matter of waiting longer.
        ASSERT_TRUE(patiently([&] { return hasDatagram(pair.receiverB, "after refusal"); }));
        EXPECT_FALSE(hasDatagram(pair.receiverB, "refused"));

        // An empty datagram from anyone is neither delivered nor a reason to rebuild.
        const size_t before = pair.receiverA.count();
        // Taken as a baseline because the size loop has already used buffers. The count may rise
        // by one, for "after empty"; a rise of two would mean that the empty datagram had also
        // asked for a buffer.
        const int allocationsBefore = pair.receiverA.allocations;
        // UDP can carry a datagram with no payload, and a receive then returns 0, which must not
        // be taken for a closed or failed socket.
        sendRaw(AF_INET, pair.portA, "");
        outbox.send(*pair.b, pair.typeB, "after empty");
        ASSERT_TRUE(patiently([&] { return hasDatagram(pair.receiverA, "after empty"); }));
        EXPECT_EQ(before + 1, pair.receiverA.count());
        EXPECT_EQ(allocationsBefore + 1, pair.receiverA.allocations.load());
        EXPECT_EQ(1, pair.receiverA.connected.load());
        EXPECT_EQ(0, pair.receiverA.disconnected.load());
    }
    EXPECT_TRUE(outbox.balanced());
}

// One unsendable datagram changes nothing; ten in a row rebuild the sockets and drop what waits.
TEST(UdpSocketConnection, SendFailures)
{
    for (const auto type : {IDatagramSocketConnection::ptPooledPacket, IDatagramSocketConnection::ptReferencedBuffer})
    {
        // A new log for each type, so that messages from the first round cannot satisfy the checks
        // of the second.
        CapturedLog log;
        Outbox outbox;
        {
            Pair pair(type, type);
            ASSERT_TRUE(pair.start());
            // A UDP length field has 16 bits, so 70000 bytes can never be sent and the kernel
            // refuses each attempt, which makes the failure repeatable.
            const std::string tooBig(70000, 'z');

            outbox.send(*pair.a, type, tooBig);
            outbox.send(*pair.a, type, "after one failure");
            // This success lies between the single failure and the ten that follow, so those ten
            // form an unbroken run of their own.
            ASSERT_TRUE(patiently([&] { return hasDatagram(pair.receiverB, "after one failure"); }));
            EXPECT_EQ(1, pair.receiverA.connected.load());
            EXPECT_EQ(0, pair.receiverA.disconnected.load());
            EXPECT_TRUE(log.contains(type == IDatagramSocketConnection::ptPooledPacket
                                         ? "internalSend[2-IPooledPacket] failed"
                                         : "internalSend[ReferencedBuffer-2] failed",
                                     ILogger::lWarning));
            EXPECT_FALSE(log.contains("exceeded limit"));

            for (int i = 0; i < 10; ++i)
            {
                outbox.send(*pair.a, type, tooBig);
            }
            // The first start already counted one connection, so two means that the sockets were
            // rebuilt.
            ASSERT_TRUE(patiently([&] { return pair.receiverA.connected >= 2; }));
            EXPECT_GE(pair.receiverA.disconnected.load(), 1);
            EXPECT_EQ(1, pair.receiverB.connected.load()) << "the peer is not affected";
            EXPECT_TRUE(log.contains("send failures exceeded limit - scheduling object restart", ILogger::lWarning));
            EXPECT_TRUE(log.contains("restart has been requested - exiting read loop", ILogger::lWarning));

            // Rebuilt and sending again.
            outbox.send(*pair.a, type, "after restart");
            EXPECT_TRUE(patiently([&] { return hasDatagram(pair.receiverB, "after restart"); }));
            // Polled because the peer may have the datagram before the sending thread has let go
            // of its reference. After the block both threads are stopped and a plain check
            // follows.
            EXPECT_TRUE(patiently([&] { return outbox.balanced(); }));
        }
        EXPECT_TRUE(outbox.balanced());
    }
}

// The sender's address in the buffer's second area: family, port, address, zeros to 128 bytes.
TEST(UdpSocketConnection, SourceAddressArea)
{
    // Offsets as in the system's address structures. Family and port take 4 bytes; in IPv4 the
    // address comes next, while in IPv6 4 bytes of flow information come first, so the address
    // starts at 8.
    const struct
    {
        int family;
        size_t addressAt;
        size_t addressBytes;
    } rows[] = {{AF_INET, 4, 4}, {AF_INET6, 8, 16}};
    for (const auto& row : rows)
    {
        Outbox outbox;
        Pair pair(IDatagramSocketConnection::ptPooledPacket, IDatagramSocketConnection::ptPooledPacket, row.family);
        ASSERT_TRUE(pair.start()) << row.family;
        outbox.send(*pair.a, pair.typeA, "who sent this");
        ASSERT_TRUE(patiently([&] { return pair.receiverB.count() == 1; }));
        const std::vector<uint8_t> source = pair.receiverB.datagrams()[0].source;
        // The area has the size of a sockaddr_storage whatever the family, so a reader can use it
        // without knowing the family beforehand.
        ASSERT_EQ(128u, source.size());
        sa_family_t family = 0;
        std::memcpy(&family, source.data(), sizeof(family));
        EXPECT_EQ(row.family, family);
        // Both sides of the comparison are in network byte order, so nothing is converted. Port 0
        // is ruled out first, since a failed lookup would give it.
        const uint16_t port = localPort(pair.a->getTxSocket());
        EXPECT_NE(0, port);
        EXPECT_EQ(0, std::memcmp(&port, source.data() + 2, 2)) << "the sender's transmit port";
        uint8_t loopback[16] = {};
        ::inet_pton(row.family, Utils::localHostIp(row.family), loopback);
        EXPECT_EQ(0, std::memcmp(loopback, source.data() + row.addressAt, row.addressBytes));
        // Starts right behind the address: at 8 for IPv4 and at 24 for IPv6, where the scope id
        // must be zero too.
        for (size_t i = row.addressAt + row.addressBytes; i < 128; ++i)
        {
            ASSERT_EQ(0, source[i]) << i;
        }
    }
}

// IPv6 carries 20 bytes more than the receive buffer takes: such a datagram is dropped and reported, never
// delivered cut, and the next one arrives.
TEST(UdpSocketConnection, LongerDatagramIsDroppedAndReported)
{
    Outbox outbox;
    Pair pair(IDatagramSocketConnection::ptPooledPacket, IDatagramSocketConnection::ptPooledPacket, AF_INET6);
    ASSERT_TRUE(pair.start());
    // The 16-bit length in IPv4 includes its own 20-byte header, leaving 65535 - 20 - 8 = 65507
    // bytes of payload. In IPv6 it does not, leaving 65527.
    const std::string longest(kLargestDatagramBytes + 20, 'x');
    sendRaw(AF_INET6, pair.portB, longest);
    outbox.send(*pair.a, pair.typeA, "next");
    ASSERT_TRUE(patiently([&] { return hasDatagram(pair.receiverB, "next"); }));
    EXPECT_TRUE(patiently([&] { return pair.receiverB.tooLong.load() == 1; }));
    // The reported length is that of the whole datagram, not of the part that would have fitted.
    EXPECT_EQ(longest.size(), pair.receiverB.lastTooLongBytes.load());
    EXPECT_EQ(1u, pair.receiverB.count()) << "nothing of the long datagram was delivered";
    // The single allocation belongs to "next": the long datagram was dropped without asking the
    // receiver for a buffer.
    EXPECT_EQ(1, pair.receiverB.allocations.load());
}

// A buffer whose second area the receiver locked keeps it as it was.
TEST(UdpSocketConnection, LockedSourceAreaIsLeftAlone)
{
    // Locks the second area inside the allocation callback. The connection gets the buffer only
    // when this returns, so its attempt to store the sender's address necessarily comes after the
    // lock.
    class LockingReceiver : public RecordingReceiver
    {
    public:
        ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t context, const uint8_t* data,
                                                                   size_t length) override
        {
            ReferencedBuffer* buffer =
                RecordingReceiver::onPacketReceiverAllocateReferencedBuffer(context, data, length);
            std::unique_ptr<uint8_t[]> mark(new uint8_t[3]{1, 2, 3});
            buffer->secondary().assignAndLock(std::move(mark), 3);
            return buffer;
        }
    };
    LockingReceiver receiver;
    const int port = reserveLoopbackPort(AF_INET);
    auto connection =
        makeConnection("locked", IDatagramSocketConnection::ptPooledPacket, receiver, "127.0.0.1", port, "", -1, "lo");
    ASSERT_TRUE(connection->start());
    ASSERT_TRUE(patiently([&] { return receiver.connected > 0; }));
    sendRaw(AF_INET, port, "hello");
    ASSERT_TRUE(patiently([&] { return receiver.count() == 1; }));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), receiver.datagrams()[0].source);
    connection->stop();
}

// Without a destination nothing is sent, and the queue holds the newest 100 items.
TEST(UdpSocketConnection, QueueWithoutDestination)
{
    for (const auto type : {IDatagramSocketConnection::ptPooledPacket, IDatagramSocketConnection::ptReferencedBuffer})
    {
        CapturedLog log;
        Outbox outbox;
        RecordingReceiver receiver;
        // Destination port 0 is no place to send to, so items stay in the queue and can be
        // counted. Receive port 0 lets the system pick a free one.
        auto connection = makeConnection("queue", type, receiver, "127.0.0.1", 0, "127.0.0.1", 0, "lo");

        // A connection that is not running must give the item back within enqueue itself, which is
        // why the balance is checked without polling.
        outbox.send(*connection, type, "while stopped");
        EXPECT_TRUE(outbox.balanced()) << "refused at once while stopped";
        EXPECT_TRUE(connection->isQueueEmpty());

        ASSERT_TRUE(connection->start());
        ASSERT_TRUE(patiently([&] { return receiver.connected > 0; }));
        EXPECT_TRUE(connection->isQueueEmpty());
        if (type == IDatagramSocketConnection::ptPooledPacket)
        {
            // A recycled packet keeps its bytes, so the empty one is made fresh.
            auto* empty = new BlobPacket();
            empty->setPool(&outbox.packets);
            // This packet did not come through allocatePooledObject, so it is counted by hand; its
            // return goes through releasePooledObject, which counts it down.
            ++outbox.packets.outstanding;
            connection->enqueue(empty);
            EXPECT_TRUE(outbox.balanced()) << "an empty packet goes back at once";
        }
        // Items 0 to 99 fill the queue exactly, and reaching the limit alone must not log an
        // overflow.
        for (int i = 0; i < 100; ++i)
        {
            outbox.send(*connection, type, "item " + std::to_string(i));
        }
        EXPECT_FALSE(connection->isQueueEmpty());
        EXPECT_FALSE(log.contains("queue overflowing"));
        if (type == IDatagramSocketConnection::ptPooledPacket)
        {
            EXPECT_EQ(100, outbox.packets.outstanding.load());
        }
        // The 101st item pushes out the oldest: 101 packets handed over and one returned leaves
        // 100 outstanding, the same number as before.
        outbox.send(*connection, type, "item 100");
        EXPECT_EQ(1u, log.count("queue overflowing - discarding a packet", ILogger::lWarning));
        if (type == IDatagramSocketConnection::ptPooledPacket)
        {
            EXPECT_EQ(100, outbox.packets.outstanding.load()) << "the oldest went back";
        }

        const int disconnectedBefore = receiver.disconnected;
        // Once stop has returned, the queue is empty, the references are back and the sockets are
        // gone, so none of the checks below polls.
        EXPECT_TRUE(connection->stop());
        EXPECT_GT(receiver.disconnected.load(), disconnectedBefore);
        EXPECT_TRUE(connection->isQueueEmpty());
        EXPECT_TRUE(outbox.balanced());
        EXPECT_EQ(-1, connection->getRxSocket());
        EXPECT_EQ(-1, connection->getTxSocket());
        outbox.send(*connection, type, "after stop");
        EXPECT_TRUE(outbox.balanced());
        EXPECT_EQ(0u, receiver.count());
    }
}

// Nothing queued before a stop goes out after the next start.
TEST(UdpSocketConnection, StopDropsWhatWaitsEvenAcrossRestart)
{
    Outbox outbox;
    RecordingReceiver peer;
    const int peerPort = reserveLoopbackPort(AF_INET);
    auto listener =
        makeConnection("peer", IDatagramSocketConnection::ptPooledPacket, peer, "127.0.0.1", peerPort, "", -1, "lo");
    ASSERT_TRUE(listener->start());
    // The listener binds on its own thread: a datagram sent before that would be lost.
    ASSERT_TRUE(patiently([&] { return peer.connected > 0; }));
    RecordingReceiver receiver;
    // No destination port: items wait in the queue until the stop.
    auto connection = makeConnection("q", IDatagramSocketConnection::ptReferencedBuffer, receiver, "127.0.0.1", 0,
                                     "127.0.0.1", 0, "lo");
    ASSERT_TRUE(connection->start());
    // Sent without waiting for the connection to come up: an item is accepted as soon as start()
    // has returned.
    outbox.send(*connection, IDatagramSocketConnection::ptReferencedBuffer, "stale");
    connection->stop();
    // Changed while stopped, so the next start uses a real destination and anything left in the
    // queue would now reach the peer.
    connection->setTxPort(peerPort);
    ASSERT_TRUE(connection->start());
    outbox.send(*connection, IDatagramSocketConnection::ptReferencedBuffer, "fresh");
    ASSERT_TRUE(patiently([&] { return hasDatagram(peer, "fresh"); }));
    // "stale" was queued first, so had it survived the stop it would have gone out ahead of
    // "fresh".
    EXPECT_FALSE(hasDatagram(peer, "stale"));
    connection->stop();
    listener->stop();
    EXPECT_TRUE(outbox.balanced());
}

// Bad addresses are refused inside start() itself: it returns false, logs the reason and makes no
// receiver callback. A later stop() still succeeds.
TEST(UdpSocketConnection, StartRefusals)
{
    const struct
    {
        // A host name is not accepted as a receive address, so "localhost" is refused although it
        // would resolve. In the last row each address is valid, but the destination's family
        // differs from the receive side's.
        const char* rx;
        const char* tx;
        const char* why;
    } rows[] = {
        {"", "", "invalid ip address family"},
        {"not-an-address", "", "invalid ip address family"},
        {"localhost", "127.0.0.1", "invalid ip address family"},
        {"127.0.0.1", "::1", "invalid target ip address"},
    };
    for (const auto& row : rows)
    {
        CapturedLog log;
        RecordingReceiver receiver;
        auto connection = makeConnection("refused", IDatagramSocketConnection::ptPooledPacket, receiver, row.rx, 0,
                                         row.tx, 5000, "lo");
        EXPECT_FALSE(connection->start()) << row.rx;
        EXPECT_TRUE(log.contains(std::string("exception encountered in start() [") + row.why + "]", ILogger::lFatal))
            << row.rx;
        EXPECT_TRUE(connection->stop());
        // The counters do not go below zero, so a sum of zero shows that none of the three
        // callbacks came.
        EXPECT_EQ(0, receiver.connected + receiver.connectFailed + receiver.disconnected);
    }
}

// The .invalid domain is reserved and never resolves. The lookup failure shows in the result of
// start() and not later through a callback.
TEST(UdpSocketConnection, UnresolvableDestinationInPrivateNetwork)
{
    RUN_IN_PRIVATE_NETWORK(
        []() {
            RecordingReceiver receiver;
            auto connection = makeConnection("unresolvable", IDatagramSocketConnection::ptPooledPacket, receiver,
                                             "127.0.0.1", 0, "no-such-name.invalid", 5000, "lo");
            CHILD_CHECK(1, !connection->start());
            CHILD_CHECK(2, connection->stop());
            CHILD_CHECK(3, receiver.connected + receiver.connectFailed + receiver.disconnected == 0);
            return 0;
        },
        "127.0.0.1 localhost\n");
}

// A receive socket that names no port gets one of its own, never one a reusing socket holds, whose
// datagrams it would then share. With every port held, the set-up fails until one comes free.
TEST(UdpSocketConnection, AReceiveSocketWithoutAPortSharesNoneInPrivateNetwork)
{
    RUN_IN_PRIVATE_NETWORK([]() {
        HeldPortStretch held;
        CHILD_CHECK(1, held.hold(40000, 40004));
        RecordingReceiver receiver;
        auto connection = makeConnection("own port", IDatagramSocketConnection::ptPooledPacket, receiver, "127.0.0.1",
                                         0, "127.0.0.1", 0, "lo");
        // Start succeeds although no port is free, because the sockets are set up afterwards on
        // the connection's thread; the failure arrives as connectFailed, and the connection keeps
        // trying.
        CHILD_CHECK(2, connection->start());
        CHILD_CHECK(3, patiently([&] { return receiver.connectFailed >= 1; }));
        CHILD_CHECK(4, receiver.connected == 0);

        // With the other ports of the stretch still held, 40002 is the only one the receive socket
        // can get, so the test knows where to send.
        held.release(40002);
        CHILD_CHECK(5, patiently([&] { return receiver.connected == 1; }));
        // From a port outside the stretch, which is used up.
        const std::string bytes = "on its own port";
        CHILD_CHECK(6, sendFromPort(39000, 40002, bytes));
        CHILD_CHECK(7, patiently([&] { return hasDatagram(receiver, bytes); }));
        // A port for stop's kill datagram.
        held.release(40003);
        CHILD_CHECK(8, connection->stop());
        return 0;
    });
}

// A missing interface: connect-failed at once, then after each pause, which grows by a step every time,
// as measured on the connection's clock; the test steps that clock. Stop ends a pause.
TEST(UdpSocketConnection, RetriesAfterGrowingPauses)
{
    CapturedLog log;
    RecordingReceiver receiver;
    // Atomic because the connection's thread reads it through the clock function while the test
    // moves it. Declared before the connection, so it outlives the function that refers to it.
    std::atomic<uint64_t> nowMs{1000};
    auto connection = makeConnection("retry", IDatagramSocketConnection::ptPooledPacket, receiver, "127.0.0.1", 0, "",
                                     -1, "no-such-interface");
    connection->setPauseClockForTesting([&nowMs] { return nowMs.load(); });
    ASSERT_TRUE(connection->start());
    for (const uint64_t pauseMs : {1500u, 3000u})
    {
        // The clock may move only after the pause has been announced; moving it earlier could
        // place the step before the pause began.
        ASSERT_TRUE(
            patiently([&] { return log.contains("pause for " + std::to_string(pauseMs) + " before connection"); }));
        const int failed = receiver.connectFailed.load();
        // Traced: the clock goes from 1000 to 2499 and then 2500 for the first pause, and from
        // 2500 to 5499 and then 5500 for the second.
        nowMs += pauseMs - 1;
        // Longer than a slice of the pause: no attempt comes while a millisecond of it is left.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(receiver.connectFailed.load(), failed) << "tried again before the pause of " << pauseMs << " ended";
        nowMs += 1;
        // Equality rather than "at least" also shows that the end of a pause brings one attempt
        // and not several.
        ASSERT_TRUE(patiently([&] { return receiver.connectFailed.load() == failed + 1; })) << pauseMs;
    }
    EXPECT_TRUE(log.contains("getFirstIpForNicByName('no-such-interface') failed", ILogger::lWarning));

    // The clock stands still, so only the stop can end the 4.5 s pause after the third failure. A stop that
    // waited the pause out would still be waiting when the patient wait ends; the clock then moves on so that
    // it can return.
    ASSERT_TRUE(patiently([&] { return log.contains("pause for 4500 before connection"); }));
    EXPECT_TRUE(returnsUnaided([&] { connection->stop(); }, [&] { nowMs += 4500; })) << "stop waited for the pause";
    // The first attempt came without a pause; each failure added a step to the next pause; none followed the stop.
    std::vector<std::string> steps;
    // Reduces the log to the order of attempts and pauses. Each match is cut from where the step
    // begins, so whatever stands before it in the message does not matter.
    for (const CapturingLogger::Line& line : log.lines())
    {
        for (const char* step : {"trying connection", "pause for "})
        {
            if (line.message.find(step) != std::string::npos)
            {
                steps.push_back(line.message.substr(line.message.find(step)));
            }
        }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"trying connection", "pause for 1500 before connection",
                                               "trying connection", "pause for 3000 before connection",
                                               "trying connection", "pause for 4500 before connection"}));
    EXPECT_EQ(0, receiver.connected.load());
    // Stop reports a disconnect even though no connection was ever made.
    EXPECT_GE(receiver.disconnected.load(), 1);
}

// Without a test's clock the pauses run on the monotonic clock.
TEST(UdpSocketConnection, PausesRunOnTheMonotonicClock)
{
    RecordingReceiver receiver;
    auto connection = makeConnection("retry", IDatagramSocketConnection::ptPooledPacket, receiver, "127.0.0.1", 0, "",
                                     -1, "no-such-interface");
    ASSERT_TRUE(connection->start());
    // Two failures enclose the first pause, which takes 1.5 seconds of real time here.
    ASSERT_TRUE(patiently([&] { return receiver.connectFailed >= 2; }));
    EXPECT_TRUE(connection->stop());
    const std::vector<uint64_t> times = receiver.failTimesMs();
    // Only the lower bound is checked, since a busy machine may lengthen a pause but must not
    // shorten it.
    EXPECT_GE(times[1] - times[0], 1500u);
}

// Reads the options back from the live transmit socket, so it checks what the kernel took over and
// not merely what was set on the connection.
TEST(UdpSocketConnection, HopLimitsAndTrafficClass)
{
    const struct
    {
        int family;
        ConfigurationObjects::TxPriority_t priority;
        int level;
        int option;
    } rows[] = {
        {AF_INET, ConfigurationObjects::priVoice, IPPROTO_IP, IP_TTL},
        {AF_INET6, ConfigurationObjects::priVoice, IPPROTO_IPV6, IPV6_UNICAST_HOPS},
        {AF_INET6, ConfigurationObjects::priBestEffort, IPPROTO_IPV6, IPV6_UNICAST_HOPS},
    };
    for (const auto& row : rows)
    {
        RecordingReceiver receiver;
        const char* host = Utils::localHostIp(row.family);
        auto connection = makeConnection("hops", IDatagramSocketConnection::ptPooledPacket, receiver, host,
                                         reserveLoopbackPort(row.family), host, reserveLoopbackPort(row.family), "lo");
        connection->setTxTtl(5);
        connection->setTxPriority(row.priority);
        ASSERT_TRUE(connection->start());
        // The socket is created on the connection's thread; before this wait getTxSocket() could
        // still give -1.
        ASSERT_TRUE(patiently([&] { return receiver.connected > 0; }));
        EXPECT_EQ(5, intOption(connection->getTxSocket(), row.level, row.option));
        if (row.family == AF_INET6)
        {
            EXPECT_EQ(row.priority == ConfigurationObjects::priBestEffort ? 0 : 1,
                      intOption(connection->getTxSocket(), IPPROTO_IPV6, IPV6_RECVTCLASS));
        }
        connection->stop();
    }
}

namespace {
// Two members of a group and a sender to another group on the same port, inside a private network.
int multicastMembers(int family, const char* group, const char* otherGroup, const char* interfaceName)
{
    Outbox outbox;
    RecordingReceiver receiverA;
    RecordingReceiver receiverB;
    RecordingReceiver receiverC;
    const int port = 42000;
    // The first two bind the same group and port on one host, so this works only if their receive
    // sockets share the address.
    auto a = makeConnection("a", IDatagramSocketConnection::ptPooledPacket, receiverA, group, port, group, port,
                            interfaceName);
    auto b = makeConnection("b", IDatagramSocketConnection::ptPooledPacket, receiverB, group, port, group, port,
                            interfaceName);
    auto c = makeConnection("c", IDatagramSocketConnection::ptPooledPacket, receiverC, otherGroup, port, otherGroup,
                            port, interfaceName);
    for (UdpSocketConnection* connection : {a.get(), b.get(), c.get()})
    {
        connection->setTxTtl(3);
    }
    CHILD_CHECK(1, a->start() && b->start() && c->start());
    CHILD_CHECK(2, patiently([&] { return receiverA.connected && receiverB.connected && receiverC.connected; }));
    const int hopOption = family == AF_INET ? IP_MULTICAST_TTL : IPV6_MULTICAST_HOPS;
    CHILD_CHECK(3, intOption(a->getTxSocket(), family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6, hopOption) == 3);

    outbox.send(*a, IDatagramSocketConnection::ptPooledPacket, "from a");
    outbox.send(*b, IDatagramSocketConnection::ptPooledPacket, "from b");
    outbox.send(*c, IDatagramSocketConnection::ptPooledPacket, "from c");
    // Wait for the two datagrams that must arrive before looking for those that must not;
    // otherwise an absence would prove nothing.
    CHILD_CHECK(4, patiently([&] { return hasDatagram(receiverA, "from b"); }));
    CHILD_CHECK(5, patiently([&] { return hasDatagram(receiverB, "from a"); }));
    // Loopback delivery is immediate; a short grace lets any wrongly delivered datagram show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A host has to loop its multicast back for the other member to hear it, so each member must
    // sort out its own datagrams.
    CHILD_CHECK(6, !hasDatagram(receiverA, "from a") && !hasDatagram(receiverB, "from b"));
    // On Linux a socket can be given datagrams of groups joined by other sockets on the host when
    // the port matches. Sharing the port with the third connection therefore tests the separation
    // by group.
    CHILD_CHECK(7, !hasDatagram(receiverA, "from c") && !hasDatagram(receiverB, "from c"));
    CHILD_CHECK(8, !hasDatagram(receiverC, "from a") && !hasDatagram(receiverC, "from c"));
    // Exactly one each: a datagram that reached a member twice would show here.
    CHILD_CHECK(9, receiverA.count() == 1 && receiverB.count() == 1);
    a->stop();
    b->stop();
    c->stop();
    CHILD_CHECK(10, outbox.balanced());
    return 0;
}
} // namespace

TEST(UdpSocketConnection, MulticastMembersIpv4InPrivateNetwork)
{
    RUN_IN_PRIVATE_NETWORK([]() { return multicastMembers(AF_INET, "239.1.2.3", "239.1.2.4", "lo"); });
}

TEST(UdpSocketConnection, MulticastMembersIpv6InPrivateNetwork)
{
    RUN_IN_PRIVATE_NETWORK([]() {
        // IPv6 multicast does not loop on lo: a veth pair without link-local addresses, so that the
        // group's datagrams leave from the one address of the interface.
        CHILD_CHECK(100, std::system("ip link add vx0 type veth peer name vx1 >/dev/null 2>&1 && "
                                     "ip link set vx0 addrgenmode none && ip link set vx1 addrgenmode none && "
                                     "ip link set vx0 up multicast on && ip link set vx1 up && "
                                     "ip addr add 2001:db8::7/64 dev vx0 nodad") == 0);
        return multicastMembers(AF_INET6, "ff02::7:1", "ff02::7:2", "vx0");
    });
}

// Descriptors past FD_SETSIZE: the reader must not index an fd_set with them.
TEST(UdpSocketConnection, DescriptorsPastFdSetSize)
{
    rlimit original{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &original));
    rlimit raised = original;
    // Raises only the soft limit, and at most to the hard one, which needs no privilege. With an
    // FD_SETSIZE of 1024 the test needs at least 1088 descriptors and is skipped otherwise.
    raised.rlim_cur = std::min<rlim_t>(original.rlim_max, 4096);
    if (raised.rlim_cur < FD_SETSIZE + 64 || ::setrlimit(RLIMIT_NOFILE, &raised) != 0)
    {
        GTEST_SKIP() << "cannot raise the descriptor limit";
    }
    std::vector<int> filler;
    // dup returns the lowest free number, so this fills each gap until it passes 1032 for an
    // FD_SETSIZE of 1024. The next sockets then have to land above the size of an fd_set, with
    // room left for them below the limit.
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0))
    {
        filler.push_back(fd);
        if (fd > FD_SETSIZE + 8)
        {
            break;
        }
    }
    {
        // The block closes the pair's sockets before the filler descriptors are closed and the old
        // limit is restored.
        Outbox outbox;
        Pair pair(IDatagramSocketConnection::ptPooledPacket, IDatagramSocketConnection::ptReferencedBuffer);
        // An ordinary branch and not ASSERT_TRUE, which would leave the function at once and keep
        // the filler descriptors open and the limit raised for the tests that follow.
        if (pair.start())
        {
            EXPECT_GE(pair.b->getRxSocket(), FD_SETSIZE);
            outbox.send(*pair.a, pair.typeA, "high descriptors");
            outbox.send(*pair.b, pair.typeB, "both ways");
            EXPECT_TRUE(patiently([&] { return hasDatagram(pair.receiverB, "high descriptors"); }));
            EXPECT_TRUE(patiently([&] { return hasDatagram(pair.receiverA, "both ways"); }));
        }
        else
        {
            ADD_FAILURE() << "connections did not start";
        }
    }
    for (const int fd : filler)
    {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &original);
}

// The reader never waits inside a receive: a datagram that poll saw but that is gone when it is read
// leaves the reader free, and stop returns.
TEST(UdpSocketConnection, StopReturnsAfterAReportedDatagramVanished)
{
    RecordingReceiver receiver;
    const int port = reserveLoopbackPort(AF_INET);
    auto connection =
        makeConnection("vanish", IDatagramSocketConnection::ptPooledPacket, receiver, "127.0.0.1", port, "", -1, "lo");
    // Set before start, so the reader uses it from its first receive.
    connection->setReceiveCallForTesting(&takeAwayThenReceive);
    ASSERT_TRUE(connection->start());
    ASSERT_TRUE(patiently([&] { return receiver.connected > 0; }));
    EXPECT_NE(0, ::fcntl(connection->getRxSocket(), F_GETFL) & O_NONBLOCK);

    // The first round shows that the reader still delivers after finding nothing. The second sends
    // nothing more, so stop meets the reader just after its datagram has vanished.
    for (const char* round : {"reading goes on", "stop returns"})
    {
        SCOPED_TRACE(round);
        const int taken = g_takenAway;
        // Armed before the datagram is sent; the other way round, the reader could take and
        // deliver it first.
        g_takeAway = true;
        sendRaw(AF_INET, port, "vanishes");
        ASSERT_TRUE(patiently([&] { return g_takenAway == taken + 1; }));
        if (std::string(round) == "reading goes on")
        {
            sendRaw(AF_INET, port, "after");
            EXPECT_TRUE(patiently([&] { return hasDatagram(receiver, "after"); }));
        }
    }
    // A reader stuck in its receive would be freed by one more datagram, so that the test can end.
    EXPECT_TRUE(returnsUnaided([&] { connection->stop(); }, [&] { sendRaw(AF_INET, port, "release"); }))
        << "stop waited for a reader blocked in a receive";
    EXPECT_FALSE(hasDatagram(receiver, "vanishes"));
}

// Start and stop cycles while two threads enqueue: every reference comes back.
TEST(UdpSocketConnection, StartStopWhileEnqueueing)
{
    // No Outbox here: the same 64 buffers are enqueued over and over, so one buffer may hold
    // several places in the queue at once.
    BufferPool buffers;
    RecordingReceiver receiver;
    const int sinkPort = reserveLoopbackPort(AF_INET);
    // Only keeps the port bound. Nothing reads from it, so the kernel drops what no longer fits.
    const int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage sinkAddress{};
    Utils::makeIpDestination("127.0.0.1", sinkPort, &sinkAddress, 0);
    ASSERT_EQ(0, ::bind(sink, reinterpret_cast<sockaddr*>(&sinkAddress), sizeof(sockaddr_in)));
    auto connection = makeConnection("cycles", IDatagramSocketConnection::ptReferencedBuffer, receiver, "127.0.0.1", 0,
                                     "127.0.0.1", sinkPort, "lo");

    std::vector<ReferencedBuffer*> mine;
    for (int i = 0; i < 64; ++i)
    {
        mine.push_back(buffers.allocate(reinterpret_cast<const uint8_t*>("cycle"), 5));
    }
    std::atomic<bool> done{false};
    // Each thread steps by two from its own start. As 64 is even, the remainder keeps the parity,
    // so one thread uses the even buffers and the other the odd ones.
    auto enqueuer = [&](size_t first) {
        for (size_t i = first; !done; i = (i + 2) % mine.size())
        {
            connection->enqueue(mine[i]);
            // The result is not used; the call is made so that it runs alongside start, stop and
            // the other thread's enqueue.
            connection->isQueueEmpty();
        }
    };
    std::thread one(enqueuer, 0);
    std::thread two(enqueuer, 1);
    for (int cycle = 0; cycle < 20; ++cycle)
    {
        EXPECT_TRUE(connection->start());
        // A short sleep instead of a wait for the connection, so a stop may fall at different
        // points of set-up or sending.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(connection->stop());
    }
    // The threads go on enqueueing after the last stop, and those items must be refused too. The
    // counts are read only after both have been joined, when nothing can change them any more.
    done = true;
    one.join();
    two.join();
    EXPECT_TRUE(connection->isQueueEmpty());
    for (ReferencedBuffer* buffer : mine)
    {
        // Only the reference from the allocation is left, however often the buffer was enqueued;
        // it is released next, while the pool still exists.
        EXPECT_EQ(1, buffer->getRefCount());
        buffer->__release_a_reference();
    }
    ::close(sink);
}
