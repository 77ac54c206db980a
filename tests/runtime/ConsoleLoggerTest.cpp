/*
 * Drives ConsoleLogger through a fake clock and console and a recording system log, then compares
 * what arrived. A logged line takes one of two paths. With a hook installed it reaches
 * recordingHook on the calling thread, so a test can read it at once with takeHooked(). Without
 * one it is queued and written by the logger's own thread, so a test has to wait for it, usually
 * with waitForLines(). The fake console can hold that thread inside a write, which lets tests fill
 * the queue, or disable or destroy the logger, while lines are still pending.
 */
#include "runtime/ConsoleLogger.h"
#include "runtime/Platform.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {
constexpr time_t kSecond = 1700000059; // some zone's :59, so a carried second may change the minute

// A settable wall clock and a recording console whose writes from the logger thread can be held.
class FakeBackend : public ConsoleLogger::Backend
{
public:
    void getTimeOfDay(timeval& now) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        now = m_now;
    }
    void writeConsole(const char* data, size_t size) override
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // Only writes from other threads can be held. The test thread writes here itself when the
        // queue is full, and would otherwise wait for a release() that it alone can give.
        if (std::this_thread::get_id() != m_testThread)
        {
            m_loggerWriting = true;
            m_condition.notify_all();
            // The wait gives up m_lock, so the test thread can still call output() or write its
            // own line while the logger thread is held.
            m_condition.wait(lock, [this] { return !m_holding; });
        }
        // Appended after the wait, so a held line is not in output() until release(), and a line
        // written meanwhile by the test thread comes before it.
        m_output.emplace_back(data, size);
    }

    void setTime(time_t seconds, suseconds_t micros)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_now = timeval{seconds, micros};
    }
    // Holds the logger thread in its next console write until release().
    void hold()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_holding = true;
        // Clears what an earlier write may have set, so waitUntilHeld() waits for a write that
        // begins after this call.
        m_loggerWriting = false;
    }
    // Has no time limit: hold() must come first, and then a line that really reaches the console.
    void waitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_condition.wait(lock, [this] { return m_loggerWriting; });
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_holding = false;
        m_condition.notify_all();
    }
    // Returns a copy, so a test can index and iterate over it while the logger thread goes on
    // appending.
    std::vector<std::string> output() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_output;
    }
    // True once at least count writes have arrived. Each check goes through output() and so takes
    // the lock anew. More writes than asked for also pass, which is why some tests compare the
    // size as well.
    bool waitForLines(size_t count)
    {
        return eventually([&] { return output().size() >= count; });
    }

private:
    // Guards the clock, the output and both flags, and is the mutex m_condition waits with. It is
    // mutable because output() is const.
    mutable std::mutex m_lock;
    std::condition_variable m_condition;
    // The 123456 microseconds are what the exact-prefix test expects to see as .123.
    timeval m_now{kSecond, 123456};
    std::vector<std::string> m_output;
    // Taken when the backend is built, so makeLogger() has to run on the thread that runs the
    // test.
    std::thread::id m_testThread = std::this_thread::get_id();
    bool m_holding = false;
    bool m_loggerWriting = false;
};

// Keeps each system log line with its level. The logger owns the sink, so tests read it through
// the fixture's plain pointer.
class RecordingSink : public SystemLogSink
{
public:
    void write(int level, const char* text) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.emplace_back(level, text);
    }
    std::vector<std::pair<int, std::string>> lines() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::pair<int, std::string>> m_lines;
};

// The hook is a plain function, so what it sees goes to a process-wide record.
struct HookedLine
{
    ILogger::Level level;
    std::string tag;
    std::string line;
};
std::mutex g_hookLock;
std::vector<HookedLine> g_hooked;

// Copies the tag and the line into strings, so the record does not depend on how long the logger
// keeps its buffers.
void recordingHook(ILogger::Level level, const char* tag, const char* line)
{
    std::lock_guard<std::mutex> guard(g_hookLock);
    g_hooked.push_back(HookedLine{level, tag, line});
}

// Swaps the record with an empty vector under the lock, so each call returns just the lines hooked
// since the previous one.
std::vector<HookedLine> takeHooked()
{
    std::lock_guard<std::mutex> guard(g_hookLock);
    std::vector<HookedLine> lines;
    lines.swap(g_hooked);
    return lines;
}

bool endsWith(const std::string& text, const std::string& end)
{
    // The size check has to come first: for a text shorter than the ending the subtraction would
    // wrap around and compare() would throw.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Formats in the local zone of the machine, so the expected text follows that zone. The result is
// 19 characters long, as in 2023-11-14 22:14:19.
std::string localTimeText(time_t seconds)
{
    tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string pointerText(pthread_t thread)
{
    char text[32];
    // The width pads a short value on the left to eight characters and never cuts a longer one.
    std::snprintf(text, sizeof(text), "%8p", reinterpret_cast<void*>(thread));
    return text;
}

// Gives each test the same environment and puts the old one back. The logger takes its defaults
// from these variables when it is built, so a test that changes them must do so before
// makeLogger().
class ConsoleLoggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* name : {"TERM", "VOCADE_LOG_LEVEL", "VOCADE_LOG_USE_COLORS", "VOCADE_LOG_USE_EMOJI"})
        {
            const char* value = std::getenv(name);
            // The optional keeps a variable that was unset apart from one that was set to an empty
            // value.
            m_savedEnvironment[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
            unsetenv(name);
        }
        // With xterm and none of the other variables set, colours are the default style, and tests
        // that choose no style rely on that.
        setenv("TERM", "xterm", 1);
        // The hook's record outlives the fixture, so lines left by an earlier test are dropped
        // here.
        takeHooked();
    }
    void TearDown() override
    {
        // The logger goes while its backend is still alive, because its destructor writes the
        // lines still queued.
        logger.reset();
        for (const auto& [name, value] : m_savedEnvironment)
        {
            if (value)
            {
                setenv(name.c_str(), value->c_str(), 1);
            }
            else
            {
                unsetenv(name.c_str());
            }
        }
    }

    ConsoleLogger& makeLogger()
    {
        // The old logger must be gone before its backend is replaced below, since its thread may
        // still be writing through the raw pointer.
        logger.reset();
        auto recordingSink = std::make_unique<RecordingSink>();
        // Taken before the sink is moved away. It is valid only as long as the logger that now
        // owns the sink.
        sink = recordingSink.get();
        backend = std::make_unique<FakeBackend>();
        logger = std::make_unique<ConsoleLogger>("com.corvaxa.vocade", backend.get(), std::move(recordingSink));
        return *logger;
    }

    // Declared before the logger: members are destroyed in reverse order, so the backend outlives
    // the logger in any case.
    std::unique_ptr<FakeBackend> backend;
    RecordingSink* sink = nullptr;
    std::unique_ptr<ConsoleLogger> logger;

private:
    std::map<std::string, std::optional<std::string>> m_savedEnvironment;
};

// Compares whole console lines, so a change to any part of the prefix shows. The second row, for
// instance, expects the green escape code, the time with .123, the process and thread, then
// I/Group-x: value 7 of seven, and last the reset code and a newline.
TEST_F(ConsoleLoggerTest, LineHasTheExactPrefixInEveryStyle)
{
    struct Case
    {
        ILogger::Level level;
        const char* extension;
        bool colours;
        bool emoji;
        const char* lead;
        const char* trail;
    };
    const Case cases[] = {
        {ILogger::lDebug, "", true, false, "\x1b[37m", "\x1b[0m\n"},
        {ILogger::lInfo, "-x", true, false, "\x1b[32;1m", "\x1b[0m\n"},
        {ILogger::lWarning, "", true, true, "\x1b[33;1m", "\x1b[0m\n"}, // colours win over emoji
        {ILogger::lError, "", true, false, "\x1b[31;1m", "\x1b[0m\n"},
        {ILogger::lFatal, "-x", true, false, "\x1b[37;1;41m", "\x1b[0m\n"},
        {ILogger::lDebug, "", false, true, " 💙 ", "\n"},
        {ILogger::lInfo, "", false, true, " 💚 ", "\n"},
        {ILogger::lWarning, "-x", false, true, " 💛 ", "\n"},
        {ILogger::lError, "", false, true, " ❤️ ", "\n"},
        {ILogger::lFatal, "", false, true, " 💔 ", "\n"},
        {ILogger::lInfo, "-x", false, false, "", "\n"},
    };
    // Indexed by level, so this relies on the levels running from lFatal as 0 to lDebug as 4.
    const char letters[] = {'F', 'E', 'W', 'I', 'D'};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.level) + c.extension + (c.colours ? " colours" : "") + (c.emoji ? " emoji" : ""));
        ConsoleLogger& log = makeLogger();
        // The default maximum is lInfo, which would drop the lines of the lDebug rows.
        log.setMaxLevel(ILogger::lDebug);
        log.setUseColors(c.colours);
        log.setUseEmoji(c.emoji);
        log.setTagExtension(c.extension);

        pthread_t loggingThread{};
        // The prefix has to show the thread that logs and not the one that writes, so the line
        // comes from a named thread of its own. The join() makes loggingThread readable below.
        std::thread([&] {
            PlatformSetThreadName("prefixThread");
            loggingThread = pthread_self();
            switch (c.level)
            {
            case ILogger::lFatal:
                log.f("Group", "value %d of %s", 7, "seven");
                break;
            case ILogger::lError:
                log.e("Group", "value %d of %s", 7, "seven");
                break;
            case ILogger::lWarning:
                log.w("Group", "value %d of %s", 7, "seven");
                break;
            case ILogger::lInfo:
                log.i("Group", "value %d of %s", 7, "seven");
                break;
            default:
                log.d("Group", "value %d of %s", 7, "seven");
                break;
            }
        }).join();

        ASSERT_TRUE(backend->waitForLines(1));
        // The thread name is padded on the left: prefixThread has 12 characters and follows four
        // spaces, which makes 16 columns.
        const std::string expected = std::string(c.lead) + localTimeText(kSecond) + ".123 [" +
                                     std::to_string(getpid()) + "/" + pointerText(loggingThread) +
                                     "-    prefixThread] " + letters[c.level] + "/Group" + c.extension +
                                     ": value 7 of seven" + c.trail;
        EXPECT_EQ(backend->output(), std::vector<std::string>{expected});
    }
}

TEST_F(ConsoleLoggerTest, MillisecondsAreRoundedAndCarryIntoTheNextSecond)
{
    struct Case
    {
        suseconds_t micros;
        time_t carry;
        const char* milliseconds;
    };
    // Halves go to the even millisecond: 1500 microseconds are 1.5 and give 002, 2500 are 2.5 and
    // also give 002, and 998500 give 998. 999500 are 999.5, which rounds to 1000 and so shows as
    // 000 of the next second.
    const Case cases[] = {
        {999500, 1, "000"}, {999499, 0, "999"}, {998500, 0, "998"}, {500, 0, "000"},
        {1500, 0, "002"},   {2500, 0, "002"},   {0, 0, "000"},
    };
    ConsoleLogger& log = makeLogger();
    // With the hook a line is complete when log.i() returns. It also carries no colour code, so
    // the time begins at its first character.
    log.setOutputOverrideHook(recordingHook);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.micros);
        backend->setTime(kSecond, c.micros);
        log.i("T", "tick");
        const std::vector<HookedLine> lines = takeHooked();
        ASSERT_EQ(lines.size(), 1u);
        // The 24 characters are 19 for date and time, one for the dot, three for the milliseconds
        // and one for the space.
        EXPECT_EQ(lines[0].line.substr(0, 24), localTimeText(kSecond + c.carry) + "." + c.milliseconds + " ");
    }
}

TEST_F(ConsoleLoggerTest, EnvironmentSetsStylesAndLevelAtConstruction)
{
    struct Case
    {
        const char* term; // null: unset
        const char* colours;
        const char* emoji;
        const char* level;
        const char* lead; // of a warning line
        ILogger::Level expectedLevel;
    };
    const char* colour = "\x1b[33;1m";
    const char* emoji = " 💛 ";
    // Without TERM the default style is emoji. For colours, yes and Y switch them on, while true
    // and 1 switch them off. A level outside 0 to 4, such as 7 or -1, leaves the default lInfo,
    // whereas abc ends as lFatal, which is level 0.
    const Case cases[] = {
        {"xterm", nullptr, nullptr, nullptr, colour, ILogger::lInfo},
        {nullptr, nullptr, nullptr, nullptr, emoji, ILogger::lInfo},
        {nullptr, "yes", nullptr, nullptr, colour, ILogger::lInfo}, // colours win over the emoji default
        {nullptr, "Y", "n", nullptr, colour, ILogger::lInfo},
        {"xterm", "true", nullptr, nullptr, "", ILogger::lInfo},
        {"xterm", "1", "y", nullptr, emoji, ILogger::lInfo},
        {"xterm", "", "", "", colour, ILogger::lInfo}, // empty values are ignored
        {"xterm", nullptr, nullptr, "7", colour, ILogger::lInfo},
        {"xterm", nullptr, nullptr, "-1", colour, ILogger::lInfo},
        {"xterm", nullptr, nullptr, "abc", colour, ILogger::lFatal},
        {"xterm", nullptr, nullptr, "4", colour, ILogger::lDebug},
        {"xterm", nullptr, nullptr, "2", colour, ILogger::lWarning},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.term ? c.term : "-") + "/" + (c.colours ? c.colours : "-") + "/" +
                     (c.emoji ? c.emoji : "-") + "/" + (c.level ? c.level : "-"));
        const std::pair<const char*, const char*> variables[] = {{"TERM", c.term},
                                                                 {"VOCADE_LOG_USE_COLORS", c.colours},
                                                                 {"VOCADE_LOG_USE_EMOJI", c.emoji},
                                                                 {"VOCADE_LOG_LEVEL", c.level}};
        for (const auto& [name, value] : variables)
        {
            if (value != nullptr)
            {
                setenv(name, value, 1);
            }
            else
            {
                // All rows run in one process, so a value set by an earlier row has to be removed
                // or it would apply to this one too.
                unsetenv(name);
            }
        }
        // Built only now, after the variables are in place, because the logger reads them at
        // construction.
        ConsoleLogger& log = makeLogger();
        EXPECT_EQ(log.getMaxLevel(), c.expectedLevel);
        // Comes after the level check and is needed for the abc row, whose lFatal would drop the
        // warning and let the wait below fail.
        log.setMaxLevel(ILogger::lWarning);
        log.w("Env", "styled");
        ASSERT_TRUE(backend->waitForLines(1));
        const std::string line = backend->output()[0];
        EXPECT_EQ(line.rfind(c.lead, 0), 0u) << line;
        // This compares pointers, not text, so coloured rows must use the colour variable itself.
        // In the row with an empty lead, this check is the one that shows the line has no colour.
        EXPECT_EQ(line.find('\x1b') != std::string::npos, c.lead == colour) << line;
    }
}

TEST_F(ConsoleLoggerTest, LevelsAndTheEnabledSwitchFilterLines)
{
    ConsoleLogger& log = makeLogger();
    log.setOutputOverrideHook(recordingHook);
    log.d("T", "hidden at the default level");
    log.i("T", "shown");
    log.setMaxLevel(ILogger::lDebug);
    log.d("T", "debug shown");
    // Fatal is level 0, so a maximum of -1 lies below every level and hides even fatal lines.
    log.setMaxLevel(static_cast<ILogger::Level>(-1));
    log.f("T", "even fatal hidden");
    log.setMaxLevel(ILogger::lDebug);
    log.disable();
    log.e("T", "hidden while disabled");
    log.enable();
    log.signpostEvent(&log, "T", "signposts print nothing");

    // Of the five lines logged only two pass the filters, and the signpost adds none.
    const std::vector<HookedLine> lines = takeHooked();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, ILogger::lInfo);
    EXPECT_NE(lines[0].line.find("] I/T: shown"), std::string::npos);
    EXPECT_EQ(lines[1].level, ILogger::lDebug);
    EXPECT_NE(lines[1].line.find("] D/T: debug shown"), std::string::npos);
}

TEST_F(ConsoleLoggerTest, HookReplacesConsoleAndSystemLogUntilCleared)
{
    ConsoleLogger& log = makeLogger();
    log.setSyslogEnabled(true);
    log.setOutputOverrideHook(recordingHook);
    log.setTagExtension("-x");
    log.w("Engine", "hooked %s", "line");
    log.e("Engine", "second");

    const std::vector<HookedLine> hooked = takeHooked();
    ASSERT_EQ(hooked.size(), 2u);
    EXPECT_EQ(hooked[0].level, ILogger::lWarning);
    // The hook gets the tag as the caller gave it. The extension set above shows only in the text
    // of the line.
    EXPECT_EQ(hooked[0].tag, "Engine");
    EXPECT_TRUE(endsWith(hooked[0].line, "] W/Engine-x: hooked line")) << hooked[0].line;
    EXPECT_EQ(hooked[1].level, ILogger::lError);
    // Hooked lines are never queued, so the logger has not needed its thread yet. The first
    // console line below starts it.
    EXPECT_FALSE(log.isExecutorRunning());

    log.setOutputOverrideHook(nullptr);
    log.i("Engine", "to the console");
    ASSERT_TRUE(backend->waitForLines(1));
    EXPECT_TRUE(log.isExecutorRunning());
    EXPECT_TRUE(takeHooked().empty());
    const std::vector<std::string> console = backend->output();
    ASSERT_EQ(console.size(), 1u);
    EXPECT_NE(console[0].find("I/Engine-x: to the console"), std::string::npos);
    // The system log was on all along, so a single line here shows that the two hooked ones did
    // not reach it.
    ASSERT_TRUE(eventually([&] { return sink->lines().size() == 1; }));
}

TEST_F(ConsoleLoggerTest, SystemLogGetsPlainLinesWhileEnabled)
{
    ConsoleLogger& log = makeLogger();
    log.setMaxLevel(ILogger::lDebug);
    log.i("Sys", "not yet");
    ASSERT_TRUE(backend->waitForLines(1)); // the switch is read when the line is written
    log.setSyslogEnabled(true);
    log.d("Sys", "debug");
    log.w("Sys", "warning");
    log.f("Sys", "fatal");
    ASSERT_TRUE(backend->waitForLines(4));
    // The console and the system log are written separately, so four console lines do not prove
    // that the third system log line has arrived.
    ASSERT_TRUE(eventually([&] { return sink->lines().size() == 3; }));
    const auto lines = sink->lines();
    EXPECT_EQ(lines[0].first, ILogger::lDebug);
    EXPECT_EQ(lines[1].first, ILogger::lWarning);
    EXPECT_EQ(lines[2].first, ILogger::lFatal);
    EXPECT_TRUE(endsWith(lines[1].second, "] W/Sys: warning")) << lines[1].second;
    // Colours are on in this test, so an escape code would show up here if the sink were given the
    // console text.
    EXPECT_EQ(lines[1].second.find('\x1b'), std::string::npos);

    // Fatal and error share LOG_CRIT and a warning becomes LOG_ERR. A level past lDebug, here 9,
    // is treated like lDebug.
    const std::pair<int, int> priorities[] = {
        {ILogger::lFatal, LOG_CRIT}, {ILogger::lError, LOG_CRIT},  {ILogger::lWarning, LOG_ERR},
        {ILogger::lInfo, LOG_INFO},  {ILogger::lDebug, LOG_DEBUG}, {9, LOG_DEBUG},
    };
    for (const auto& [level, priority] : priorities)
    {
        EXPECT_EQ(SyslogSink::priorityFor(level), priority) << level;
    }
}

TEST_F(ConsoleLoggerTest, FullQueueReplacesTheLineByAFailureNotice)
{
    ConsoleLogger& log = makeLogger();
    backend->hold();
    log.i("Q", "first");
    // The first line has to have left the queue before the loop fills it. If it still took up a
    // place, the limit would be reached one line early.
    backend->waitUntilHeld();
    for (uint64_t i = 0; i < ConsoleLogger::kMaxQueuedLines; ++i)
    {
        log.i("Q", "queued %llu", static_cast<unsigned long long>(i));
    }
    EXPECT_TRUE(backend->output().empty());
    log.i("Q", "overflow");
    // The notice is written by the calling thread itself, so it can be read without waiting,
    // although the logger thread is still held.
    const std::vector<std::string> notice = backend->output();
    ASSERT_EQ(notice.size(), 1u);
    EXPECT_EQ(notice[0], "\x1b[31;1mLogger failed to submit the i/o task\x1b[0m\n");

    backend->release();
    // The two extra writes are the notice and the first line. The overflow line itself is lost.
    ASSERT_TRUE(backend->waitForLines(ConsoleLogger::kMaxQueuedLines + 2));
    const std::vector<std::string> output = backend->output();
    EXPECT_EQ(output.size(), ConsoleLogger::kMaxQueuedLines + 2);
    // Index 0 is the notice, which was written while this line was held.
    EXPECT_NE(output[1].find("Q: first"), std::string::npos);
    // The literal 8191 is the last loop index and fits a kMaxQueuedLines of 8192, so it has to
    // change together with that constant.
    EXPECT_NE(output.back().find("Q: queued 8191"), std::string::npos);
}

// Lines of different threads may mix in any order, but those of one thread must appear in the
// order it logged them.
TEST_F(ConsoleLoggerTest, LinesKeepTheirOrderFromSeveralThreads)
{
    ConsoleLogger& log = makeLogger();
    log.setUseColors(false);
    constexpr int kThreads = 8;
    constexpr int kLines = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kLines; ++i)
            {
                log.i("Order", "thread %d line %d", t, i);
            }
        });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    ASSERT_TRUE(backend->waitForLines(kThreads * kLines));
    // Holds for each thread the index its next line must have, so a lost, doubled or swapped line
    // breaks the comparison below.
    int next[kThreads] = {};
    for (const std::string& line : backend->output())
    {
        int thread = -1;
        int index = -1;
        const size_t at = line.find("I/Order: ");
        ASSERT_NE(at, std::string::npos) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + at, "I/Order: thread %d line %d", &thread, &index), 2) << line;
        // Stops the test before an out-of-range number is used as an index into next.
        ASSERT_TRUE(thread >= 0 && thread < kThreads);
        EXPECT_EQ(index, next[thread]) << line;
        next[thread] = index + 1;
        EXPECT_EQ(line.back(), '\n');
    }
}

TEST_F(ConsoleLoggerTest, DisableDropsQueuedLinesAndEnableRestartsOutput)
{
    ConsoleLogger& log = makeLogger();
    backend->hold();
    log.i("D", "one");
    backend->waitUntilHeld();
    log.i("D", "two");
    log.i("D", "three");
    // Runs on a thread of its own because disable() may have to wait for the held write, which the
    // test thread has to release.
    std::thread disabler([&] { log.disable(); });
    // Releasing before the executor is reported as stopped could let the logger thread go on to
    // write two and three.
    ASSERT_TRUE(eventually([&] { return !log.isExecutorRunning(); }));
    backend->release();
    disabler.join();
    log.i("D", "while disabled");
    // Only the line already being written comes out. The two queued behind it and the one logged
    // while disabled are dropped.
    EXPECT_EQ(backend->output().size(), 1u);

    log.enable();
    log.i("D", "four");
    EXPECT_TRUE(log.isExecutorRunning());
    ASSERT_TRUE(backend->waitForLines(2));
    const std::vector<std::string> output = backend->output();
    EXPECT_NE(output[0].find("D: one"), std::string::npos);
    EXPECT_NE(output[1].find("D: four"), std::string::npos);
}

TEST_F(ConsoleLoggerTest, OverlongLinesAreCutAndAHugeTagLeavesTheMessageOut)
{
    ConsoleLogger& log = makeLogger();
    log.setOutputOverrideHook(recordingHook);
    const std::string message(40000, 'm');
    log.i("Long", "%s", message.c_str());
    const std::string tag(40000, 't');
    log.i(tag.c_str(), "lost");
    log.setTagExtension(std::string(40000, 'x').c_str());
    log.i("T", "lost too");

    const std::vector<HookedLine> lines = takeHooked();
    ASSERT_EQ(lines.size(), 3u);
    // The limit covers the prefix and the message together, so this line holds fewer than 32767 of
    // the 40000 letters.
    EXPECT_EQ(lines[0].line.size(), 32767u);
    EXPECT_EQ(lines[0].line.back(), 'm');
    // Here the tag alone overruns the limit, so the cut falls inside it and the message never
    // appears. The next line does the same through the tag extension.
    EXPECT_EQ(lines[1].line.size(), 32767u);
    EXPECT_EQ(lines[1].line.back(), 't');
    EXPECT_EQ(lines[2].line.size(), 32767u);
    EXPECT_EQ(lines[2].line.back(), 'x');
}

TEST_F(ConsoleLoggerTest, DestructionWritesLinesStillQueued)
{
    ConsoleLogger& log = makeLogger();
    backend->hold();
    log.i("Drain", "first");
    backend->waitUntilHeld();
    for (int i = 0; i < 20; ++i)
    {
        log.i("Drain", "line %d", i);
    }
    std::thread releaser([&] {
        // The pause gives the destructor time to begin while the logger thread is still held, so
        // that it finds the 20 lines queued.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        backend->release();
    });
    logger.reset();
    releaser.join();
    // One held line and 20 queued ones. No wait is needed, since the destructor returns only after
    // they are written.
    EXPECT_EQ(backend->output().size(), 21u);
}
} // namespace
