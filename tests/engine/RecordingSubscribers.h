/*
 * Turns notification callbacks into a list of events that a test can read afterwards. Each
 * subscriber joins one notification interface with the shared recorder: an override packs its
 * arguments into an event, and the recorder adds the calling thread and appends it under a lock.
 * Callbacks may therefore come from several threads while a test reads, since readers get copies.
 * Most overrides come from two macros, which are undefined again at the end; those with other
 * arguments are written out.
 */
#pragma once

#include "engine/EngineNotifications.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Subscribers that record every call they get, with the calling thread, for the engine's tests.
struct RecordedEvent
{
    // Not explicit, so a braced list of four strings can be passed straight to record(). The
    // remaining fields keep their defaults until the caller fills them in.
    RecordedEvent(std::string n, std::string i, std::string doc, std::string det)
        : name(std::move(n)), id(std::move(i)), document(std::move(doc)), detail(std::move(det))
    {}
    // The callback's own name, such as "onGroupCreated".
    std::string name;
    std::string id;
    // Empty when the callback has no document, "<null>" when it was given a null one.
    std::string document;
    std::string detail;
    std::vector<uint8_t> payload;
    // Numbers of the callbacks that carry them: the membership count, or the left volume with the
    // right one in b.
    long long a = 0;
    long long b = 0;
    // Set by record(); whatever a caller puts here is overwritten.
    std::thread::id thread;
};

class EventRecorder
{
public:
    void record(RecordedEvent event)
    {
        // Right only because record() runs inside the callback itself; handing the event to
        // another thread first would store the wrong id.
        event.thread = std::this_thread::get_id();
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(std::move(event));
    }
    std::vector<RecordedEvent> events() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A copy, so the caller can walk it without the lock while more events arrive.
        return m_events;
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        // Goes through events() and takes no lock here: the mutex is not recursive, so locking it
        // around this call would deadlock. The returned copy lives until the loop ends.
        for (const auto& e : events())
        {
            out.push_back(e.name);
        }
        return out;
    }
    size_t size() const
    {
        // The count may already have grown when the caller looks at it, so wait for "at least"
        // rather than for an exact number while callbacks still run.
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events.size();
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.clear();
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex m_lock;
    std::vector<RecordedEvent> m_events;
};

// Building a std::string from a null pointer is undefined, and the marker keeps null apart from an
// empty text in what a test compares.
inline std::string textOf(const char* text)
{
    return text ? std::string(text) : std::string("<null>");
}

// Defines an override for a callback with an id and a detail. The # operator turns the method's
// name into the event's name, so onGroupCreated("g1", nullptr) is recorded as "onGroupCreated",
// "g1", "" and "<null>". The override keyword makes the compiler reject a name or signature that
// the interface lacks.
#define RECORD_SIMPLE(op)                                                                                              \
    void op(const char* id, const char* detail) override                                                               \
    {                                                                                                                  \
        record({#op, textOf(id), "", textOf(detail)});                                                                 \
    }
// The same for callbacks that also carry a document between the id and the detail.
#define RECORD_DOCUMENT(op)                                                                                            \
    void op(const char* id, const char* document, const char* detail) override                                         \
    {                                                                                                                  \
        record({#op, textOf(id), textOf(document), textOf(detail)});                                                   \
    }

class RecordingGroupSubscriber : public IGroupNotifications, public EventRecorder
{
public:
    RECORD_SIMPLE(onGroupCreated)
    RECORD_SIMPLE(onGroupCreateFailed)
    RECORD_SIMPLE(onGroupDeleted)
    RECORD_SIMPLE(onGroupConnected)
    RECORD_SIMPLE(onGroupConnectFailed)
    RECORD_SIMPLE(onGroupDisconnected)
    RECORD_SIMPLE(onGroupJoined)
    RECORD_SIMPLE(onGroupJoinFailed)
    RECORD_SIMPLE(onGroupLeft)
    RECORD_SIMPLE(onGroupTxStarted)
    RECORD_SIMPLE(onGroupTxEnded)
    RECORD_SIMPLE(onGroupTxFailed)
    RECORD_SIMPLE(onGroupTxUsurpedByPriority)
    RECORD_SIMPLE(onGroupMaxTxTimeExceeded)
    RECORD_SIMPLE(onGroupRxStarted)
    RECORD_SIMPLE(onGroupRxEnded)
    RECORD_DOCUMENT(onGroupRxSpeakersChanged)
    RECORD_SIMPLE(onGroupRxMuted)
    RECORD_SIMPLE(onGroupRxUnmuted)
    RECORD_SIMPLE(onGroupTxMuted)
    RECORD_SIMPLE(onGroupTxUnmuted)
    void onGroupMembershipCountChanged(const char* id, size_t count, const char* detail) override
    {
        // Neither macro fits the extra argument. The event is completed before record() is called,
        // because it is moved into the list there.
        RecordedEvent e{"onGroupMembershipCountChanged", textOf(id), "", textOf(detail)};
        e.a = static_cast<long long>(count);
        record(std::move(e));
    }
    RECORD_DOCUMENT(onGroupNodeDiscovered)
    RECORD_DOCUMENT(onGroupNodeRediscovered)
    RECORD_DOCUMENT(onGroupNodeUndiscovered)
    RECORD_DOCUMENT(onGroupAssetDiscovered)
    RECORD_DOCUMENT(onGroupAssetRediscovered)
    RECORD_DOCUMENT(onGroupAssetUndiscovered)
    RECORD_SIMPLE(onGroupBlobSent)
    RECORD_SIMPLE(onGroupBlobSendFailed)
    void onGroupBlobReceived(const char* id, const char* document, const uint8_t* payload, size_t size,
                             const char* detail) override
    {
        RecordedEvent e{"onGroupBlobReceived", textOf(id), textOf(document), textOf(detail)};
        // The bytes are copied, since the event is read long after the callback has returned; a
        // size of 0 leaves the payload empty.
        e.payload.assign(payload, payload + size);
        record(std::move(e));
    }
    RECORD_SIMPLE(onGroupRtpSent)
    RECORD_SIMPLE(onGroupRtpSendFailed)
    void onGroupRtpReceived(const char* id, const char* document, const uint8_t* payload, size_t size,
                            const char* detail) override
    {
        RecordedEvent e{"onGroupRtpReceived", textOf(id), textOf(document), textOf(detail)};
        e.payload.assign(payload, payload + size);
        record(std::move(e));
    }
    RECORD_SIMPLE(onGroupRawSent)
    RECORD_SIMPLE(onGroupRawSendFailed)
    void onGroupRawReceived(const char* id, const uint8_t* payload, size_t size, const char* detail) override
    {
        // Raw packets come without a document, so that field stays empty.
        RecordedEvent e{"onGroupRawReceived", textOf(id), "", textOf(detail)};
        e.payload.assign(payload, payload + size);
        record(std::move(e));
    }
    RECORD_DOCUMENT(onGroupTimelineEventStarted)
    RECORD_DOCUMENT(onGroupTimelineEventUpdated)
    RECORD_DOCUMENT(onGroupTimelineEventEnded)
    RECORD_DOCUMENT(onGroupTimelineReport)
    RECORD_SIMPLE(onGroupTimelineReportFailed)
    RECORD_DOCUMENT(onGroupTimelineGroomed)
    RECORD_DOCUMENT(onGroupHealthReport)
    RECORD_SIMPLE(onGroupHealthReportFailed)
    RECORD_DOCUMENT(onGroupStatsReport)
    RECORD_SIMPLE(onGroupStatsReportFailed)
    void onGroupRxVolumeChanged(const char* id, int left, int right, const char* detail) override
    {
        RecordedEvent e{"onGroupRxVolumeChanged", textOf(id), "", textOf(detail)};
        // Left goes into a and right into b; tests must read them in that order.
        e.a = left;
        e.b = right;
        record(std::move(e));
    }
    RECORD_DOCUMENT(onGroupRxDtmf)
    RECORD_SIMPLE(onGroupReconfigured)
    RECORD_SIMPLE(onGroupReconfigurationFailed)
};

class RecordingEngineSubscriber : public IEngineNotifications, public EventRecorder
{
public:
    void onEngineStarted(const char* detail) override
    {
        // Engine callbacks name no group, so the id is empty rather than "<null>".
        record({"onEngineStarted", "", "", textOf(detail)});
    }
    void onEngineStopped(const char* detail) override
    {
        record({"onEngineStopped", "", "", textOf(detail)});
    }
    void onEngineAudioDevicesRefreshed(const char* list) override
    {
        // The device list is kept as the document; this callback has no detail.
        record({"onEngineAudioDevicesRefreshed", "", textOf(list), ""});
    }
};

// These callbacks have just an id and a detail, so the simple macro covers them all.
class RecordingRecordingSubscriber : public IAudioRecordingNotifications, public EventRecorder
{
public:
    RECORD_SIMPLE(onAudioRecordingStarted)
    RECORD_SIMPLE(onAudioRecordingFailed)
    RECORD_SIMPLE(onAudioRecordingEnded)
};

#undef RECORD_SIMPLE
#undef RECORD_DOCUMENT
