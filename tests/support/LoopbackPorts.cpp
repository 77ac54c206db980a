#include "support/LoopbackPorts.h"

#include "runtime/NetUtils.h"

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>

namespace {

constexpr int kLeastStretch = 1024;

struct Stretch
{
    int first = 0; // 0: no stretch outside the ephemeral range, ask the kernel
    int count = 0;
};

Stretch stretchOutsideEphemeralRange()
{
    int low = 32768; // the kernel's defaults, where the range cannot be read
    int high = 60999;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int readLow = 0;
    int readHigh = 0;
    if (range >> readLow >> readHigh && readLow > 0 && readLow <= readHigh && readHigh <= 65535)
    {
        low = readLow;
        high = readHigh;
    }
    Stretch stretch;
    if (low - 1025 >= kLeastStretch)
    {
        stretch.first = std::max(1025, low - 16384);
        stretch.count = low - stretch.first;
    }
    else if (65535 - high >= kLeastStretch)
    {
        stretch.first = high + 1;
        stretch.count = std::min(16384, 65535 - high);
    }
    return stretch;
}

bool bindLoopback(int fd, int family, int port, sockaddr_storage* bound)
{
    sockaddr_storage address{};
    const int length = Utils::makeIpDestination(family, Utils::localHostIp(family), port, &address, 0);
    if (length < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(length)) != 0)
    {
        return false;
    }
    socklen_t boundLength = sizeof(*bound);
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(bound), &boundLength) == 0;
}

// Whether the port binds now; port 0 lets the kernel choose. Answers the bound port, or -1.
int tryPort(int family, int type, int port)
{
    const int fd = ::socket(family, type, 0);
    if (fd < 0)
    {
        return -1;
    }
    sockaddr_storage bound{};
    int answer = -1;
    if (bindLoopback(fd, family, port, &bound))
    {
        answer = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(bound).sin_port);
    }
    ::close(fd);
    return answer;
}

} // namespace

int reserveLoopbackPort(int family, int type)
{
    static const Stretch stretch = stretchOutsideEphemeralRange();
    // A random place in the stretch for each process: test programs side by side start far apart, as
    // the kernel's own choice would have them, and each then walks on from its own place.
    static const int start = [] {
        std::random_device entropy;
        std::mt19937 generator(entropy() ^ static_cast<unsigned>(::getpid()));
        return stretch.count > 0 ? static_cast<int>(generator() % static_cast<unsigned>(stretch.count)) : 0;
    }();
    static std::atomic<int> handedOut{0};
    if (stretch.count == 0)
    {
        return tryPort(family, type, 0);
    }
    for (int tries = 0; tries < stretch.count; ++tries)
    {
        const int port = stretch.first + (start + handedOut.fetch_add(1)) % stretch.count;
        if (tryPort(family, type, port) == port)
        {
            return port;
        }
    }
    return tryPort(family, type, 0);
}
