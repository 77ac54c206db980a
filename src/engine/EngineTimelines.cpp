// Timeline and report requests on one registered group: each logs on the calling thread, copies its
// arguments and queues a task named after itself on "engineMainQ" that calls the group or answers for a
// group that is not there.
#include "engine/Engine.h"

#include "media/Group.h"
#include "runtime/ILogger.h"

#include <memory>
#include <string>

namespace {
// Six requests share one path: log, copy the arguments, queue a task, and look the group up by id
// when that task runs. A group added or removed between the call and the task therefore counts.
// The three report requests answer for an absent group with their failure notification, while the
// three event requests only log a warning. Payloads handed to the add and update requests become
// the task's property through ownPayload().
constexpr const char* TAG = "Engine";

// Turns null into an empty text, since constructing a std::string from a null pointer is
// undefined.
std::string textOf(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

// The payload travels with the task: freed when the task ends, run or dropped.
std::shared_ptr<uint8_t> ownPayload(uint8_t* payload)
{
    // The deleter is delete[], so the payload must come from new[]; null is fine, as delete[]
    // ignores it. A shared_ptr also keeps the lambda that captures it copyable, which a unique_ptr
    // would not.
    return std::shared_ptr<uint8_t>(payload, std::default_delete<uint8_t[]>());
}
} // namespace

void Engine::requestGroupTimelineReport(const char* id, const char* queryJson)
{
    Log::d(TAG, "{%p} requestGroupTimelineReport %s", static_cast<void*>(this), id != nullptr ? id : "");
    submit("requestGroupTimelineReport", [this, groupId = textOf(id), query = textOf(queryJson)] {
        Group* group = getGroup(groupId);
        if (group == nullptr)
        {
            Log::w(TAG, "requestGroupTimelineReport/group '%s' not found", groupId.c_str());
            // The null detail means the same as "" to subscribers.
            notifyGroupSubscriber(&IGroupNotifications::onGroupTimelineReportFailed, groupId, nullptr);
            return;
        }
        group->generateTimelineReport(query.c_str());
    });
}

void Engine::requestGroupHealthReport(const char* id)
{
    Log::d(TAG, "{%p} requestGroupHealthReport %s", static_cast<void*>(this), id != nullptr ? id : "");
    submit("requestGroupHealthReport", [this, groupId = textOf(id)] {
        Group* group = getGroup(groupId);
        if (group == nullptr)
        {
            Log::w(TAG, "requestGroupHealthReport/group '%s' not found", groupId.c_str());
            notifyGroupSubscriber(&IGroupNotifications::onGroupHealthReportFailed, groupId, nullptr);
            return;
        }
        group->generateHealthReport();
    });
}

void Engine::requestGroupStatsReport(const char* id)
{
    Log::d(TAG, "{%p} requestGroupStatsReport %s", static_cast<void*>(this), id != nullptr ? id : "");
    submit("requestGroupStatsReport", [this, groupId = textOf(id)] {
        Group* group = getGroup(groupId);
        if (group == nullptr)
        {
            Log::w(TAG, "requestGroupStatsReport/group '%s' not found", groupId.c_str());
            notifyGroupSubscriber(&IGroupNotifications::onGroupStatsReportFailed, groupId, nullptr);
            return;
        }
        group->generateStatsReport();
    });
}

void Engine::addGroupTimelineEvent(const char* id, const char* eventJson, uint8_t* payload, size_t size)
{
    // Ownership is taken before anything else, so the buffer is freed even if the task is never
    // run. The caller must neither free the payload nor use it after this call.
    auto owned = ownPayload(payload);
    Log::d(TAG, "{%p} addGroupTimelineEvent %s", static_cast<void*>(this), id != nullptr ? id : "");
    // mutable lets the task reset its own captured pointer at the end.
    submit("addGroupTimelineEvent", [this, groupId = textOf(id), json = textOf(eventJson), owned, size]() mutable {
        Group* group = getGroup(groupId);
        if (group == nullptr)
        {
            Log::w(TAG, "addGroupTimelineEvent/group '%s' not found", groupId.c_str());
        }
        else
        {
            // The group gets a bare pointer that may dangle once the task has dropped its
            // reference, so it has to copy whatever it keeps.
            group->addTimelineEvent(json.c_str(), owned.get(), size);
        }
        // Gives up the task's reference now instead of when the task object is destroyed. The
        // buffer goes with the last reference, which may still be the local one in the calling
        // method if that has not returned yet.
        owned.reset();
    });
}

void Engine::updateGroupTimelineEvent(const char* id, const char* eventJson, uint8_t* payload, size_t size)
{
    auto owned = ownPayload(payload);
    Log::d(TAG, "{%p} updateGroupTimelineEvent %s", static_cast<void*>(this), id != nullptr ? id : "");
    submit("updateGroupTimelineEvent", [this, groupId = textOf(id), json = textOf(eventJson), owned, size]() mutable {
        Group* group = getGroup(groupId);
        if (group == nullptr)
        {
            Log::w(TAG, "updateGroupTimelineEvent/group '%s' not found", groupId.c_str());
        }
        else
        {
            group->updateTimelineEvent(json.c_str(), owned.get(), size);
        }
        // Reached with or without a group, so an update for an absent group frees its payload too.
        owned.reset();
    });
}

void Engine::deleteGroupTimelineEvent(const char* id, const char* eventId)
{
    Log::d(TAG, "{%p} deleteGroupTimelineEvent %s", static_cast<void*>(this), id != nullptr ? id : "");
    submit("deleteGroupTimelineEvent", [this, groupId = textOf(id), event = textOf(eventId)] {
        Group* group = getGroup(groupId);
        if (group == nullptr)
        {
            // No notification follows: the host learns of a failed deletion only from the log.
            Log::w(TAG, "deleteGroupTimelineEvent/group '%s' not found", groupId.c_str());
            return;
        }
        group->deleteTimelineEvent(event.c_str());
    });
}
