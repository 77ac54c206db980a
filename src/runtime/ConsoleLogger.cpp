#include "runtime/ConsoleLogger.h"

#include "runtime/Platform.h"
#include "runtime/ProcessUtils.h"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <thread>

namespace {
constexpr size_t kFormatLimit = ConsoleLogger::kLineBufferSize - 1;
constexpr const char* kColourReset = "\x1b[0m";
constexpr const char* kSubmitFailed = "Logger failed to submit the i/o task";

struct LevelStyle
{
    const char* letter;
    const char* taskName;
    const char* colour;
    const char* emoji;
};

// Indexed by level, fatal first.
constexpr LevelStyle kStyles[] = {
    {"F", "f", "\x1b[37;1;41m", " 💔 "}, {"E", "e", "\x1b[31;1m", " ❤️ "}, {"W", "w", "\x1b[33;1m", " 💛 "},
    {"I", "i", "\x1b[32;1m", " 💚 "},    {"D", "d", "\x1b[37m", " 💙 "},
};

const LevelStyle& styleFor(int level)
{
    if (level < ILogger::lFatal)
    {
        return kStyles[ILogger::lFatal];
    }
    if (level > ILogger::lDebug)
    {
        return kStyles[ILogger::lDebug];
    }
    return kStyles[level];
}

// Set while a thread holds the logger's mutex: a line logged from inside (a failing executor start)
// is dropped rather than deadlocking on the mutex.
thread_local bool t_insideLogger = false;

struct InsideLogger
{
    InsideLogger()
    {
        t_insideLogger = true;
    }
    ~InsideLogger()
    {
        t_insideLogger = false;
    }
    InsideLogger(const InsideLogger&) = delete;
    InsideLogger& operator=(const InsideLogger&) = delete;
};

// "Y" or "y" as the first character switches on; an unset or empty variable leaves the switch.
void readSwitch(const char* variable, std::atomic<bool>& target)
{
    char value[64];
    if (Utils::copyEnvVar(variable, value, sizeof(value)) && value[0] != '\0')
    {
        target.store(value[0] == 'Y' || value[0] == 'y');
    }
}
} // namespace

void ConsoleLogger::Backend::getTimeOfDay(timeval& now)
{
    gettimeofday(&now, nullptr);
}

void ConsoleLogger::Backend::writeConsole(const char* data, size_t size)
{
    std::fwrite(data, 1, size, stdout);
    std::fflush(stdout);
}

ConsoleLogger::Backend& ConsoleLogger::Backend::standard()
{
    // Never destroyed: a logger owned by another static object may still write a line while the
    // process exits, after a function-local static backend would already be gone.
    alignas(Backend) static unsigned char storage[sizeof(Backend)];
    static Backend* backend = new (storage) Backend();
    return *backend;
}

ConsoleLogger::ConsoleLogger(const char* name)
    : ConsoleLogger(name, nullptr, std::make_unique<SyslogSink>(name != nullptr ? name : ""))
{}

ConsoleLogger::ConsoleLogger(const char* name, Backend* backend, std::unique_ptr<SystemLogSink> systemLog)
    : m_name(name != nullptr ? name : ""), m_line(new char[kLineBufferSize]()),
      m_tagExtension(new char[kLineBufferSize]()), m_backend(backend != nullptr ? backend : &Backend::standard()),
      m_systemLog(std::move(systemLog))
{
    setMaxLevel(lInfo);
    setSyslogEnabled(false);
    if (Utils::isRunningInXcodeDebugger())
    {
        m_useColors.store(false);
        m_useEmoji.store(true);
    }
    readSwitch("VOCADE_LOG_USE_COLORS", m_useColors);
    readSwitch("VOCADE_LOG_USE_EMOJI", m_useEmoji);
    char value[64];
    if (Utils::copyEnvVar("VOCADE_LOG_LEVEL", value, sizeof(value)) && value[0] != '\0')
    {
        const int level = std::atoi(value);
        if (level >= lFatal && level <= lDebug)
        {
            setMaxLevel(static_cast<Level>(level));
        }
    }
}

ConsoleLogger::~ConsoleLogger()
{
    m_executor.setAcceptingNewTasks(false);
    while (m_executor.isRunning() && m_executor.getQueuedTaskCount() > 0)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_executor.stop();
    }
    m_systemLog.reset();
}

void ConsoleLogger::disable()
{
    ILogger::disable();
    // Under the mutex so that a line cannot restart the executor while it stops.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_executor.stop();
}

void ConsoleLogger::signpostEvent(const void*, const char*, const char*, ...)
{
    std::lock_guard<std::mutex> guard(m_mutex);
}

void ConsoleLogger::setUseColors(bool on)
{
    m_useColors.store(on);
}

void ConsoleLogger::setUseEmoji(bool on)
{
    m_useEmoji.store(on);
}

void ConsoleLogger::setOutputOverrideHook(OutputHook hook)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_hook = hook;
}

bool ConsoleLogger::isExecutorRunning() const
{
    return m_executor.isRunning();
}

size_t ConsoleLogger::fillInitial(char levelLetter, const char* tag)
{
    timeval now{};
    m_backend->getTimeOfDay(now);
    time_t seconds = now.tv_sec;
    // Rounded to the nearest millisecond (ties to even); 1000 carries into the next second.
    int milliseconds = static_cast<int>(std::nearbyint(static_cast<double>(now.tv_usec) * 0.001));
    if (milliseconds >= 1000)
    {
        seconds += 1;
        milliseconds = 0;
    }
    else if (milliseconds < 0)
    {
        milliseconds = 0;
    }
    tm local{};
    localtime_r(&seconds, &local);

    char threadName[32];
    PlatformGetThreadName(threadName, sizeof(threadName));
    copyTagExtension(m_tagExtension.get(), kFormatLimit);
    const char letter[2] = {levelLetter, '\0'};

    const int written = std::snprintf(
        m_line.get(), kFormatLimit, "%4d-%02d-%02d %02d:%02d:%02d.%03d [%d/%8p-%16s] %s/%s%s: ", local.tm_year + 1900,
        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milliseconds, Utils::getProcessId(),
        reinterpret_cast<void*>(pthread_self()), threadName, letter, tag != nullptr ? tag : "", m_tagExtension.get());
    if (written < 0)
    {
        m_line[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(written) < kFormatLimit ? static_cast<size_t>(written) : kFormatLimit - 1;
}

void ConsoleLogger::doConsoleOutput(const char* colour, const char* emoji, const char* text)
{
    // One write per line, so lines from the logger thread and the caller's notice never interleave.
    std::string output;
    if (m_useColors.load())
    {
        output.append(colour).append(text).append(kColourReset);
    }
    else if (m_useEmoji.load())
    {
        output.append(emoji).append(text);
    }
    else
    {
        output.append(text);
    }
    output.push_back('\n');
    m_backend->writeConsole(output.data(), output.size());
}

void ConsoleLogger::writeQueuedLine(Level level, const std::string& line)
{
    // The switch is read once, before the console has the line: whoever has seen the line there knows
    // that a later switch no longer applies to it.
    const bool toSystemLog = isSyslogEnabled() && m_systemLog;
    const LevelStyle& style = styleFor(level);
    doConsoleOutput(style.colour, style.emoji, line.c_str());
    if (toSystemLog)
    {
        m_systemLog->write(level, line.c_str());
    }
}

void ConsoleLogger::logv(Level level, const char* tag, const char* format, va_list args)
{
    if (!isEnabled() || getMaxLevel() < level || t_insideLogger)
    {
        return;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    InsideLogger inside;
    try
    {
        writeLine(level, tag, format, args);
    }
    catch (...)
    {
        // Out of memory for the copy or the task: the line is lost, the caller is not told.
    }
}

void ConsoleLogger::writeLine(Level level, const char* tag, const char* format, va_list args)
{
    const LevelStyle& style = styleFor(level);
    const size_t prefixLength = fillInitial(style.letter[0], tag);
    if (prefixLength < kFormatLimit - 1 && format != nullptr)
    {
        std::vsnprintf(m_line.get() + prefixLength, kFormatLimit - prefixLength, format, args);
    }

    if (m_hook != nullptr)
    {
        m_hook(level, tag != nullptr ? tag : "", m_line.get());
        return;
    }

    queueConsoleLine(level, std::string(m_line.get()));
}

void ConsoleLogger::writeFormattedLine(Level level, const char* line)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    try
    {
        queueConsoleLine(level, std::string(line != nullptr ? line : ""));
    }
    catch (...)
    {
        // Out of memory for the copy or the task: the line is lost, the caller is not told.
    }
}

void ConsoleLogger::queueConsoleLine(Level level, std::string line)
{
    const LevelStyle& style = styleFor(level);
    if (!m_executor.isRunning())
    {
        m_executor.setName("logger");
        m_executor.setMaxQueueDepth(kMaxQueuedLines);
        m_executor.start();
    }
    const bool queued = m_executor.submit(
        style.taskName, [this, level, line = std::move(line)] { writeQueuedLine(level, line); },
        TaskExecutor::sfBounded, 0, -1);
    if (!queued)
    {
        const LevelStyle& error = kStyles[lError];
        doConsoleOutput(error.colour, error.emoji, kSubmitFailed);
    }
}
