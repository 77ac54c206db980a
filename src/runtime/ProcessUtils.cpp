/*
 * Answers questions about time, the process and its environment through direct POSIX and /proc
 * calls. The tick and wall-clock readers share one nanosecond reader and scale its result down by
 * integer division. A query that fails returns a fallback value instead of throwing, and the
 * environment readers treat a null name like an unset variable.
 */
#include "runtime/ProcessUtils.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Utils {
namespace {
// The seconds are widened before multiplying: 2 s and 5 ns give 2000000005. ts starts as zero, so
// a clock that cannot be read yields 0.
uint64_t readClockNanos(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}
} // namespace

uint64_t getTickNanos()
{
    return readClockNanos(CLOCK_MONOTONIC);
}

uint64_t getTickMicros()
{
    return getTickNanos() / 1000ULL;
}

uint64_t getTickMs()
{
    return getTickNanos() / 1000000ULL;
}

uint64_t getWallclockMs()
{
    return readClockNanos(CLOCK_REALTIME) / 1000000ULL;
}

int getProcessId()
{
    return static_cast<int>(getpid());
}

int numberOfCpus()
{
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<int>(count) : -1;
}

int32_t getMaxOpenFds()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    {
        return 1;
    }
    // rlim_t can hold more than int32_t, so "no limit" and anything larger both become INT32_MAX.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT32_MAX))
    {
        return INT32_MAX;
    }
    return static_cast<int32_t>(limit.rlim_cur);
}

void getOsVersion(int& major, int& minor, int& patch)
{
    major = minor = patch = 0;
    utsname names{};
    if (uname(&names) == 0)
    {
        // sscanf stops at the first mismatch and the zeros set above remain: "5.15.0-91-generic"
        // gives 5, 15, 0 and "6.1-rc3" gives 6, 1, 0.
        std::sscanf(names.release, "%d.%d.%d", &major, &minor, &patch);
    }
}

bool isDebuggerPresent()
{
    // Linux reports an attached tracer in /proc/self/status.
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr)
    {
        return false;
    }
    bool traced = false;
    char line[256];
    while (std::fgets(line, sizeof(line), status) != nullptr)
    {
        if (std::strncmp(line, "TracerPid:", 10) == 0)
        {
            // The field is 0 without a tracer. 10 is the length of the tag, and atoi skips the
            // blank after it.
            traced = std::atoi(line + 10) != 0;
            break;
        }
    }
    std::fclose(status);
    return traced;
}

bool isRunningInXcodeDebugger()
{
    return std::getenv("TERM") == nullptr;
}

bool isRunningWithAdministrativePrivileges()
{
    // This is the real user id, so a set-uid root program started by an ordinary user gets false.
    return getuid() == 0;
}

void killAllChildren()
{
    kill(0, SIGKILL);
}

bool moveCurrentThreadToHighestPriority()
{
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (rc != 0)
    {
        std::printf("thread_policy_set: %s\n", std::strerror(rc));
        return false;
    }
    return true;
}

bool copyEnvVar(const char* name, char* buffer, size_t size)
{
    if (name == nullptr)
    {
        return false;
    }
    const char* value = std::getenv(name);
    if (value == nullptr)
    {
        return false;
    }
    // A null buffer or size 0 turns the call into a mere test for presence. A cut is not reported:
    // "abcdef" with size 4 becomes "abc" and still returns true.
    if (buffer != nullptr && size > 0)
    {
        size_t length = std::strlen(value);
        if (length >= size)
        {
            length = size - 1;
        }
        std::memcpy(buffer, value, length);
        buffer[length] = '\0';
    }
    return true;
}

std::string getEnvString(const char* name, const char* defaultValue)
{
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    if (value != nullptr)
    {
        return value;
    }
    return defaultValue != nullptr ? defaultValue : "";
}

int32_t getEnvInt(const char* name, int32_t defaultValue)
{
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    if (value == nullptr)
    {
        return defaultValue;
    }
    // atoi's reading (leading blanks, sign, digits) without its undefined behaviour on overflow.
    const long long parsed = std::strtoll(value, nullptr, 10);
    if (parsed > INT32_MAX)
    {
        return INT32_MAX;
    }
    if (parsed < INT32_MIN)
    {
        return INT32_MIN;
    }
    return static_cast<int32_t>(parsed);
}

// Looks at the first character only, so "yes" is true and "on" is false. A variable set to empty
// text is false even when the default is true.
bool getEnvBool(const char* name, bool defaultValue)
{
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    const char* text = value != nullptr ? value : (defaultValue ? "Y" : "N");
    switch (text[0])
    {
    case '1':
    case 'T':
    case 't':
    case 'Y':
    case 'y':
        return true;
    default:
        return false;
    }
}
} // namespace Utils
