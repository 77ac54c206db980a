#pragma once

#include "vocade/VocadeEngine.h"

#include "engine/GlobalVars.h"
#include "runtime/ILogger.h"
#include "runtime/TaskExecutor.h"

#include <atomic>
#include <string>
#include <thread>

class Engine;
class TaskExecutor;

// The interface module's process-wide state. Plain atomics: exported calls read them on any host
// thread without a lock; vocadeInitialize and vocadeShutdown must not race other calls.
extern std::atomic<Engine*> g_pEngine;
extern std::atomic<TaskExecutor*> g_apiCallTaskExecutor;
extern std::atomic<TaskExecutor*> g_notificationTaskExecutor;
extern std::atomic<bool> g_libraryInitCalled;
extern std::atomic<bool> g_unloading;
extern std::atomic<bool> g_moduleAllowsNotifications;
extern std::atomic<bool> g_appAllowsNotifications;
// Set when the initialisation task failed: nothing may reach the engine until vocadeShutdown.
extern std::atomic<bool> g_engineInitFailed;
// Threads of the two API queues, to refuse blocking calls made from them.
extern std::atomic<std::thread::id> g_apiCallThread;
extern std::atomic<std::thread::id> g_notificationThread;

extern const char* const kApiTag;

// One-time library set-up and teardown (load and unload routines).
bool LibraryInit();
void OnUnload();
// Applies VOCADE_LOG_LEVEL, VOCADE_LOG_SYSLOG and VOCADE_LOG_ARGS_CLASSES (load routine).
void readLoggingEnvironment(ILogger& logger);

// Initialised: the load routine ran and both API queues exist.
bool isLibraryInitialized();
// The gates of the exported calls: 0, or -2 / -5 with their warning (none while unloading).
int initializedGate(const char* callName);
int startedGate(const char* callName);
// True on a thread of the library's queues ("apiCallQ", "apiNotificationQ", "engineMainQ").
bool isOnLibraryThread();

// Moves the run state from one value to another; logs the transition. False when the state was
// not `from`.
bool transitionRunState(int32_t from, int32_t to);
int32_t currentRunState();

// Host texts: a null pointer reads as "".
std::string copyOrEmpty(const char* text);
const char* shown(const char* text);

// Queues a task on "apiCallQ"; a refusal is not reported to the host (the queue ends only while the
// library shuts down).
void queueCall(const char* name, TaskExecutor::Task task, uint32_t flags = 0);

// A call that takes only a group id: the started gate, the debug line (with the id), then the engine
// operation on "apiCallQ".
using GroupIdOperation = void (Engine::*)(const char*);
int queueGroupIdCall(const char* name, const char* line, const char* groupId, GroupIdOperation operation);

// The calling thread's text for text-returning calls.
std::string& threadReturnText();

// Log-line plumbing (vocadeLogging.cpp).
void internalLoggingHook(ILogger::Level level, const char* tag, const char* line);
void deliverHeldLogLines();
void discardHeldLogLines();

// Stops the engine; with wait, until the run state is rsStopped (Lifecycle.cpp).
int _internal_vocadeStop(bool wait);
void notifyInterfaceThatEngineHasStopped();

// Registers the host's timer registration, if any, with the engine again (EngineCalls.cpp); the start
// task calls it, since a stop ends every core timer.
void reRegisterHostTimer(Engine* engine);

// The gate of the direct device calls (AudioDeviceCalls.cpp): vocadeInitialize opens it; vocadeShutdown
// closes it, stops the engine (releasing reads that wait for a mix) and waits for calls in flight
// before the engine is deleted.
void openDeviceCallGate();
void closeDeviceCallGate();
void waitForDeviceCalls();
// One direct device call in flight (audio and network device calls): the engine while the gate is open,
// else null.
class DeviceCall
{
public:
    DeviceCall();
    ~DeviceCall();
    DeviceCall(const DeviceCall&) = delete;
    DeviceCall& operator=(const DeviceCall&) = delete;
    Engine* engine() const
    {
        return m_engine;
    }

private:
    Engine* m_engine = nullptr;
};

// Event table (Events.cpp).
void clearEventTable();

// The library's copy of the host's callback table: one atomic slot per member, so a delivery reads
// either the old or the new pointer of its slot, never a torn one.
constexpr int kEventSlotCount = 68;
extern std::atomic<void (*)()> g_eventSlots[kEventSlotCount];
