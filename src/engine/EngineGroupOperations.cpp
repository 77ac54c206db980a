// Requests that act on one registered group: each copies its arguments, queues a task named after
// itself on "engineMainQ", and there either calls the group or answers for a group that is not there.
#include "engine/Engine.h"

#include "config/EventDetails.h"
#include "media/Group.h"
#include "runtime/ILogger.h"

#include <memory>
#include <string>

namespace {
// Carries out the host's requests on a single group, from joining and transmitting to muting,
// rules and payloads. The public methods only queue work; the group is looked up by id when the
// task runs, so no group pointer is kept between tasks. For an unknown id, a join or a transmit
// start answers with a failure event, while the other requests only write to the log. The flags
// joinReported and txStartReported hold what the host has been told and decide whether a leave or
// an end is reported from here. Payload sends queue a heap record in place of a lambda, so that
// ownership of the buffer travels with it.
constexpr const char* TAG = "Engine";

// A null id becomes empty text and goes through the ordinary lookup; null JSON reaches the group
// as an empty string.
std::string textOf(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

// Returned by value: callers keep the result in a local, so that the c_str() they pass to the
// notification stays valid during the call.
std::string txDetailOf(const std::string& id, ConfigurationObjects::GroupTxDetail::TxStatus_t status)
{
    ConfigurationObjects::GroupTxDetail detail;
    detail.id = id;
    detail.status = status;
    return detail.serializeWrapped(-1);
}
} // namespace

void Engine::joinGroup(const char* id)
{
    submit("joinGroup", [this, groupId = textOf(id)] {
        Group* group = getGroup(groupId);
        if (group == nullptr)
        {
            Log::w(TAG, "joinGroup/group '%s' not found", groupId.c_str());
            // joinGroup returned long before this point, so the event is the only way for the host
            // to learn that the join failed.
            notifyGroupSubscriber(&IGroupNotifications::onGroupJoinFailed, groupId, nullptr);
            return;
        }
        Log::d(TAG, "joinGroup/joining group '%s'", groupId.c_str());
        group->join();
    });
}

void Engine::leaveGroup(const char* id)
{
    submit("leaveGroup", [this, groupId = textOf(id)] {
        Group* group = getGroup(groupId);
        // A group that is already absent needs no leaving, so the host gets no failure event.
        if (group == nullptr)
        {
            Log::d(TAG, "leaveGroup/group '%s' not found", groupId.c_str());
            return;
        }
        Log::d(TAG, "leaveGroup/leaving group '%s'", groupId.c_str());
        group->leave(true);
        // The group's own report arrives later and finds the flag clear: the host hears one departure.
        if (group->joinReported)
        {
            // Cleared before the host is called, so anything that runs during the notification
            // already finds the departure reported.
            group->joinReported = false;
            notifyGroupSubscriber(&IGroupNotifications::onGroupLeft, groupId, nullptr);
        }
    });
}

void Engine::beginGroupTx(const char* id, int32_t txPriority, uint32_t txFlags)
{
    submit("beginGroupTx", [this, groupId = textOf(id), txPriority, txFlags] {
        Group* group = getGroup(groupId);
        if (group == nullptr)
        {
            Log::w(TAG, "beginGroupTx/group '%s' not found", groupId.c_str());
            // The event itself carries only the id, so the reason for the failure travels in the
            // detail.
            const std::string detail = txDetailOf(groupId, ConfigurationObjects::GroupTxDetail::tsGroupNotFound);
            notifyGroupSubscriber(&IGroupNotifications::onGroupTxFailed, groupId, detail.c_str());
            return;
        }
        Log::d(TAG, "beginGroupTx/starting tx on group '%s' with priority %d", groupId.c_str(),
               static_cast<int>(txPriority));
        group->beginTx(txPriority, txFlags);
    });
}

void Engine::beginGroupTxAdvanced(const char* id, const char* json)
{
    // The parameters are not parsed here; a malformed document is left for the group to judge.
    submit("beginGroupTxAdvanced", [this, groupId = textOf(id), params = textOf(json)] {
        Group* group = getGroup(groupId);
        if (group == nullptr)
        {
            Log::w(TAG, "beginGroupTxAdvanced/group '%s' not found", groupId.c_str());
            const std::string detail = txDetailOf(groupId, ConfigurationObjects::GroupTxDetail::tsGroupNotFound);
            notifyGroupSubscriber(&IGroupNotifications::onGroupTxFailed, groupId, detail.c_str());
            return;
        }
        Log::d(TAG, "beginGroupTxAdvanced/starting tx on group '%s'", groupId.c_str());
        group->beginTxAdvanced(params.c_str());
    });
}

void Engine::endGroupTx(const char* id)
{
    submit("endGroupTx", [this, groupId = textOf(id)] {
        Group* group = getGroup(groupId);
        if (group == nullptr)
        {
            Log::e(TAG, "endGroupTx/group '%s' not found", groupId.c_str());
            return;
        }
        Log::d(TAG, "endGroupTx/ending tx on group '%s'", groupId.c_str());
        // Sampled before endTx, which may change the answer. If this is false and txStartReported
        // is true, the flag is cleared and onGroupTxEnded is raised; a second endGroupTx then
        // finds the flag false and raises nothing.
        const bool transmitting = group->isTransmitting();
        group->endTx(ConfigurationObjects::GroupTxDetail::tsEnded);
        // A start the host was told of without the group transmitting still gets its end.
        if (!transmitting && group->txStartReported)
        {
            group->txStartReported = false;
            const std::string detail = txDetailOf(groupId, ConfigurationObjects::GroupTxDetail::tsEnded);
            notifyGroupSubscriber(&IGroupNotifications::onGroupTxEnded, groupId, detail.c_str());
        }
    });
}

void Engine::setGroupRxTag(const char* id, uint16_t tag)
{
    submit("setGroupRxTag", [this, groupId = textOf(id), tag] {
        Group* group = getGroup(groupId);
        // The host gets no event for an unknown group here, nor from the mute, volume, rules and
        // handler requests below.
        if (group == nullptr)
        {
            Log::w(TAG, "setGroupRxTag/group '%s' not found", groupId.c_str());
            return;
        }
        Log::d(TAG, "setGroupRxTag/set rx tag on group '%s'", groupId.c_str());
        group->setRxTag(tag);
    });
}

void Engine::muteGroupRx(const char* id)
{
    // Muting a group that does not exist yet is not remembered: the request is dropped and has to
    // be repeated once the group is there.
    submit("muteGroupRx", [this, groupId = textOf(id)] {
        Group* group = getGroup(groupId);
        if (group == nullptr)
        {
            Log::w(TAG, "muteGroupRx/group '%s' not found", groupId.c_str());
            return;
        }
        Log::d(TAG, "muteGroupRx/mute rx on group '%s'", groupId.c_str());
        group->muteRx();
    });
}

void Engine::unmuteGroupRx(const char* id)
{
    submit("unmuteGroupRx", [this, groupId = textOf(id)] {
        Group* group = getGroup(groupId);
        if (group == nullptr)
        {
            Log::w(TAG, "unmuteGroupRx/group '%s' not found", groupId.c_str());
            return;
        }
        Log::d(TAG, "unmuteGroupRx/unmute rx on group '%s'", groupId.c_str());
        group->unmuteRx();
    });
}

void Engine::muteGroupTx(const char* id)
{
    // No mute state or count is kept here, so repeated calls are each passed on to the group.
    submit("muteGroupTx", [this, groupId = textOf(id)] {
        Group* group = getGroup(groupId);
        if (group == nullptr)
        {
            Log::w(TAG, "muteGroupTx/group '%s' not found", groupId.c_str());
            return;
        }
        Log::d(TAG, "muteGroupTx/mute tx on group '%s'", groupId.c_str());
        group->muteTx();
    });
}

void Engine::unmuteGroupTx(const char* id)
{
    submit("unmuteGroupTx", [this, groupId = textOf(id)] {
        Group* group = getGroup(groupId);
        if (group == nullptr)
        {
            Log::w(TAG, "unmuteGroupTx/group '%s' not found", groupId.c_str());
            return;
        }
        Log::d(TAG, "unmuteGroupTx/unmute tx on group '%s'", groupId.c_str());
        group->unmuteTx();
    });
}

void Engine::setGroupRxVolume(const char* id, int32_t left, int32_t right)
{
    submit("setGroupRxVolume", [this, groupId = textOf(id), left, right] {
        Group* group = getGroup(groupId);
        if (group == nullptr)
        {
            Log::w(TAG, "setGroupRxVolume/group '%s' not found", groupId.c_str());
            return;
        }
        // The two values are passed on without clamping or comparing them with the old ones; the
        // casts give %d the int it expects.
        Log::d(TAG, "setGroupRxVolume/set rx volume on group '%s' : %d,%d", groupId.c_str(), static_cast<int>(left),
               static_cast<int>(right));
        group->setRxVolume(left, right);
    });
}

void Engine::setGroupRules(const char* id, const char* json)
{
    // The host learns nothing from here about whether the rules were accepted; the group receives
    // them as plain text.
    submit("setGroupRules", [this, groupId = textOf(id), rules = textOf(json)] {
        Group* group = getGroup(groupId);
        if (group == nullptr)
        {
            Log::w(TAG, "setGroupRules/group '%s' not found", groupId.c_str());
            return;
        }
        Log::d(TAG, "setGroupRules setting rules on group '%s'", groupId.c_str());
        group->setRules(rules.c_str());
    });
}

void Engine::registerGroupRtpHandler(const char* id, uint16_t payloadId)
{
    submit("registerGroupRtpHandler", [this, groupId = textOf(id), payloadId] {
        Group* group = getGroup(groupId);
        if (group == nullptr)
        {
            Log::w(TAG, "registerGroupRtpHandler/group '%s' not found", groupId.c_str());
            return;
        }
        Log::d(TAG, "registerGroupRtpHandler/register payload ID %u on group '%s'", static_cast<unsigned>(payloadId),
               groupId.c_str());
        group->registerRtpHandler(payloadId);
    });
}

void Engine::unregisterGroupRtpHandler(const char* id, uint16_t payloadId)
{
    // No list of handlers is kept here, so a payload id that was not registered is passed on just
    // the same.
    submit("unregisterGroupRtpHandler", [this, groupId = textOf(id), payloadId] {
        Group* group = getGroup(groupId);
        if (group == nullptr)
        {
            Log::w(TAG, "unregisterGroupRtpHandler/group '%s' not found", groupId.c_str());
            return;
        }
        Log::d(TAG, "unregisterGroupRtpHandler/unregister payload ID %u on group '%s'",
               static_cast<unsigned>(payloadId), groupId.c_str());
        group->unregisterRtpHandler(payloadId);
    });
}

// ---------------------------------------------------------------------------------------------------
// Payload sends. The task record owns the copies and the payload; whoever ends the record (run or
// dropped unrun) frees whatever the group did not take.

struct Engine::GroupSend
{
    // The pointer is stored, not the text, so it must outlive the queued task; the three senders
    // below pass string literals.
    const char* name;
    // Selects the branch in runGroupSend. A new kind needs a case there, or its payload is freed
    // unsent.
    PayloadKind kind;
    std::string id;
    std::string json;
    // Freed with delete[], so the caller's buffer has to come from new[].
    std::unique_ptr<uint8_t[]> payload;
    size_t size;
};

// Ownership of payload passes to the engine with the call, whatever the outcome. The caller must
// not free or reuse it, even if the group turns out to be unknown.
void Engine::sendGroupBlob(const char* id, uint8_t* payload, size_t size, const char* blobInfoJson)
{
    queueGroupSend("sendGroupBlob", PayloadKind::blob, id, payload, size, blobInfoJson);
}

void Engine::sendGroupRtp(const char* id, uint8_t* payload, size_t size, const char* rtpHeaderJson)
{
    queueGroupSend("sendGroupRtp", PayloadKind::rtp, id, payload, size, rtpHeaderJson);
}

void Engine::sendGroupRaw(const char* id, uint8_t* payload, size_t size, const char* json)
{
    queueGroupSend("sendGroupRaw", PayloadKind::raw, id, payload, size, json);
}

// Wraps the buffer in a record that gives it one owner on its way through the queue. The queue
// carries the record as a raw pointer, so exactly one of runGroupSend, dropGroupSend and the
// delete below has to end it.
void Engine::queueGroupSend(const char* name, PayloadKind kind, const char* id, uint8_t* payload, size_t size,
                            const char* json)
{
    auto* send = new GroupSend{name, kind, textOf(id), textOf(json), std::unique_ptr<uint8_t[]>(payload), size};
    // Loaded once, so the pointer that is tested is also the one used, even if another thread
    // changes m_queue in between.
    TaskExecutor* queue = m_queue.load();
    // A false result is taken to mean that the queue did not keep the record and will not call
    // dropGroupSend for it; otherwise the delete below would free it a second time.
    if (queue == nullptr || !queue->submitFunction(name, &Engine::runGroupSend, &Engine::dropGroupSend, this, send))
    {
        delete send;
    }
}

void Engine::dropGroupSend(void*, void* send)
{
    delete static_cast<GroupSend*>(send);
}

void Engine::runGroupSend(void* engine, void* record)
{
    // Taken over before anything else, so the early return for an unknown group frees the texts
    // and the payload too.
    std::unique_ptr<GroupSend> send(static_cast<GroupSend*>(record));
    auto* self = static_cast<Engine*>(engine);
    Group* group = self->getGroup(send->id);
    if (group == nullptr)
    {
        Log::w(TAG, "%s/group '%s' not found", send->name, send->id.c_str());
        return;
    }
    switch (send->kind)
    {
    case PayloadKind::blob:
        Log::d(TAG, "sendGroupBlob/send blob of %zu bytes on group '%s'", send->size, send->id.c_str());
        // release() empties the unique_ptr without freeing, so the buffer becomes the group's and
        // the record's destructor leaves it alone. For a blob of 160 bytes the group gets the
        // pointer and 160. The JSON stays with the record, so its c_str() is valid only until this
        // function returns.
        group->sendBlob(send->payload.release(), send->size, send->json.c_str(), true);
        break;
    case PayloadKind::rtp:
        Log::d(TAG, "sendGroupRtp/send rtp payload of %zu bytes on group '%s'", send->size, send->id.c_str());
        group->sendRtp(send->payload.release(), send->size, send->json.c_str(), true);
        break;
    case PayloadKind::raw:
        Log::d(TAG, "sendGroupRaw/send raw payload of %zu bytes on group '%s'", send->size, send->id.c_str());
        // As with the other kinds, size and json can still be read beside release(), which clears
        // only payload.
        group->sendRaw(send->payload.release(), send->size, send->json.c_str(), true, false);
        break;
    }
}
