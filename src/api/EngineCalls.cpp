// Queued engine calls of the engine core (watchdog switch, platform notices, mission id) and the
// host's high-resolution timer.
#include "api/ApiState.h"

#include "engine/Engine.h"
#include "runtime/ApplicationHighResTimerNotification.h"
#include "runtime/TaskExecutor.h"

#include <memory>
#include <mutex>
#include <string>

namespace {

// Held while a tick reads the registration and runs the host's callback, and while the registration
// is replaced: once unregistering has taken it, no tick is still inside the old callback. Recursive,
// so the callback itself may unregister or register. A static object rather than a heap one: the
// library can be unloaded, and no tick runs after its unload routine stopped the engine.
std::recursive_mutex g_hostTimerLock;
std::recursive_mutex& hostTimerLock()
{
    return g_hostTimerLock;
}

// One reference on the registration for as long as a queued task holds it, run or discarded.
struct RegistrationReference
{
    explicit RegistrationReference(ApplicationHighResTimerNotification* r) : registration(r)
    {
        registration->__add_a_reference();
    }
    ~RegistrationReference()
    {
        registration->__release_a_reference();
    }
    RegistrationReference(const RegistrationReference&) = delete;
    RegistrationReference& operator=(const RegistrationReference&) = delete;
    ApplicationHighResTimerNotification* registration;
};

void onHighResolutionTimerTick(uint32_t phase, uint64_t, uint64_t tick)
{
    std::lock_guard<std::recursive_mutex> guard(hostTimerLock());
    GlobalVars* globals = g_globalVars.load();
    ApplicationHighResTimerNotification* registration = globals != nullptr ? globals->hostTimer.load() : nullptr;
    if (registration != nullptr && registration->hostCallback != nullptr)
    {
        registration->hostCallback(phase, tick);
    }
}

} // namespace

void reRegisterHostTimer(Engine* engine)
{
    GlobalVars* globals = g_globalVars.load();
    if (engine == nullptr || globals == nullptr)
    {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(hostTimerLock());
    ApplicationHighResTimerNotification* registration = globals->hostTimer.load();
    if (registration != nullptr)
    {
        engine->registerForCoreTimer(registration, registration->intervalNs);
    }
}

extern "C" VOCADE_API int vocadeEnableWatchdog(int32_t enable)
{
    const int gate = initializedGate("vocadeEnableWatchdog");
    if (gate != VOCADE_RESULT_OK)
    {
        return gate;
    }
    Log::d(kApiTag, "vocadeEnableWatchdog(%d)", static_cast<int>(enable));
    queueCall(
        "vocadeEnableWatchdog",
        [on = enable != 0] {
            if (Engine* engine = g_pEngine.load())
            {
                engine->enableWatchdog(on);
            }
        },
        TaskExecutor::sfFront);
    return VOCADE_RESULT_OK;
}

extern "C" VOCADE_API int vocadePlatformNotifyChanges(const char* changesJson)
{
    const int gate = initializedGate("vocadePlatformNotifyChanges");
    if (gate != VOCADE_RESULT_OK)
    {
        return gate;
    }
    Log::d(kApiTag, "vocadePlatformNotifyChanges()");
    queueCall("vocadePlatformNotifyChanges", [text = copyOrEmpty(changesJson)] {
        if (Engine* engine = g_pEngine.load())
        {
            engine->platformNotifyChanges(text.c_str());
        }
    });
    return VOCADE_RESULT_OK;
}

extern "C" VOCADE_API int vocadeSetMissionId(const char* missionId)
{
    const int gate = initializedGate("vocadeSetMissionId");
    if (gate != VOCADE_RESULT_OK)
    {
        return gate;
    }
    Log::d(kApiTag, "vocadeSetMissionId(%s)", missionId != nullptr ? missionId : "(null)");
    // Null stays null: the engine turns it into the all-zero GUID.
    queueCall("vocadeSetMissionId", [isNull = missionId == nullptr, text = copyOrEmpty(missionId)] {
        if (Engine* engine = g_pEngine.load())
        {
            engine->setMissionId(isNull ? nullptr : text.c_str());
        }
    });
    return VOCADE_RESULT_OK;
}

extern "C" VOCADE_API int vocadeUnregisterFromHighResolutionTimerNative(void)
{
    const int gate = startedGate("vocadeUnregisterFromHighResolutionTimerNative");
    if (gate != VOCADE_RESULT_OK)
    {
        return gate;
    }
    Log::d(kApiTag, "vocadeUnregisterFromHighResolutionTimerNative()");
    GlobalVars* globals = g_globalVars.load();
    if (globals == nullptr)
    {
        return VOCADE_RESULT_OK;
    }
    ApplicationHighResTimerNotification* registration = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(hostTimerLock());
        registration = globals->hostTimer.exchange(nullptr);
    }
    if (registration == nullptr)
    {
        return VOCADE_RESULT_OK;
    }
    // Takes over the reference that GlobalVars held.
    auto held = std::make_shared<RegistrationReference>(registration);
    registration->__release_a_reference();
    queueCall("vocadeUnregisterFromHighResolutionTimerNative", [held] {
        if (Engine* engine = g_pEngine.load())
        {
            engine->unregisterFromHigResTimer(held->registration, held->registration->intervalNs);
        }
    });
    return VOCADE_RESULT_OK;
}

extern "C" VOCADE_API int vocadeRegisterForHighResolutionTimerNative(uint32_t intervalMs,
                                                                     VocadeHighResolutionTimerCallback_t callback)
{
    const int gate = startedGate("vocadeRegisterForHighResolutionTimerNative");
    if (gate != VOCADE_RESULT_OK)
    {
        return gate;
    }
    Log::d(kApiTag, "vocadeRegisterForHighResolutionTimerNative(%u)", static_cast<unsigned>(intervalMs));
    if (intervalMs == 0 || callback == nullptr)
    {
        return vocadeUnregisterFromHighResolutionTimerNative();
    }
    GlobalVars* globals = g_globalVars.load();
    if (globals == nullptr)
    {
        return VOCADE_RESULT_NOT_INITIALIZED;
    }
    std::shared_ptr<RegistrationReference> held;
    {
        std::lock_guard<std::recursive_mutex> guard(hostTimerLock());
        if (globals->hostTimer.load() != nullptr)
        {
            return VOCADE_RESULT_HIGH_RESOLUTION_TIMER_ALREADY_EXISTS;
        }
        auto* registration = new ApplicationHighResTimerNotification();
        registration->tickFunction = &onHighResolutionTimerTick;
        // In 64 bits: 5000 ms is 5000000000 ns.
        registration->intervalNs = static_cast<uint64_t>(intervalMs) * 1000000ULL;
        registration->hostCallback = callback;
        registration->__add_a_reference();
        globals->hostTimer.store(registration);
        held = std::make_shared<RegistrationReference>(registration);
    }
    queueCall("vocadeRegisterForHighResolutionTimerNative", [held] {
        if (Engine* engine = g_pEngine.load())
        {
            engine->registerForCoreTimer(held->registration, held->registration->intervalNs);
        }
    });
    return VOCADE_RESULT_OK;
}
