// The bridge registry: creating bridges from their documents (size, duplicate and loop checks),
// deleting them, and turning the set of bridges into each registered group's bridging targets.
#include "engine/ArgumentLogger.h"
#include "engine/Engine.h"

#include "config/EventDetails.h"
#include "config/RequestDocuments.h"
#include "media/Bridge.h"
#include "media/Group.h"
#include "media/UndirectedGraph.h"
#include "runtime/ILogger.h"

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {
constexpr const char* TAG = "Engine";
constexpr size_t kMinBridgeGroups = 2;
// Inclusive limit: 128 groups are accepted and 129 are refused.
constexpr size_t kMaxBridgeGroups = 128;

using Status = ConfigurationObjects::BridgeCreationDetail::CreationStatus_t;

// Turns null into an empty string, which _internal_createBridge then reports as csNoJson.
std::string textOf(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

std::string upperCase(const std::string& text)
{
    std::string out(text);
    for (char& c : out)
    {
        // The cast to unsigned char is required, because toupper is undefined for the negative
        // values that a plain char can hold.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// Inserts each upper-cased id into a set and stops at the first one already there, so "Alpha" and
// "ALPHA" count as duplicates.
bool hasDuplicateIgnoringCase(const std::vector<std::string>& groups)
{
    std::set<std::string> seen;
    for (const std::string& id : groups)
    {
        if (!seen.insert(upperCase(id)).second)
        {
            return true;
        }
    }
    return false;
}

// Numbers every distinct group id (ignoring case) of the bridges and joins each bridge's first group
// to each of its others; a cycle, a pair joined twice included, means the set would loop.
bool closesLoop(const std::vector<const ConfigurationObjects::Bridge*>& bridges)
{
    std::map<std::string, int> vertices;
    for (const auto* bridge : bridges)
    {
        for (const std::string& id : bridge->groups)
        {
            // emplace leaves an existing id's number alone, and the size grows only with a new id,
            // so the numbers run from 0 without gaps and fit the graph created below.
            vertices.emplace(upperCase(id), static_cast<int>(vertices.size()));
        }
    }
    UndirectedGraph graph(static_cast<int>(vertices.size()));
    for (const auto* bridge : bridges)
    {
        // front() on an empty vector is undefined, so such a bridge is skipped.
        if (bridge->groups.empty())
        {
            continue;
        }
        const int first = vertices[upperCase(bridge->groups.front())];
        // A bridge of n distinct groups adds n - 1 edges in a star, which alone has no cycle.
        // Bridges {A,B,C} and {B,C,D} give A-B, A-C, B-C and B-D, where A-B-C closes a loop; {A,B}
        // and {B,C} give none.
        for (size_t i = 1; i < bridge->groups.size(); ++i)
        {
            graph.addEdge(first, vertices[upperCase(bridge->groups[i])]);
        }
    }
    return graph.isCyclic();
}
} // namespace

// ---------------------------------------------------------------------------------------------------
// Public operations: copy and queue.

void Engine::createBridge(const char* json)
{
    logArguments("void Engine::createBridge(const char *)", "Bridge", json);
    // The text is copied into the task, so the caller's pointer need not outlive this call.
    submit("createBridge", [this, document = textOf(json)] { _internal_createBridge(document); });
}

void Engine::deleteBridge(const char* id)
{
    submit("deleteBridge", [this, bridgeId = textOf(id)] { _internal_deleteBridge(bridgeId, true); });
}

// Looks the id up exactly, case included, and returns null if it is unknown. No reference is added
// for the caller.
Bridge* Engine::getBridge(const std::string& id) const
{
    const auto found = m_bridges.find(id);
    return found != m_bridges.end() ? found->second : nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Creation and deletion

void Engine::_internal_createBridge(const std::string& json)
{
    // Each check below returns before m_bridges is changed, so a rejected document leaves an
    // existing bridge with the same id working.
    ConfigurationObjects::BridgeCreationDetail detail;
    detail.status = static_cast<Status>(0);
    // Records the reason and tells the subscriber, if there is one. Failures before the document
    // has been parsed are reported without the bridge's id, because detail.id is set only
    // afterwards.
    auto fail = [&](Status status) {
        detail.status = status;
        if (m_bridgeSubscriber != nullptr)
        {
            const std::string wrapped = detail.serializeWrapped(-1);
            m_bridgeSubscriber->onBridgeCreateFailed(detail.id.c_str(), wrapped.c_str());
        }
    };

    if (json.empty())
    {
        Log::e(TAG, "createBridge/empty configuration");
        fail(ConfigurationObjects::BridgeCreationDetail::csNoJson);
        return;
    }
    ConfigurationObjects::Bridge config;
    if (!config.deserialize(json.c_str()))
    {
        fail(ConfigurationObjects::BridgeCreationDetail::csInvalidJson);
        return;
    }
    detail.id = config.id;
    if (config.groups.size() < kMinBridgeGroups)
    {
        Log::e(TAG, "createBridge/insufficient groups");
        fail(ConfigurationObjects::BridgeCreationDetail::csTooFewGroups);
        return;
    }
    if (config.groups.size() > kMaxBridgeGroups)
    {
        Log::e(TAG, "createBridge/too many groups");
        fail(ConfigurationObjects::BridgeCreationDetail::csTooManyGroups);
        return;
    }
    if (hasDuplicateIgnoringCase(config.groups))
    {
        Log::e(TAG, "createBridge/duplicate group");
        fail(ConfigurationObjects::BridgeCreationDetail::csDuplicateGroup);
        return;
    }

    // The bridge this one replaces takes no part in the loop check.
    Bridge* previous = getBridge(config.id);
    // Holds pointers into the live bridges' configurations, which stay valid because no bridge is
    // removed until the check is over.
    std::vector<const ConfigurationObjects::Bridge*> all;
    for (const auto& entry : m_bridges)
    {
        if (entry.second != previous)
        {
            all.push_back(&entry.second->getConfiguration());
        }
    }
    all.push_back(&config);
    if (closesLoop(all))
    {
        Log::e(TAG, "createBridge/local loop detected");
        fail(ConfigurationObjects::BridgeCreationDetail::csLoopDetected);
        return;
    }

    // Replacement starts only once the new document has passed every check. The deletion is
    // silent, so the subscriber hears just of the creation; previous must not be used after it.
    if (previous != nullptr)
    {
        _internal_deleteBridge(config.id, false);
    }
    auto* bridge = new Bridge();
    // This reference belongs to m_bridges and is released in _internal_deleteBridge.
    bridge->__add_a_reference();
    Status status{};
    bridge->configure(&config, &status);
    m_bridges[config.id] = bridge;

    detail.status = ConfigurationObjects::BridgeCreationDetail::csOk;
    Log::d(TAG, "createBridge/created bridge '%s'", config.id.c_str());
    if (m_bridgeSubscriber != nullptr)
    {
        const std::string wrapped = detail.serializeWrapped(-1);
        m_bridgeSubscriber->onBridgeCreated(config.id.c_str(), wrapped.c_str());
    }
    // Runs after the bridge is in the map, since the targets are computed from the map's contents.
    wireUpBridges();
}

void Engine::_internal_deleteBridge(const std::string& bridgeId, bool notify)
{
    // A copy: callers may pass a key of the registry.
    const std::string id = bridgeId;
    Bridge* bridge = getBridge(id);
    if (bridge == nullptr)
    {
        Log::d(TAG, "deleteBridge/bridge '%s' not found", id.c_str());
        return;
    }
    Log::d(TAG, "deleteBridge/deleting bridge '%s'", id.c_str());
    // Erased before rewiring so that the new targets leave this bridge out; the reference is
    // released only after the groups have been rewired.
    m_bridges.erase(id);
    wireUpBridges();
    bridge->__release_a_reference();
    // notify is false when _internal_createBridge is replacing a bridge.
    if (notify && m_bridgeSubscriber != nullptr)
    {
        m_bridgeSubscriber->onBridgeDeleted(id.c_str(), nullptr);
    }
}

// ---------------------------------------------------------------------------------------------------
// Wiring

void Engine::wireUpBridges()
{
    // All targets are rebuilt from nothing on each call. Clearing comes before the early return so
    // that deleting the last bridge also removes the targets it had produced.
    for (const auto& entry : m_groups)
    {
        entry.second->clearBridgingTargets();
    }
    if (m_bridges.empty())
    {
        return;
    }

    // Direct neighbours: registered groups that share a bridge (exact ids; unknown names skipped).
    // Ordered by id, so every group's targets come in registry order.
    std::map<std::string, std::set<std::string>> direct;
    for (const auto& entry : m_groups)
    {
        // Gives each registered group an entry, even without neighbours, so the lookups below find
        // one for every group.
        direct[entry.first];
    }
    for (const auto& entry : m_bridges)
    {
        const std::vector<std::string>& groups = entry.second->getConfiguration().groups;
        for (size_t i = 0; i < groups.size(); ++i)
        {
            for (size_t j = i + 1; j < groups.size(); ++j)
            {
                // A group that is not registered also passes nothing on: with bridges {A,X} and
                // {X,B} and X unknown, A and B stay unconnected.
                if (groups[i] == groups[j] || m_groups.count(groups[i]) == 0 || m_groups.count(groups[j]) == 0)
                {
                    continue;
                }
                direct[groups[i]].insert(groups[j]);
                direct[groups[j]].insert(groups[i]);
            }
        }
    }

    // Further groups: reachable in two or more steps, gathered in passes until one adds nothing.
    std::map<std::string, std::set<std::string>> further;
    std::map<std::string, std::set<std::string>> frontier = direct;
    bool added = true;
    // With bridges {A,B}, {B,C} and {C,D}, A starts with neighbour B. The first pass finds C
    // through B, the second finds D through C, and the third finds nothing new. The loop ends
    // because reached sets only grow and cannot exceed the number of groups.
    while (added)
    {
        added = false;
        for (const auto& entry : m_groups)
        {
            const std::string& self = entry.first;
            const std::set<std::string>& neighbours = direct[self];
            std::set<std::string>& reached = further[self];
            std::set<std::string> next;
            for (const std::string& member : frontier[self])
            {
                for (const std::string& candidate : direct[member])
                {
                    // Leaves out the group itself, its direct neighbours and groups already found,
                    // so no target is added twice below.
                    if (candidate != self && neighbours.count(candidate) == 0 && reached.count(candidate) == 0)
                    {
                        reached.insert(candidate);
                        next.insert(candidate);
                    }
                }
            }
            added = added || !next.empty();
            // Only the groups found in this pass are expanded in the next one.
            frontier[self] = std::move(next);
        }
    }

    for (const auto& entry : m_groups)
    {
        Group* group = entry.second;
        // Direct neighbours are added before the further groups. at() finds every id, because only
        // registered groups were let into these sets.
        for (const std::string& id : direct[entry.first])
        {
            group->addBridgingTarget(m_groups.at(id));
        }
        for (const std::string& id : further[entry.first])
        {
            group->addBridgingTarget(m_groups.at(id));
        }
    }
}
