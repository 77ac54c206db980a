#include "media/RtpPayloadManager.h"

#include "audio/codecs/LoadableModule.h"
#include "config/EnginePolicy.h"
#include "runtime/ILogger.h"

namespace {
// ASCII letters only: codec names are ASCII, and the comparison must not depend on the locale.
bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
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
                break;
            }
        }
    }
    return keyOfName(name);
}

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
        const uint32_t key = entry.internal ? m_entryCounter : 0x10000u + m_entryCounter;
        m_codecMap[key] = entry;
        m_payloadTypeIndex[static_cast<uint16_t>(entry.payloadType)] = key;
    }
}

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
        entry.payloadType = descriptor != nullptr ? descriptor->rtpPayloadType : -1;
        entry.name = name;
        entry.internal = false;
        entry.module = module;
        m_codecMap[key] = entry;
    }
    m_payloadTypeIndex[static_cast<uint16_t>(m_codecMap[key].payloadType)] = key;
    return true;
}

void RtpPayloadManager::detachExternalCodec(LoadableModule* module)
{
    if (module == nullptr)
    {
        return;
    }
    for (auto& [key, entry] : m_codecMap)
    {
        if (entry.module == module)
        {
            entry.module = nullptr;
        }
    }
}
