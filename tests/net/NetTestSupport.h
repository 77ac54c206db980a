#pragma once

#include "net/IPacketReceiver.h"
#include "runtime/BufferPool.h"
#include "runtime/ProcessUtils.h"
#include "support/LoopbackPorts.h"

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
