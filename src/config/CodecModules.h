#pragma once

// The engine policy's "externalCodecs" (codec libraries loaded at start) and "rtpMap" (engine codec numbers to RTP
// payload types) entries. Both are read only as elements of their lists, so neither has a required key: an element
// that is not an object reads as an entry with its defaults.

#include "config/ConfigurationObjectBase.h"
#include "config/Document.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace ConfigurationObjects {
class ExternalModule : public ConfigurationObjectBase
{
public:
    std::string name; // for the host; the engine names a module by its file
    std::string file; // the shared library that holds the module
    // Any JSON value, handed to the module as compact text when it is initialised ("null" without one).
    nlohmann::json configuration;

    // Null, {} and [] say nothing to the module and are left out; "", 0 and false are values.
    bool hasConfiguration() const
    {
        return !configuration.is_null() && !(configuration.is_structured() && configuration.empty());
    }

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("name", self.name);
        v("file", self.file);
        v(Key("configuration").writeIf(self.hasConfiguration()), self.configuration);
    }
};

class RtpMapEntry : public ConfigurationObjectBase
{
public:
    std::string name;            // the codec's name, such as "ctG711ulaw"
    int32_t vocadeType = -1;     // the engine's codec number (TxAudio::TxCodec_t)
    int32_t rtpPayloadType = -1; // the payload type its packets carry

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("name", self.name);
        v("vocadeType", self.vocadeType);
        v("rtpPayloadType", self.rtpPayloadType);
    }
};
} // namespace ConfigurationObjects
