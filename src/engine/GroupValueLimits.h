#pragma once

#include "config/Group.h"

#include <cstdint>
#include <string>

// The bounds of the group values that size an allocation, a loop or a held queue (the receive queue's
// own limits bound the jitter settings). A group document
// (from the host or from discovery) outside them is refused before anything is built from it.
namespace GroupValueLimits {
constexpr uint32_t kMaxGateWindowBlocks = 6000; // 60 s of 10 ms levels
constexpr int32_t kMaxFramingMs = 10000;
constexpr int32_t kMaxBlockCount = 255;
constexpr int32_t kMaxHeaderBurst = 100;
constexpr int32_t kMaxRangerPackets = 100;
constexpr int32_t kMaxAudioTimeMs = 3600000; // one hour per recorded event
constexpr int32_t kMaxImpairmentJitterMs = 10000;
constexpr size_t kMaxIgnoredSources = 256;
constexpr size_t kMaxJunctions = 64;
constexpr size_t kMaxPayloadTypeTranslations = 128;
constexpr size_t kMaxAffinities = 256;

// True when every bounded value is within its bounds; otherwise false and the first value outside
// them, named by its document path, with its bound.
bool check(const ConfigurationObjects::Group& group, std::string& reason);
} // namespace GroupValueLimits
