#pragma once

#include "config/TxPriority.h"

#include <cstddef>
#include <cstdint>
#include <string>

class IPacketReceiver;
class IPooledPacket;
class ReferencedBuffer;

// One datagram transport, driven by its owner and reporting to an IPacketReceiver. The base stores
// the settings; implementations read them when they start and whenever they rebuild their sockets.
// Setters, start and stop come from the owner's one thread, and nobody changes a setting while the
// connection runs; enqueue and isQueueEmpty may come from any thread.
class IDatagramSocketConnection
{
public:
    // What the send queue carries: 0 pooled packets (the connection takes the caller's packet), any
    // other value ReferencedBuffers (the connection adds a reference of its own).
    enum PacketType_t : int
    {
        ptPooledPacket = 0,
        ptReferencedBuffer = 1
    };

    static constexpr size_t kMaxLogTagLength = 255;

    IDatagramSocketConnection(const char* name, PacketType_t packetType, IPacketReceiver* receiver, uint64_t context);
    IDatagramSocketConnection(const IDatagramSocketConnection&) = delete;
    IDatagramSocketConnection& operator=(const IDatagramSocketConnection&) = delete;
    virtual ~IDatagramSocketConnection();

    // Texts are copied; null reads as empty.
    virtual void setInterfaceName(const char* name);
    virtual void setRxAddress(const char* address);
    virtual void setRxPort(int port);
    virtual void setTxAddress(const char* address);
    virtual void setTxPort(int port);
    virtual void setTxPriority(ConfigurationObjects::TxPriority_t priority);
    virtual void setTxTtl(int ttl);
    virtual void setMulticastRejoinSecs(int seconds);
    // Leading bytes of a queued ReferencedBuffer that are not sent.
    virtual void setReferencedBufferTxOffset(size_t offset);

    virtual void setInternalId(int16_t id);
    virtual int16_t getInternalId() const;
    virtual void setExternalName(const char* name);
    // The text last given to setExternalName; empty until then.
    virtual std::string getInternalName() const;

    // True when running afterwards (also when already running).
    virtual bool start() = 0;
    // Ends operation and waits for the connection's threads; true.
    virtual bool stop() = 0;
    // Use the one that matches the packet type.
    virtual void enqueue(IPooledPacket* packet) = 0;
    virtual void enqueue(ReferencedBuffer* buffer) = 0;
    virtual bool isQueueEmpty() = 0;
    // Pulls one datagram; -1 (none) unless an implementation delivers this way.
    virtual int recv(IPooledPacket* packet, int timeoutMs);
    // "rxAddress:rxPort/txAddress:txPort", ports in decimal.
    virtual std::string getDescriptor();
    // Descriptors, -1 when there are none.
    virtual int getRxSocket();
    virtual int getTxSocket();

    const char* getLogTag() const
    {
        return m_logTag.c_str();
    }
    const std::string& getName() const
    {
        return m_name;
    }

protected:
    // Rebuilds the log tag from the prefix ("udp.") and the name.
    void setLogTagPrefix(const char* prefix);

    std::string m_logTag;
    int16_t m_internalId = 0;
    std::string m_externalName;
    std::string m_name;
    const PacketType_t m_packetType;
    IPacketReceiver* const m_receiver;
    const uint64_t m_context;
    std::string m_interfaceName;
    std::string m_rxAddress;
    int m_rxPort = -1;
    std::string m_txAddress;
    int m_txPort = -1;
    ConfigurationObjects::TxPriority_t m_txPriority = ConfigurationObjects::priVoice;
    int m_txTtl = -1;
    int m_multicastRejoinSecs = 10;
    size_t m_referencedBufferTxOffset = 0;
};
