#pragma once

#include "runtime/IHighResTimerNotification.h"
#include "runtime/ReferenceCountedObject.h"

#include <cstdint>

// The registrant that forwards the host application's timer ticks: each phase goes to the tick
// function as 1 (pre-tick), 2 (tick) or 3 (post-tick). Its creator sets the fields before registering
// it; the registration's reference keeps it alive, and the last release deletes it.
class ApplicationHighResTimerNotification : public IHighResTimerNotification, public ReferenceCountedObject
{
public:
    enum Phase : uint32_t
    {
        phPreTick = 1,
        phTick = 2,
        phPostTick = 3
    };

    using TickFunction = void (*)(uint32_t phase, uint64_t intervalNs, uint64_t tickCount);
    // The host's timer callback: phase and tick count.
    using HostCallback = void (*)(uint32_t phase, uint64_t tickCount);

    void onHighResTimerPreTick(uint64_t intervalNs, uint64_t tickCount) override;
    void onHighResTimerTick(uint64_t intervalNs, uint64_t tickCount) override;
    void onHighResTimerPostTick(uint64_t intervalNs, uint64_t tickCount) override;
    void onAddHighResTimerReference() override;
    void onReleaseHighResTimerReference() override;

    uint64_t intervalNs = 0;
    TickFunction tickFunction = nullptr;
    HostCallback hostCallback = nullptr;

private:
    void forward(uint32_t phase, uint64_t intervalNs, uint64_t tickCount);
};
