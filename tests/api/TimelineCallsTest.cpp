/*
 * Drives the group timeline, health and stats calls with a group id that no test here creates, and
 * checks the results at each stage of the engine's life. A table pairs each call with its name and
 * its debug line, so one loop body serves all of them before initialize, before start and after
 * start. Once started, OK only means that the request was taken: the unknown group shows later, as
 * a report event for the queries and as a warning for the event edits. That is why both tests call
 * settle before they count log lines.
 */
#include "ApiTestSupport.h"
#include "api/ApiState.h"
#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"

#include "support/CapturingLogger.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

const char* const kTimelineIdentity = R"({"nodeId":"{0a0b0c0d-0000-4000-8000-000000000048}"})";
const uint8_t kTimelineEventBytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// Numbers handed to HostRecorder::count. Each query on the unknown group has to raise its own
// report exactly once.
constexpr int kTimelineReportFailed = 51;
constexpr int kHealthReportFailed = 54;
constexpr int kStatsReportFailed = 59;

// name is matched at the end of the two gate warnings; line is the debug text expected once the
// call gets past both gates.
struct TimelineCall
{
    const char* name;
    std::function<int()> call;
    const char* line;
};

// The queries log their arguments, while the three event edits log empty parentheses, so neither
// the payload nor its size is expected in their lines.
std::vector<TimelineCall> everyTimelineCall()
{
    return {
        {"vocadeQueryGroupTimeline", [] { return vocadeQueryGroupTimeline("x", "{}"); },
         "vocadeQueryGroupTimeline(x, {})"},
        {"vocadeQueryGroupHealth", [] { return vocadeQueryGroupHealth("x"); }, "vocadeQueryGroupHealth(x)"},
        {"vocadeQueryGroupStats", [] { return vocadeQueryGroupStats("x"); }, "vocadeQueryGroupStats(x)"},
        {"vocadeAddGroupTimelineEvent", [] { return vocadeAddGroupTimelineEvent("x", "{}", kTimelineEventBytes, 10); },
         "vocadeAddGroupTimelineEvent()"},
        {"vocadeUpdateGroupTimelineEvent",
         [] { return vocadeUpdateGroupTimelineEvent("x", "{}", kTimelineEventBytes, 10); },
         "vocadeUpdateGroupTimelineEvent()"},
        {"vocadeDeleteGroupTimelineEvent", [] { return vocadeDeleteGroupTimelineEvent("x", "{ev}"); },
         "vocadeDeleteGroupTimelineEvent()"},
    };
}

class TimelineCalls : public RecordingHost
{
};

TEST_F(TimelineCalls, GatesLinesAndUnknownGroups)
{
    for (const TimelineCall& c : everyTimelineCall())
    {
        EXPECT_EQ(VOCADE_RESULT_NOT_INITIALIZED, c.call()) << c.name;
        EXPECT_TRUE(log.contains(std::string("not initialized in ") + c.name, ILogger::lWarning)) << c.name;
    }
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeInitialize(loopbackPolicy().c_str(), kTimelineIdentity, ""));
    for (const TimelineCall& c : everyTimelineCall())
    {
        EXPECT_EQ(VOCADE_RESULT_NOT_STARTED, c.call()) << c.name;
        EXPECT_TRUE(log.contains(std::string("not started in ") + c.name, ILogger::lWarning)) << c.name;
    }
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeStart());
    for (const TimelineCall& c : everyTimelineCall())
    {
        EXPECT_EQ(VOCADE_RESULT_OK, c.call()) << c.name;
    }
    settle();
    // Exactly one line each: the two refused rounds made the same calls and must not have logged
    // them.
    for (const TimelineCall& c : everyTimelineCall())
    {
        EXPECT_EQ(1u, log.count(c.line, ILogger::lDebug)) << c.line;
    }
    // The reports arrive after the calls have returned, so they are polled for.
    ASSERT_TRUE(eventually([] {
        return HostRecorder::instance().count(kTimelineReportFailed) == 1 &&
               HostRecorder::instance().count(kHealthReportFailed) == 1 &&
               HostRecorder::instance().count(kStatsReportFailed) == 1;
    }));
    for (const char* name : {"addGroupTimelineEvent", "updateGroupTimelineEvent", "deleteGroupTimelineEvent"})
    {
        EXPECT_TRUE(log.contains(std::string(name) + "/group 'x' not found", ILogger::lWarning)) << name;
    }
}

TEST_F(TimelineCalls, PayloadsAreCopiedOrAbsent)
{
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeInitialize(loopbackPolicy().c_str(), kTimelineIdentity, ""));
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeStart());
    // No bytes: nothing copied, the size passed on as given; no refusal.
    EXPECT_EQ(VOCADE_RESULT_OK, vocadeAddGroupTimelineEvent("x", "{}", nullptr, 10));
    // The opposite case: null JSON, and a real buffer with size 0.
    EXPECT_EQ(VOCADE_RESULT_OK, vocadeUpdateGroupTimelineEvent("x", nullptr, kTimelineEventBytes, 0));
    // The host's buffer may go as soon as the call returns (the sanitizer build checks the copy).
    {
        std::vector<uint8_t> payload(64, 9);
        EXPECT_EQ(VOCADE_RESULT_OK, vocadeAddGroupTimelineEvent("x", "{}", payload.data(), payload.size()));
    }
    settle();
    // Two adds and one update, each getting as far as the group lookup: three warnings.
    EXPECT_EQ(3u, log.count("group 'x' not found", ILogger::lWarning));
}

} // namespace
