#pragma once

#include <cstdint>

class Leaf;

// Relay link events towards the link's owner (the engine). The first three arrive on the link's
// reader thread, the last two on its "leafQ".
class ILeafNotifications
{
public:
    virtual ~ILeafNotifications() = default;
    virtual void onLeafConnecting(Leaf* leaf, void* ctx) = 0;
    virtual void onLeafPausingConnectionAttempt(Leaf* leaf, void* ctx, uint64_t ms) = 0;
    virtual void onLeafConnected(Leaf* leaf, void* ctx) = 0;
    virtual void onLeafDisconnected(Leaf* leaf, void* ctx) = 0;
    virtual void onLeafRoundtripReport(Leaf* leaf, void* ctx, uint32_t ms, uint32_t rating) = 0;
};
