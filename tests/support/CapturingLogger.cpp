/*
 * Formats log calls into lines kept under a mutex, so tests can query them while other threads
 * log, and counts calls in progress so that teardown can wait for them.
 */
#include "support/CapturingLogger.h"

#include <cstdio>
#include <thread>

void CapturingLogger::logv(Level level, const char* tag, const char* format, va_list args)
{
    // The destructor lowers the count on both return paths, and after the lock guard, declared
    // later, has released the mutex.
    struct InFlight
    {
        std::atomic<int>& count;
        explicit InFlight(std::atomic<int>& c) : count(c)
        {
            count.fetch_add(1);
        }
        ~InFlight()
        {
            count.fetch_sub(1);
        }
    } inFlight(m_inFlight);
    if (!wouldLog(level))
    {
        return;
    }
    // Longer messages are cut to 4095 characters plus the terminator.
    char buffer[4096];
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    std::lock_guard<std::mutex> guard(m_lock);
    m_lines.push_back(Line{level, tag != nullptr ? tag : "", buffer});
}

std::vector<CapturingLogger::Line> CapturingLogger::lines() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lines;
}

size_t CapturingLogger::count(const std::string& text, int level) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    size_t found = 0;
    for (const Line& line : m_lines)
    {
        if ((level < 0 || line.level == level) && line.message.find(text) != std::string::npos)
        {
            ++found;
        }
    }
    return found;
}

void CapturingLogger::clear()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_lines.clear();
}

// Spins without taking m_lock, which pending logv calls may still need.
void CapturingLogger::waitForCallsInFlight() const
{
    while (m_inFlight.load() != 0)
    {
        std::this_thread::yield();
    }
}
