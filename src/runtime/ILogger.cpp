#include "runtime/ILogger.h"

#include <cstdlib>
#include <cstring>

std::atomic<ILogger*> g_logger{nullptr};

ILogger::~ILogger()
{
    std::free(m_tagExtension);
}

void ILogger::setMaxLevel(Level level)
{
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
    char* copy = (extension != nullptr && extension[0] != '\0') ? strdup(extension) : nullptr;
    std::lock_guard<std::mutex> guard(m_tagExtensionLock);
    std::free(m_tagExtension);
    m_tagExtension = copy;
}

size_t ILogger::copyTagExtension(char* buffer, size_t size) const
{
    if (buffer == nullptr || size == 0)
    {
        return 0;
    }
    std::lock_guard<std::mutex> guard(m_tagExtensionLock);
    const char* source = m_tagExtension != nullptr ? m_tagExtension : "";
    size_t length = std::strlen(source);
    if (length >= size)
    {
        length = size - 1;
    }
    std::memcpy(buffer, source, length);
    buffer[length] = '\0';
    return length;
}

namespace Log {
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
} // namespace Log
