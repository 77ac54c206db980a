#pragma once

#include <cstdint>

// A registrant of the engine's high-resolution timer of one interval. On every tick it receives the
// pre-tick, then (once every registrant had its pre-tick) the tick, then likewise the post-tick, all on
// the engine's queue and with the same tick count (1 on its first tick). The engine adds a reference
// when it registers the registrant and releases it when it unregisters it.
class IHighResTimerNotification
{
public:
    virtual ~IHighResTimerNotification() = default;
    virtual void onHighResTimerPreTick(uint64_t intervalNs, uint64_t tickCount) = 0;
    virtual void onHighResTimerTick(uint64_t intervalNs, uint64_t tickCount) = 0;
    virtual void onHighResTimerPostTick(uint64_t intervalNs, uint64_t tickCount) = 0;
    virtual void onAddHighResTimerReference() = 0;
    virtual void onReleaseHighResTimerReference() = 0;
};
