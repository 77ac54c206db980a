/*
 * Checks how an RTP payload map finds entries and turns them into encoders and decoders. Entries
 * come from JSON text through updateMap or go straight into the map through a test subclass.
 * Lookups by codec number, name or payload type yield a key, and the key yields a codec object
 * whose concrete class is compared. Key 0 stands for no entry. Several tests share one default map
 * that is loaded on first use, so a test that needs other entries makes its own manager.
 */
#include "media/RtpPayloadManager.h"
#include "audio/codecs/AmrNb.h"
#include "audio/codecs/Codec2.h"
#include "audio/codecs/G711.h"
#include "audio/codecs/G729.h"
#include "audio/codecs/Gsm.h"
#include "audio/codecs/Melpe.h"
#include "audio/codecs/OpusCodec.h"
#include "audio/codecs/Pcm.h"
#include "audio/codecs/SpeexNb.h"
#include "audio/codecs/libg711/g711.h"
#include "config/CodecModules.h"
#include "config/Document.h"

#include <gtest/gtest.h>

#include <typeindex>
#include <typeinfo>
#include <vector>

namespace {
using Codec = ConfigurationObjects::TxAudio;

// Fills the map directly, as the map builder will.
class LoadedPayloadManager : public RtpPayloadManager
{
public:
    // Skips updateMap, so a test can choose its own keys and pairings, such as key 0 or a name
    // that contradicts the codec number. A second put on the same key replaces the entry's number
    // and name.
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
    // Number and name disagree here, so the answer shows which of the two matched: a search that
    // falls back to the name ctGsm610 gives 20.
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
        // The cast lets 99, which names no codec, reach the lookup.
        EXPECT_EQ(map.determineKey(static_cast<Codec::TxCodec_t>(c.codec), c.name), c.key);
    }
}

TEST(RtpPayloadManager, EmptyMapAnswersZero)
{
    RtpPayloadManager map;
    EXPECT_EQ(map.determineKey(Codec::ctOpus8000, "ctOpus8000"), 0u);
    EXPECT_EQ(map.determineKey(Codec::ctExternal, ""), 0u);
}

std::vector<ConfigurationObjects::RtpMapEntry> entriesOf(const char* text)
{
    nlohmann::json parsed;
    std::vector<ConfigurationObjects::RtpMapEntry> entries;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has a
    // result. After a failure the caller gets whatever was read.
    EXPECT_TRUE(ConfigurationObjects::Detail::parseText(text, parsed));
    EXPECT_TRUE(ConfigurationObjects::Detail::readValue(parsed, entries));
    return entries;
}

// Loads the default map on the first call and hands the same object to each caller. Tests must
// leave it unchanged, or later ones in the same process would see the difference.
RtpPayloadManager& defaultMap()
{
    static RtpPayloadManager map;
    static bool loaded = false;
    if (!loaded)
    {
        map.updateMap(entriesOf(RtpPayloadManager::defaultMapText()));
        loaded = true;
    }
    return map;
}

// typeid on the dereferenced pointer gives the concrete class behind a base pointer, which needs T
// to be polymorphic. A null pointer becomes typeid(void), the value the tables use for no codec.
template <typename T> std::type_index typeOf(const std::unique_ptr<T>& codec)
{
    return codec ? std::type_index(typeid(*codec)) : std::type_index(typeid(void));
}

// Every key of the default map: the codec classes its factories make, set to the entry's payload type
// and the internal format (16000 Hz stereo without an engine). The Codec 2 encoder refuses to start at
// any internal format but 8000 Hz mono.
TEST(RtpPayloadManager, FactoriesOfTheDefaultMap)
{
    // Covers an inclusive range of keys; a row that leaves out the last value expects its encoders
    // to start.
    struct Row
    {
        uint32_t firstKey;
        uint32_t lastKey;
        std::type_index encoder;
        std::type_index decoder;
        bool encoderStarts = true;
    };
    // The ranges join without a gap from 1 to 42, matching the size checked below, so each key of
    // the map is visited once.
    const std::vector<Row> rows = {
        {1, 2, typeid(G711Encoder), typeid(G711Decoder)},
        {3, 3, typeid(GsmEncoder), typeid(GsmDecoder)},
        {4, 4, typeid(G729Encoder), typeid(G729Decoder)},
        {5, 5, typeid(PcmEncoder), typeid(PcmDecoder)},
        {6, 13, typeid(AmrNbEncoder), typeid(AmrNbDecoder)},
        {14, 23, typeid(OpusCodecEncoder), typeid(OpusCodecDecoder)},
        {24, 31, typeid(SpeexNbEncoder), typeid(SpeexNbDecoder)},
        {32, 39, typeid(Codec2Encoder), typeid(Codec2Decoder), false},
        {40, 42, typeid(MelpeEncoder), typeid(MelpeDecoder)},
    };
    RtpPayloadManager& map = defaultMap();
    ASSERT_EQ(map.size(), 42u);
    for (const Row& row : rows)
    {
        for (uint32_t key = row.firstKey; key <= row.lastKey; ++key)
        {
            SCOPED_TRACE(key);
            const auto* entry = map.entryOfKey(key);
            ASSERT_NE(entry, nullptr);
            auto encoder = map.getEncoderByKey(key, false);
            auto decoder = map.getDecoderByKey(key);
            EXPECT_EQ(typeOf(encoder), row.encoder);
            EXPECT_EQ(typeOf(decoder), row.decoder);
            // The class check above does not stop the test when it fails, so a missing encoder
            // must not be dereferenced.
            if (encoder)
            {
                EXPECT_EQ(encoder->getPayloadType(), entry->payloadType);
                EXPECT_EQ(encoder->getSamplingRate(), 16000);
                EXPECT_EQ(encoder->getChannels(), 2);
                EXPECT_EQ(encoder->m_internalRate, 16000);
                EXPECT_EQ(encoder->m_internalChannels, 2);
                // Set up well enough for the codec library to accept it.
                encoder->setFramingMs(20);
                EXPECT_EQ(encoder->start(), row.encoderStarts);
                encoder->stop();
            }
            if (decoder)
            {
                EXPECT_EQ(decoder->getPayloadType(), entry->payloadType);
                EXPECT_EQ(decoder->getSamplingRate(), 16000);
                EXPECT_EQ(decoder->getChannels(), 2);
                EXPECT_EQ(decoder->m_internalRate, 16000);
                EXPECT_EQ(decoder->m_internalChannels, 2);
                EXPECT_TRUE(decoder->start());
                decoder->stop();
            }
        }
    }
}

TEST(RtpPayloadManager, DecodersByPayloadType)
{
    // The G.711 lookup tables have to be filled before the two decodes at the end of this test
    // convert samples.
    pcm16_alaw_tableinit();
    pcm16_ulaw_tableinit();
    alaw_pcm16_tableinit();
    ulaw_pcm16_tableinit();
    const std::type_index none(typeid(void));
    struct Case
    {
        uint16_t payloadType;
        std::type_index decoder;
        bool supported;
    };
    // 86, 96 and 0xFFFF find no entry in the default map; 0xFFFF also lies outside RTP's seven-bit
    // range. Payload type 0 is a real type, unlike key 0.
    const std::vector<Case> cases = {
        {122, typeid(AmrNbDecoder), true},
        {118, typeid(OpusCodecDecoder), true},
        {97, typeid(SpeexNbDecoder), true},
        {0, typeid(G711Decoder), true},
        {8, typeid(G711Decoder), true},
        {99, typeid(PcmDecoder), true},
        {86, none, false},
        {96, none, false},
        {88, typeid(Codec2Decoder), true},
        {77, typeid(MelpeDecoder), true},
        {0xFFFF, none, false},
    };
    RtpPayloadManager& map = defaultMap();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.payloadType);
        EXPECT_EQ(typeOf(map.getDecoderByPayloadType(c.payloadType)), c.decoder);
        EXPECT_EQ(map.isSupportedPayloadType(c.payloadType), c.supported);
    }
    // Shared payload types point at the last entry of each family.
    EXPECT_EQ(map.keyOfPayloadType(122), 13u);
    // Opus fills keys 14 to 23 and Speex 24 to 31, so the highest key of each range is the one
    // found.
    EXPECT_EQ(map.keyOfPayloadType(118), 23u);
    EXPECT_EQ(map.keyOfPayloadType(97), 31u);

    // Payload type 0 is mu-law, 8 A-law: the code 0xFF is silence in mu-law only.
    for (uint16_t type : {0, 8})
    {
        auto decoder = map.getDecoderByPayloadType(type);
        ASSERT_TRUE(decoder && decoder->start());
        const std::vector<uint8_t> payload(160, 0xFF);
        // Prefilled with 1, so samples the decoder left untouched cannot pass for silence. 160
        // bytes at 8000 Hz mono come to about 640 samples at 16000 Hz stereo, well within 4000.
        std::vector<short> pcm(4000, 1);
        const int32_t samples = decoder->decode(payload.data(), payload.size(), pcm.data(), pcm.size());
        ASSERT_GT(samples, 0);
        const bool silent = std::all_of(pcm.begin(), pcm.begin() + samples, [](short s) { return s == 0; });
        EXPECT_EQ(silent, type == 0) << type;
        decoder->stop();
    }
}

TEST(RtpPayloadManager, CodecNumberLookups)
{
    struct Case
    {
        int codec;
        uint32_t key;
    };
    // Unlike determineKey, this lookup has no name to fall back on, so ctExternal and the numbers
    // 99 and 0 give 0.
    const std::vector<Case> cases = {
        {Codec::ctG711ulaw, 1},
        {Codec::ctPcm, 5},
        {Codec::ctAmrNb4750, 6},
        {Codec::ctOpus8000, 15},
        {Codec::ctSpxNb24600, 31},
        {Codec::ctMelpe2400, 42},
        {Codec::ctExternal, 0},
        {99, 0},
        {0, 0},
    };
    RtpPayloadManager& map = defaultMap();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.codec);
        const auto codec = static_cast<Codec::TxCodec_t>(c.codec);
        EXPECT_EQ(map.keyOfCoderCode(codec), c.key);
        // Encoder support means just that a key was found; no codec is made to answer it.
        EXPECT_EQ(map.isSupportedEncoder(codec), c.key != 0);
    }
    // The first entry in key order wins; an entry keyed 0 counts as absent.
    LoadedPayloadManager loaded;
    // Key 7 goes in before key 3, yet 3 is found for ctPcm: key order decides, not the order of
    // insertion.
    loaded.put(0, Codec::ctGsm610, "ctGsm610");
    loaded.put(7, Codec::ctPcm, "ctPcm");
    loaded.put(3, Codec::ctPcm, "ctPcm");
    EXPECT_EQ(loaded.keyOfCoderCode(Codec::ctPcm), 3u);
    EXPECT_EQ(loaded.keyOfCoderCode(Codec::ctGsm610), 0u);
    EXPECT_FALSE(loaded.isSupportedEncoder(Codec::ctGsm610));
}

TEST(RtpPayloadManager, NamesTheFactoriesKnow)
{
    struct Case
    {
        const char* name;
        std::type_index encoder;
        std::type_index decoder;
    };
    const std::type_index none(typeid(void));
    // The AMR-NB rules differ by direction: the encoder needs a known mode after the prefix, while
    // the prefix is enough for the decoder. Opus accepts a missing number and even one too large
    // for 32 bits, and Speex accepts a suffix that is no number. The bare names ctG711 and ctG729
    // match nothing.
    const std::vector<Case> cases = {
        {"CTPCM", typeid(PcmEncoder), typeid(PcmDecoder)},
        {"ctamrnb12200", typeid(AmrNbEncoder), typeid(AmrNbDecoder)},
        {"ctAmrNb9999", none, typeid(AmrNbDecoder)}, // not one of the eight modes
        {"ctAmrNb", none, typeid(AmrNbDecoder)},
        {"ctOpus", typeid(OpusCodecEncoder), typeid(OpusCodecDecoder)}, // bit rate 0
        {"ctOpus99999999999999", typeid(OpusCodecEncoder), typeid(OpusCodecDecoder)},
        {"ctSpxNbX", typeid(SpeexNbEncoder), typeid(SpeexNbDecoder)},
        {"ctG729", none, none},
        {"ctG711", none, none},
        {"ctC21200", typeid(Codec2Encoder), typeid(Codec2Decoder)},
        {"CTC2", typeid(Codec2Encoder), typeid(Codec2Decoder)}, // bit rate 0: the 2400 bit/s mode
        {"ctMelpe600", typeid(MelpeEncoder), typeid(MelpeDecoder)},
        {"ctmelpe1000", typeid(MelpeEncoder), typeid(MelpeDecoder)}, // refused at start
        {"", none, none},
    };
    LoadedPayloadManager map;
    uint32_t key = 1;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The codec number stays 1 in every row, so the differing classes come from the names.
        map.put(key, 1, c.name);
        EXPECT_EQ(typeOf(map.getEncoderByKey(key, true)), c.encoder);
        EXPECT_EQ(typeOf(map.getDecoderByKey(key)), c.decoder);
        ++key;
    }
    // A module entry whose module is not loaded (or was unloaded): no codec.
    map.put(0x10001, -1, "ctPcm");
    // entryOfKey hands out a pointer to const, but the entry sits in a map that is not const
    // itself, so it may be changed through the cast. With internal cleared the name ctPcm no
    // longer leads to the built-in PCM codec.
    auto* entry = const_cast<RtpPayloadManager::_CodecMapEntry_t*>(map.entryOfKey(0x10001));
    entry->internal = false;
    EXPECT_EQ(map.getEncoderByKey(0x10001, false), nullptr);
    EXPECT_EQ(map.getDecoderByKey(0x10001), nullptr);
    EXPECT_EQ(map.getEncoderByKey(0, false), nullptr);
    EXPECT_EQ(map.getDecoderByKey(999), nullptr);
}

TEST(RtpPayloadManager, EmptyMapHasNoCodecs)
{
    RtpPayloadManager map;
    map.updateMap(entriesOf(RtpPayloadManager::defaultMapText()));
    // Loading an empty list after a full one shows that updateMap replaces the old entries instead
    // of merging.
    map.updateMap({});
    EXPECT_EQ(map.size(), 0u);
    // Goes one key beyond each end of the former range 1 to 42.
    for (uint32_t key = 0; key <= 43; ++key)
    {
        EXPECT_EQ(map.getEncoderByKey(key, false), nullptr);
        EXPECT_EQ(map.getDecoderByKey(key), nullptr);
    }
    for (int codec : {Codec::ctG711ulaw, Codec::ctPcm, Codec::ctOpus8000})
    {
        EXPECT_FALSE(map.isSupportedEncoder(static_cast<Codec::TxCodec_t>(codec)));
    }
    EXPECT_FALSE(map.isSupportedPayloadType(0));
    EXPECT_EQ(map.getDecoderByPayloadType(0), nullptr);
}

// Two entries with one payload type: reception uses the later; an entry without a codec number is a
// module entry above 0x10000.
TEST(RtpPayloadManager, LaterEntryTakesThePayloadType)
{
    RtpPayloadManager map;
    // Keys follow the position in the list, counted from 1: the second entry gets key 2, and the
    // third, which has no vocadeType, gets 0x10000 + 3.
    map.updateMap(entriesOf(R"([{"vocadeType":5,"rtpPayloadType":99,"name":"ctPcm"},
                                {"vocadeType":1,"rtpPayloadType":99,"name":"ctG711ulaw"},
                                {"rtpPayloadType":100,"name":"someModule"}])"));
    EXPECT_EQ(map.keyOfPayloadType(99), 2u);
    EXPECT_EQ(typeOf(map.getDecoderByPayloadType(99)), std::type_index(typeid(G711Decoder)));
    EXPECT_EQ(map.keyOfPayloadType(100), 0x10003u);
    // Support only says that the payload type has an entry. No module provides this codec, so
    // asking for the decoder still gives null.
    EXPECT_TRUE(map.isSupportedPayloadType(100));
    EXPECT_EQ(map.getDecoderByPayloadType(100), nullptr);
}
} // namespace
