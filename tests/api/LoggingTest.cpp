/*
 * Checks how log lines travel from the logger to a hook the host installs, and how levels and
 * environment variables configure that logger. The hooks append to two global vectors under one
 * mutex, so tests wait with eventually() or drain the notification queue before they compare. The
 * fixture starts each test with empty vectors and an enabled logger, and ends it with the hook
 * removed, the library shut down and the level back at 3. The environment tests do without the
 * fixture: each case runs in a child process that hands its result back as an exit code.
 */
#include "ApiTestSupport.h"
#include "api/ApiState.h"
#include "runtime/TaskExecutor.h"

#include "engine/ArgumentLogger.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kLoggingIdentity = R"({"nodeId":"{0a0b0c0d-0000-4000-8000-000000000004}"})";

// Guards both vectors below. A waiting predicate must take it afresh on each poll and let it go
// again, or the hook could not append the awaited line.
std::mutex g_hookLock;
std::vector<std::string> g_hookLines;
std::vector<std::string> g_otherHookLines;

// The push_back builds a std::string from the text, so nothing here depends on how long the caller
// keeps its buffer.
void hook(int32_t, const char*, const char* line)
{
    std::lock_guard<std::mutex> guard(g_hookLock);
    g_hookLines.push_back(line);
}

void otherHook(int32_t, const char*, const char* line)
{
    std::lock_guard<std::mutex> guard(g_hookLock);
    g_otherHookLines.push_back(line);
}

// Returns copies in the order of the input, which lets callers check order by index. It takes no
// lock itself: callers that pass a global vector must hold g_hookLock.
std::vector<std::string> linesContaining(const std::vector<std::string>& lines, const std::string& text)
{
    std::vector<std::string> out;
    for (const auto& line : lines)
    {
        if (line.find(text) != std::string::npos)
        {
            out.push_back(line);
        }
    }
    return out;
}

class Logging : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::lock_guard<std::mutex> guard(g_hookLock);
        g_hookLines.clear();
        g_otherHookLines.clear();
        // As after the library's load: a shutdown in an earlier test disabled the logger.
        g_logger.load()->enable();
    }
    // The hook is removed before the shutdown, so the lines of the shutdown are not recorded. The
    // level is put back because the logger is global and LevelsAndHostMessages leaves it at 4.
    void TearDown() override
    {
        vocadeSetLoggingOutputOverride(nullptr);
        vocadeShutdown();
        vocadeSetLogLevel(3);
    }
};

TEST_F(Logging, LinesHeldBeforeInitialisationReachTheHookInOrder)
{
    vocadeSetLoggingOutputOverride(&hook);
    for (int i = 0; i < 3; ++i)
    {
        Log::i("HeldTest", "held line %d", i);
    }
    // The hook is already set when this runs, so the three lines logged above must have been kept
    // until now to reach it.
    ASSERT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kLoggingIdentity, ""), VOCADE_RESULT_OK);
    ASSERT_TRUE(eventually([] {
        std::lock_guard<std::mutex> guard(g_hookLock);
        return linesContaining(g_hookLines, "held line").size() == 3;
    }));
    // The predicate's lock ended with its last poll, so the lock is needed again to read the
    // vector.
    std::lock_guard<std::mutex> guard(g_hookLock);
    const auto held = linesContaining(g_hookLines, "held line");
    EXPECT_NE(held[0].find("held line 0"), std::string::npos);
    EXPECT_NE(held[2].find("held line 2"), std::string::npos);
    EXPECT_NE(held[0].find("HeldTest"), std::string::npos);
}

TEST_F(Logging, HeldLinesAreBoundedAndTheLossIsCounted)
{
    vocadeSetLoggingOutputOverride(&hook);
    // Writes 8202 lines, numbered 0 to 8201, which is ten more than the 8192 that may be held.
    for (int i = 0; i < 8192 + 10; ++i)
    {
        Log::i("Bound", "bounded %d", i);
    }
    ASSERT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kLoggingIdentity, ""), VOCADE_RESULT_OK);
    ASSERT_TRUE(eventually([] {
        std::lock_guard<std::mutex> guard(g_hookLock);
        return !linesContaining(g_hookLines, "held log lines were dropped").empty();
    }));
    std::lock_guard<std::mutex> guard(g_hookLock);
    const auto bounded = linesContaining(g_hookLines, "bounded ");
    ASSERT_LE(bounded.size(), 8192u);
    // The last number written has to be at the back: when the space runs out, the newest lines are
    // the ones kept.
    EXPECT_NE(bounded.back().find("bounded 8201"), std::string::npos);
    EXPECT_TRUE(linesContaining(bounded, "bounded 0 ").empty());
}

// A line queued for a hook that is then removed or replaced goes to what replaced it (the console for
// none), never to the old hook once the setter has returned.
TEST_F(Logging, QueuedLinesGoToWhatReplacedTheHook)
{
    struct Row
    {
        const char* name;
        VocadeLoggingHook_t replacement;
        size_t expectedInOther;
    };
    const Row rows[] = {{"removed", nullptr, 0}, {"replaced", &otherHook, 1}};
    ASSERT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kLoggingIdentity, ""), VOCADE_RESULT_OK);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        vocadeSetLoggingOutputOverride(&hook);
        // Hold the notification queue so the line waits while the hook is swapped.
        std::promise<void> release;
        // The future is shared so that the task can own a copy of it; a plain std::future can only
        // be moved.
        auto released = release.get_future().share();
        g_notificationTaskExecutor.load()->submit("hold", [released] { released.wait(); });
        // The vectors are not cleared between rows, so the row's name in the text keeps one row's
        // line from counting for the other.
        const std::string text = std::string("queued before the swap ") + row.name;
        Log::i("Swap", "%s", text.c_str());
        vocadeSetLoggingOutputOverride(row.replacement);
        release.set_value();
        // This empty task queues up behind the held one and the log line, so its return means the
        // line has been delivered.
        g_notificationTaskExecutor.load()->submitAndWait("drain", [] {});
        // Lasts to the end of the loop body, so it is free again before the next row calls the
        // setter.
        std::lock_guard<std::mutex> guard(g_hookLock);
        EXPECT_TRUE(linesContaining(g_hookLines, text).empty());
        EXPECT_EQ(linesContaining(g_otherHookLines, text).size(), row.expectedInOther);
    }
    vocadeSetLoggingOutputOverride(nullptr);
}

// Another thread keeps logging while the hook is removed: once the setter has returned the hook hears
// nothing more, whatever was still queued or running.
TEST_F(Logging, RemovedHookIsNeverCalledAfterTheSetterReturns)
{
    ASSERT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kLoggingIdentity, ""), VOCADE_RESULT_OK);
    vocadeSetLoggingOutputOverride(&hook);
    std::atomic<bool> stop{false};
    std::thread writer([&stop] {
        // The bound of 2000 ends the thread even if stop is never set; stop merely ends it sooner.
        for (int i = 0; i < 2000 && !stop.load(); ++i)
        {
            Log::i("Flood", "flood line %d", i);
        }
    });
    // Waits for a first line, so that the hook is really in use when it is removed.
    ASSERT_TRUE(eventually([] {
        std::lock_guard<std::mutex> guard(g_hookLock);
        return !linesContaining(g_hookLines, "flood line").empty();
    }));
    vocadeSetLoggingOutputOverride(nullptr);
    // Counted after the setter has returned, so one more call of the hook would make the final
    // size differ.
    size_t heard = 0;
    {
        std::lock_guard<std::mutex> guard(g_hookLock);
        heard = g_hookLines.size();
    }
    stop.store(true);
    writer.join();
    // Drained after the join: the writer can add no more by then, so the empty task runs behind
    // whatever it queued.
    g_notificationTaskExecutor.load()->submitAndWait("drain", [] {});
    std::lock_guard<std::mutex> guard(g_hookLock);
    EXPECT_EQ(g_hookLines.size(), heard);
}

// The setter may run on any thread at any time: here while other sessions start and end, each taking its
// notification queue with it. The sanitizers judge it; every session still starts.
TEST_F(Logging, SetterRacesInitializeAndShutdown)
{
    std::atomic<bool> stop{false};
    std::thread setter([&stop] {
        while (!stop.load())
        {
            vocadeSetLoggingOutputOverride(&hook);
            vocadeSetLoggingOutputOverride(nullptr);
        }
    });
    for (int round = 0; round < 10; ++round)
    {
        EXPECT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kLoggingIdentity, ""), VOCADE_RESULT_OK);
        EXPECT_EQ(vocadeShutdown(), VOCADE_RESULT_OK);
        // The shutdown left the logger disabled. Without this the later rounds would run with a
        // silent logger and the race would cover much less.
        g_logger.load()->enable();
    }
    stop.store(true);
    setter.join();
}

// Calls the setter from inside the hook, before taking g_hookLock, so that none of the test's
// locks is held meanwhile. The line is recorded last, which makes its arrival the sign that the
// replacement is in place.
void replacingHook(int32_t, const char*, const char* line)
{
    vocadeSetLoggingOutputOverride(&otherHook);
    std::lock_guard<std::mutex> guard(g_hookLock);
    g_hookLines.push_back(line);
}

// A hook that replaces itself does not wait for its own end.
TEST_F(Logging, HookMayReplaceItself)
{
    ASSERT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kLoggingIdentity, ""), VOCADE_RESULT_OK);
    vocadeSetLoggingOutputOverride(&replacingHook);
    Log::i("Replace", "line for the first hook");
    // Once the first line is seen, replacingHook has already come back from the setter, so the
    // next line must go to otherHook.
    ASSERT_TRUE(eventually([] {
        std::lock_guard<std::mutex> guard(g_hookLock);
        return !linesContaining(g_hookLines, "line for the first hook").empty();
    }));
    Log::i("Replace", "line for its replacement");
    ASSERT_TRUE(eventually([] {
        std::lock_guard<std::mutex> guard(g_hookLock);
        return !linesContaining(g_otherHookLines, "line for its replacement").empty();
    }));
}

TEST_F(Logging, LevelsAndHostMessages)
{
    // Both neighbours of the range 0 to 4 are refused; 4 itself is accepted and stands for lDebug.
    EXPECT_EQ(vocadeSetLogLevel(5), VOCADE_RESULT_INVALID_PARAMETERS);
    EXPECT_EQ(vocadeSetLogLevel(-1), VOCADE_RESULT_INVALID_PARAMETERS);
    EXPECT_EQ(vocadeSetLogLevel(4), VOCADE_RESULT_OK);
    EXPECT_EQ(g_logger.load()->getMaxLevel(), ILogger::lDebug);
    ASSERT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kLoggingIdentity, ""), VOCADE_RESULT_OK);
    // Made after the initialisation, so that the lines of the start are not among the three
    // counted below.
    CapturedLog log;
    // An unknown level is no error for the host: the message is still logged, as fatal, with the
    // number and the text inside. A null message or tag becomes an empty string.
    EXPECT_EQ(vocadeLogMsg(7, "HostTag", "x"), VOCADE_RESULT_OK);
    EXPECT_EQ(vocadeLogMsg(2, "HostTag", nullptr), VOCADE_RESULT_OK);
    EXPECT_EQ(vocadeLogMsg(3, nullptr, "plain"), VOCADE_RESULT_OK);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, ILogger::lFatal);
    EXPECT_EQ(lines[0].tag, "HostTag");
    EXPECT_EQ(lines[0].message, "*UNSUPPORTED LOG LEVEL 7 FOR MESSAGE 'x'");
    EXPECT_EQ(lines[1].level, ILogger::lWarning);
    EXPECT_EQ(lines[1].message, "");
    EXPECT_EQ(lines[2].tag, "");
}

// One variable setting and what readLoggingEnvironment must make of it, starting from level 3 with
// syslog on.
struct EnvRow
{
    const char* name;
    const char* value; // null: unset
    int expectedLevel;
    bool expectedSyslog;
};

// Each row in a child process: the environment is read once, at load.
TEST(LoggingEnvironment, ValuesAtLoad)
{
    // Out-of-range numbers and an empty text leave level 3 alone, while "x" gives 0. For syslog,
    // an empty value turns it off just as "no" does; only the unset row shows the default.
    const EnvRow rows[] = {
        {"VOCADE_LOG_LEVEL", "7", 3, true},      {"VOCADE_LOG_LEVEL", "-1", 3, true},
        {"VOCADE_LOG_LEVEL", "1", 1, true},      {"VOCADE_LOG_LEVEL", "x", 0, true},
        {"VOCADE_LOG_LEVEL", "", 3, true},       {"VOCADE_LOG_SYSLOG", "yes", 3, true},
        {"VOCADE_LOG_SYSLOG", "no", 3, false},   {"VOCADE_LOG_SYSLOG", "", 3, false},
        {"VOCADE_LOG_SYSLOG", nullptr, 3, true},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(std::string(row.name) + "=" + (row.value ? row.value : "<unset>"));
        // The exit code packs both results as level times ten plus one for syslog: 31 is level 3
        // with syslog, 30 the same without, and 1 is level 0 with syslog.
        EXPECT_EXIT(
            {
                unsetenv("VOCADE_LOG_LEVEL");
                unsetenv("VOCADE_LOG_SYSLOG");
                if (row.value != nullptr)
                {
                    setenv(row.name, row.value, 1);
                }
                CapturingLogger logger;
                logger.setMaxLevel(ILogger::lInfo);
                logger.setSyslogEnabled(true);
                readLoggingEnvironment(logger);
                std::exit(logger.getMaxLevel() * 10 + (logger.isSyslogEnabled() ? 1 : 0));
            },
            ::testing::ExitedWithCode(row.expectedLevel * 10 + (row.expectedSyslog ? 1 : 0)), "");
    }
}

// "[group]" must match "Group", so case does not count, and must leave out "Bridge". The child
// process keeps the variable and the class list away from other tests.
TEST(LoggingEnvironment, ArgumentClassesAtLoad)
{
    EXPECT_EXIT(
        {
            setenv("VOCADE_LOG_ARGS_CLASSES", "[group]", 1);
            CapturingLogger logger;
            readLoggingEnvironment(logger);
            std::exit(shouldLogArgumentsForClass("Group") && !shouldLogArgumentsForClass("Bridge") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
