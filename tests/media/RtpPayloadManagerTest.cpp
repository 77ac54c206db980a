#include "media/RtpPayloadManager.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
using Codec = ConfigurationObjects::TxAudio;

// Fills the map directly, as the map builder will.
class LoadedPayloadManager : public RtpPayloadManager
{
public:
    void put(uint32_t key, int32_t codecNumber, const std::string& name)
    {
        _CodecMapEntry_t entry;
        entry.codecNumber = codecNumber;
        entry.name = name;
        m_codecMap[key] = entry;
    }
};

TEST(RtpPayloadManager, DetermineKeyTable)
{
    LoadedPayloadManager map;
    map.put(1, Codec::ctG711ulaw, "ctG711ulaw");
    map.put(5, Codec::ctPcm, "ctPcm");
    map.put(15, Codec::ctOpus8000, "ctOpus8000");
    map.put(16, Codec::ctOpus8000, "ctOpusSecond"); // a later entry with the same codec number
    map.put(0, Codec::ctGsm610, "ctGsmZero");       // an entry keyed 0 counts as no codec
    map.put(20, Codec::ctSpxNb8000, "ctGsm610");
    map.put(0x10001, -1, "myCodec");
    map.put(0x10002, -1, "MYCODEC");

    struct Case
    {
        int codec;
        const char* name;
        uint32_t key;
    };
    const std::vector<Case> cases = {
        {Codec::ctOpus8000, "anything", 15}, // codec number wins, first in key order
        {Codec::ctOpus8000, "ctPcm", 15},    // name ignored when the codec has a key
        {Codec::ctPcm, "", 5},
        {Codec::ctExternal, "CTPCM", 5},         // external: by name, letter case ignored
        {Codec::ctExternal, "mycodec", 0x10001}, // first of two equal names
        {Codec::ctExternal, "ctPcmX", 0},
        {Codec::ctExternal, "", 0},
        {Codec::ctAmrNb4750, "ctg711ULAW", 1}, // no entry for the codec: falls back to the name
        {Codec::ctAmrNb4750, "nothing", 0},
        {99, "ctOpus8000", 15},            // a number that names no codec, found by name
        {Codec::ctGsm610, "ctGsm610", 20}, // codec entry keyed 0: the name finds the next one
        {Codec::ctGsm610, "none", 0},
        {Codec::ctNone, "myCodec", 0x10001},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.codec) + "/" + c.name);
        EXPECT_EQ(map.determineKey(static_cast<Codec::TxCodec_t>(c.codec), c.name), c.key);
    }
}

TEST(RtpPayloadManager, EmptyMapAnswersZero)
{
    RtpPayloadManager map;
    EXPECT_EQ(map.determineKey(Codec::ctOpus8000, "ctOpus8000"), 0u);
    EXPECT_EQ(map.determineKey(Codec::ctExternal, ""), 0u);
}
} // namespace
