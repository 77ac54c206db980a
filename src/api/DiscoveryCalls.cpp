// The platform-service calls: services the host found by browsing, queued for the engine's discovery.
#include "api/ApiEntry.h"
#include "api/ApiState.h"

#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"

#include <string>

extern "C" VOCADE_API int vocadePlatformServiceDiscovered(const char* serviceId, const char* serviceJson)
{
    return apiEntry({"vocadePlatformServiceDiscovered", ApiGate::started}, [&]() -> int {
        std::string id = copyOrEmpty(serviceId);
        std::string json = copyOrEmpty(serviceJson);
        Log::d(kApiTag, "vocadePlatformServiceDiscovered(%s, %s)", id.c_str(), json.c_str());
        queueCall("vocadePlatformServiceDiscovered", [id = std::move(id), json = std::move(json)] {
            if (Engine* engine = g_pEngine.load())
            {
                engine->platformServiceDiscovered(id.c_str(), json.c_str());
            }
        });
        return VOCADE_RESULT_OK;
    });
}

extern "C" VOCADE_API int vocadePlatformServiceRediscovered(const char* serviceId, const char* serviceJson)
{
    return apiEntry({"vocadePlatformServiceRediscovered", ApiGate::started}, [&]() -> int {
        std::string id = copyOrEmpty(serviceId);
        std::string json = copyOrEmpty(serviceJson);
        Log::d(kApiTag, "vocadePlatformServiceRediscovered(%s, %s)", id.c_str(), json.c_str());
        queueCall("vocadePlatformServiceRediscovered", [id = std::move(id), json = std::move(json)] {
            if (Engine* engine = g_pEngine.load())
            {
                engine->platformServiceRediscovered(id.c_str(), json.c_str());
            }
        });
        return VOCADE_RESULT_OK;
    });
}

extern "C" VOCADE_API int vocadePlatformServiceUndiscovered(const char* serviceId)
{
    return apiEntry({"vocadePlatformServiceUndiscovered", ApiGate::started}, [&]() -> int {
        std::string id = copyOrEmpty(serviceId);
        Log::d(kApiTag, "vocadePlatformServiceUndiscovered(%s)", id.c_str());
        queueCall("vocadePlatformServiceUndiscovered", [id = std::move(id)] {
            if (Engine* engine = g_pEngine.load())
            {
                engine->platformServiceUndiscovered(id.c_str());
            }
        });
        return VOCADE_RESULT_OK;
    });
}
