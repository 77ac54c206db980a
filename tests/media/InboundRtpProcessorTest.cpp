/*
 * Feeds hand-made RTP datagrams to an inbound processor and checks its result code, the change
 * flags, its snapshot and the audio that polling gives back. A ProcessorRig holds the processor, a
 * clock that the tests set by hand and a record of what was played, so timing is exact and nothing
 * waits. Two tables do most of the work: one lists arrival sequences with the expected codes and
 * playing order, replayed by runArrivals, the other holds small scripts with their own profiles.
 * Each table row gets a fresh rig, so no state passes between rows.
 */
#include "InboundRtpProcessorTestSupport.h"

#include "config/CodecModules.h"
#include "media/RtpPayloadManager.h"
#include "support/CapturingLogger.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace InboundTest;

namespace {

// Timestamp advance between consecutive packets of 20 ms. It is half of the 640 samples in a
// packet.
constexpr uint32_t kTsStep = 320;

// One datagram and the result code it should get. atMs counts from the start of the run, not from
// zero on the rig's clock. Code 0 means accepted; the tables also use 5 for a trailer that ends
// the transmission, 11 for late and 12 for a duplicate.
struct Arrival
{
    uint16_t sequence;
    uint32_t timestamp;
    bool marker;
    uint64_t atMs;
    uint8_t expected;
    int flags = -1; // a talker header with these flags; -1 none
    size_t samples = kPcmPacketSamples;
    uint8_t payloadType = kPcmType;
};

// Builds packets 20 ms and one timestamp step apart, all expected to be accepted. The casts let
// both counters wrap as on the wire: inOrder(65533, 6, 0) gives 65533, 65534, 65535, 0, 1, 2.
std::vector<Arrival> inOrder(uint16_t first, size_t count, uint64_t startMs, uint32_t firstTs = 0)
{
    std::vector<Arrival> out;
    for (size_t i = 0; i < count; ++i)
    {
        const uint16_t sequence = static_cast<uint16_t>(first + i);
        out.push_back(Arrival{sequence, static_cast<uint32_t>(firstTs + i * kTsStep), false, startMs + 20 * i, 0});
    }
    return out;
}

// Appends the parts as they are, without sorting by time, so they must be given in order of
// arrival for runArrivals.
std::vector<Arrival> join(std::vector<std::vector<Arrival>> parts)
{
    std::vector<Arrival> out;
    for (auto& part : parts)
    {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// runMs has to reach past the last arrival, or packets remain unsent or unplayed. policyPatch is
// handed to the rig along with the profile; in the table only the codec change uses it.
struct ArrivalCase
{
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<uint16_t> played;
    uint64_t runMs;
    nlohmann::json policyPatch = nlohmann::json::object();
};

// Feeds the arrivals on the stepped clock and polls 20 ms every 20 ms.
void runArrivals(ProcessorRig& rig, const std::vector<Arrival>& arrivals, uint64_t runMs, std::vector<uint8_t>* codes)
{
    size_t next = 0;
    const uint64_t start = rig.now;
    for (uint64_t t = 0; t <= runMs; t += 20)
    {
        // Arrivals due by this tick are sent before its poll, each at its own time. A packet at 50
        // ms is thus processed with the clock at 50 and can still be played by the poll at 60. The
        // loop stops at the first arrival that is not due, which is why the list has to be sorted
        // by atMs.
        while (next < arrivals.size() && arrivals[next].atMs <= t)
        {
            const Arrival& a = arrivals[next++];
            rig.now = start + a.atMs;
            ProcessorTalker talker;
            // Negative flags mean no talker header at all: the talker is filled in with 0 but not
            // passed on.
            talker.flags = static_cast<uint16_t>(a.flags < 0 ? 0 : a.flags);
            const auto datagram = rtpDatagram(a.sequence, a.timestamp, a.marker, a.samples,
                                              a.flags < 0 ? nullptr : &talker, a.payloadType);
            codes->push_back(rig.send(datagram));
        }
        rig.now = start + t;
        rig.poll();
    }
}

// Playing runs one packet behind arrival: with packets at 0, 20 and 40 ms nothing plays at 0,
// packet 1 plays at 20 and packet 2 at 40. This leaves one packet queued, the time in which a
// reordered packet can still take its place, and the one that is lost when a restart flushes the
// queue.
TEST(InboundRtpProcessor, ArrivalTable)
{
    // The helpers take the list by value and return the changed copy, so they can be wrapped
    // around inOrder inside the table.
    auto markerOn = [](std::vector<Arrival> v) {
        for (auto& a : v)
        {
            a.marker = true;
        }
        return v;
    };
    auto markFirst = [](std::vector<Arrival> v) {
        v.front().marker = true;
        return v;
    };
    auto withFlags = [](std::vector<Arrival> v, int flags) {
        for (auto& a : v)
        {
            a.flags = flags;
        }
        return v;
    };
    auto withType = [](std::vector<Arrival> v, uint8_t type) {
        for (auto& a : v)
        {
            a.payloadType = type;
        }
        return v;
    };
    // This is 1024 below the wrap of 32 bits. With steps of 320 the fourth packet is at 0xFFFFFFC0
    // and the fifth wraps to 0x100, so the case crosses the wrap in mid-stream.
    const uint32_t nearWrap = 0xFFFFFC00u;
    // A second PCM entry, so the sender can switch payload types.
    nlohmann::json codecPatch;
    codecPatch["rtpMap"] = nlohmann::json::parse(RtpPayloadManager::defaultMapText());
    // The new entry is added to the default map, so the usual payload types still work and 98 is
    // known as well.
    codecPatch["rtpMap"].push_back({{"vocadeType", 5}, {"rtpPayloadType", 98}, {"name", "ctPcm"}});

    // In reordered, packet 3 comes at 50 ms, before the poll at 60 that needs it. In
    // lateWithinTheWindow it comes at 85, after 5 was played at 80, and gets 11. In codecChange,
    // packet 4 is still queued when type 98 arrives at 80 ms and is flushed, so it is missing from
    // the playing order. In markerOnEveryPacket the first three packets are lost to restarts,
    // after which the markers no longer stop the playing.
    const std::vector<ArrivalCase> cases = {
        {"inOrder", inOrder(1, 10, 0), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 240},
        {"reordered",
         {{1, 320, false, 0, 0},
          {2, 640, false, 20, 0},
          {4, 1280, false, 40, 0},
          {3, 960, false, 50, 0},
          {5, 1600, false, 60, 0},
          {6, 1920, false, 80, 0}},
         {1, 2, 3, 4, 5, 6},
         160},
        {"duplicateWhileQueued",
         {{1, 320, false, 0, 0},
          {2, 640, false, 20, 0},
          {3, 960, false, 40, 0},
          {3, 960, false, 45, 12},
          {4, 1280, false, 60, 0}},
         {1, 2, 3, 4},
         120},
        {"duplicateOfThePacketJustPlayed",
         {{1, 320, false, 0, 0},
          {2, 640, false, 20, 0},
          {3, 960, false, 40, 0},
          {2, 640, false, 50, 12},
          {4, 1280, false, 60, 0}},
         {1, 2, 3, 4},
         120},
        {"duplicateOfTheSpurtStartWithItsMarker",
         {{1, 320, true, 0, 0}, {2, 640, false, 20, 0}, {1, 320, true, 30, 12}, {3, 960, false, 40, 0}},
         {1, 2, 3},
         100},
        {"lost", join({inOrder(1, 3, 0, 320), inOrder(5, 3, 80, 1600)}), {1, 2, 3, 5, 6, 7}, 160},
        {"lateWithinTheWindow",
         {{1, 320, false, 0, 0},
          {2, 640, false, 20, 0},
          {4, 1280, false, 40, 0},
          {5, 1600, false, 60, 0},
          {6, 1920, false, 80, 0},
          {3, 960, false, 85, 11},
          {7, 2240, false, 100, 0}},
         {1, 2, 4, 5, 6, 7},
         160},
        // Six behind the last played: the stale packet starts a new spurt, flushing 9 and playing 2.
        {"lateBeyondTheWindow",
         {{1, 320, false, 0, 0},
          {3, 960, false, 20, 0},
          {4, 1280, false, 40, 0},
          {5, 1600, false, 60, 0},
          {6, 1920, false, 80, 0},
          {7, 2240, false, 100, 0},
          {8, 2560, false, 120, 0},
          {9, 2880, false, 140, 0},
          {2, 640, false, 150, 0},
          {10, 3200, false, 160, 0},
          {11, 3520, false, 180, 0}},
         {1, 3, 4, 5, 6, 7, 8, 2, 10, 11},
         240},
        {"sequenceWrap", inOrder(65533, 6, 0), {65533, 65534, 65535, 0, 1, 2}, 160},
        {"sequenceWrapReordered",
         {{65533, 0, false, 0, 0},
          {65534, 320, false, 20, 0},
          {0, 960, false, 40, 0},
          {65535, 640, false, 45, 0},
          {1, 1280, false, 60, 0},
          {2, 1600, false, 80, 0}},
         {65533, 65534, 65535, 0, 1, 2},
         160},
        {"timestampWrap", inOrder(1, 6, 0, nearWrap), {1, 2, 3, 4, 5, 6}, 160},
        // A new talker on the same SSRC with new bases: a marker or a sequence far behind restarts the
        // spurt (4 is flushed); a sequence far ahead just continues.
        {"newBasesWithMarker",
         join({inOrder(1, 4, 0), markFirst(inOrder(5000, 4, 80, 9000000))}),
         {1, 2, 3, 5000, 5001, 5002, 5003},
         220},
        {"newBasesBehindWithoutMarker",
         join({inOrder(1, 4, 0), inOrder(60000, 4, 80, 9000000)}),
         {1, 2, 3, 60000, 60001, 60002, 60003},
         220},
        {"newBasesAheadWithoutMarker",
         join({inOrder(1, 4, 0), inOrder(20000, 4, 80, 9000000)}),
         {1, 2, 3, 4, 20000, 20001, 20002, 20003},
         220},
        {"endOfTransmissionThenRestart",
         join({withFlags(inOrder(1, 4, 0), 0),
               {{5, 1600, false, 80, 5, 0x02, 0}},
               withFlags(inOrder(10, 4, 300, 50000), 0)}),
         {1, 2, 3, 4, 10, 11, 12, 13},
         440},
        {"longSilenceThenResume",
         join({inOrder(1, 3, 0), markerOn(inOrder(4, 1, 3000, 48960)), inOrder(5, 5, 3020, 49280)}),
         {1, 2, 3, 4, 5, 6, 7, 8, 9},
         3200},
        {"markerOnEveryPacket", markerOn(inOrder(1, 10, 0)), {4, 5, 6, 7, 8, 9, 10}, 240},
        {"codecChange",
         join({inOrder(1, 4, 0), withType(inOrder(5, 4, 80, 1600), 98)}),
         {1, 2, 3, 5, 6, 7, 8},
         220,
         codecPatch},
    };
    for (const ArrivalCase& row : cases)
    {
        SCOPED_TRACE(row.name);
        ProcessorRig rig(groupProfile(), row.policyPatch);
        std::vector<uint8_t> codes;
        runArrivals(rig, row.arrivals, row.runMs, &codes);
        // Fewer codes than arrivals would mean that runMs ended before the last arrival was sent.
        ASSERT_EQ(codes.size(), row.arrivals.size());
        for (size_t i = 0; i < codes.size(); ++i)
        {
            EXPECT_EQ(codes[i], row.arrivals[i].expected) << "arrival " << i;
        }
        EXPECT_EQ(rig.playedOrder(), row.played);
        for (const PlayedRun& run : rig.runs)
        {
            // The order alone would not notice a packet that was cut short or repeated back to
            // back, so the length of each run is checked too.
            EXPECT_EQ(run.samples, kPcmPacketSamples) << "packet " << run.sequence << " not played whole, once";
        }
    }
}

// After 60 ms packets 1 to 3 have played. Packet 2 is then older than the last one played, which
// makes it late (11); a copy of packet 3 itself would be a duplicate (12) and is covered by the
// arrival table.
TEST(InboundRtpProcessor, LateCountsAsUnderrunAndNothingIsLateAfterAReset)
{
    ProcessorRig rig;
    std::vector<uint8_t> codes;
    runArrivals(rig, inOrder(1, 4, 0), 60, &codes);
    const uint64_t before = rig.processor->getSnapshot().underruns;
    EXPECT_EQ(rig.send(rtpDatagram(2, 320, false, kPcmPacketSamples)), 11);
    EXPECT_EQ(rig.processor->getSnapshot().underruns, before + 1);
    // A marker resets: the same old timestamp is then accepted.
    EXPECT_EQ(rig.send(rtpDatagram(40, 320, true, kPcmPacketSamples)), 0);
    // Its timestamp is lower still, and it carries no marker. It is accepted because nothing has
    // played since the reset, so there is no position to be late against.
    EXPECT_EQ(rig.send(rtpDatagram(41, 0, false, kPcmPacketSamples)), 0);
}

// After a 500 ms stall the backlog arrives at once: the buffer overflows, releases, trims by percentage
// and, once the clip hang has run, clips towards its targets; what plays stays in order, never twice.
TEST(InboundRtpProcessor, BurstAfterStallReleasesTrimsAndClips)
{
    CapturedLog log;
    log.setMaxLevel(ILogger::lWarning);
    ConfigurationObjects::RtpProfile profile = groupProfile();
    profile.jitterMaxMs = 400; // 3200 samples: five packets
    profile.jitterMaxExceededClipHangMs = 100;
    ProcessorRig rig(profile);
    std::vector<Arrival> arrivals = inOrder(1, 5, 0);
    // Packets 6 to 30 all arrive at 600 ms, 520 ms after packet 5. That is 25 * 640 = 16000
    // samples against a maximum of 3200, which forces the overflow.
    for (uint16_t seq = 6; seq <= 30; ++seq)
    {
        arrivals.push_back(Arrival{seq, seq * kTsStep, false, 600, 0});
    }
    // 100 more packets at the normal pace, 31 to 130, give the buffer time to come back to its
    // targets after the clip hang of 100 ms.
    auto tail = inOrder(31, 100, 620, 31 * kTsStep);
    arrivals.insert(arrivals.end(), tail.begin(), tail.end());
    std::vector<uint8_t> codes;
    runArrivals(rig, arrivals, 2800, &codes);

    // Trimming happens inside the buffer: the sender's packets are accepted even while audio is
    // being thrown away.
    for (uint8_t code : codes)
    {
        EXPECT_EQ(code, 0);
    }
    const auto s = rig.processor->getSnapshot();
    EXPECT_GT(s.totalTrimmed, 0u);
    EXPECT_TRUE(log.contains("jitter buffer overflow detected - forcing trim & release", ILogger::lWarning));
    EXPECT_TRUE(log.contains("significantly exceeds max of", ILogger::lWarning));
    // In order, each packet at most once, and the trimmed audio is gone rather than played late.
    const auto order = rig.playedOrder();
    for (size_t i = 1; i < order.size(); ++i)
    {
        EXPECT_LT(order[i - 1], order[i]);
    }
    EXPECT_EQ(order.back(), 130);
    EXPECT_LT(order.size(), 130u);
    // Each sample is accounted for: what was delivered and what was trimmed add up to 130 * 640 =
    // 83200. Audio lost without being counted, or played twice, would break the sum.
    EXPECT_EQ(rig.delivered + s.totalTrimmed, 130 * kPcmPacketSamples);
}

// A limit in samples would not stop this flood: 150 packets of one sample are far below the 8000
// samples that 1000 ms stand for. The queue is therefore also bounded by packets, and those beyond
// the bound get code 12, as duplicates do.
TEST(InboundRtpProcessor, FloodOfOneSamplePacketsIsBounded)
{
    ConfigurationObjects::RtpProfile profile = groupProfile();
    profile.jitterMaxMs = 1000; // 100 packets
    ProcessorRig rig(profile);
    size_t accepted = 0, refused = 0;
    // Nothing is polled in between, so the queue only grows: packets 1 to 100 fit and 101 to 150
    // are refused.
    for (uint16_t seq = 1; seq <= 150; ++seq)
    {
        const uint8_t code = rig.send(rtpDatagram(seq, seq, false, 1));
        accepted += code == 0 ? 1 : 0;
        refused += code == 12 ? 1 : 0;
    }
    EXPECT_EQ(accepted, 100u);
    EXPECT_EQ(refused, 50u);
    EXPECT_EQ(rig.processor->getSnapshot().queuedPackets, 100u);

    // A negative maximum counts as 0: the bound is then 16 packets.
    ConfigurationObjects::RtpProfile negative = groupProfile();
    negative.jitterMaxMs = -5;
    rig.processor->setProfile(negative);
    EXPECT_EQ(rig.processor->getSnapshot().queueBound, 16u);
}

// A named script for a fresh rig. Rows that give no profile run with the group profile.
struct EdgeCase
{
    const char* name;
    std::function<void(ProcessorRig&)> run;
    ConfigurationObjects::RtpProfile profile = groupProfile();
};

TEST(InboundRtpProcessor, EdgeCaseTable)
{
    // The three profiles cover the class defaults, values below the sensible range and the largest
    // ones. With the last, the maximum comes to about 2^31 * 8 * 2^31 = 2^65, which does not fit
    // 64 bits either, so it has to saturate and not wrap to a small number.
    ConfigurationObjects::RtpProfile classDefaults;
    ConfigurationObjects::RtpProfile odd = groupProfile();
    odd.jitterMinMs = -50;
    odd.jitterMaxFactor = 0;
    ConfigurationObjects::RtpProfile huge = groupProfile();
    huge.jitterMinMs = std::numeric_limits<int32_t>::max();
    huge.jitterMaxFactor = std::numeric_limits<int32_t>::max();

    const std::vector<EdgeCase> cases = {
        {"firstPacketTargetsClassDefaults",
         [](ProcessorRig& rig) {
             Flags f;
             EXPECT_EQ(rig.send(rtpDatagram(7, 100, false, kPcmPacketSamples), &f), 0);
             EXPECT_TRUE(f.accepted);
             const auto s = rig.processor->getSnapshot();
             // One packet gives no spacing to measure, so the jitter is 0 and the targets come
             // from the profile alone: 100 ms at 8 samples per ms is 800, and the factor 8 makes
             // the maximum 6400.
             EXPECT_EQ(s.jitterMs, 0.0);
             EXPECT_EQ(s.minimumTarget, 100u * 8);
             EXPECT_EQ(s.maximumTarget, 100u * 8 * 8);
         },
         classDefaults},
        {"firstPacketTargetsGroupProfile",
         [](ProcessorRig& rig) {
             EXPECT_EQ(rig.send(rtpDatagram(7, 100, false, kPcmPacketSamples)), 0);
             // The same first packet with the group profile: a minimum of 20 ms gives 160 samples.
             EXPECT_EQ(rig.processor->getSnapshot().minimumTarget, 20u * 8);
         }},
        {"minimumSettlesAtMinPlusTen",
         [](ProcessorRig& rig) {
             std::vector<uint8_t> codes;
             runArrivals(rig, inOrder(1, 100, 0), 1980, &codes);
             const auto s = rig.processor->getSnapshot();
             // The estimate moves towards 20 ms by a sixteenth of the remaining distance per
             // packet, so after 99 intervals it is about 19.97. That raises the minimum from 20 to
             // 30 ms, or 240 samples.
             EXPECT_NEAR(s.jitterMs, 20.0, 0.5);
             EXPECT_EQ(s.minimumTarget, (20u + 10u) * 8);
         }},
        {"negativeMinimumCountsAsZeroAndMaximumNeverBelowMinimum",
         [](ProcessorRig& rig) {
             EXPECT_EQ(rig.send(rtpDatagram(7, 100, false, kPcmPacketSamples)), 0);
             const auto s = rig.processor->getSnapshot();
             // A minimum of -50 is taken as 0. The factor of 0 must then not put the maximum below
             // the minimum.
             EXPECT_EQ(s.minimumTarget, 0u);
             EXPECT_GE(s.maximumTarget, s.minimumTarget);
         },
         odd},
        {"hugeTargetsSaturate",
         [](ProcessorRig& rig) {
             EXPECT_EQ(rig.send(rtpDatagram(7, 100, false, kPcmPacketSamples)), 0);
             const auto s = rig.processor->getSnapshot();
             EXPECT_GT(s.minimumTarget, 0u);
             EXPECT_EQ(s.maximumTarget, std::numeric_limits<size_t>::max());
         },
         huge},
        {"headerOnlyTrailersDrainOnceAfterTheLastSample",
         [](ProcessorRig& rig) {
             ProcessorTalker talker;
             // Three packets, 1920 samples, are queued without polling, so the trailers arrive
             // while all the audio is still to be played.
             for (uint16_t seq = 1; seq <= 3; ++seq)
             {
                 rig.now += 20;
                 EXPECT_EQ(rig.send(rtpDatagram(seq, seq * kTsStep, false, kPcmPacketSamples, &talker)), 0);
             }
             size_t deliveredBeforeNotice = 0;
             bool heldAtNotice = true;
             // The callback records the state at the moment of the notice, which cannot be read
             // after the polls any more. It must find no current packet and an empty queue.
             rig.group.onDrained = [&] {
                 deliveredBeforeNotice = rig.delivered;
                 const auto s = rig.processor->getSnapshot();
                 heldAtNotice = s.hasCurrent || s.queuedPackets > 0;
             };
             talker.flags = RtpUtils::kFlagEndOfTransmission;
             for (int i = 0; i < 3; ++i)
             {
                 Flags f;
                 EXPECT_EQ(rig.send(rtpDatagram(4, 4 * kTsStep, false, 0, &talker), &f), 5);
                 EXPECT_TRUE(f.endOfTransmission);
                 // Each repeated trailer is reported as an end of transmission, but the flags
                 // change only with the first, because after it the stored flags already match.
                 EXPECT_EQ(f.flagsChanged, i == 0);
             }
             // The end of the transmission releases the buffer at once, since no further packets
             // will come to fill it.
             EXPECT_TRUE(rig.processor->getSnapshot().released);
             // Polls of 500: the third takes the last packet off the queue, the fourth plays its end.
             for (int i = 0; i < 6; ++i)
             {
                 rig.now += 20;
                 rig.poll(500);
             }
             // Three trailers and six polls still give a single notice. It comes within the fourth
             // poll, which delivers the last 1920 - 1500 = 420 samples, so the rig's count still
             // stands at 1500.
             EXPECT_EQ(rig.group.drained, 1);
             EXPECT_EQ(deliveredBeforeNotice, 1500u);
             EXPECT_FALSE(heldAtNotice);
             EXPECT_EQ(rig.delivered, 3 * kPcmPacketSamples);
         }},
        {"pollWhileBufferingGivesOnlyTheLeftover",
         [](ProcessorRig& rig) {
             std::vector<uint8_t> codes;
             runArrivals(rig, inOrder(1, 2, 0), 20, &codes);     // plays the first packet
             EXPECT_EQ(rig.poll(100), 100u);                     // the second, partly
             EXPECT_EQ(rig.poll(1000), kPcmPacketSamples - 100); // its leftover, then an underrun
             // Running dry puts the buffer back into buffering. The next packet is queued but not
             // given out, and polling in this state does not count as a second underrun.
             EXPECT_FALSE(rig.processor->getSnapshot().released);
             EXPECT_EQ(rig.send(rtpDatagram(3, 640, false, kPcmPacketSamples)), 0);
             EXPECT_EQ(rig.poll(1000), 0u); // buffering
             EXPECT_EQ(rig.processor->getSnapshot().underruns, 1u);
         }},
        {"silencedConsumesWithoutDelivering",
         [](ProcessorRig& rig) {
             rig.processor->setSilenced(true);
             std::vector<uint8_t> codes;
             runArrivals(rig, inOrder(1, 5, 0), 120, &codes);
             // Silencing drops the audio but keeps the stream moving: the queue empties at the
             // normal pace and the last extracted sequence advances to 5.
             EXPECT_EQ(rig.delivered, 0u);
             const auto s = rig.processor->getSnapshot();
             EXPECT_EQ(s.queuedPackets, 0u);
             EXPECT_TRUE(s.hasExtracted);
             EXPECT_EQ(s.lastExtractedSequence, 5);
         }},
        {"mutedCopiesZerosAndMixesNothing",
         [](ProcessorRig& rig) {
             rig.processor->setMuted(true);
             for (uint16_t seq = 1; seq <= 3; ++seq)
             {
                 EXPECT_EQ(rig.send(rtpDatagram(seq, seq * kTsStep, false, kPcmPacketSamples)), 0);
             }
             // Filled with 5 to tell the two modes apart. Copying must overwrite the buffer with
             // zeros, while mixing must leave what other sources have put there; both still report
             // a full packet.
             std::vector<short> out(kPcmPacketSamples, 5);
             EXPECT_EQ(rig.processor->pollSourceAudio(out.data(), out.size(), false), kPcmPacketSamples);
             EXPECT_EQ(out, std::vector<short>(kPcmPacketSamples, 0));
             std::fill(out.begin(), out.end(), 5);
             EXPECT_EQ(rig.processor->pollSourceAudio(out.data(), out.size(), true), kPcmPacketSamples);
             EXPECT_EQ(out, std::vector<short>(kPcmPacketSamples, 5));
         }},
        {"rxVolumeScalesAndMixSaturates",
         [](ProcessorRig& rig) {
             rig.group.volume = 50;
             for (uint16_t seq = 1; seq <= 3; ++seq)
             {
                 EXPECT_EQ(rig.send(rtpDatagram(seq, seq * kTsStep, false, kPcmPacketSamples, nullptr, kPcmType, 30000,
                                                true)),
                           0);
             }
             std::vector<short> out(kPcmPacketSamples, 0);
             EXPECT_EQ(rig.processor->pollSourceAudio(out.data(), out.size(), false), kPcmPacketSamples);
             // 30000 at a volume of 50 percent gives 15000.
             EXPECT_EQ(out[0], 15000);
             EXPECT_EQ(out[1], 15000);
             rig.group.volume = 100;
             std::fill(out.begin(), out.end(), 30000);
             EXPECT_EQ(rig.processor->pollSourceAudio(out.data(), out.size(), true), kPcmPacketSamples);
             // 30000 in the buffer plus 30000 from the packet would be 60000, which wraps in 16
             // bits, so the sum is held at 32767.
             EXPECT_EQ(out[0], 32767);
         }},
        {"aliasPolicyOneNamesTheSsrc",
         [](ProcessorRig& rig) {
             rig.processor->setAliasGenerationPolicy(1);
             Flags f;
             EXPECT_EQ(rig.send(rtpDatagram(1, 320, false, kPcmPacketSamples), &f), 0);
             EXPECT_TRUE(f.aliasChanged);
             // The alias field has 16 characters: the four letters and the SSRC in hex, padded to
             // 12 digits. The second packet makes the same name, so no change is reported.
             EXPECT_EQ(std::string(rig.processor->getTalkerHeader().alias.text, 16), "SSRC000000C0FFEE");
             EXPECT_EQ(rig.send(rtpDatagram(2, 640, false, kPcmPacketSamples), &f), 0);
             EXPECT_FALSE(f.aliasChanged);
         }},
        {"anonymousAliasWithPolicyZero",
         [](ProcessorRig& rig) {
             _VocadeAlias_t anonymous;
             // Exactly 16 characters are copied, padded with spaces and without a terminator,
             // which is why the alias is compared by length and not as a C string.
             std::memcpy(anonymous.text, "anon            ", 16);
             rig.processor->setAnonymousAlias(anonymous);
             Flags f;
             EXPECT_EQ(rig.send(rtpDatagram(1, 320, false, kPcmPacketSamples), &f), 0);
             EXPECT_TRUE(f.aliasChanged);
             EXPECT_EQ(std::string(rig.processor->getTalkerHeader().alias.text, 16), "anon            ");
         }},
        {"talkerHeaderChangesAndRestart",
         [](ProcessorRig& rig) {
             // Change flags compare a packet with the stored talker header. The first packet
             // reports the fields it brings, an identical second one reports nothing, and flags of
             // 0 on the first are no change from the initial state.
             ProcessorTalker talker;
             talker.priority = 3;
             talker.mask = RtpUtils::kMaskAlias | RtpUtils::kMaskNodeId | RtpUtils::kMaskTxId;
             talker.alias = "alice";
             talker.txId = 77;
             Flags f;
             EXPECT_EQ(rig.send(rtpDatagram(1, 320, false, kPcmPacketSamples, &talker), &f), 0);
             EXPECT_TRUE(f.priorityChanged && f.aliasChanged && f.nodeIdChanged && f.txIdChanged);
             EXPECT_FALSE(f.flagsChanged);
             EXPECT_EQ(rig.send(rtpDatagram(2, 640, false, kPcmPacketSamples, &talker), &f), 0);
             EXPECT_FALSE(f.priorityChanged || f.aliasChanged || f.nodeIdChanged || f.txIdChanged || f.flagsChanged);
             talker.flags = RtpUtils::kFlagEndOfTransmission;
             EXPECT_EQ(rig.send(rtpDatagram(3, 960, false, 0, &talker), &f), 5);
             EXPECT_TRUE(f.flagsChanged && f.endOfTransmission);
             talker.flags = 0x01;
             EXPECT_EQ(rig.send(rtpDatagram(100, 90000, false, kPcmPacketSamples, &talker), &f), 0);
             // A packet after the end of the transmission restarts the talker. The stored header
             // is cleared, so priority, alias, node id and transmission id count as changed
             // although their values are the same as before.
             EXPECT_TRUE(f.restarted && f.flagsChanged && f.priorityChanged && f.aliasChanged && f.nodeIdChanged &&
                         f.txIdChanged);
             EXPECT_FALSE(f.endOfTransmission);
             EXPECT_EQ(rig.send(rtpDatagram(101, 90320, false, kPcmPacketSamples, &talker), &f), 0);
             EXPECT_TRUE(f.flagsChanged); // the stored flags were cleared with the rest
             EXPECT_FALSE(f.restarted);
         }},
        {"priorityOverride",
         [](ProcessorRig& rig) {
             rig.processor->setPriorityOverride(9);
             Flags f;
             // The packet has no talker header, yet the override is stored and reported as a
             // change of priority.
             EXPECT_EQ(rig.send(rtpDatagram(1, 320, false, kPcmPacketSamples), &f), 0);
             EXPECT_TRUE(f.priorityChanged);
             EXPECT_EQ(rig.processor->getTalkerHeader().priority, 9);
         }},
        {"results4And6And7",
         [](ProcessorRig& rig) {
             ProcessorTalker tagged;
             tagged.mask = RtpUtils::kMaskTag;
             tagged.tag = 5;
             // Code 4 is given to a packet whose tag is not the one being listened for; once the
             // receive tag is set to 5, the same tag is accepted.
             EXPECT_EQ(rig.send(rtpDatagram(1, 320, false, kPcmPacketSamples, &tagged)), 4);
             rig.processor->setRxTag(5);
             EXPECT_EQ(rig.send(rtpDatagram(2, 640, false, kPcmPacketSamples, &tagged)), 0);
             rig.processor->setRxTag(0);
             EXPECT_EQ(rig.send(rtpDatagram(3, 960, false, kPcmPacketSamples, nullptr, 70)), 6); // no codec has 70
             // One byte of PCM decodes to nothing.
             auto oneByte = rtpDatagram(4, 1280, false, 1);
             // One sample takes two bytes, so dropping the last byte leaves half a sample, for
             // which the decoder gives nothing and the code is 7.
             oneByte.pop_back();
             EXPECT_EQ(rig.send(oneByte), 7);
             // Five bytes are fewer than the 12 of an RTP header, which gives code 9. No outputs
             // are asked for in this call.
             const uint8_t shortDatagram[5] = {0x80, 99, 0, 1, 0};
             EXPECT_EQ(rig.processor->process(shortDatagram, sizeof(shortDatagram), nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr),
                       9);
         }},
        {"queueingDisabledAcceptsAndKeepsNothing",
         [](ProcessorRig& rig) {
             rig.processor->setQueueingEnabled(false);
             Flags f;
             // Code 0 and the accepted flag say that the packet was valid, not that it was kept.
             EXPECT_EQ(rig.send(rtpDatagram(1, 320, false, kPcmPacketSamples), &f), 0);
             EXPECT_TRUE(f.accepted);
             EXPECT_EQ(rig.processor->getSnapshot().samplesInQueue, 0u);
         }},
        {"canBeRemovedAndForcedRelease",
         [](ProcessorRig& rig) {
             // A processor registered as a source still has audio to play, so it must stay longer:
             // 5 * 500 = 2500 ms of silence have to pass, against 500 once it is unregistered. The
             // limits themselves do not count as passed. The order of the calls matters, because
             // asking at 501 changes the state by releasing the buffer.
             rig.processor->setRegisteredAsSource(true);
             EXPECT_EQ(rig.send(rtpDatagram(1, 320, false, kPcmPacketSamples)), 0);
             const uint64_t last = rig.now;
             EXPECT_FALSE(rig.processor->canBeRemoved(last + 500)); // inactivity 500, not yet passed
             EXPECT_FALSE(rig.processor->getSnapshot().released);
             EXPECT_FALSE(rig.processor->canBeRemoved(last + 501)); // forces the release so the audio plays
             EXPECT_TRUE(rig.processor->getSnapshot().released);
             EXPECT_FALSE(rig.processor->canBeRemoved(last + 2500));
             EXPECT_TRUE(rig.processor->canBeRemoved(last + 2501)); // five times the inactivity
             // The second argument multiplies the inactivity time, so 2 * 500 = 1000 ms must be
             // exceeded.
             EXPECT_TRUE(rig.processor->isLastTsAgedAway(last + 1001, 2));
             EXPECT_FALSE(rig.processor->isLastTsAgedAway(last + 1000, 2));
             rig.processor->setRegisteredAsSource(false);
             EXPECT_TRUE(rig.processor->canBeRemoved(last + 501));
         }},
        {"signalledTalkerWaitsLonger",
         [](ProcessorRig& rig) {
             ProcessorTalker talker;
             EXPECT_EQ(rig.send(rtpDatagram(1, 320, false, kPcmPacketSamples, &talker)), 0);
             // A talker that sent a talker header has an inactivity time of 2000 ms instead of
             // 500, so a pause between its packets is tolerated longer.
             EXPECT_FALSE(rig.processor->canBeRemoved(rig.now + 2000));
             EXPECT_TRUE(rig.processor->isLastTsAgedAway(rig.now + 2001, 1));
         }},
        {"zombieReturnKeepsTheDecoderAndStartsAfresh",
         [](ProcessorRig& rig) {
             ProcessorTalker talker;
             talker.mask = RtpUtils::kMaskAlias;
             talker.alias = "bob";
             rig.processor->setSilenced(true);
             EXPECT_EQ(rig.send(rtpDatagram(1, 320, false, kPcmPacketSamples, &talker)), 0);
             talker.flags = RtpUtils::kFlagEndOfTransmission;
             EXPECT_EQ(rig.send(rtpDatagram(2, 640, false, 0, &talker)), 5);
             // Going into the zombie state and back must clear the end of transmission, the
             // silencing, the release and the draining, or the returned talker would be treated as
             // one that has already finished.
             rig.processor->onTransitionedToZombieState();
             rig.processor->onTransitionedFromZombieState();
             EXPECT_FALSE(rig.processor->isEndOfTransmissionReceived());
             EXPECT_FALSE(rig.processor->isSilenced());
             const auto s = rig.processor->getSnapshot();
             EXPECT_FALSE(s.released);
             EXPECT_FALSE(s.draining);
             EXPECT_EQ(s.queuedPackets, 1u); // the queue contents stay
             talker.flags = 0;
             Flags f;
             EXPECT_EQ(rig.send(rtpDatagram(3, 960, false, kPcmPacketSamples, &talker), &f), 0);
             // The alias was sent before but counts as changed, because the stored header was
             // cleared. No restart is reported, as the earlier end of transmission is no longer
             // remembered.
             EXPECT_TRUE(f.aliasChanged);
             EXPECT_FALSE(f.restarted);
             // Buffering polls with an empty queue do not retire the returned talker.
             rig.poll();
             rig.poll();
             rig.poll();
             rig.poll();
             EXPECT_EQ(rig.group.drained, 0);
         }},
    };
    for (const EdgeCase& row : cases)
    {
        SCOPED_TRACE(row.name);
        // A new rig per row, as the scripts change settings such as silencing, volume or tags that
        // would carry over to the next one.
        ProcessorRig rig(row.profile);
        row.run(rig);
    }
}

TEST(InboundRtpProcessor, CsvLogRows)
{
    ScratchDirectory dir;
    const std::string path = dir.path() + "/rtp.csv";
    // The variable has to be set before the rig is made, and it is unset again after the block so
    // that processors made later do not write to this file.
    ASSERT_EQ(setenv("VOCADE_RTP_CSV_LOG_BASE_NAME", path.c_str(), 1), 0);
    {
        // The inner block destroys the rig before the file is opened, so the rows have been
        // written out by then.
        ProcessorRig rig;
        rig.now = 5000;
        EXPECT_EQ(rig.send(rtpDatagram(1, 320, true, kPcmPacketSamples)), 0);
        rig.now = 5020;
        EXPECT_EQ(rig.send(rtpDatagram(2, 640, false, kPcmPacketSamples)), 0);
    }
    unsetenv("VOCADE_RTP_CSV_LOG_BASE_NAME");
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The first row has nothing to compare with, so its delta and jitter are 0. For the second,
    // 320 timestamp units count as 40 ms at 8 per ms, while 20 ms have passed on the clock; a
    // sixteenth of the 20 ms difference is 1.25.
    EXPECT_EQ(text.str(), "wallclock,wallclock_delta,jitter,marker,seq,ts\n"
                          "5000,0,0.000000,1,1,320\n"
                          "5020,20,1.250000,0,2,640\n");
}

} // namespace
