#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

class ApplicationHighResTimerNotification;
class CertStore;
class UrlRetriever;

// The run state of the library's engine, as the lifecycle calls move it.
enum RunState_t : int32_t
{
    rsStopped = 0,
    rsStarting = 1,
    rsStarted = 2,
    rsStopping = 3
};

const char* runStateName(int32_t state);

// The library's process-wide state: created by the load routine, deleted by the unload routine.
class GlobalVars
{
public:
    GlobalVars();
    GlobalVars(const GlobalVars&) = delete;
    GlobalVars& operator=(const GlobalVars&) = delete;
    virtual ~GlobalVars();

    // Held by discovery while it touches its service maps and the two retrieval collections.
    std::recursive_mutex lock;
    // Configuration fetches of every discovery manager, each with the manager that owns it: a manager
    // deletes only its own, and its stop cancels only its own.
    std::map<UrlRetriever*, const void*> runningRetrievals;
    // Fetches whose completion has run, waiting for their owner's next housekeeping to delete them.
    std::list<std::pair<UrlRetriever*, const void*>> finishedRetrievals;
    // The one certificate store of the process; its own lock serialises its users.
    std::unique_ptr<CertStore> certStore;
    // A RunState_t; moved only by compare-and-set.
    std::atomic<int32_t> runState{rsStopped};
    // The host's high-resolution timer registration (one reference held), or null.
    std::atomic<ApplicationHighResTimerNotification*> hostTimer{nullptr};
};

// Null before the load routine and after the unload routine.
extern std::atomic<GlobalVars*> g_globalVars;
