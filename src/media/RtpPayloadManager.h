#pragma once

#include "config/TxAudio.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class Engine;
class IDecoder;
class IEncoder;
class LoadableModule;
namespace ConfigurationObjects {
class RtpMapEntry;
}

// The engine's codec map: keys (unsigned 32-bit, 0 meaning no codec) to codec entries, searched in
// ascending key order. No lock: it is used on the engine's queue only.
class RtpPayloadManager
{
public:
    struct _CodecMapEntry_t
    {
        // The TxCodec_t value of the entry; -1 for a codec of an external module.
        int32_t codecNumber = -1;
        // RTP payload type, used as an unsigned 16-bit value.
        int32_t payloadType = 0;
        std::string name;
        // Built in (true) or implemented by an external module (false).
        bool internal = true;
        // The module of a module codec, owned by the engine's module list; null for built-in codecs.
        LoadableModule* module = nullptr;
    };

    // The built-in map the engine loads when the policy's "rtpMap" is empty: a JSON array of 42
    // entries with the keys "vocadeType", "rtpPayloadType" and "name".
    static const char* defaultMapText();

    explicit RtpPayloadManager(Engine* engine = nullptr);
    RtpPayloadManager(const RtpPayloadManager&) = delete;
    RtpPayloadManager& operator=(const RtpPayloadManager&) = delete;
    virtual ~RtpPayloadManager() = default;

    // The key a group transmits with: for ctExternal the first entry whose name equals name (letter
    // case ignored); for any other codec the first entry with that codec number when its key is not 0,
    // else the first entry found by name; 0 when nothing matches.
    uint32_t determineKey(ConfigurationObjects::TxAudio::TxCodec_t codec, const std::string& name) const;

    // Rebuilds the map from the policy's entries: built-in codecs get keys 1, 2, 3 ... in list order,
    // entries without a codec number 0x10000 plus the counter; a later entry with the same payload
    // type takes that type over for reception.
    void updateMap(const std::vector<ConfigurationObjects::RtpMapEntry>& entries);

    // The first key (in key order) of an entry with that codec number; 0 when none.
    uint32_t keyOfCoderCode(ConfigurationObjects::TxAudio::TxCodec_t codec) const;
    // True when an entry with that codec number has a non-zero key; otherwise logs at debug level.
    bool isSupportedEncoder(ConfigurationObjects::TxAudio::TxCodec_t codec) const;
    // True when the payload-type index holds the type with a non-zero key.
    bool isSupportedPayloadType(uint16_t payloadType) const;

    // The factories: a new, unstarted codec set to the entry's payload type and to the engine's
    // internal format (16000 Hz stereo without an engine), or null for key 0, a key without an entry,
    // a name no built-in codec answers to, or a module codec whose module is not loaded. Module
    // entries give ExternalEncoder and ExternalDecoder. The caller starts, stops and destroys it
    // (a module codec before its module unloads). dtx reaches only the AMR-NB and Speex encoders.
    std::unique_ptr<IEncoder> getEncoderByKey(uint32_t key, bool dtx) const;
    std::unique_ptr<IDecoder> getDecoderByKey(uint32_t key) const;
    // The decoder of the entry that the payload-type index names.
    std::unique_ptr<IDecoder> getDecoderByPayloadType(uint16_t payloadType) const;
    // Adds or completes the entry of a loaded module whose descriptor is attached: an entry named like
    // the module (letter case ignored) becomes the module's; otherwise a new entry keyed 0x10000 plus
    // the counter takes the descriptor's payload type. Either way the payload type decodes with the
    // module from now on.
    bool registerExternalCodec(LoadableModule* module);
    // Forgets a module that is being unloaded: its entries keep their keys and payload types but no
    // longer reach it, so their codec is unsupported until the module registers again.
    void detachExternalCodec(LoadableModule* module);

    // The entry under a key, or null.
    const _CodecMapEntry_t* entryOfKey(uint32_t key) const;
    // The key that decodes a payload type; 0 when none.
    uint32_t keyOfPayloadType(uint16_t payloadType) const;
    size_t size() const
    {
        return m_codecMap.size();
    }

protected:
    uint32_t keyOfName(const std::string& name) const;
    // The internal audio format that every codec made here is set to.
    void internalFormat(int* rate, int* channels) const;

    Engine* m_engine = nullptr;
    std::map<uint32_t, _CodecMapEntry_t> m_codecMap;
    std::map<uint16_t, uint32_t> m_payloadTypeIndex;
    uint16_t m_entryCounter = 0;
};
