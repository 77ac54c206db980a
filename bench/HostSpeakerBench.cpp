// A host read of one 20 ms frame at 16000 Hz stereo (640 samples, one source) through
// vocadeAudioDeviceReadBuffer, against a bare TaskExecutor round trip carrying the same copy; and a write
// into a full rolling AudioRecordingBuffer against the memmove plus memcpy it comes down to. Counts heap
// allocations per frame once warm, through a replaced operator new.
#include "CountingAllocator.h"
#include "api/ApiState.h"
#include "audio/AudioOutput.h"
#include "audio/AudioRecordingBuffer.h"
#include "audio/IAudioSource.h"
#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"
#include "runtime/VocadeSemaphore.h"
#include "support/TestCertificates.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// 16000 Hz for 20 ms is 320 samples per channel, times 2 channels.
constexpr size_t kFrame = 640;

// Fills whatever is asked for with a fixed value, so the source never runs dry and costs next to
// nothing itself.
class ConstantSource : public IAudioSource
{
public:
    void getSourceAudioTraits(bool* muted, int* left, int* right, int* gain) override
    {
        *muted = false;
        *left = 100;
        *right = 100;
        *gain = 0;
    }
    size_t pollSourceAudio(short* destination, size_t maxSamples, bool) override
    {
        std::fill(destination, destination + maxSamples, static_cast<short>(1000));
        return maxSamples;
    }
};

// Answers the create operation with 1, the same number the reads below pass as their second
// argument, and other operations with 0.
int32_t hostDevice(int16_t, int16_t, VocadeAudioDeviceCtlOp_t op, uintptr_t)
{
    return op == VOCADE_AUDIO_DEVICE_CTL_CREATE ? 1 : 0;
}

void BM_HostSpeakerRead(benchmark::State& state)
{
    vocadeSetLogLevel(VOCADE_LOG_LEVEL_ERROR);
    const std::string policy = R"({"networking":{"defaultNic":"lo"},"security":{"certificate":)" +
                               TestCertificates::leafPairJson() +
                               R"(},"timelines":{"enabled":false},"database":{"type":0},)"
                               R"("audio":{"hardwareEnabled":false,"internalRate":16000,"internalChannels":2}})";
    if (vocadeInitialize(policy.c_str(), R"({"nodeId":"{0a0b0c0d-0000-4000-8000-0000000000b2}"})", "") != 0 ||
        vocadeStart() != 0)
    {
        state.SkipWithError("the engine did not start");
        return;
    }
    const int id = vocadeAudioDeviceRegister(R"({"samplingRate":16000,"channels":2,"direction":2})", &hostDevice);
    Engine* engine = g_pEngine.load();
    ConstantSource source;
    AudioOutput* speaker = nullptr;
    // The speaker is created on the engine's own queue. Waiting for the task makes the captured
    // locals valid throughout and the pointer ready for the check that follows.
    engine->getTaskExecutor()->submitAndWait("bench", [&] {
        speaker = engine->createAudioOutput(static_cast<int16_t>(id));
        if (speaker != nullptr)
        {
            // This reference keeps the speaker object alive past destroyAudioOutput, until the
            // matching release at the end.
            speaker->__add_a_reference();
            speaker->registerSource(&source);
        }
    });
    if (speaker == nullptr)
    {
        state.SkipWithError("no host speaker");
        vocadeShutdown();
        return;
    }
    std::vector<int16_t> frame(kFrame);
    // 200 unmeasured reads, 4 s of audio, let buffers reach their working size before allocations
    // are counted.
    for (int i = 0; i < 200; ++i)
    {
        vocadeAudioDeviceReadBuffer(static_cast<int16_t>(id), 1, frame.data(), frame.size());
    }
    const uint64_t allocationsBefore = g_allocations.load();
    for (auto _ : state)
    {
        // The size is passed in samples, not bytes, and the result is compared in the same unit.
        // Anything but a full 640 ends the run, so the timings don't mix in cheaper, shorter
        // reads.
        if (vocadeAudioDeviceReadBuffer(static_cast<int16_t>(id), 1, frame.data(), frame.size()) !=
            static_cast<int>(kFrame))
        {
            state.SkipWithError("a read came back short");
            break;
        }
    }
    state.counters["allocsPerFrame"] =
        static_cast<double>(g_allocations.load() - allocationsBefore) / static_cast<double>(state.iterations());
    engine->getTaskExecutor()->submitAndWait("bench", [&] {
        // The source lives on this function's stack, so it is unregistered before the speaker is
        // destroyed and the function returns.
        speaker->unregisterSource(&source);
        engine->destroyAudioOutput(speaker);
    });
    speaker->__release_a_reference();
    vocadeShutdown();
}
BENCHMARK(BM_HostSpeakerRead)->UseRealTime();

// What the read comes down to: a task to another thread that fills an area, a wait, and a copy back.
struct RoundTrip
{
    std::vector<int16_t> area = std::vector<int16_t>(kFrame);
    std::vector<int16_t> out = std::vector<int16_t>(kFrame);
    VocadeSemaphore done;
    static void run(void* self, void*)
    {
        auto* trip = static_cast<RoundTrip*>(self);
        std::fill(trip->area.begin(), trip->area.end(), static_cast<int16_t>(1000));
        trip->done.notify();
    }
    // Notifies without filling the area, so that a caller waiting for a task that was dropped
    // doesn't block for good.
    static void drop(void* self, void*)
    {
        static_cast<RoundTrip*>(self)->done.notify();
    }
};

void BM_PlainRoundTripWithCopy(benchmark::State& state)
{
    TaskExecutor executor;
    executor.setName("benchQ");
    executor.start();
    RoundTrip trip;
    // The wait comes before the copy, so the two threads never touch area at the same time, and
    // with one task in flight a single semaphore is enough.
    auto once = [&] {
        executor.submitFunction("fill", &RoundTrip::run, &RoundTrip::drop, &trip, nullptr);
        trip.done.wait();
        std::memcpy(trip.out.data(), trip.area.data(), kFrame * sizeof(int16_t));
    };
    for (int i = 0; i < 200; ++i)
    {
        once();
    }
    const uint64_t allocationsBefore = g_allocations.load();
    for (auto _ : state)
    {
        once();
    }
    state.counters["allocsPerFrame"] =
        static_cast<double>(g_allocations.load() - allocationsBefore) / static_cast<double>(state.iterations());
    // trip was declared after the executor and is destroyed before it, so the thread is stopped
    // explicitly while trip still exists.
    executor.stop();
}
BENCHMARK(BM_PlainRoundTripWithCopy)->UseRealTime();

// A 60 s rolling recording at 16000 Hz stereo, already full: every 20 ms frame drops the oldest.
void BM_RecordingBufferWriteFull(benchmark::State& state)
{
    auto* buffer = new AudioRecordingBuffer();
    buffer->__add_a_reference();
    buffer->setSamplingRate(16000);
    buffer->setChannels(2);
    // The format is set before the size, which is given in milliseconds.
    buffer->fixSize(60000);
    std::vector<int16_t> frame(kFrame, 7);
    // Fills the buffer first, because a write that merely appends would not include the cost of
    // dropping the oldest frame.
    while (buffer->getSampleCount() < buffer->getAllocatedCount())
    {
        buffer->write(frame.data(), frame.size());
    }
    const uint64_t allocationsBefore = g_allocations.load();
    for (auto _ : state)
    {
        buffer->write(frame.data(), frame.size());
    }
    state.counters["allocsPerFrame"] =
        static_cast<double>(g_allocations.load() - allocationsBefore) / static_cast<double>(state.iterations());
    buffer->__release_a_reference();
}
BENCHMARK(BM_RecordingBufferWriteFull);

void BM_PlainMemmoveAndCopy(benchmark::State& state)
{
    // 60000 ms times 16 samples per ms times 2 channels is 1,920,000 samples, or 3.84 MB.
    std::vector<int16_t> area(60000u * 16 * 2, 7);
    std::vector<int16_t> frame(kFrame, 7);
    for (auto _ : state)
    {
        // memmove is needed because source and destination overlap. It shifts all but the oldest
        // 640 samples to the front, and the memcpy then fills the 640 freed at the end.
        std::memmove(area.data(), area.data() + kFrame, (area.size() - kFrame) * sizeof(int16_t));
        std::memcpy(area.data() + area.size() - kFrame, frame.data(), kFrame * sizeof(int16_t));
        // Keeps the compiler from discarding copies whose result is never read.
        benchmark::DoNotOptimize(area.data());
    }
}
BENCHMARK(BM_PlainMemmoveAndCopy);

} // namespace

BENCHMARK_MAIN();
