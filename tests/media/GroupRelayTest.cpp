/*
 * Exercises a group whose traffic runs over a relay link: its stream registration, the events it
 * reports and its fallback to multicast sockets. The tests raise the link's stream events
 * themselves on a short-lived thread, then drain the engine queue before looking at the outcome.
 * Other calls on the group are made on that queue through the bench, with results copied out by
 * reference. Time is one number shared by fixture and group, so a failover deadline is reached by
 * setting it and running housekeeping.
 */
#include "GroupTestBench.h"

#include "net/NetTestSupport.h"
#include "net/relay/Leaf.h"
#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// Relay link events are not what these tests look at.
class SilentLeafOwner : public ILeafNotifications
{
public:
    void onLeafConnecting(Leaf*, void*) override
    {}
    void onLeafPausingConnectionAttempt(Leaf*, void*, uint64_t) override
    {}
    void onLeafConnected(Leaf*, void*) override
    {}
    void onLeafDisconnected(Leaf*, void*) override
    {}
    void onLeafRoundtripReport(Leaf*, void*, uint32_t, uint32_t) override
    {}
};

// A relay group with one link (not connecting on its own) and a stepped clock; the link outlives the
// engine, which deletes its groups when it stops.
class GroupRelay : public ::testing::Test
{
protected:
    GroupRelay() : leaf(std::make_unique<Leaf>(&owner, nullptr, "device", GroupBench::kNodeId))
    {
        ConfigurationObjects::JunctionCluster cluster;
        ConfigurationObjects::Junction junction;
        // Host and port come back as the peer "relay.test:7443" in the connection events.
        junction.host.address = "relay.test";
        junction.host.port = 7443;
        cluster.junctions.push_back(junction);
        leaf->configure(&cluster);
        bench = std::make_unique<GroupBench>();
    }
    ~GroupRelay() override
    {
        // Reset explicitly because leaf->stop() follows in this body; left to member destruction,
        // the engine would still be running with its groups when the link is stopped.
        bench.reset();
        leaf->stop();
    }

    // Gives the group its clock and its link before any join, so a deadline armed by joining is
    // counted on the stepped clock. Returns null when the configuration is refused; callers assert
    // on that first.
    Group* addRelayGroup(const std::string& id, bool failover)
    {
        nlohmann::json g = GroupBench::rawGroup(id, reserveLoopbackPort(AF_INET), reserveLoopbackPort(AF_INET));
        g["enableMulticastFailover"] = failover;
        g["multicastFailoverSecs"] = 10;
        Group* group = bench->add(g);
        if (group != nullptr)
        {
            bench->run([&] {
                // The clock captures the fixture and reads now, which is declared after bench and
                // so destroyed before it; the reset in the destructor body ends the groups while
                // now still exists.
                group->setClock([this] { return now.load(); });
                group->addLeaf(leaf.get(), "mission-1");
            });
        }
        return group;
    }
    // Reads the token of the one link the fixture adds; 0 means no stream is registered, as after
    // a leave.
    uint16_t tokenOf(Group* group)
    {
        uint16_t token = 0;
        bench->run([&] { token = group->getLeafTrackers().at(0).token; });
        return token;
    }
    int socketsOf(Group* group)
    {
        // Starts at -1, so a count that was never read cannot pass for "no sockets".
        int sockets = -1;
        bench->run([&] { sockets = group->getSocketCount(); });
        return sockets;
    }
    // Stream events as the link raises them: from a thread of its own.
    void fromLinkThread(const std::function<void()>& raise)
    {
        // The thread is joined before draining, so the empty task lines up behind whatever the
        // handlers queued.
        std::thread(raise).join();
        bench->drain();
    }
    void housekeepAt(Group* group, uint64_t ms)
    {
        // Set before the housekeeping is queued, so that its deadline check already sees ms.
        now = ms;
        bench->run([group] { group->performHousekeeping(); });
    }
    // The group's events once as many as expected came, and anything late after a quiet moment.
    std::vector<std::string> settledNames(const std::string& id, size_t expected)
    {
        // The answer is not checked here: a shortfall shows as a mismatch in the caller's
        // comparison. The pause lets surplus events arrive so that they fail it too, and the
        // second drain waits for work queued by tasks that ran ahead of the first.
        bench->awaitEvents(id, expected);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        bench->drain();
        bench->drain();
        return bench->namesFor(id);
    }

    // Declared before leaf, which is given its address: members are destroyed in reverse order, so
    // the owner outlives the link.
    SilentLeafOwner owner;
    std::unique_ptr<Leaf> leaf;
    std::unique_ptr<GroupBench> bench;
    // Atomic because tests set it on their own thread while the group reads it on the queue.
    std::atomic<uint64_t> now{1000};
};

TEST_F(GroupRelay, JoinRegistersOneStreamAndReportsOnlyTheJoin)
{
    Group* group = addRelayGroup("r", false);
    ASSERT_NE(nullptr, group);
    bench->run([group] { group->join(); });
    EXPECT_EQ(1, tokenOf(group));
    EXPECT_EQ(0, socketsOf(group));
    EXPECT_EQ(1, leaf->joinCount);
    EXPECT_EQ(std::vector<std::string>{"onGroupJoined"}, settledNames("r", 1));

    bench->run([group] { group->leave(true); });
    EXPECT_EQ(0, tokenOf(group));
    EXPECT_EQ(0, leaf->joinCount);
    // Giving up the link's only join leaves it with a linger deadline.
    EXPECT_NE(0u, leaf->lingerDeadlineMs);
    // Leaving reports a disconnect even though no stream ever connected.
    EXPECT_EQ((std::vector<std::string>{"onGroupJoined", "onGroupLeft", "onGroupDisconnected"}), settledNames("r", 3));
}

TEST_F(GroupRelay, StreamEventsFromTheLinkThread)
{
    Group* group = addRelayGroup("s", false);
    ASSERT_NE(nullptr, group);
    bench->run([group] { group->join(); });
    const uint16_t token = tokenOf(group);
    ASSERT_NE(0, token);
    Leaf* link = leaf.get();

    // Indexed by the numeric value of the disconnect reason, so the order here must match the
    // enum's values 0 to 4.
    const char* const names[] = {"NoReason", "NoLink", "Unregistered", "NotAllowed", "GeneralDenial"};
    for (int reason = 0; reason < 5; reason++)
    {
        // Both events are raised from one thread, so each connect is handled ahead of its
        // disconnect and the group ends every round unconnected.
        fromLinkThread([&] {
            group->onStreamConnected(link, token);
            group->onStreamDisconnected(link, token, static_cast<IStreamNotifications::DisconnectedReason_t>(reason));
        });
        bool connected = false;
        bench->run([&] { connected = group->isConnected(); });
        EXPECT_FALSE(connected);
    }
    // A token the group does not hold, and another link's events, change nothing.
    SilentLeafOwner otherOwner;
    Leaf other(&otherOwner, nullptr, "device", GroupBench::kNodeId);
    fromLinkThread([&] {
        group->onStreamConnected(link, static_cast<uint16_t>(token + 1));
        group->onStreamConnected(&other, token);
    });

    const std::vector<RecordedEvent> events = bench->eventsFor("s");
    // One join, then a connect and a disconnect for each of five reasons: 1 + 5 * 2 = 11. The two
    // ignored events above would push the count higher.
    ASSERT_EQ(11u, events.size());
    EXPECT_EQ("onGroupJoined", events[0].name);
    for (int reason = 0; reason < 5; reason++)
    {
        // Index 0 is the join, so reason 3 has its connect at 7 and its disconnect at 8.
        const RecordedEvent& up = events[1 + 2 * reason];
        const RecordedEvent& down = events[2 + 2 * reason];
        EXPECT_EQ("onGroupConnected", up.name);
        EXPECT_EQ("onGroupDisconnected", down.name);
        const nlohmann::json upDetail = connectionDetailOf(up);
        const nlohmann::json downDetail = connectionDetailOf(down);
        EXPECT_EQ(2, upDetail.value("connectionType", 0));
        EXPECT_EQ(leaf->getDescriptor(), upDetail.value("peer", ""));
        EXPECT_EQ("relay.test:7443", upDetail.value("peer", ""));
        // The fallback is the opposite of what is expected, here and for the reason below, so a
        // missing field fails instead of passing.
        EXPECT_FALSE(upDetail.value("asFailover", true));
        EXPECT_EQ("", upDetail.value("reason", "x"));
        EXPECT_EQ(2, downDetail.value("connectionType", 0));
        EXPECT_EQ(names[reason], downDetail.value("reason", ""));
    }

    // Once the group has left, its released token is ignored.
    bench->run([group] { group->leave(false); });
    fromLinkThread([&] { group->onStreamConnected(link, token); });
    // Still 11: leave(false) reports nothing, where leave(true) in the test above added two
    // events.
    EXPECT_EQ(11u, settledNames("s", 11).size());
}

TEST_F(GroupRelay, MulticastFailover)
{
    Group* group = addRelayGroup("f", true);
    ASSERT_NE(nullptr, group);
    Leaf* link = leaf.get();
    bench->run([group] { group->join(); });
    const uint16_t token = tokenOf(group);
    uint64_t deadline = 0;
    bench->run([&] { deadline = group->getFailoverDeadlineMs(); });
    // Joined at 1000 with a failover time of 10 seconds: 1000 + 10 * 1000.
    EXPECT_EQ(11000u, deadline);

    // Nothing before the deadline.
    housekeepAt(group, 10999);
    EXPECT_EQ(0, socketsOf(group));
    EXPECT_EQ(std::vector<std::string>{"onGroupJoined"}, settledNames("f", 1));

    // At the deadline the sockets come up and say they stand in for the relay.
    housekeepAt(group, 11000);
    EXPECT_EQ(1, socketsOf(group));
    ASSERT_TRUE(bench->awaitEvents("f", 2));
    std::vector<RecordedEvent> events = bench->eventsFor("f");
    EXPECT_EQ("onGroupConnected", events[1].name);
    EXPECT_EQ(1, connectionDetailOf(events[1]).value("connectionType", 0));
    EXPECT_TRUE(connectionDetailOf(events[1]).value("asFailover", false));

    // The stream connects: the sockets go without an event of their own.
    fromLinkThread([&] { group->onStreamConnected(link, token); });
    EXPECT_EQ(0, socketsOf(group));
    EXPECT_EQ((std::vector<std::string>{"onGroupJoined", "onGroupConnected", "onGroupConnected"}),
              settledNames("f", 3));
    EXPECT_EQ(2, connectionDetailOf(bench->eventsFor("f")[2]).value("connectionType", 0));

    // Sockets that come up while the stream is connected are dropped at once, silently.
    bench->run([group] { group->setupDirectDatagramConnection(); });
    // Polled, as the drop need not be finished when the setup call returns.
    EXPECT_TRUE(patiently([&] { return socketsOf(group) == 0; }));
    EXPECT_EQ(3u, settledNames("f", 3).size());

    // The stream is lost: failover again; refused once more while the sockets run: one set only.
    now = 20000;
    fromLinkThread([&] { group->onStreamDisconnected(link, token, IStreamNotifications::NoLink); });
    bench->run([&] { deadline = group->getFailoverDeadlineMs(); });
    // Counted from the loss of the stream at 20000, not from the join.
    EXPECT_EQ(30000u, deadline);
    housekeepAt(group, 30000);
    ASSERT_TRUE(bench->awaitEvents("f", 5));
    IDatagramSocketConnection* first = nullptr;
    bench->run([&] { first = group->getMainSocket(); });
    fromLinkThread([&] { group->onStreamDisconnected(link, token, IStreamNotifications::NotAllowed); });
    // If the refusal at 30000 had armed a new deadline, it would fall at exactly 40000 and this
    // housekeeping would bring up a second set of sockets.
    housekeepAt(group, 40000);
    IDatagramSocketConnection* second = nullptr;
    bench->run([&] { second = group->getMainSocket(); });
    // Only the addresses are compared: the same socket object must have survived the refusal.
    EXPECT_EQ(first, second);
    EXPECT_EQ(1, socketsOf(group));
    // The last disconnect comes from the refused stream and is reported although the failover
    // sockets stay up.
    EXPECT_EQ((std::vector<std::string>{"onGroupJoined", "onGroupConnected", "onGroupConnected", "onGroupDisconnected",
                                        "onGroupConnected", "onGroupDisconnected"}),
              settledNames("f", 6));

    bench->run([group] { group->leave(true); });
    EXPECT_EQ(0, socketsOf(group));
    bench->run([&] { deadline = group->getFailoverDeadlineMs(); });
    // Leaving disarms failover; 0 stands for no deadline.
    EXPECT_EQ(0u, deadline);
}
} // namespace
