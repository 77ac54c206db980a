/*
 * Turns the three timer phases into calls of one function pointer: each tick override passes its
 * own phase number to forward, which does the calling. The two reference overrides pass the
 * timer's references on to the object's own count.
 */
#include "runtime/ApplicationHighResTimerNotification.h"

void ApplicationHighResTimerNotification::onHighResTimerPreTick(uint64_t interval, uint64_t tickCount)
{
    forward(phPreTick, interval, tickCount);
}

void ApplicationHighResTimerNotification::onHighResTimerTick(uint64_t interval, uint64_t tickCount)
{
    forward(phTick, interval, tickCount);
}

void ApplicationHighResTimerNotification::onHighResTimerPostTick(uint64_t interval, uint64_t tickCount)
{
    forward(phPostTick, interval, tickCount);
}

void ApplicationHighResTimerNotification::onAddHighResTimerReference()
{
    __add_a_reference();
}

void ApplicationHighResTimerNotification::onReleaseHighResTimerReference()
{
    __release_a_reference();
}

void ApplicationHighResTimerNotification::forward(uint32_t phase, uint64_t interval, uint64_t tickCount)
{
    // Without a tick function the tick is dropped silently.
    if (tickFunction != nullptr)
    {
        tickFunction(phase, interval, tickCount);
    }
}
