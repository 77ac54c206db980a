// The host network device calls: they run on the host's own thread; the entry path's drain keeps the
// engine alive for them.

#include "api/ApiEntry.h"
#include "api/ApiState.h"

#include "engine/Engine.h"
#include "engine/SecretMasker.h"

#include <string>

extern "C" VOCADE_API int vocadeNetworkDeviceRegister(const char* descriptorJson,
                                                      VocadeNetworkDeviceCtlFunc_t ctlFunction)
{
    return apiEntry({"vocadeNetworkDeviceRegister", ApiGate::initialized}, [&]() -> int {
        // The descriptor is the host's text: its "extra" may hold anything, secrets included.
        Log::d(kApiTag, "vocadeNetworkDeviceRegister(%s)",
               Utils::maskSecrets(descriptorJson != nullptr ? descriptorJson : "").c_str());
        Engine* const engine = g_pEngine.load();
        if (engine == nullptr)
        {
            return VOCADE_RESULT_NOT_INITIALIZED;
        }
        return engine->networkDeviceRegister(descriptorJson, ctlFunction);
    });
}

extern "C" VOCADE_API int vocadeNetworkDeviceUnregister(int16_t deviceId)
{
    return apiEntry({"vocadeNetworkDeviceUnregister", ApiGate::initialized}, [&]() -> int {
        Log::d(kApiTag, "vocadeNetworkDeviceUnregister(%d)", static_cast<int>(deviceId));
        Engine* const engine = g_pEngine.load();
        if (engine == nullptr)
        {
            return VOCADE_RESULT_NOT_INITIALIZED;
        }
        return engine->networkDeviceUnregister(deviceId);
    });
}
