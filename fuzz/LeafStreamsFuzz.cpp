// The relay link's handlers on arbitrary payloads: the eight ops it acts on, through a link that
// verifies its peer and one that does not (with UDP streaming on), and the side-channel datagram check.
// The first byte picks the link and the path, the second the op; the rest is the payload.
#include "net/relay/Leaf.h"

#include "runtime/ReferencedBuffer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

class QuietGroup : public IStreamNotifications
{
public:
    void onStreamConnected(Leaf*, uint16_t) override
    {}
    void onStreamDisconnected(Leaf*, uint16_t, DisconnectedReason_t) override
    {}
    void onStreamBlobReceived(Leaf*, uint16_t, uint8_t* data, size_t length) override
    {
        // Touch every byte the link hands over.
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < length; ++i)
        {
            sum = static_cast<uint8_t>(sum + data[i]);
        }
    }
};

Leaf* makeLeaf(bool verifyPeer)
{
    static QuietGroup group;
    auto* leaf = new Leaf(nullptr, nullptr, "device", "node");
    ConfigurationObjects::JunctionCluster cluster;
    ConfigurationObjects::Junction entry;
    entry.host.address = "127.0.0.1";
    entry.host.port = 1;
    entry.verifyPeer = verifyPeer;
    cluster.junctions.push_back(entry);
    leaf->configure(&cluster);
    ConfigurationObjects::EngineNetworkingJwUdpStreaming udp;
    udp.enabled = !verifyPeer;
    leaf->setUdpStreamingSettings(udp);
    leaf->registerStream(&group, "m", "s", nullptr, 0, nullptr, 0, false, 0);
    return leaf;
}

const uint16_t kOps[] = {2, 4, 9, 11, 16, 17, 18, 24};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Leaf* verifying = makeLeaf(true);
    static Leaf* trusting = makeLeaf(false);
    if (size < 2)
    {
        return 0;
    }
    Leaf* leaf = (data[0] & 1) != 0 ? verifying : trusting;
    const bool datagram = (data[0] & 2) != 0;
    const uint16_t op = kOps[data[1] % (sizeof(kOps) / sizeof(kOps[0]))];
    data += 2;
    size -= 2;

    if (datagram)
    {
        // The bytes as the side channel delivers them: a relay message with a big-endian header, or not.
        ReferencedBuffer* buffer = leaf->onPacketReceiverAllocateReferencedBuffer(0, data, size);
        if (buffer != nullptr)
        {
            leaf->onPacketReceived(0, buffer);
        }
        leaf->hasSideChannelForTesting();
        return 0;
    }
    const size_t payload = std::min<size_t>(size, 31744);
    std::vector<uint8_t> message(10 + payload);
    message[0] = 1;
    const uint16_t length = static_cast<uint16_t>(payload);
    std::memcpy(&message[2], &op, 2);
    std::memcpy(&message[8], &length, 2);
    if (payload > 0)
    {
        std::memcpy(message.data() + 10, data, payload);
    }
    leaf->dispatchForTesting(message.data(), message.size());
    return 0;
}
