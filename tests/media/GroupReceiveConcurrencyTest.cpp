// Receiving threads hand datagrams to a group while it joins, talks, leaves and is deleted; the
// expiry check runs every millisecond. Nothing may be lost or freed early: every reference the
// intake, the tasks and the timer took comes back.
#include "GroupReceiveSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace RxTest;

TEST(GroupReceiveConcurrency, DeliveriesRaceJoinLeaveAndDeletion)
{
    Rig rig(Json{{"internals", {{"rtpExpirationCheckIntervalMs", 1}}}});
    ASSERT_TRUE(rig.bench->engine.start());
    Json document = Rig::audioGroup("c");
    document["rtpProfile"] = {{"inboundProcessorInactivityMs", 5}, {"zombieLifetimeMs", 5}};
    Group* group = rig.bench->add(document);
    ASSERT_NE(nullptr, group);
    rig.run([group] { group->__add_a_reference(); });

    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < 4; ++t)
    {
        senders.emplace_back([&, t] {
            uint16_t sequence = 0;
            while (!stop.load())
            {
                rig.receive(group, rtp(0x7000 + t, sequence++));
                if (sequence % 16 == 0)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    for (int round = 0; round < 6; ++round)
    {
        rig.run([group] { group->join(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        rig.run([group] { group->leave(true); });
    }
    rig.run([group] { group->join(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rig.bench->engine.deleteGroup("c");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    for (std::thread& sender : senders)
    {
        sender.join();
    }
    EXPECT_TRUE(eventually([&] { return group->getPendingRxDatagrams() == 0; }));
    rig.settle();
    int32_t references = 0;
    uint64_t timer = 1;
    size_t talkers = 1;
    rig.run([&] {
        references = group->getRefCount();
        timer = group->getInboundCheckTimerId();
        talkers = group->getActiveInboundCount() + group->getZombieInboundCount();
    });
    EXPECT_EQ(1, references);
    EXPECT_EQ(0u, timer);
    EXPECT_EQ(0u, talkers);
    rig.run([group] { group->__release_a_reference(); });
}

} // namespace
