#pragma once

#include "net/IPacketReceiver.h"
#include "runtime/BufferPool.h"
#include "runtime/ProcessUtils.h"
#include "support/LoopbackPorts.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// A receiver that copies what arrives and counts connection events; buffers come from its pool.
class RecordingReceiver : public IPacketReceiver
{
public:
    struct Datagram
    {
        std::string bytes;
        std::vector<uint8_t> source;
    };

    void onPacketReceiverConnected(uint64_t) override
    {
        ++connected;
    }
    void onPacketReceiverConnectFailed(uint64_t) override
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_failTimesMs.push_back(Utils::getTickMs());
        ++connectFailed;
    }
    void onPacketReceiverDisconnected(uint64_t) override
    {
        ++disconnected;
    }
    void onPacketReceived(uint64_t context, ReferencedBuffer* buffer) override
    {
        lastContext = context;
        Datagram datagram;
        datagram.bytes.assign(reinterpret_cast<const char*>(buffer->data().data()), buffer->data().length());
        datagram.source.assign(buffer->secondary().data(), buffer->secondary().data() + buffer->secondary().length());
        buffer->__release_a_reference();
        const std::lock_guard<std::mutex> lock(m_lock);
        m_datagrams.push_back(std::move(datagram));
    }
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* data, size_t length) override
    {
        ++allocations;
        if (refuseNext.exchange(false))
        {
            return nullptr;
        }
        return pool.allocate(data, length);
    }
    void onPacketReceiverDatagramTooLong(uint64_t, size_t length) override
    {
        ++tooLong;
        lastTooLongBytes = length;
    }

    std::vector<Datagram> datagrams() const
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        return m_datagrams;
    }
    // The newest datagram alone: a test that checks one after each of thousands does not copy them all.
    Datagram last() const
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        return m_datagrams.empty() ? Datagram() : m_datagrams.back();
    }
    size_t count() const
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        return m_datagrams.size();
    }
    std::vector<uint64_t> failTimesMs() const
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        return m_failTimesMs;
    }

    BufferPool pool;
    std::atomic<int> connected{0};
    std::atomic<int> connectFailed{0};
    std::atomic<int> disconnected{0};
    std::atomic<int> allocations{0};
    std::atomic<int> tooLong{0};
    std::atomic<size_t> lastTooLongBytes{0};
    std::atomic<bool> refuseNext{false};
    std::atomic<uint64_t> lastContext{0};

private:
    mutable std::mutex m_lock;
    std::vector<Datagram> m_datagrams;
    std::vector<uint64_t> m_failTimesMs;
};

// Inside a private network namespace, for a socket that names no port: the kernel hands it one of
// first..last, and every port of that stretch but the last is held by a socket with address and port
// reuse set, as a group's receive socket binds its port. The last port is left for the first socket
// without reuse that asks (a wake-up socket); after that, a socket that names no port either shares a
// held one or gets none.
class HeldPortStretch
{
public:
    HeldPortStretch() = default;
    HeldPortStretch(const HeldPortStretch&) = delete;
    HeldPortStretch& operator=(const HeldPortStretch&) = delete;
    ~HeldPortStretch()
    {
        for (const int fd : m_holders)
        {
            if (fd >= 0)
            {
                ::close(fd);
            }
        }
    }
    bool hold(int first, int last)
    {
        FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "w");
        if (range == nullptr)
        {
            return false;
        }
        const bool written = std::fprintf(range, "%d %d\n", first, last) > 0;
        if (std::fclose(range) != 0 || !written)
        {
            return false;
        }
        m_first = first;
        for (int port = first; port < last; ++port)
        {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            m_holders.push_back(fd);
            if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
                ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0 ||
                ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
            {
                return false;
            }
        }
        return true;
    }
    // Frees one held port.
    void release(int port)
    {
        int& fd = m_holders.at(static_cast<size_t>(port - m_first));
        ::close(fd);
        fd = -1;
    }

private:
    int m_first = 0;
    std::vector<int> m_holders;
};

// Sends bytes on IPv4 loopback from a socket bound to a named port: where the ports handed to sockets
// that name none are used up, a sender must name its own.
inline bool sendFromPort(int fromPort, int toPort, const std::string& bytes)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(static_cast<uint16_t>(fromPort));
    sockaddr_in to = from;
    to.sin_port = htons(static_cast<uint16_t>(toPort));
    const bool sent = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) == 0 &&
                      ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
                          static_cast<ssize_t>(bytes.size());
    if (fd >= 0)
    {
        ::close(fd);
    }
    return sent;
}
