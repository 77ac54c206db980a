#pragma once

// A group's relay servers: one entry per server, and the cluster that orders them.

#include "config/ConfigurationObjectBase.h"
#include "config/Document.h"
#include "config/NetworkAddress.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {
// One relay server and how the relay client connects to it. "host" is required: an entry without it fails the read
// of the whole list that holds it.
class Junction : public ConfigurationObjectBase
{
public:
    NetworkAddress host;        // the server's host name or IP address and TCP port
    std::string certificate;    // the client identity presented over TLS: PEM text or a certificate reference
    std::string certificateKey; // its private key: PEM text or a reference
    // On in every entry, read or made in code: an entry never skips checking the server it presents our identity to
    // unless it says so.
    bool verifyPeer = true;
    bool allowSelfSignedCertificate = false;
    std::vector<std::string> caCertificates; // what the server is verified against
    int32_t transactionTimeoutMs = 5000;     // wait for the answer to a tracked request
    bool disableMessageSigning = false;      // carried and compared only
    int32_t connectionTimeoutSecs = 5;       // below 1: the cluster's value applies
    TcpNetworkTxOptions tcpTxOptions;

    // Whether both entries describe the same connection, so that groups may share one relay link. The connection
    // time limit and the socket options take no part; texts are compared as configured, byte for byte, and the CA
    // lists as sets of equal length.
    bool matches(const Junction& other) const;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v(Key("host").required(), self.host);
        v("certificate", self.certificate);
        v("certificateKey", self.certificateKey);
        v("verifyPeer", self.verifyPeer, true);
        v("allowSelfSignedCertificate", self.allowSelfSignedCertificate, false);
        v("caCertificates", self.caCertificates);
        v("transactionTimeoutMs", self.transactionTimeoutMs, 5000);
        v("disableMessageSigning", self.disableMessageSigning, false);
        v("connectionTimeoutSecs", self.connectionTimeoutSecs, 5);
        v("tcpTxOptions", self.tcpTxOptions);
    }
};

// An ordered list of relay servers and the rule by which the relay client moves between them.
class JunctionCluster : public ConfigurationObjectBase
{
public:
    // 0: after the rollover interval move on to the next entry, from the last back to the first; any other value:
    // keep to the current entry. No values are named.
    enum ConnectionStrategy_t : uint32_t
    {
    };

    ConnectionStrategy_t connectionStrategy{};
    std::vector<Junction> junctions;
    int32_t rolloverSecs = 10;         // least stay with one entry; below 1 the relay client uses 10
    int32_t connectionTimeoutSecs = 5; // for entries whose own value is below 1; below 1 here the client uses 5

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("connectionStrategy", self.connectionStrategy);
        v("junctions", self.junctions);
        v("rolloverSecs", self.rolloverSecs, 10);
        v("connectionTimeoutSecs", self.connectionTimeoutSecs, 5);
    }
};
} // namespace ConfigurationObjects
