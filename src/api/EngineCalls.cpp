// Queued engine calls of the engine core (watchdog switch, platform notices, mission id) and the
// host's high-resolution timer.
#include "api/ApiEntry.h"
#include "api/ApiState.h"
#include "api/EngineCall.h"

#include "engine/Engine.h"
#include "runtime/ApplicationHighResTimerNotification.h"
#include "runtime/TaskExecutor.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// Requests the stopped engine could not take: held on "apiCallQ" (their only reader and writer) until
// the next start hands them over in the order given.
struct HeldRequests
{
    bool hasMissionId = false;
    bool missionIdIsNull = false;
    std::string missionId;
    std::vector<std::string> platformChanges;
};

constexpr size_t kMaxHeldPlatformChanges = 256;

// Made when something must be held and freed when handed over, so nothing outlives the session.
HeldRequests* g_heldRequests = nullptr;

HeldRequests& holdUntilStart()
{
    if (g_heldRequests == nullptr)
    {
        g_heldRequests = new HeldRequests();
    }
    return *g_heldRequests;
}

} // namespace

void applyHeldRequests(Engine* engine)
{
    std::unique_ptr<HeldRequests> held(g_heldRequests);
    g_heldRequests = nullptr;
    if (held == nullptr || engine == nullptr)
    {
        return;
    }
    if (held->hasMissionId)
    {
        engine->setMissionId(held->missionIdIsNull ? nullptr : held->missionId.c_str());
    }
    for (const std::string& change : held->platformChanges)
    {
        engine->platformNotifyChanges(change.c_str());
    }
}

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

void endHostTimerRegistration()
{
    GlobalVars* globals = g_globalVars.load();
    if (globals == nullptr)
    {
        return;
    }
    ApplicationHighResTimerNotification* registration = nullptr;
    {
        // A tick running now holds the lock: it ends before the registration goes.
        std::lock_guard<std::recursive_mutex> guard(hostTimerLock());
        registration = globals->hostTimer.exchange(nullptr);
    }
    if (registration != nullptr)
    {
        registration->__release_a_reference();
    }
}

extern "C" VOCADE_API int vocadeEnableWatchdog(int32_t enable)
{
    return queueEngineCall<&Engine::enableWatchdog>(
        {__func__, ApiGate::initialized, Shown::arguments, TaskExecutor::sfFront}, enable);
}

extern "C" VOCADE_API int vocadePlatformNotifyChanges(const char* changesJson)
{
    return apiEntry({"vocadePlatformNotifyChanges", ApiGate::initialized}, [&]() -> int {
        Log::d(kApiTag, "vocadePlatformNotifyChanges()");
        queueCall("vocadePlatformNotifyChanges", [text = copyOrEmpty(changesJson)] {
            Engine* engine = g_pEngine.load();
            if (engine != nullptr && !engine->platformNotifyChanges(text.c_str()))
            {
                std::vector<std::string>& changes = holdUntilStart().platformChanges;
                if (changes.size() >= kMaxHeldPlatformChanges)
                {
                    Log::w(kApiTag, "platform change dropped: %zu are held until the next start", changes.size());
                    changes.erase(changes.begin());
                }
                changes.push_back(text);
            }
        });
        return VOCADE_RESULT_OK;
    });
}

extern "C" VOCADE_API int vocadeSetMissionId(const char* missionId)
{
    return apiEntry({"vocadeSetMissionId", ApiGate::initialized}, [&]() -> int {
        Log::d(kApiTag, "vocadeSetMissionId(%s)", missionId != nullptr ? missionId : "(null)");
        // Null stays null: the engine turns it into the all-zero GUID.
        queueCall("vocadeSetMissionId", [isNull = missionId == nullptr, text = copyOrEmpty(missionId)] {
            Engine* engine = g_pEngine.load();
            if (engine != nullptr && !engine->setMissionId(isNull ? nullptr : text.c_str()))
            {
                HeldRequests& held = holdUntilStart();
                held.hasMissionId = true;
                held.missionIdIsNull = isNull;
                held.missionId = text;
            }
        });
        return VOCADE_RESULT_OK;
    });
}

extern "C" VOCADE_API int vocadeUnregisterFromHighResolutionTimerNative(void)
{
    return apiEntry({"vocadeUnregisterFromHighResolutionTimerNative", ApiGate::started}, [&]() -> int {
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
    });
}

extern "C" VOCADE_API int vocadeRegisterForHighResolutionTimerNative(uint32_t intervalMs,
                                                                     VocadeHighResolutionTimerCallback_t callback)
{
    return apiEntry({"vocadeRegisterForHighResolutionTimerNative", ApiGate::started}, [&]() -> int {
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
    });
}
