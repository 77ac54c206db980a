/*
 * Exercises creating and deleting bridges through the C API, from the state checks and log lines
 * to the events the host receives. Calls answer at once, while the outcome arrives later as a
 * callback recorded by HostRecorder. The tests therefore wait for the expected number of events,
 * or for the queues to drain, before they judge. An OK from a call means that the request was
 * accepted, not that the bridge exists.
 */
#include "ApiTestSupport.h"
#include "api/ApiState.h"
#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"

#include "support/CapturingLogger.h"
#include "support/Eventually.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char* const kBridgeCallsIdentity = R"({"nodeId":"{0a0b0c0d-0000-4000-8000-000000000049}"})";

// The bridge slots of the host's callback table.
constexpr int kBridgeCreated = 55;
constexpr int kBridgeCreateFailed = 56;
constexpr int kBridgeDeleted = 57;

class BridgeCalls : public RecordingHost
{
protected:
    // Works on a copy of the record and keeps delivery order, so it can be polled while callbacks
    // arrive. The range test relies on the three bridge slots being consecutive, 55 to 57.
    static std::vector<HostEvent> bridgeEvents()
    {
        std::vector<HostEvent> out;
        for (const HostEvent& e : HostRecorder::instance().events())
        {
            if (e.slot >= kBridgeCreated && e.slot <= kBridgeDeleted)
            {
                out.push_back(e);
            }
        }
        return out;
    }
};

// Walks through the three states in order: not initialised, initialised but not started, and
// started. The first two refuse both calls, each with a warning that names the call.
TEST_F(BridgeCalls, GatesAndTheirLines)
{
    EXPECT_EQ(VOCADE_RESULT_NOT_INITIALIZED, vocadeCreateBridge("{}"));
    EXPECT_TRUE(log.contains("not initialized in vocadeCreateBridge", ILogger::lWarning));
    EXPECT_EQ(VOCADE_RESULT_NOT_INITIALIZED, vocadeDeleteBridge("x"));
    EXPECT_TRUE(log.contains("not initialized in vocadeDeleteBridge", ILogger::lWarning));
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeInitialize(loopbackPolicy().c_str(), kBridgeCallsIdentity, ""));
    EXPECT_EQ(VOCADE_RESULT_NOT_STARTED, vocadeCreateBridge("{}"));
    EXPECT_TRUE(log.contains("not started in vocadeCreateBridge", ILogger::lWarning));
    EXPECT_EQ(VOCADE_RESULT_NOT_STARTED, vocadeDeleteBridge("x"));
    EXPECT_TRUE(log.contains("not started in vocadeDeleteBridge", ILogger::lWarning));
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeStart());

    const std::string document = R"({"id":"b1","name":"secret name","groups":["g1","g2"]})";
    EXPECT_EQ(VOCADE_RESULT_OK, vocadeCreateBridge(document.c_str()));
    EXPECT_EQ(VOCADE_RESULT_OK, vocadeDeleteBridge("b1"));
    // Null texts count as empty ones.
    EXPECT_EQ(VOCADE_RESULT_OK, vocadeCreateBridge(nullptr));
    EXPECT_EQ(VOCADE_RESULT_OK, vocadeDeleteBridge(nullptr));
    // Lets the queued work finish, so that what it logs is captured before lines are counted and
    // before the bridge name is looked for.
    settle();
    // Two creates were accepted, the document and the null, and both log the same placeholder
    // instead of the configuration. Deletes do log the id, which is empty for null.
    EXPECT_EQ(2u, log.count("vocadeCreateBridge(-cfg-)", ILogger::lDebug));
    EXPECT_EQ(1u, log.count("vocadeDeleteBridge(b1)", ILogger::lDebug));
    EXPECT_EQ(1u, log.count("vocadeDeleteBridge()", ILogger::lDebug));
    EXPECT_FALSE(log.contains("secret name"));
}

TEST_F(BridgeCalls, EventsReachTheHostSlots)
{
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeInitialize(loopbackPolicy().c_str(), kBridgeCallsIdentity, ""));
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeStart());
    {
        // The host's texts may go as soon as the call returns.
        std::string document = R"({"id":"b1","groups":["g1","g2"]})";
        // b2 names only one group. The create is still accepted, and the refusal arrives as a
        // create-failed event with status -6, where b1 with two groups gets status 1.
        std::string one = R"({"id":"b2","groups":["g1"]})";
        std::string id = "b1";
        EXPECT_EQ(VOCADE_RESULT_OK, vocadeCreateBridge(document.c_str()));
        EXPECT_EQ(VOCADE_RESULT_OK, vocadeCreateBridge(one.c_str()));
        EXPECT_EQ(VOCADE_RESULT_OK, vocadeDeleteBridge(id.c_str()));
    }
    // Accepted too, but it yields no event: the count below stays at 3.
    EXPECT_EQ(VOCADE_RESULT_OK, vocadeDeleteBridge("unknown"));
    ASSERT_TRUE(eventually([] { return bridgeEvents().size() >= 3; }));
    // Three events have come; draining the queues gives an unwanted fourth the chance to show
    // before the exact count.
    settle();
    const auto events = bridgeEvents();
    ASSERT_EQ(3u, events.size());

    EXPECT_EQ(kBridgeCreated, events[0].slot);
    EXPECT_EQ("b1", events[0].first);
    // Parsing without exceptions turns malformed text into a discarded value, so the comparison
    // fails instead of the test ending in a throw.
    const nlohmann::json created = nlohmann::json::parse(events[0].detail, nullptr, false);
    EXPECT_EQ((nlohmann::json{{"bridgeCreationDetail", {{"id", "b1"}, {"status", 1}}}}), created);

    EXPECT_EQ(kBridgeCreateFailed, events[1].slot);
    EXPECT_EQ("b2", events[1].first);
    const nlohmann::json failed = nlohmann::json::parse(events[1].detail, nullptr, false);
    EXPECT_EQ((nlohmann::json{{"bridgeCreationDetail", {{"id", "b2"}, {"status", -6}}}}), failed);

    EXPECT_EQ(kBridgeDeleted, events[2].slot);
    EXPECT_EQ("b1", events[2].first);
    EXPECT_EQ("", events[2].detail);

    // The stop deletes a remaining bridge and tells the host.
    EXPECT_EQ(VOCADE_RESULT_OK, vocadeCreateBridge(R"({"id":"b3","groups":["g1","g2"]})"));
    // The creation must be seen before the stop, so that the fifth event can only be the deletion
    // the stop causes.
    ASSERT_TRUE(eventually([] { return bridgeEvents().size() == 4; }));
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeStop());
    ASSERT_TRUE(eventually([] { return bridgeEvents().size() == 5; }));
    EXPECT_EQ(kBridgeDeleted, bridgeEvents().back().slot);
    EXPECT_EQ("b3", bridgeEvents().back().first);
}

} // namespace
