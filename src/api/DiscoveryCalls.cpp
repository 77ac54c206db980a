// The platform-service calls: services the host found by browsing, queued for the engine's discovery.
#include "api/ApiEntry.h"
#include "api/ApiState.h"
#include "api/EngineCall.h"

#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"

#include <string>

// Passes the host's reports of services that appear, change or vanish to the engine as tasks
// holding copies of the texts, so the host may free its own on return. OK means that the report
// passed the gate; what the engine made of it is not returned.
extern "C" VOCADE_API int vocadePlatformServiceDiscovered(const char* serviceId, const char* serviceJson)
{
    // Both texts appear in the debug line: id "a1" with a null document is logged as
    // "vocadePlatformServiceDiscovered(a1, )".
    return queueEngineCall<&Engine::platformServiceDiscovered>({__func__, ApiGate::started, Shown::arguments},
                                                               serviceId, serviceJson);
}

extern "C" VOCADE_API int vocadePlatformServiceRediscovered(const char* serviceId, const char* serviceJson)
{
    return queueEngineCall<&Engine::platformServiceRediscovered>({__func__, ApiGate::started, Shown::arguments},
                                                                 serviceId, serviceJson);
}

extern "C" VOCADE_API int vocadePlatformServiceUndiscovered(const char* serviceId)
{
    return queueEngineCall<&Engine::platformServiceUndiscovered>({__func__, ApiGate::started, Shown::arguments},
                                                                 serviceId);
}
