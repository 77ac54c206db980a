#pragma once

#include "vocade/VocadeEngine.h"

#include "engine/GlobalVars.h"
#include "runtime/ILogger.h"
#include "runtime/TaskExecutor.h"

#include <atomic>
#include <mutex>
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
// True on any thread the library started: its queues, timers, socket and transport readers, audio
// queues. Host code that runs there (a callback, the log hook, the host timer, a device control
// function) must not make a call that waits for the library's threads.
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

// Bounds on what a host hands in, checked before anything is copied (the header states them).
constexpr size_t kMaxDeviceBufferSamples = VOCADE_MAX_DEVICE_BUFFER_SAMPLES;
constexpr size_t kMaxPayloadBytes = VOCADE_MAX_PAYLOAD_BYTES;
constexpr size_t kMaxTimelinePayloadBytes = VOCADE_MAX_TIMELINE_PAYLOAD_BYTES;

// The calling thread's text for text-returning calls.
std::string& threadReturnText();

// Log-line plumbing (vocadeLogging.cpp).
void internalLoggingHook(ILogger::Level level, const char* tag, const char* line);
void deliverHeldLogLines();
void discardHeldLogLines();

// Stops the engine; with wait, until the run state is rsStopped (Lifecycle.cpp).
int _internal_vocadeStop(bool wait);
// Ends the session (vocadeShutdown's work); the caller holds the lifecycle lock (Lifecycle.cpp).
int shutdownLocked();
std::mutex& lifecycleLock();
void notifyInterfaceThatEngineHasStopped();

// Registers the host's timer registration, if any, with the engine again (EngineCalls.cpp); the start
// task calls it, since a stop ends every core timer.
void reRegisterHostTimer(Engine* engine);
// Hands the engine, just started, the mission id and platform changes given while it was stopped; on
// "apiCallQ" (EngineCalls.cpp). A null engine drops them (the session ends).
void applyHeldRequests(Engine* engine);
// Ends the host's timer registration with the session: once this returns no tick reaches the host and
// the next session starts without one (EngineCalls.cpp).
void endHostTimerRegistration();

// Event table (Events.cpp).
void clearEventTable();

// The library's copy of the host's callback table: one atomic slot per member, so a delivery reads
// either the old or the new pointer of its slot, never a torn one.
constexpr int kEventSlotCount = 68;
extern std::atomic<void (*)()> g_eventSlots[kEventSlotCount];
