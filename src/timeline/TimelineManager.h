#pragma once

#include "audio/IQuotaManager.h"
#include "config/EnginePolicy.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
class IGroupTimelineEventNotifier;
class TaskExecutor;
class Timeline;
class TimelineEvent;
class TimelineIo;

// The engine's single owner of timeline storage: one Timeline per group, the "timelineIo" executor that
// writes event files and rows, the quota recording buffers draw on, autosave, grooming by age, count and
// size, the rebuild of the database index from the event files, and the ephemeral wipe.
//
// Threads: every call arrives on "engineMainQ", except the quota calls (any thread a recording buffer is
// sized, written or released on). One recursive lock guards the map, the quota counters and grooming.
// Lock order: manager, timeline, audio buffer.
class TimelineManager : public IQuotaManager
{
public:
    // One event file found under the timeline root.
    struct EventFileInfo
    {
        std::string groupId; // the group id the directory name stands for
        std::string path;
        int64_t ageSecs = 0;
        uint64_t size = 0;
        TimelineEvent* openEvent = nullptr; // counted while looked up
        bool lookedUp = false;
        bool marked = false;
    };

    // Monotonic ms (housekeeping) and wall-clock seconds (file ages); injectable for tests.
    using Clock = std::function<uint64_t()>;

    TimelineManager();
    TimelineManager(const TimelineManager&) = delete;
    TimelineManager& operator=(const TimelineManager&) = delete;
    ~TimelineManager() override;

    void setNodeId(const std::string& nodeId);
    void setGroupTimelineEventNotifier(IGroupTimelineEventNotifier* notifier);
    // Copies the policy and sets the quota; false only for a null policy.
    bool configure(const ConfigurationObjects::EnginePolicyTimelines* policy, sqlite3* database, bool maintenance);
    // Starts "timelineIo", wipes when ephemeral, rebuilds the index when maintenance was asked for.
    bool start();
    // Drains and deletes "timelineIo" (late saves then write files inline and no rows), wipes when ephemeral.
    bool stop();
    // Autosave of every timeline, grooming when due.
    void performHousekeeping();
    // The group's timeline, made on first use, with one reference added for the caller.
    Timeline* allocateTimeline(const char* groupId, const char* groupName);
    // Removes, saves and releases the map's reference of the group's timeline.
    void unloadGroupTimeline(const char* groupId);

    // IQuotaManager
    size_t allocateQuotaBytes(size_t bytes) override;
    void releaseQuotaBytes(size_t bytes) override;

    // Whether one more event may be made: the count and bytes known from the last grooming plus the
    // events made since stay within the policy's limits with kCreationSlack events of room (grooming
    // trims to the limits themselves). At the bound a grooming pass runs early, at most once per
    // kEarlyGroomingIntervalMs; the event is refused when that leaves no room.
    bool admitNewEvent();
    static constexpr size_t kCreationSlack = 64;
    static constexpr uint64_t kEarlyGroomingIntervalMs = 10000;
    // Events refused at creation since start.
    uint64_t getRefusedEventCount() const;

    // Grooming pass and index rebuild; called by housekeeping and start, public for tests.
    void groomEvents();
    void rebuildDatabase();
    // Appends the event files under root; answers their total size in bytes.
    static uint64_t gatherEventFiles(const std::string& root, std::vector<EventFileInfo>& list, uint64_t nowSecs);

    // Tests: clocks (null restores the real ones), what the counters and the connection hold.
    void setClocks(Clock monotonicMs, Clock wallclockSecs);
    uint64_t getQuotaTotal() const;
    uint64_t getQuotaUsed() const;
    sqlite3* getDatabase() const;
    bool isStarted() const;
    size_t getTimelineCount() const;

private:
    uint64_t nowMs() const;
    uint64_t nowSecs() const;
    void wipe();
    std::string groupDirectoryOf(const std::string& groupId) const;
    void identifyOpenEvent(EventFileInfo& info);

    ConfigurationObjects::EnginePolicyTimelines m_policy;
    bool m_started = false;
    mutable std::recursive_mutex m_lock;
    std::map<std::string, Timeline*> m_timelines;
    uint64_t m_quotaTotal = 0;
    uint64_t m_quotaUsed = 0;
    IGroupTimelineEventNotifier* m_notifier = nullptr;
    std::string m_nodeId;
    uint64_t m_lastGroomingMs = 0;
    // Known from the last grooming (0 before it), and events made since.
    uint64_t m_knownEventFiles = 0;
    uint64_t m_knownEventBytes = 0;
    uint64_t m_eventsSinceGrooming = 0;
    bool m_groomedEarly = false;
    uint64_t m_lastEarlyGroomingMs = 0;
    uint64_t m_refusedEvents = 0;
    sqlite3* m_database = nullptr;
    bool m_maintenance = false;
    std::unique_ptr<TaskExecutor> m_executor;
    TimelineIo* m_io = nullptr;
    Clock m_monotonicMs;
    Clock m_wallclockSecs;
};
