// Queued timeline and report calls on one group. Each checks the gates, copies its arguments (texts, and
// payload bytes into an array the engine then owns), logs the call and queues one task on "apiCallQ" that
// calls the engine of that moment.
#include "api/ApiEntry.h"
#include "api/ApiState.h"
#include "api/EngineCall.h"

#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

using EventOperation = void (Engine::*)(const char*, const char*, uint8_t*, size_t);

// The copies of an add or update until the engine takes the payload, or the task ends unrun.
struct EventCall
{
    std::string id;
    std::string json;
    std::unique_ptr<uint8_t[]> payload;
    size_t size;
    EventOperation operation;

    void run(Engine& engine)
    {
        (engine.*operation)(id.c_str(), json.c_str(), payload.release(), size);
    }
};

// An add or update behind the entry path: the size checked after the gates, then the copies and one task.
int queueEventCall(const ApiCall& entry, const char* groupId, const char* eventJson, const uint8_t* payload,
                   size_t size, EventOperation operation)
{
    return apiEntry(entry, [&]() -> int {
        if (size > kMaxTimelinePayloadBytes)
        {
            return VOCADE_RESULT_INVALID_PARAMETERS;
        }
        Log::d(kApiTag, "%s()", entry.name);
        // Copied only when there is something to copy; otherwise no payload and the size as given.
        std::unique_ptr<uint8_t[]> copy;
        if (payload != nullptr && size != 0)
        {
            copy.reset(new uint8_t[size]);
            std::memcpy(copy.get(), payload, size);
        }
        queueOwnedCall(entry.name,
                       std::unique_ptr<EventCall>(new EventCall{copyOrEmpty(groupId), copyOrEmpty(eventJson),
                                                                std::move(copy), size, operation}));
        return VOCADE_RESULT_OK;
    });
}

} // namespace

extern "C" VOCADE_API int vocadeQueryGroupTimeline(const char* groupId, const char* queryJson)
{
    return queueEngineCall<&Engine::requestGroupTimelineReport>({__func__, ApiGate::started, Shown::arguments}, groupId,
                                                                queryJson);
}

extern "C" VOCADE_API int vocadeQueryGroupHealth(const char* groupId)
{
    return queueEngineCall<&Engine::requestGroupHealthReport>({__func__, ApiGate::started, Shown::arguments}, groupId);
}

extern "C" VOCADE_API int vocadeQueryGroupStats(const char* groupId)
{
    return queueEngineCall<&Engine::requestGroupStatsReport>({__func__, ApiGate::started, Shown::arguments}, groupId);
}

extern "C" VOCADE_API int vocadeAddGroupTimelineEvent(const char* groupId, const char* eventJson,
                                                      const uint8_t* payload, size_t size)
{
    return queueEventCall({__func__, ApiGate::started}, groupId, eventJson, payload, size,
                          &Engine::addGroupTimelineEvent);
}

extern "C" VOCADE_API int vocadeUpdateGroupTimelineEvent(const char* groupId, const char* eventJson,
                                                         const uint8_t* payload, size_t size)
{
    return queueEventCall({__func__, ApiGate::started}, groupId, eventJson, payload, size,
                          &Engine::updateGroupTimelineEvent);
}

extern "C" VOCADE_API int vocadeDeleteGroupTimelineEvent(const char* groupId, const char* eventId)
{
    return queueEngineCall<&Engine::deleteGroupTimelineEvent>({__func__, ApiGate::started, Shown::nothing}, groupId,
                                                              eventId);
}
