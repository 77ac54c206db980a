/*
 * Exercises the network helpers against the real kernel: interface look-up, address parsing and
 * formatting, name resolution, receiving a datagram together with its destination, socket options,
 * and the wrapper that owns a descriptor. Sockets are bound to port 0, and the port the kernel
 * chose is then read back, so no fixed port has to be free. Options are read back with getsockopt
 * or fcntl, beside the helper's own result. Tests that need interfaces, routes or host names of
 * their own run inside a private network, where numbered checks replace the usual assertions and
 * the body ends by returning 0.
 */
#include "runtime/NetUtils.h"

#include "support/CapturingLogger.h"
#include "support/Eventually.h"
#include "support/PrivateNetwork.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {
using Utils::SocketWrapper;

// A UDP socket bound to a loopback address on a free port.
int boundUdpSocket(int family)
{
    const int fd = ::socket(family, SOCK_DGRAM, 0);
    if (fd < 0)
    {
        return -1;
    }
    sockaddr_storage local{};
    // The result is the length of the address that was written, or negative on failure. It must be
    // tested before the cast below, which would turn a negative length into a huge one.
    const int length = Utils::makeIpDestination(family, Utils::localHostIp(family), 0, &local, 0);
    if (length < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), static_cast<socklen_t>(length)) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Asks the kernel for the address a socket is bound to, which is how a test learns the port chosen
// for port 0. The storage starts zeroed, so if the call fails the family and port read as 0.
sockaddr_storage localAddress(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// Reads an integer option straight from the kernel, so a test sees what a helper really set. A
// failed read gives -1.
int intOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof(value);
    if (::getsockopt(fd, level, name, &value, &length) != 0)
    {
        return -1;
    }
    return value;
}

// Waits, with a generous limit, for something to read.
bool waitReadable(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    // The limit is 30 seconds. A timeout gives 0 and an error gives -1, so both count as not
    // readable and the caller can stop before a receive that would block.
    return ::poll(&entry, 1, 30000) == 1;
}

// Gives the address without its port. The buffer starts zeroed, so a family other than the two IP
// ones yields an empty string.
std::string addressText(const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET)
    {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof(text));
    }
    else if (address.ss_family == AF_INET6)
    {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof(text));
    }
    return text;
}

} // namespace

TEST(NetUtils, FriendlyNamesFollowThePrefixTable)
{
    // The rows pin down the matching rules. A more specific prefix wins over a shorter one, so
    // rmnet_data1 is "Bridge 1" while rmnet0 is "Cellular/USB 0". Digits after the prefix follow
    // the friendly name after a space, and a bare prefix such as "en" gets no number. Case
    // matters, as EHC250 and ehc250 show, and a name without a friendly form gives an empty
    // string.
    const struct
    {
        const char* name;
        const char* friendly;
    } cases[] = {
        {"en0", "Ethernet 0"},
        {"en", "Ethernet"},
        {"utun2", "PLIP 2"},
        {"tun3", "Tunnel 3"},
        {"pdp_ip0", ""},
        {"lo", "Local Loopback"},
        {"lo0", "Local Loopback 0"},
        {"rmnet_data1", "Bridge 1"},
        {"rmnet_ipa0", "rmnet_ipa 0"},
        {"rmnet0", "Cellular/USB 0"},
        {"swlan0", "Secure Wireless LAN 0"},
        {"wlan0", "Wi-Fi 0"},
        {"eth0", "Ethernet 0"},
        {"ens33", "Ethernet 33"},
        {"epdg1", "ePDG 1"},
        {"EHC250", "Enhanced Host Controller 250"},
        {"ehc250", ""},
        {"zt", "ZeroTier One"},
        {"", ""},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.friendly, Utils::friendlyNameForInterface(c.name)) << c.name;
    }
    EXPECT_EQ("", Utils::friendlyNameForInterface(nullptr));
}

TEST(NetUtils, LoopbackAppearsInTheInterfaceList)
{
    bool found = false;
    for (const Utils::NetworkInterfaceInfo& info : Utils::getNics())
    {
        // An interface can be listed once for each address, so the family has to be checked along
        // with the name.
        if (std::strcmp(info.name, "lo") == 0 && info.family == AF_INET)
        {
            found = true;
            EXPECT_STREQ("127.0.0.1", info.address);
            EXPECT_STREQ("Local Loopback", info.friendlyName);
            EXPECT_TRUE(info.isLoopback);
            EXPECT_TRUE(info.available);
            EXPECT_STREQ("", info.description);
            EXPECT_STREQ("", info.hardwareAddress);
        }
    }
    // Without this the test would pass with no check made if lo were absent from the list.
    EXPECT_TRUE(found);

    Utils::NetworkInterfaceInfo lo;
    ASSERT_TRUE(Utils::getNicByName("lo", AF_INET, lo));
    EXPECT_STREQ("127.0.0.1", lo.address);
    // This look-up takes the system name alone, while getFirstIpForNicByName below also accepts
    // the friendly one.
    EXPECT_FALSE(Utils::getNicByName("Local Loopback", AF_INET, lo)) << "exact interface names only";
    EXPECT_FALSE(Utils::getNicByName(nullptr, AF_INET, lo));

    std::string address;
    ASSERT_TRUE(Utils::getFirstIpForNicByName("Local Loopback", AF_INET, address)) << "found by friendly name";
    EXPECT_EQ("127.0.0.1", address);
    EXPECT_FALSE(Utils::getFirstIpForNicByName("no-such-interface", AF_INET, address));

    // A null interface name asks about the family on any interface.
    EXPECT_TRUE(Utils::isIpFamilyAvailableOnInterface(AF_INET, nullptr));
    EXPECT_TRUE(Utils::isIpFamilyAvailableOnInterface(AF_INET, "lo"));
    EXPECT_FALSE(Utils::isIpFamilyAvailableOnInterface(AF_INET, "no-such-interface"));
}

// Interfaces made in a private namespace: friendly-name look-up, the first viable interface and the
// link-local rule.
TEST(NetUtils, InterfaceLookupsInPrivateNetwork)
{
    RUN_IN_PRIVATE_NETWORK([]() {
        // Both ends of a veth pair must be up before either has a carrier. The nodad flag skips
        // duplicate address detection, which would otherwise keep the IPv6 address tentative for a
        // while.
        CHILD_CHECK(1, std::system("ip link add eth7 type veth peer name eth8 >/dev/null 2>&1 && "
                                   "ip link set eth7 up multicast on && ip link set eth8 up && "
                                   "ip addr add 198.51.100.7/24 dev eth7 && "
                                   "ip addr add fe80::7/64 dev eth7 nodad") == 0);

        Utils::NetworkInterfaceInfo viable;
        // Polled because the link may take a moment to be reported as running after it is set up.
        // The other end, eth8, has no IPv4 address and so cannot be the answer.
        CHILD_CHECK(2, eventually([&] { return Utils::getFirstViableNic(viable, AF_INET); }));
        CHILD_CHECK(3, std::strcmp(viable.name, "eth7") == 0);
        CHILD_CHECK(4, std::strcmp(viable.friendlyName, "Ethernet 7") == 0);

        std::string address;
        CHILD_CHECK(5, Utils::getFirstIpForNicByName("Ethernet 7", AF_INET, address));
        CHILD_CHECK(6, address == "198.51.100.7");
        // At this point the interface has just fe80::7 for IPv6, and a link-local address does not
        // count as a result. Once 2001:db8::7 is added, the same look-up succeeds and returns that
        // one.
        CHILD_CHECK(7, !Utils::getFirstIpForNicByName("eth7", AF_INET6, address));
        CHILD_CHECK(8, std::system("ip addr add 2001:db8::7/64 dev eth7 nodad") == 0);
        CHILD_CHECK(9, Utils::getFirstIpForNicByName("eth7", AF_INET6, address));
        CHILD_CHECK(10, address == "2001:db8::7");
        CHILD_CHECK(11, Utils::isIpFamilyAvailableOnInterface(AF_INET, "Ethernet 7"));
        return 0;
    });
}

TEST(NetUtils, AddressClassification)
{
    const struct
    {
        const char* text;
        int family;
        int castType;
    } cases[] = {
        {"239.1.2.3", AF_INET, 2},
        {"224.0.0.1", AF_INET, 2},
        {"223.255.255.255", AF_INET, 1},
        {"240.0.0.1", AF_INET, 1},
        {"10.0.0.1", AF_INET, 1},
        {"127.0.0.1", AF_INET, 1},
        {"ff02::1", AF_INET6, 4},
        {"FF0E::1:2", AF_INET6, 4},
        {"fe80::1", AF_INET6, 3},
        {"::1", AF_INET6, 3},
        {"::ffff:239.1.2.3", AF_INET6, 3},
        {"localhost", -1, 0},
        {"1.2.3", -1, 0},
        {"256.1.1.1", -1, 0},
        {"", -1, 0},
        {"127.0.0.1 ", -1, 0},
        {"fe80::1%lo", -1, 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.family, Utils::ipAddressFamily(c.text)) << c.text;
        EXPECT_EQ(c.castType, Utils::ipCastType(c.text)) << c.text;
        // The three predicates are checked against the family column, so they cannot drift apart
        // from ipAddressFamily.
        EXPECT_EQ(c.family == AF_INET, Utils::isIpv4Address(c.text)) << c.text;
        EXPECT_EQ(c.family == AF_INET6, Utils::isIpv6Address(c.text)) << c.text;
        EXPECT_EQ(c.family != -1, Utils::isIpAddress(c.text)) << c.text;
    }
    EXPECT_EQ(-1, Utils::ipAddressFamily(nullptr));
    EXPECT_EQ(0, Utils::ipCastType(nullptr));
    EXPECT_FALSE(Utils::isIpAddress(nullptr));

    EXPECT_STREQ("127.0.0.1", Utils::localHostIp(AF_INET));
    EXPECT_STREQ("::1", Utils::localHostIp(AF_INET6));
    // Unlike the text helpers, this returns a null pointer for other families, so the result must
    // not be used as a string unchecked.
    EXPECT_EQ(nullptr, Utils::localHostIp(AF_UNIX));
}

TEST(NetUtils, AddressFormatting)
{
    // IPv6 puts a dot before the port because "::1:5000" would itself read as an IPv6 address. The
    // row of all f digits is the longest, 39 characters of address, a dot and 5 digits, and its 45
    // characters must come out uncut.
    const struct
    {
        const char* host;
        int port;
        const char* text;
    } cases[] = {
        {"10.0.0.1", 5000, "10.0.0.1:5000"},
        {"::1", 5000, "::1.5000"},
        {"255.255.255.255", 65535, "255.255.255.255:65535"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff.65535"},
        {"0.0.0.0", 0, "0.0.0.0:0"},
    };
    for (const auto& c : cases)
    {
        sockaddr_storage address{};
        ASSERT_GT(Utils::makeIpDestination(c.host, c.port, &address, 0), 0) << c.host;
        EXPECT_EQ(c.text, Utils::describeAddressAndPort(&address));
    }
    EXPECT_EQ("", Utils::describeAddressAndPort(nullptr));
}

TEST(NetUtils, MakeIpDestinationFromLiterals)
{
    CapturedLog log;
    sockaddr_storage out;
    // Filled with a pattern so that a field the helper forgets to write shows up as 0xAB instead
    // of a lucky zero.
    std::memset(&out, 0xAB, sizeof(out));
    // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6, so the result can go straight to
    // bind or sendto as the address length.
    ASSERT_EQ(16, Utils::makeIpDestination("192.0.2.10", 49000, &out, 0));
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(out);
    EXPECT_EQ(AF_INET, v4.sin_family);
    EXPECT_EQ(htons(49000), v4.sin_port);
    EXPECT_EQ("192.0.2.10", addressText(out));
    for (size_t i = 0; i < sizeof(v4.sin_zero); ++i)
    {
        EXPECT_EQ(0, v4.sin_zero[i]);
    }

    std::memset(&out, 0xAB, sizeof(out));
    // The family argument does not overrule a literal: an IPv6 address comes back as IPv6 although
    // AF_INET was passed. For names it does restrict the answer, as the private hosts test shows.
    ASSERT_EQ(28, Utils::makeIpDestination("2001:db8::1", 49001, &out, AF_INET));
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(out);
    EXPECT_EQ(AF_INET6, v6.sin6_family);
    EXPECT_EQ(htons(49001), v6.sin6_port);
    EXPECT_EQ(0u, v6.sin6_flowinfo);
    EXPECT_EQ(0u, v6.sin6_scope_id);
    EXPECT_EQ("2001:db8::1", addressText(out));

    // An explicit family with no host gives the wildcard address, the usual bind target.
    ASSERT_EQ(16, Utils::makeIpDestination(AF_INET, nullptr, 7, &out, 0));
    EXPECT_EQ("0.0.0.0", addressText(out));
    // An empty host means the same as a null one when the family is given.
    ASSERT_EQ(28, Utils::makeIpDestination(AF_INET6, "", 7, &out, 0));
    EXPECT_EQ("::", addressText(out));

    // Checked before the failing calls, to show that literals and wildcards were handled without a
    // resolution error.
    EXPECT_FALSE(log.contains("failed to resolve"));
    // With no explicit family there is nothing to pick a wildcard from, so the same empty host
    // that worked above is now an error.
    EXPECT_EQ(-1, Utils::makeIpDestination("", 7, &out, 0));
    EXPECT_EQ(-1, Utils::makeIpDestination(nullptr, 7, &out, 0));
    EXPECT_TRUE(log.contains("failed to resolve address ''", ILogger::lError));
    EXPECT_EQ(-1, Utils::makeIpDestination("127.0.0.1", 7, nullptr, 0));
}

TEST(NetUtils, MakeIpDestinationResolvesLocalhost)
{
    sockaddr_storage out{};
    // The family is given because localhost often has an IPv6 address as well, and the expected
    // length and text hold for IPv4 alone.
    ASSERT_EQ(16, Utils::makeIpDestination("localhost", 5004, &out, AF_INET));
    EXPECT_EQ("127.0.0.1", addressText(out));
    EXPECT_EQ(htons(5004), reinterpret_cast<const sockaddr_in&>(out).sin_port);
}

TEST(NetUtils, OverlongHostNameIsRefusedNotCut)
{
    CapturedLog log;
    // Begins with a name that resolves, so cutting it would give a wrong answer rather than none.
    const std::string name = "localhost" + std::string(Utils::kMaxHostNameLength, 'a');
    sockaddr_storage out{};
    // The name is nine characters over the limit. Both overloads have to refuse it, since each can
    // be called directly.
    EXPECT_EQ(-1, Utils::makeIpDestination(name.c_str(), 80, &out, 0));
    EXPECT_EQ(-1, Utils::makeIpDestination(AF_INET, name.c_str(), 80, &out, 0));
    EXPECT_TRUE(log.contains("too long", ILogger::lError));
}

// Names from a private hosts file: one that has only an IPv6 address, and long names that share
// their first 47 characters.
TEST(NetUtils, ResolutionFromPrivateHostsFile)
{
    const std::string longName = std::string(47, 'a') + ".long-name.test";
    const std::string cutName = longName.substr(0, 47);
    const std::string hosts = "127.0.0.1 localhost\n"
                              "::1 ip6-localhost ip6-loopback\n"
                              "127.0.0.2 " +
                              longName + "\n127.0.0.3 " + cutName + "\n";
    RUN_IN_PRIVATE_NETWORK(
        [&]() {
            sockaddr_storage out{};
            // A name that has just an IPv6 address must fail when IPv4 is asked for, rather than
            // return an address of the other family. With family 0 or AF_INET6 the same name
            // resolves.
            CHILD_CHECK(1, Utils::makeIpDestination("ip6-localhost", 6000, &out, AF_INET) == -1);
            CHILD_CHECK(2, Utils::makeIpDestination("ip6-localhost", 6000, &out, 0) == 28);
            CHILD_CHECK(3, addressText(out) == "::1");
            CHILD_CHECK(4, Utils::makeIpDestination("ip6-localhost", 6000, &out, AF_INET6) == 28);
            CHILD_CHECK(5, reinterpret_cast<const sockaddr_in6&>(out).sin6_port == htons(6000));
            CHILD_CHECK(6, Utils::makeIpDestination(longName.c_str(), 6001, &out, 0) == 16);
            CHILD_CHECK(7, addressText(out) == "127.0.0.2");
            // The .invalid domain is reserved and never resolves, so this needs no particular name
            // server.
            CHILD_CHECK(8, Utils::makeIpDestination("no-such-name.invalid", 6002, &out, 0) == -1);
            return 0;
        },
        hosts);
}

TEST(NetUtils, RecvfromexReportsLoopbackDestination)
{
    for (const int family : {AF_INET, AF_INET6})
    {
        SocketWrapper receiver;
        SocketWrapper sender;
        receiver.setSocket(boundUdpSocket(family));
        sender.setSocket(boundUdpSocket(family));
        ASSERT_TRUE(receiver.isValid());
        ASSERT_TRUE(sender.isValid());
        // The kernel attaches the destination address to a received datagram when this option is
        // on. It is set before sending, and each family has its own option for it.
        const int on = 1;
        if (family == AF_INET)
        {
            ASSERT_EQ(0, ::setsockopt(receiver.getSocket(), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)));
        }
        else
        {
            ASSERT_EQ(0, ::setsockopt(receiver.getSocket(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on)));
        }

        const sockaddr_storage to = localAddress(receiver.getSocket());
        // sizeof includes the terminator, so 9 bytes travel and the received buffer can be
        // compared as a string.
        const char payload[] = "datagram";
        ASSERT_EQ(static_cast<ssize_t>(sizeof(payload)),
                  ::sendto(sender.getSocket(), payload, sizeof(payload), 0, reinterpret_cast<const sockaddr*>(&to),
                           family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)));
        ASSERT_TRUE(waitReadable(receiver.getSocket()));

        char buffer[64] = {};
        sockaddr_storage source;
        sockaddr_storage destination;
        // The patterns make sure that the addresses and the zero fields checked below were written
        // by the call.
        std::memset(&source, 0xAB, sizeof(source));
        std::memset(&destination, 0xAB, sizeof(destination));
        const ssize_t received =
            Utils::recvfromex(receiver.getSocket(), buffer, sizeof(buffer), 0, reinterpret_cast<uint8_t*>(&source),
                              reinterpret_cast<uint8_t*>(&destination));
        ASSERT_EQ(static_cast<ssize_t>(sizeof(payload)), received);
        EXPECT_STREQ(payload, buffer);
        // Compared as text because the source storage may still hold the 0xAB pattern beyond the
        // address itself.
        EXPECT_EQ(Utils::describeAddressAndPort(&source), [&] {
            const sockaddr_storage from = localAddress(sender.getSocket());
            return Utils::describeAddressAndPort(&from);
        }());
        ASSERT_EQ(family, destination.ss_family);
        EXPECT_EQ(Utils::localHostIp(family), addressText(destination));
        if (family == AF_INET)
        {
            // Packet information carries an address but no port, so the port is reported as 0. A
            // caller that needs the port must take it from the socket.
            EXPECT_EQ(0, reinterpret_cast<const sockaddr_in&>(destination).sin_port);
        }
        else
        {
            const auto& v6 = reinterpret_cast<const sockaddr_in6&>(destination);
            EXPECT_EQ(0, v6.sin6_port);
            EXPECT_EQ(0u, v6.sin6_flowinfo);
            EXPECT_EQ(0u, v6.sin6_scope_id);
        }
    }
}

TEST(NetUtils, RecvfromexWithoutPacketInfoLeavesDestinationAlone)
{
    SocketWrapper receiver;
    SocketWrapper sender;
    receiver.setSocket(boundUdpSocket(AF_INET));
    sender.setSocket(boundUdpSocket(AF_INET));
    ASSERT_TRUE(receiver.isValid() && sender.isValid());
    // IP_PKTINFO is left off here on purpose, so the kernel gives no destination for the helper to
    // report.
    const sockaddr_storage to = localAddress(receiver.getSocket());
    const std::string payload(200, 'x');
    ASSERT_EQ(200, ::sendto(sender.getSocket(), payload.data(), payload.size(), 0,
                            reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)));
    ASSERT_TRUE(waitReadable(receiver.getSocket()));

    // A buffer smaller than the datagram takes its first bytes only.
    char buffer[16] = {};
    // Plain byte areas with a different pattern each, so a write into the wrong one can be told
    // apart.
    uint8_t source[128];
    uint8_t destination[128];
    std::memset(source, 0xAB, sizeof(source));
    std::memset(destination, 0xCD, sizeof(destination));
    // The result is the 16 bytes copied, not the 200 sent. The rest of the datagram is discarded,
    // so the next receive starts with the next datagram.
    EXPECT_EQ(16, Utils::recvfromex(receiver.getSocket(), buffer, sizeof(buffer), 0, source, destination));
    EXPECT_EQ(std::string(16, 'x'), std::string(buffer, sizeof(buffer)));
    const sockaddr_storage from = localAddress(sender.getSocket());
    EXPECT_EQ(0, std::memcmp(&from, source, sizeof(sockaddr_in)));
    for (const uint8_t byte : destination)
    {
        // The whole area must keep its pattern. A caller that wants to know whether a destination
        // was reported has to prepare the area beforehand.
        ASSERT_EQ(0xCD, byte);
    }

    // An empty datagram still reports its sender.
    ASSERT_EQ(0,
              ::sendto(sender.getSocket(), buffer, 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)));
    ASSERT_TRUE(waitReadable(receiver.getSocket()));
    std::memset(source, 0xAB, sizeof(source));
    // For a datagram socket 0 means an empty datagram, not an error and not the end of a stream.
    EXPECT_EQ(0, Utils::recvfromex(receiver.getSocket(), buffer, sizeof(buffer), 0, source, destination));
    EXPECT_EQ(0, std::memcmp(&from, source, sizeof(sockaddr_in)));

    // Nothing waiting: the call's failure comes back and neither area is touched.
    ASSERT_TRUE(Utils::setSocketBlockingEnabled(receiver.getSocket(), false));
    std::memset(source, 0xAB, sizeof(source));
    // The queue is empty after the two datagrams above, so on a socket that still blocked this
    // call would never return.
    EXPECT_EQ(-1, Utils::recvfromex(receiver.getSocket(), buffer, sizeof(buffer), 0, source, destination));
    EXPECT_EQ(0xAB, source[0]);
    EXPECT_EQ(0xCD, destination[0]);
    EXPECT_EQ(-1, Utils::recvfromex(-1, buffer, sizeof(buffer), 0, nullptr, nullptr));
}

// A datagram sent to a multicast group joined on loopback reports the group as its destination.
TEST(NetUtils, RecvfromexReportsMulticastGroupInPrivateNetwork)
{
    RUN_IN_PRIVATE_NETWORK([]() {
        // Without a route the kernel may still pick lo through IP_MULTICAST_IF; the route is a fallback.
        std::system("ip route add 224.0.0.0/4 dev lo >/dev/null 2>&1");
        SocketWrapper receiver;
        SocketWrapper sender;
        receiver.setSocket(::socket(AF_INET, SOCK_DGRAM, 0));
        sender.setSocket(boundUdpSocket(AF_INET));
        CHILD_CHECK(1, receiver.isValid() && sender.isValid());
        CHILD_CHECK(2, Utils::setSocketReuseAddr(receiver.getSocket(), true));

        sockaddr_storage any{};
        CHILD_CHECK(3, Utils::makeIpDestination(AF_INET, "0.0.0.0", 0, &any, 0) == 16);
        CHILD_CHECK(4, ::bind(receiver.getSocket(), reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in)) == 0);
        const int on = 1;
        CHILD_CHECK(5, ::setsockopt(receiver.getSocket(), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) == 0);
        ip_mreq membership{};
        ::inet_pton(AF_INET, "239.1.2.3", &membership.imr_multiaddr);
        ::inet_pton(AF_INET, "127.0.0.1", &membership.imr_interface);
        CHILD_CHECK(
            6, ::setsockopt(receiver.getSocket(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) == 0);

        in_addr loopback{};
        ::inet_pton(AF_INET, "127.0.0.1", &loopback);
        // The sender has to send out on the interface where the receiver joined the group;
        // otherwise the datagram could leave by another route and never arrive.
        CHILD_CHECK(7, ::setsockopt(sender.getSocket(), IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback)) == 0);
        CHILD_CHECK(8, Utils::setSocketTransmitTtl(sender.getSocket(), 1) == 0);

        sockaddr_storage group{};
        // getPort answers in network byte order while makeIpDestination takes host order, hence
        // the conversion. The last check compares two raw ports, both in network order, and needs
        // none.
        CHILD_CHECK(9, Utils::makeIpDestination("239.1.2.3", ntohs(receiver.getPort()), &group, 0) == 16);
        const char payload[] = "to the group";
        CHILD_CHECK(10, ::sendto(sender.getSocket(), payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&group),
                                 sizeof(sockaddr_in)) == static_cast<ssize_t>(sizeof(payload)));
        CHILD_CHECK(11, waitReadable(receiver.getSocket()));

        char buffer[64] = {};
        sockaddr_storage source{};
        sockaddr_storage destination{};
        CHILD_CHECK(
            12, Utils::recvfromex(receiver.getSocket(), buffer, sizeof(buffer), 0, reinterpret_cast<uint8_t*>(&source),
                                  reinterpret_cast<uint8_t*>(&destination)) == static_cast<ssize_t>(sizeof(payload)));
        CHILD_CHECK(13, std::strcmp(buffer, payload) == 0);
        // The socket is bound to the wildcard, so its own local address could not show the group;
        // it has to come from the packet information.
        CHILD_CHECK(14, addressText(destination) == "239.1.2.3");
        CHILD_CHECK(15, reinterpret_cast<const sockaddr_in&>(source).sin_port == sender.getPort());
        return 0;
    });
}

TEST(NetUtils, TransmitPrioritySetsTypeOfService)
{
    // The upper six bits of the type of service byte are the DSCP: 152 is 38 shifted left by two
    // and 184 is 46. Priorities 2, 3 and 7 share the same byte and differ at most in the service
    // type, where 7 is treated like 3.
    const struct
    {
        uint32_t priority;
        int tos;
        const char* serviceType;
    } cases[] = {
        {0, 0, nullptr}, {1, 152, "type 2"}, {2, 184, "type 3"}, {3, 184, "type 4"}, {7, 184, "type 4"},
    };
    for (const auto& c : cases)
    {
        for (const int family : {AF_INET, AF_INET6})
        {
            // A fresh capture for each priority and family, so a line logged by an earlier pass
            // cannot satisfy the checks.
            CapturedLog log;
            SocketWrapper socket;
            socket.setSocket(::socket(family, SOCK_DGRAM, 0));
            ASSERT_TRUE(socket.isValid());
            const auto priority = static_cast<ConfigurationObjects::TxPriority_t>(c.priority);
            EXPECT_EQ(0, Utils::setSocketTransmitPriority(socket.getSocket(), priority, 0, 0, 0));
            if (family == AF_INET)
            {
                EXPECT_EQ(c.tos, intOption(socket.getSocket(), IPPROTO_IP, IP_TOS)) << c.priority;
                EXPECT_TRUE(log.contains("[IP_TOS] set ip tos to " + std::to_string(c.tos), ILogger::lDebug));
            }
            else
            {
                EXPECT_EQ(c.tos, intOption(socket.getSocket(), IPPROTO_IPV6, IPV6_TCLASS)) << c.priority;
                EXPECT_EQ(c.tos != 0 ? 1 : 0, intOption(socket.getSocket(), IPPROTO_IPV6, IPV6_RECVTCLASS))
                    << "a switch, not the class";
                EXPECT_TRUE(log.contains("[IPV6_TCLASS] set ip tos to " + std::to_string(c.tos), ILogger::lDebug));
            }
            // Priority 0 still sets and logs a type of service of 0, but no service type line is
            // written for it.
            EXPECT_EQ(c.serviceType != nullptr, log.contains("[SO_NET_SERVICE_TYPE]")) << c.priority;
            if (c.serviceType != nullptr)
            {
                EXPECT_TRUE(log.contains(c.serviceType)) << c.priority;
            }
            EXPECT_FALSE(log.contains("failed")) << c.priority;
        }
    }

    // A bad descriptor: failures are logged as warnings, the answer stays 0.
    CapturedLog log;
    // The family of a bad descriptor cannot be found, and the call then goes the IPv6 way, which
    // is why that option is named in the warning. Since the answer is 0 even so, a caller can
    // learn of the failure from the log alone.
    EXPECT_EQ(0, Utils::setSocketTransmitPriority(-1, ConfigurationObjects::priVoice, 0, 0, 0));
    EXPECT_TRUE(log.contains("[IPV6_TCLASS] setting ip tos to 184 failed with error", ILogger::lWarning));
}

TEST(NetUtils, TransmitTtl)
{
    CapturedLog log;
    SocketWrapper v4;
    v4.setSocket(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(v4.isValid());
    // Read from the socket and not assumed, because the default can be configured on the system.
    const int defaultTtl = intOption(v4.getSocket(), IPPROTO_IP, IP_TTL);
    // Zero and negative values mean "leave it as it is": the call succeeds, changes nothing and
    // logs nothing.
    EXPECT_EQ(0, Utils::setSocketTransmitTtl(v4.getSocket(), 0));
    EXPECT_EQ(0, Utils::setSocketTransmitTtl(v4.getSocket(), -3));
    EXPECT_EQ(defaultTtl, intOption(v4.getSocket(), IPPROTO_IP, IP_TTL));
    EXPECT_EQ(0u, log.lines().size());

    EXPECT_EQ(0, Utils::setSocketTransmitTtl(v4.getSocket(), 5));
    EXPECT_EQ(5, intOption(v4.getSocket(), IPPROTO_IP, IP_TTL));
    EXPECT_TRUE(log.contains("[IP_TTL] set socket priority to 5", ILogger::lDebug));
    // A TTL is a single byte, so the kernel refuses 1000. Here the failure does reach the caller,
    // unlike with the priority.
    EXPECT_NE(0, Utils::setSocketTransmitTtl(v4.getSocket(), 1000));
    EXPECT_TRUE(log.contains("[IP_TTL] setting socket ttl to 1000 failed with error", ILogger::lWarning));

    SocketWrapper v6;
    v6.setSocket(::socket(AF_INET6, SOCK_DGRAM, 0));
    ASSERT_TRUE(v6.isValid());
    // An IPv6 socket also carries an IPv4 TTL, used for mapped addresses. It is remembered to show
    // that setting the hop limit does not touch it.
    const int defaultV4Mapped = intOption(v6.getSocket(), IPPROTO_IP, IP_TTL);
    EXPECT_EQ(0, Utils::setSocketTransmitTtl(v6.getSocket(), 5));
    EXPECT_EQ(5, intOption(v6.getSocket(), IPPROTO_IPV6, IPV6_UNICAST_HOPS)) << "IPv6 unicast takes the hop limit";
    EXPECT_EQ(defaultV4Mapped, intOption(v6.getSocket(), IPPROTO_IP, IP_TTL));
    EXPECT_TRUE(log.contains("[IPV6_UNICAST_HOPS] set socket hop limit to 5", ILogger::lDebug));
    EXPECT_NE(0, Utils::setSocketTransmitTtl(v6.getSocket(), 1000));
    EXPECT_EQ(-1, Utils::setSocketTransmitTtl(-1, 5));
}

TEST(NetUtils, ReuseAndBlockingOptions)
{
    SocketWrapper socket;
    socket.setSocket(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(socket.isValid());
    const int fd = socket.getSocket();

    // One call switches both address and port reuse, in both directions, so each option is read
    // back after each call.
    EXPECT_TRUE(Utils::setSocketReuseAddr(fd, true));
    EXPECT_EQ(1, intOption(fd, SOL_SOCKET, SO_REUSEADDR));
    EXPECT_EQ(1, intOption(fd, SOL_SOCKET, SO_REUSEPORT));
    EXPECT_TRUE(Utils::setSocketReuseAddr(fd, false));
    EXPECT_EQ(0, intOption(fd, SOL_SOCKET, SO_REUSEADDR));
    EXPECT_EQ(0, intOption(fd, SOL_SOCKET, SO_REUSEPORT));
    EXPECT_FALSE(Utils::setSocketReuseAddr(-1, true));

    EXPECT_TRUE(Utils::setSocketBlockingEnabled(fd, false));
    // The flag is the reverse of the argument: disabling blocking sets O_NONBLOCK, and enabling it
    // clears the flag.
    EXPECT_NE(0, ::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(Utils::setSocketBlockingEnabled(fd, true));
    EXPECT_EQ(0, ::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(Utils::setSocketBlockingEnabled(-1, true));

    // The platform has no per-socket switch; the call must leave the socket usable.
    Utils::setSigNoPipe(fd);
    EXPECT_EQ(AF_INET, Utils::getSocketFamily(fd));
}

TEST(NetUtils, SocketQueries)
{
    SocketWrapper v4;
    SocketWrapper v6;
    v4.setSocket(boundUdpSocket(AF_INET));
    v6.setSocket(boundUdpSocket(AF_INET6));
    ASSERT_TRUE(v4.isValid() && v6.isValid());
    EXPECT_EQ(AF_INET, Utils::getSocketFamily(v4.getSocket()));
    EXPECT_EQ(AF_INET6, Utils::getSocketFamily(v6.getSocket()));
    // A failed query gives 0, which is AF_UNSPEC and matches neither IP family.
    EXPECT_EQ(0, Utils::getSocketFamily(-1));

    // An unconnected socket has no peer, which shows as an empty string.
    EXPECT_EQ("", Utils::getSocketPeerAddressAndPort(v4.getSocket()));
    const sockaddr_storage peer = localAddress(v6.getSocket());
    SocketWrapper connected;
    connected.setSocket(boundUdpSocket(AF_INET6));
    // Connecting a UDP socket sends nothing; it just records the peer, so the other side needs no
    // accept.
    ASSERT_EQ(0, ::connect(connected.getSocket(), reinterpret_cast<const sockaddr*>(&peer), sizeof(sockaddr_in6)));
    EXPECT_EQ("::1." + std::to_string(ntohs(v6.getPort())), Utils::getSocketPeerAddressAndPort(connected.getSocket()));

    // The zeroed buffer and the size less one guarantee a terminator, since gethostname may leave
    // a name that was cut without one.
    char expected[256] = {};
    ASSERT_EQ(0, ::gethostname(expected, sizeof(expected) - 1));
    EXPECT_EQ(expected, Utils::getHostName());
}

TEST(NetUtils, SocketWrapperOwnsItsDescriptor)
{
    SocketWrapper empty;
    EXPECT_FALSE(empty.isValid());
    EXPECT_EQ(-1, empty.getSocket());
    EXPECT_EQ(0, empty.getPort());
    // Closing a wrapper that holds nothing must leave it at -1, whichever of the two ways is used.
    empty.closeIt();
    empty.closeTcp();
    EXPECT_EQ(-1, empty.getSocket());

    int fd = boundUdpSocket(AF_INET);
    {
        SocketWrapper wrapper;
        EXPECT_EQ(fd, wrapper.setSocket(fd));
        const sockaddr_storage local = localAddress(fd);
        EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(local).sin_port, wrapper.getPort()) << "network byte order";
        EXPECT_NE(0, wrapper.getPort());
    }
    // fcntl fails on a closed descriptor. Nothing may open a new one between the end of the block
    // and this line, or the number could be in use again.
    EXPECT_EQ(-1, ::fcntl(fd, F_GETFD)) << "destructor closes";

    fd = boundUdpSocket(AF_INET);
    SocketWrapper wrapper;
    wrapper.setSocket(fd);
    EXPECT_NE(0, wrapper.getPort());
    // This gives up the descriptor without closing it, so from here on the test owns it. It is
    // handed back below so that closeIt can close it.
    wrapper.reset();
    EXPECT_EQ(-1, wrapper.getSocket());
    EXPECT_EQ(0, wrapper.getPort());
    EXPECT_NE(-1, ::fcntl(fd, F_GETFD)) << "reset does not close";
    wrapper.setSocket(fd);
    wrapper.closeIt();
    EXPECT_EQ(-1, ::fcntl(fd, F_GETFD));
    EXPECT_EQ(0, wrapper.getPort());
}

// Descriptor 0 is a socket like any other: valid, and closed by its owner.
TEST(NetUtils, SocketWrapperAcceptsDescriptorZero)
{
    // Descriptor 0 is the standard input of the whole test process, so it is saved here and put
    // back at the end for the tests that follow.
    const int savedStdin = ::dup(0);
    ASSERT_GE(savedStdin, 0);
    const int fd = boundUdpSocket(AF_INET);
    ASSERT_GE(fd, 0);
    // dup2 closes the old standard input and makes 0 refer to the socket. The first descriptor is
    // then closed, which leaves 0 as the sole reference to it.
    ASSERT_EQ(0, ::dup2(fd, 0));
    ::close(fd);
    {
        SocketWrapper wrapper;
        wrapper.setSocket(0);
        EXPECT_TRUE(wrapper.isValid());
        EXPECT_NE(0, wrapper.getPort());
        wrapper.closeIt();
        // A wrapper that took just positive numbers for valid would leave the socket open here.
        EXPECT_EQ(-1, ::fcntl(0, F_GETFD)) << "descriptor 0 closed";
    }
    ASSERT_EQ(0, ::dup2(savedStdin, 0));
    ::close(savedStdin);
}

TEST(NetUtils, SocketWrapperCloseTcpShutsTheConnectionDown)
{
    SocketWrapper listener;
    listener.setSocket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_storage local{};
    ASSERT_EQ(16, Utils::makeIpDestination("127.0.0.1", 0, &local, 0));
    ASSERT_EQ(0, ::bind(listener.getSocket(), reinterpret_cast<sockaddr*>(&local), sizeof(sockaddr_in)));
    // The kernel completes a connection from the listen queue before accept is called, so connect
    // and accept can follow each other in one thread without blocking.
    ASSERT_EQ(0, ::listen(listener.getSocket(), 1));
    const sockaddr_storage target = localAddress(listener.getSocket());

    SocketWrapper client;
    client.setSocket(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(0, ::connect(client.getSocket(), reinterpret_cast<const sockaddr*>(&target), sizeof(sockaddr_in)));
    SocketWrapper server;
    server.setSocket(::accept(listener.getSocket(), nullptr, nullptr));
    ASSERT_TRUE(server.isValid());
    // The accepted connection keeps the listener's port, so that is the port the client sees as
    // its peer.
    EXPECT_EQ("127.0.0.1:" + std::to_string(ntohs(listener.getPort())),
              Utils::getSocketPeerAddressAndPort(client.getSocket()));

    client.closeTcp();
    EXPECT_FALSE(client.isValid());
    // The end of a stream also makes a socket readable, so the wait works although no data was
    // sent.
    ASSERT_TRUE(waitReadable(server.getSocket()));
    char byte = 0;
    // A result of 0 is an orderly shutdown. A reset connection would give -1 instead.
    EXPECT_EQ(0, ::recv(server.getSocket(), &byte, 1, 0)) << "peer sees the end of the stream";
}
