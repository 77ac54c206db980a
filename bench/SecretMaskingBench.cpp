// What masking the secrets of a shown document costs: vocadeInitialize refusing a policy that is not JSON
// (its error line shows the masked text), the masker alone on the same kind of text, and the argument-log
// line of a group document with many members. Each text is made of "-----BEGIN A-----" lines, which open
// PEM blocks that hold no key. Built against old and new code side by side, the rows compare as ratios.

#include "engine/ArgumentLogger.h"
#include "engine/SecretMasker.h"

#include <vocade/VocadeEngine.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

void discardLine(int32_t, const char*, const char* line)
{
    benchmark::DoNotOptimize(line);
}

std::string beginLines(size_t bytes)
{
    static const std::string line = "-----BEGIN A-----\n";
    std::string text;
    text.reserve(bytes + line.size());
    while (text.size() < bytes)
    {
        text += line;
    }
    return text;
}

// A group document with `members` extra members of its own, about 13 bytes each.
std::string groupWithMembers(size_t members)
{
    std::string text = R"({"id":"{bench-group}","type":1,"name":"bench","cryptoPassword":"secret")";
    for (size_t i = 0; i < members; ++i)
    {
        text += ",\"m" + std::to_string(i) + "\":1";
    }
    text += "}";
    return text;
}

void BM_InitializeWithNonJsonPolicy(benchmark::State& state)
{
    vocadeSetLoggingOutputOverride(discardLine);
    const std::string policy = beginLines(static_cast<size_t>(state.range(0)));
    // The library's one-time set-up runs in the first call: not measured.
    vocadeInitialize("x", "{}", nullptr);
    for (auto _ : state)
    {
        if (vocadeInitialize(policy.c_str(), "{}", nullptr) != VOCADE_RESULT_INVALID_PARAMETERS)
        {
            state.SkipWithError("the policy was not refused");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_InitializeWithNonJsonPolicy)
    ->Arg(500000)
    ->Arg(4000000)
    ->Arg(10000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_MaskNonJsonText(benchmark::State& state)
{
    const std::string text = beginLines(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(Utils::maskSecrets(text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MaskNonJsonText)->Arg(500000)->Arg(1000000)->Arg(2000000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LogGroupArguments(benchmark::State& state)
{
    vocadeSetLoggingOutputOverride(discardLine);
    vocadeSetLogLevel(4);
    ArgumentLogger::setClassList("[Group]");
    const std::string group = groupWithMembers(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
    {
        logArguments("int vocadeCreateGroup(const char *)", "Group", group.c_str());
    }
    ArgumentLogger::setClassList("");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * group.size()));
}
BENCHMARK(BM_LogGroupArguments)->Arg(10000)->Arg(150000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
