// Bridging targets on a started engine: the 10 ms timer registration and its group reference, and one
// bridged mix on the real timer.
#include "GroupBridgingRig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace BridgeTest;

// Both reads go through bench.run, as the tests' own bridging calls do. The lambda writes to a
// local by reference, so the value is only good because run finishes the lambda before it returns.
struct TimerProbe
{
    TxRig& rig;

    bool running()
    {
        // The query names an interval and no group, so it cannot tell which group caused the
        // registration.
        bool on = false;
        rig.bench.run([&] { on = rig.bench.engine.isCoreTimerRunning(Group::kBridgingTimerIntervalNs); });
        return on;
    }
    int32_t references(Group* group)
    {
        int32_t count = 0;
        rig.bench.run([&] { count = group->getRefCount(); });
        return count;
    }
};

TEST(GroupBridgingTimer, AudioGroupsRegisterOnceAndClearingUnregisters)
{
    TxRig rig;
    TimerProbe probe{rig};
    Group* a = rig.add(rig.audioGroup("a"));
    Group* b = rig.add(rig.audioGroup("b"));
    Group* c = rig.add(rig.audioGroup("c"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    // The baseline is taken before the first bridging call, so the later checks do not depend on
    // how many references the engine itself holds.
    const int32_t before = probe.references(a);

    rig.bench.run([&] {
        a->addBridgingTarget(b);
        a->addBridgingTarget(c);
    });
    // Waiting for the timer comes first: a count read before the registration is complete could
    // still equal the baseline.
    ASSERT_TRUE(patiently([&] { return probe.running(); }));
    // Two targets, one registration: one reference held by it.
    EXPECT_EQ(probe.references(a), before + 1);
    std::vector<Group*> targets;
    rig.bench.run([&] { targets = a->getBridgingTargets(); });
    // The comparison covers order too: targets come back in the order they were added.
    EXPECT_EQ(targets, (std::vector<Group*>{b, c}));

    rig.bench.run([&] { a->clearBridgingTargets(); });
    EXPECT_TRUE(patiently([&] { return !probe.running(); }));
    EXPECT_EQ(probe.references(a), before);
    rig.bench.run([&] { targets = a->getBridgingTargets(); });
    EXPECT_TRUE(targets.empty());

    // Rebuilt as the engine rebuilds after every change: clear, then add again.
    for (int i = 0; i < 3; ++i)
    {
        // Clear and add share one run call. If a round kept its old reference, the three rounds
        // would end at before + 3 instead of before + 1.
        rig.bench.run([&] {
            a->clearBridgingTargets();
            a->addBridgingTarget(b);
        });
    }
    EXPECT_TRUE(patiently([&] { return probe.running(); }));
    EXPECT_EQ(probe.references(a), before + 1);
    rig.bench.run([&] { a->clearBridgingTargets(); });
    EXPECT_TRUE(patiently([&] { return !probe.running(); }));
    EXPECT_EQ(probe.references(a), before);
}

TEST(GroupBridgingTimer, GroupsThatAreNotAudioNeverRegister)
{
    TxRig rig;
    TimerProbe probe{rig};
    Group* audio = rig.add(rig.audioGroup("a"));
    Group* raw = rig.add(GroupBench::rawGroup("r", reserveLoopbackPort(), reserveLoopbackPort()));
    nlohmann::json presence = GroupBench::rawGroup("p", reserveLoopbackPort(), reserveLoopbackPort());
    presence["type"] = 2;
    presence["presence"] = {{"listenOnly", true}};
    Group* presenceGroup = rig.add(presence);
    ASSERT_NE(raw, nullptr);
    ASSERT_NE(presenceGroup, nullptr);
    const int32_t before = probe.references(raw);
    rig.bench.run([&] {
        raw->addBridgingTarget(audio);
        presenceGroup->addBridgingTarget(audio);
    });
    // Absence cannot be polled for, since !running() is true at once. Draining first gives a late
    // registration the chance to show.
    rig.bench.drain();
    rig.bench.drain();
    EXPECT_FALSE(probe.running());
    EXPECT_EQ(probe.references(raw), before);
    rig.bench.run([&] {
        raw->clearBridgingTargets();
        presenceGroup->clearBridgingTargets();
    });
}

TEST(GroupBridgingTimer, MixOnTheRealTimer)
{
    TxRig rig;
    RtpPayloadManager* map = rig.bench.engine.getRtpPayloadManager();
    // Fills the encoder key from the payload map while the configuration is still being prepared.
    auto keyed = [map](ConfigurationObjects::Group& c) {
        c.txAudio.encoderKey = map->determineKey(c.txAudio.encoder, c.txAudio.encoderName);
    };
    // Both on the real clock: the timer runs in real time.
    nlohmann::json s = GroupBench::rawGroup("s", reserveLoopbackPort(), reserveLoopbackPort());
    s["type"] = 1;
    s["bom"] = 2;
    s["txAudio"] = {{"enabled", false}};
    // The target sends to the reader's port, which is how the test gets to hear the mix.
    nlohmann::json t = GroupBench::rawGroup("t", reserveLoopbackPort(), rig.reader.port());
    t["type"] = 1;
    t["bom"] = 2;
    t["txAudio"] = {{"enabled", false}, {"encoder", 5}, {"framingMs", 20}, {"enableSmoothing", false}};
    t["audio"] = {{"enabled", false}};
    Group* source = rig.bench.add(s, nullptr, keyed);
    Group* target = rig.bench.add(t, nullptr, keyed);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(rig.join(target));
    rig.bench.run([&] {
        source->addBridgingTarget(target);
        target->addBridgingTarget(source);
    });

    for (uint16_t i = 0; i < 25; ++i)
    {
        // Sequence numbers run from 500 to 524, and only the first packet has the last argument
        // true.
        const Bytes datagram = pcmRtp(0x5300CC03, static_cast<uint16_t>(500 + i), 1500, 640, i == 0);
        rig.bench.run([&] { source->processReceivedDatagram(0, datagram.data(), datagram.size()); });
        // Spreads the 25 packets over about 500 ms, in step with the target's 20 ms framing.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Kept outside the lambda because each poll consumes what it reads; the count has to add up
    // across polls to reach 8000.
    size_t heard = 0;
    const bool arrived = patiently([&] {
        for (const auto& datagram : rig.reader.read(1000, 100))
        {
            const WirePacket packet = readWire(datagram);
            // Testing i + 1 against the size skips an odd last byte and copes with an empty
            // payload.
            for (size_t i = 0; i + 1 < packet.payload.size(); i += 2)
            {
                // Samples are little-endian: 1500 is 0x05DC and arrives as DC 05. Only exact
                // matches count, so silence adds nothing.
                heard += static_cast<int16_t>(packet.payload[i] | (packet.payload[i + 1] << 8)) == 1500 ? 1 : 0;
            }
        }
        // Half a second in; a loaded machine may lose some to the jitter buffer's timing.
        return heard >= 25 * 640 / 2;
    });
    EXPECT_TRUE(arrived) << heard;
    rig.bench.run([&] {
        source->clearBridgingTargets();
        target->clearBridgingTargets();
    });
}

} // namespace
