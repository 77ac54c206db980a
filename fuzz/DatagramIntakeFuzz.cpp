// Datagram intake from outside: a UDP connection on loopback taking datagrams of any size and content,
// and a host network device whose host answers receives with any bytes and any count (negative, zero,
// beyond the area it was offered), through the reader thread and through a direct receive. What the
// receiver is handed must be exactly the datagram (cut to the receive area), with the sender's address
// beside it; a count the area could not have held is never delivered.
#include "FuzzInput.h"
#include "media/BlobPacket.h"
#include "net/AppTransport.h"
#include "net/IPacketReceiver.h"
#include "net/UdpSocketConnection.h"
#include "runtime/BufferPool.h"
#include "runtime/ReferencedBuffer.h"
#include "runtime/ThreadsafeObjectPool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Delivered
{
    std::string bytes;
    std::vector<uint8_t> source;
};

class Intake : public IPacketReceiver
{
public:
    void onPacketReceiverConnected(uint64_t) override
    {}
    void onPacketReceiverConnectFailed(uint64_t) override
    {}
    void onPacketReceiverDisconnected(uint64_t) override
    {}
    void onPacketReceived(uint64_t, ReferencedBuffer* buffer) override
    {
        Delivered d;
        d.bytes.assign(reinterpret_cast<const char*>(buffer->data().data()), buffer->data().length());
        d.source.assign(buffer->secondary().data(), buffer->secondary().data() + buffer->secondary().length());
        buffer->__release_a_reference();
        std::lock_guard<std::mutex> guard(lock);
        delivered.push_back(std::move(d));
        changed.notify_all();
    }
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* data, size_t length) override
    {
        return pool.allocate(data, length);
    }
    std::vector<Delivered> take()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Delivered> out(delivered.begin(), delivered.end());
        delivered.clear();
        return out;
    }

    BufferPool pool;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Delivered> delivered;
};

// ---- UDP on loopback

struct Udp
{
    Intake intake;
    std::unique_ptr<UdpSocketConnection> connection;
    int sender = -1;
    sockaddr_in target{};
    uint16_t senderPort = 0;

    Udp()
    {
        // A free port: bound once by a scratch socket, then handed to the connection.
        const int scratch = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (scratch < 0 || ::bind(scratch, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(scratch, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        {
            std::abort();
        }
        ::close(scratch);
        target = address;
        connection =
            std::make_unique<UdpSocketConnection>("fuzz", IDatagramSocketConnection::ptReferencedBuffer, &intake, 7);
        connection->setInterfaceName("lo");
        connection->setRxAddress("127.0.0.1");
        connection->setRxPort(ntohs(address.sin_port));
        connection->setTxAddress("127.0.0.1");
        connection->setTxPort(ntohs(address.sin_port));
        if (!connection->start())
        {
            std::abort();
        }
        sender = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(own);
        int buffer = 1 << 20;
        ::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
        if (sender < 0 || ::bind(sender, reinterpret_cast<sockaddr*>(&own), sizeof(own)) != 0 ||
            ::getsockname(sender, reinterpret_cast<sockaddr*>(&own), &length) != 0)
        {
            std::abort();
        }
        senderPort = ntohs(own.sin_port);
    }
};

Udp& udp()
{
    static Udp* instance = new Udp();
    return *instance;
}

// Sends the datagrams and checks what arrives: in order, each exactly a sent one cut to the receive
// area, from the sender. Loopback may drop under load, so a datagram that never comes is skipped. A
// numbered marker ends each round; what arrives before an earlier round's marker is that round's.
void udpRound(const std::vector<std::string>& datagrams)
{
    static uint64_t round = 0;
    Udp& u = udp();
    std::vector<std::string> expected;
    for (const std::string& d : datagrams)
    {
        if (::sendto(u.sender, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&u.target), sizeof(u.target)) ==
                static_cast<ssize_t>(d.size()) &&
            !d.empty())
        {
            expected.push_back(d.substr(0, UdpSocketConnection::kReceiveBufferBytes));
        }
    }
    const std::string prefix = "\xff\xfe-end-of-round-";
    const std::string marker = prefix + std::to_string(++round);
    ::sendto(u.sender, marker.data(), marker.size(), 0, reinterpret_cast<const sockaddr*>(&u.target), sizeof(u.target));
    {
        std::unique_lock<std::mutex> guard(u.intake.lock);
        u.intake.changed.wait_for(guard, std::chrono::seconds(2), [&] {
            return !u.intake.delivered.empty() && u.intake.delivered.back().bytes == marker;
        });
    }
    std::vector<Delivered> got = u.intake.take();
    std::vector<Delivered> mine;
    for (Delivered& d : got)
    {
        if (d.bytes.compare(0, prefix.size(), prefix) == 0 && d.bytes != marker &&
            std::find(expected.begin(), expected.end(), d.bytes) == expected.end())
        {
            mine.clear(); // an earlier round's marker: what came before it was that round's
            continue;
        }
        if (d.bytes != marker)
        {
            mine.push_back(std::move(d));
        }
    }
    size_t next = 0;
    for (const Delivered& d : mine)
    {
        while (next < expected.size() && expected[next] != d.bytes)
        {
            ++next;
        }
        if (next == expected.size())
        {
            std::abort(); // something that was never sent, or out of order
        }
        ++next;
        sockaddr_in source{};
        if (d.source.size() < sizeof(source))
        {
            std::abort();
        }
        std::memcpy(&source, d.source.data(), sizeof(source));
        if (source.sin_family != AF_INET || ntohs(source.sin_port) != u.senderPort ||
            source.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
        {
            std::abort();
        }
    }
}

// ---- The host network device

struct HostAnswer
{
    std::string written; // what the host writes into the offered area (cut to its capacity)
    intptr_t count = 0;  // what it says it received
};

std::mutex g_hostLock;
std::condition_variable g_hostChanged;
std::deque<HostAnswer> g_readerAnswers; // for device 1, the reader thread's
size_t g_readerTaken = 0;
HostAnswer g_directAnswer; // for device 2, one direct receive

int32_t hostControl(int16_t deviceId, VocadeNetworkDeviceCtlOp_t op, const char*, uintptr_t a1, uintptr_t a2,
                    uintptr_t a3, uintptr_t, uintptr_t)
{
    if (op != VOCADE_NETWORK_DEVICE_CTL_RECV)
    {
        return 0;
    }
    auto* area = reinterpret_cast<uint8_t*>(a1);
    const size_t capacity = static_cast<size_t>(a2);
    HostAnswer answer;
    if (deviceId == 2)
    {
        answer = g_directAnswer;
    }
    else
    {
        std::unique_lock<std::mutex> guard(g_hostLock);
        const auto timeout = std::chrono::milliseconds(static_cast<int32_t>(static_cast<intptr_t>(a3)));
        if (!g_hostChanged.wait_for(guard, timeout, [] { return !g_readerAnswers.empty(); }))
        {
            return 0;
        }
        answer = g_readerAnswers.front();
        g_readerAnswers.pop_front();
    }
    std::memcpy(area, answer.written.data(), std::min(answer.written.size(), capacity));
    if (deviceId != 2)
    {
        std::lock_guard<std::mutex> guard(g_hostLock);
        ++g_readerTaken;
        g_hostChanged.notify_all();
    }
    return static_cast<int32_t>(answer.count);
}

struct Host
{
    Intake intake;
    AppTransport reader{"fuzzhost", IDatagramSocketConnection::ptReferencedBuffer, &intake, 9, hostControl, 1};
    AppTransport direct{"fuzzdirect", IDatagramSocketConnection::ptPooledPacket, &intake, 9, hostControl, 2};
    ThreadsafeObjectPool<BlobPacket> packets;
    Host()
    {
        if (!reader.start())
        {
            std::abort();
        }
    }
};

Host& host()
{
    static Host* instance = new Host();
    return *instance;
}

// What the transport must hand on for a host's answer: nothing for a count it could not have
// received, else count bytes, of which those the host wrote are known.
struct Expected
{
    size_t length = 0;
    std::string known;
};

bool deliverable(const HostAnswer& answer, Expected& out)
{
    if (answer.count <= 0 || static_cast<size_t>(answer.count) > AppTransport::kReceiveCapacity)
    {
        return false;
    }
    out.length = static_cast<size_t>(answer.count);
    out.known = answer.written.substr(0, out.length);
    return true;
}

bool matches(const uint8_t* bytes, size_t length, const Expected& expected)
{
    return length == expected.length && std::memcmp(bytes, expected.known.data(), expected.known.size()) == 0;
}

void hostRound(const std::vector<HostAnswer>& answers)
{
    Host& h = host();
    const size_t target = answers.size();
    {
        std::lock_guard<std::mutex> guard(g_hostLock);
        g_readerAnswers.assign(answers.begin(), answers.end());
        // The reader hands a datagram on before it asks the host again: one more empty answer marks the end.
        g_readerAnswers.push_back(HostAnswer{});
        g_readerTaken = 0;
        g_hostChanged.notify_all();
    }
    {
        std::unique_lock<std::mutex> guard(g_hostLock);
        g_hostChanged.wait(guard, [&] { return g_readerTaken >= target + 1; });
    }
    std::vector<Expected> expected;
    for (const HostAnswer& answer : answers)
    {
        Expected e;
        if (deliverable(answer, e))
        {
            expected.push_back(e);
        }
    }
    const std::vector<Delivered> got = h.intake.take();
    if (got.size() != expected.size())
    {
        std::abort();
    }
    for (size_t i = 0; i < got.size(); ++i)
    {
        if (!matches(reinterpret_cast<const uint8_t*>(got[i].bytes.data()), got[i].bytes.size(), expected[i]))
        {
            std::abort();
        }
    }
}

void directReceive(const HostAnswer& answer)
{
    Host& h = host();
    g_directAnswer = answer;
    auto* packet = static_cast<BlobPacket*>(h.packets.allocatePooledObject());
    packet->loadFrom(nullptr, 0);
    const int count = h.direct.recv(packet, 10);
    Expected e;
    if (deliverable(answer, e))
    {
        if (count != static_cast<int>(e.length) || !matches(packet->getBuffer(), packet->getSize(), e))
        {
            std::abort();
        }
    }
    else if (count > 0)
    {
        std::abort();
    }
    packet->release();
}

HostAnswer answerOf(FuzzInput& in)
{
    HostAnswer answer;
    answer.written = in.text(5000);
    const uint8_t how = in.u8();
    switch (how % 4)
    {
    case 0:
        answer.count = static_cast<intptr_t>(answer.written.size());
        break;
    case 1:
        answer.count = static_cast<intptr_t>(in.u16()) - 256; // any count, negative ones too
        break;
    case 2:
        answer.count = static_cast<intptr_t>(AppTransport::kReceiveCapacity) + in.u8();
        break;
    default:
        answer.count = static_cast<intptr_t>(std::min(answer.written.size(), AppTransport::kReceiveCapacity));
        break;
    }
    return answer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    std::vector<std::string> datagrams;
    std::vector<HostAnswer> answers;
    while (!in.empty() && datagrams.size() + answers.size() < 32)
    {
        // The low seven bits pick the operation, the high one is its flag.
        const uint8_t op = in.u8();
        switch ((op & 0x7F) % 3)
        {
        case 0:
            datagrams.push_back(in.text((op & 0x80) != 0 ? 65000 : 5000));
            break;
        case 1:
            answers.push_back(answerOf(in));
            break;
        default:
            directReceive(answerOf(in));
            break;
        }
    }
    if (!datagrams.empty())
    {
        udpRound(datagrams);
    }
    if (!answers.empty())
    {
        hostRound(answers);
    }
    return 0;
}
