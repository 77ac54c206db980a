/*
 * Builds RTP datagrams with recognisable samples, feeds them to one inbound processor and records
 * what it plays. A test makes a ProcessorRig, passes rtpDatagram() output to send(), steps now by
 * hand and calls poll(), which turns the delivered samples into runs. Both send() and poll() end
 * with a check that no pooled packet has been lost. RecordingGroup stands on the other side of the
 * processor: it counts the drained callbacks and supplies the receive volume.
 */
#pragma once

// A real engine (not started) for the packet pool and the payload map, one processor on a stepped clock,
// and PCM packets whose samples all carry their sequence number, so the polls show what played when.
#include "engine/Engine.h"
#include "engine/EngineTestPolicy.h"
#include "media/InboundRtpProcessor.h"
#include "media/RtpUtils.h"
#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace InboundTest {

constexpr size_t kPcmPacketSamples = 640; // 20 ms at 16000 Hz stereo
constexpr uint8_t kPcmType = 99;
constexpr uint32_t kSsrc = 0x00C0FFEE;
// Total that checkInvariant() balances against, so warming and checking must use the same number.
constexpr size_t kWarmPackets = 256;

struct ProcessorTalker
{
    uint16_t flags = 0;
    uint8_t priority = 0;
    uint8_t mask = 0;
    std::string alias;
    uint16_t tag = 0;
    uint32_t txId = 0;
};

// Without a talker the payload follows the 12 fixed header bytes directly; with one, a header
// extension sits between them. Zero samples gives a header-only datagram.
inline std::vector<uint8_t> rtpDatagram(uint16_t sequence, uint32_t timestamp, bool marker, size_t samples,
                                        const ProcessorTalker* talker = nullptr, uint8_t payloadType = kPcmType,
                                        int16_t value = 0, bool useValue = false)
{
    std::vector<uint8_t> out(12, 0);
    out[0] = 0x80;
    out[1] = static_cast<uint8_t>(payloadType | (marker ? 0x80 : 0));
    RtpUtils::writeU16(&out[2], sequence);
    RtpUtils::writeU32(&out[4], timestamp);
    RtpUtils::writeU32(&out[8], kSsrc);
    if (talker != nullptr)
    {
        _VocadeAlias_t alias;
        // The alias field has a fixed width: short names are padded with spaces, long ones cut,
        // and no terminator is written.
        std::memset(alias.text, ' ', sizeof(alias.text));
        std::memcpy(alias.text, talker->alias.data(), std::min(talker->alias.size(), sizeof(alias.text)));
        _VocadeNodeId_t nodeId{};
        nodeId.bytes[0] = 0x42;
        uint8_t body[RtpUtils::kMaxTalkerHeaderBytes] = {};
        const size_t length = RtpUtils::buildVocadeHeader(talker->flags, talker->priority, talker->mask, body, &alias,
                                                          &nodeId, talker->tag, talker->txId);
        // The extension length is counted in 32-bit words, so the body is rounded up and zero
        // padded. A 13-byte body gives (13 + 3) / 4 = 4 words, and the datagram grows to 16 + 16 =
        // 32 bytes before the audio.
        const size_t words = (length + 3) / 4;
        // Sets the RTP extension bit, without which a receiver would take the talker header for
        // payload.
        out[0] |= 0x10;
        out.resize(16 + 4 * words, 0);
        RtpUtils::writeU16(&out[12], RtpUtils::kTalkerHeaderProfile);
        RtpUtils::writeU16(&out[14], static_cast<uint16_t>(words));
        std::memcpy(&out[16], body, length);
    }
    // Sequence numbers above 32767 turn negative here and are restored by the cast in poll():
    // 40000 travels as -25536 and reads back as 40000.
    const int16_t sample = useValue ? value : static_cast<int16_t>(sequence);
    const size_t offset = out.size();
    out.resize(offset + samples * sizeof(int16_t));
    for (size_t i = 0; i < samples; ++i)
    {
        std::memcpy(&out[offset + i * sizeof(int16_t)], &sample, sizeof(sample));
    }
    return out;
}

// The profile a group document with an "rtpProfile" object gets: the class defaults but a 20 ms minimum.
inline ConfigurationObjects::RtpProfile groupProfile()
{
    ConfigurationObjects::RtpProfile profile;
    profile.jitterMinMs = 20;
    profile.mode = ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd;
    return profile;
}

class RecordingGroup : public DefaultInboundRtpProcessorGroup
{
public:
    RecordingGroup() : DefaultInboundRtpProcessorGroup("{test-group}")
    {}
    void onNotifyGroupInboundRtpProcessorDrained(const std::string& groupId, uint32_t ssrc) override
    {
        ++drained;
        EXPECT_EQ(groupId, "{test-group}");
        EXPECT_EQ(ssrc, kSsrc);
        // Runs after the count is raised, so a hook already sees the new value of drained.
        if (onDrained)
        {
            onDrained();
        }
    }
    int32_t getRxVolumePerc(InboundRtpProcessor*) override
    {
        return volume;
    }
    int drained = 0;
    int32_t volume = 100;
    std::function<void()> onDrained;
};

struct Flags
{
    bool accepted = false, flagsChanged = false, priorityChanged = false, aliasChanged = false, nodeIdChanged = false,
         endOfTransmission = false, restarted = false, txIdChanged = false;
};

// A run of consecutive delivered samples of one value (one packet's sequence number).
struct PlayedRun
{
    uint16_t sequence;
    size_t samples;
    uint64_t startMs;
};

class ProcessorRig
{
public:
    explicit ProcessorRig(const ConfigurationObjects::RtpProfile& profile = groupProfile(),
                          const nlohmann::json& policyPatch = nlohmann::json::object())
    {
        engine.performInitialization();
        nlohmann::json policy = testEnginePolicy(dir.path());
        policy.merge_patch(policyPatch);
        EXPECT_TRUE(engine.setPolicy(policy.dump().c_str()));
        // All packets are taken before the first is given back. Releasing each one inside the
        // first loop would let the pool hand out the same packet again, leaving far fewer than
        // kWarmPackets free.
        std::vector<IPooledPacket*> warm;
        for (size_t i = 0; i < kWarmPackets; ++i)
        {
            warm.push_back(engine.allocatePooledPacket(IPooledPacket::pptRtpPacket));
        }
        for (IPooledPacket* packet : warm)
        {
            packet->release();
        }
        processor = std::make_unique<InboundRtpProcessor>(&engine, &group, kSsrc);
        // The lambda reads now through this, so time moves only when a test changes it, and the
        // rig must stay at its address while the processor lives.
        processor->setClock([this] { return now; });
        processor->setProfile(profile);
    }
    ~ProcessorRig()
    {
        // The processor keeps a pointer to the engine and may hold pooled packets, so it goes
        // before the engine is stopped and cleaned up.
        processor.reset();
        engine.stop();
        engine.performCleanup();
    }

    uint8_t send(const std::vector<uint8_t>& datagram, Flags* flags = nullptr)
    {
        Flags local;
        // Callers that ignore the flags still give the processor valid pointers, through a local
        // set that is dropped on return.
        Flags* f = flags != nullptr ? flags : &local;
        const uint8_t code = processor->process(datagram.data(), datagram.size(), &f->accepted, &f->flagsChanged,
                                                &f->priorityChanged, &f->aliasChanged, &f->nodeIdChanged,
                                                &f->endOfTransmission, &f->restarted, &f->txIdChanged);
        checkInvariant();
        return code;
    }

    // One poll; the delivered samples extend the runs. Answers the count delivered.
    size_t poll(size_t count = kPcmPacketSamples, bool mix = false)
    {
        // The filler makes an overstated count visible: samples claimed but not written show up as
        // a run with sequence 31354 (0x7A7A).
        std::vector<short> out(count, static_cast<short>(0x7A7A));
        const size_t got = processor->pollSourceAudio(out.data(), count, mix);
        EXPECT_LE(got, count);
        for (size_t i = 0; i < got && i < count; ++i)
        {
            const uint16_t value = static_cast<uint16_t>(out[i]);
            // A run also closes at 640 samples, so a packet played twice in a row gives two runs.
            // One packet spread over two polls of 320 stays a single run, stamped with the time of
            // the first poll.
            if (runs.empty() || runs.back().sequence != value || runs.back().samples >= kPcmPacketSamples)
            {
                runs.push_back(PlayedRun{value, 0, now});
            }
            ++runs.back().samples;
        }
        delivered += got;
        checkInvariant();
        return got;
    }

    // Samples in queue match the queued packets, and every packet not held is back in the pool.
    void checkInvariant()
    {
        const InboundRtpProcessor::Snapshot s = processor->getSnapshot();
        EXPECT_EQ(s.samplesInQueue, s.queuedSampleSum);
        EXPECT_LE(s.queuedPackets, s.queueBound);
        // The packet being played has left the queue but is not yet free, hence the extra one.
        // With 3 queued and one playing, 252 must be free.
        EXPECT_EQ(engine.getFreeRtpPacketCount() + s.queuedPackets + (s.hasCurrent ? 1u : 0u), kWarmPackets);
    }

    // One entry per run, so a repeated packet appears twice and a missing one leaves a gap.
    std::vector<uint16_t> playedOrder() const
    {
        std::vector<uint16_t> order;
        for (const PlayedRun& run : runs)
        {
            order.push_back(run.sequence);
        }
        return order;
    }

    // Declared before the engine, so the directory is destroyed after it.
    ScratchDirectory dir;
    Engine engine;
    RecordingGroup group;
    uint64_t now = 1000;
    std::unique_ptr<InboundRtpProcessor> processor;
    std::vector<PlayedRun> runs;
    size_t delivered = 0;
};

} // namespace InboundTest
