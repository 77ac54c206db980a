#pragma once

#include "config/TxPriority.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <thread>
#include <vector>

// Network interfaces, address parsing and formatting, destination building and socket options.
// Every function is stateless and may be called from any thread; failures come back as an empty
// text, false, 0 or -1, never as an exception.
namespace Utils {
// One address entry of one interface; an interface with several addresses gives several records.
struct NetworkInterfaceInfo
{
    char name[256] = {};
    char friendlyName[256] = {};
    char description[256] = {};
    // AF_INET, AF_INET6, another family (link layer) or 0 when the entry has no address.
    int family = 0;
    // Numeric address text for AF_INET and AF_INET6 entries, else empty.
    char address[128] = {};
    // Up and running.
    bool available = false;
    bool isLoopback = false;
    bool supportsMulticast = false;
    char hardwareAddress[128] = {};
};

// The friendly name of an interface name from the prefix table ("en0" gives "Ethernet 0"); empty
// when no prefix matches.
std::string friendlyNameForInterface(const char* interfaceName);

// Every interface address entry the system reports, in the system's order; a fresh list per call.
std::vector<NetworkInterfaceInfo> getNics();
// The first entry of the family that is up, not loopback and multicast-capable.
bool getFirstViableNic(NetworkInterfaceInfo& out, int family);
// The first entry of the family whose interface name equals name exactly.
bool getNicByName(const char* name, int family, NetworkInterfaceInfo& out);
// The first non-empty address of the family on the interface named (or friendly-named) name;
// IPv6 link-local addresses are never returned.
bool getFirstIpForNicByName(const char* name, int family, std::string& address);
// Whether a datagram socket of the family binds on the interface's address (or on loopback
// when name is null or empty).
bool isIpFamilyAvailableOnInterface(int family, const char* name);
std::string getHostName();

// AF_INET or AF_INET6 for a numeric address, else -1.
int ipAddressFamily(const char* text);
bool isIpv4Address(const char* text);
bool isIpv6Address(const char* text);
bool isIpAddress(const char* text);
// 0 not an address, 1 IPv4 unicast, 2 IPv4 multicast, 3 IPv6 unicast, 4 IPv6 multicast.
int ipCastType(const char* text);
// "127.0.0.1" for AF_INET, "::1" for AF_INET6, null for any other family.
const char* localHostIp(int family);
// "address:port" for IPv4, "address.port" for IPv6; at most 61 characters.
std::string describeAddressAndPort(const sockaddr_storage* address);
// The connected peer in the same formats; empty when there is none.
std::string getSocketPeerAddressAndPort(int socket);
// AF_INET or AF_INET6 from the socket's local address; 0 when unknown.
int getSocketFamily(int socket);

// Longest host name handed to the resolver; a longer one is refused rather than cut.
constexpr size_t kMaxHostNameLength = 253;

// Fills out (a sockaddr_storage) with the address and port (network order) and returns its length
// (16 IPv4, 28 IPv6), or -1. A host name is resolved in the background, blocking the caller for
// at most about 2.5 s; preferredFamily 0 takes the first IPv4 or IPv6 result. The first form takes
// the family from the text; the second uses the one given (a text inet_pton cannot read as that
// family gives the all-zero address).
int makeIpDestination(const char* host, int port, void* out, int preferredFamily);
int makeIpDestination(int family, const char* host, int port, void* out, int preferredFamily);

// Receives one datagram. Returns what recvmsg returns; when it is 0 or above, source (when given)
// gets the 128-byte sender address and destination (when given) the packet's destination address
// from the packet-information message, which the owner switches on with IP_PKTINFO or
// IPV6_RECVPKTINFO. Without that message destination is left untouched.
ssize_t recvfromex(int socket, void* buffer, size_t length, int flags, uint8_t* source, uint8_t* destination);

// Type of service (IPv6 traffic class) from the priority; always returns 0, failures are logged.
// The three size arguments are kept for callers and have no effect.
int setSocketTransmitPriority(int socket, ConfigurationObjects::TxPriority_t priority, size_t, size_t, size_t);
// IPv4 TTL, or the IPv6 unicast hop limit on an IPv6 socket; nothing for ttl <= 0. -1 when the
// socket's family is unknown.
int setSocketTransmitTtl(int socket, int ttl);
// SO_REUSEADDR then SO_REUSEPORT; true when both are set.
bool setSocketReuseAddr(int socket, bool enable);
bool setSocketBlockingEnabled(int socket, bool blocking);
// Linux has no per-socket broken-pipe switch: writers pass MSG_NOSIGNAL with every send (and the
// process ignores SIGPIPE). This only notes that at debug level.
void setSigNoPipe(int socket);

// Owns one socket descriptor and caches its local port.
class SocketWrapper
{
public:
    SocketWrapper() = default;
    ~SocketWrapper();
    SocketWrapper(const SocketWrapper&) = delete;
    SocketWrapper& operator=(const SocketWrapper&) = delete;

    // Forgets the descriptor without closing it.
    void reset();
    void closeIt();
    // Shuts both directions down before closing.
    void closeTcp();
    // Takes the descriptor (the cached port stays) and answers it.
    int setSocket(int socket)
    {
        m_socket = socket;
        return m_socket;
    }
    int getSocket() const
    {
        return m_socket;
    }
    // Any non-negative descriptor, 0 included, is a socket.
    bool isValid() const
    {
        return m_socket >= 0;
    }
    // Local port in network byte order, read once it is known; 0 before the socket is bound.
    uint16_t getPort();

private:
    int m_socket = -1;
    uint16_t m_port = 0;
};
} // namespace Utils

// Resolves one host name on a detached thread of its own. Reference counted: the creator holds one
// reference and the thread another, so whichever finishes last deletes it.
class AsyncAddressResolver
{
public:
    enum State : int
    {
        sPending = 0,
        sFinished = 1,
        sNoAddress = 2
    };

    AsyncAddressResolver(const char* host, const std::vector<int>& families);
    AsyncAddressResolver(const AsyncAddressResolver&) = delete;
    AsyncAddressResolver& operator=(const AsyncAddressResolver&) = delete;

    virtual void addRef();
    virtual void releaseRef();

    // The thread body; it owns one reference and releases it when done.
    static void resolverThread(AsyncAddressResolver* resolver);

    // Takes a reference for the thread, starts it and detaches it.
    bool start();

    int state() const;
    // The state, and the addresses once finished.
    int snapshot(std::vector<sockaddr_storage>& addresses) const;

protected:
    virtual ~AsyncAddressResolver();

private:
    std::string m_host;
    std::vector<sockaddr_storage> m_addresses;
    mutable std::recursive_mutex m_lock;
    int m_state = sPending;
    std::thread m_thread;
    std::atomic<int32_t> m_refCount{1};
    std::vector<int> m_families;
};
