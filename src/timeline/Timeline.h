#pragma once

#include "config/TimelineEvent.h"
#include "runtime/ReferenceCountedObject.h"
#include "timeline/TimelineEvent.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>

class IGroupTimelineEventNotifier;
class IQuotaManager;
class TimelineIo;

// The timeline of one talk group: allocates the group's events, holds those still open (or committed
// and not yet written), raises their notifications and saves them. The timeline manager creates it,
// fills its settings right after construction and owns the shared TimelineIo it is given.
//
// Threads: every caller runs on the engine's queue; the recursive lock guards the open events and the
// saved mark (an event's commit re-enters through onEventCommitted). Lock order: manager, timeline,
// audio buffer.
class Timeline : public ReferenceCountedObject
{
public:
    enum EventNotificationType_t : int32_t
    {
        entStarted = 1,
        entUpdated = 2,
        entEnded = 3
    };

    Timeline(const std::string& groupId, const std::string& groupName);
    ~Timeline() override;

    // Settings the manager fills right after construction.
    void setNodeId(const std::string& nodeId);
    void setQuotaManager(IQuotaManager* quotaManager);
    void setNotifier(IGroupTimelineEventNotifier* notifier);
    // The timeline root, "/", the group id; empty when timelines are not enabled.
    void setGroupDirectory(const std::string& directory);
    void setSigning(const std::string& certificate, const std::string& key);
    void setSigningDisabled(bool disabled);
    // Takes a reference; null for none.
    void setIo(TimelineIo* io);
    // Asked before each new event; false refuses it (the manager's limits on events and bytes).
    void setEventAdmission(std::function<bool()> admission);
    void setAutosaveIntervalSecs(int64_t seconds);
    void setLastAutosaveMs(uint64_t ms);

    // A new open event owned by the open list; the caller adds its own reference if it keeps it. Null
    // when the manager's limits refuse one more event.
    TimelineEvent* allocateEvent(ConfigurationObjects::TimelineEvent::EventType_t type,
                                 TimelineEvent::AttachmentType_t attachment,
                                 ConfigurationObjects::TimelineEvent::Direction_t direction);
    // 1 Started, 2 Updated, 3 Ended towards the notifier; any other value raises nothing.
    void fireEventNotification(int32_t type, const char* eventJson);
    // Called by TimelineEvent::commit: the Ended notification, then the event leaves the list when
    // its file is written (otherwise it stays until a later save writes it).
    void onEventCommitted(TimelineEvent* event);
    // Removes the event from the list without saving or notifying; unknown events are ignored.
    void abandonEvent(TimelineEvent* event);
    // Saves the open events when anything changed; true unless an event's save failed.
    bool save();
    // Autosave when more than the interval has passed since the last one (monotonic ms).
    void performHousekeeping(uint64_t nowMs);
    // The open event with that id, with a reference added for the caller; null when none.
    TimelineEvent* getActiveEvent(const char* eventId);
    // Runs a timeline query (a TimelineQueryParameters text) against the database index; the result
    // document as compact JSON. A host "sql" statement runs only when it is one read-only SELECT.
    std::string query(const char* queryJson);

    // Clears the saved mark (any event change).
    void markUnsaved();
    bool isSaved() const;
    size_t getOpenEventCount() const;

    const std::string& getGroupId() const;
    const std::string& getGroupName() const;
    const std::string& getNodeId() const;
    const std::string& getGroupDirectory() const;
    const std::string& getCertificate() const;
    const std::string& getKey() const;
    bool isSigningDisabled() const;
    // Not counted for the caller; null when none was given.
    TimelineIo* getIo() const;
    IQuotaManager* getQuotaManager() const;
    int64_t getAutosaveIntervalSecs() const;
    uint64_t getLastAutosaveMs() const;

private:
    mutable std::recursive_mutex m_lock;
    std::list<TimelineEvent*> m_openEvents;
    std::atomic<size_t> m_openEventCount{0}; // m_openEvents.size(), readable without m_lock
    std::string m_groupId;
    std::string m_groupName;
    std::string m_nodeId;
    IQuotaManager* m_quotaManager = nullptr;
    IGroupTimelineEventNotifier* m_notifier = nullptr;
    bool m_saved = false;
    std::string m_groupDirectory;
    std::string m_certificate;
    std::string m_key;
    TimelineIo* m_io = nullptr;
    int64_t m_autosaveIntervalSecs = 5;
    uint64_t m_lastAutosaveMs = 0;
    bool m_signingDisabled = false;
    std::function<bool()> m_eventAdmission;
};
