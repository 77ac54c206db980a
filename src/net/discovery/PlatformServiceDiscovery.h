#pragma once

#include <cstdint>

// What the engine asks of the platform's service browsing (DNS-SD). This platform has none of its
// own: the host browses and reports what it finds through the platform-service calls, so both
// requests only say so in the log.
void PlatformRequestBeginServiceDiscovery(const char* serviceType, uint32_t flags);
void PlatformRequestEndServiceDiscovery(const char* serviceType, uint32_t flags);
