/*
 * Checks the environment readers, clocks, process queries and stopwatch of Utils against the real
 * process. The environment tests set one variable, read it back and clear it at the end, because
 * the environment is shared by the whole process; the TERM test puts back what it found for the
 * same reason. Clock and system values are checked by order and lower bounds, since exact values
 * depend on the machine.
 */
#include "runtime/ProcessUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {
constexpr const char* kVar = "VOCADE_TEST_ENV_VARIABLE";

// Sets or clears the test variable for one case.
void setTestVar(const char* value)
{
    // Null removes the variable, while an empty string sets it to empty; the readers treat these
    // two differently.
    if (value == nullptr)
    {
        unsetenv(kVar);
    }
    else
    {
        setenv(kVar, value, 1);
    }
}

struct EnvCase
{
    const char* value; // null: unset
    bool boolDefault;
    bool expectedBool;
    int32_t intDefault;
    int32_t expectedInt;
    const char* stringDefault;
    std::string expectedString;
};

TEST(ProcessUtils, EnvironmentReaders)
{
    // Defaults apply only to an unset variable: an empty value with defaults true and 5 still
    // reads as false and 0. Integers skip leading blanks and stop at the first character that is
    // no digit, so "42abc" gives 42, and a value too large is clamped to INT32_MAX.
    const EnvCase cases[] = {
        {"yes", false, true, 5, 0, "d", "yes"},
        {"True", false, true, 5, 0, "d", "True"},
        {"1", false, true, 5, 1, "d", "1"},
        {"y", false, true, 5, 0, "d", "y"},
        {"no", true, false, 5, 0, "d", "no"},
        {"0", true, false, 5, 0, "d", "0"},
        {"", true, false, 5, 0, "d", ""},
        {"N", true, false, 5, 0, "d", "N"},
        {"42abc", false, false, 5, 42, "d", "42abc"},
        {" -7", false, false, 5, -7, "d", " -7"},
        {"abc", false, false, 5, 0, "d", "abc"},
        {"99999999999", false, false, 5, INT32_MAX, "d", "99999999999"},
        {nullptr, true, true, 5, 5, "d", "d"},
        {nullptr, false, false, -3, -3, nullptr, ""},
    };
    for (const EnvCase& c : cases)
    {
        SCOPED_TRACE(c.value != nullptr ? std::string("value '") + c.value + "'" : std::string("unset"));
        setTestVar(c.value);
        EXPECT_EQ(Utils::getEnvBool(kVar, c.boolDefault), c.expectedBool);
        EXPECT_EQ(Utils::getEnvInt(kVar, c.intDefault), c.expectedInt);
        EXPECT_EQ(Utils::getEnvString(kVar, c.stringDefault), c.expectedString);
    }
    setTestVar(nullptr);
}

TEST(ProcessUtils, CopyEnvVarTruncatesAndTerminates)
{
    const std::string longValue(2000, 'x');
    setTestVar(longValue.c_str());
    char buffer[1024];
    // The filler makes a missing terminator visible: 1023 characters must be followed by a null in
    // the last byte.
    std::memset(buffer, 'z', sizeof(buffer));
    ASSERT_TRUE(Utils::copyEnvVar(kVar, buffer, sizeof(buffer)));
    EXPECT_EQ(std::string(buffer), std::string(1023, 'x'));

    setTestVar("short");
    ASSERT_TRUE(Utils::copyEnvVar(kVar, buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "short");

    setTestVar(nullptr);
    EXPECT_FALSE(Utils::copyEnvVar(kVar, buffer, sizeof(buffer)));
}

TEST(ProcessUtils, ClocksAreConsistent)
{
    uint64_t previous = Utils::getTickMs();
    for (int i = 0; i < 1000; ++i)
    {
        const uint64_t now = Utils::getTickMs();
        ASSERT_GE(now, previous);
        previous = now;
    }
    // Nanoseconds are read first, so the later microsecond reading cannot be smaller; with the two
    // reads swapped the comparison could fail.
    const uint64_t nanos = Utils::getTickNanos();
    const uint64_t micros = Utils::getTickMicros();
    EXPECT_GE(micros, nanos / 1000);
    // The wall clock is in 1970-based milliseconds: later than 2020-01-01.
    EXPECT_GT(Utils::getWallclockMs(), 1577836800000ULL);
}

TEST(ProcessUtils, ProcessQueries)
{
    EXPECT_GT(Utils::getProcessId(), 0);
    EXPECT_GE(Utils::numberOfCpus(), 1);
    EXPECT_GE(Utils::getMaxOpenFds(), 1);
    // Starting at -1 makes a value that was never written fail the checks below.
    int major = -1, minor = -1, patch = -1;
    Utils::getOsVersion(major, minor, patch);
    EXPECT_GE(major, 0);
    EXPECT_GE(minor, 0);
    EXPECT_GE(patch, 0);
    EXPECT_FALSE(Utils::isDebuggerPresent());
}

TEST(ProcessUtils, TermDecidesTheDebuggerConsoleGuess)
{
    const char* saved = std::getenv("TERM");
    // The text is copied before TERM is changed, because the pointer from getenv may not survive
    // that; afterwards the pointer is only compared with null.
    const std::string savedValue = saved != nullptr ? saved : "";
    unsetenv("TERM");
    EXPECT_TRUE(Utils::isRunningInXcodeDebugger());
    setenv("TERM", "xterm", 1);
    EXPECT_FALSE(Utils::isRunningInXcodeDebugger());
    if (saved != nullptr)
    {
        setenv("TERM", savedValue.c_str(), 1);
    }
    else
    {
        unsetenv("TERM");
    }
}

TEST(ProcessUtils, StopwatchMeasuresWhileRunningAndFreezesWhenStopped)
{
    Utils::Stopwatch watch;
    EXPECT_FALSE(watch.isRunning());
    EXPECT_EQ(watch.elapsedMs(), 0.0);
    watch.start();
    EXPECT_TRUE(watch.isRunning());
    EXPECT_EQ(watch.stopNanos(), 0u);
    // Spins on the watch itself, so the loop ends only if a running watch advances.
    while (watch.elapsedMs() < 2.0)
    {}
    watch.stop();
    const double frozen = watch.elapsedMs();
    EXPECT_GE(frozen, 2.0);
    // Exact equality is meant: a stopped watch must give the same value at each read.
    EXPECT_EQ(watch.elapsedMs(), frozen);
}
} // namespace
