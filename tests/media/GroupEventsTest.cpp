/*
 * Drives media groups through joining, connecting and leaving, and checks the events, socket
 * counts and log lines that result. A table of rows, each with a configuration patch, a list of
 * steps and the expected outcome, runs on one engine; first the steps of all rows run, then a
 * second pass compares what was recorded. The runner returns its findings as text, so the unicast
 * test can expect an empty string and the multicast test can turn it into a return code. A
 * separate test sends a real datagram through a joined group and checks that both ports can be
 * bound once it has left.
 */
#include "GroupTestBench.h"

#include "net/IDatagramSocketConnection.h"
#include "net/NetTestSupport.h"
#include "net/UdpSocketConnection.h"
#include "support/CapturingLogger.h"
#include "support/PrivateNetwork.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace {

enum class StepKind
{
    join,
    leave,      // leave(true)
    leaveQuiet, // leave(false)
    await       // until the group has this many events
};

// The count matters to await steps alone; the join and leave constants keep it at 0.
struct Step
{
    StepKind kind;
    size_t count = 0;
};

// The patch runs on the finished document, so it can override what the runner put there. The
// events must match exactly, in order and in number.
struct EventsRow
{
    const char* name;
    std::function<void(nlohmann::json&)> patch;
    std::vector<Step> steps;
    std::vector<std::string> events;
    int socketsAfter;
    // This is the start of the line only: the runner appends the group's id and a closing quote
    // before it searches the log.
    const char* fatalLine; // a fatal line the row must log, or null
};

const Step kJoin{StepKind::join};
const Step kLeave{StepKind::leave};
const Step kLeaveQuiet{StepKind::leaveQuiet};
Step awaitEvents(size_t count)
{
    return Step{StepKind::await, count};
}

std::vector<EventsRow> eventsRows()
{
    auto none = [](nlohmann::json&) {};
    return {
        {"joins and connects", none, {kJoin, awaitEvents(2)}, {"onGroupJoined", "onGroupConnected"}, 1, nullptr},
        {"join again", none, {kJoin, awaitEvents(2), kJoin}, {"onGroupJoined", "onGroupConnected"}, 1, nullptr},
        {"leave with notice",
         none,
         {kJoin, awaitEvents(2), kLeave},
         {"onGroupJoined", "onGroupConnected", "onGroupLeft", "onGroupDisconnected"},
         0,
         nullptr},
        {"quiet leave unjoined", none, {kLeaveQuiet}, {}, 0, nullptr},
        {"black hole",
         [](nlohmann::json& g) {
             // This row has no await step, so the runner's second pass is what waits for its
             // single event. No connect event and no socket may follow the join.
             g["appTransport"] = {{"enabled", true}, {"id", "BlackHole"}};
         },
         {kJoin},
         {"onGroupJoined"},
         0,
         nullptr},
        {"unknown app transport",
         [](nlohmann::json& g) {
             g["appTransport"] = {{"enabled", true}, {"id", "radio-7"}};
         },
         {kJoin},
         {"onGroupJoined"},
         0,
         "cannot create direct datagram socket connection for '"},
        {"missing interface",
         [](nlohmann::json& g) { g["interfaceName"] = "no-such-nic"; },
         {kJoin, awaitEvents(2), kLeave},
         {"onGroupJoined", "onGroupConnectFailed", "onGroupLeft", "onGroupDisconnected"},
         0,
         nullptr},
    };
}

std::string joined(const std::vector<std::string>& names)
{
    std::ostringstream out;
    for (const std::string& name : names)
    {
        out << name << " ";
    }
    return out.str();
}

// Runs every row on one engine, each with a group of its own, and answers what went wrong (empty when
// nothing did). Multicast rows share one group address on lo, each on a port of its own.
std::string runEventsTable(bool multicast, bool encrypted)
{
    // Capturing starts before the engine exists, so lines logged while groups are added are caught
    // too.
    CapturedLog log;
    GroupBench bench;
    const std::vector<EventsRow> rows = eventsRows();
    // Both vectors run parallel to the rows and are indexed by row number later, which is why a
    // group that could not be added still gets a null entry.
    std::vector<Group*> groups;
    std::vector<std::string> descriptors;
    std::ostringstream failures;
    for (size_t i = 0; i < rows.size(); i++)
    {
        const std::string id = "g" + std::to_string(i);
        nlohmann::json document;
        if (multicast)
        {
            // Row 0 gets 43000 and row 6 gets 43006. Receive and transmit share the port, and a
            // port per row keeps the rows apart although the address is the same.
            const int port = 43000 + static_cast<int>(i);
            document = GroupBench::rawGroup(id, port, port);
            document["rx"]["address"] = "239.7.7.7";
            document["tx"]["address"] = "239.7.7.7";
            document["interfaceName"] = "lo";
        }
        else
        {
            document = GroupBench::rawGroup(id, reserveLoopbackPort(AF_INET), reserveLoopbackPort(AF_INET));
        }
        if (encrypted)
        {
            document["cryptoPassword"] = "00112233445566778899aabbccddeeff";
        }
        // The patch has to come after the interface is set to lo, or the row with the missing
        // interface would lose its value in the multicast run.
        rows[i].patch(document);
        descriptors.push_back(document["rx"]["address"].get<std::string>() + ":" +
                              std::to_string(document["rx"]["port"].get<int>()) + "/" +
                              document["tx"]["address"].get<std::string>() + ":" +
                              std::to_string(document["tx"]["port"].get<int>()));
        Group* group = bench.add(document);
        if (group == nullptr)
        {
            failures << rows[i].name << ": not configured; ";
            groups.push_back(nullptr);
            continue;
        }
        groups.push_back(group);
        for (const Step& step : rows[i].steps)
        {
            switch (step.kind)
            {
            case StepKind::join:
                bench.run([group] { group->join(); });
                break;
            case StepKind::leave:
                bench.run([group] { group->leave(true); });
                break;
            case StepKind::leaveQuiet:
                bench.run([group] { group->leave(false); });
                break;
            case StepKind::await:
                if (!bench.awaitEvents(id, step.count))
                {
                    failures << rows[i].name << ": events missing: " << joined(bench.namesFor(id)) << "; ";
                }
                break;
            }
        }
    }
    // Every row's events have come; then whatever else was going to come has had time to come.
    for (size_t i = 0; i < rows.size(); i++)
    {
        // The result is ignored because the comparison below reports missing events by itself. The
        // wait ends once the count is reached, so surplus events need the pause that follows.
        bench.awaitEvents("g" + std::to_string(i), rows[i].events.size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bench.drain();
    bench.drain();
    for (size_t i = 0; i < rows.size(); i++)
    {
        const std::string id = "g" + std::to_string(i);
        const std::vector<std::string> names = bench.namesFor(id);
        if (names != rows[i].events)
        {
            failures << rows[i].name << ": got " << joined(names) << "; ";
        }
        if (groups[i] != nullptr)
        {
            // No group can have -1 sockets, so a value that was never filled in cannot pass.
            int sockets = -1;
            bench.run([&] { sockets = groups[i]->getSocketCount(); });
            if (sockets != rows[i].socketsAfter)
            {
                failures << rows[i].name << ": sockets " << sockets << "; ";
            }
        }
        // For row 5 the text searched for ends in "connection for 'g5'", which ties the line to
        // this row's group.
        if (rows[i].fatalLine != nullptr && !log.contains(rows[i].fatalLine + id + "'", ILogger::lFatal))
        {
            failures << rows[i].name << ": no fatal line; ";
        }
        for (const RecordedEvent& event : bench.eventsFor(id))
        {
            if (event.name != "onGroupConnected" && event.name != "onGroupConnectFailed")
            {
                continue;
            }
            const nlohmann::json detail = connectionDetailOf(event);
            // Every default is a wrong answer, so a field missing from the detail fails like a
            // wrong one. A failed connect is held to the same values, including the empty reason.
            if (detail.value("id", "") != id || detail.value("connectionType", 0) != 1 ||
                detail.value("peer", "") != descriptors[i] || detail.value("asFailover", true) ||
                detail.value("reason", "x") != "")
            {
                failures << rows[i].name << ": detail " << event.detail << "; ";
            }
        }
    }
    return failures.str();
}

TEST(GroupEvents, UnicastTable)
{
    for (const bool encrypted : {false, true})
    {
        EXPECT_EQ("", runEventsTable(false, encrypted)) << "encrypted " << encrypted;
    }
}

TEST(GroupEvents, MulticastTableInPrivateNetwork)
{
    RUN_IN_PRIVATE_NETWORK([] {
        for (const bool encrypted : {false, true})
        {
            const std::string failures = runEventsTable(true, encrypted);
            if (!failures.empty())
            {
                // The return value can only say which pass failed, 1 for clear and 2 for
                // encrypted, so the findings themselves go to stderr.
                std::fprintf(stderr, "encrypted %d: %s\n", encrypted ? 1 : 0, failures.c_str());
                return encrypted ? 2 : 1;
            }
        }
        return 0;
    });
}

// The transmit socket sends where the configuration says; leaving frees both ports at once.
TEST(GroupWire, DatagramReachesTxAddressAndLeaveFreesPorts)
{
    GroupBench bench;
    const int rxPort = reserveLoopbackPort(AF_INET);
    const int txPort = reserveLoopbackPort(AF_INET);
    RecordingReceiver peer;
    auto listener = std::make_unique<UdpSocketConnection>("peer", IDatagramSocketConnection::ptPooledPacket, &peer, 0);
    listener->setInterfaceName("lo");
    listener->setRxAddress("127.0.0.1");
    listener->setRxPort(txPort);
    ASSERT_TRUE(listener->start());
    // A datagram sent before the listener is up would be lost, and nothing here sends it again.
    ASSERT_TRUE(patiently([&] { return peer.connected > 0; }));

    Group* group = bench.add(GroupBench::rawGroup("wire", rxPort, txPort));
    ASSERT_NE(nullptr, group);
    bench.run([group] { group->join(); });
    ASSERT_TRUE(bench.awaitEvents("wire", 2));
    bench.run([&] {
        BlobPacket* packet = bench.engine.allocateBlobPacket();
        const uint8_t bytes[] = {'h', 'e', 'l', 'l', 'o'};
        packet->assignBuffer(bytes, sizeof(bytes));
        group->getTxSocket()->enqueue(packet);
    });
    // The count is tested first, so the list is not indexed while it is still empty.
    EXPECT_TRUE(patiently([&] { return peer.count() == 1 && peer.datagrams()[0].bytes == "hello"; }));
    // The listener occupies txPort and must let go of it before the bind check below.
    listener->stop();

    bench.run([group] { group->leave(true); });
    for (const int port : {rxPort, txPort})
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // No retry and no address reuse option: the bind fails if a socket still holds the port
        // when the leave has returned.
        EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address))) << port;
        ::close(fd);
    }
}
} // namespace
