#pragma once

#include "config/DiscoveryResults.h"

#include <vector>

// Turns a radio's two configuration documents into talk group assets. Radio channels are not read
// yet: every pair of documents yields no assets. Stateless, any thread.
class TrelliswareParser
{
public:
    static bool parseToAssets(std::vector<ConfigurationObjects::TalkgroupAsset>& out, const char* radioJson,
                              const char* gatewayJson);
};
