// The engine's discovery glue: setting the discovery manager up from the policy, its findings on
// their way to the host (and discovered groups created and deleted), and host-reported services and
// fetched configurations handed back to it on "engineMainQ".
#include "engine/Engine.h"

#include "config/Group.h"
#include "media/Group.h"
#include "net/discovery/DiscoveredGroupCheck.h"
#include "net/discovery/DiscoveryManager.h"
#include "runtime/ILogger.h"

#include <string>

namespace {
// Starts discovery from the policy and turns its findings into groups that come and go with the
// assets. The asset events copy their texts on the calling thread and work in queued tasks, where
// the group table and m_assetGroupIds are used. A discovered asset is checked, reported to the
// host and then created by a second task, which notes its id in m_assetGroupIds; when the asset
// disappears, that note decides whether the group is deleted. Services the host reports are queued
// in the same way towards the discovery manager.
constexpr const char* TAG = "Engine";

// A caller's pointer may be dead by the time a queued task runs, so texts are copied while the
// call is still in progress. Null becomes empty text, since building a std::string from null is
// undefined.
std::string textOf(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}
} // namespace

void Engine::setupAndStartDiscovery()
{
    if (m_discoveryManager == nullptr)
    {
        return;
    }
    // Taken by reference, so the defaults filled in below are written into m_policy itself and
    // configure receives the completed section.
    auto& discovery = m_policy.discovery;
    if (!discovery.wayfarer.enabled && !discovery.ssdp.enabled && !discovery.sap.enabled &&
        !discovery.cistech.enabled && !discovery.trellisware.enabled)
    {
        Log::i(TAG, "discovery has been disabled");
        return;
    }
    const std::string& defaultNic = m_policy.networking.defaultNic;
    // Only these four sections get the default interface; trellisware is not among them. With
    // defaultNic "eth0" and ssdp set to "eth1", ssdp keeps "eth1" while an empty sap name becomes
    // "eth0".
    for (std::string* name : {&discovery.wayfarer.interfaceName, &discovery.ssdp.interfaceName,
                              &discovery.sap.interfaceName, &discovery.cistech.interfaceName})
    {
        if (name->empty())
        {
            *name = defaultNic;
        }
    }
    auto& wayfarerSecurity = discovery.wayfarer.security;
    // Certificate and key are replaced as a pair even when just one is missing, because a key
    // works only with its own certificate.
    if (discovery.wayfarer.enabled && (wayfarerSecurity.certificate.empty() || wayfarerSecurity.key.empty()))
    {
        wayfarerSecurity.certificate = m_policy.security.certificate.certificate;
        wayfarerSecurity.key = m_policy.security.certificate.key;
        Log::i(TAG, "assigned engine default certificate and key for wayfarer discovery");
    }
    m_discoveryManager->setMulticastRejoinSecs(m_policy.networking.multicastRejoinSecs);
    // The interface names, certificate and rejoin interval have to be settled by now. If configure
    // returns false, discovery is not started.
    if (m_discoveryManager->configure(&discovery))
    {
        m_discoveryManager->start();
    }
}

// ---------------------------------------------------------------------------------------------------
// What the discovery manager reports (any of its threads)

void Engine::onAssetDiscovered(const char* id, const char* json)
{
    onGroupAssetDiscovered(id, json, nullptr);
}

void Engine::onAssetRediscovered(const char* id, const char* json)
{
    onGroupAssetRediscovered(id, json, nullptr);
}

void Engine::onAssetUndiscovered(const char* id, const char* json)
{
    onGroupAssetUndiscovered(id, json, nullptr);
}

// The three group reports only leave a log line; groups are created and deleted through the asset
// events. Null texts are replaced because %s needs a valid pointer.
void Engine::onGroupDiscovered(const char* id, const char* json)
{
    Log::d(TAG, "onGroupDiscovered %s = [%s]", id ? id : "", json ? json : "");
}

void Engine::onGroupRediscovered(const char* id, const char* json)
{
    Log::d(TAG, "onGroupRediscovered %s = [%s]", id ? id : "", json ? json : "");
}

void Engine::onGroupUndiscovered(const char* id, const char* json)
{
    Log::d(TAG, "onGroupUndiscovered %s = [%s]", id ? id : "", json ? json : "");
}

void Engine::onForwardWayfarerQueryToActiveDiscoveryManager(const char* json)
{
    // The manager pointer is tested inside the task, at the moment of use, and not when the query
    // is queued.
    submit("onForwardWayfarerQueryToActiveDiscoveryManager", [this, text = textOf(json)] {
        if (m_discoveryManager != nullptr)
        {
            m_discoveryManager->processWayfarerConfiguration(text.c_str());
        }
    });
}

void Engine::onForwardTrelliswareQueryToActiveDiscoveryManager(const char* radioJson, const char* gatewayJson)
{
    submit("onForwardTrelliswareQueryToActiveDiscoveryManager",
           [this, radio = textOf(radioJson), gateway = textOf(gatewayJson)] {
               if (m_discoveryManager != nullptr)
               {
                   m_discoveryManager->processTrelliswareConfiguration(radio.c_str(), gateway.c_str());
               }
           });
}

// ---------------------------------------------------------------------------------------------------
// Asset events: reported to the host, and the groups they describe created and deleted. Discovery raises
// them, never a group: there is no instance to bind.

void Engine::onGroupAssetDiscovered(uint64_t, const char* id, const char* assetJson, const char* detail)
{
    // The order matters: nothing reaches the host or the group table until the document is
    // accepted, describes the announced id and that id is not yet taken.
    submit("onGroupAssetDiscovered", [this, id = textOf(id), document = textOf(assetJson), detail = textOf(detail)] {
        Log::d(TAG, "onGroupAssetDiscovered: %s", id.c_str());
        std::string checked;
        std::string reason;
        const auto result = DiscoveredGroupCheck::sanitize(document, checked, reason);
        const char* shownId = DiscoveredGroupCheck::isAcceptableId(id) ? id.c_str() : "?";
        if (result == DiscoveredGroupCheck::Result::unreadable)
        {
            Log::e(TAG, "onGroupAssetDiscovered: the JSON for '%s' cannot be deserialized", shownId);
            return;
        }
        if (result == DiscoveredGroupCheck::Result::refused)
        {
            // Outside documents must not steer the engine: nothing is reported or created.
            Log::w(TAG, "onGroupAssetDiscovered: the configuration of '%s' is refused (%s)", shownId, reason.c_str());
            return;
        }
        ConfigurationObjects::Group parsed;
        parsed.deserialize(checked.c_str());
        // The group is tracked under the announced id. If "A" were announced with a document for
        // "B", group "B" would be created and the later loss of "A" would not delete it.
        if (parsed.id != id)
        {
            Log::w(TAG, "onGroupAssetDiscovered: asset '%s' describes another group - refused", shownId);
            return;
        }
        // An existing group keeps its configuration, whoever created it.
        if (getGroup(id) != nullptr)
        {
            Log::w(TAG, "onGroupAssetDiscovered: '%s' is the id of a known group", id.c_str());
            return;
        }
        if (m_groupSubscriber != nullptr)
        {
            m_groupSubscriber->onGroupAssetDiscovered(id.c_str(), checked.c_str(), detail.c_str());
        }
        // Creation is a task of its own, so the host's callback has returned before it begins.
        submit("createGroup", [this, id, checked] {
            _internal_createGroup(checked, true);
            // Success is read from the group table. Noting the id after a failed creation would
            // let the loss of the asset delete a group the host created later under that id.
            if (getGroup(id) != nullptr)
            {
                m_assetGroupIds.insert(id);
            }
        });
    });
}

void Engine::onGroupAssetRediscovered(uint64_t, const char* id, const char* assetJson, const char* detail)
{
    submit("onGroupAssetRediscovered", [this, id = textOf(id), document = textOf(assetJson), detail = textOf(detail)] {
        Log::d(TAG, "onGroupAssetRediscovered: %s", id.c_str());
        // A repeated sighting is passed on for a group that exists; it does not create one.
        if (getGroup(id) == nullptr)
        {
            Log::w(TAG, "onGroupAssetRediscovered: %s for an unknown group!", id.c_str());
            return;
        }
        std::string checked;
        std::string reason;
        // Unreadable and refused documents are treated alike here. The host receives the accepted
        // text, while the group itself is not reconfigured.
        if (DiscoveredGroupCheck::sanitize(document, checked, reason) != DiscoveredGroupCheck::Result::accepted)
        {
            Log::w(TAG, "onGroupAssetRediscovered: the JSON for '%s' is refused (%s)", id.c_str(), reason.c_str());
            return;
        }
        if (m_groupSubscriber != nullptr)
        {
            m_groupSubscriber->onGroupAssetRediscovered(id.c_str(), checked.c_str(), detail.c_str());
        }
    });
}

void Engine::onGroupAssetUndiscovered(uint64_t, const char* id, const char* assetJson, const char* detail)
{
    submit("onGroupAssetUndiscovered", [this, id = textOf(id), document = textOf(assetJson), detail = textOf(detail)] {
        Log::d(TAG, "onGroupAssetUndiscovered: %s", id.c_str());
        // An asset that was refused did not become a group, so its loss can end here without a
        // warning.
        if (getGroup(id) == nullptr)
        {
            Log::d(TAG, "onGroupAssetUndiscovered: %s for an unknown group!", id.c_str());
            return;
        }
        // The host hears of the loss while the group still exists; the deletion is requested
        // afterwards.
        if (m_groupSubscriber != nullptr)
        {
            m_groupSubscriber->onGroupAssetUndiscovered(id.c_str(), document.c_str(), detail.c_str());
        }
        // A group the host created under the same id is the host's, not the asset's.
        if (m_assetGroupIds.count(id) != 0)
        {
            deleteGroup(id.c_str());
        }
        else
        {
            Log::d(TAG, "onGroupAssetUndiscovered: %s was not created from an asset - kept", id.c_str());
        }
    });
}

// ---------------------------------------------------------------------------------------------------
// Services the host found

void Engine::platformServiceDiscovered(const char* id, const char* json)
{
    // The host may release its texts as soon as this returns. The report is dropped if there is no
    // manager when the task runs.
    submit("platformServiceDiscovered", [this, id = textOf(id), json = textOf(json)] {
        if (m_discoveryManager != nullptr)
        {
            m_discoveryManager->platformServiceDiscovered(id.c_str(), json.c_str());
        }
    });
}

void Engine::platformServiceRediscovered(const char* id, const char* json)
{
    submit("platformServiceRediscovered", [this, id = textOf(id), json = textOf(json)] {
        if (m_discoveryManager != nullptr)
        {
            m_discoveryManager->platformServiceRediscovered(id.c_str(), json.c_str());
        }
    });
}

void Engine::platformServiceUndiscovered(const char* id)
{
    // A withdrawn service is named by its id alone, so there is no document to copy.
    submit("platformServiceUndiscovered", [this, id = textOf(id)] {
        if (m_discoveryManager != nullptr)
        {
            m_discoveryManager->platformServiceUndiscovered(id.c_str());
        }
    });
}
