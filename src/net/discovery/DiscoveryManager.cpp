#include "net/discovery/DiscoveryManager.h"

void DiscoveryManager::setTaskExecutor(TaskExecutor* executor)
{
    m_executor = executor;
}

void DiscoveryManager::setPooledPacketAllocator(IPooledPacket::IAllocator* allocator)
{
    m_allocator = allocator;
}

void DiscoveryManager::setDiscoveryListener(IDiscoveryListener* listener)
{
    m_listener = listener;
}

void DiscoveryManager::setAdvertisedNodeId(const std::string& nodeId)
{
    m_advertisedNodeId = nodeId;
}

void DiscoveryManager::setAdvertisedTool(const std::string& tool)
{
    m_advertisedTool = tool;
}

void DiscoveryManager::setMulticastRejoinSecs(int secs)
{
    m_multicastRejoinSecs = secs;
}

int DiscoveryManager::getMulticastRejoinSecs() const
{
    return m_multicastRejoinSecs;
}

const std::string& DiscoveryManager::getAdvertisedNodeId() const
{
    return m_advertisedNodeId;
}

const std::string& DiscoveryManager::getAdvertisedTool() const
{
    return m_advertisedTool;
}

bool DiscoveryManager::configure(const ConfigurationObjects::DiscoveryConfiguration&)
{
    return true;
}

bool DiscoveryManager::start()
{
    return true;
}

void DiscoveryManager::stop()
{}

void DiscoveryManager::performHousekeeping()
{}

void DiscoveryManager::advertiseGroup(const char*, int, const char*, int, const char*, int)
{}

void DiscoveryManager::unadvertiseGroup(const char*)
{}
