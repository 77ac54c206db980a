/*
 * Checks the begin and end calls of a file recording against the engine's state: both are refused
 * until initialization and then until start, after which a pair with the same id must leave a file
 * on disk.
 */
#include "ApiTestSupport.h"

#include "support/Eventually.h"
#include "support/ScratchDirectory.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

const char* const kRecordingIdentity = R"({"nodeId":"{0a0b0c0d-0000-4000-8000-000000000039}"})";

bool exists(const std::string& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0;
}

class RecordingCalls : public ::testing::Test
{
protected:
    // Runs even when a failed ASSERT leaves the test body early, so an initialized engine does not
    // carry over into the next test.
    void TearDown() override
    {
        vocadeShutdown();
    }
};

TEST_F(RecordingCalls, NeedAStartedEngineAndWriteTheFileAtTheEnd)
{
    ScratchDirectory scratch;
    const std::string file = scratch.path() + "/host.wav";
    const std::string request = nlohmann::json{{"id", "host"}, {"fileName", file}, {"maxMs", 1000}}.dump();
    EXPECT_EQ(vocadeBeginFileRecording(request.c_str()), VOCADE_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(vocadeEndFileRecording("host"), VOCADE_RESULT_NOT_INITIALIZED);
    ASSERT_EQ(vocadeInitialize(loopbackPolicy().c_str(), kRecordingIdentity, ""), VOCADE_RESULT_OK);
    EXPECT_EQ(vocadeBeginFileRecording(request.c_str()), VOCADE_RESULT_NOT_STARTED);
    EXPECT_EQ(vocadeEndFileRecording("host"), VOCADE_RESULT_NOT_STARTED);
    ASSERT_EQ(vocadeStart(), VOCADE_RESULT_OK);

    // Null texts are empty ones: nothing to record, nothing to end.
    EXPECT_EQ(vocadeBeginFileRecording(nullptr), VOCADE_RESULT_OK);
    EXPECT_EQ(vocadeEndFileRecording(nullptr), VOCADE_RESULT_OK);
    EXPECT_EQ(vocadeBeginFileRecording(request.c_str()), VOCADE_RESULT_OK);
    EXPECT_EQ(vocadeEndFileRecording("host"), VOCADE_RESULT_OK);
    // An OK from the end call does not mean the file is there yet, so its appearance is polled;
    // only existence is checked, not the audio.
    EXPECT_TRUE(eventually([&] { return exists(file); }));
}

} // namespace
