#pragma once

#include "config/TxAudio.h"

#include <cstdint>
#include <map>
#include <string>

// The engine's codec map: keys (unsigned 32-bit, 0 meaning no codec) to codec entries, searched in
// ascending key order. No lock: it is used on the engine's queue only.
class RtpPayloadManager
{
public:
    struct _CodecMapEntry_t
    {
        // The TxCodec_t value of the entry; -1 for a codec of an external module.
        int32_t codecNumber = -1;
        std::string name;
    };

    RtpPayloadManager() = default;
    RtpPayloadManager(const RtpPayloadManager&) = delete;
    RtpPayloadManager& operator=(const RtpPayloadManager&) = delete;
    virtual ~RtpPayloadManager() = default;

    // The key a group transmits with: for ctExternal the first entry whose name equals name (letter
    // case ignored); for any other codec the first entry with that codec number when its key is not 0,
    // else the first entry found by name; 0 when nothing matches.
    uint32_t determineKey(ConfigurationObjects::TxAudio::TxCodec_t codec, const std::string& name) const;

protected:
    uint32_t keyOfName(const std::string& name) const;

    std::map<uint32_t, _CodecMapEntry_t> m_codecMap;
};
