/*
 * Makes the same five discovery calls before initialisation, after it, once started and after
 * shutdown, and compares the whole vector of result codes each time.
 */
#include "ApiTestSupport.h"
#include "api/ApiState.h"

#include "support/Eventually.h"

#include <gtest/gtest.h>

namespace {

const char* const kDiscoveryIdentity = R"({"nodeId":"{0a0b0c0d-0000-4000-8000-000000000045}"})";
const char* const kService = R"({"id":"s","type":"_qmwwayfarercore._tcp","uri":"https://127.0.0.1:1/c"})";

// The three calls answer by the library's state: not initialised, not started, queued.
TEST(DiscoveryCalls, GatesByState)
{
    // Two of the five calls pass null. They are expected to answer the same code as the valid ones
    // in each state, so the state and not the arguments decides the result.
    auto callAll = [] {
        return std::vector<int>{
            vocadePlatformServiceDiscovered("s", kService), vocadePlatformServiceRediscovered("s", kService),
            vocadePlatformServiceUndiscovered("s"), vocadePlatformServiceDiscovered(nullptr, nullptr),
            vocadePlatformServiceUndiscovered(nullptr)};
    };
    const std::vector<int> notInitialized(5, VOCADE_RESULT_NOT_INITIALIZED);
    const std::vector<int> notStarted(5, VOCADE_RESULT_NOT_STARTED);
    const std::vector<int> queued(5, VOCADE_RESULT_OK);

    EXPECT_EQ(notInitialized, callAll());
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeInitialize(loopbackPolicy().c_str(), kDiscoveryIdentity, ""));
    EXPECT_EQ(notStarted, callAll());
    ASSERT_EQ(VOCADE_RESULT_OK, vocadeStart());
    // The queued codes are expected only once the run state reads started; before that the calls
    // may still answer not started.
    ASSERT_TRUE(eventually([] { return currentRunState() == rsStarted; }));
    EXPECT_EQ(queued, callAll());
    EXPECT_EQ(VOCADE_RESULT_OK, vocadeShutdown());
    EXPECT_EQ(notInitialized, callAll());
}

} // namespace
