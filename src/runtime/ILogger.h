#pragma once

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#define VOCADE_PRINTF_FORMAT(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

// Keeps repeated lines of one kind to one per interval. A kind is a format text (by address: the
// literal a call site passes) in a scope (a group, say, or null for the whole process); the table of
// kinds is fixed, and kinds that share a slot take turns in it. Any thread.
class LogRateLimiter
{
public:
    using Clock = std::function<uint64_t()>;
    static constexpr size_t kSlots = 256;

    // A null clock reads the monotonic ms clock.
    explicit LogRateLimiter(uint64_t intervalMs = 1000, Clock clock = Clock());

    // True when a line of this kind is to be written now; *suppressed then holds how many of its kind
    // were held back since the last one written.
    bool admit(const void* scope, const char* format, uint64_t* suppressed);
    // Tests: a stepped clock (null restores the monotonic one). Not while lines are being admitted.
    void setClock(Clock clock)
    {
        m_clock = std::move(clock);
    }

private:
    struct Slot
    {
        const void* scope = nullptr;
        const char* format = nullptr;
        uint64_t lastMs = 0;
        uint64_t suppressed = 0;
    };
    uint64_t now() const;

    const uint64_t m_intervalMs;
    Clock m_clock;
    std::mutex m_lock;
    std::array<Slot, kSlots> m_slots{};
};

// The logger interface every component writes through. One instance serves the process
// (g_logger); the setters and getters are plain field access and may be called from any
// thread, the level functions likewise.
class ILogger
{
public:
    // 0 fatal .. 4 debug: a line of level L is written when the maximum level is at least L.
    enum Level : int
    {
        lFatal = 0,
        lError = 1,
        lWarning = 2,
        lInfo = 3,
        lDebug = 4
    };

    ILogger() = default;
    ILogger(const ILogger&) = delete;
    ILogger& operator=(const ILogger&) = delete;
    virtual ~ILogger();

    virtual void setMaxLevel(Level level);
    virtual Level getMaxLevel() const;
    virtual void setSyslogEnabled(bool on);
    virtual bool isSyslogEnabled() const;
    virtual void enable();
    virtual void disable();
    virtual bool isEnabled() const;

    // The five level functions: tag, printf format, arguments. They never fail towards the caller.
    virtual void d(const char* tag, const char* format, ...) VOCADE_PRINTF_FORMAT(3, 4);
    virtual void i(const char* tag, const char* format, ...) VOCADE_PRINTF_FORMAT(3, 4);
    virtual void w(const char* tag, const char* format, ...) VOCADE_PRINTF_FORMAT(3, 4);
    virtual void e(const char* tag, const char* format, ...) VOCADE_PRINTF_FORMAT(3, 4);
    virtual void f(const char* tag, const char* format, ...) VOCADE_PRINTF_FORMAT(3, 4);

    // What every level function comes down to; the Log:: helpers below call it directly.
    virtual void logv(Level level, const char* tag, const char* format, va_list args) = 0;

    virtual void signpostEvent(const void* object, const char* tag, const char* format, ...) VOCADE_PRINTF_FORMAT(4, 5);

    // Text appended directly after the tag of every line; null or empty clears it.
    void setTagExtension(const char* extension);
    // Copies the tag extension (empty when none) into buffer, always terminated; returns its length.
    size_t copyTagExtension(char* buffer, size_t size) const;

    // What Log::limited consults: each logger keeps its own record of the lines it held back.
    LogRateLimiter& rateLimiter()
    {
        return m_rateLimiter;
    }

    // True when a line of this level would be written at all (enabled and within the maximum level).
    bool wouldLog(Level level) const
    {
        return isEnabled() && getMaxLevel() >= level;
    }

private:
    std::atomic<int> m_maxLevel{lDebug};
    std::atomic<bool> m_syslogEnabled{false};
    mutable std::mutex m_tagExtensionLock;
    char* m_tagExtension = nullptr;
    std::atomic<bool> m_enabled{true};
    LogRateLimiter m_rateLimiter;
};

// The process-wide logger; null until the library's load code creates one.
extern std::atomic<ILogger*> g_logger;

// Logging helpers that every component uses: they do nothing while g_logger is null.
namespace Log {
void d(const char* tag, const char* format, ...) VOCADE_PRINTF_FORMAT(2, 3);
void i(const char* tag, const char* format, ...) VOCADE_PRINTF_FORMAT(2, 3);
void w(const char* tag, const char* format, ...) VOCADE_PRINTF_FORMAT(2, 3);
void e(const char* tag, const char* format, ...) VOCADE_PRINTF_FORMAT(2, 3);
void f(const char* tag, const char* format, ...) VOCADE_PRINTF_FORMAT(2, 3);
void write(ILogger::Level level, const char* tag, const char* format, ...) VOCADE_PRINTF_FORMAT(3, 4);
// For lines that outside input can repeat at will: at most one per second per format and scope (a
// group, a talker's group, or null) in the installed logger, the next one written saying how many
// were held back.
void limited(ILogger::Level level, const void* scope, const char* tag, const char* format, ...)
    VOCADE_PRINTF_FORMAT(4, 5);
} // namespace Log
