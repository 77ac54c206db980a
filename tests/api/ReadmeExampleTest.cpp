// The README's example program, taken from the README itself, made with its openssl line, built against
// the library of this tree and against a copy `cmake --install` put under a temporary prefix (found with
// pkg-config), and run: what the README shows a reader works as shown.
#include "SampleHosts.h"
#include "support/LoopbackPorts.h"
#include "support/ScratchDirectory.h"
#include "support/TestArtifacts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class ReadmeExample : public ::testing::TestWithParam<const char*>
{
};

TEST_P(ReadmeExample, BuildsAndRunsAsTheReadmeShows)
{
    const ScratchDirectory scratch;
    const int port = reserveLoopbackPort();
    ASSERT_GT(port, 0);
    const std::string out = scratch.path() + "/example.out";
    const std::string err = scratch.path() + "/example.err";
    // The engine's files go to the scratch directory too (the example's policy names no data directory).
    SampleHosts::Host example({"/bin/bash", besideTestProgram(VOCADE_README_EXAMPLE_SCRIPT), GetParam(),
                               besideTestProgram(VOCADE_README_EXAMPLE_SETTINGS), scratch.path(), std::to_string(port)},
                              out, err, scratch.path());
    // The example waits for each event without a deadline of its own: this bound only catches a hang.
    ASSERT_TRUE(example.exitedWithin(240000)) << SampleHosts::readText(err);
    EXPECT_EQ(example.exitCode(), 0) << SampleHosts::readText(err) << SampleHosts::readText(out);
    EXPECT_NE(SampleHosts::readText(out).find("joined, transmitted and left"), std::string::npos)
        << SampleHosts::readText(out);
}

INSTANTIATE_TEST_SUITE_P(Against, ReadmeExample, ::testing::Values("build", "installed"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace
