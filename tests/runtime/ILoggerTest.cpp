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

    logger.setTagExtension("-a-very-long-extension");
    EXPECT_EQ(logger.copyTagExtension(buffer, sizeof(buffer)), 7u);
    EXPECT_STREQ(buffer, "-a-very");

    logger.setTagExtension("");
    EXPECT_EQ(logger.copyTagExtension(buffer, sizeof(buffer)), 0u);
}

TEST(ILogger, HelpersGoToTheProcessLoggerAndToleratesNone)
{
    {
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
