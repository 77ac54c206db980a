// The common exported call's helpers: the debug line a queued call writes, and the copies of the host's
// arguments its task holds.
#include "api/EngineCall.h"
#include "api/HeldArguments.h"

#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

size_t exactLines(const CapturedLog& log, const std::string& message)
{
    size_t n = 0;
    for (const auto& line : log.lines())
    {
        n += line.level == ILogger::lDebug && line.message == message;
    }
    return n;
}

// Outside a session nothing is queued, but a call without a gate still writes its line and answers 0.
TEST(EngineCall, TheDebugLineShowsWhatTheCallAllows)
{
    struct Row
    {
        const char* line;
        std::function<int()> call;
    };
    const char* const noText = nullptr;
    const Row rows[] = {
        {"vocadeTestCall(g1, -5, 4000000000)",
         [] {
             return queueEngineCall<&Engine::beginGroupTx>({"vocadeTestCall", ApiGate::none, Shown::arguments}, "g1",
                                                           int32_t{-5}, uint32_t{4000000000u});
         }},
        {"vocadeTestCall(, {})",
         [noText] {
             return queueEngineCall<&Engine::setGroupRules>({"vocadeTestCall", ApiGate::none, Shown::arguments}, noText,
                                                            "{}");
         }},
        {"vocadeTestCall(g, 65535)",
         [] {
             return queueEngineCall<&Engine::setGroupRxTag>({"vocadeTestCall", ApiGate::none, Shown::arguments}, "g",
                                                            uint16_t{65535});
         }},
        {"vocadeTestCall()",
         [] {
             return queueEngineCall<&Engine::setGroupRules>({"vocadeTestCall", ApiGate::none, Shown::nothing},
                                                            "secret-id", "secret-rules");
         }},
        {"vocadeTestCall(-cfg-)",
         [] {
             return queueEngineCall<&Engine::createGroup>({"vocadeTestCall", ApiGate::none, Shown::masked},
                                                          "{\"key\":\"secret\"}");
         }},
        {"vocadeTestCall",
         [] {
             return queueEngineCall<&Engine::refreshAudioDevices>({"vocadeTestCall", ApiGate::none, Shown::name});
         }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.line);
        CapturedLog log;
        EXPECT_EQ(row.call(), VOCADE_RESULT_OK);
        EXPECT_EQ(exactLines(log, row.line), 1u);
        EXPECT_FALSE(log.contains("secret"));
    }
}

// A call turned away by its gate writes no line of its own.
TEST(EngineCall, ARefusedCallWritesNoLine)
{
    CapturedLog log;
    EXPECT_EQ(queueEngineCall<&Engine::deleteGroup>({"vocadeTestGated", ApiGate::started, Shown::arguments}, "g"),
              VOCADE_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(exactLines(log, "vocadeTestGated(g)"), 0u);
}

// Texts are copied (the host may reuse its buffer at once), a null text arrives as "", values as given.
TEST(HeldArguments, CopiesOutliveTheHostsBuffersAndNullReadsEmpty)
{
    char buffer[] = "abc";
    const char* const noText = nullptr;
    const auto copies = holdAll(buffer, noText, -42, uint16_t{7});
    std::memset(buffer, 'x', 3);
    bool called = false;
    callWithHeld(
        [&called](const char* text, const char* empty, int number, uint16_t small) {
            called = true;
            EXPECT_STREQ(text, "abc");
            ASSERT_NE(empty, nullptr);
            EXPECT_STREQ(empty, "");
            EXPECT_EQ(number, -42);
            EXPECT_EQ(small, 7);
        },
        copies);
    EXPECT_TRUE(called);
}

} // namespace
