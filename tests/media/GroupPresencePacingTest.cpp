// Presence heard again and again from one node reaches the host once per the interval the node announces,
// and at once when what the node says of itself changes; the node is kept alive by every datagram.
#include "GroupReceiveSupport.h"

#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

namespace {

using namespace RxTest;

constexpr const char* kPacedNode = "{bbbbbbbb-2222-3333-4444-555555555555}";

// Events about the peer, leaving out the group's reports of this node itself.
size_t peerEvents(Rig& rig, const char* name)
{
    size_t count = 0;
    for (const RecordedEvent& event : rig.eventsNamed("p", name))
    {
        count += Json::parse(event.document).value("self", false) ? 0 : 1;
    }
    return count;
}

TEST(GroupPresencePacing, OneRediscoveryPerAnnouncedIntervalAndOneAtOnceOnAChange)
{
    CapturedLog log;
    Rig rig;
    Group* group = rig.add(Rig::presenceGroup("p"));
    ASSERT_NE(nullptr, group);
    ASSERT_TRUE(rig.join(group));
    // The node announces a 30 s interval ("nextUpdate" - "ts").
    const uint64_t start = rig.now.load();
    rig.deliver(group, presence(kPacedNode, 1000, 1030, "here"));
    rig.settle();
    EXPECT_EQ(1u, peerEvents(rig, "onGroupNodeDiscovered"));
    // A flood of the same descriptor, new times each, 100 ms apart: 30 s less a step.
    rig.run([&] {
        for (uint32_t i = 1; i < 300; ++i)
        {
            rig.now += 100;
            const Bytes datagram = presence(kPacedNode, 1000 + i, 1030 + i, "here");
            group->processReceivedDatagram(Group::kMainSocketContext, datagram.data(), datagram.size());
        }
    });
    rig.settle();
    EXPECT_EQ(0u, peerEvents(rig, "onGroupNodeRediscovered"));
    // Every datagram kept the node alive: stale 1.5 intervals after the last one.
    uint64_t expiry = 0;
    rig.run([&] { expiry = group->getNodeTrackers().at(kPacedNode).expiry; });
    EXPECT_EQ(rig.now.load() + 45000, expiry);

    // The interval is over: the next one is reported.
    rig.now = start + 30000;
    rig.deliver(group, presence(kPacedNode, 1300, 1330, "here"));
    rig.settle();
    EXPECT_EQ(1u, peerEvents(rig, "onGroupNodeRediscovered"));
    // A change is reported at once, with the changed descriptor; the same again is not.
    rig.now += 100;
    rig.deliver(group, presence(kPacedNode, 1301, 1331, "moved"));
    rig.now += 100;
    rig.deliver(group, presence(kPacedNode, 1302, 1332, "moved"));
    rig.settle();
    const std::vector<RecordedEvent> events = rig.eventsNamed("p", "onGroupNodeRediscovered");
    EXPECT_EQ(2u, peerEvents(rig, "onGroupNodeRediscovered"));
    EXPECT_EQ("moved", Json::parse(events.back().document)["comment"]);

    // A departure still goes out at once, carrying the last descriptor heard.
    rig.deliver(group, presence(kPacedNode, 1303, 1303));
    rig.settle();
    const std::vector<RecordedEvent> gone = rig.eventsNamed("p", "onGroupNodeUndiscovered");
    ASSERT_EQ(1u, gone.size());
    EXPECT_EQ(1302, Json::parse(gone[0].document)["ts"]);
}

} // namespace
