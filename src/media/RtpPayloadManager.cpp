/*
 * Keeps codec entries in a table ordered by key, with a second index from RTP payload type to key,
 * and builds encoders and decoders from them. updateMap fills both from configuration and
 * registerExternalCodec then links modules to entries, so registration has to follow a rebuild,
 * which drops the module links. Lookups by codec number, name or payload type yield a key, and the
 * factories turn that key into a codec set to the internal format. For built-in codecs the entry's
 * name picks the class, and its digits may carry the bit rate. Key 0 stands for no match
 * throughout.
 */
#include "media/RtpPayloadManager.h"

#include "audio/codecs/AmrNb.h"
#include "audio/codecs/Codec2.h"
#include "audio/codecs/ExternalCodec.h"
#include "audio/codecs/G711.h"
#include "audio/codecs/G729.h"
#include "audio/codecs/Gsm.h"
#include "audio/codecs/LoadableModule.h"
#include "audio/codecs/Melpe.h"
#include "audio/codecs/OpusCodec.h"
#include "audio/codecs/Pcm.h"
#include "audio/codecs/SpeexNb.h"
#include "config/EnginePolicy.h"
#include "engine/Engine.h"
#include "runtime/ILogger.h"

#include <cstring>

namespace {
// ASCII letters only: codec names are ASCII, and the comparison must not depend on the locale.
bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    // Equal lengths are required first because the loop indexes both strings with a counter
    // bounded by a alone.
    if (a.size() != b.size())
    {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i)
    {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
        {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z')
        {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y)
        {
            return false;
        }
    }
    return true;
}
// A text equal to the bare prefix also matches; bitRateAfter then finds no digits and gives 0.
bool startsWithIgnoringCase(const std::string& text, const char* prefix)
{
    const size_t n = std::strlen(prefix);
    return text.size() >= n && equalsIgnoringCase(text.substr(0, n), prefix);
}

// The decimal number after a name's prefix, read like atoi (leading digits, 0 when none) but without
// overflow: it saturates.
int32_t bitRateAfter(const std::string& name, size_t prefixLength)
{
    int64_t value = 0;
    for (size_t i = prefixLength; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i)
    {
        value = value * 10 + (name[i] - '0');
        // Testing after each digit keeps value at or below INT32_MAX before the next
        // multiplication, so the 64-bit arithmetic cannot overflow however many digits follow. For
        // ctC21200 with prefix length 4, value runs 1, 12, 120, 1200.
        if (value > INT32_MAX)
        {
            return INT32_MAX;
        }
    }
    return static_cast<int32_t>(value);
}

// The position in this table is cast to AmrNbEncoder::Rate, so the order must stay that of the
// enumeration: ctAmrNb4750 is mode 0 and ctAmrNb12200 is mode 7.
const char* const kAmrNbNames[] = {"ctAmrNb4750", "ctAmrNb5150", "ctAmrNb5900",  "ctAmrNb6700",
                                   "ctAmrNb7400", "ctAmrNb7950", "ctAmrNb10200", "ctAmrNb12200"};

// Codecs without a rate in their name are matched by the whole name, the other families by prefix.
// An unknown name gives null, which the factories pass on to their caller.
std::unique_ptr<IEncoder> newEncoder(const std::string& name, bool dtx)
{
    if (equalsIgnoringCase(name, "ctPcm"))
    {
        return std::make_unique<PcmEncoder>();
    }
    if (equalsIgnoringCase(name, "ctG711ulaw"))
    {
        // Type 0 goes with u-law and 1 with A-law; newDecoder uses the same pairing, and both must
        // change together.
        return std::make_unique<G711Encoder>(G711Base::Type(0));
    }
    if (equalsIgnoringCase(name, "ctG711alaw"))
    {
        return std::make_unique<G711Encoder>(G711Base::Type(1));
    }
    if (equalsIgnoringCase(name, "ctGsm610"))
    {
        return std::make_unique<GsmEncoder>();
    }
    if (startsWithIgnoringCase(name, "ctAmrNb"))
    {
        for (int mode = 0; mode < 8; ++mode)
        {
            if (equalsIgnoringCase(name, kAmrNbNames[mode]))
            {
                return std::make_unique<AmrNbEncoder>(dtx, static_cast<AmrNbEncoder::Rate>(mode));
            }
        }
        // A name with the AMR-NB prefix but a rate outside the table has no encoder, although
        // newDecoder still accepts it, because the decoder takes no rate.
        return nullptr;
    }
    if (startsWithIgnoringCase(name, "ctOpus"))
    {
        // The number passed is the length of the prefix just matched, and the two must change
        // together: ctOpus24000 with 6 gives 24000, while 7 would give 4000.
        return std::make_unique<OpusCodecEncoder>(bitRateAfter(name, 6));
    }
    if (startsWithIgnoringCase(name, "ctSpxNb"))
    {
        return std::make_unique<SpeexNbEncoder>(dtx, false, bitRateAfter(name, 7));
    }
    if (equalsIgnoringCase(name, "ctG729a"))
    {
        return std::make_unique<G729Encoder>();
    }
    if (startsWithIgnoringCase(name, "ctC2"))
    {
        return std::make_unique<Codec2Encoder>(bitRateAfter(name, 4));
    }
    if (startsWithIgnoringCase(name, "ctMelpe"))
    {
        return std::make_unique<MelpeEncoder>(bitRateAfter(name, 7));
    }
    return nullptr;
}

// The AMR-NB, Opus and Speex decoders are made without a rate, so one decoder class setup serves a
// whole family; that is why those entries can share a payload type in the default map. Codec2 and
// MELPe decoders need the rate from the name, and there each rate has its own payload type.
std::unique_ptr<IDecoder> newDecoder(const std::string& name)
{
    if (equalsIgnoringCase(name, "ctPcm"))
    {
        return std::make_unique<PcmDecoder>();
    }
    if (equalsIgnoringCase(name, "ctG711ulaw"))
    {
        return std::make_unique<G711Decoder>(G711Base::Type(0));
    }
    if (equalsIgnoringCase(name, "ctG711alaw"))
    {
        return std::make_unique<G711Decoder>(G711Base::Type(1));
    }
    if (equalsIgnoringCase(name, "ctGsm610"))
    {
        return std::make_unique<GsmDecoder>();
    }
    if (startsWithIgnoringCase(name, "ctAmrNb"))
    {
        return std::make_unique<AmrNbDecoder>();
    }
    if (startsWithIgnoringCase(name, "ctOpus"))
    {
        return std::make_unique<OpusCodecDecoder>();
    }
    if (startsWithIgnoringCase(name, "ctSpxNb"))
    {
        return std::make_unique<SpeexNbDecoder>();
    }
    if (equalsIgnoringCase(name, "ctG729a"))
    {
        return std::make_unique<G729Decoder>();
    }
    if (startsWithIgnoringCase(name, "ctC2"))
    {
        return std::make_unique<Codec2Decoder>(bitRateAfter(name, 4));
    }
    if (startsWithIgnoringCase(name, "ctMelpe"))
    {
        return std::make_unique<MelpeDecoder>(bitRateAfter(name, 7));
    }
    return nullptr;
}

// What every codec made by the map gets after creation.
template <typename Codec> void prepare(Codec& codec, int32_t payloadType, int rate, int channels)
{
    // The entry holds the type as a signed 32-bit number; the cast keeps the low 16 bits, the same
    // value the payload-type index is keyed by.
    codec.setPayloadType(static_cast<uint16_t>(payloadType));
    codec.setSamplingRate(rate);
    codec.setChannels(channels);
    codec.m_internalRate = rate;
    codec.m_internalChannels = channels;
}
} // namespace

uint32_t RtpPayloadManager::determineKey(ConfigurationObjects::TxAudio::TxCodec_t codec, const std::string& name) const
{
    if (codec != ConfigurationObjects::TxAudio::ctExternal)
    {
        for (const auto& [key, entry] : m_codecMap)
        {
            if (entry.codecNumber == codec)
            {
                if (key != 0)
                {
                    return key;
                }
                // Only the first entry with the codec number is considered; if its key is 0 the
                // search goes on by name instead of trying further entries with that number.
                break;
            }
        }
    }
    return keyOfName(name);
}

// With duplicate names the lowest key wins, so entries keyed from 0x10000 up are found only after
// the ones with smaller keys.
uint32_t RtpPayloadManager::keyOfName(const std::string& name) const
{
    for (const auto& [key, entry] : m_codecMap)
    {
        if (equalsIgnoringCase(entry.name, name))
        {
            return key;
        }
    }
    return 0;
}

// The order of the lines matters, because updateMap derives keys from positions and lets the last
// entry of a shared payload type own it. With this list, type 122 leads to key 13 (ctAmrNb12200),
// 118 to key 23 (ctOpus24000) and 97 to key 31 (ctSpxNb24600).
const char* RtpPayloadManager::defaultMapText()
{
    return R"([
{"vocadeType":1,"rtpPayloadType":0,"name":"ctG711ulaw"},
{"vocadeType":2,"rtpPayloadType":8,"name":"ctG711alaw"},
{"vocadeType":3,"rtpPayloadType":3,"name":"ctGsm610"},
{"vocadeType":4,"rtpPayloadType":18,"name":"ctG729a"},
{"vocadeType":5,"rtpPayloadType":99,"name":"ctPcm"},
{"vocadeType":10,"rtpPayloadType":122,"name":"ctAmrNb4750"},
{"vocadeType":11,"rtpPayloadType":122,"name":"ctAmrNb5150"},
{"vocadeType":12,"rtpPayloadType":122,"name":"ctAmrNb5900"},
{"vocadeType":13,"rtpPayloadType":122,"name":"ctAmrNb6700"},
{"vocadeType":14,"rtpPayloadType":122,"name":"ctAmrNb7400"},
{"vocadeType":15,"rtpPayloadType":122,"name":"ctAmrNb7950"},
{"vocadeType":16,"rtpPayloadType":122,"name":"ctAmrNb10200"},
{"vocadeType":17,"rtpPayloadType":122,"name":"ctAmrNb12200"},
{"vocadeType":20,"rtpPayloadType":118,"name":"ctOpus6000"},
{"vocadeType":21,"rtpPayloadType":118,"name":"ctOpus8000"},
{"vocadeType":22,"rtpPayloadType":118,"name":"ctOpus10000"},
{"vocadeType":23,"rtpPayloadType":118,"name":"ctOpus12000"},
{"vocadeType":24,"rtpPayloadType":118,"name":"ctOpus14000"},
{"vocadeType":25,"rtpPayloadType":118,"name":"ctOpus16000"},
{"vocadeType":26,"rtpPayloadType":118,"name":"ctOpus18000"},
{"vocadeType":27,"rtpPayloadType":118,"name":"ctOpus20000"},
{"vocadeType":28,"rtpPayloadType":118,"name":"ctOpus22000"},
{"vocadeType":29,"rtpPayloadType":118,"name":"ctOpus24000"},
{"vocadeType":30,"rtpPayloadType":97,"name":"ctSpxNb2150"},
{"vocadeType":31,"rtpPayloadType":97,"name":"ctSpxNb3950"},
{"vocadeType":32,"rtpPayloadType":97,"name":"ctSpxNb5950"},
{"vocadeType":33,"rtpPayloadType":97,"name":"ctSpxNb8000"},
{"vocadeType":34,"rtpPayloadType":97,"name":"ctSpxNb11000"},
{"vocadeType":35,"rtpPayloadType":97,"name":"ctSpxNb15000"},
{"vocadeType":36,"rtpPayloadType":97,"name":"ctSpxNb18200"},
{"vocadeType":37,"rtpPayloadType":97,"name":"ctSpxNb24600"},
{"vocadeType":40,"rtpPayloadType":88,"name":"ctC2450"},
{"vocadeType":41,"rtpPayloadType":87,"name":"ctC2700"},
{"vocadeType":42,"rtpPayloadType":85,"name":"ctC21200"},
{"vocadeType":43,"rtpPayloadType":84,"name":"ctC21300"},
{"vocadeType":44,"rtpPayloadType":83,"name":"ctC21400"},
{"vocadeType":45,"rtpPayloadType":82,"name":"ctC21600"},
{"vocadeType":46,"rtpPayloadType":81,"name":"ctC22400"},
{"vocadeType":47,"rtpPayloadType":80,"name":"ctC23200"},
{"vocadeType":50,"rtpPayloadType":79,"name":"ctMelpe600"},
{"vocadeType":51,"rtpPayloadType":78,"name":"ctMelpe1200"},
{"vocadeType":52,"rtpPayloadType":77,"name":"ctMelpe2400"}
])";
}

RtpPayloadManager::RtpPayloadManager(Engine* engine) : m_engine(engine)
{
    Log::d("RtpPayloadManager", "created rtp payload manager");
}

// Starts from nothing, so entries added by modules and the module pointers in existing entries are
// lost; an entry with codec number -1 yields no codec until a module of its name registers.
void RtpPayloadManager::updateMap(const std::vector<ConfigurationObjects::RtpMapEntry>& entries)
{
    m_codecMap.clear();
    m_payloadTypeIndex.clear();
    m_entryCounter = 0;
    for (const auto& source : entries)
    {
        ++m_entryCounter;
        _CodecMapEntry_t entry;
        entry.codecNumber = source.vocadeType;
        entry.payloadType = source.rtpPayloadType;
        entry.name = source.name;
        entry.internal = source.vocadeType != -1;
        // One counter serves both kinds of entry and is raised before use, so the first key is 1.
        // A built-in, an external and another built-in entry get the keys 1, 0x10002 and 3.
        const uint32_t key = entry.internal ? m_entryCounter : 0x10000u + m_entryCounter;
        m_codecMap[key] = entry;
        m_payloadTypeIndex[static_cast<uint16_t>(entry.payloadType)] = key;
    }
}

// The pointer refers into the map: adding entries leaves it valid, but updateMap invalidates it.
const RtpPayloadManager::_CodecMapEntry_t* RtpPayloadManager::entryOfKey(uint32_t key) const
{
    auto it = m_codecMap.find(key);
    return it == m_codecMap.end() ? nullptr : &it->second;
}

uint32_t RtpPayloadManager::keyOfPayloadType(uint16_t payloadType) const
{
    auto it = m_payloadTypeIndex.find(payloadType);
    return it == m_payloadTypeIndex.end() ? 0 : it->second;
}

// Unlike determineKey, this has no fallback to the name.
uint32_t RtpPayloadManager::keyOfCoderCode(ConfigurationObjects::TxAudio::TxCodec_t codec) const
{
    for (const auto& [key, entry] : m_codecMap)
    {
        if (entry.codecNumber == codec)
        {
            return key;
        }
    }
    return 0;
}

bool RtpPayloadManager::isSupportedEncoder(ConfigurationObjects::TxAudio::TxCodec_t codec) const
{
    if (keyOfCoderCode(codec) != 0)
    {
        return true;
    }
    Log::d("RtpPayloadManager", "isSupportedEncoder could not find a keyed entry for encoder %d",
           static_cast<int>(codec));
    return false;
}

bool RtpPayloadManager::isSupportedPayloadType(uint16_t payloadType) const
{
    return keyOfPayloadType(payloadType) != 0;
}

void RtpPayloadManager::internalFormat(int* rate, int* channels) const
{
    // The policy is read each time a codec is made, so this sets the format of new codecs only;
    // existing ones are not touched.
    if (m_engine != nullptr)
    {
        *rate = m_engine->getPolicy().audio.internalRate;
        *channels = m_engine->getPolicy().audio.internalChannels;
    }
    else
    {
        *rate = 16000;
        *channels = 2;
    }
}

// Looks up the entry, creates the object for its kind, then applies the payload type and internal
// format. getDecoderByKey follows the same steps, so a change to one usually belongs in both.
std::unique_ptr<IEncoder> RtpPayloadManager::getEncoderByKey(uint32_t key, bool dtx) const
{
    const _CodecMapEntry_t* entry = key == 0 ? nullptr : entryOfKey(key);
    // A module entry without a module is one that is configured but not registered, or whose
    // module was detached. It is turned away here, so the external codec below gets a non-null
    // module.
    if (entry == nullptr || (!entry->internal && entry->module == nullptr))
    {
        return nullptr;
    }
    std::unique_ptr<IEncoder> encoder;
    if (entry->internal)
    {
        encoder = newEncoder(entry->name, dtx);
    }
    else
    {
        encoder = std::make_unique<ExternalEncoder>(entry->module);
    }
    // newEncoder gives null for a name it does not know, so the setup must be skipped then.
    if (encoder)
    {
        int rate = 0;
        int channels = 0;
        internalFormat(&rate, &channels);
        prepare(*encoder, entry->payloadType, rate, channels);
    }
    return encoder;
}

std::unique_ptr<IDecoder> RtpPayloadManager::getDecoderByKey(uint32_t key) const
{
    const _CodecMapEntry_t* entry = key == 0 ? nullptr : entryOfKey(key);
    if (entry == nullptr || (!entry->internal && entry->module == nullptr))
    {
        return nullptr;
    }
    std::unique_ptr<IDecoder> decoder;
    if (entry->internal)
    {
        decoder = newDecoder(entry->name);
    }
    else
    {
        decoder = std::make_unique<ExternalDecoder>(entry->module);
    }
    if (decoder)
    {
        int rate = 0;
        int channels = 0;
        internalFormat(&rate, &channels);
        prepare(*decoder, entry->payloadType, rate, channels);
    }
    return decoder;
}

// A payload type outside the index becomes key 0, which getDecoderByKey answers with null.
std::unique_ptr<IDecoder> RtpPayloadManager::getDecoderByPayloadType(uint16_t payloadType) const
{
    return getDecoderByKey(keyOfPayloadType(payloadType));
}

bool RtpPayloadManager::registerExternalCodec(LoadableModule* module)
{
    if (module == nullptr)
    {
        return false;
    }
    const std::string& name = module->getEntry().name;
    uint32_t key = keyOfName(name);
    if (key != 0)
    {
        // The entry keeps its key, codec number and payload type, so lookups that led to the
        // built-in codec now reach the module; the descriptor's payload type is not used here.
        _CodecMapEntry_t& entry = m_codecMap[key];
        entry.internal = false;
        entry.module = module;
    }
    else
    {
        ++m_entryCounter;
        key = 0x10000u + m_entryCounter;
        _CodecMapEntry_t entry;
        entry.codecNumber = -1;
        const ConfigurationObjects::ExternalCodecDescriptor* descriptor = module->getDescriptor();
        // Without a descriptor the type is -1, which the index below stores as 65535.
        entry.payloadType = descriptor != nullptr ? descriptor->rtpPayloadType : -1;
        entry.name = name;
        entry.internal = false;
        entry.module = module;
        m_codecMap[key] = entry;
    }
    // Runs for both branches and can move a shared payload type. With the default map, a module
    // named ctOpus6000 takes over key 14, and type 118 then leads to 14 instead of 23, so incoming
    // packets of that type decode with the module whatever their Opus rate.
    m_payloadTypeIndex[static_cast<uint16_t>(m_codecMap[key].payloadType)] = key;
    return true;
}

void RtpPayloadManager::detachExternalCodec(LoadableModule* module)
{
    if (module == nullptr)
    {
        return;
    }
    // Visits the whole map instead of stopping at the first match, so that no entry is left
    // pointing to the module once it is unloaded.
    for (auto& [key, entry] : m_codecMap)
    {
        if (entry.module == module)
        {
            entry.module = nullptr;
        }
    }
}
