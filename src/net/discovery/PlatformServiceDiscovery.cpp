/*
 * Both requests do nothing but write one log line with their own name; the service type and flags
 * passed in are ignored.
 */
#include "net/discovery/PlatformServiceDiscovery.h"

#include "runtime/ILogger.h"

namespace {
const char* const TAG = "====VocadeInterface====";
}

void PlatformRequestBeginServiceDiscovery(const char*, uint32_t)
{
    Log::f(TAG, "%s not defined for this platform", "PlatformRequestBeginServiceDiscovery");
}

void PlatformRequestEndServiceDiscovery(const char*, uint32_t)
{
    Log::f(TAG, "%s not defined for this platform", "PlatformRequestEndServiceDiscovery");
}
