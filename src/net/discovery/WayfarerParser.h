#pragma once

#include "config/DiscoveryResults.h"

#include <vector>

// Turns a configuration service's document into talk group assets: each element of "talkGroups"
// that reads as a group, with the document's "thingInfo" "id" as the asset's source. Stateless, any
// thread.
class WayfarerParser
{
public:
    // True with the groups read (possibly none); false, with out empty, for no text, text that is not
    // a JSON object, or no talk group elements at all.
    static bool parseToAssets(std::vector<ConfigurationObjects::TalkgroupAsset>& out, const char* json);
};
