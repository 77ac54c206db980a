// The audio device calls: refreshing is queued like any engine call; registration, buffer traffic and
// the device list run on the host's own thread, so they pass a gate that vocadeShutdown closes and
// drains before the engine is deleted.

#include "api/ApiState.h"

#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"

#include <chrono>
#include <thread>

namespace {

std::atomic<bool> g_deviceCallsOpen{true};
std::atomic<int32_t> g_deviceCallsInFlight{0};

} // namespace

// The count goes up before the gate is read and shutdown closes the gate before it reads the count, so
// either the call sees the gate closed or shutdown waits for it.
DeviceCall::DeviceCall()
{
    g_deviceCallsInFlight.fetch_add(1);
    m_engine = g_deviceCallsOpen.load() ? g_pEngine.load() : nullptr;
}

DeviceCall::~DeviceCall()
{
    g_deviceCallsInFlight.fetch_sub(1);
}

void openDeviceCallGate()
{
    g_deviceCallsOpen.store(true);
}

void closeDeviceCallGate()
{
    g_deviceCallsOpen.store(false);
}

void waitForDeviceCalls()
{
    while (g_deviceCallsInFlight.load() > 0)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

extern "C" VOCADE_API int vocadeRefreshAudioDevices(void)
{
    const int gate = startedGate("vocadeRefreshAudioDevices");
    if (gate != VOCADE_RESULT_OK)
    {
        return gate;
    }
    Log::d(kApiTag, "vocadeRefreshAudioDevices");
    // Inside the gate: shutdown deletes the call queue only once no call is in flight.
    const DeviceCall call;
    if (call.engine() == nullptr)
    {
        return VOCADE_RESULT_NOT_INITIALIZED;
    }
    queueCall("vocadeRefreshAudioDevices", [] {
        if (Engine* engine = g_pEngine.load())
        {
            engine->refreshAudioDevices();
        }
    });
    return VOCADE_RESULT_OK;
}

extern "C" VOCADE_API int vocadeAudioDeviceRegister(const char* descriptorJson, VocadeAudioDeviceCtlFunc_t ctlFunction)
{
    const int gate = initializedGate("vocadeAudioDeviceRegister");
    if (gate != VOCADE_RESULT_OK)
    {
        return gate;
    }
    Log::d(kApiTag, "vocadeAudioDeviceRegister(%s)", descriptorJson != nullptr ? descriptorJson : "");
    const DeviceCall call;
    if (call.engine() == nullptr)
    {
        return VOCADE_RESULT_NOT_INITIALIZED;
    }
    return call.engine()->audioDeviceRegister(descriptorJson, ctlFunction);
}

extern "C" VOCADE_API int vocadeAudioDeviceUnregister(int16_t deviceId)
{
    const int gate = initializedGate("vocadeAudioDeviceUnregister");
    if (gate != VOCADE_RESULT_OK)
    {
        return gate;
    }
    Log::d(kApiTag, "vocadeAudioDeviceUnregister(%d)", static_cast<int>(deviceId));
    const DeviceCall call;
    if (call.engine() == nullptr)
    {
        return VOCADE_RESULT_NOT_INITIALIZED;
    }
    return call.engine()->audioDeviceUnregister(deviceId);
}

extern "C" VOCADE_API int vocadeAudioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples,
                                                       size_t sampleCount)
{
    const int gate = initializedGate("vocadeAudioDeviceWriteBuffer");
    if (gate != VOCADE_RESULT_OK)
    {
        return gate;
    }
    const DeviceCall call;
    if (call.engine() == nullptr)
    {
        return VOCADE_RESULT_NOT_INITIALIZED;
    }
    return call.engine()->audioDeviceWriteBuffer(deviceId, instanceId, samples, sampleCount);
}

extern "C" VOCADE_API int vocadeAudioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer,
                                                      size_t sampleCount)
{
    const int gate = initializedGate("vocadeAudioDeviceReadBuffer");
    if (gate != VOCADE_RESULT_OK)
    {
        return gate;
    }
    const DeviceCall call;
    if (call.engine() == nullptr)
    {
        return VOCADE_RESULT_NOT_INITIALIZED;
    }
    return call.engine()->audioDeviceReadBuffer(deviceId, instanceId, buffer, sampleCount);
}

extern "C" VOCADE_API const char* vocadeGetAudioDevices(void)
{
    std::string& text = threadReturnText();
    text.clear();
    if (!isLibraryInitialized())
    {
        Log::w(kApiTag, "not initialized");
        return text.c_str();
    }
    const DeviceCall call;
    if (call.engine() != nullptr)
    {
        call.engine()->getAudioDevicesJson(text);
    }
    return text.c_str();
}
