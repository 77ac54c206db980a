#pragma once

#include "runtime/ILogger.h"
#include "runtime/SystemLog.h"
#include "runtime/TaskExecutor.h"

#include <sys/time.h>

#include <memory>
#include <mutex>
#include <string>

// The process's logger: formats each line on the caller's thread into one shared buffer, then
// either hands it to the host's output hook (synchronously, under the logger's mutex) or queues it
// on the "logger" executor, whose thread writes it to standard output and the system log.
//
// Threads: any thread may log and change the switches. The hook runs on the logging thread and
// must not call the logger. Console and system-log writes happen on the "logger" thread, except the
// submit-failure notice, which the caller's thread writes.
class ConsoleLogger : public ILogger
{
public:
    // Receives level (0..4), tag and the whole line (no line break); the line is valid during the call only.
    using OutputHook = void (*)(ILogger::Level level, const char* tag, const char* line);

    // The wall clock and the console, replaceable for tests. Both may be called from any thread.
    class Backend
    {
    public:
        virtual ~Backend() = default;
        virtual void getTimeOfDay(timeval& now);
        // Writes the bytes to standard output and flushes.
        virtual void writeConsole(const char* data, size_t size);

        static Backend& standard();
    };

    // Opens the system log with name as its ident.
    explicit ConsoleLogger(const char* name);
    // backend null: the standard one; systemLog null: no system-log output.
    ConsoleLogger(const char* name, Backend* backend, std::unique_ptr<SystemLogSink> systemLog);
    ~ConsoleLogger() override;

    void logv(Level level, const char* tag, const char* format, va_list args) override;
    // Switches lines off and stops the "logger" executor; lines still queued are dropped.
    void disable() override;
    void signpostEvent(const void* object, const char* tag, const char* format, ...) override
        VOCADE_PRINTF_FORMAT(4, 5);

    void setUseColors(bool on);
    void setUseEmoji(bool on);
    // Null restores console and system-log output. Never changes within a line.
    void setOutputOverrideHook(OutputHook hook);
    // A line the hook was given (prefix included) that must reach the console after all, as any line does.
    void writeFormattedLine(Level level, const char* line);

    // Whether the "logger" executor runs (it starts with the first line that needs it).
    bool isExecutorRunning() const;

    static constexpr size_t kLineBufferSize = 32769; // formatting uses all but the last byte
    static constexpr uint64_t kMaxQueuedLines = 8192;

private:
    // Formats the line into the shared buffer and hooks or queues it; called under the mutex.
    void writeLine(Level level, const char* tag, const char* format, va_list args);
    size_t fillInitial(char levelLetter, const char* tag);
    void doConsoleOutput(const char* colour, const char* emoji, const char* text);
    // Under m_mutex: hands a formatted line to the console executor.
    void queueConsoleLine(Level level, std::string line);
    void writeQueuedLine(Level level, const std::string& line);

    OutputHook m_hook = nullptr;
    std::string m_name;
    std::atomic<bool> m_useColors{true};
    std::atomic<bool> m_useEmoji{false};
    std::mutex m_mutex; // formatting, the hook call, starting the executor and queuing
    std::unique_ptr<char[]> m_line;
    std::unique_ptr<char[]> m_tagExtension;
    Backend* m_backend;
    std::unique_ptr<SystemLogSink> m_systemLog; // null when closed
    TaskExecutor m_executor;
};
