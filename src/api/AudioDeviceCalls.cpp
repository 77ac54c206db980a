// The audio device calls: refreshing is queued like any engine call; registration, buffer traffic and
// the device list run on the host's own thread. The entry path's drain keeps the engine alive for them.

#include "api/ApiEntry.h"
#include "api/ApiState.h"
#include "api/EngineCall.h"

#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"

#include <string>

// Refreshing goes through queueEngineCall, whose task loads g_pEngine only when it runs, so its OK
// means that the request passed the gate and not that the refresh worked. The other calls load
// g_pEngine inside the entry path and call the engine directly, so the engine's own answer reaches
// the host. They ask only for the initialized gate, while refreshing asks for started, so a device
// can be registered while the engine is stopped.
extern "C" VOCADE_API int vocadeRefreshAudioDevices(void)
{
    return queueEngineCall<&Engine::refreshAudioDevices>({__func__, ApiGate::started, Shown::name});
}

extern "C" VOCADE_API int vocadeAudioDeviceRegister(const char* descriptorJson, VocadeAudioDeviceCtlFunc_t ctlFunction)
{
    return apiEntry({"vocadeAudioDeviceRegister", ApiGate::initialized}, [&]() -> int {
        // Only the log line replaces null with "", since %s must not receive a null pointer; the
        // engine gets the pointer as the host gave it.
        Log::d(kApiTag, "vocadeAudioDeviceRegister(%s)", descriptorJson != nullptr ? descriptorJson : "");
        Engine* const engine = g_pEngine.load();
        // The gate checks the load routine and the API queues, not this pointer, so null is still
        // possible here. One load serves both the test and the call.
        if (engine == nullptr)
        {
            return VOCADE_RESULT_NOT_INITIALIZED;
        }
        return engine->audioDeviceRegister(descriptorJson, ctlFunction);
    });
}

extern "C" VOCADE_API int vocadeAudioDeviceUnregister(int16_t deviceId)
{
    return apiEntry({"vocadeAudioDeviceUnregister", ApiGate::initialized}, [&]() -> int {
        Log::d(kApiTag, "vocadeAudioDeviceUnregister(%d)", static_cast<int>(deviceId));
        Engine* const engine = g_pEngine.load();
        if (engine == nullptr)
        {
            return VOCADE_RESULT_NOT_INITIALIZED;
        }
        return engine->audioDeviceUnregister(deviceId);
    });
}

extern "C" VOCADE_API int vocadeAudioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples,
                                                       size_t sampleCount)
{
    return apiEntry({"vocadeAudioDeviceWriteBuffer", ApiGate::initialized}, [&]() -> int {
        // Like a read: a count the host got wrong (a negative int passed as size_t) goes no further.
        if (sampleCount == 0 || sampleCount > kMaxDeviceBufferSamples)
        {
            return VOCADE_RESULT_INVALID_PARAMETERS;
        }
        Engine* const engine = g_pEngine.load();
        if (engine == nullptr)
        {
            return VOCADE_RESULT_NOT_INITIALIZED;
        }
        return engine->audioDeviceWriteBuffer(deviceId, instanceId, samples, sampleCount);
    });
}

extern "C" VOCADE_API int vocadeAudioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer,
                                                      size_t sampleCount)
{
    return apiEntry({"vocadeAudioDeviceReadBuffer", ApiGate::initialized}, [&]() -> int {
        Engine* const engine = g_pEngine.load();
        if (engine == nullptr)
        {
            return VOCADE_RESULT_NOT_INITIALIZED;
        }
        return engine->audioDeviceReadBuffer(deviceId, instanceId, buffer, sampleCount);
    });
}

extern "C" VOCADE_API const char* vocadeGetAudioDevices(void)
{
    return apiTextEntry({"vocadeGetAudioDevices", ApiGate::initialized}, [&]() -> const char* {
        std::string& text = threadReturnText();
        Engine* const engine = g_pEngine.load();
        if (engine != nullptr)
        {
            engine->getAudioDevicesJson(text);
        }
        // The pointer leads into the calling thread's own string: other threads do not disturb it,
        // but a later text-returning call on this thread may overwrite it.
        return text.c_str();
    });
}
