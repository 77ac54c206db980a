#pragma once

// The common exported call, one statement at its call site: the gates of the entry path, a debug line,
// copies of the arguments and one task on "apiCallQ" that runs an engine operation on the engine of
// that moment (none once the session ended). The call's name is given once and serves the gates, the
// line and the task.

#include "api/ApiEntry.h"
#include "api/ApiState.h"
#include "api/HeldArguments.h"
#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

// What the debug line of a queued call shows.
enum class Shown
{
    name,      // "vocadeX"
    nothing,   // "vocadeX()"
    arguments, // "vocadeX(a, b)": texts as given (null as ""), numbers in decimal
    masked     // "vocadeX(-cfg-)": the document may hold keys and is never shown
};

// One queued call: the exported function's name (its __func__), its gate, its line and its task flags.
struct QueuedCall
{
    const char* name;
    ApiGate gate;
    Shown shown;
    uint32_t flags = 0;
};

template <typename T> void appendShown(std::string& line, const T& value)
{
    if constexpr (std::is_convertible_v<T, const char*>)
    {
        line += shown(value);
    }
    else if constexpr (std::is_signed_v<T>)
    {
        line += std::to_string(static_cast<long long>(value));
    }
    else
    {
        line += std::to_string(static_cast<unsigned long long>(value));
    }
}

template <typename... Args> void logQueuedCall(const char* name, Shown how, const Args&... args)
{
    switch (how)
    {
    case Shown::name:
        Log::d(kApiTag, "%s", name);
        return;
    case Shown::nothing:
        Log::d(kApiTag, "%s()", name);
        return;
    case Shown::masked:
        Log::d(kApiTag, "%s(%s)", name, "-cfg-");
        return;
    case Shown::arguments:
        break;
    }
    std::string line;
    [[maybe_unused]] const char* separator = "";
    ((line += separator, appendShown(line, args), separator = ", "), ...);
    Log::d(kApiTag, "%s(%s)", name, line.c_str());
}

template <auto operation, typename... Args> int queueEngineCall(const QueuedCall& call, const Args&... args)
{
    return apiEntry({call.name, call.gate}, [&]() -> int {
        logQueuedCall(call.name, call.shown, args...);
        queueCall(
            call.name,
            [copies = holdAll(args...)] {
                if (Engine* engine = g_pEngine.load())
                {
                    callWithHeld([engine](const auto&... values) { (engine->*operation)(values...); }, copies);
                }
            },
            call.flags);
        return VOCADE_RESULT_OK;
    });
}

// A call whose copies outgrow a lambda (a payload the engine takes over): the record is owned by its task
// on "apiCallQ", which runs record->run(engine) on the engine of that moment; a task destroyed unrun, or
// refused by the queue, frees it.
template <typename Record> void queueOwnedCall(const char* name, std::unique_ptr<Record> record)
{
    const auto run = [](void*, void* owned) {
        const std::unique_ptr<Record> call(static_cast<Record*>(owned));
        if (Engine* engine = g_pEngine.load())
        {
            call->run(*engine);
        }
    };
    const auto drop = [](void*, void* owned) { delete static_cast<Record*>(owned); };
    TaskExecutor* queue = g_apiCallTaskExecutor.load();
    if (queue != nullptr && queue->submitFunction(name, run, drop, nullptr, record.get()))
    {
        record.release();
    }
}
