#pragma once

#include "platform/AudioQueue.h"
#include "runtime/ILogger.h"

// What the platform microphone and speaker share when they open their queue.
namespace PlatformDeviceSupport {

// Points the queue at the named hardware before it starts; a refused id keeps the default device.
inline void selectHardwareId(platform::AudioQueue& queue, const char* hardwareId, const char* tag, const char* what)
{
    if (hardwareId == nullptr || hardwareId[0] == '\0')
    {
        return;
    }
    Log::i(tag, "using specified hardware id '%s'", hardwareId);
    const platform::AudioStatus status = queue.setCurrentDevice(hardwareId);
    if (status != platform::asOk)
    {
        Log::e(tag, "failed to set hardware id '%s' for %s, status=%d - using default", hardwareId, what,
               static_cast<int>(status));
    }
}

} // namespace PlatformDeviceSupport
