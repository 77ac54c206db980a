#pragma once

#include <cstdint>

namespace ConfigurationObjects {

// The kinds and directions of timeline events, as callers pass them and as they are stored.
class TimelineEvent
{
public:
    enum EventType_t : int32_t
    {
        etUndefined = 0,
        etAudio = 1,      // a transmission of this node or a received talker burst
        etApplication = 3 // a marker added by the host application
    };

    enum Direction_t : int32_t
    {
        dirNone = 0,
        dirInbound = 1,
        dirOutbound = 2
    };
};

} // namespace ConfigurationObjects
