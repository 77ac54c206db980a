// A group's periodic duties on the stepped clock: peers that fell silent, RTCP names, bridging's
// decoders and retired talkers, each kept until its time and gone at it.
#include "GroupReceiveSupport.h"

#include "support/CapturingLogger.h"

using namespace RxTest;

namespace {

// RTCP and RTP rows use the same id, which is how a name is matched to its talker.
constexpr uint32_t kHousekeepingTalker = 0x5000;
constexpr const char* kNode = "{abcdef01-2222-3333-4444-555555555555}";

// The test calls setup once, then kept three times: right after setup, one millisecond before the
// due time and at the due time. The first two must answer true and the last false.
struct HousekeepingRow
{
    const char* name;
    bool presence; // a presence group, else an audio group
    // Sets the item up; answers the time from which it is due.
    std::function<uint64_t(Rig&, Group*)> setup;
    // Whether the item is still kept.
    std::function<bool(Rig&, Group*)> kept;
};

} // namespace

TEST(GroupHousekeeping, ItemsGoAtTheirTime)
{
    const HousekeepingRow rows[] = {
        {"a peer that fell silent", true,
         [](Rig& rig, Group* group) {
             // Announced every 30 s: kept for 45 s.
             rig.deliver(group, presence(kNode, 1000, 1030));
             return rig.now.load() + 45000;
         },
         [](Rig& rig, Group* group) {
             bool kept = false;
             rig.run([&] { kept = group->getNodeTrackers().count(kNode) == 1; });
             return kept;
         }},
        {"an RTCP name, and the alias its talker took from it", false,
         [](Rig& rig, Group* group) {
             // The name arrives first, on the RTCP context, so it is already known when the RTP
             // packets that follow create the talker.
             rig.deliver(group, sdes(kHousekeepingTalker, "carol"), Group::kRtcpPresenceSocketContext);
             rig.deliver(group, rtp(kHousekeepingTalker, 1));
             rig.deliver(group, rtp(kHousekeepingTalker, 2));
             return rig.now.load() + 45000;
         },
         [](Rig& rig, Group* group) {
             bool kept = false;
             rig.run([&] {
                 kept = group->findRtcpName(kHousekeepingTalker) != nullptr;
                 const InboundRtpProcessor* processor = group->findInbound(kHousekeepingTalker);
                 const bool aliased =
                     processor != nullptr && std::memcmp(processor->getTalkerHeader().alias.text, "carol", 5) == 0;
                 // Name and alias must come and go together. The check runs on every call of kept,
                 // so it covers both the time before expiry and the moment of it; a talker that no
                 // longer exists counts as not aliased.
                 EXPECT_EQ(kept, aliased);
             });
             return kept;
         }},
        {"a cached decoder", false,
         [](Rig& rig, Group* group) {
             uint64_t due = 0;
             rig.run([&] {
                 Group::_CachedDecoder_t* decoder = group->addCachedDecoder(kHousekeepingTalker, kPcm);
                 ASSERT_NE(nullptr, decoder);
                 // Stamping the last use with the stepped clock fixes the start of the inactivity
                 // time, so the due time can be computed exactly.
                 decoder->lastUse = rig.now.load();
                 due = rig.now.load() +
                       static_cast<uint64_t>(group->getConfiguration().rtpProfile.inboundProcessorInactivityMs);
             });
             return due;
         },
         [](Rig& rig, Group* group) {
             size_t count = 0;
             rig.run([&] { count = group->getCachedDecoderCount(); });
             return count == 1;
         }},
        {"a retired talker", false,
         [](Rig& rig, Group* group) {
             rig.deliver(group, rtp(kHousekeepingTalker, 1));
             rig.deliver(group, rtp(kHousekeepingTalker, 2));
             // Silent past its inactivity time: the expiry check retires it.
             rig.now += 10000;
             uint64_t due = 0;
             rig.run([&] {
                 group->checkForExpiredInbounds();
                 // The check runs twice on purpose of the count below: however often it is asked,
                 // there must be exactly one retired talker.
                 group->checkForExpiredInbounds();
                 EXPECT_EQ(1u, group->getZombieInboundCount());
                 // The lifetime counts from the retirement, not from the last packet, which lies
                 // 10 seconds further back.
                 due = rig.now.load() + static_cast<uint64_t>(group->getConfiguration().rtpProfile.zombieLifetimeMs);
             });
             return due;
         },
         [](Rig& rig, Group* group) {
             size_t count = 0;
             rig.run([&] { count = group->getZombieInboundCount(); });
             return count == 1;
         }},
    };
    CapturedLog log;
    // All rows share this rig and its clock, which is never set back. Each row therefore takes its
    // due time from the current clock and works on a new group, h0 to h3.
    Rig rig;
    int n = 0;
    for (const HousekeepingRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string id = "h" + std::to_string(n++);
        Json document = row.presence ? Rig::presenceGroup(id) : Rig::audioGroup(id);
        Group* group = rig.add(document);
        ASSERT_NE(nullptr, group);
        ASSERT_TRUE(rig.join(group));
        const uint64_t due = row.setup(rig, group);
        ASSERT_TRUE(row.kept(rig, group));
        // Housekeeping at due - 1 must keep the item and at due must drop it, which pins the limit
        // to the millisecond.
        rig.now = due - 1;
        rig.run([&] { group->performHousekeeping(); });
        EXPECT_TRUE(row.kept(rig, group));
        rig.now = due;
        rig.run([&] { group->performHousekeeping(); });
        EXPECT_FALSE(row.kept(rig, group));
        rig.run([&] { group->leave(false); });
    }
    // The difference is 0 because housekeeping ran exactly at the expiry. A count of one also
    // shows that the run a millisecond earlier logged no disappearance.
    EXPECT_EQ(1u, log.count(std::string("node '") + kNode + "' has disappeared (diff=0)", ILogger::lWarning));
}

// The own entry never expires and is not counted among the peers the table may hold.
TEST(GroupHousekeeping, OwnEntryStays)
{
    Rig rig;
    Json document = Rig::presenceGroup("p");
    Group* group = rig.add(document);
    ASSERT_NE(nullptr, group);
    ASSERT_TRUE(rig.join(group));
    rig.settle();
    bool own = false;
    rig.run([&] {
        const auto& trackers = group->getNodeTrackers();
        const auto found = trackers.find(GroupBench::kNodeId);
        // With the largest 64-bit value as its expiry, the entry lies beyond any time the clock
        // can reach in practice.
        own = found != trackers.end() && found->second.self && found->second.expiry == UINT64_MAX;
    });
    ASSERT_TRUE(own);
    // This is about eleven and a half days in milliseconds, against the 45 seconds after which a
    // silent peer announcing every 30 seconds is dropped.
    rig.now += 1000000000;
    rig.run([&] {
        group->performHousekeeping();
        own = group->getNodeTrackers().count(GroupBench::kNodeId) == 1;
    });
    EXPECT_TRUE(own);
}
