// A group's receive task on arbitrary bytes: audio groups in clear and encrypted, a presence and a raw
// group, and audio groups bridged packet by packet, not at all and by the 10 ms mix into one target,
// on the main, RTCP and priority contexts, among polls of the talkers, mix ticks, expiry checks and the
// removal of retired talkers and stale outputs. No crash, the caps hold, and at the end of every input
// the group's references and the packet pool balance.
//
// The input is a run of operations, each an operation byte and its fields. The byte picks the group
// (op % 7: audio, encrypted, presence, raw, bridged per packet, bridged not at all, mixed), the receive
// context ((op >> 2) % 3) and the operation ((op >> 4) % 4): 0 and 1 deliver a datagram (a two-byte
// big-endian length, up to 65,507, then the bytes; 0x80 on the encrypted group encrypts it first),
// 2 polls the talkers 0, 1 and 0x7A7A7A7A (a byte of sample count for each one present, 0x80 mixing
// into what the poll holds), 3 steps the clock (a byte: 0x80 and a count of 10 ms mix ticks, or a
// count of 100 ms followed by the expiry and housekeeping checks).
#include "FuzzInput.h"
#include "config/Group.h"
#include "engine/Engine.h"
#include "media/Group.h"
#include "media/InboundRtpProcessor.h"
#include "media/RtpPayloadManager.h"
#include "security/Transformer.h"
#include "support/ScratchDirectory.h"
#include "support/TestCertificates.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The largest datagram UDP carries over IPv4.
constexpr size_t kMaxDatagramBytes = 65507;

Engine& engine()
{
    static Engine* instance = [] {
        auto* e = new Engine();
        e->performInitialization();
        static const ScratchDirectory scratch;
        const std::string policy = std::string("{\"dataDirectory\":\"") + scratch.path() +
                                   "\",\"networking\":{\"defaultNic\":\"lo\"},\"audio\":{\"enabled\":false},"
                                   "\"security\":{\"certificate\":" +
                                   TestCertificates::leafPairJson() +
                                   "},"
                                   "\"timelines\":{\"enabled\":false},\"database\":{\"type\":0}}";
        e->setPolicy(policy.c_str());
        return e;
    }();
    return *instance;
}

Group* makeGroup(int type, const char* password, int bom = -1)
{
    ConfigurationObjects::Group configuration;
    configuration.id =
        "fuzz" + std::to_string(type) + (password[0] != 0 ? "e" : "") + (bom >= 0 ? "b" + std::to_string(bom) : "");
    configuration.type = static_cast<ConfigurationObjects::Group::Type_t>(type);
    if (bom >= 0)
    {
        configuration.bom = static_cast<ConfigurationObjects::Group::BridgingOpMode_t>(bom);
        // Internal-format PCM: re-encoding and the mix's encoder cost no resampling.
        configuration.txAudio.encoder = ConfigurationObjects::TxAudio::ctPcm;
        configuration.txAudio.encoderKey =
            engine().getRtpPayloadManager()->determineKey(configuration.txAudio.encoder, "");
        configuration.txAudio.enableSmoothing = false;
        configuration.txAudio.smoothedHangTimeMs = 30;
    }
    configuration.cryptoPassword = password;
    configuration.rfc4733RtpPayloadId = 101;
    configuration.hasRtpProfile = true;
    auto* group = new Group();
    group->__add_a_reference();
    group->setEngine(&engine());
    group->setTaskExecutor(engine().getTaskExecutor());
    ConfigurationObjects::GroupCreationDetail::CreationStatus_t status{};
    if (!group->configure(&configuration, &status))
    {
        std::abort();
    }
    group->registerRtpHandler(96);
    return group;
}

uint64_t g_now = 1000000;

struct Groups
{
    Group* audio = makeGroup(1, "");
    Group* encrypted = makeGroup(1, "00112233445566778899aabbccddeeff");
    Group* presence = makeGroup(2, "");
    Group* raw = makeGroup(3, "");
    Group* perPacket = makeGroup(1, "", 0);
    Group* none = makeGroup(1, "", 1);
    Group* mixed = makeGroup(1, "", 2);
    // The target of all three (not joined: what it sends is built and released).
    Group* sink = makeGroup(1, "", 2);
    Groups()
    {
        for (Group* group : {audio, encrypted, presence, raw, perPacket, none, mixed, sink})
        {
            group->setClock([] { return g_now; });
        }
        for (Group* source : {perPacket, none, mixed})
        {
            source->addBridgingTarget(sink);
            sink->addBridgingTarget(source);
        }
        // The presence group keeps this node's own entry besides the peers it hears.
        ConfigurationObjects::PresenceDescriptorGroupItem item;
        item.groupId = audio->getId();
        presence->addGroupPresence(&item);
    }
};

Groups& groups()
{
    static Groups* instance = new Groups();
    return *instance;
}

void checkCaps(Group* group)
{
    if (group->getActiveInboundCount() + group->getZombieInboundCount() > Group::kMaxTalkerProcessors ||
        group->getRtcpNameCount() > Group::kMaxRtcpNames ||
        group->getNodeTrackers().size() > Group::kMaxPresenceNodes + 1)
    {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Groups& all = groups();
    const size_t freeBefore = engine().getFreeRtpPacketCount();
    FuzzInput in(data, size);
    std::vector<uint8_t> scratch;
    while (!in.empty())
    {
        const uint8_t op = in.u8();
        Group* const table[] = {all.audio, all.encrypted, all.presence, all.raw, all.perPacket, all.none, all.mixed};
        Group* group = table[op % 7];
        const uint64_t context = (op >> 2) % 3;
        switch ((op >> 4) % 4)
        {
        case 0:
        case 1: {
            std::vector<uint8_t> datagram = in.bytes(kMaxDatagramBytes + 1);
            if (group == all.encrypted && !datagram.empty())
            {
                // As the task does: decrypt first. Half the input is encrypted properly beforehand.
                if ((op & 0x80) != 0)
                {
                    scratch.resize(datagram.size() + 64);
                    scratch.resize(
                        group->getEncryptor()->transform(datagram.data(), datagram.size(), 0, scratch.data()));
                }
                else
                {
                    scratch = datagram;
                }
                if (scratch.empty())
                {
                    break;
                }
                datagram.resize(scratch.size() + 32);
                datagram.resize(group->getDecryptor()->transform(scratch.data(), scratch.size(), 0, datagram.data()));
            }
            if (!datagram.empty())
            {
                group->processReceivedDatagram(context, datagram.data(), datagram.size());
            }
            break;
        }
        case 2: {
            short pcm[1280];
            for (uint32_t ssrc : {0u, 1u, 0x7A7A7A7Au})
            {
                if (InboundRtpProcessor* processor = group->findInbound(ssrc))
                {
                    processor->setQueueingEnabled(true);
                    processor->pollSourceAudio(pcm, 1 + in.u8() * 4u, (op & 0x80) != 0);
                }
            }
            break;
        }
        default: {
            const uint8_t step = in.u8();
            if ((step & 0x80) != 0)
            {
                // Mix ticks of 10 ms over the bridged groups, in the engine's order.
                for (int t = 0; t < (step & 0x0F); ++t)
                {
                    g_now += 10;
                    Group* const bridged[] = {all.perPacket, all.none, all.mixed, all.sink};
                    for (Group* g : bridged)
                    {
                        g->onHighResTimerPreTick_Bridging(10000000, 0);
                    }
                    for (Group* g : bridged)
                    {
                        g->onHighResTimerTick_Bridging(10000000, 0);
                    }
                    for (Group* g : bridged)
                    {
                        g->onHighResTimerPostTick_Bridging(10000000, 0);
                    }
                }
                break;
            }
            g_now += static_cast<uint64_t>(step) * 100u;
            group->checkForExpiredInbounds();
            group->performReceiveHousekeeping(g_now);
            all.sink->removeStaleCachedOutputs(g_now);
            break;
        }
        }
        checkCaps(group);
    }
    // Every talker retired and removed: the group holds nothing and every packet is back in the pool.
    g_now += 1000000;
    all.sink->removeStaleCachedOutputs(g_now);
    if (all.sink->getCachedOutputCount() != 0)
    {
        std::abort();
    }
    for (Group* group : {all.audio, all.encrypted, all.presence, all.raw, all.perPacket, all.none, all.mixed})
    {
        group->checkForExpiredInbounds();
        group->checkForExpiredInbounds();
        group->removeZombieInbounds(0);
        if (group->getActiveInboundCount() != 0 || group->getRefCount() != (group->getInboundCheckTimerId() ? 2 : 1))
        {
            std::abort();
        }
    }
    if (engine().getFreeRtpPacketCount() < freeBefore)
    {
        std::abort();
    }
    return 0;
}
