// What the timeline index rebuild reads of each recording at start, side by side in one run:
// - BM_RiffCountOnly: twenty 10 s recordings (16 kHz stereo) read for their metadata and sample count,
//   the data chunks skipped;
// - BM_RiffWholeRead: the same files read with their samples (the baseline: what a count cost before
//   the data chunks were skipped).
#include "security/RiffUtils.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFiles = 20;
constexpr size_t kSamples = 16000 * 2 * 10;

struct Recordings
{
    Recordings()
    {
        directory = std::filesystem::temp_directory_path() / ("riff-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
        const std::vector<int16_t> samples(kSamples, 1000);
        for (int i = 0; i < kFiles; ++i)
        {
            const std::string path = (directory / ("event-" + std::to_string(i) + ".wav")).string();
            RiffUtils::writePcm16BitWaveFile(path, 2, 16000, samples.data(), samples.size(), nullptr, nullptr);
            paths.push_back(path);
        }
    }
    ~Recordings()
    {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    std::filesystem::path directory;
    std::vector<std::string> paths;
};

Recordings& recordings()
{
    static Recordings files;
    return files;
}

void readAll(benchmark::State& state, bool withSamples)
{
    Recordings& files = recordings();
    std::vector<int16_t> samples;
    for (auto _ : state)
    {
        for (const std::string& path : files.paths)
        {
            size_t count = 0;
            std::string metadata;
            const bool ok = RiffUtils::readPcm16BitWaveFile(path, nullptr, nullptr, withSamples ? &samples : nullptr,
                                                            &count, &metadata, nullptr, true, nullptr, nullptr);
            if (!ok || count != kSamples)
            {
                state.SkipWithError("a recording did not read back");
                return;
            }
            benchmark::DoNotOptimize(metadata.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_RiffCountOnly(benchmark::State& state)
{
    readAll(state, false);
}
BENCHMARK(BM_RiffCountOnly)->Unit(benchmark::kMicrosecond);

void BM_RiffWholeRead(benchmark::State& state)
{
    readAll(state, true);
}
BENCHMARK(BM_RiffWholeRead)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
