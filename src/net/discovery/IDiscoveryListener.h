#pragma once

// Discovery events towards the engine, from the discovery manager's threads. Texts are borrowed for
// the call.
class IDiscoveryListener
{
public:
    virtual ~IDiscoveryListener() = default;
    virtual void onAssetDiscovered(const char* id, const char* json) = 0;
    virtual void onAssetRediscovered(const char* id, const char* json) = 0;
    virtual void onAssetUndiscovered(const char* id, const char* json) = 0;
    virtual void onGroupDiscovered(const char* id, const char* json) = 0;
    virtual void onGroupRediscovered(const char* id, const char* json) = 0;
    virtual void onGroupUndiscovered(const char* id, const char* json) = 0;
    virtual void onForwardWayfarerQueryToActiveDiscoveryManager(const char* json) = 0;
    virtual void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* radioJson, const char* gatewayJson) = 0;
};
