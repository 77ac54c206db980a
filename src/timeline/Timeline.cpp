/*
 * Keeps one group's events in a list from their creation until their files are written. An event
 * enters through allocateEvent, marks the timeline unsaved as it changes, and on commit returns
 * through onEventCommitted, which raises the Ended notification and drops the event if its file is
 * written. An event whose file is pending or failed stays, and save, called directly or from
 * performHousekeeping, picks it up again. Each list entry carries one reference, and the atomic
 * count is refreshed with every change to the list. The plain setters take no lock, so they belong
 * before the first event.
 */
#include "timeline/Timeline.h"

#include "audio/AudioRecordingBuffer.h"
#include "runtime/FileUtils.h"
#include "runtime/ILogger.h"
#include "runtime/ProcessUtils.h"
#include "runtime/TextUtils.h"
#include "timeline/IGroupTimelineEventNotifier.h"
#include "timeline/TimelineIo.h"

#include <algorithm>
#include <vector>

namespace {
const char* const TAG = "Timeline";
}

Timeline::Timeline(const std::string& groupId, const std::string& groupName)
    : m_groupId(groupId), m_groupName(groupName)
{}

// Detaches the list under the lock but releases the events outside it, so no event is destroyed
// while the lock is held.
Timeline::~Timeline()
{
    std::list<TimelineEvent*> events;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        events.swap(m_openEvents);
        m_openEventCount.store(0, std::memory_order_relaxed);
    }
    for (TimelineEvent* event : events)
    {
        event->__release_a_reference();
    }
    if (m_io != nullptr)
    {
        m_io->__release_a_reference();
    }
}

void Timeline::setNodeId(const std::string& nodeId)
{
    m_nodeId = nodeId;
}

void Timeline::setQuotaManager(IQuotaManager* quotaManager)
{
    m_quotaManager = quotaManager;
}

void Timeline::setNotifier(IGroupTimelineEventNotifier* notifier)
{
    m_notifier = notifier;
}

void Timeline::setGroupDirectory(const std::string& directory)
{
    m_groupDirectory = directory;
}

void Timeline::setSigning(const std::string& certificate, const std::string& key)
{
    m_certificate = certificate;
    m_key = key;
}

void Timeline::setSigningDisabled(bool disabled)
{
    m_signingDisabled = disabled;
}

// The new reference is added before the old one is dropped, so passing the object already held
// cannot destroy it.
void Timeline::setIo(TimelineIo* io)
{
    if (io != nullptr)
    {
        io->__add_a_reference();
    }
    if (m_io != nullptr)
    {
        m_io->__release_a_reference();
    }
    m_io = io;
}

void Timeline::setAutosaveIntervalSecs(int64_t seconds)
{
    m_autosaveIntervalSecs = seconds;
}

// Must come from the same clock as the nowMs given to performHousekeeping, which subtracts the
// two.
void Timeline::setLastAutosaveMs(uint64_t ms)
{
    m_lastAutosaveMs = ms;
}

void Timeline::setEventAdmission(std::function<bool()> admission)
{
    m_eventAdmission = std::move(admission);
}

// Describes the event completely before putting it into the list, so a save on another thread
// cannot meet a half-filled one.
TimelineEvent* Timeline::allocateEvent(ConfigurationObjects::TimelineEvent::EventType_t type,
                                       TimelineEvent::AttachmentType_t attachment,
                                       ConfigurationObjects::TimelineEvent::Direction_t direction)
{
    // Asked before m_lock is taken, so the limit check does not run under it.
    if (m_eventAdmission && !m_eventAdmission())
    {
        return nullptr;
    }
    auto* event = new TimelineEvent();
    event->setTimeline(this);
    event->setId(Utils::makeUuidString());
    event->setThisNodeId(m_nodeId);
    event->setType(type);
    event->setAttachmentType(attachment);
    event->setDirection(direction);
    event->setStarted(Utils::getWallclockMs());
    event->setGroupInfo(m_groupId, m_groupName);
    event->setUri("file://" + m_groupDirectory + "/" + event->getId() +
                  (attachment == TimelineEvent::atAudioRecordingBuffer ? ".wav" : ".json"));
    if (attachment == TimelineEvent::atAudioRecordingBuffer)
    {
        auto* buffer = new AudioRecordingBuffer();
        buffer->setQuotaManager(m_quotaManager);
        event->setAttachment(buffer);
    }

    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // This reference belongs to the list and is given back wherever the event leaves it. The
    // returned pointer carries none of its own.
    event->__add_a_reference();
    m_openEvents.push_back(event);
    m_openEventCount.store(m_openEvents.size(), std::memory_order_relaxed);
    m_saved = false;
    return event;
}

void Timeline::fireEventNotification(int32_t type, const char* eventJson)
{
    if (m_notifier == nullptr)
    {
        return;
    }
    switch (type)
    {
    case entStarted:
        m_notifier->onGroupTimelineEventStarted(m_groupId.c_str(), eventJson, nullptr);
        break;
    case entUpdated:
        m_notifier->onGroupTimelineEventUpdated(m_groupId.c_str(), eventJson, nullptr);
        break;
    case entEnded:
        m_notifier->onGroupTimelineEventEnded(m_groupId.c_str(), eventJson, nullptr);
        break;
    default:
        break;
    }
}

// Notifies before taking m_lock, so this method does not hold it while the notifier runs. The text
// is the bare event document without its wrapper.
void Timeline::onEventCommitted(TimelineEvent* event)
{
    if (event == nullptr)
    {
        return;
    }
    const std::string text = event->toJsonString(false);
    fireEventNotification(entEnded, text.c_str());

    // A committed event whose file is not written yet stays, so the next save writes it.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Covers a write still queued as well as a failed one. Clearing the mark keeps the next save
    // from returning early.
    if (event->getFileState() != TimelineEvent::fsWritten)
    {
        m_saved = false;
        return;
    }
    // A save may already have found the file written and dropped the event; then there is no list
    // reference left to release.
    const auto it = std::find(m_openEvents.begin(), m_openEvents.end(), event);
    if (it != m_openEvents.end())
    {
        m_openEvents.erase(it);
        m_openEventCount.store(m_openEvents.size(), std::memory_order_relaxed);
        event->__release_a_reference();
    }
}

// Gives back only the list's reference. A file already written for the event stays on disk.
void Timeline::abandonEvent(TimelineEvent* event)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const auto it = std::find(m_openEvents.begin(), m_openEvents.end(), event);
    if (it != m_openEvents.end())
    {
        m_openEvents.erase(it);
        m_openEventCount.store(m_openEvents.size(), std::memory_order_relaxed);
        event->__release_a_reference();
    }
}

// Works in two passes under the lock: the first saves or sorts the events, the second drops those
// committed and written. Events in progress are saved but kept. Without a directory, or with
// nothing changed, it answers true at once.
bool Timeline::save()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_groupDirectory.empty() || m_saved)
    {
        return true;
    }
    const uint64_t startedNs = Utils::getTickNanos();
    Utils::makePath(m_groupDirectory.c_str(), 0700);
    bool allSaved = true;
    // Collected first, because removing entries inside the loop would invalidate its iterator.
    std::vector<TimelineEvent*> written;
    for (TimelineEvent* event : m_openEvents)
    {
        if (!event->isInProgress())
        {
            // Committed, kept only until its file is written.
            const TimelineEvent::FileState_t state = event->getFileState();
            if (state == TimelineEvent::fsWritten)
            {
                written.push_back(event);
                continue;
            }
            // The write is still queued, so it is not started twice. Answering false keeps the
            // timeline unsaved, and a later save looks at the outcome.
            if (state == TimelineEvent::fsPending)
            {
                allSaved = false;
                continue;
            }
        }
        if (!event->save())
        {
            allSaved = false;
        }
        else if (!event->isInProgress())
        {
            // The event's save also answers true when it has only queued the write, so the file
            // state decides.
            if (event->getFileState() == TimelineEvent::fsWritten)
            {
                written.push_back(event);
            }
            else
            {
                allSaved = false;
            }
        }
    }
    for (TimelineEvent* event : written)
    {
        if (AudioRecordingBuffer* buffer = event->getAttachment())
        {
            buffer->unload();
        }
        m_openEvents.remove(event);
        m_openEventCount.store(m_openEvents.size(), std::memory_order_relaxed);
        event->__release_a_reference();
    }
    const uint64_t elapsedNs = Utils::getTickNanos() - startedNs;
    Log::d(TAG, "saved timeline %s in %f nanoseconds (%f milliseconds)", m_groupId.c_str(),
           static_cast<double>(elapsedNs), static_cast<double>(elapsedNs) / 1e6);
    // One pending or failed event keeps the mark false, so the next call goes over the list again;
    // an event in progress that saved well does not.
    m_saved = allSaved;
    return allSaved;
}

void Timeline::performHousekeeping(uint64_t nowMs)
{
    // A negative setting counts as 0. With 5 seconds and a last autosave at 10000, a call at 15000
    // still returns and one at 15001 saves.
    const uint64_t interval = static_cast<uint64_t>(std::max<int64_t>(getAutosaveIntervalSecs(), 0)) * 1000;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (nowMs - m_lastAutosaveMs <= interval)
        {
            return;
        }
        // Moved on before saving, so a failed autosave is tried again after a full interval rather
        // than on the next call.
        m_lastAutosaveMs = nowMs;
    }
    save();
}

TimelineEvent* Timeline::getActiveEvent(const char* eventId)
{
    if (eventId == nullptr)
    {
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (TimelineEvent* event : m_openEvents)
    {
        if (event->getId() == eventId)
        {
            // Added under the lock, so the event cannot be released between being found and being
            // returned.
            event->__add_a_reference();
            return event;
        }
    }
    return nullptr;
}

void Timeline::markUnsaved()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_saved = false;
}

bool Timeline::isSaved() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_saved;
}

size_t Timeline::getOpenEventCount() const
{
    // Without the lock: the manager asks while holding its own, which the save path takes under this one.
    return m_openEventCount.load(std::memory_order_relaxed);
}

const std::string& Timeline::getGroupId() const
{
    return m_groupId;
}

const std::string& Timeline::getGroupName() const
{
    return m_groupName;
}

const std::string& Timeline::getNodeId() const
{
    return m_nodeId;
}

const std::string& Timeline::getGroupDirectory() const
{
    return m_groupDirectory;
}

const std::string& Timeline::getCertificate() const
{
    return m_certificate;
}

const std::string& Timeline::getKey() const
{
    return m_key;
}

bool Timeline::isSigningDisabled() const
{
    return m_signingDisabled;
}

TimelineIo* Timeline::getIo() const
{
    return m_io;
}

IQuotaManager* Timeline::getQuotaManager() const
{
    return m_quotaManager;
}

int64_t Timeline::getAutosaveIntervalSecs() const
{
    return m_autosaveIntervalSecs;
}

uint64_t Timeline::getLastAutosaveMs() const
{
    return m_lastAutosaveMs;
}
