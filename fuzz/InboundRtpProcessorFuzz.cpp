// The inbound RTP processor under arbitrary packets among polls of arbitrary sizes, removal checks and
// the group's setters. A packet is either the input's own bytes as they come (header and all) or one
// built from the input's fields (sequence, timestamp, marker, payload type and size, talker header)
// so that runs of sane packets reach the queue. Each is copied into exactly its size on the heap, so a
// read past its end shows. No crash, never more packets queued than the bound, samples in queue
// always equal to the queued packets' samples, and every packet not held back in the pool.
#include "FuzzInput.h"
#include "engine/Engine.h"
#include "media/InboundRtpProcessor.h"
#include "media/RtpUtils.h"
#include "support/ScratchDirectory.h"
#include "support/TestCertificates.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Turns the input into a series of operations on one InboundRtpProcessor, using an engine shared
// by all inputs. An operation byte picks a packet, a poll, a pair of age checks or a setter, and
// the processor's snapshot is compared with the engine's packet pool after each one. The pool is
// filled once to this many packets, so any packet lost or returned twice upsets the total. Time is
// a plain counter moved on by packet operations, not the system clock. The processor is destroyed
// before the last pool check.
constexpr size_t kWarmPackets = 256;

// The shared field reader: the committed seeds decode as before.
using Input = FuzzInput;

Engine& engine()
{
    static Engine* instance = [] {
        auto* e = new Engine();
        e->performInitialization();
        static const ScratchDirectory scratch;
        const std::string policy = std::string("{\"dataDirectory\":\"") + scratch.path() +
                                   "\",\"networking\":{\"defaultNic\":\"lo\"},"
                                   "\"security\":{\"certificate\":" +
                                   TestCertificates::leafPairJson() +
                                   "},"
                                   "\"timelines\":{\"enabled\":false},\"database\":{\"type\":0}}";
        e->setPolicy(policy.c_str());
        // All packets are held at once before any is released; releasing each straight away could
        // let the pool hand out the same one again and never grow to the full number.
        std::vector<IPooledPacket*> warm;
        for (size_t i = 0; i < kWarmPackets; ++i)
        {
            warm.push_back(e->allocatePooledPacket(IPooledPacket::pptRtpPacket));
        }
        for (IPooledPacket* packet : warm)
        {
            packet->release();
        }
        return e;
    }();
    return *instance;
}

// Lets the input decide the volume the processor is told, with the default group's behaviour for
// the rest.
class AnsweringGroup : public DefaultInboundRtpProcessorGroup
{
public:
    int32_t getRxVolumePerc(InboundRtpProcessor*) override
    {
        return volume;
    }
    int32_t volume = 100;
};

// Each pooled packet must be free, queued or the current one. With 10 queued and one current, 245
// must be free.
void check(InboundRtpProcessor& processor)
{
    const InboundRtpProcessor::Snapshot s = processor.getSnapshot();
    if (s.samplesInQueue != s.queuedSampleSum || s.queuedPackets > s.queueBound ||
        engine().getFreeRtpPacketCount() + s.queuedPackets + (s.hasCurrent ? 1 : 0) != kWarmPackets)
    {
        std::abort();
    }
}

// The input's next bytes as a datagram: a length, then that many bytes.
std::vector<uint8_t> rawDatagram(Input& in)
{
    // Asks for up to 1499 bytes, but the datagram is shorter when the input runs out first.
    const size_t length = in.u16() % 1500;
    std::vector<uint8_t> out;
    out.reserve(length);
    for (size_t i = 0; i < length && !in.empty(); ++i)
    {
        out.push_back(in.u8());
    }
    return out;
}

// Builds an RTP packet from input fields. In the shape byte, 0x01 sets the marker, 0x02 adds a
// talker header, 0x04 picks the smaller payload, 0x08 truncates, and 0x80 takes the payload type
// from the input instead of the table. The order of reads is part of the seed format, so moving
// one changes what existing seeds mean.
std::vector<uint8_t> builtDatagram(Input& in)
{
    const uint16_t sequence = in.u16();
    const uint32_t timestamp = in.u32();
    const uint8_t shape = in.u8();
    const uint8_t size = in.u8();
    static const uint8_t kTypes[] = {99, 99, 0, 8, 77};
    // With the top bit clear, the next three bits index the table: shape 0x35 gives 3, so type 8.
    // Values 5 to 7 wrap to the start, which makes 99 the most frequent type.
    const uint8_t payloadType = (shape & 0x80) != 0 ? static_cast<uint8_t>(in.u8() & 0x7F) : kTypes[(shape >> 4) % 5];
    std::vector<uint8_t> out(12, 0);
    // RTP version 2, with no padding, extension or contributing sources yet.
    out[0] = 0x80;
    out[1] = static_cast<uint8_t>(payloadType | ((shape & 0x01) != 0 ? 0x80 : 0));
    RtpUtils::writeU16(&out[2], sequence);
    RtpUtils::writeU32(&out[4], timestamp);
    // The same source number the processor is constructed with.
    RtpUtils::writeU32(&out[8], 0xABCD);
    if ((shape & 0x02) != 0)
    {
        const uint16_t flags = static_cast<uint16_t>(in.u8() & 0x2F);
        const uint8_t priority = in.u8();
        const uint8_t mask = static_cast<uint8_t>(in.u8() & 0x0F);
        _VocadeAlias_t alias;
        for (char& c : alias.text)
        {
            c = static_cast<char>(in.u8() % 4 == 0 ? ' ' : 'a');
        }
        _VocadeNodeId_t nodeId{};
        nodeId.bytes[0] = in.u8();
        const uint16_t tag = static_cast<uint16_t>(in.u8() % 3);
        uint8_t body[RtpUtils::kMaxTalkerHeaderBytes] = {};
        const size_t length = RtpUtils::buildVocadeHeader(flags, priority, mask, body, &alias, &nodeId, tag, in.u8());
        // RTP counts extension length in 32-bit words, so the length is rounded up: 42 bytes
        // become 11 words, or 44 bytes.
        const size_t words = (length + 3) / 4;
        out[0] |= 0x10;
        // 12 bytes of RTP header, 4 of extension header, then the words. Growing the vector first
        // makes room for the writes below and leaves the padding zero.
        out.resize(16 + 4 * words, 0);
        RtpUtils::writeU16(&out[12], RtpUtils::kTalkerHeaderProfile);
        RtpUtils::writeU16(&out[14], static_cast<uint16_t>(words));
        std::memcpy(&out[16], body, length);
    }
    // PCM samples carry the sequence number; other types get bytes as they come.
    const size_t bytes = (shape & 0x04) != 0 ? static_cast<size_t>(size) * 2 : static_cast<size_t>(size) * 8;
    // Taken before the resize, as the payload starts at 12 or after the talker header. A size of
    // 20 adds 160 bytes, or 40 with the 0x04 bit.
    const size_t offset = out.size();
    out.resize(offset + bytes);
    for (size_t i = 0; i < bytes; ++i)
    {
        out[offset + i] = static_cast<uint8_t>(sequence + i);
    }
    if ((shape & 0x08) != 0 && !out.empty())
    {
        // Removes at most all but one byte, so the cut may fall inside the header. From 172 bytes,
        // a read of 200 removes 28 and leaves 144.
        out.resize(out.size() - (in.u8() % out.size())); // truncated
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    uint64_t now = 1000;
    // Declared outside the block so that it outlives the processor, which holds its address.
    AnsweringGroup group;
    {
        InboundRtpProcessor processor(&engine(), &group, 0xABCD);
        processor.setClock([&now] { return now; });
        ConfigurationObjects::RtpProfile profile;
        profile.jitterMinMs = in.u8();
        // Byte 0 gives -16 and byte 255 gives 2024, so the maximum can also fall below the
        // minimum.
        profile.jitterMaxMs = static_cast<int32_t>(in.u8()) * 8 - 16; // 16 packets at most 204, sometimes negative
        // The signed casts here and below let negative settings through as well.
        profile.jitterMaxFactor = static_cast<int8_t>(in.u8());
        profile.latePacketSequenceRange = static_cast<int8_t>(in.u8());
        profile.jitterTrimPercentage = static_cast<int8_t>(in.u8());
        profile.jitterMaxExceededClipHangMs = in.u8();
        profile.jitterMaxTrimMs = static_cast<int8_t>(in.u8()) * 4;
        profile.jitterUnderrunReductionThresholdMs = in.u8() * 8;
        profile.jitterUnderrunReductionAger = in.u8() % 8;
        processor.setProfile(profile);
        std::vector<short> out(4096);
        while (!in.empty())
        {
            const uint8_t op = in.u8();
            // Two of the five cases are packets. Higher bits of the same byte act as switches:
            // 0x41 is 65, which selects case 0, and its 0x40 bit makes the datagram raw.
            switch (op % 5)
            {
            case 0:
            case 1: {
                now += in.u8();
                const std::vector<uint8_t> d = (op & 0x40) != 0 ? rawDatagram(in) : builtDatagram(in);
                std::unique_ptr<uint8_t[]> exact(new uint8_t[d.size()]);
                if (!d.empty())
                {
                    std::memcpy(exact.get(), d.data(), d.size());
                }
                bool accepted = false, flags = false, priority = false, alias = false, node = false, end = false,
                     restarted = false, txId = false;
                const uint8_t code = processor.process(exact.get(), d.size(), &accepted, &flags, &priority, &alias,
                                                       &node, &end, &restarted, &txId);
                // The accepted flag and a zero return code must agree, whatever the packet.
                if (accepted != (code == 0))
                {
                    std::abort();
                }
                break;
            }
            case 2: {
                // Stays below the 4096 samples of the buffer, and may be zero.
                const size_t want = in.u16() % out.size();
                const size_t got = processor.pollSourceAudio(out.data(), want, (op & 0x10) != 0);
                if (got > want)
                {
                    std::abort();
                }
                break;
            }
            case 3:
                // These ask about a later moment without moving the clock itself.
                processor.canBeRemoved(now + static_cast<uint64_t>(in.u16()));
                processor.isLastTsAgedAway(now + static_cast<uint64_t>(in.u16()), in.u8());
                break;
            default:
                switch (in.u8() % 9)
                {
                case 0:
                    processor.setSilenced((op & 0x20) != 0);
                    break;
                case 1:
                    processor.setMuted((op & 0x20) != 0);
                    break;
                case 2:
                    processor.setQueueingEnabled((op & 0x20) != 0);
                    break;
                case 3:
                    processor.setRxTag(static_cast<uint16_t>(in.u8() % 3));
                    break;
                case 4:
                    // Both transitions run together, so later operations never start between them.
                    processor.onTransitionedToZombieState();
                    processor.onTransitionedFromZombieState();
                    break;
                case 5:
                    processor.setRegisteredAsSource((op & 0x20) != 0);
                    break;
                case 6:
                    // Any byte value goes in, so the volume can reach 255.
                    group.volume = in.u8();
                    break;
                case 7:
                    processor.setAliasGenerationPolicy(in.u8() % 3);
                    break;
                default:
                    processor.setPriorityOverride(static_cast<int8_t>(in.u8()));
                    break;
                }
                break;
            }
            check(processor);
        }
    }
    // With the processor gone, its queued and current packets must be back in the pool, ready for
    // the next input.
    if (engine().getFreeRtpPacketCount() != kWarmPackets)
    {
        std::abort();
    }
    return 0;
}
