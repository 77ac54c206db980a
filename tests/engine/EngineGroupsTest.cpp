/*
 * Exercises groups, their shared relay links and datagram connections against the engine held by a
 * GroupBench. Work that touches engine or group state is passed to bench.run as a lambda, and the
 * test reads the results once that call returns. A Leaf is declared outside the bench's scope, so
 * the engine that holds it is destroyed first and the leaf is stopped afterwards. The last test is
 * the exception to the queue rule: its raiser threads call the group callbacks directly, which is
 * why it takes references of its own and joins those threads before releasing them.
 */
#include "media/GroupTestBench.h"

#include "net/NetTestSupport.h"
#include "net/UdpSocketConnection.h"
#include "net/relay/Leaf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// The leaf tests read the leaf's own counters and the groups' reference counts, so the link events
// need a receiver but no reaction.
class QuietLeafOwner : public ILeafNotifications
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

TEST(EngineGroups, DatagramConnectionFactory)
{
    // An ASSERT inside the lambda given to bench.run leaves only that lambda, not the test body,
    // so whatever depends on the asserted value has to stay inside the same lambda.
    GroupBench bench;
    RecordingReceiver receiver;
    bench.run([&] {
        IDatagramSocketConnection* udp = bench.engine.createDirectDatagramSocketConnection(
            "", "GRP:x", IDatagramSocketConnection::ptPooledPacket, &receiver, 3);
        ASSERT_NE(nullptr, dynamic_cast<UdpSocketConnection*>(udp));
        EXPECT_EQ("GRP:x", udp->getName());
        // With only the first argument changed to "radio-7" the factory answers null, so callers
        // have to check the result before using it.
        EXPECT_EQ(nullptr, bench.engine.createDirectDatagramSocketConnection(
                               "radio-7", "GRP:x", IDatagramSocketConnection::ptPooledPacket, &receiver, 3));
        bench.engine.removeDirectDatagramSocketConnection(udp);
        // Removing null is accepted, so a caller can pass on the result of a failed creation
        // unchecked.
        bench.engine.removeDirectDatagramSocketConnection(nullptr);
    });
}

// Joined groups share a link: the first starts it, the last leaves it lingering for 5000 ms, and a
// join within that time keeps it.
TEST(EngineGroups, RelayLinkJoinCountsAndLinger)
{
    // Declared before the leaf so that it is destroyed after it; the leaf keeps reporting to this
    // object.
    QuietLeafOwner owner;
    Leaf leaf(&owner, nullptr, "device", GroupBench::kNodeId);
    {
        GroupBench bench;
        // The clock stands still at 50000 for the whole test, which makes the linger deadline
        // exact: 50000 + 5000 = 55000.
        std::atomic<uint64_t> now{50000};
        bench.engine.setHousekeepingClock([&] { return now.load(); });
        bench.run([&] {
            bench.engine.connectLeaf(&leaf);
            bench.engine.connectLeaf(&leaf);
            EXPECT_EQ(2, leaf.joinCount);
            bench.engine.disconnectLeaf(&leaf);
            EXPECT_EQ(1, leaf.joinCount);
            // One of two joins is left, so no deadline is set yet; 0 means the link is not
            // lingering.
            EXPECT_EQ(0u, leaf.lingerDeadlineMs);
            bench.engine.disconnectLeaf(&leaf);
            EXPECT_EQ(0, leaf.joinCount);
            EXPECT_EQ(55000u, leaf.lingerDeadlineMs);
            // A leave without a matching join keeps the count at 0 instead of taking it to -1,
            // which would make the next join look like no join at all.
            bench.engine.disconnectLeaf(&leaf);
            EXPECT_EQ(0, leaf.joinCount);
            bench.engine.connectLeaf(&leaf);
            EXPECT_EQ(1, leaf.joinCount);
            // Joining again before the deadline clears it, so the link is kept rather than closed
            // at 55000.
            EXPECT_EQ(0u, leaf.lingerDeadlineMs);
            bench.engine.disconnectLeaf(&leaf);
        });
    }
    leaf.stop();
}

TEST(EngineGroups, PresenceItemOfAGroup)
{
    GroupBench bench;
    nlohmann::json audio = GroupBench::rawGroup("a", reserveLoopbackPort(AF_INET), reserveLoopbackPort(AF_INET));
    audio["type"] = 1;
    audio["audio"] = {{"enabled", false}};
    audio["alias"] = "BRAVO";
    Group* audioGroup = bench.add(audio);
    nlohmann::json raw = GroupBench::rawGroup("r", 0, 0);
    raw["alias"] = "unused";
    raw["appTransport"] = {{"enabled", true}, {"id", "blackhole"}};
    Group* rawGroup = bench.add(raw);
    ASSERT_TRUE(audioGroup != nullptr && rawGroup != nullptr);

    // Builds the item inside bench.run and returns a copy, so the expectations below work on a
    // snapshot and not on live group state.
    auto item = [&](Group* group) {
        ConfigurationObjects::PresenceDescriptorGroupItem out;
        bench.run([&] { out = Engine::buildPresenceItem(*group); });
        return out;
    };
    // Before the join the status is 0, yet alias and id are already filled in.
    EXPECT_EQ(0, item(audioGroup).status);
    EXPECT_EQ("BRAVO", item(audioGroup).alias);
    EXPECT_EQ("a", item(audioGroup).groupId);

    bench.run([&] {
        audioGroup->join();
        rawGroup->join();
    });
    // Joining goes on after join() returns, so the status is read only once two events for "a"
    // have arrived.
    ASSERT_TRUE(bench.awaitEvents("a", 2));
    // The joined audio group shows the two lowest bits, the joined raw group only the lowest one.
    EXPECT_EQ(0x03, item(audioGroup).status);
    EXPECT_EQ(0x01, item(rawGroup).status);
    // The raw group was configured with the alias "unused", but its item leaves the alias empty.
    EXPECT_EQ("", item(rawGroup).alias);
}

// Join/leave cycles on "engineMainQ" while socket and stream events come from other threads: every
// reference taken for a queued task is given back, and nothing reaches the host after the group is gone.
// Each raiser raises a bounded number of rounds and waits for "engineMainQ" after every few, so the
// queue never holds more than a few of its tasks and the cycles always get their turn.
TEST(EngineGroups, CallbacksDuringJoinLeaveCycles)
{
    QuietLeafOwner owner;
    Leaf leaf(&owner, nullptr, "device", GroupBench::kNodeId);
    size_t eventsAtDeletion = 0;
    {
        GroupBench bench;
        Group* direct =
            bench.add(GroupBench::rawGroup("d", reserveLoopbackPort(AF_INET), reserveLoopbackPort(AF_INET)));
        nlohmann::json relayDocument = GroupBench::rawGroup("r", 0, 0);
        relayDocument["enableMulticastFailover"] = true;
        Group* relay = bench.add(relayDocument);
        ASSERT_TRUE(direct != nullptr && relay != nullptr);
        bench.run([&] { relay->addLeaf(&leaf, "m"); });
        // The test's own references, so the raising threads never touch a deleted group.
        for (Group* group : {direct, relay})
        {
            group->__add_a_reference();
        }

        std::atomic<bool> running{true};
        std::vector<std::thread> raisers;
        for (Group* group : {direct, relay})
        {
            // The group is captured by value because the loop variable changes; the rest is
            // captured by reference, so the threads must be joined before these locals go away.
            raisers.emplace_back([&, group] {
                uint16_t token = 1;
                for (int round = 0; round < 400 && running; ++round)
                {
                    group->onPacketReceiverConnected(0);
                    group->onPacketReceiverDisconnected(0);
                    group->onPacketReceiverConnectFailed(0);
                    group->onStreamConnected(&leaf, token);
                    group->onStreamDisconnected(&leaf, token, IStreamNotifications::NoLink);
                    // Tokens run from 1 to 40 and wrap: 1 gives 2, 39 gives 40, and 40 gives 1.
                    // Zero is not produced.
                    token = static_cast<uint16_t>(token % 40 + 1);
                    // True for rounds 7, 15, 23 and so on, so a raiser makes at most 8 x 5 = 40
                    // callbacks between two waits.
                    if (round % 8 == 7)
                    {
                        bench.drain();
                    }
                }
            });
        }
        for (int cycle = 0; cycle < 40; cycle++)
        {
            bench.run([&] {
                direct->join();
                relay->join();
            });
            bench.run([&] {
                // The flag alternates and is opposite for the two groups: in cycle 0 direct leaves
                // with true and relay with false, in cycle 1 the other way round.
                direct->leave(cycle % 2 == 0);
                relay->leave(cycle % 2 == 1);
            });
        }
        running = false;
        for (std::thread& raiser : raisers)
        {
            raiser.join();
        }
        bench.drain();
        // The second wait covers tasks that were queued while the first one was running.
        bench.drain();
        // The engine's reference and the test's: every task's reference came back.
        EXPECT_EQ(2, direct->getRefCount());
        EXPECT_EQ(2, relay->getRefCount());
        for (Group* group : {direct, relay})
        {
            // Only after the counts are checked and the raisers have ended, since they still call
            // into the groups until then.
            group->__release_a_reference();
        }
        bench.engine.stop();
        eventsAtDeletion = bench.events.size();
        // Gives a late event 100 ms to show up; the count taken after the stop must not move.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(eventsAtDeletion, bench.events.size());
    }
    leaf.stop();
}
} // namespace
