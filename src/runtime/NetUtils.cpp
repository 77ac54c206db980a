/*
 * Wraps the socket and address calls of the system: listing interfaces, classifying and printing
 * addresses, building socket addresses, setting socket options and resolving names. Interface
 * lookups all go through getNics and filter its list. makeIpDestination turns a numeric address
 * straight into a socket address and sends other names through resolveHostName, which polls an
 * AsyncAddressResolver. That resolver runs getaddrinfo on a detached thread and is shared by
 * reference count, so a caller can stop waiting while the lookup goes on. Failures come back as
 * return values, and some are also logged.
 */
#include "runtime/NetUtils.h"

#include "runtime/ILogger.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {
const char* const kIpTag = "IP";
const char* const kQosTag = "QOS";
const char* const kTtlTag = "TTL";

struct PrefixName
{
    const char* prefix;
    const char* friendlyName;
};

// Longer prefixes come before the shorter ones they begin with; the first match wins.
const PrefixName kInterfacePrefixes[] = {
    {"rmnet_data", "Bridge"},
    {"rmnet_ipa", "rmnet_ipa"},
    {"bridge", "Bridge"},
    {"ip_vti", "ip_vti"},
    {"ip6tnl", "ip6tnl"},
    {"vmnet", "Virtual Net"},
    {"dummy", "Dummy Interface"},
    {"rmnet", "Cellular/USB"},
    {"swlan", "Secure Wireless LAN"},
    {"wlan", "Wi-Fi"},
    {"plip", "PLIP"},
    {"awdl", "AirDrop"},
    {"utun", "PLIP"},
    {"epdg", "ePDG"},
    {"p2p", "Peer-to-Peer"},
    {"ppp", "PPP"},
    {"eth", "Ethernet"},
    {"ens", "Ethernet"},
    {"tun", "Tunnel"},
    {"stf", "Six-to-Four"},
    {"gif", "Generic Tunnel"},
    {"EHC", "Enhanced Host Controller"},
    {"XHC", "Extended Host Controller"},
    {"lo", "Local Loopback"},
    {"en", "Ethernet"},
    {"tr", "Token Ring"},
    {"sl", "SLIP"},
    {"ax", "AX.25"},
    {"fw", "Firewire"},
    {"zt", "ZeroTier One"},
};

// Indexed by the numeric value of TxPriority_t; setSocketTransmitPriority tests the index before
// it reads the table.
const int kTosByPriority[] = {0, 152, 184};

constexpr int kResolvePollMs = 10;
// 250 pauses of 10 ms make the limit of 2.5 s on the wait for a name.
constexpr int kResolveMaxPolls = 250;

// Copies text into a fixed field, cut to fit and always terminated.
template <size_t N> void copyField(char (&field)[N], const char* text)
{
    const char* source = text != nullptr ? text : "";
    // strnlen stops at N - 1, which leaves room for the terminator: a field of 4 turns "wlan0"
    // into "wla". Null text gives an empty field.
    const size_t length = strnlen(source, N - 1);
    std::memcpy(field, source, length);
    field[length] = '\0';
}

// Closes a descriptor when it leaves scope.
class ScopedFd
{
public:
    explicit ScopedFd(int fd) : m_fd(fd)
    {}
    ~ScopedFd()
    {
        // A failed socket call leaves a negative descriptor here, and there is nothing to close
        // then.
        if (m_fd >= 0)
        {
            ::close(m_fd);
        }
    }
    // A copy would close the same descriptor a second time.
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const
    {
        return m_fd;
    }

private:
    int m_fd;
};

// Length of the socket's local address, or 0 when it cannot be read.
socklen_t localAddressLength(int socket)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        return 0;
    }
    return length;
}

// A failure is only logged and not reported to the caller; the rc in the message is errno, not the
// result of setsockopt.
void setIntOption(int socket, int level, int name, int value, const char* label, const char* what)
{
    if (::setsockopt(socket, level, name, &value, sizeof(value)) == 0)
    {
        Log::d(kQosTag, "[%s] set %s to %d", label, what, value);
    }
    else
    {
        Log::w(kQosTag, "[%s] setting %s to %d failed with error, rc=%d", label, what, value, errno);
    }
}
} // namespace

namespace Utils {
// Swaps the known prefix for its readable name and keeps the rest after a space: "wlan0" becomes
// "Wi-Fi 0", while a bare "lo" becomes "Local Loopback". Null and unknown names give an empty
// string.
std::string friendlyNameForInterface(const char* interfaceName)
{
    if (interfaceName == nullptr)
    {
        return std::string();
    }
    for (const PrefixName& row : kInterfacePrefixes)
    {
        const size_t prefixLength = std::strlen(row.prefix);
        if (std::strncmp(interfaceName, row.prefix, prefixLength) != 0)
        {
            continue;
        }
        const char* rest = interfaceName + prefixLength;
        if (*rest == '\0')
        {
            return row.friendlyName;
        }
        return std::string(row.friendlyName) + " " + rest;
    }
    return std::string();
}

// The system lists an interface once per address, so the same name can appear in several entries
// with different families. A failed query gives an empty list, which callers cannot tell from a
// machine without interfaces.
std::vector<NetworkInterfaceInfo> getNics()
{
    std::vector<NetworkInterfaceInfo> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
    {
        return result;
    }
    // Frees the list on every way out, also when growing the vector throws.
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);

    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        if (entry->ifa_name == nullptr)
        {
            continue;
        }
        NetworkInterfaceInfo info;
        copyField(info.name, entry->ifa_name);
        const unsigned flags = entry->ifa_flags;
        // Up means switched on by the administrator and running means operational, such as a cable
        // being plugged in; both are needed to count as available.
        info.available = (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
        info.isLoopback = (flags & IFF_LOOPBACK) != 0;
        info.supportsMulticast = (flags & IFF_MULTICAST) != 0;
        // An entry may come without an address; family 0 then keeps it from matching a search for
        // IPv4 or IPv6.
        info.family = entry->ifa_addr != nullptr ? entry->ifa_addr->sa_family : 0;
        if (info.family == AF_INET || info.family == AF_INET6)
        {
            char host[NI_MAXHOST] = {};
            const socklen_t length = info.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            // NI_NUMERICHOST keeps this to formatting, with no name server asked. For a link-local
            // IPv6 address the text can carry a scope suffix such as %eth0.
            if (::getnameinfo(entry->ifa_addr, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) == 0)
            {
                copyField(info.address, host);
            }
        }
        result.push_back(info);
    }

    for (NetworkInterfaceInfo& info : result)
    {
        copyField(info.friendlyName, friendlyNameForInterface(info.name).c_str());
    }
    return result;
}

// Takes the first match in the order the system lists them, with no ranking among several. out is
// written only when the result is true.
bool getFirstViableNic(NetworkInterfaceInfo& out, int family)
{
    for (const NetworkInterfaceInfo& info : getNics())
    {
        if (info.family == family && info.available && !info.isLoopback && info.supportsMulticast)
        {
            out = info;
            return true;
        }
    }
    return false;
}

bool getNicByName(const char* name, int family, NetworkInterfaceInfo& out)
{
    if (name == nullptr)
    {
        return false;
    }
    for (const NetworkInterfaceInfo& info : getNics())
    {
        if (info.family == family && std::strcmp(info.name, name) == 0)
        {
            out = info;
            return true;
        }
    }
    return false;
}

// Accepts the system name as well as the friendly one, so "wlan0" and "Wi-Fi 0" find the same
// interface. address is left unchanged when nothing fits.
bool getFirstIpForNicByName(const char* name, int family, std::string& address)
{
    if (name == nullptr)
    {
        return false;
    }
    for (const NetworkInterfaceInfo& info : getNics())
    {
        if (info.family != family || info.address[0] == '\0')
        {
            continue;
        }
        if (std::strcmp(info.name, name) != 0 && std::strcmp(info.friendlyName, name) != 0)
        {
            continue;
        }
        // Link-local IPv6 addresses work only together with a scope, which the returned text is
        // not meant to need, so the search goes on to the interface's next address. The comparison
        // ignores case because addresses are usually printed in lower case.
        if (family == AF_INET6 && ::strncasecmp(info.address, "FE80:", 5) == 0)
        {
            continue;
        }
        address = info.address;
        return true;
    }
    return false;
}

// Finds out by trying: it binds a throwaway datagram socket to an address of the interface, or to
// loopback when no name is given. A family that is switched off fails at the socket call or at the
// bind.
bool isIpFamilyAvailableOnInterface(int family, const char* name)
{
    std::string address;
    if (name != nullptr && name[0] != '\0')
    {
        if (!getFirstIpForNicByName(name, family, address))
        {
            return false;
        }
    }
    else
    {
        address = family == AF_INET ? "127.0.0.1" : "::1";
    }

    const ScopedFd socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0)
    {
        return false;
    }
    sockaddr_storage local{};
    // Port 0 lets the system pick a free port, so the test does not collide with a port in use.
    const int length = makeIpDestination(family, address.c_str(), 0, &local, 0);
    if (length < 0)
    {
        return false;
    }
    return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), static_cast<socklen_t>(length)) == 0;
}

std::string getHostName()
{
    // The buffer starts zeroed and its last byte is not offered to gethostname, so the name is
    // terminated even if the call cuts it.
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0)
    {
        return std::string();
    }
    return name;
}

// The -1 for text that is no numeric address, null included, is what sends makeIpDestination to
// the resolver.
int ipAddressFamily(const char* text)
{
    if (isIpv4Address(text))
    {
        return AF_INET;
    }
    if (isIpv6Address(text))
    {
        return AF_INET6;
    }
    return -1;
}

// inet_pton wants all four decimal parts, so "127.1" is refused although some older parsers take
// it.
bool isIpv4Address(const char* text)
{
    in_addr address{};
    return text != nullptr && ::inet_pton(AF_INET, text, &address) == 1;
}

// Text with a scope suffix, such as "fe80::1%eth0", does not pass, because inet_pton takes the
// bare address only.
bool isIpv6Address(const char* text)
{
    in6_addr address{};
    return text != nullptr && ::inet_pton(AF_INET6, text, &address) == 1;
}

bool isIpAddress(const char* text)
{
    return isIpv4Address(text) || isIpv6Address(text);
}

int ipCastType(const char* text)
{
    if (text == nullptr)
    {
        return 0;
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, text, &v4) == 1)
    {
        // s_addr is in network byte order, so its first byte in memory is the first part of the
        // dotted text on any processor. Multicast covers 224 to 239.
        const uint8_t first = reinterpret_cast<const uint8_t*>(&v4.s_addr)[0];
        return first >= 224 && first <= 239 ? 2 : 1;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text, &v6) == 1)
    {
        return v6.s6_addr[0] == 0xFF ? 4 : 3;
    }
    return 0;
}

// The result is a string literal, so the caller must not free it; other families give null.
const char* localHostIp(int family)
{
    if (family == AF_INET)
    {
        return "127.0.0.1";
    }
    if (family == AF_INET6)
    {
        return "::1";
    }
    return nullptr;
}

std::string describeAddressAndPort(const sockaddr_storage* address)
{
    if (address == nullptr)
    {
        return std::string();
    }
    char host[INET6_ADDRSTRLEN] = {};
    // The longest IPv6 text has 45 characters; with the dot, five port digits and the terminator
    // that makes 52, which fits.
    char text[62] = {};
    if (address->ss_family == AF_INET)
    {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof(host));
        std::snprintf(text, sizeof(text), "%s:%d", host, ntohs(v4->sin_port));
    }
    else
    {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof(host));
        std::snprintf(text, sizeof(text), "%s.%d", host, ntohs(v6->sin6_port));
    }
    return text;
}

// Gives an empty string for a socket that is not connected, since getpeername fails there.
std::string getSocketPeerAddressAndPort(int socket)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
    {
        return std::string();
    }
    return describeAddressAndPort(&peer);
}

// Works from the length of the local address, 16 bytes for IPv4 and 28 for IPv6; 0 stands for an
// unreadable address or another length.
int getSocketFamily(int socket)
{
    const socklen_t length = localAddressLength(socket);
    if (length == sizeof(sockaddr_in))
    {
        return AF_INET;
    }
    if (length == sizeof(sockaddr_in6))
    {
        return AF_INET6;
    }
    return 0;
}

namespace {
// Resolves the name in the background for at most about 2.5 s; on success text becomes the numeric
// address of the first result of the preferred family (or the first IPv4/IPv6 one) and family its family.
void resolveHostName(std::string& text, int& family, int preferredFamily)
{
    AsyncAddressResolver* resolver = nullptr;
    try
    {
        // The resolver stores its results in the order of this list, so without a preferred family
        // an IPv4 address is taken before an IPv6 one.
        resolver = new AsyncAddressResolver(text.c_str(), {AF_INET, AF_INET6});
    }
    catch (...)
    {
        return;
    }
    try
    {
        // If no thread could be started there is nothing to wait for, and text and family stay as
        // they were, just as after a timeout.
        if (resolver->start())
        {
            std::vector<sockaddr_storage> addresses;
            for (int polls = 0;; ++polls)
            {
                const int state = resolver->snapshot(addresses);
                if (state == AsyncAddressResolver::sFinished)
                {
                    for (const sockaddr_storage& candidate : addresses)
                    {
                        // A preferred family of 0 means that either one will do.
                        const bool wanted = preferredFamily != 0
                                                ? candidate.ss_family == preferredFamily
                                                : (candidate.ss_family == AF_INET || candidate.ss_family == AF_INET6);
                        if (!wanted)
                        {
                            continue;
                        }
                        char numeric[INET6_ADDRSTRLEN] = {};
                        const void* raw =
                            candidate.ss_family == AF_INET
                                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&candidate)->sin_addr)
                                : static_cast<const void*>(
                                      &reinterpret_cast<const sockaddr_in6*>(&candidate)->sin6_addr);
                        // The address goes back as text because makeIpDestination parses text for
                        // both numeric hosts and resolved names.
                        if (::inet_ntop(candidate.ss_family, raw, numeric, sizeof(numeric)) != nullptr)
                        {
                            text = numeric;
                            family = candidate.ss_family;
                        }
                        // Only the first wanted candidate is tried, whether or not it could be
                        // formatted.
                        break;
                    }
                    break;
                }
                // Either the lookup ended without an address or the time is up. The limit is
                // tested after the snapshot, so a result that arrives during the last pause is
                // still picked up.
                if (state == AsyncAddressResolver::sNoAddress || polls >= kResolveMaxPolls)
                {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(kResolvePollMs));
            }
        }
    }
    catch (...)
    {
        // Out of memory while copying the results: the name counts as unresolved.
    }
    // A thread still resolving keeps the resolver alive through its own reference.
    resolver->releaseRef();
}
} // namespace

int makeIpDestination(const char* host, int port, void* out, int preferredFamily)
{
    return makeIpDestination(ipAddressFamily(host), host, port, out, preferredFamily);
}

// Returns the size of the socket address written to out, ready to be passed on as its length, or
// -1. out needs room for a sockaddr_in6, as the family may be known only after resolving.
// preferredFamily matters only when a name has to be resolved.
int makeIpDestination(int family, const char* host, int port, void* out, int preferredFamily)
{
    if (out == nullptr)
    {
        return -1;
    }
    std::string text;
    // Assigning the text may allocate, and running out of memory is reported as -1 instead of
    // being thrown at the caller.
    try
    {
        text = host != nullptr ? host : "";
    }
    catch (...)
    {
        return -1;
    }
    // Cutting a long name would resolve some other host; refuse it instead.
    if (text.size() > kMaxHostNameLength)
    {
        Log::e(kIpTag, "host name of %zu characters is too long to resolve", text.size());
        return -1;
    }
    // A known family skips the lookup, so numeric addresses never wait. Resolving can hold the
    // calling thread for the full time limit.
    if (!text.empty() && family != AF_INET && family != AF_INET6)
    {
        resolveHostName(text, family, preferredFamily);
    }

    // Socket addresses hold the port in network byte order; 80 is stored as the bytes 0 and 80.
    const auto networkPort = htons(static_cast<uint16_t>(port));
    if (family == AF_INET6)
    {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = networkPort;
        ::inet_pton(AF_INET6, text.c_str(), &address.sin6_addr);
        // Copying bytes puts no alignment demand on out, which may point into a plain byte buffer.
        std::memcpy(out, &address, sizeof(address));
        return static_cast<int>(sizeof(address));
    }
    if (family == AF_INET)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = networkPort;
        ::inet_pton(AF_INET, text.c_str(), &address.sin_addr);
        std::memcpy(out, &address, sizeof(address));
        return static_cast<int>(sizeof(address));
    }
    Log::e(kIpTag, "failed to resolve address '%s'", text.c_str());
    return -1;
}

// Works like recvfrom but also tells which local address the datagram was sent to, which matters
// on a socket bound to all addresses. source receives a whole sockaddr_storage, so it needs that
// much room, while destination gets a sockaddr_in or sockaddr_in6. Both may be null.
ssize_t recvfromex(int socket, void* buffer, size_t length, int flags, uint8_t* source, uint8_t* destination)
{
    sockaddr_storage name{};
    // The CMSG macros read headers in place, so the buffer has to be aligned for cmsghdr.
    alignas(cmsghdr) unsigned char control[1024];
    iovec part{buffer, length};
    msghdr message{};
    message.msg_name = &name;
    message.msg_namelen = sizeof(name);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);

    const ssize_t received = ::recvmsg(socket, &message, flags);
    // An empty datagram is still a datagram with a sender.
    if (received < 0)
    {
        return received;
    }
    if (source != nullptr)
    {
        std::memcpy(source, &name, sizeof(name));
    }
    if (destination == nullptr)
    {
        return received;
    }

    // The system attaches packet information only if the matching socket option was switched on
    // beforehand. Without it the loop finds nothing and destination keeps its old content.
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry))
    {
        if (entry->cmsg_level == IPPROTO_IP && entry->cmsg_type == IP_PKTINFO &&
            entry->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo)))
        {
            in_pktinfo info{};
            // The data is copied out because its place in the control buffer need not be aligned
            // for the structure.
            std::memcpy(&info, CMSG_DATA(entry), sizeof(info));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            // This is the destination from the packet's header. Packet information carries no
            // port, so the port in destination stays 0.
            address.sin_addr = info.ipi_addr;
            std::memcpy(destination, &address, sizeof(address));
            break;
        }
        // IPV6_2292PKTINFO is the type used by the older form of the option; both carry the same
        // structure.
        if (entry->cmsg_level == IPPROTO_IPV6 &&
            (entry->cmsg_type == IPV6_PKTINFO || entry->cmsg_type == IPV6_2292PKTINFO) &&
            entry->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo)))
        {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(entry), sizeof(info));
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = info.ipi6_addr;
            std::memcpy(destination, &address, sizeof(address));
            break;
        }
    }
    return received;
}

// Marks outgoing packets with a class taken from the priority. Failed options are logged by
// setIntOption and the result is 0 regardless; the three unnamed sizes are not used.
int setSocketTransmitPriority(int socket, ConfigurationObjects::TxPriority_t priority, size_t, size_t, size_t)
{
    const bool isIpv4 = localAddressLength(socket) == sizeof(sockaddr_in);
    const uint32_t index = static_cast<uint32_t>(priority);
    // The cast to unsigned makes a negative priority a large index, so values outside the table on
    // either side end up at 184.
    const int tos = index <= 2 ? kTosByPriority[index] : 184;

    if (isIpv4)
    {
        setIntOption(socket, IPPROTO_IP, IP_TOS, tos, "IP_TOS", "ip tos");
    }
    else
    {
        setIntOption(socket, IPPROTO_IPV6, IPV6_TCLASS, tos, "IPV6_TCLASS", "ip tos");
        // A switch, not a class: on when a class is set, so received classes can be read back.
        setIntOption(socket, IPPROTO_IPV6, IPV6_RECVTCLASS, tos != 0 ? 1 : 0, "IPV6_RECVTCLASS", "receive tclass");
    }

    if (index > 0)
    {
        // The type serves only the log line: priority 1 shows 2, priority 2 shows 3 and higher
        // ones show 4.
        const int serviceType = index == 1 ? 2 : (index == 2 ? 3 : 4);
        // Linux has no network service type; its queueing priority already follows the type of service.
        Log::d(kQosTag, "[SO_NET_SERVICE_TYPE] networking priority type %d not available on this platform",
               serviceType);
    }
    return 0;
}

// A ttl of 0 or less means "keep the system default" and counts as success. A socket that is
// neither IPv4 nor IPv6, or whose address cannot be read, gives -1.
int setSocketTransmitTtl(int socket, int ttl)
{
    if (ttl <= 0)
    {
        return 0;
    }
    const socklen_t length = localAddressLength(socket);
    if (length == sizeof(sockaddr_in))
    {
        const int rc = ::setsockopt(socket, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
        if (rc != 0)
        {
            Log::w(kTtlTag, "[IP_TTL] setting socket ttl to %d failed with error, rc=%d", ttl, errno);
            return rc;
        }
        Log::d(kTtlTag, "[IP_TTL] set socket priority to %d", ttl);
        return 0;
    }
    if (length == sizeof(sockaddr_in6))
    {
        // IP_TTL on an IPv6 socket reaches only IPv4-mapped traffic; IPv6 unicast takes the hop limit.
        const int rc = ::setsockopt(socket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof(ttl));
        if (rc != 0)
        {
            Log::w(kTtlTag, "[IPV6_UNICAST_HOPS] setting socket hop limit to %d failed with error, rc=%d", ttl, errno);
            return rc;
        }
        Log::d(kTtlTag, "[IPV6_UNICAST_HOPS] set socket hop limit to %d", ttl);
        return 0;
    }
    return -1;
}

// Has to run before bind to have an effect on it. Both options must succeed for true; if the
// second fails, the first stays set.
bool setSocketReuseAddr(int socket, bool enable)
{
    const int value = enable ? 1 : 0;
    if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)) != 0)
    {
        return false;
    }
    return ::setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &value, sizeof(value)) == 0;
}

bool setSocketBlockingEnabled(int socket, bool blocking)
{
    if (socket < 0)
    {
        return false;
    }
    const int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags == -1)
    {
        return false;
    }
    // Only O_NONBLOCK changes. F_SETFL replaces the whole set of status flags, so the others have
    // to be read first and written back.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(socket, F_SETFL, wanted) == 0;
}

// Changes nothing on the socket: whether a broken connection raises SIGPIPE is decided by the
// flags of each send.
void setSigNoPipe(int socket)
{
    Log::d(kIpTag, "no SO_NOSIGPIPE on this platform; socket %d is written with MSG_NOSIGNAL", socket);
}

SocketWrapper::~SocketWrapper()
{
    closeIt();
}

// Forgets the descriptor without closing it, so whoever calls this directly must have closed it or
// passed it on.
void SocketWrapper::reset()
{
    m_socket = -1;
    m_port = 0;
}

// The reset after closing keeps a later call or the destructor from closing the same number again,
// which the system may have given to another file by then.
void SocketWrapper::closeIt()
{
    if (isValid())
    {
        ::close(m_socket);
    }
    reset();
}

// shutdown ends the connection in both directions even if another descriptor still refers to the
// socket, whereas close alone only drops this one.
void SocketWrapper::closeTcp()
{
    if (isValid())
    {
        ::shutdown(m_socket, SHUT_RDWR);
        ::close(m_socket);
    }
    reset();
}

uint16_t SocketWrapper::getPort()
{
    // A port of 0 means not known yet. An unbound socket reports 0 too, so the system is asked
    // again on the next call until a real port is there.
    if (m_port != 0)
    {
        return m_port;
    }
    // Both families keep the port at the same place, so the IPv4 view reads it for either.
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    {
        // The field is taken over without conversion, so the value is in network byte order.
        m_port = reinterpret_cast<const sockaddr_in*>(&address)->sin_port;
    }
    return m_port;
}
} // namespace Utils

AsyncAddressResolver::AsyncAddressResolver(const char* host, const std::vector<int>& families)
    : m_host(host != nullptr ? host : ""), m_families(families)
{}

AsyncAddressResolver::~AsyncAddressResolver() = default;

// Relaxed order will do, since whoever adds a reference already holds one that keeps the object
// alive.
void AsyncAddressResolver::addRef()
{
    m_refCount.fetch_add(1, std::memory_order_relaxed);
}

void AsyncAddressResolver::releaseRef()
{
    // fetch_sub returns the count before the decrement, so 1 marks the last holder. The acquire
    // and release order makes the other holders' writes visible to the one that deletes.
    if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
    {
        delete this;
    }
}

bool AsyncAddressResolver::start()
{
    // The thread's reference is taken before the thread exists, because it may finish and release
    // it before this function returns.
    addRef();
    try
    {
        m_thread = std::thread(&AsyncAddressResolver::resolverThread, this);
        // getaddrinfo cannot be interrupted, so nobody joins the thread. Detaching also matters
        // for the destructor: destroying a std::thread that is still joinable ends the program.
        m_thread.detach();
        return true;
    }
    catch (...)
    {
        // No thread: give its reference back.
        releaseRef();
        return false;
    }
}

int AsyncAddressResolver::state() const
{
    const std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_state;
}

// State and addresses are read under one lock, so they belong together. The caller's vector is
// replaced only once the lookup has finished with results; in other states it stays untouched.
int AsyncAddressResolver::snapshot(std::vector<sockaddr_storage>& addresses) const
{
    const std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_state == sFinished)
    {
        addresses = m_addresses;
    }
    return m_state;
}

// Body of the detached thread. It owns the reference taken in start and must give it back on every
// path, so whatever is thrown while resolving is caught before the end.
void AsyncAddressResolver::resolverThread(AsyncAddressResolver* resolver)
{
    if (resolver == nullptr)
    {
        return;
    }
    size_t stored = 0;
    try
    {
        addrinfo hints{};
        hints.ai_flags = AI_PASSIVE;
        hints.ai_family = AF_UNSPEC;
        // Naming one socket type keeps getaddrinfo from listing each address again for the other
        // types.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* results = nullptr;
        if (::getaddrinfo(resolver->m_host.c_str(), nullptr, &hints, &results) == 0)
        {
            const std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(results, ::freeaddrinfo);
            // The outer loop runs over the requested families, so results are grouped in the order
            // the creator listed them and keep the system's order within a family.
            for (const int family : resolver->m_families)
            {
                for (const addrinfo* result = results; result != nullptr; result = result->ai_next)
                {
                    if (result->ai_family != family || result->ai_addr == nullptr)
                    {
                        continue;
                    }
                    const size_t wanted = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
                    sockaddr_storage address{};
                    // The smallest of the three sizes keeps the copy within both the source and
                    // the target; the rest of the storage stays zero.
                    std::memcpy(&address, result->ai_addr,
                                std::min<size_t>({wanted, static_cast<size_t>(result->ai_addrlen), sizeof(address)}));
                    const std::lock_guard<std::recursive_mutex> lock(resolver->m_lock);
                    resolver->m_addresses.push_back(address);
                    ++stored;
                }
            }
        }
    }
    catch (...)
    {
        // Out of memory while storing: report what was stored so far.
    }
    {
        // The state is set last, after all addresses are stored, so a snapshot that sees sFinished
        // gets the complete list. The lock has its own block so that it is released before the
        // reference is.
        const std::lock_guard<std::recursive_mutex> lock(resolver->m_lock);
        resolver->m_state = stored > 0 ? sFinished : sNoAddress;
    }
    // This may delete the resolver, so nothing may touch it afterwards.
    resolver->releaseRef();
}
