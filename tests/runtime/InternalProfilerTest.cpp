/*
 * Tests the timing collector, a process-wide singleton that keeps a count, least, largest and
 * total time for each name. Values reach it either through a Sample object, which measures its own
 * lifetime, or directly through add, where the test needs exact figures. The results are read back
 * as a map, as the printed report and as a CSV file. Because the collector is shared by the whole
 * process, each test uses names of its own and looks for its lines among whatever else is listed.
 */
#include "runtime/InternalProfiler.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
InternalProfiler::SampleCollector::Values valuesOf(const std::string& name)
{
    // Held in a local so that the iterator stays valid while the entry is copied out. A name
    // without samples gives a default Values instead of failing.
    const auto all = InternalProfiler::SampleCollector::instance().values();
    const auto found = all.find(name);
    return found != all.end() ? found->second : InternalProfiler::SampleCollector::Values{};
}
} // namespace

TEST(InternalProfiler, SamplesFromManyThreadsAreAllCounted)
{
    InternalProfiler::initialize();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([] {
            for (int i = 0; i < 250; ++i)
            {
                // Lives for one pass of the loop, so 4 threads with 250 passes each must add up to
                // 1000 samples; a lost update would show as a smaller count.
                InternalProfiler::Sample sample("profilerTest.threads");
            }
        });
    }
    for (std::thread& thread : threads)
    {
        // The totals are read after the last thread has ended, so no sample can still be under
        // way.
        thread.join();
    }
    const auto values = valuesOf("profilerTest.threads");
    EXPECT_EQ(1000u, values.count);
    EXPECT_LE(0.0, values.minMs);
    // Real durations are unknown, but the average must lie between the least and the largest.
    EXPECT_LE(values.minMs, values.totalMs / 1000.0);
    EXPECT_LE(values.totalMs / 1000.0, values.maxMs);
    InternalProfiler::deinitialize();
}

TEST(InternalProfiler, KeepsLeastAndLargestTime)
{
    // The middle value goes in first, so both the least and the largest have to move afterwards:
    // 4, then 1, then 7, with a total of 12.
    InternalProfiler::SampleCollector::instance().add("profilerTest.values", 4.0);
    InternalProfiler::SampleCollector::instance().add("profilerTest.values", 1.0);
    InternalProfiler::SampleCollector::instance().add("profilerTest.values", 7.0);
    const auto values = valuesOf("profilerTest.values");
    EXPECT_EQ(3u, values.count);
    EXPECT_DOUBLE_EQ(1.0, values.minMs);
    EXPECT_DOUBLE_EQ(7.0, values.maxMs);
    EXPECT_DOUBLE_EQ(12.0, values.totalMs);

    {
        InternalProfiler::Sample unnamed;
    }
    // A lower bound, because other unnamed samples in the process share the same entry.
    EXPECT_LE(1u, valuesOf("?").count) << "a sample without a name goes under ?";
}

TEST(InternalProfiler, ReportAndCsvListEveryNameInOrder)
{
    // Added with b before a, so the order expected below must come from the names and not from the
    // order of arrival. For a the average is (1 + 3) / 2 = 2.
    InternalProfiler::SampleCollector::instance().add("profilerTest.b", 2.0);
    InternalProfiler::SampleCollector::instance().add("profilerTest.a", 1.0);
    InternalProfiler::SampleCollector::instance().add("profilerTest.a", 3.0);

    testing::internal::CaptureStdout();
    InternalProfiler::report();
    const std::string report = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos,
              report.find("profilerTest.a: invocations=2, minMs=1.000000, maxMs=3.000000, avgMs=2.000000\n"
                          "profilerTest.b: invocations=1, minMs=2.000000, maxMs=2.000000, avgMs=2.000000\n"))
        << report;

    char pathTemplate[] = "/tmp/vocade-profile-XXXXXX";
    const int fd = ::mkstemp(pathTemplate);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_TRUE(InternalProfiler::dumpToCsv(pathTemplate));
    std::ifstream in(pathTemplate);
    std::stringstream csv;
    csv << in.rdbuf();
    ::unlink(pathTemplate);
    // rfind with position 0 can match at the very start alone, so this tests that the header opens
    // the file. The newline that begins the next pattern likewise ties the name to the start of
    // its line.
    EXPECT_EQ(0u, csv.str().rfind("function|invocations|min_ms|max_ms|avg_ms\n", 0)) << csv.str();
    EXPECT_NE(std::string::npos, csv.str().find("\nprofilerTest.a|2|1.000000|3.000000|2.000000\n"
                                                "profilerTest.b|1|2.000000|2.000000|2.000000\n"))
        << csv.str();

    // A path that cannot be opened and a null path both come back as false.
    EXPECT_FALSE(InternalProfiler::dumpToCsv("/nonexistent-dir/profile.csv"));
    EXPECT_FALSE(InternalProfiler::dumpToCsv(nullptr));
}
