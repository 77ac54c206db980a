#pragma once

#include <string>

struct sqlite3;
class IGroupTimelineEventNotifier;
class Timeline;
namespace ConfigurationObjects {
class EnginePolicyTimelines;
}

// The engine's timeline manager, made at start when the policy enables timelines. It keeps what the
// engine gives it; recording, grooming and queries are not there yet, so it allocates no timeline.
class TimelineManager
{
public:
    TimelineManager() = default;
    TimelineManager(const TimelineManager&) = delete;
    TimelineManager& operator=(const TimelineManager&) = delete;
    virtual ~TimelineManager() = default;

    void setNodeId(const std::string& nodeId);
    // False only without a policy section.
    bool configure(const ConfigurationObjects::EnginePolicyTimelines* policy, sqlite3* database, bool maintenance);
    void setGroupTimelineEventNotifier(IGroupTimelineEventNotifier* notifier);
    bool start();
    void stop();
    void performHousekeeping();
    // The group's timeline with a reference for the caller; null while timelines are not recorded.
    Timeline* allocateTimeline(const char* groupId, const char* groupName);
    void unloadGroupTimeline(const char* groupId);

private:
    std::string m_nodeId;
    IGroupTimelineEventNotifier* m_notifier = nullptr;
    sqlite3* m_database = nullptr;
    bool m_maintenance = false;
};
