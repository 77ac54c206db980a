/*
 * Keeps the settings of a datagram connection and gives default answers for the calls an
 * implementation may leave alone. The setters store values unchecked and touch no socket; an
 * implementation judges them when it starts.
 */
#include "net/IDatagramSocketConnection.h"

namespace {
// Building a std::string from a null pointer is undefined, so null is turned into an empty text
// first.
std::string textOrEmpty(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}
} // namespace

// A null or empty name becomes "?", which gives the tag "dgs.?". A derived constructor may call
// setLogTagPrefix again to put its own prefix there.
IDatagramSocketConnection::IDatagramSocketConnection(const char* name, PacketType_t packetType,
                                                     IPacketReceiver* receiver, uint64_t context)
    : m_name(name != nullptr && name[0] != '\0' ? name : "?"), m_packetType(packetType), m_receiver(receiver),
      m_context(context)
{
    setLogTagPrefix("dgs.");
}

IDatagramSocketConnection::~IDatagramSocketConnection() = default;

// Builds from m_name each time, so a new prefix replaces the old one instead of adding to it. A
// pointer from getLogTag must not be kept across this call.
void IDatagramSocketConnection::setLogTagPrefix(const char* prefix)
{
    m_logTag = textOrEmpty(prefix) + m_name;
    if (m_logTag.size() > kMaxLogTagLength)
    {
        m_logTag.resize(kMaxLogTagLength);
    }
}

void IDatagramSocketConnection::setInterfaceName(const char* name)
{
    m_interfaceName = textOrEmpty(name);
}

void IDatagramSocketConnection::setRxAddress(const char* address)
{
    m_rxAddress = textOrEmpty(address);
}

void IDatagramSocketConnection::setRxPort(int port)
{
    m_rxPort = port;
}

void IDatagramSocketConnection::setTxAddress(const char* address)
{
    m_txAddress = textOrEmpty(address);
}

void IDatagramSocketConnection::setTxPort(int port)
{
    m_txPort = port;
}

void IDatagramSocketConnection::setTxPriority(ConfigurationObjects::TxPriority_t priority)
{
    m_txPriority = priority;
}

void IDatagramSocketConnection::setTxTtl(int ttl)
{
    m_txTtl = ttl;
}

void IDatagramSocketConnection::setMulticastRejoinSecs(int seconds)
{
    m_multicastRejoinSecs = seconds;
}

void IDatagramSocketConnection::setReferencedBufferTxOffset(size_t offset)
{
    m_referencedBufferTxOffset = offset;
}

void IDatagramSocketConnection::setInternalId(int16_t id)
{
    m_internalId = id;
}

int16_t IDatagramSocketConnection::getInternalId() const
{
    return m_internalId;
}

void IDatagramSocketConnection::setExternalName(const char* name)
{
    m_externalName = textOrEmpty(name);
}

std::string IDatagramSocketConnection::getInternalName() const
{
    return m_externalName;
}

int IDatagramSocketConnection::recv(IPooledPacket*, int)
{
    return -1;
}

// Unset addresses are empty and unset ports are -1, so an unconfigured connection reads ":-1/:-1".
std::string IDatagramSocketConnection::getDescriptor()
{
    return m_rxAddress + ":" + std::to_string(m_rxPort) + "/" + m_txAddress + ":" + std::to_string(m_txPort);
}

int IDatagramSocketConnection::getRxSocket()
{
    return -1;
}

int IDatagramSocketConnection::getTxSocket()
{
    return -1;
}
