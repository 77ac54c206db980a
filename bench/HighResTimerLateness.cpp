// Measures how late the high-resolution timer's ticks come: mean and worst lateness over a run of
// ticks (default 1000 of 10 ms), beside two plain loops on a thread of their own in the same run:
// sleeping to absolute deadlines (the scheduler's floor) and sleeping one interval after each tick.
// Usage: HighResTimerLateness [ticks] [intervalMs]
#include "runtime/HighResolutionTimer.h"
#include "runtime/ProcessUtils.h"
#include "runtime/VocadeSemaphore.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {
// The mean and worst values count early ticks as zero, whereas overrunMs keeps its sign and is
// negative when the last tick came early.
struct Lateness
{
    double meanUs = 0;
    double worstUs = 0;
    double overrunMs = 0; // last tick's time beyond its ideal time
};

// Tick k is due k intervals after the first tick.
Lateness summarise(const std::vector<uint64_t>& times, uint64_t intervalNs)
{
    Lateness result;
    if (times.empty())
    {
        return result;
    }
    double sum = 0;
    for (size_t k = 0; k < times.size(); ++k)
    {
        // The subtraction is done in signed numbers because a tick can be early. At 10 ms
        // intervals, tick 3 arriving 30.2 ms after the first is 200 us late. Tick 0 is the
        // reference, so it adds a zero that still counts in the mean.
        const int64_t late = static_cast<int64_t>(times[k] - times[0]) - static_cast<int64_t>(k * intervalNs);
        const double lateUs = static_cast<double>(std::max<int64_t>(late, 0)) / 1000.0;
        sum += lateUs;
        result.worstUs = std::max(result.worstUs, lateUs);
    }
    result.meanUs = sum / static_cast<double>(times.size());
    // There is one interval fewer than ticks: 1000 ticks of 10 ms should span 9990 ms.
    result.overrunMs = static_cast<double>(static_cast<int64_t>(times.back() - times[0]) -
                                           static_cast<int64_t>((times.size() - 1) * intervalNs)) /
                       1e6;
    return result;
}

struct TimerRun
{
    std::vector<uint64_t> times;
    size_t wanted = 0;
    VocadeSemaphore done;
};

// Runs for each tick and records its time. After the wanted number it wakes the waiter and returns
// false; the vector isn't touched after the notify, so the waiter can read it.
bool onTick(void* context, uint64_t)
{
    auto* run = static_cast<TimerRun*>(context);
    run->times.push_back(Utils::getTickNanos());
    if (run->times.size() == run->wanted)
    {
        run->done.notify();
        return false;
    }
    return true;
}

std::vector<uint64_t> runTimer(size_t ticks, uint64_t intervalNs)
{
    TimerRun run;
    run.wanted = ticks;
    // Reserved up front, so that no tick pays for the vector growing.
    run.times.reserve(ticks);
    HighResolutionTimer timer;
    timer.start(onTick, intervalNs, &run);
    run.done.wait();
    // The timer was given the address of run, so it is stopped before that local goes away.
    timer.stop();
    return run.times;
}

std::vector<uint64_t> runLoop(size_t ticks, uint64_t intervalNs, bool absolute)
{
    std::vector<uint64_t> times;
    times.reserve(ticks);
    std::thread worker([&] {
        const auto start = std::chrono::steady_clock::now();
        for (size_t k = 0; k < ticks; ++k)
        {
            if (absolute)
            {
                // Each deadline is counted from start, so a late wake-up doesn't shift later
                // ticks. For k = 0 the deadline has already passed and the call returns at once.
                std::this_thread::sleep_until(start + std::chrono::nanoseconds(k * intervalNs));
            }
            else if (k > 0)
            {
                // Here each delay carries over: waking 0.1 ms late each time puts tick 999 about
                // 99.9 ms behind.
                std::this_thread::sleep_for(std::chrono::nanoseconds(intervalNs));
            }
            times.push_back(Utils::getTickNanos());
        }
    });
    worker.join();
    return times;
}

void print(const char* name, const Lateness& l, const Lateness& baseline)
{
    // A baseline of zero prints a ratio of 0.00 rather than dividing by it.
    std::printf("%-34s mean %9.1f us  worst %9.1f us  last tick %+8.2f ms   mean x%.2f  worst x%.2f\n", name, l.meanUs,
                l.worstUs, l.overrunMs, baseline.meanUs > 0 ? l.meanUs / baseline.meanUs : 0.0,
                baseline.worstUs > 0 ? l.worstUs / baseline.worstUs : 0.0);
}
} // namespace

int main(int argc, char** argv)
{
    // At least 2 ticks, so there is an interval to measure; atoi turns text that isn't a number
    // into 0, which becomes 2.
    const size_t ticks = argc > 1 ? static_cast<size_t>(std::max(2, std::atoi(argv[1]))) : 1000;
    const uint64_t intervalNs = (argc > 2 ? static_cast<uint64_t>(std::max(1, std::atoi(argv[2]))) : 10) * 1000000ULL;
    std::printf("%zu ticks of %llu ms; lateness against tick k due k intervals after the first\n", ticks,
                static_cast<unsigned long long>(intervalNs / 1000000ULL));

    // Measured first, as the other rows are printed as ratios to it.
    const Lateness baseline = summarise(runLoop(ticks, intervalNs, true), intervalNs);
    const Lateness timer = summarise(runTimer(ticks, intervalNs), intervalNs);
    const Lateness relative = summarise(runLoop(ticks, intervalNs, false), intervalNs);
    print("plain sleep_until loop (baseline)", baseline, baseline);
    print("HighResolutionTimer", timer, baseline);
    print("plain sleep_for loop", relative, baseline);
    return 0;
}
