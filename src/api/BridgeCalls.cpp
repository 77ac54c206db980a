// Queued bridge calls: both gates, a copy of the argument, a debug line (the document is never shown)
// and one task on "apiCallQ" that calls the engine of that moment. The outcome reaches the host as
// bridge events.
#include "api/ApiEntry.h"
#include "api/ApiState.h"

#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"

#include <string>

extern "C" VOCADE_API int vocadeCreateBridge(const char* bridgeJson)
{
    return apiEntry({"vocadeCreateBridge", ApiGate::started}, [&]() -> int {
        Log::d(kApiTag, "vocadeCreateBridge(%s)", "-cfg-");
        queueCall("vocadeCreateBridge", [json = copyOrEmpty(bridgeJson)] {
            if (Engine* engine = g_pEngine.load())
            {
                engine->createBridge(json.c_str());
            }
        });
        return VOCADE_RESULT_OK;
    });
}

extern "C" VOCADE_API int vocadeDeleteBridge(const char* bridgeId)
{
    return apiEntry({"vocadeDeleteBridge", ApiGate::started}, [&]() -> int {
        std::string id = copyOrEmpty(bridgeId);
        Log::d(kApiTag, "vocadeDeleteBridge(%s)", id.c_str());
        queueCall("vocadeDeleteBridge", [id = std::move(id)] {
            if (Engine* engine = g_pEngine.load())
            {
                engine->deleteBridge(id.c_str());
            }
        });
        return VOCADE_RESULT_OK;
    });
}
