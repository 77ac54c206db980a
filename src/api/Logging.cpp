#include "api/ApiEntry.h"
#include "api/ApiState.h"

#include "runtime/ConsoleLogger.h"
#include "runtime/TaskExecutor.h"

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace {

struct _QueuedLoggingEntry_t
{
    int32_t level;
    std::string tag;
    std::string line;
};

// Lines held until "apiNotificationQ" exists; bounded like the logger's own queue.
constexpr size_t kMaxHeldLines = 8192;

std::atomic<VocadeLoggingHook_t> g_loggingHook{nullptr};

// A mutex needs no destruction, so it is usable even while the process's static objects go away at
// exit; the held list is made on first use and freed by the unload routine.
static_assert(std::is_trivially_destructible_v<std::mutex>, "the held-line lock must outlive static destruction");
std::mutex g_heldLock;
std::deque<_QueuedLoggingEntry_t>* g_heldLines = nullptr;

std::mutex& heldLock()
{
    return g_heldLock;
}

std::deque<_QueuedLoggingEntry_t>& heldLines()
{
    if (g_heldLines == nullptr)
    {
        g_heldLines = new std::deque<_QueuedLoggingEntry_t>();
    }
    return *g_heldLines;
}

size_t g_droppedHeldLines = 0;

ConsoleLogger* consoleLogger()
{
    return dynamic_cast<ConsoleLogger*>(g_logger.load());
}

// Held while the hook runs: the setter takes it once after replacing the hook, so no call of the old
// hook is still running when the setter returns. The hook runs only on "apiNotificationQ".
static_assert(std::is_trivially_destructible_v<std::mutex>, "the hook lock must outlive static destruction");
std::mutex g_hookCallLock;

// Set while this thread runs the hook (and so holds the lock above): a setter called from the hook must
// not wait for itself. Kept by the thread, not read from the queue, which a shutdown may free meanwhile.
thread_local bool t_runningHook = false;

// A queued line goes to the hook of the moment it runs; with none left, to the console like any line.
void deliverLine(int32_t level, const std::string& tag, const std::string& line)
{
    std::lock_guard<std::mutex> guard(g_hookCallLock);
    struct RunningHook
    {
        RunningHook()
        {
            t_runningHook = true;
        }
        ~RunningHook()
        {
            t_runningHook = false;
        }
    } running;
    VocadeLoggingHook_t hook = g_loggingHook.load();
    if (hook != nullptr)
    {
        hook(level, tag.c_str(), line.c_str());
    }
    else if (ConsoleLogger* logger = consoleLogger())
    {
        logger->writeFormattedLine(static_cast<ILogger::Level>(level), line.c_str());
    }
}

void queueLine(TaskExecutor* queue, int32_t level, std::string tag, std::string line)
{
    queue->submit("internalLoggingHook",
                  [level, tag = std::move(tag), line = std::move(line)] { deliverLine(level, tag, line); });
}

} // namespace

void internalLoggingHook(ILogger::Level level, const char* tag, const char* line)
{
    {
        // The queue lives while the drain is open; shutdown closes it and waits before freeing the queue.
        const DrainEntry delivery(g_deliveryDrain);
        TaskExecutor* queue = delivery ? g_notificationTaskExecutor.load() : nullptr;
        if (queue != nullptr)
        {
            queueLine(queue, level, tag ? tag : "", line ? line : "");
            return;
        }
    }
    std::lock_guard<std::mutex> guard(heldLock());
    auto& held = heldLines();
    if (held.size() >= kMaxHeldLines)
    {
        held.pop_front();
        ++g_droppedHeldLines;
    }
    held.push_back({level, tag ? tag : "", line ? line : ""});
}

void deliverHeldLogLines()
{
    std::deque<_QueuedLoggingEntry_t> lines;
    size_t dropped = 0;
    {
        std::lock_guard<std::mutex> guard(heldLock());
        lines.swap(heldLines());
        dropped = g_droppedHeldLines;
        g_droppedHeldLines = 0;
    }
    TaskExecutor* queue = g_notificationTaskExecutor.load();
    if (queue == nullptr)
    {
        return;
    }
    for (auto& entry : lines)
    {
        queueLine(queue, entry.level, std::move(entry.tag), std::move(entry.line));
    }
    if (dropped > 0)
    {
        Log::w(kApiTag, "%zu held log lines were dropped before delivery: at most %zu are held", dropped,
               kMaxHeldLines);
    }
}

void discardHeldLogLines()
{
    std::lock_guard<std::mutex> guard(heldLock());
    delete g_heldLines;
    g_heldLines = nullptr;
    g_droppedHeldLines = 0;
}

extern "C" VOCADE_API int vocadeSetLoggingOutputOverride(VocadeLoggingHook_t hook)
{
    return apiEntry({"vocadeSetLoggingOutputOverride", ApiGate::none}, [&]() -> int {
        ConsoleLogger* logger = consoleLogger();
        if (logger == nullptr)
        {
            return VOCADE_RESULT_OK;
        }
        if (hook != nullptr)
        {
            g_loggingHook.store(hook);
            logger->setOutputOverrideHook(&internalLoggingHook);
        }
        else
        {
            logger->setOutputOverrideHook(nullptr);
            g_loggingHook.store(nullptr);
        }
        // A call of the old hook still running ends before the setter returns; lines still queued find
        // the new hook (or the console). From inside the hook no other call of it can run.
        if (!t_runningHook)
        {
            const std::lock_guard<std::mutex> wait(g_hookCallLock);
        }
        return VOCADE_RESULT_OK;
    });
}

extern "C" VOCADE_API int vocadeSetLogLevel(int32_t level)
{
    return apiEntry({"vocadeSetLogLevel", ApiGate::none}, [&]() -> int {
        if (static_cast<uint32_t>(level) > 4)
        {
            return VOCADE_RESULT_INVALID_PARAMETERS;
        }
        if (ILogger* logger = g_logger.load())
        {
            logger->setMaxLevel(static_cast<ILogger::Level>(level));
        }
        return VOCADE_RESULT_OK;
    });
}

extern "C" VOCADE_API int vocadeSetLogTagExtension(const char* text)
{
    return apiEntry({"vocadeSetLogTagExtension", ApiGate::none}, [&]() -> int {
        if (ILogger* logger = g_logger.load())
        {
            logger->setTagExtension(text);
        }
        return VOCADE_RESULT_OK;
    });
}

extern "C" VOCADE_API int vocadeEnableSyslog(int32_t enable)
{
    return apiEntry({"vocadeEnableSyslog", ApiGate::none}, [&]() -> int {
        if (ILogger* logger = g_logger.load())
        {
            logger->setSyslogEnabled(enable == 1);
        }
        return VOCADE_RESULT_OK;
    });
}

extern "C" VOCADE_API int vocadeLogMsg(int32_t level, const char* tag, const char* message)
{
    return apiEntry({"vocadeLogMsg", ApiGate::initialized}, [&]() -> int {
        const char* safeTag = tag ? tag : "";
        const char* safeMessage = message ? message : "";
        if (static_cast<uint32_t>(level) > 4)
        {
            Log::f(safeTag, "*UNSUPPORTED LOG LEVEL %d FOR MESSAGE '%s'", level, safeMessage);
        }
        else
        {
            Log::write(static_cast<ILogger::Level>(level), safeTag, "%s", safeMessage);
        }
        return VOCADE_RESULT_OK;
    });
}

extern "C" VOCADE_API VocadeLoggerNative* vocadeGetLoggerNative(void)
{
    return reinterpret_cast<VocadeLoggerNative*>(g_logger.load());
}
