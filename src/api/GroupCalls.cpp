// Queued group calls: creation, deletion and reconfiguration of groups and every request on one group.
// Each checks the gates, copies its arguments (texts, and payload bytes into an array the engine then
// owns), logs the call and queues one task on "apiCallQ" that calls the engine of that moment.
#include "api/ApiEntry.h"
#include "api/ApiState.h"
#include "api/EngineCall.h"

#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

// A payload send on its way through "apiCallQ": the copies, the payload among them, until the engine
// takes the payload or the record ends unrun.
using PayloadOperation = void (Engine::*)(const char*, uint8_t*, size_t, const char*);

// Owns all that one send needs after the host's call has returned, so the host may reuse its
// buffers at once. The field order matters: queuePayloadCall fills the record by position.
struct PayloadCall
{
    std::string id;
    std::string json;
    // Allocated with new[], so whoever takes the pointer from run must free it with delete[].
    std::unique_ptr<uint8_t[]> payload;
    size_t size;
    // Blob, RTP and raw sends share one engine signature, so a member pointer is all that tells
    // their records apart.
    PayloadOperation operation;

    // release() empties payload before the engine is entered, so the record's destructor cannot
    // free what the engine now owns. A record is good for one run: a second would pass a null
    // pointer with the old size. The two texts are lent for the length of the call, as they die
    // with the record.
    void run(Engine& engine)
    {
        (engine.*operation)(id.c_str(), payload.release(), size, json.c_str());
    }
};

// A payload send behind the entry path: the size checked after the gates, then the copies and one task.
int queuePayloadCall(const ApiCall& entry, const char* groupId, const uint8_t* payload, size_t size, const char* json,
                     PayloadOperation operation)
{
    return apiEntry(entry, [&]() -> int {
        // Accepts 1 to kMaxPayloadBytes bytes behind a non-null pointer. A zero size is refused
        // even when the pointer is valid, so an empty payload cannot be sent. Testing before the
        // allocation bounds the copy, and a refused send queues nothing.
        if (size == 0 || payload == nullptr || size > kMaxPayloadBytes)
        {
            return VOCADE_RESULT_INVALID_PARAMETERS;
        }
        Log::d(kApiTag, "%s(%s, %zu bytes)", entry.name, shown(groupId), size);
        // The array is owned from the moment it exists, so it is freed if copying the texts or
        // making the record throws. new leaves it uninitialised; the memcpy of the same size fills
        // it completely.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
        std::memcpy(copy.get(), payload, size);
        // A null group id or JSON becomes an empty string here, so the engine gets a valid pointer
        // for both.
        queueOwnedCall(entry.name, std::unique_ptr<PayloadCall>(new PayloadCall{copyOrEmpty(groupId), copyOrEmpty(json),
                                                                                std::move(copy), size, operation}));
        // The answer tells that the arguments were accepted, not that anything was sent: the
        // engine runs later, and its operation returns void.
        return VOCADE_RESULT_OK;
    });
}

} // namespace

extern "C" VOCADE_API int vocadeCreateGroup(const char* groupJson)
{
    // The engine operation is a template argument, fixed at compile time. __func__ keeps the
    // entry's name in step with the exported function's.
    return queueEngineCall<&Engine::createGroup>({__func__, ApiGate::started, Shown::masked}, groupJson);
}

extern "C" VOCADE_API int vocadeDeleteGroup(const char* groupId)
{
    return queueEngineCall<&Engine::deleteGroup>({__func__, ApiGate::started, Shown::arguments}, groupId);
}

extern "C" VOCADE_API int vocadeReconfigureGroup(const char* groupId, const char* groupJson)
{
    // Passes Shown::nothing although it carries the same kind of group JSON as vocadeCreateGroup,
    // which passes Shown::masked.
    return queueEngineCall<&Engine::reconfigureGroup>({__func__, ApiGate::started, Shown::nothing}, groupId, groupJson);
}

extern "C" VOCADE_API int vocadeJoinGroup(const char* groupId)
{
    return queueEngineCall<&Engine::joinGroup>({__func__, ApiGate::started, Shown::arguments}, groupId);
}

extern "C" VOCADE_API int vocadeLeaveGroup(const char* groupId)
{
    return queueEngineCall<&Engine::leaveGroup>({__func__, ApiGate::started, Shown::arguments}, groupId);
}

extern "C" VOCADE_API int vocadeBeginGroupTx(const char* groupId, int32_t txPriority, uint32_t txFlags)
{
    // Priority and flags go to the engine as given; no range is checked here.
    return queueEngineCall<&Engine::beginGroupTx>({__func__, ApiGate::started, Shown::arguments}, groupId, txPriority,
                                                  txFlags);
}

extern "C" VOCADE_API int vocadeBeginGroupTxAdvanced(const char* groupId, const char* txParamsJson)
{
    return queueEngineCall<&Engine::beginGroupTxAdvanced>({__func__, ApiGate::started, Shown::arguments}, groupId,
                                                          txParamsJson);
}

extern "C" VOCADE_API int vocadeEndGroupTx(const char* groupId)
{
    return queueEngineCall<&Engine::endGroupTx>({__func__, ApiGate::started, Shown::arguments}, groupId);
}

extern "C" VOCADE_API int vocadeSetGroupRxTag(const char* groupId, uint16_t tag)
{
    // The parameter type limits the tag to 0 to 65535.
    return queueEngineCall<&Engine::setGroupRxTag>({__func__, ApiGate::started, Shown::arguments}, groupId, tag);
}

extern "C" VOCADE_API int vocadeMuteGroupRx(const char* groupId)
{
    return queueEngineCall<&Engine::muteGroupRx>({__func__, ApiGate::started, Shown::arguments}, groupId);
}

extern "C" VOCADE_API int vocadeUnmuteGroupRx(const char* groupId)
{
    return queueEngineCall<&Engine::unmuteGroupRx>({__func__, ApiGate::started, Shown::arguments}, groupId);
}

extern "C" VOCADE_API int vocadeMuteGroupTx(const char* groupId)
{
    return queueEngineCall<&Engine::muteGroupTx>({__func__, ApiGate::started, Shown::arguments}, groupId);
}

extern "C" VOCADE_API int vocadeUnmuteGroupTx(const char* groupId)
{
    return queueEngineCall<&Engine::unmuteGroupTx>({__func__, ApiGate::started, Shown::arguments}, groupId);
}

extern "C" VOCADE_API int vocadeSetGroupRxVolume(const char* groupId, int32_t left, int32_t right)
{
    // Both volumes travel as signed 32-bit values and are not clamped on the way.
    return queueEngineCall<&Engine::setGroupRxVolume>({__func__, ApiGate::started, Shown::arguments}, groupId, left,
                                                      right);
}

extern "C" VOCADE_API int vocadeSetGroupRules(const char* groupId, const char* rulesJson)
{
    return queueEngineCall<&Engine::setGroupRules>({__func__, ApiGate::started, Shown::arguments}, groupId, rulesJson);
}

extern "C" VOCADE_API int vocadeSendGroupBlob(const char* groupId, const uint8_t* payload, size_t size,
                                              const char* blobInfoJson)
{
    // __func__ has to be taken here and not in the lambda of queuePayloadCall, where it would name
    // the lambda's call operator.
    return queuePayloadCall({__func__, ApiGate::started}, groupId, payload, size, blobInfoJson, &Engine::sendGroupBlob);
}

extern "C" VOCADE_API int vocadeSendGroupRtp(const char* groupId, const uint8_t* payload, size_t size,
                                             const char* rtpHeaderJson)
{
    return queuePayloadCall({__func__, ApiGate::started}, groupId, payload, size, rtpHeaderJson, &Engine::sendGroupRtp);
}

extern "C" VOCADE_API int vocadeSendGroupRaw(const char* groupId, const uint8_t* payload, size_t size, const char* json)
{
    return queuePayloadCall({__func__, ApiGate::started}, groupId, payload, size, json, &Engine::sendGroupRaw);
}

extern "C" VOCADE_API int vocadeRegisterGroupRtpHandler(const char* groupId, uint16_t payloadId)
{
    // Any 16-bit payload id is passed on; none is refused here.
    return queueEngineCall<&Engine::registerGroupRtpHandler>({__func__, ApiGate::started, Shown::arguments}, groupId,
                                                             payloadId);
}

extern "C" VOCADE_API int vocadeUnregisterGroupRtpHandler(const char* groupId, uint16_t payloadId)
{
    return queueEngineCall<&Engine::unregisterGroupRtpHandler>({__func__, ApiGate::started, Shown::arguments}, groupId,
                                                               payloadId);
}
