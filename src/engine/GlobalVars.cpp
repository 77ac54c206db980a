/*
 * Holds the process-wide state pointer, turns run states into log text and releases the host timer
 * at teardown.
 */
#include "engine/GlobalVars.h"

#include "runtime/ApplicationHighResTimerNotification.h"
#include "security/CertStore.h"

std::atomic<GlobalVars*> g_globalVars{nullptr};

const char* runStateName(int32_t state)
{
    switch (state)
    {
    case rsStopped:
        return "rsStopped";
    case rsStarting:
        return "rsStarting";
    case rsStarted:
        return "rsStarted";
    case rsStopping:
        return "rsStopping";
    }
    return "***UNKNOWN***";
}

// CertStore is only forward-declared in the header, so its unique_ptr needs this file's complete
// type.
GlobalVars::GlobalVars() : certStore(std::make_unique<CertStore>())
{}

GlobalVars::~GlobalVars()
{
    ApplicationHighResTimerNotification* timer = hostTimer.exchange(nullptr);
    if (timer != nullptr)
    {
        timer->__release_a_reference();
    }
}
