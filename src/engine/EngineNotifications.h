#pragma once

#include "engine/EngineEvents.h"

#include <cstddef>
#include <cstdint>

// The engine's notification interfaces, one operation per event of their lists in EngineEvents.h.
// Texts are borrowed for the call (copy to keep); the last text of every operation is its detail, where
// null and "" mean the same. Payloads are pointer and length, borrowed likewise, and may be empty. No
// operation blocks its caller for long: callers are queues.

class IEngineNotifications
{
public:
    virtual ~IEngineNotifications() = default;
    VOCADE_ENGINE_EVENTS(VOCADE_EVENT_PURE)
};

// Used both ways: runtime groups report to the engine through it, and the engine reports the same
// operation to its group subscriber once the event is on "engineMainQ". The first text is the group id.
class IGroupNotifications
{
public:
    virtual ~IGroupNotifications() = default;
    VOCADE_GROUP_EVENTS(VOCADE_EVENT_PURE)
};

// Bridge events towards the host; the first text is the bridge id.
class IBridgeNotifications
{
public:
    virtual ~IBridgeNotifications() = default;
    VOCADE_BRIDGE_EVENTS(VOCADE_EVENT_PURE)
};

// Relay link events towards the host; the first text is the relay host, the detail the wrapped
// JunctionConnectionDetail of the link.
class IJunctionNotifications
{
public:
    virtual ~IJunctionNotifications() = default;
    VOCADE_JUNCTION_EVENTS(VOCADE_EVENT_PURE)
};

// File recording events; the first text is the recording's id, the detail "{}".
class IAudioRecordingNotifications
{
public:
    virtual ~IAudioRecordingNotifications() = default;
    VOCADE_RECORDING_EVENTS(VOCADE_EVENT_PURE)
};
