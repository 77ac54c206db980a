/*
 * Holds the shared state behind the exported calls and decides whether a call may run now.
 * apiEntry first enters g_callDrain, then asks initializedGate or startedGate, which read the
 * atomics here and the run state in g_globalVars. Once g_unloading is set, refusals keep their
 * result codes but are no longer logged. A drain must be closed before wait, or new users can keep
 * its count up.
 */
#include "api/ApiState.h"
#include "api/ApiEntry.h"

#include "engine/Engine.h"
#include "runtime/Platform.h"
#include "runtime/TaskExecutor.h"

#include <chrono>
#include <thread>

std::atomic<Engine*> g_pEngine{nullptr};
std::atomic<TaskExecutor*> g_apiCallTaskExecutor{nullptr};
std::atomic<TaskExecutor*> g_notificationTaskExecutor{nullptr};
std::atomic<bool> g_libraryInitCalled{false};
std::atomic<bool> g_unloading{false};
std::atomic<bool> g_moduleAllowsNotifications{false};
std::atomic<bool> g_appAllowsNotifications{false};
std::atomic<bool> g_engineInitFailed{false};

const char* const kApiTag = "====VocadeInterface====";

bool isLibraryInitialized()
{
    return g_libraryInitCalled.load() && g_apiCallTaskExecutor.load() != nullptr &&
           g_notificationTaskExecutor.load() != nullptr;
}

int initializedGate(const char* callName)
{
    if (isLibraryInitialized() && !g_unloading.load())
    {
        return VOCADE_RESULT_OK;
    }
    if (!g_unloading.load())
    {
        Log::w(kApiTag, "not initialized in %s", callName);
    }
    return VOCADE_RESULT_NOT_INITIALIZED;
}

int startedGate(const char* callName)
{
    // Checked first, so a call made before initialisation answers "not initialized" rather than
    // "not started".
    const int initialized = initializedGate(callName);
    if (initialized != VOCADE_RESULT_OK)
    {
        return initialized;
    }
    if (currentRunState() == rsStarted)
    {
        return VOCADE_RESULT_OK;
    }
    if (!g_unloading.load())
    {
        Log::w(kApiTag, "not started in %s", callName);
    }
    return VOCADE_RESULT_NOT_STARTED;
}

bool isOnLibraryThread()
{
    return PlatformIsLibraryThread();
}

int32_t currentRunState()
{
    GlobalVars* globals = g_globalVars.load();
    // Without globals the state reads as stopped, so startedGate refuses instead of dereferencing
    // null.
    return globals != nullptr ? globals->runState.load() : static_cast<int32_t>(rsStopped);
}

bool transitionRunState(int32_t from, int32_t to)
{
    GlobalVars* globals = g_globalVars.load();
    if (globals == nullptr)
    {
        return false;
    }
    // A failed exchange overwrites its expected value, hence the local copy. Of two threads racing
    // from the same state, one wins and the other gets false.
    int32_t expected = from;
    if (!globals->runState.compare_exchange_strong(expected, to))
    {
        return false;
    }
    if (!g_unloading.load())
    {
        Log::i(kApiTag, "run state transitioning from %s to %s", runStateName(from), runStateName(to));
    }
    return true;
}

std::string& threadReturnText()
{
    // One string per thread: a returned c_str() lasts only until that thread's text changes.
    thread_local std::string text;
    return text;
}

std::string copyOrEmpty(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

const char* shown(const char* text)
{
    return text != nullptr ? text : "";
}

void queueCall(const char* name, TaskExecutor::Task task, uint32_t flags)
{
    // Loaded once, so the null check and the submit use the same pointer. Without a queue the task
    // is dropped unrun.
    TaskExecutor* queue = g_apiCallTaskExecutor.load();
    if (queue != nullptr)
    {
        queue->submit(name, std::move(task), flags);
    }
}

Drain g_callDrain;
Drain g_deliveryDrain;

void Drain::wait(int32_t own) const
{
    // With 3 calls inside and own = 1, this polls until the count falls to 1.
    while (m_inFlight.load() > own)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int32_t& callsInFlightOnThisThread()
{
    thread_local int32_t count = 0;
    return count;
}

void warnNotInitialized(const char* callName)
{
    if (!g_unloading.load())
    {
        Log::w(kApiTag, "not initialized in %s", callName);
    }
}

void logCallFailure(const char* callName, const char* what)
{
    Log::e(kApiTag, "%s failed: %s", callName, what != nullptr ? what : "");
}
