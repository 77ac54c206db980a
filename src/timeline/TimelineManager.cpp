#include "timeline/TimelineManager.h"

void TimelineManager::setNodeId(const std::string& nodeId)
{
    m_nodeId = nodeId;
}

bool TimelineManager::configure(const ConfigurationObjects::EnginePolicyTimelines* policy, sqlite3* database,
                                bool maintenance)
{
    if (policy == nullptr)
    {
        return false;
    }
    m_database = database;
    m_maintenance = maintenance;
    return true;
}

void TimelineManager::setGroupTimelineEventNotifier(IGroupTimelineEventNotifier* notifier)
{
    m_notifier = notifier;
}

bool TimelineManager::start()
{
    return true;
}

void TimelineManager::stop()
{}

void TimelineManager::performHousekeeping()
{}

Timeline* TimelineManager::allocateTimeline(const char*, const char*)
{
    return nullptr;
}

void TimelineManager::unloadGroupTimeline(const char*)
{}
