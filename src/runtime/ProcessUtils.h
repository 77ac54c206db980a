#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Clocks, process and thread queries and environment readers. Stateless: any thread may call them.
namespace Utils {
// Monotonic clock (never steps back when the wall clock is set).
uint64_t getTickNanos();
uint64_t getTickMicros();
uint64_t getTickMs();
// Wall clock: milliseconds since 1970-01-01 00:00 UTC.
uint64_t getWallclockMs();

int getProcessId();
// Hardware threads; -1 when the system cannot tell.
int numberOfCpus();
// Soft limit of open file descriptors; 1 when it cannot be read.
int32_t getMaxOpenFds();
// Kernel release numbers (major.minor.patch); 0 where a field cannot be read.
void getOsVersion(int& major, int& minor, int& patch);
// Whether a tracer (debugger) is attached to this process.
bool isDebuggerPresent();
// True when the process has no TERM in its environment, i.e. not attached to a terminal.
bool isRunningInXcodeDebugger();
bool isRunningWithAdministrativePrivileges();
// Sends SIGKILL to the caller's whole process group, the caller included.
void killAllChildren();
// Moves the calling thread to the highest real-time priority the process may use.
bool moveCurrentThreadToHighestPriority();

// Copies the variable into buffer (at most size - 1 characters and a NUL); false when unset.
bool copyEnvVar(const char* name, char* buffer, size_t size);
// The variable's value when set (empty included), else defaultValue (empty when null).
std::string getEnvString(const char* name, const char* defaultValue);
// The leading decimal integer of the variable, or of defaultValue when unset; 0 without digits.
int32_t getEnvInt(const char* name, int32_t defaultValue);
// True when the text (or "Y"/"N" from the default when unset) starts with 1, T, t, Y or y.
bool getEnvBool(const char* name, bool defaultValue);

// Times hang periods and similar spans on the monotonic clock.
class Stopwatch
{
public:
    virtual ~Stopwatch() = default;

    void start()
    {
        m_startNanos = getTickNanos();
        m_stopNanos = 0;
        m_running = true;
    }

    void stop()
    {
        m_running = false;
        m_stopNanos = getTickNanos();
    }

    bool isRunning() const
    {
        return m_running;
    }

    // Milliseconds since start while running; the start-to-stop span once stopped.
    double elapsedMs() const
    {
        const uint64_t end = m_running ? getTickNanos() : m_stopNanos;
        if (m_startNanos == 0 || end < m_startNanos)
        {
            return 0.0;
        }
        return static_cast<double>(end - m_startNanos) / 1e6;
    }

    uint64_t startNanos() const
    {
        return m_startNanos;
    }

    uint64_t stopNanos() const
    {
        return m_stopNanos;
    }

private:
    uint64_t m_startNanos = 0;
    uint64_t m_stopNanos = 0;
    bool m_running = false;
};
} // namespace Utils
