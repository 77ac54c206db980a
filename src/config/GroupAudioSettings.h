#pragma once

// The parts of a group document that govern presence announcements, audio devices and levels, the timeline, ranger
// datagrams, the input gate and the talkers to ignore. Each is read only when its key is present, so several readers
// have defaults that differ from what the group's reset gives.

#include "config/ConfigurationObjectBase.h"
#include "config/Document.h"
#include "runtime/VocadeTypes.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {
// Presence announcements of a presence group ("presence").
class Presence : public ConfigurationObjectBase
{
public:
    // Carried only; no values are named.
    enum Format_t : uint32_t
    {
    };

    Format_t format{}; // 0 only until a "presence" object is read, which gives 1 unless it says otherwise
    int32_t intervalSecs = 30;
    bool listenOnly = false;
    int32_t minIntervalSecs = 5; // least spacing when an announcement is brought forward

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("format", self.format, static_cast<Format_t>(1));
        v("intervalSecs", self.intervalSecs);
        v("listenOnly", self.listenOnly);
        v("minIntervalSecs", self.minIntervalSecs);
    }
};

// Audio devices and levels ("audio"). outputGain is read but never written.
class Audio : public ConfigurationObjectBase
{
public:
    bool enabled = true;
    int32_t inputId = 0;
    int32_t inputGain = 0;
    int32_t outputId = 0;
    int32_t outputGain = 0; // percent added to received audio
    int32_t outputLevelLeft = 100;
    int32_t outputLevelRight = 100;
    bool outputMuted = false;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("enabled", self.enabled);
        v("inputId", self.inputId);
        v("inputGain", self.inputGain);
        v("outputId", self.outputId);
        v(Key("outputGain").notWritten(), self.outputGain);
        v("outputLevelLeft", self.outputLevelLeft);
        v("outputLevelRight", self.outputLevelRight);
        v("outputMuted", self.outputMuted);
    }
};

// Timeline recording of the group ("timeline").
class GroupTimeline : public ConfigurationObjectBase
{
public:
    bool enabled = true;
    int32_t maxAudioTimeMs = 30000; // above 0: the recording buffer of each audio event
    bool recordAudio = true;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("enabled", self.enabled);
        v("maxAudioTimeMs", self.maxAudioTimeMs);
        v("recordAudio", self.recordAudio);
    }
};

// Ranger datagrams sent ahead of the first datagram after an idle period ("rangerPackets"). Without the object none
// are sent (-1); an object without "hangTimerSecs" gives 11.
class RangerPackets : public ConfigurationObjectBase
{
public:
    int32_t hangTimerSecs = -1;
    int32_t count = 5;

    void initForDocumenting() override
    {}

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("hangTimerSecs", self.hangTimerSecs, 11);
        v("count", self.count);
    }
};

// The gate put on captured audio ("gateIn").
class AudioGate : public ConfigurationObjectBase
{
public:
    bool enabled = false;
    bool useVad = false;     // follow voice activity instead of the energy average
    uint32_t hangMs = 1500;  // stays open this long after the level falls
    uint32_t windowMin = 25; // 10 ms blocks of history before the gate decides
    uint32_t windowMax = 125;
    double coefficient = 1.75; // opens while a block's RMS exceeds this times the average

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("enabled", self.enabled);
        v("useVad", self.useVad);
        v("hangMs", self.hangMs);
        v("windowMin", self.windowMin);
        v("windowMax", self.windowMax);
        v("coefficient", self.coefficient);
    }
};

// One received talker to ignore (an element of "ignoreSources"). The parsed forms are filled by the runtime group.
class Source : public ConfigurationObjectBase
{
public:
    std::string nodeId; // GUID text
    _VocadeNodeId_t parsedNodeId{};
    std::string alias;
    _VocadeAlias_t parsedAlias{};

    void initForDocumenting() override
    {}

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("nodeId", self.nodeId);
        v("alias", self.alias);
    }
};
} // namespace ConfigurationObjects
