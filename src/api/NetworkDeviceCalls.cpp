// The host network device calls: they run on the host's own thread behind the device call gate that
// vocadeShutdown closes and drains before the engine is deleted.

#include "api/ApiState.h"

#include "engine/Engine.h"
#include "engine/SecretMasker.h"

#include <string>

extern "C" VOCADE_API int vocadeNetworkDeviceRegister(const char* descriptorJson,
                                                      VocadeNetworkDeviceCtlFunc_t ctlFunction)
{
    const int gate = initializedGate("vocadeNetworkDeviceRegister");
    if (gate != VOCADE_RESULT_OK)
    {
        return gate;
    }
    // The descriptor is the host's text: its "extra" may hold anything, secrets included.
    Log::d(kApiTag, "vocadeNetworkDeviceRegister(%s)",
           Utils::maskSecrets(descriptorJson != nullptr ? descriptorJson : "").c_str());
    const DeviceCall call;
    if (call.engine() == nullptr)
    {
        return VOCADE_RESULT_NOT_INITIALIZED;
    }
    return call.engine()->networkDeviceRegister(descriptorJson, ctlFunction);
}

extern "C" VOCADE_API int vocadeNetworkDeviceUnregister(int16_t deviceId)
{
    const int gate = initializedGate("vocadeNetworkDeviceUnregister");
    if (gate != VOCADE_RESULT_OK)
    {
        return gate;
    }
    Log::d(kApiTag, "vocadeNetworkDeviceUnregister(%d)", static_cast<int>(deviceId));
    const DeviceCall call;
    if (call.engine() == nullptr)
    {
        return VOCADE_RESULT_NOT_INITIALIZED;
    }
    return call.engine()->networkDeviceUnregister(deviceId);
}
