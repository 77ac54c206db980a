// SSDP announcements heard by the real listeners, inside a private network namespace.
#include "net/discovery/DiscoveryManager.h"

#include "DiscoveryTestSupport.h"
#include "ScriptedTcpServer.h"
#include "config/Document.h"
#include "support/CapturingLogger.h"
#include "support/Patience.h"
#include "support/PrivateNetwork.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cstdlib>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Both the address the HTTP server binds and the host in the announced location. It has to match
// the address the veth test gives vds0, or the bind fails.
const char* const kVethSender = "10.199.0.1";

// Answers every request on one address with the same response, on a thread of its own.
class TinyHttpServer
{
public:
    // Leaves the port at 0 and starts no thread when a socket call fails, so callers test port()
    // before use. Binding to port 0 lets the kernel pick a free one, and getsockname writes that
    // choice back into local.
    TinyHttpServer(const char* address, std::string response) : m_response(std::move(response))
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &local.sin_addr);
        socklen_t length = sizeof(local);
        if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
            ::listen(m_socket, 8) != 0 || ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        {
            return;
        }
        m_port = ntohs(local.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~TinyHttpServer()
    {
        // shutdown wakes the accept that serve() is blocked in, which returns an error and ends
        // the loop. The descriptor is closed only after the join, so its number cannot be reused
        // while the thread still passes it to accept.
        if (m_socket >= 0)
        {
            ::shutdown(m_socket, SHUT_RDWR);
        }
        if (m_thread.joinable())
        {
            m_thread.join();
        }
        if (m_socket >= 0)
        {
            ::close(m_socket);
        }
    }
    int port() const
    {
        return m_port;
    }

private:
    void serve()
    {
        for (;;)
        {
            const int connection = ::accept(m_socket, nullptr, nullptr);
            if (connection < 0)
            {
                return;
            }
            std::string request;
            char buffer[1024];
            // The blank line ending the headers may be split over two reads, so the search runs
            // over everything received so far. A peer that closes early just ends the reading.
            while (request.find("\r\n\r\n") == std::string::npos)
            {
                const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
                if (got <= 0)
                {
                    break;
                }
                request.append(buffer, static_cast<size_t>(got));
            }
            ::send(connection, m_response.data(), m_response.size(), MSG_NOSIGNAL);
            ::close(connection);
        }
    }

    std::string m_response;
    int m_socket = -1;
    int m_port = 0;
    std::thread m_thread;
};

// Sends one datagram to address:1900; multicast leaves through lo, broadcast through the named device.
bool sendDatagram(const std::string& text, const char* address, const char* device)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
    {
        return false;
    }
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    if (device != nullptr)
    {
        ::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, device, static_cast<socklen_t>(std::strlen(device)));
    }
    else
    {
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback));
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    // A datagram goes out whole or not at all, so any other byte count means failure.
    const bool sent = ::sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
                      static_cast<ssize_t>(text.size());
    ::close(s);
    return sent;
}

// A manager with Wayfarer listening on an interface, its datagrams handled on its own queue.
struct Discovery
{
    // The queue has to run before anything else, because configure and start are executed on it.
    explicit Discovery(const char* interfaceName)
    {
        queue.setName("engineMainQ");
        queue.start();
        manager = new DiscoveryManager();
        // This reference keeps the manager alive until the destructor gives it back.
        manager->__add_a_reference();
        manager->setTaskExecutor(&queue);
        manager->setDiscoveryListener(&listener);
        manager->setRetrieverTiming(UrlRetriever::Timing{60000, 100, 200});
        listener.attach(manager, &queue);
        // The interface name is spliced between two literals, so "lo" yields
        // "interfaceName":"lo"}} at the end. It is not escaped and must not contain quotes or
        // backslashes.
        ConfigurationObjects::DiscoveryConfiguration configuration;
        from_json(nlohmann::json::parse(std::string(R"({"wayfarer":{"enabled":true,"allowPlainHttp":true,
            "security":{"certificate":"unused","key":"unused"},"interfaceName":")") +
                                        interfaceName + "\"}}"),
                  configuration);
        // Waiting for the task lets the lambda borrow the local configuration, and makes started
        // readable once the constructor returns. When configure fails, start is not called.
        queue.submitAndWait("start", [&] { started = manager->configure(&configuration) && manager->start(); });
    }
    ~Discovery()
    {
        // The manager is stopped on its own queue while that queue still runs; only then is the
        // queue stopped and the reference released.
        queue.submitAndWait("stop", [this] { manager->stop(); });
        queue.stop();
        manager->__release_a_reference();
    }
    bool started = false;
    // Declared before the queue and therefore destroyed after it, so tasks on the queue can still
    // reach the listener.
    RecordingDiscoveryListener listener;
    TaskExecutor queue;
    DiscoveryManager* manager = nullptr;
};

TEST(SsdpDiscoveryTest, MulticastNotifyOnLoopbackCreatesAssets)
{
    RUN_IN_PRIVATE_NETWORK([] {
        ScriptedTcpServer server({ScriptedTcpServer::readRequest(),
                                  ScriptedTcpServer::send(httpResponse(200, configurationText("svc", {"g1"})))});
        CHILD_CHECK(1, server.isListening());
        Discovery discovery("lo");
        CHILD_CHECK(2, discovery.started);
        const std::string location = "http://127.0.0.1:" + std::to_string(server.port()) + "/config";
        // Repeated until heard: the listeners may still be setting up their sockets.
        const bool heard = patiently([&] {
            sendDatagram(notifyText("svc", "1", location), "239.255.255.250", nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return discovery.listener.count("discovered", "g1") == 1;
        });
        CHILD_CHECK(3, heard);
        // Every copy of the announcement (each listener may hear it) fetched once.
        CHILD_CHECK(4, server.connections() == 1);
        // Another host's location is never fetched.
        const std::string elsewhere = "http://127.0.0.2:" + std::to_string(server.port()) + "/config";
        sendDatagram(notifyText("other", "1", elsewhere), "239.255.255.250", nullptr);
        // Nothing signals a refused announcement, so the test allows 100 ms for a wrongly accepted
        // one to show up as a second service.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        CHILD_CHECK(5, discovery.manager->getCounts().services == 1);
        return 0;
    });
}

TEST(SsdpDiscoveryTest, BroadcastNotifyOverAVethPairCreatesAssets)
{
    RUN_IN_PRIVATE_NETWORK([] {
        // Joins two interfaces like a cable: what leaves vds0 arrives at vds1, where the manager
        // listens. The && chain makes any failing command give a nonzero status, and the test then
        // reports that it has no private network instead of failing a check.
        const int made = std::system("ip link add vds0 type veth peer name vds1 >/dev/null 2>&1 && "
                                     "ip addr add 10.199.0.1/24 dev vds0 && ip addr add 10.199.0.2/24 dev vds1 && "
                                     "ip link set vds0 up && ip link set vds1 up");
        if (made != 0)
        {
            return kNoPrivateNetwork;
        }
        TinyHttpServer server(kVethSender, httpResponse(200, configurationText("bsvc", {"b1", "b2"})));
        CHILD_CHECK(1, server.port() > 0);
        Discovery discovery("vds1");
        CHILD_CHECK(2, discovery.started);
        const std::string location = std::string("http://") + kVethSender + ":" + std::to_string(server.port()) + "/c";
        const bool heard = patiently([&] {
            sendDatagram(notifyText("bsvc", "1", location), "255.255.255.255", "vds0");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // The configuration lists b1 and b2, so one announcement has to produce two
            // discoveries, and repeats must add none.
            return discovery.listener.count("discovered") == 2;
        });
        CHILD_CHECK(3, heard);
        return 0;
    });
}

} // namespace
