// The relay link's reader on arbitrary bytes: the first byte picks how the stream is cut into reads,
// the rest is the stream. Every whole message goes through the link's dispatch.
#include "net/relay/Leaf.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Leaf* leaf = [] {
        auto* made = new Leaf(nullptr, nullptr, "device", "node");
        ConfigurationObjects::JunctionCluster cluster;
        ConfigurationObjects::Junction entry;
        entry.host.address = "127.0.0.1";
        entry.host.port = 1;
        entry.verifyPeer = false;
        cluster.junctions.push_back(entry);
        made->configure(&cluster);
        return made;
    }();
    if (size == 0)
    {
        return 0;
    }
    const size_t seed = data[0];
    ++data;
    --size;

    Leaf::FrameReader framer;
    size_t at = 0;
    size_t read = 0;
    while (at < size)
    {
        // Reads of 1 to 64 bytes, varying with the seed and the read number.
        const size_t cut = 1 + (seed * 31 + read * 7) % 64;
        const size_t count = std::min({cut, framer.wanted(), size - at});
        std::memcpy(framer.writePointer(), data + at, count);
        at += count;
        ++read;
        const Leaf::FrameReader::Status status = framer.commit(count);
        if (status == Leaf::FrameReader::Message)
        {
            leaf->dispatchForTesting(framer.message(), framer.messageLength());
        }
        else if (status != Leaf::FrameReader::Incomplete)
        {
            // A bad header ends the connection; a new one starts afresh.
            framer.reset();
        }
    }
    return 0;
}
