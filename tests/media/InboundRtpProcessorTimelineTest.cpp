// The receive events an inbound processor records on its group's timeline: opened by the first accepted
// packet, updated by talker changes, fed with the decoded audio and committed exactly once (end of
// transmission, retirement, return from retirement or deletion).

#include "InboundRtpProcessorTestSupport.h"
#include "timeline/TimelineFixture.h"

#include "runtime/TaskExecutor.h"
#include "support/ScratchDirectory.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineIo.h"

#include <nlohmann/json.hpp>

using namespace InboundTest;

namespace {

// A group whose audio events come from a real timeline (no database, files in a scratch directory).
class TimelineGroup : public RecordingGroup
{
public:
    TimelineEvent* allocateAudioEvent(int direction) override
    {
        // Counted before the timeline is asked, so the tests see each request for an event,
        // whatever the timeline returns.
        ++allocations;
        return timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etAudio,
                                       TimelineEvent::atAudioRecordingBuffer,
                                       static_cast<ConfigurationObjects::TimelineEvent::Direction_t>(direction));
    }
    Timeline* timeline = nullptr;
    int allocations = 0;
};

// Runs a second processor on the rig's engine and clock, but attached to a TimelineGroup; the
// rig's own processor stays idle. The tests send datagrams and then read the notifier's record to
// see which events were started, updated and ended.
class ProcessorTimeline : public ::testing::Test
{
protected:
    void SetUp() override
    {
        executor.setName("timelineIo");
        executor.start();
        io = new TimelineIo(&executor, nullptr);
        // The io and timeline objects are reference counted. The fixture holds one reference to
        // each and gives it back in TearDown() instead of deleting them.
        io->__add_a_reference();
        timeline = new Timeline("{test-group}", "Test group");
        timeline->__add_a_reference();
        timeline->setNotifier(&notifier);
        timeline->setQuotaManager(&quota);
        timeline->setGroupDirectory(scratch.path() + "/tl");
        timeline->setSigningDisabled(true);
        timeline->setIo(io);
        // The group needs its timeline before the first packet, because allocateAudioEvent() uses
        // the pointer without a check.
        group.timeline = timeline;
        makeProcessor();
    }

    void TearDown() override
    {
        // Deleting the processor commits an event that is still open, so it must happen while the
        // timeline and the executor are still there. The io reference is dropped last, after the
        // executor has stopped.
        processor.reset();
        timeline->__release_a_reference();
        executor.stop();
        io->__release_a_reference();
    }

    // Also called in the middle of a test, to replace a processor that was deleted.
    void makeProcessor()
    {
        processor = std::make_unique<InboundRtpProcessor>(&rig.engine, &group, kSsrc);
        processor->setClock([this] { return rig.now; });
        processor->setProfile(groupProfile());
        // These tests never poll, so the audio has to reach the event without waiting in the queue
        // for playback.
        processor->setQueueingEnabled(false);
        processor->setTimeline(timeline);
    }

    uint8_t send(const std::vector<uint8_t>& datagram)
    {
        // One packet time passes before each datagram, matching the 20 ms of audio a full packet
        // carries.
        rig.now += 20;
        return processor->process(datagram.data(), datagram.size(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr);
    }

    // The notifications of one kind (1 started, 2 updated, 3 ended), their inner documents.
    std::vector<nlohmann::json> of(int kind) const
    {
        std::vector<nlohmann::json> out;
        for (const TimelineTesting::Notification& n : notifier.all())
        {
            if (n.kind == kind)
            {
                out.push_back(nlohmann::json::parse(n.json));
            }
        }
        return out;
    }

    ProcessorRig rig;
    ScratchDirectory scratch;
    TaskExecutor executor;
    TimelineIo* io = nullptr;
    Timeline* timeline = nullptr;
    TimelineTesting::RecordingNotifier notifier;
    TimelineTesting::CountingQuota quota;
    TimelineGroup group;
    std::unique_ptr<InboundRtpProcessor> processor;
};

// Follows one transmission from first packet to trailers. Five packets with the same talker header
// give one start and no update.
TEST_F(ProcessorTimeline, ABurstOpensUpdatesFeedsAndCommitsOneEvent)
{
    ProcessorTalker talker;
    talker.priority = 3;
    talker.mask = RtpUtils::kMaskAlias | RtpUtils::kMaskNodeId | RtpUtils::kMaskTxId;
    // The whitespace at both ends must go, including the spaces rtpDatagram() pads with, so the
    // event shows plain "Alice".
    talker.alias = " \tAlice \v";
    talker.txId = 77;
    for (uint16_t seq = 1; seq <= 5; ++seq)
    {
        // Timestamps advance by 320 a packet: 640 interleaved samples are 320 per channel.
        EXPECT_EQ(send(rtpDatagram(seq, seq * 320u, seq == 1, kPcmPacketSamples, &talker)), 0);
    }
    ASSERT_EQ(of(1).size(), 1u);
    const nlohmann::json started = of(1)[0];
    EXPECT_EQ(started.value("alias", ""), "Alice");
    EXPECT_EQ(started.value("direction", 0), 1);
    EXPECT_EQ(started.value("txId", 0u), 77u);
    EXPECT_EQ(started.value("rxTxPriority", 0), 3);
    EXPECT_EQ(started.value("groupId", ""), "{test-group}");
    EXPECT_EQ(started.value("groupName", ""), "Test group");
    // rtpDatagram() sets the first node id byte to 0x42, which is what the text starts with after
    // the brace.
    EXPECT_EQ(started.value("nodeId", "").substr(0, 3), "{42");
    EXPECT_TRUE(of(2).empty());

    // A priority change updates the open event once.
    talker.priority = 5;
    EXPECT_EQ(send(rtpDatagram(6, 6 * 320u, false, kPcmPacketSamples, &talker)), 0);
    // Repeats priority 5, which is no longer a change, so the update count stays at one.
    EXPECT_EQ(send(rtpDatagram(7, 7 * 320u, false, kPcmPacketSamples, &talker)), 0);
    ASSERT_EQ(of(2).size(), 1u);
    EXPECT_EQ(of(2)[0].value("rxTxPriority", 0), 5);

    // The trailers end it, once.
    talker.flags = RtpUtils::kFlagEndOfTransmission;
    EXPECT_EQ(send(rtpDatagram(8, 8 * 320u, false, 0, &talker)), InboundRtpProcessor::prHeaderOnly);
    EXPECT_EQ(send(rtpDatagram(9, 8 * 320u, false, 0, &talker)), InboundRtpProcessor::prHeaderOnly);
    ASSERT_EQ(of(3).size(), 1u);
    // Only packets 1 to 7 carried audio: 7 * 640 = 4480 samples, both channels counted. The
    // trailers add none.
    EXPECT_EQ(of(3)[0]["audio"].value("samples", 0u), 7 * kPcmPacketSamples);
    EXPECT_EQ(processor->getRxEvent(), nullptr);
    // Still one allocation, so the second trailer did not open a new event after the first had
    // closed it.
    EXPECT_EQ(group.allocations, 1);
}

// Each case opens an event with one packet, ends it in its own way and then tries the other
// endings on top.
TEST_F(ProcessorTimeline, EveryEndCommitsOnce)
{
    ProcessorTalker talker;
    talker.mask = RtpUtils::kMaskAlias;
    talker.alias = "Bob";
    // The lambdas look up the processor through the fixture when they run, so they act on the
    // current one even after it has been replaced.
    const struct
    {
        const char* name;
        std::function<void()> end;
    } ends[] = {
        {"retired", [this] { processor->onTransitionedToZombieState(); }},
        {"returned", [this] { processor->onTransitionedFromZombieState(); }},
        {"deleted", [this] { processor.reset(); }},
        {"timeline taken away", [this] { processor->setTimeline(nullptr); }},
    };
    uint16_t seq = 1;
    for (const auto& end : ends)
    {
        SCOPED_TRACE(end.name);
        if (!processor)
        {
            makeProcessor();
        }
        // The notifier keeps everything from earlier cases, so the checks compare growth rather
        // than totals.
        const size_t startedBefore = of(1).size();
        const size_t endedBefore = of(3).size();
        EXPECT_EQ(send(rtpDatagram(seq, seq * 320u, true, kPcmPacketSamples, &talker)), 0);
        ++seq;
        ASSERT_EQ(of(1).size(), startedBefore + 1);
        end.end();
        EXPECT_EQ(of(3).size(), endedBefore + 1);
        // A second end of any kind commits nothing more.
        if (processor)
        {
            processor->onTransitionedToZombieState();
            processor->onTransitionedFromZombieState();
        }
        processor.reset();
        EXPECT_EQ(of(3).size(), endedBefore + 1);
    }
    // Four events were started and none may be left open, whichever way it ended.
    EXPECT_EQ(timeline->getOpenEventCount(), 0u);
}

// Twenty packets offer 400 ms of audio against a limit of 100 ms. Those past the limit are still
// accepted with code 0; only the recording stops growing.
TEST_F(ProcessorTimeline, TheAudioLimitBoundsTheRecordingAndABadAliasIsRepaired)
{
    processor->setRxEventAudioLimitMs(100);
    ProcessorTalker talker;
    talker.mask = RtpUtils::kMaskAlias;
    talker.alias = "Zo\xff\xfe";
    for (uint16_t seq = 1; seq <= 20; ++seq)
    {
        EXPECT_EQ(send(rtpDatagram(seq, seq * 320u, seq == 1, kPcmPacketSamples, &talker)), 0);
    }
    processor->onTransitionedToZombieState();
    ASSERT_EQ(of(3).size(), 1u);
    const nlohmann::json ended = of(3)[0];
    // 100 ms of 16 kHz stereo.
    EXPECT_EQ(ended["audio"].value("samples", 0u), 3200u);
    // 0xFF and 0xFE can't occur in UTF-8, which JSON text requires, so each is replaced by the
    // three-byte U+FFFD.
    EXPECT_EQ(ended.value("alias", ""), "Zo\xef\xbf\xbd\xef\xbf\xbd");
}

// The group still has its timeline here; only the processor's is removed. The packet is accepted
// as usual, but the group is never asked for an event.
TEST_F(ProcessorTimeline, WithoutATimelineNothingIsRecorded)
{
    processor->setTimeline(nullptr);
    ProcessorTalker talker;
    EXPECT_EQ(send(rtpDatagram(1, 320, true, kPcmPacketSamples, &talker)), 0);
    EXPECT_EQ(group.allocations, 0);
    EXPECT_TRUE(notifier.all().empty());
}

} // namespace
