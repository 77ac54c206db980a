/*
 * Reads a service's JSON document and builds an asset from each talk group it can read.
 * parseToAssets collects the elements of "talkGroups" and passes them one by one to readAsset,
 * dropping those that throw; an unreadable document, or one without elements, answers false.
 */
#include "net/discovery/WayfarerParser.h"

#include "runtime/ILogger.h"

#include <nlohmann/json.hpp>

namespace {
const char* const TAG = "WayfarerParser";

// Reads one element; throws when it is not a group or the document has no text "thingInfo" "id".
ConfigurationObjects::TalkgroupAsset readAsset(const nlohmann::json& root, const nlohmann::json& element)
{
    ConfigurationObjects::TalkgroupAsset asset;
    // Looked up for each element, so a document without this id loses every element and ends as
    // true with an empty list.
    asset.sourceId = root.at("thingInfo").at("id").get<std::string>();
    if (!element.is_object())
    {
        throw std::invalid_argument("not an object");
    }
    from_json(element, asset.group);
    return asset;
}
} // namespace

bool WayfarerParser::parseToAssets(std::vector<ConfigurationObjects::TalkgroupAsset>& out, const char* json)
{
    out.clear();
    try
    {
        nlohmann::json root;
        if (!ConfigurationObjects::Detail::parseText(json, root) || !root.is_object())
        {
            return false;
        }
        const auto groups = root.find("talkGroups");
        if (groups == root.end() || groups->is_null() ||
            ((groups->is_array() || groups->is_object()) && groups->empty()))
        {
            Log::e(TAG, "no talk group elements found");
            return false;
        }
        // Pointers into root, valid because root outlives the loop; arrays, the values of objects
        // and a lone value then share one path. A lone number is one element, which readAsset
        // refuses.
        std::vector<const nlohmann::json*> elements;
        if (groups->is_array() || groups->is_object())
        {
            for (const auto& element : *groups)
            {
                elements.push_back(&element);
            }
        }
        else
        {
            elements.push_back(&*groups);
        }
        for (const nlohmann::json* element : elements)
        {
            try
            {
                out.push_back(readAsset(root, *element));
            }
            catch (...)
            {
                // One unreadable element does not spoil the others.
            }
        }
        return true;
    }
    catch (...)
    {
        out.clear();
        return false;
    }
}
