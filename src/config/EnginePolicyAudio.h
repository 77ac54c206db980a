#pragma once

// The engine policy's "audio" member and its "namedAudioDevices" lists. Values are those of the document; the engine
// corrects out-of-range ones when it applies them.

#include "config/ConfigurationObjectBase.h"
#include "config/Document.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {
// Echo cancellation: carried with the policy; the capture and playout paths create no echo canceller.
class Aec : public ConfigurationObjectBase
{
public:
    enum Mode_t : uint32_t
    {
    };

    bool enabled = false;
    Mode_t mode{};
    int32_t speakerTailMs = 60;
    bool cng = true; // comfort-noise generation

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("enabled", self.enabled);
        v("mode", self.mode);
        v("speakerTailMs", self.speakerTailMs);
        v("cng", self.cng);
    }
};

// Voice activity detection on captured audio.
class Vad : public ConfigurationObjectBase
{
public:
    // The detector's aggressiveness, 0 (least) to 3; stored unchecked.
    enum Mode_t : uint32_t
    {
    };

    bool enabled = false;
    Mode_t mode{};

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("enabled", self.enabled);
        v("mode", self.mode);
    }
};

// The adaptive digital gain control of captured or played audio.
class Agc : public ConfigurationObjectBase
{
public:
    bool enabled = false;
    int32_t minLevel = 0;
    int32_t maxLevel = 255;
    int32_t compressionGainDb = 25;
    bool enableLimiter = false;
    int32_t targetLevelDb = 3; // dB below full scale

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("enabled", self.enabled);
        v("minLevel", self.minLevel);
        v("maxLevel", self.maxLevel);
        v("compressionGainDb", self.compressionGainDb);
        v("enableLimiter", self.enableLimiter);
        v("targetLevelDb", self.targetLevelDb);
    }
};

// Settings of an Android audio back end, passed through unchanged; this engine's devices do not read them.
class AndroidAudio : public ConfigurationObjectBase
{
public:
    int32_t api = 0;
    int32_t sharingMode = 0;
    int32_t performanceMode = 12;
    int32_t usage = 2;
    int32_t contentType = 1;
    int32_t inputPreset = 7;
    int32_t sessionId = -9999;
    int32_t engineMode = 0;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("api", self.api);
        v("sharingMode", self.sharingMode);
        v("performanceMode", self.performanceMode);
        v("usage", self.usage);
        v("contentType", self.contentType);
        v("inputPreset", self.inputPreset);
        v("sessionId", self.sessionId);
        v("engineMode", self.engineMode);
    }
};

class EnginePolicyAudio : public ConfigurationObjectBase
{
public:
    bool enabled = true;         // false: the engine creates no audio devices
    bool hardwareEnabled = true; // false: only devices the host registers are used
    int32_t internalRate = 16000;
    int32_t internalChannels = 2;
    bool muteTxOnTx = false; // "muted" of a transmission begun without advanced parameters
    Aec aec;
    Vad vad;
    AndroidAudio android;
    Agc inputAgc;
    Agc outputAgc;
    bool denoiseInput = false;
    bool denoiseOutput = false;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("enabled", self.enabled);
        v("hardwareEnabled", self.hardwareEnabled);
        v("internalRate", self.internalRate);
        v("internalChannels", self.internalChannels);
        v("muteTxOnTx", self.muteTxOnTx);
        v("aec", self.aec);
        v("vad", self.vad);
        v("android", self.android);
        v("inputAgc", self.inputAgc);
        v("outputAgc", self.outputAgc);
        v("denoiseInput", self.denoiseInput);
        v("denoiseOutput", self.denoiseOutput);
    }
};

// An audio device known by name; the engine adds those its registry lacks (all seven texts compared).
class NamedAudioDevice : public ConfigurationObjectBase, public Clearable<NamedAudioDevice>
{
public:
    std::string name;
    std::string manufacturer;
    std::string model;
    std::string id;
    std::string serialNumber;
    std::string type;
    std::string extra;
    bool isDefault = false;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("name", self.name);
        v("manufacturer", self.manufacturer);
        v("model", self.model);
        v("id", self.id);
        v("serialNumber", self.serialNumber);
        v("type", self.type);
        v("extra", self.extra);
        v("isDefault", self.isDefault);
    }
};

class EnginePolicyNamedAudioDevices : public ConfigurationObjectBase
{
public:
    std::vector<NamedAudioDevice> inputs;
    std::vector<NamedAudioDevice> outputs;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("inputs", self.inputs);
        v("outputs", self.outputs);
    }
};
} // namespace ConfigurationObjects
