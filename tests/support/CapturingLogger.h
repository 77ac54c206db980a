#pragma once

#include "runtime/ILogger.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

// A logger that keeps every line it is given, for tests that check what was logged.
class CapturingLogger : public ILogger
{
public:
    struct Line
    {
        Level level;
        std::string tag;
        std::string message;
    };

    void logv(Level level, const char* tag, const char* format, va_list args) override;

    std::vector<Line> lines() const;
    // Lines at exactly this level whose message contains the text (any level when level < 0).
    size_t count(const std::string& text, int level = -1) const;
    bool contains(const std::string& text, int level = -1) const
    {
        return count(text, level) > 0;
    }
    void clear();

protected:
    // Returns once no call is inside logv: after the logger is uninstalled, before it goes.
    void waitForCallsInFlight() const;

private:
    mutable std::mutex m_lock;
    std::vector<Line> m_lines;
    std::atomic<int> m_inFlight{0};
};

// Installs a logger as g_logger for the scope of a test and restores the previous one.
class ScopedLogger
{
public:
    explicit ScopedLogger(ILogger* logger) : m_previous(g_logger.exchange(logger))
    {}
    ~ScopedLogger()
    {
        restore();
    }
    void restore()
    {
        if (!m_restored)
        {
            g_logger.store(m_previous);
            m_restored = true;
        }
    }
    ScopedLogger(const ScopedLogger&) = delete;
    ScopedLogger& operator=(const ScopedLogger&) = delete;

private:
    ILogger* m_previous;
    bool m_restored = false;
};

// The usual pairing: a capturing logger installed for the scope of the test.
class CapturedLog : public CapturingLogger
{
public:
    CapturedLog() : m_scope(this)
    {}
    // Threads of a still running engine may be logging into this one right now.
    ~CapturedLog()
    {
        m_scope.restore();
        waitForCallsInFlight();
    }

private:
    ScopedLogger m_scope;
};
