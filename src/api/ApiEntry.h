#pragma once

// The one entry path of the exported functions: the call's gates, its place in the in-flight count
// that vocadeShutdown drains, and the barrier that turns any exception into a result code.

#include "api/ApiState.h"

#include <atomic>
#include <exception>
#include <new>
#include <stdexcept>
#include <type_traits>

// Users of something that shutdown frees: a user enters (counted) or is turned away once the drain is
// closed; closing and then waiting leaves no user inside. Entering counts before it reads the switch and
// closing sets the switch before it reads the count, so either the user sees it closed or the closer
// waits for it (both sequentially consistent).
class Drain
{
public:
    bool enter()
    {
        m_inFlight.fetch_add(1);
        if (m_open.load())
        {
            return true;
        }
        m_inFlight.fetch_sub(1);
        return false;
    }
    void leave()
    {
        m_inFlight.fetch_sub(1);
    }
    void open()
    {
        m_open.store(true);
    }
    void close()
    {
        m_open.store(false);
    }
    bool isOpen() const
    {
        return m_open.load();
    }
    // Waits until no user is inside; `own` users of the calling thread are not waited for.
    void wait(int32_t own = 0) const;

private:
    std::atomic<bool> m_open{false};
    std::atomic<int32_t> m_inFlight{0};
};

// One use of a drain for a scope.
class DrainEntry
{
public:
    explicit DrainEntry(Drain& drain, bool use = true) : m_drain(drain), m_entered(use && drain.enter())
    {}
    ~DrainEntry()
    {
        if (m_entered)
        {
            m_drain.leave();
        }
    }
    DrainEntry(const DrainEntry&) = delete;
    DrainEntry& operator=(const DrainEntry&) = delete;
    explicit operator bool() const
    {
        return m_entered;
    }

private:
    Drain& m_drain;
    bool m_entered;
};

// Exported calls that reach the engine or the API queues: vocadeInitialize opens it once the queues
// exist, vocadeShutdown closes and drains it before it frees them.
extern Drain g_callDrain;
// Deliveries into "apiNotificationQ" (events and log lines): closed and drained before the queue goes.
extern Drain g_deliveryDrain;
// Exported calls in flight on the calling thread (a callback calling back in).
int32_t& callsInFlightOnThisThread();

// Thrown by a call when the host's arguments are at fault; answered -1.
struct HostArgumentError : std::invalid_argument
{
    using std::invalid_argument::invalid_argument;
};

enum class ApiGate
{
    none,        // no initialisation needed (utilities, certificate store, logging switches)
    initialized, // accepted while stopped
    started      // only while started
};

// What the entry path needs to know of one exported call.
struct ApiCall
{
    const char* name;
    ApiGate gate;
};

void logCallFailure(const char* callName, const char* what);
// The gate's warning for a call turned away before initialisation or once shutdown has begun.
void warnNotInitialized(const char* callName);

// Runs body (answering Result) behind the call's gates and the exception barrier. `refused` is the
// answer of a text call that did not run; for int calls the gate's code is answered.
template <typename Result, typename Body> Result apiEntry(const ApiCall& call, Result refused, Body&& body)
{
    constexpr bool isCode = std::is_same_v<Result, int>;
    DrainEntry entry(g_callDrain, call.gate != ApiGate::none);
    if (call.gate != ApiGate::none)
    {
        if (!entry)
        {
            warnNotInitialized(call.name);
            if constexpr (isCode)
            {
                return VOCADE_RESULT_NOT_INITIALIZED;
            }
            else
            {
                return refused;
            }
        }
        const int gate = call.gate == ApiGate::started ? startedGate(call.name) : initializedGate(call.name);
        if (gate != VOCADE_RESULT_OK)
        {
            if constexpr (isCode)
            {
                return gate;
            }
            else
            {
                return refused;
            }
        }
    }
    // Counted on this thread too, so that a shutdown made from inside a call does not wait for itself.
    struct ThreadCount
    {
        explicit ThreadCount(bool counted) : counted(counted)
        {
            callsInFlightOnThisThread() += counted ? 1 : 0;
        }
        ~ThreadCount()
        {
            callsInFlightOnThisThread() -= counted ? 1 : 0;
        }
        const bool counted;
    } threadCount(static_cast<bool>(entry));
    try
    {
        return body();
    }
    catch (const std::invalid_argument& e)
    {
        logCallFailure(call.name, e.what());
        if constexpr (isCode)
        {
            return VOCADE_RESULT_INVALID_PARAMETERS;
        }
        else
        {
            return refused;
        }
    }
    catch (const std::length_error& e)
    {
        logCallFailure(call.name, e.what());
        if constexpr (isCode)
        {
            return VOCADE_RESULT_INVALID_PARAMETERS;
        }
        else
        {
            return refused;
        }
    }
    catch (const std::bad_array_new_length& e)
    {
        logCallFailure(call.name, e.what());
        if constexpr (isCode)
        {
            return VOCADE_RESULT_INVALID_PARAMETERS;
        }
        else
        {
            return refused;
        }
    }
    catch (const std::exception& e)
    {
        logCallFailure(call.name, e.what());
    }
    catch (...)
    {
        logCallFailure(call.name, "an unknown exception");
    }
    if constexpr (isCode)
    {
        return VOCADE_RESULT_GENERAL_FAILURE;
    }
    else
    {
        return refused;
    }
}

template <typename Body> int apiEntry(const ApiCall& call, Body&& body)
{
    return apiEntry<int>(call, VOCADE_RESULT_NOT_INITIALIZED, std::forward<Body>(body));
}

// A text call: the calling thread's result text, emptied, is what a refused or failed call answers.
template <typename Body> const char* apiTextEntry(const ApiCall& call, Body&& body)
{
    std::string& text = threadReturnText();
    text.clear();
    const char* result = apiEntry<const char*>(call, text.c_str(), std::forward<Body>(body));
    return result != nullptr ? result : threadReturnText().c_str();
}
