#pragma once

#include "runtime/IPooledPacket.h"
#include "runtime/ReferenceCountedObject.h"

#include <string>

class TaskExecutor;
class IDiscoveryListener;
namespace ConfigurationObjects {
class DiscoveryConfiguration;
}

// The engine's one discovery manager. The engine holds a reference from its initialisation to its
// cleanup and drives it on "engineMainQ". No discovery mechanism runs yet: the manager keeps its
// settings and finds nothing.
class DiscoveryManager : public ReferenceCountedObject
{
public:
    DiscoveryManager() = default;

    void setTaskExecutor(TaskExecutor* executor);
    void setPooledPacketAllocator(IPooledPacket::IAllocator* allocator);
    void setDiscoveryListener(IDiscoveryListener* listener);
    void setAdvertisedNodeId(const std::string& nodeId);
    void setAdvertisedTool(const std::string& tool);
    void setMulticastRejoinSecs(int secs);
    int getMulticastRejoinSecs() const;
    const std::string& getAdvertisedNodeId() const;
    const std::string& getAdvertisedTool() const;

    bool configure(const ConfigurationObjects::DiscoveryConfiguration& configuration);
    bool start();
    void stop();
    void performHousekeeping();
    // The SAP advert of a joined group and its withdrawal (nothing is advertised yet).
    void advertiseGroup(const char* groupId, int type, const char* rxAddress, int rxPort, const char* txAddress,
                        int txPort);
    void unadvertiseGroup(const char* groupId);

private:
    TaskExecutor* m_executor = nullptr;
    IPooledPacket::IAllocator* m_allocator = nullptr;
    IDiscoveryListener* m_listener = nullptr;
    std::string m_advertisedNodeId;
    std::string m_advertisedTool;
    int m_multicastRejoinSecs = 10;
};
