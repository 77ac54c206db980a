#pragma once

#include "config/ConfigurationObjectBase.h"
#include "config/Document.h"
#include "config/TxPriority.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {
// An address text (IPv4, IPv6 or host name) and a port, read under a key of the holder's choosing.
class NetworkAddress : public ConfigurationObjectBase
{
public:
    std::string address;
    int32_t port = 0;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("address", self.address);
        v("port", self.port);
    }
};

// Priority and TTL of a group's sockets ("txOptions"). A priority given as anything but a number reads as priVoice.
class NetworkTxOptions : public ConfigurationObjectBase
{
public:
    TxPriority_t priority = priVoice;
    int32_t ttl = 1;

    void initForDocumenting() override
    {}

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("priority", self.priority);
        v("ttl", self.ttl);
    }
};

// Priority and TTL of a relay server's TCP link ("tcpTxOptions"); -1 leaves the system's TTL.
class TcpNetworkTxOptions : public ConfigurationObjectBase
{
public:
    TxPriority_t priority = priVoice;
    int32_t ttl = -1;

    void initForDocumenting() override
    {}

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("priority", self.priority);
        v("ttl", self.ttl);
    }
};
} // namespace ConfigurationObjects
