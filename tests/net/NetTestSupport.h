#pragma once

#include "net/IPacketReceiver.h"
#include "runtime/BufferPool.h"
#include "runtime/ProcessUtils.h"

#include <atomic>
#include <cstdint>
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

    std::vector<Datagram> datagrams() const
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        return m_datagrams;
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
    std::atomic<bool> refuseNext{false};
    std::atomic<uint64_t> lastContext{0};

private:
    mutable std::mutex m_lock;
    std::vector<Datagram> m_datagrams;
    std::vector<uint64_t> m_failTimesMs;
};

// A port that was free a moment ago on the loopback address of the family.
inline int freeUdpPort(int family)
{
    const int fd = ::socket(family, SOCK_DGRAM, 0);
    sockaddr_storage local{};
    socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    local.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET)
    {
        reinterpret_cast<sockaddr_in&>(local).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    else
    {
        reinterpret_cast<sockaddr_in6&>(local).sin6_addr = in6addr_loopback;
    }
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
    {
        port = ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
    }
    if (fd >= 0)
    {
        ::close(fd);
    }
    return port;
}
