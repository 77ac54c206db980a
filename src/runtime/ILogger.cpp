/*
 * Implements the shared part of the process logger: atomic switches, the tag extension, the
 * variadic front ends and the limiter for repeated lines. The level functions of ILogger and the
 * helpers in Log pack their arguments into a va_list and pass it to the pure virtual logv, which a
 * derived logger supplies. The Log helpers first load g_logger and return at once when it is null.
 * Log::limited also asks wouldLog and then the logger's LogRateLimiter before it formats anything.
 * The tag extension and the slot table are each guarded by their own mutex.
 */
#include "runtime/ILogger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::atomic<ILogger*> g_logger{nullptr};

ILogger::~ILogger()
{
    // The extension comes from strdup, so it is given back with free, which also accepts null.
    std::free(m_tagExtension);
}

void ILogger::setMaxLevel(Level level)
{
    // Relaxed order is enough for this and the other switches: each is read on its own and no
    // other data is published through it.
    m_maxLevel.store(level, std::memory_order_relaxed);
}

ILogger::Level ILogger::getMaxLevel() const
{
    return static_cast<Level>(m_maxLevel.load(std::memory_order_relaxed));
}

void ILogger::setSyslogEnabled(bool on)
{
    m_syslogEnabled.store(on, std::memory_order_relaxed);
}

bool ILogger::isSyslogEnabled() const
{
    return m_syslogEnabled.load(std::memory_order_relaxed);
}

void ILogger::enable()
{
    m_enabled.store(true, std::memory_order_relaxed);
}

void ILogger::disable()
{
    m_enabled.store(false, std::memory_order_relaxed);
}

bool ILogger::isEnabled() const
{
    return m_enabled.load(std::memory_order_relaxed);
}

// The level is not compared here, so filtering is left to logv. The argument list ends with
// va_end, so logv has to be done with it before it returns.
#define VOCADE_FORWARD_LEVEL(name, level)                                                                              \
    void ILogger::name(const char* tag, const char* format, ...)                                                       \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        logv(level, tag, format, args);                                                                                \
        va_end(args);                                                                                                  \
    }

VOCADE_FORWARD_LEVEL(d, lDebug)
VOCADE_FORWARD_LEVEL(i, lInfo)
VOCADE_FORWARD_LEVEL(w, lWarning)
VOCADE_FORWARD_LEVEL(e, lError)
VOCADE_FORWARD_LEVEL(f, lFatal)
#undef VOCADE_FORWARD_LEVEL

void ILogger::signpostEvent(const void*, const char*, const char*, ...)
{}

void ILogger::setTagExtension(const char* extension)
{
    // Copying before the lock is taken keeps the allocation out of the section that
    // copyTagExtension may be waiting for. Null and empty text both become null, the one stored
    // form of "no extension".
    char* copy = (extension != nullptr && extension[0] != '\0') ? strdup(extension) : nullptr;
    std::lock_guard<std::mutex> guard(m_tagExtensionLock);
    std::free(m_tagExtension);
    m_tagExtension = copy;
}

// Gives out a copy rather than the pointer, because setTagExtension may free the text as soon as
// the lock is released. The result is the length of the part copied: "abcdef" into a buffer of 4
// stores "abc" and returns 3.
size_t ILogger::copyTagExtension(char* buffer, size_t size) const
{
    if (buffer == nullptr || size == 0)
    {
        return 0;
    }
    std::lock_guard<std::mutex> guard(m_tagExtensionLock);
    const char* source = m_tagExtension != nullptr ? m_tagExtension : "";
    size_t length = std::strlen(source);
    // One byte is kept for the terminator; size is at least 1 here, so size - 1 cannot wrap.
    if (length >= size)
    {
        length = size - 1;
    }
    std::memcpy(buffer, source, length);
    buffer[length] = '\0';
    return length;
}

LogRateLimiter::LogRateLimiter(uint64_t intervalMs, Clock clock) : m_intervalMs(intervalMs), m_clock(std::move(clock))
{}

uint64_t LogRateLimiter::now() const
{
    if (m_clock)
    {
        return m_clock();
    }
    // The steady clock ignores changes to the system date, so an interval is neither stretched nor
    // cut short by one.
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// With the default interval of 1000 ms, a kind written at 5000 is held back at 5200 and 5900. At
// 6000 the difference is no longer below 1000, so the line is admitted and *suppressed becomes 2.
// The pointer may be null, and its target is left alone when the answer is false.
bool LogRateLimiter::admit(const void* scope, const char* format, uint64_t* suppressed)
{
    const uint64_t at = now();
    const uintptr_t key = reinterpret_cast<uintptr_t>(scope) * 31u + reinterpret_cast<uintptr_t>(format);
    // The shifts bring higher address bits down into the low eight, which are all that the modulo
    // by 256 keeps.
    const size_t index = static_cast<size_t>((key ^ (key >> 7) ^ (key >> 17)) % kSlots);
    std::lock_guard<std::mutex> guard(m_lock);
    // Four places to look in; a new kind takes the one used longest ago.
    Slot* found = nullptr;
    Slot* oldest = nullptr;
    for (size_t probe = 0; probe < 4 && found == nullptr; ++probe)
    {
        Slot& candidate = m_slots[(index + probe) % kSlots];
        // A match ends the search. Otherwise an empty slot beats a used one, and among used slots
        // the smallest lastMs wins. The first candidate without a match fills oldest, so after the
        // loop at least one of the two pointers is set.
        if (candidate.format == format && candidate.scope == scope)
        {
            found = &candidate;
        }
        else if (oldest == nullptr || candidate.format == nullptr ||
                 (oldest->format != nullptr && candidate.lastMs < oldest->lastMs))
        {
            oldest = &candidate;
        }
    }
    Slot& slot = found != nullptr ? *found : *oldest;
    if (found == nullptr)
    {
        // A new kind (or another one taking the slot over) is written at once.
        slot.scope = scope;
        slot.format = format;
        slot.lastMs = at;
        // A count left behind by a displaced kind must not be reported under the new one.
        slot.suppressed = 0;
        if (suppressed != nullptr)
        {
            *suppressed = 0;
        }
        return true;
    }
    if (at - slot.lastMs < m_intervalMs)
    {
        // lastMs stays as it was, so a steady flood still gets one line through per interval
        // instead of being held back for good.
        ++slot.suppressed;
        return false;
    }
    if (suppressed != nullptr)
    {
        *suppressed = slot.suppressed;
    }
    slot.lastMs = at;
    slot.suppressed = 0;
    return true;
}

namespace Log {
// The acquire load lets the caller see what was written to the logger before a release store of
// its pointer. Loading once into a local makes the null check and the call use the same logger.
#define VOCADE_LOG_HELPER(name, level)                                                                                 \
    void name(const char* tag, const char* format, ...)                                                                \
    {                                                                                                                  \
        ILogger* logger = g_logger.load(std::memory_order_acquire);                                                    \
        if (logger == nullptr)                                                                                         \
        {                                                                                                              \
            return;                                                                                                    \
        }                                                                                                              \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        logger->logv(level, tag, format, args);                                                                        \
        va_end(args);                                                                                                  \
    }

VOCADE_LOG_HELPER(d, ILogger::lDebug)
VOCADE_LOG_HELPER(i, ILogger::lInfo)
VOCADE_LOG_HELPER(w, ILogger::lWarning)
VOCADE_LOG_HELPER(e, ILogger::lError)
VOCADE_LOG_HELPER(f, ILogger::lFatal)
#undef VOCADE_LOG_HELPER

void write(ILogger::Level level, const char* tag, const char* format, ...)
{
    ILogger* logger = g_logger.load(std::memory_order_acquire);
    if (logger == nullptr)
    {
        return;
    }
    va_list args;
    va_start(args, format);
    logger->logv(level, tag, format, args);
    va_end(args);
}

namespace {
// logv takes a va_list, so a line built from new arguments needs a variadic function to make one.
// limited uses this one to add the count to its text.
void writeFormatted(ILogger* logger, ILogger::Level level, const char* tag, const char* format, ...)
    VOCADE_PRINTF_FORMAT(4, 5);
void writeFormatted(ILogger* logger, ILogger::Level level, const char* tag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logger->logv(level, tag, format, args);
    va_end(args);
}
} // namespace

void limited(ILogger::Level level, const void* scope, const char* tag, const char* format, ...)
{
    ILogger* logger = g_logger.load(std::memory_order_acquire);
    // Asked before admit, so a line that the level would drop neither takes a slot nor starts an
    // interval.
    if (logger == nullptr || !logger->wouldLog(level))
    {
        return;
    }
    uint64_t suppressed = 0;
    if (!logger->rateLimiter().admit(scope, format, &suppressed))
    {
        return;
    }
    va_list args;
    va_start(args, format);
    if (suppressed == 0)
    {
        logger->logv(level, tag, format, args);
    }
    else
    {
        // Text beyond 1023 characters is cut before the count is added, so the count itself is
        // still passed on. The finished text goes in through %s, so percent signs in it are not
        // read as a format again.
        char text[1024];
        std::vsnprintf(text, sizeof(text), format, args);
        writeFormatted(logger, level, tag, "%s (%llu similar lines suppressed)", text,
                       static_cast<unsigned long long>(suppressed));
    }
    va_end(args);
}
} // namespace Log
