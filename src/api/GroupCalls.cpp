// Queued group calls: creation, deletion and reconfiguration of groups and every request on one group.
// Each checks the gates, copies its arguments (texts, and payload bytes into an array the engine then
// owns), logs the call and queues one task on "apiCallQ" that calls the engine of that moment.
#include "api/ApiEntry.h"
#include "api/ApiState.h"

#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

// A payload send on its way through "apiCallQ": the copies, the payload among them, until the engine
// takes the payload or the record ends unrun.
using PayloadOperation = void (Engine::*)(const char*, uint8_t*, size_t, const char*);

struct PayloadCall
{
    std::string id;
    std::string json;
    std::unique_ptr<uint8_t[]> payload;
    size_t size;
    PayloadOperation operation;
};

void runPayloadCall(void*, void* record)
{
    std::unique_ptr<PayloadCall> call(static_cast<PayloadCall*>(record));
    if (Engine* engine = g_pEngine.load())
    {
        (engine->*(call->operation))(call->id.c_str(), call->payload.release(), call->size, call->json.c_str());
    }
}

void dropPayloadCall(void*, void* record)
{
    delete static_cast<PayloadCall*>(record);
}

int queuePayloadCall(const char* name, const char* groupId, const uint8_t* payload, size_t size, const char* json,
                     PayloadOperation operation)
{
    if (size == 0 || payload == nullptr || size > kMaxPayloadBytes)
    {
        return VOCADE_RESULT_INVALID_PARAMETERS;
    }
    Log::d(kApiTag, "%s(%s, %zu bytes)", name, shown(groupId), size);
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    std::memcpy(copy.get(), payload, size);
    auto* call = new PayloadCall{copyOrEmpty(groupId), copyOrEmpty(json), std::move(copy), size, operation};
    TaskExecutor* queue = g_apiCallTaskExecutor.load();
    if (queue == nullptr || !queue->submitFunction(name, &runPayloadCall, &dropPayloadCall, nullptr, call))
    {
        delete call;
    }
    return VOCADE_RESULT_OK;
}

} // namespace

extern "C" VOCADE_API int vocadeCreateGroup(const char* groupJson)
{
    return apiEntry({"vocadeCreateGroup", ApiGate::started}, [&]() -> int {
        // The document may hold keys: it is never logged here.
        Log::d(kApiTag, "vocadeCreateGroup(%s)", "-cfg-");
        queueCall("vocadeCreateGroup", [json = copyOrEmpty(groupJson)] {
            if (Engine* engine = g_pEngine.load())
            {
                engine->createGroup(json.c_str());
            }
        });
        return VOCADE_RESULT_OK;
    });
}

extern "C" VOCADE_API int vocadeDeleteGroup(const char* groupId)
{
    return apiEntry({"vocadeDeleteGroup", ApiGate::started}, [&]() -> int {
        return queueGroupIdCall("vocadeDeleteGroup", "vocadeDeleteGroup(%s)", groupId, &Engine::deleteGroup);
    });
}

extern "C" VOCADE_API int vocadeReconfigureGroup(const char* groupId, const char* groupJson)
{
    return apiEntry({"vocadeReconfigureGroup", ApiGate::started}, [&]() -> int {
        Log::d(kApiTag, "vocadeReconfigureGroup()");
        queueCall("vocadeReconfigureGroup", [id = copyOrEmpty(groupId), json = copyOrEmpty(groupJson)] {
            if (Engine* engine = g_pEngine.load())
            {
                engine->reconfigureGroup(id.c_str(), json.c_str());
            }
        });
        return VOCADE_RESULT_OK;
    });
}

extern "C" VOCADE_API int vocadeJoinGroup(const char* groupId)
{
    return apiEntry({"vocadeJoinGroup", ApiGate::started}, [&]() -> int {
        return queueGroupIdCall("vocadeJoinGroup", "vocadeJoinGroup(%s)", groupId, &Engine::joinGroup);
    });
}

extern "C" VOCADE_API int vocadeLeaveGroup(const char* groupId)
{
    return apiEntry({"vocadeLeaveGroup", ApiGate::started}, [&]() -> int {
        return queueGroupIdCall("vocadeLeaveGroup", "vocadeLeaveGroup(%s)", groupId, &Engine::leaveGroup);
    });
}

extern "C" VOCADE_API int vocadeBeginGroupTx(const char* groupId, int32_t txPriority, uint32_t txFlags)
{
    return apiEntry({"vocadeBeginGroupTx", ApiGate::started}, [&]() -> int {
        Log::d(kApiTag, "vocadeBeginGroupTx(%s, %d, %u)", shown(groupId), static_cast<int>(txPriority),
               static_cast<unsigned>(txFlags));
        queueCall("vocadeBeginGroupTx", [id = copyOrEmpty(groupId), txPriority, txFlags] {
            if (Engine* engine = g_pEngine.load())
            {
                engine->beginGroupTx(id.c_str(), txPriority, txFlags);
            }
        });
        return VOCADE_RESULT_OK;
    });
}

extern "C" VOCADE_API int vocadeBeginGroupTxAdvanced(const char* groupId, const char* txParamsJson)
{
    return apiEntry({"vocadeBeginGroupTxAdvanced", ApiGate::started}, [&]() -> int {
        Log::d(kApiTag, "vocadeBeginGroupTxAdvanced(%s, %s)", shown(groupId), shown(txParamsJson));
        queueCall("vocadeBeginGroupTxAdvanced", [id = copyOrEmpty(groupId), json = copyOrEmpty(txParamsJson)] {
            if (Engine* engine = g_pEngine.load())
            {
                engine->beginGroupTxAdvanced(id.c_str(), json.c_str());
            }
        });
        return VOCADE_RESULT_OK;
    });
}

extern "C" VOCADE_API int vocadeEndGroupTx(const char* groupId)
{
    return apiEntry({"vocadeEndGroupTx", ApiGate::started}, [&]() -> int {
        return queueGroupIdCall("vocadeEndGroupTx", "vocadeEndGroupTx(%s)", groupId, &Engine::endGroupTx);
    });
}

extern "C" VOCADE_API int vocadeSetGroupRxTag(const char* groupId, uint16_t tag)
{
    return apiEntry({"vocadeSetGroupRxTag", ApiGate::started}, [&]() -> int {
        Log::d(kApiTag, "vocadeSetGroupRxTag(%s, %u)", shown(groupId), static_cast<unsigned>(tag));
        queueCall("vocadeSetGroupRxTag", [id = copyOrEmpty(groupId), tag] {
            if (Engine* engine = g_pEngine.load())
            {
                engine->setGroupRxTag(id.c_str(), tag);
            }
        });
        return VOCADE_RESULT_OK;
    });
}

extern "C" VOCADE_API int vocadeMuteGroupRx(const char* groupId)
{
    return apiEntry({"vocadeMuteGroupRx", ApiGate::started}, [&]() -> int {
        return queueGroupIdCall("vocadeMuteGroupRx", "vocadeMuteGroupRx(%s)", groupId, &Engine::muteGroupRx);
    });
}

extern "C" VOCADE_API int vocadeUnmuteGroupRx(const char* groupId)
{
    return apiEntry({"vocadeUnmuteGroupRx", ApiGate::started}, [&]() -> int {
        return queueGroupIdCall("vocadeUnmuteGroupRx", "vocadeUnmuteGroupRx(%s)", groupId, &Engine::unmuteGroupRx);
    });
}

extern "C" VOCADE_API int vocadeMuteGroupTx(const char* groupId)
{
    return apiEntry({"vocadeMuteGroupTx", ApiGate::started}, [&]() -> int {
        return queueGroupIdCall("vocadeMuteGroupTx", "vocadeMuteGroupTx(%s)", groupId, &Engine::muteGroupTx);
    });
}

extern "C" VOCADE_API int vocadeUnmuteGroupTx(const char* groupId)
{
    return apiEntry({"vocadeUnmuteGroupTx", ApiGate::started}, [&]() -> int {
        return queueGroupIdCall("vocadeUnmuteGroupTx", "vocadeUnmuteGroupTx(%s)", groupId, &Engine::unmuteGroupTx);
    });
}

extern "C" VOCADE_API int vocadeSetGroupRxVolume(const char* groupId, int32_t left, int32_t right)
{
    return apiEntry({"vocadeSetGroupRxVolume", ApiGate::started}, [&]() -> int {
        Log::d(kApiTag, "vocadeSetGroupRxVolume(%s, %d, %d)", shown(groupId), static_cast<int>(left),
               static_cast<int>(right));
        queueCall("vocadeSetGroupRxVolume", [id = copyOrEmpty(groupId), left, right] {
            if (Engine* engine = g_pEngine.load())
            {
                engine->setGroupRxVolume(id.c_str(), left, right);
            }
        });
        return VOCADE_RESULT_OK;
    });
}

extern "C" VOCADE_API int vocadeSetGroupRules(const char* groupId, const char* rulesJson)
{
    return apiEntry({"vocadeSetGroupRules", ApiGate::started}, [&]() -> int {
        Log::d(kApiTag, "vocadeSetGroupRules(%s, %s)", shown(groupId), shown(rulesJson));
        queueCall("vocadeSetGroupRules", [id = copyOrEmpty(groupId), json = copyOrEmpty(rulesJson)] {
            if (Engine* engine = g_pEngine.load())
            {
                engine->setGroupRules(id.c_str(), json.c_str());
            }
        });
        return VOCADE_RESULT_OK;
    });
}

extern "C" VOCADE_API int vocadeSendGroupBlob(const char* groupId, const uint8_t* payload, size_t size,
                                              const char* blobInfoJson)
{
    return apiEntry({"vocadeSendGroupBlob", ApiGate::started}, [&]() -> int {
        return queuePayloadCall("vocadeSendGroupBlob", groupId, payload, size, blobInfoJson, &Engine::sendGroupBlob);
    });
}

extern "C" VOCADE_API int vocadeSendGroupRtp(const char* groupId, const uint8_t* payload, size_t size,
                                             const char* rtpHeaderJson)
{
    return apiEntry({"vocadeSendGroupRtp", ApiGate::started}, [&]() -> int {
        return queuePayloadCall("vocadeSendGroupRtp", groupId, payload, size, rtpHeaderJson, &Engine::sendGroupRtp);
    });
}

extern "C" VOCADE_API int vocadeSendGroupRaw(const char* groupId, const uint8_t* payload, size_t size, const char* json)
{
    return apiEntry({"vocadeSendGroupRaw", ApiGate::started}, [&]() -> int {
        return queuePayloadCall("vocadeSendGroupRaw", groupId, payload, size, json, &Engine::sendGroupRaw);
    });
}

extern "C" VOCADE_API int vocadeRegisterGroupRtpHandler(const char* groupId, uint16_t payloadId)
{
    return apiEntry({"vocadeRegisterGroupRtpHandler", ApiGate::started}, [&]() -> int {
        Log::d(kApiTag, "vocadeRegisterGroupRtpHandler(%s, %u)", shown(groupId), static_cast<unsigned>(payloadId));
        queueCall("vocadeRegisterGroupRtpHandler", [id = copyOrEmpty(groupId), payloadId] {
            if (Engine* engine = g_pEngine.load())
            {
                engine->registerGroupRtpHandler(id.c_str(), payloadId);
            }
        });
        return VOCADE_RESULT_OK;
    });
}

extern "C" VOCADE_API int vocadeUnregisterGroupRtpHandler(const char* groupId, uint16_t payloadId)
{
    return apiEntry({"vocadeUnregisterGroupRtpHandler", ApiGate::started}, [&]() -> int {
        Log::d(kApiTag, "vocadeUnregisterGroupRtpHandler(%s, %u)", shown(groupId), static_cast<unsigned>(payloadId));
        queueCall("vocadeUnregisterGroupRtpHandler", [id = copyOrEmpty(groupId), payloadId] {
            if (Engine* engine = g_pEngine.load())
            {
                engine->unregisterGroupRtpHandler(id.c_str(), payloadId);
            }
        });
        return VOCADE_RESULT_OK;
    });
}
