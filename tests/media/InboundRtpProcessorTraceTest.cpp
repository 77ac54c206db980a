#include "InboundRtpProcessorTestSupport.h"
#include "StandardTrace.h"

#include <cstdio>

using namespace InboundTest;

namespace {

// Bounds set with margin from the first run of the standard trace: added delay mean 223.5 ms and 95th
// percentile 440 ms, late-loss 1.20 % (1.10 % is network loss). Most of the delay is the stall's backlog:
// the buffer trims only once it overflows jitterMaxMs, so the 500 ms it gathered stays until the end.
constexpr double kMaxMeanAddedDelayMs = 260.0;
constexpr double kMaxP95AddedDelayMs = 500.0;
constexpr double kMaxLateLoss = 0.025;

TEST(InboundRtpProcessorTrace, StandardTracePlaysInOrderWithinBounds)
{
    StandardTrace::Trace trace;
    ASSERT_TRUE(StandardTrace::load(StandardTrace::defaultPath(), trace));
    ASSERT_EQ(trace.sent, 3000u);

    ProcessorRig rig;
    const StandardTrace::Outcome out = StandardTrace::run(*rig.processor, trace, rig.now, rig.now);

    // Each packet plays once, whole or trimmed, in order; or is refused as late or duplicate; or was
    // flushed or trimmed away.
    for (uint8_t code : out.codes)
    {
        EXPECT_TRUE(code == 0 || code == 11 || code == 12) << static_cast<int>(code);
    }
    EXPECT_TRUE(out.orderKept);
    EXPECT_TRUE(out.playedInOnePiece);
    size_t accepted = 0;
    for (uint32_t i = 0; i < trace.sent; ++i)
    {
        EXPECT_LE(out.playedSamples[i], StandardTrace::kPacketSamples) << "packet " << i;
        if (out.playedSamples[i] > 0)
        {
            EXPECT_GE(out.acceptedArrivalMs[i], 0) << "packet " << i << " played without being accepted";
        }
        accepted += out.acceptedArrivalMs[i] >= 0 ? 1 : 0;
    }
    EXPECT_LE(out.delivered + out.trimmed, accepted * StandardTrace::kPacketSamples);

    std::printf("standard trace: added delay mean %.1f ms, p95 %.1f ms, late-loss %.2f %%, trimmed %zu samples, "
                "peak %zu packets queued\n",
                out.meanAddedDelayMs, out.p95AddedDelayMs, 100.0 * out.lateLoss, out.trimmed, out.peakQueuedPackets);
    EXPECT_LE(out.meanAddedDelayMs, kMaxMeanAddedDelayMs);
    EXPECT_LE(out.p95AddedDelayMs, kMaxP95AddedDelayMs);
    EXPECT_LE(out.lateLoss, kMaxLateLoss);

    // Everything played out: the queue is empty and every packet is back in the pool.
    const auto s = rig.processor->getSnapshot();
    EXPECT_EQ(s.queuedPackets, 0u);
    EXPECT_FALSE(s.hasCurrent);
    rig.checkInvariant();
}

} // namespace
