#include "net/discovery/TrelliswareParser.h"

bool TrelliswareParser::parseToAssets(std::vector<ConfigurationObjects::TalkgroupAsset>& out, const char*, const char*)
{
    out.clear();
    return true;
}
