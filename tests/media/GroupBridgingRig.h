#pragma once

// Bridged groups on an unstarted engine: sources take datagrams through their receive task's body,
// targets are joined on 127.0.0.1 and send to a WireReader each, the group clock is stepped and the
// 10 ms passes are run by the test (the engine's timer never runs unstarted).
#include "GroupReceiveSupport.h"
#include "GroupTransmitRig.h"

#include "audio/codecs/libg711/g711.h"
#include "support/CapturingLogger.h"

#include <cmath>
#include <map>

namespace BridgeTest {

using namespace RxTest;

// PCM datagram of the internal format with every sample set to value.
inline Bytes pcmRtp(uint32_t ssrc, uint16_t sequence, int16_t value, size_t samples, bool marker = false)
{
    Bytes out = rtp(ssrc, sequence, kPcm, nullptr, 0, marker);
    RtpUtils::writeU32(&out[4], static_cast<uint32_t>(sequence) * 160u);
    for (size_t i = 0; i < samples; ++i)
    {
        out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(value) & 0xFF));
        out.push_back(static_cast<uint8_t>((static_cast<uint16_t>(value) >> 8) & 0xFF));
    }
    return out;
}

// A G.711 µ-law datagram (20 ms at 8000 Hz) of a 400 Hz tone, continuing from its sequence number.
inline Bytes toneUlaw(uint32_t ssrc, uint16_t sequence, uint16_t first)
{
    Bytes out = rtp(ssrc, sequence, 0, nullptr, 0);
    RtpUtils::writeU32(&out[4], static_cast<uint32_t>(sequence) * 160u);
    short pcm[160];
    for (size_t i = 0; i < 160; ++i)
    {
        const double t = static_cast<double>((sequence - first) * 160u + i) / 8000.0;
        pcm[i] = static_cast<short>(12000.0 * std::sin(2.0 * M_PI * 400.0 * t));
    }
    uint8_t coded[160];
    pcm16_to_ulaw(160, pcm, coded);
    out.insert(out.end(), coded, coded + 160);
    return out;
}

class BridgeRig
{
public:
    explicit BridgeRig(int rate = 16000, int channels = 2)
        : rig(Json{{"audio", {{"enabled", true}, {"internalRate", rate}, {"internalChannels", channels}}}}),
          blockSamples(static_cast<size_t>(rate / 100 * channels))
    {
        // What the library's load handler does before any codec exists; the same values every time.
        pcm16_alaw_tableinit();
        pcm16_ulaw_tableinit();
        alaw_pcm16_tableinit();
        ulaw_pcm16_tableinit();
    }

    // A source: an audio group that is never joined (datagrams reach it through deliver).
    Group* source(const std::string& id, int bom, const std::function<void(Json&)>& patch = {})
    {
        Json g = Rig::audioGroup(id);
        g["bom"] = bom;
        if (patch)
        {
            patch(g);
        }
        return add(g);
    }
    // A target on the given codec, joined and sending to a reader of its own.
    Group* target(const std::string& id, int bom, int encoder, const std::function<void(Json&)>& patch = {})
    {
        auto reader = std::make_unique<WireReader>();
        Json g = Rig::audioGroup(id);
        g["bom"] = bom;
        g["tx"]["port"] = reader->port();
        g["txAudio"] = {{"enabled", false}, {"encoder", encoder}, {"framingMs", 20}, {"enableSmoothing", false}};
        if (patch)
        {
            patch(g);
        }
        Group* group = add(g);
        if (group == nullptr || !rig.join(group))
        {
            return nullptr;
        }
        readers[group] = std::move(reader);
        return group;
    }
    Group* add(const Json& document)
    {
        RtpPayloadManager* map = rig.bench->engine.getRtpPayloadManager();
        Group* group = rig.bench->add(document, nullptr, [map](ConfigurationObjects::Group& c) {
            c.txAudio.encoderKey = map->determineKey(c.txAudio.encoder, c.txAudio.encoderName);
        });
        if (group != nullptr)
        {
            rig.run([&] { group->setClock([this] { return rig.now.load(); }); });
        }
        return group;
    }
    // Both ways, as the engine wires a bridge of two groups.
    void bridge(Group* a, Group* b)
    {
        rig.run([&] {
            a->addBridgingTarget(b);
            b->addBridgingTarget(a);
        });
    }

    WireReader& wire(Group* group)
    {
        return *readers.at(group);
    }
    std::vector<WirePacket> readPackets(Group* group, size_t count)
    {
        std::vector<WirePacket> out;
        for (const auto& datagram : wire(group).read(count))
        {
            out.push_back(readWire(datagram));
        }
        return out;
    }
    // What the group sent since the last call, once all of it arrived (the group counts what it hands its
    // socket), then whatever else comes in a short quiet period.
    std::vector<WirePacket> readAllPackets(Group* group)
    {
        uint64_t sent = 0;
        rig.run([&] { sent = group->getTxTrafficCounter().packets; });
        uint64_t& taken = m_taken[group];
        // The count starts again when the group joins again.
        const uint64_t count = sent >= taken ? sent - taken : sent;
        taken = sent;
        const auto datagrams = wire(group).readThenQuiet(count);
        EXPECT_GE(datagrams.size(), count) << "datagrams the group sent did not arrive";
        std::vector<WirePacket> out;
        for (const auto& datagram : datagrams)
        {
            out.push_back(readWire(datagram));
        }
        return out;
    }

    // One 10 ms tick over the groups, in the engine's order, after the clock moved 10 ms.
    void tick(const std::vector<Group*>& groups)
    {
        rig.now += 10;
        rig.run([&] {
            for (Group* g : groups)
            {
                g->onHighResTimerPreTick_Bridging(Group::kBridgingTimerIntervalNs, m_tick);
            }
            for (Group* g : groups)
            {
                g->onHighResTimerTick_Bridging(Group::kBridgingTimerIntervalNs, m_tick);
            }
            for (Group* g : groups)
            {
                g->onHighResTimerPostTick_Bridging(Group::kBridgingTimerIntervalNs, m_tick);
            }
        });
        ++m_tick;
    }

    CapturedLog log;
    Rig rig;
    const size_t blockSamples;
    std::map<Group*, std::unique_ptr<WireReader>> readers;

private:
    uint64_t m_tick = 0;
    std::map<Group*, uint64_t> m_taken;
};

} // namespace BridgeTest
