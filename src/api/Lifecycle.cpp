/*
 * Brings an engine session up and down. Initialization checks the texts, starts the two queues and
 * builds the engine on the call queue; start and stop change the run state under the accept lock
 * and leave the work to tasks on that queue, where shutdown also deletes the engine. The lifecycle
 * lock spans a whole initialization or shutdown, the accept lock just one state change and its
 * submit. Between initialization and shutdown a session may be started and stopped repeatedly.
 */
#include "api/ApiEntry.h"
#include "api/ApiState.h"
#include "api/Forwarders.h"

#include "config/EnginePolicy.h"
#include "config/Identity.h"
#include "engine/Engine.h"
#include "engine/SecretMasker.h"
#include "runtime/NetUtils.h"
#include "runtime/ProcessUtils.h"
#include "runtime/TaskExecutor.h"
#include "security/CryptoInit.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

// The caller owns the running queue; shutdownLocked stops each one before deleting it.
TaskExecutor* startQueue(const char* name)
{
    auto* queue = new TaskExecutor();
    queue->setName(name);
    queue->start();
    return queue;
}

void logNic(ILogger::Level level, const char* prefix, const Utils::NetworkInterfaceInfo& nic)
{
    Log::write(level, kApiTag,
               "%sname='%s' (%s), description=%s, family=%d, address='%s', available=%d, loopBack=%d, "
               "supportsMulticast=%d",
               prefix, nic.name, nic.friendlyName, nic.description, nic.family, nic.address, nic.available ? 1 : 0,
               nic.isLoopback ? 1 : 0, nic.supportsMulticast ? 1 : 0);
}

// Held while a start or stop is accepted and its task queued, so tasks run in the order the requests
// were accepted.
std::mutex g_acceptLock;

std::mutex& acceptLock()
{
    return g_acceptLock;
}

// Blocking lifecycle calls made from a library thread would wait on themselves.
bool refuseOnLibraryThread(const char* callName)
{
    // A shutdown made from an event callback, for instance, would stop and delete the notification
    // queue on the very thread that is running the callback.
    if (!isOnLibraryThread())
    {
        return false;
    }
    Log::e(kApiTag, "%s must not be called from a callback, the log hook or the host timer", callName);
    return true;
}

// Held by vocadeInitialize and vocadeShutdown: one session begins or ends at a time. Trivially
// destructible, so the unload routine may take it after static destruction.
std::mutex g_lifecycleLock;

// What vocadeStart waits for: set once, by the start task or, when the task is destroyed unrun, by its
// destruction.
struct StartOutcome
{
    std::promise<bool> promise;
    std::atomic<bool> answered{false};
    void answer(bool ok)
    {
        // The exchange lets the first answer through and drops later ones, since set_value throws
        // on a promise that already has its value. After answer(true) the destructor's
        // answer(false) therefore does nothing.
        if (!answered.exchange(true))
        {
            promise.set_value(ok);
        }
    }
    ~StartOutcome()
    {
        answer(false);
    }
};

// Runs on the call queue. The caller is answered last, so when vocadeStart returns success the run
// state has been updated and the started event handed over.
void runStart(StartOutcome& outcome)
{
    try
    {
        if (Engine* engine = g_pEngine.load())
        {
            engine->start();
            applyHeldRequests(engine);
            reRegisterHostTimer(engine);
        }
    }
    catch (const std::exception& e)
    {
        Log::e(kApiTag, "vocadeStart failed: %s", e.what());
        // The run state is left at rsStarting; vocadeStart takes it back to rsStopped when it
        // reads this answer.
        outcome.answer(false);
        return;
    }
    catch (...)
    {
        Log::e(kApiTag, "vocadeStart failed");
        outcome.answer(false);
        return;
    }
    // A stop accepted meanwhile keeps its rsStopping; its task runs next and reports the stop.
    transitionRunState(rsStarting, rsStarted);
    engineForwarder().onEngineStarted(nullptr);
    outcome.answer(true);
}

} // namespace

std::mutex& lifecycleLock()
{
    return g_lifecycleLock;
}

extern "C" VOCADE_API int vocadeInitialize(const char* enginePolicyJson, const char* userIdentityJson,
                                           const char* tempStoragePath)
{
    return apiEntry({"vocadeInitialize", ApiGate::none}, [&]() -> int {
        const std::lock_guard<std::mutex> lifecycle(lifecycleLock());
        LibraryInit();
        if (ILogger* logger = g_logger.load())
        {
            // The last shutdown disabled the logger but kept it, so a new session has to enable it
            // again.
            logger->enable();
        }
        Log::d(kApiTag, "vocadeInitialize");
        int major = 0;
        int minor = 0;
        int patch = 0;
        Utils::getOsVersion(major, minor, patch);
        if (!Crypto::isOk())
        {
            Log::e(kApiTag, "crypto module initialization failed");
            return VOCADE_RESULT_CRYPTO_MODULE_INITIALIZATION_FAILED;
        }
        char cwd[1024];
        // The directory is wanted for the log line alone, so a failure, such as a path too long
        // for the buffer, does not stop the initialization.
        if (getcwd(cwd, sizeof(cwd)) == nullptr)
        {
            std::snprintf(cwd, sizeof(cwd), "./");
        }
        // shutdownLocked clears both pointers, which is what allows a new initialization after it.
        if (g_apiCallTaskExecutor.load() != nullptr || g_notificationTaskExecutor.load() != nullptr)
        {
            Log::e(kApiTag, "already initialized");
            return VOCADE_RESULT_ALREADY_INITIALIZED;
        }
        Log::i(kApiTag,
               "Vocade Engine version %s %s for %s v%d.%d.%d, build time %s @ %s, cpu=%d, mdf=%d, pid=%d, cwd='%s'",
               kVocadeVersionText, "[RELEASE]", "linux", major, minor, patch, __DATE__, __TIME__, Utils::numberOfCpus(),
               Utils::getMaxOpenFds(), Utils::getProcessId(), cwd);

        const std::string policyText = copyOrEmpty(enginePolicyJson);
        const std::string identityText = copyOrEmpty(userIdentityJson);
        const std::string tempPath = copyOrEmpty(tempStoragePath);

        ConfigurationObjects::EnginePolicy policy;
        // A refusal up to the NIC choice leaves no queue or engine behind, so the host can simply
        // call again with other arguments.
        if (!policy.deserialize(policyText.c_str()))
        {
            Log::e(kApiTag, "cannot deserialize engine policy '%s'", Utils::maskSecrets(policyText).c_str());
            return VOCADE_RESULT_INVALID_PARAMETERS;
        }
        ConfigurationObjects::Identity identity;
        if (!identity.deserialize(identityText.c_str()))
        {
            Log::e(kApiTag, "cannot deserialize user identity '%s'", identityText.c_str());
            return VOCADE_RESULT_INVALID_PARAMETERS;
        }

        // A NIC named by the policy is taken as it is; just an empty name is replaced, by the
        // first viable IPv4 interface.
        if (policy.networking.defaultNic.empty())
        {
            Utils::NetworkInterfaceInfo nic;
            if (!Utils::getFirstViableNic(nic, AF_INET))
            {
                Log::f(kApiTag, "no viable nics found - following nics are present:");
                for (const auto& present : Utils::getNics())
                {
                    logNic(ILogger::lFatal, "", present);
                }
                return VOCADE_RESULT_GENERAL_FAILURE;
            }
            logNic(ILogger::lInfo, "nic: ", nic);
            policy.networking.defaultNic = nic.name;
        }

        g_engineInitFailed.store(false);
        g_apiCallTaskExecutor.store(startQueue("apiCallQ"));
        g_notificationTaskExecutor.store(startQueue("apiNotificationQ"));
        // Opened once the notification queue is stored, because submitDelivery drops an event when
        // the drain is closed or the queue is null.
        g_deliveryDrain.open();
        deliverHeldLogLines();

        // Serialized after the NIC was filled in, so the engine receives the chosen interface and
        // not the host's empty name.
        const std::string normalisedPolicy = policy.serialize(-1);
        const std::string normalisedIdentity = identity.serialize(-1);
        // Stands as the answer if the task never gets to set it.
        int result = VOCADE_RESULT_GENERAL_FAILURE;
        // Capturing locals by reference is sound because submitAndWait holds this frame until the
        // task is done.
        g_apiCallTaskExecutor.load()->submitAndWait("vocadeInitialize", [&] {
            try
            {
                auto* engine = new Engine();
                // Stored before it is initialized: if a later step throws, shutdownLocked still
                // finds the engine and deletes it.
                g_pEngine.store(engine);
                engine->performInitialization();
                GlobalVars* globals = g_globalVars.load();
                engine->setCertStore(globals != nullptr ? globals->certStore.get() : nullptr);
                engine->setEngineNotificationSubscriber(&engineForwarder());
                engine->setGroupNotificationSubscriber(&groupForwarder());
                engine->setBridgeNotificationSubscriber(&bridgeForwarder());
                engine->setJunctionNotificationSubscriber(&junctionForwarder());
                engine->setTempStoragePath(tempPath.c_str());
                engine->setUserIdentity(normalisedIdentity.c_str());
                result = engine->setPolicy(normalisedPolicy.c_str()) ? VOCADE_RESULT_OK : VOCADE_RESULT_GENERAL_FAILURE;
            }
            catch (...)
            {
                result = VOCADE_RESULT_GENERAL_FAILURE;
            }
        });
        // A failed engine and its queues stay in place: vocadeStart refuses, and another
        // initialization answers that one was already made, until a shutdown clears everything.
        if (result != VOCADE_RESULT_OK)
        {
            g_engineInitFailed.store(true);
        }
        // Opened last, after the setup task has ended, and also after a failed setup.
        g_callDrain.open();
        return result;
    });
}

extern "C" VOCADE_API int vocadeStart(void)
{
    return apiEntry({"vocadeStart", ApiGate::initialized}, [&]() -> int {
        if (refuseOnLibraryThread("vocadeStart"))
        {
            return VOCADE_RESULT_GENERAL_FAILURE;
        }
        if (g_engineInitFailed.load() || g_pEngine.load() == nullptr)
        {
            Log::e(kApiTag, "vocadeStart: the engine failed to initialize");
            return VOCADE_RESULT_GENERAL_FAILURE;
        }
        std::future<bool> started;
        {
            std::lock_guard<std::mutex> guard(acceptLock());
            // Read under the lock, so two concurrent starts cannot both find the engine stopped.
            const int32_t state = currentRunState();
            if (state == rsStarting || state == rsStarted)
            {
                Log::w(kApiTag, "already started or starting in %s", "vocadeStart");
                return VOCADE_RESULT_ALREADY_STARTED;
            }
            // A start may overtake a stop that is still running. The state goes from rsStopping to
            // rsStarting, the stop task's change from rsStopping to rsStopped then no longer
            // applies, and the start task runs behind it.
            transitionRunState(state, rsStarting);
            Log::d(kApiTag, "vocadeStart");
            // Answered false when the task fails or is destroyed unrun, so the caller never waits forever.
            auto outcome = std::make_shared<StartOutcome>();
            // outcome is local to this block, so at the get() below the task alone keeps it alive.
            // Held any longer here, a task dropped unrun would not destroy it and get() would
            // block forever.
            started = outcome->promise.get_future();
            TaskExecutor* queue = g_apiCallTaskExecutor.load();
            if (!queue->submit("vocadeStart", [outcome] { runStart(*outcome); }))
            {
                transitionRunState(rsStarting, rsStopped);
                return VOCADE_RESULT_GENERAL_FAILURE;
            }
        }
        // Waited for outside the accept lock, so a stop can be accepted while the engine is still
        // starting.
        if (!started.get())
        {
            transitionRunState(rsStarting, rsStopped);
            return VOCADE_RESULT_GENERAL_FAILURE;
        }
        return VOCADE_RESULT_OK;
    });
}

// With wait set it returns once the state has left rsStopping, otherwise as soon as the task is
// queued. If a stop is already under way it answers VOCADE_RESULT_NOT_STARTED at once, even with
// wait set; a shutdown's own task then queues behind that stop.
int _internal_vocadeStop(bool wait)
{
    Log::d(kApiTag, "_internal_vocadeStop");
    if (!isLibraryInitialized())
    {
        return VOCADE_RESULT_NOT_INITIALIZED;
    }
    {
        std::lock_guard<std::mutex> guard(acceptLock());
        const int32_t state = currentRunState();
        if (state == rsStopped || state == rsStopping)
        {
            return VOCADE_RESULT_NOT_STARTED;
        }
        transitionRunState(state, rsStopping);
        TaskExecutor* queue = g_apiCallTaskExecutor.load();
        const bool queued = queue != nullptr && queue->submit("_internal_vocadeStop", [] {
            if (Engine* engine = g_pEngine.load())
            {
                engine->stop();
            }
            // Covers a stop that found no engine. After notifyInterfaceThatEngineHasStopped has
            // already made this change it has no effect.
            transitionRunState(rsStopping, rsStopped);
        });
        if (!queued)
        {
            // No task will make this change, and without it the loop below would not end.
            transitionRunState(rsStopping, rsStopped);
        }
    }
    // Polls every 10 ms with the lock released. A start accepted meanwhile also ends the wait, as
    // the state is then rsStarting.
    while (wait && currentRunState() == rsStopping)
    {
        Log::d(kApiTag, "_internal_vocadeStop waiting for stopped state");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return VOCADE_RESULT_OK;
}

void notifyInterfaceThatEngineHasStopped()
{
    // The event goes first: a shutdown waiting on rsStopping must not get as far as closing the
    // delivery drain before it is queued.
    engineForwarder().onEngineStopped(nullptr);
    transitionRunState(rsStopping, rsStopped);
}

extern "C" VOCADE_API int vocadeStop(void)
{
    return apiEntry({"vocadeStop", ApiGate::initialized}, [&]() -> int {
        Log::d(kApiTag, "vocadeStop");
        // A quick answer without the lock. _internal_vocadeStop looks again under it, so two stops
        // that both pass here still queue one task.
        const int32_t state = currentRunState();
        if (state == rsStopped || state == rsStopping)
        {
            Log::w(kApiTag, "already stopped or stopping in %s", "vocadeStop");
            return VOCADE_RESULT_NOT_STARTED;
        }
        return _internal_vocadeStop(false);
    });
}

extern "C" VOCADE_API int vocadeShutdown(void)
{
    return apiEntry({"vocadeShutdown", ApiGate::none}, [&]() -> int {
        if (!isLibraryInitialized())
        {
            return VOCADE_RESULT_NOT_INITIALIZED;
        }
        // Comes before the lock, so a refused call cannot block on it.
        if (refuseOnLibraryThread("vocadeShutdown"))
        {
            return VOCADE_RESULT_GENERAL_FAILURE;
        }
        const std::lock_guard<std::mutex> lifecycle(lifecycleLock());
        return shutdownLocked();
    });
}

// The caller must hold lifecycleLock(), as vocadeShutdown and the unload routine do.
int shutdownLocked()
{
    // Looked at again because another shutdown may have finished while this one waited for the
    // lock.
    if (!isLibraryInitialized())
    {
        return VOCADE_RESULT_NOT_INITIALIZED;
    }
    Log::d(kApiTag, "vocadeShutdown");
    // New calls answer -2 from here on; the stop releases reads that wait for a mix, then every call
    // still inside the library (but the caller's own) is waited for before anything is freed.
    g_callDrain.close();
    _internal_vocadeStop(true);
    g_callDrain.wait(callsInFlightOnThisThread());
    endHostTimerRegistration();
    TaskExecutor* apiQueue = g_apiCallTaskExecutor.load();
    apiQueue->submitAndWait("vocadeShutdown", [] {
        applyHeldRequests(nullptr);
        // Cleared first, so whoever loads the pointer from now on finds null and not an engine
        // being deleted.
        Engine* engine = g_pEngine.exchange(nullptr);
        if (engine != nullptr)
        {
            // Runs even when the stop task has already stopped the engine, so Engine::stop must
            // bear a repeat.
            engine->stop();
            engine->performCleanup();
            delete engine;
        }
    });
    g_apiCallTaskExecutor.store(nullptr);
    apiQueue->stop();
    delete apiQueue;
    // Events and log lines: no delivery is being queued once the drain is empty.
    g_deliveryDrain.close();
    g_deliveryDrain.wait();
    // Goes after the call queue, so events raised by the engine's last stop and cleanup can still
    // be queued.
    TaskExecutor* notificationQueue = g_notificationTaskExecutor.exchange(nullptr);
    notificationQueue->stop();
    delete notificationQueue;
    g_engineInitFailed.store(false);
    if (ILogger* logger = g_logger.load())
    {
        logger->disable();
    }
    return VOCADE_RESULT_OK;
}
