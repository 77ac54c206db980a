/*
 * Checks the logging layer from three sides: the level filter, on/off switch and tag extension of
 * a logger, the Log helpers that write to the process-wide logger, and the limiter that holds back
 * repeated lines. The tests write through a capturing logger and then read back the lines it
 * stored. The limiter tests replace the clock with a local variable, so time moves just when the
 * test adds to it and the intervals come out exact.
 */
#include "runtime/ILogger.h"
#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

namespace {
TEST(ILogger, DefaultsAndSwitches)
{
    CapturingLogger logger;
    EXPECT_EQ(logger.getMaxLevel(), ILogger::lDebug);
    EXPECT_FALSE(logger.isSyslogEnabled());
    EXPECT_TRUE(logger.isEnabled());

    logger.setMaxLevel(ILogger::lWarning);
    logger.d("T", "debug %d", 1);
    logger.w("T", "warning %d", 2);
    logger.f("T", "fatal %d", 3);
    logger.disable();
    logger.e("T", "dropped");
    logger.enable();
    // With the maximum at -1 even a fatal line is held back. Of the five lines written here, the
    // debug one fails the level, "dropped" meets a disabled logger and "suppressed" meets this
    // level, which leaves two.
    logger.setMaxLevel(static_cast<ILogger::Level>(-1));
    logger.f("T", "suppressed");

    const auto lines = logger.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, ILogger::lWarning);
    EXPECT_EQ(lines[0].message, "warning 2");
    EXPECT_EQ(lines[1].message, "fatal 3");
}

TEST(ILogger, TagExtensionIsCopiedAndCleared)
{
    CapturingLogger logger;
    char buffer[8];
    EXPECT_EQ(logger.copyTagExtension(buffer, sizeof(buffer)), 0u);
    EXPECT_STREQ(buffer, "");

    logger.setTagExtension("-x");
    EXPECT_EQ(logger.copyTagExtension(buffer, sizeof(buffer)), 2u);
    EXPECT_STREQ(buffer, "-x");

    // The 8-byte buffer holds 7 characters and the terminator, so this 22-character extension is
    // cut to "-a-very". The result is the length copied, not the full length.
    logger.setTagExtension("-a-very-long-extension");
    EXPECT_EQ(logger.copyTagExtension(buffer, sizeof(buffer)), 7u);
    EXPECT_STREQ(buffer, "-a-very");

    logger.setTagExtension("");
    EXPECT_EQ(logger.copyTagExtension(buffer, sizeof(buffer)), 0u);
}

TEST(ILogger, HelpersGoToTheProcessLoggerAndToleratesNone)
{
    {
        // There is no logger to look at in this block, so the check is simply that the call
        // returns.
        ScopedLogger none(nullptr);
        Log::e("T", "nobody hears this");
    }
    CapturedLog log;
    Log::i("Engine", "started %s", "now");
    Log::write(ILogger::lError, "Engine", "failed %d", -4);
    EXPECT_TRUE(log.contains("started now", ILogger::lInfo));
    EXPECT_TRUE(log.contains("failed -4", ILogger::lError));
    EXPECT_EQ(log.lines()[0].tag, "Engine");
}
} // namespace

namespace {
TEST(LogRateLimiter, OneLinePerIntervalPerKindWithTheCountHeldBack)
{
    uint64_t now = 5000;
    LogRateLimiter limiter(1000, [&now] { return now; });
    static const char kFlood[] = "flooded %u";
    static const char kOther[] = "other";
    int groupA = 0, groupB = 0;
    // Starts at a value no step expects, so the 0 below must have been written by admit.
    uint64_t suppressed = 99;
    EXPECT_TRUE(limiter.admit(&groupA, kFlood, &suppressed));
    EXPECT_EQ(0u, suppressed);
    for (int i = 0; i < 7; ++i)
    {
        // Seven steps of 100 bring the clock from 5000 to 5700, still within the 1000 that began
        // with the admitted line.
        now += 100;
        EXPECT_FALSE(limiter.admit(&groupA, kFlood, &suppressed));
    }
    // Another group and another message are kinds of their own.
    EXPECT_TRUE(limiter.admit(&groupB, kFlood, &suppressed));
    EXPECT_TRUE(limiter.admit(&groupA, kOther, &suppressed));
    // 5700 + 300 = 6000 is exactly one interval after the line at 5000, so the limit is inclusive.
    // The seven refusals are reported once, and the next admitted line reports 0.
    now += 300;
    EXPECT_TRUE(limiter.admit(&groupA, kFlood, &suppressed));
    EXPECT_EQ(7u, suppressed);
    now += 1000;
    EXPECT_TRUE(limiter.admit(&groupA, kFlood, &suppressed));
    EXPECT_EQ(0u, suppressed);
}

TEST(LogRateLimiter, LimitedLinesNameTheSuppressedCount)
{
    CapturedLog log;
    uint64_t now = 1000;
    log.rateLimiter().setClock([&now] { return now; });
    int scope = 0;
    static const char kLine[] = "line %d";
    for (int i = 0; i < 4; ++i)
    {
        Log::limited(ILogger::lError, &scope, "T", kLine, i);
    }
    EXPECT_EQ(1u, log.count("line ", ILogger::lError));
    EXPECT_TRUE(log.contains("line 0", ILogger::lError));
    now += 1000;
    Log::limited(ILogger::lError, &scope, "T", kLine, 4);
    EXPECT_TRUE(log.contains("line 4 (3 similar lines suppressed)", ILogger::lError));
    // A line the logger would not write is neither written nor counted.
    log.setMaxLevel(ILogger::lWarning);
    Log::limited(ILogger::lDebug, &scope, "T", "quiet");
    EXPECT_FALSE(log.contains("quiet"));
}
} // namespace
