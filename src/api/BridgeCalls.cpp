// Queued bridge calls: both gates, a copy of the argument, a debug line (the document is never shown)
// and one task on "apiCallQ" that calls the engine of that moment. The outcome reaches the host as
// bridge events.
#include "api/ApiEntry.h"
#include "api/ApiState.h"
#include "api/EngineCall.h"

#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"

#include <string>

extern "C" VOCADE_API int vocadeCreateBridge(const char* bridgeJson)
{
    return queueEngineCall<&Engine::createBridge>({__func__, ApiGate::started, Shown::masked}, bridgeJson);
}

extern "C" VOCADE_API int vocadeDeleteBridge(const char* bridgeId)
{
    return queueEngineCall<&Engine::deleteBridge>({__func__, ApiGate::started, Shown::arguments}, bridgeId);
}
