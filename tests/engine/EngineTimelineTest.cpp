// The engine's timeline and report requests, and the timeline manager it runs when the policy records
// timelines: unknown groups answered by the engine, known ones handed to the group, payloads owned to
// the end of their task.

#include "media/GroupTestBench.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineManager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace {

struct Request
{
    const char* name;
    std::function<void(Engine&, const char*)> call;
    const char* failureEvent; // raised for an unknown group; null: none
    const char* groupLine;    // the group's own line for a known group; null: none to look for
};

std::vector<Request> requests()
{
    return {
        {"requestGroupTimelineReport", [](Engine& e, const char* id) { e.requestGroupTimelineReport(id, "{}"); },
         "onGroupTimelineReportFailed", nullptr},
        {"requestGroupHealthReport", [](Engine& e, const char* id) { e.requestGroupHealthReport(id); },
         "onGroupHealthReportFailed", nullptr},
        {"requestGroupStatsReport", [](Engine& e, const char* id) { e.requestGroupStatsReport(id); },
         "onGroupStatsReportFailed", nullptr},
        {"addGroupTimelineEvent",
         [](Engine& e, const char* id) {
             e.addGroupTimelineEvent(id, "{}", new uint8_t[10]{1, 2, 3}, 10);
         },
         nullptr, "addTimelineEvent"},
        {"updateGroupTimelineEvent",
         [](Engine& e, const char* id) { e.updateGroupTimelineEvent(id, "{}", new uint8_t[5]{}, 5); }, nullptr,
         "updateTimelineEvent"},
        {"deleteGroupTimelineEvent", [](Engine& e, const char* id) { e.deleteGroupTimelineEvent(id, "{ev}"); }, nullptr,
         "deleteimelineEvent"},
    };
}

class EngineTimelines : public ::testing::Test
{
protected:
    static std::vector<std::string> namesOf(GroupBench& bench, const std::string& id)
    {
        return bench.namesFor(id);
    }
};

TEST_F(EngineTimelines, UnknownGroupsAreAnsweredByTheEngine)
{
    GroupBench bench;
    bench.engine.start();
    for (const Request& request : requests())
    {
        SCOPED_TRACE(request.name);
        CapturedLog log;
        bench.events.clear();
        request.call(bench.engine, "nobody");
        bench.drain();
        char line[128];
        std::snprintf(line, sizeof(line), "{%p} %s nobody", static_cast<void*>(&bench.engine), request.name);
        EXPECT_EQ(log.count(line, ILogger::lDebug), 1u);
        EXPECT_EQ(log.count(std::string(request.name) + "/group 'nobody' not found", ILogger::lWarning), 1u);
        if (request.failureEvent != nullptr)
        {
            ASSERT_TRUE(bench.awaitEvents("nobody", 1));
            const auto events = bench.eventsFor("nobody");
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].name, request.failureEvent);
            EXPECT_TRUE(events[0].document.empty());
        }
        else
        {
            bench.drain();
            EXPECT_TRUE(bench.eventsFor("nobody").empty());
        }
    }
    // A payload given as none keeps its size; a request queued on a stopped engine frees its payload
    // with the dropped task (the sanitizer build checks for the leak).
    CapturedLog log;
    bench.engine.addGroupTimelineEvent("nobody", "{}", nullptr, 10);
    bench.drain();
    EXPECT_TRUE(log.contains("addGroupTimelineEvent/group 'nobody' not found"));
    bench.engine.stop();
    bench.engine.addGroupTimelineEvent("nobody", "{}", new uint8_t[7]{}, 7);
    bench.engine.updateGroupTimelineEvent("nobody", "{}", new uint8_t[7]{}, 7);
}

TEST_F(EngineTimelines, KnownGroupsAreHandedTheRequest)
{
    GroupBench bench;
    bench.engine.start();
    ASSERT_NE(bench.add(GroupBench::rawGroup("g", 0, 0)), nullptr);
    for (const Request& request : requests())
    {
        SCOPED_TRACE(request.name);
        CapturedLog log;
        request.call(bench.engine, "g");
        bench.drain();
        EXPECT_FALSE(log.contains("not found"));
        if (request.groupLine != nullptr)
        {
            EXPECT_TRUE(log.contains(request.groupLine, ILogger::lDebug));
        }
    }
    // The timeline report: the group answers (a group without a timeline with the failure).
    ASSERT_TRUE(eventually([&] {
        for (const std::string& name : bench.namesFor("g"))
        {
            if (name == "onGroupTimelineReport" || name == "onGroupTimelineReportFailed")
            {
                return true;
            }
        }
        return false;
    }));
}

TEST_F(EngineTimelines, TheManagerRunsWhenThePolicyRecordsTimelines)
{
    GroupBench bench;
    const std::string root = bench.scratch.path() + "/timelines";
    bench.setPolicy({{"timelines", {{"enabled", true}, {"storageRoot", root}, {"disableSigningAndVerification", true}}},
                     {"database", {{"type", 2}, {"fixedFileName", bench.scratch.path() + "/engine.db"}}}});
    bench.engine.start();
    TimelineManager* manager = nullptr;
    bench.run([&] { manager = bench.engine.getTimelineManager(); });
    ASSERT_NE(manager, nullptr);
    nlohmann::json document = GroupBench::rawGroup("{group-with-timeline}", 0, 0);
    document["timeline"] = {{"enabled", true}};
    Group* group = bench.add(document);
    ASSERT_NE(group, nullptr);
    Timeline* timeline = nullptr;
    bench.run([&] { timeline = group->getTimeline(); });
    ASSERT_NE(timeline, nullptr);
    EXPECT_EQ(timeline->getGroupDirectory(), root + "/{group-with-timeline}");
    // A marker written through the engine's timeline is found by its query.
    bench.run([&] {
        TimelineEvent* marker =
            timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etApplication, TimelineEvent::atNothing,
                                    ConfigurationObjects::TimelineEvent::dirNone);
        marker->commit();
    });
    EXPECT_TRUE(eventually([&] {
        std::string result;
        bench.run([&] { result = timeline->query(nullptr); });
        return nlohmann::json::parse(result).value("count", 0) == 1;
    }));
    ASSERT_TRUE(eventually([&] {
        for (const std::string& name : bench.namesFor("{group-with-timeline}"))
        {
            if (name == "onGroupTimelineEventEnded")
            {
                return true;
            }
        }
        return false;
    }));
}

} // namespace
