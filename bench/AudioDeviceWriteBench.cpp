// A host write of one 20 ms frame at 16000 Hz stereo (640 samples) through vocadeAudioDeviceWriteBuffer
// until a capture subscriber's pre-encode callback has it, against one plain TaskExecutor submission
// carrying the same copy to another thread. Also counts heap allocations per frame once warm, through a
// replaced operator new.
#include "CountingAllocator.h"
#include "api/ApiState.h"
#include "audio/AudioInput.h"
#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"
#include "support/TestCertificates.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace {

// 16000 Hz for 20 ms is 320 samples per channel, times 2 channels.
constexpr size_t kFrame = 640;

class Subscriber : public IAudioCapturedNotification
{
public:
    bool onAudioCapturePreEncode(const short*, size_t, AudioUtils::Vad::VadResult_t) override
    {
        // This count is the arrival signal: waitBeyond watches it from the benchmark thread, its
        // acquire load pairing with this release.
        frames.fetch_add(1, std::memory_order_release);
        return false;
    }
    void onEncodedAudioCaptured(const uint8_t*, size_t, size_t, AudioUtils::Vad::VadResult_t) override
    {}
    uint32_t onAudioCaptureQueryEncoderKey() override
    {
        return 1;
    }
    int onAudioCaptureQueryEncoderFramingSize() override
    {
        return 20;
    }
    int onAudioCaptureQueryEncoderBlockCount() override
    {
        return 0;
    }
    bool onAudioCaptureQueryEncoderAllowDtx() override
    {
        return false;
    }
    void onAudioCaptureProvidedInfo(uint16_t, uint16_t, uint16_t, uint16_t, double) override
    {}

    std::atomic<uint64_t> frames{0};
};

int32_t hostDevice(int16_t, int16_t, VocadeAudioDeviceCtlOp_t op, uintptr_t)
{
    // No audio passes through this callback; frames enter through vocadeAudioDeviceWriteBuffer.
    // The 1 answered to the create operation is also the second argument of each write below.
    return op == VOCADE_AUDIO_DEVICE_CTL_CREATE ? 1 : 0;
}

// There is no deadline, so the caller must read before ahead of triggering the work. With the
// counter at 5, a write raises it to 6 and the wait ends; a snapshot taken after that arrival
// would hold 6 and wait for a seventh that nobody sends.
void waitBeyond(const std::atomic<uint64_t>& counter, uint64_t before)
{
    while (counter.load(std::memory_order_acquire) <= before)
    {
        std::this_thread::yield();
    }
}

void BM_HostWriteToSubscriber(benchmark::State& state)
{
    vocadeSetLogLevel(VOCADE_LOG_LEVEL_ERROR);
    // The certificate JSON is spliced in unquoted, as an object. The internal rate and channels
    // equal those of the device registered below and of the 640-sample frame.
    const std::string policy = R"({"networking":{"defaultNic":"lo"},"security":{"certificate":)" +
                               TestCertificates::leafPairJson() +
                               R"(},"timelines":{"enabled":false},"database":{"type":0},)"
                               R"("audio":{"hardwareEnabled":false,"internalRate":16000,"internalChannels":2}})";
    if (vocadeInitialize(policy.c_str(), R"({"nodeId":"{0a0b0c0d-0000-4000-8000-0000000000b1}"})", "") != 0 ||
        vocadeStart() != 0)
    {
        state.SkipWithError("the engine did not start");
        return;
    }
    const int id = vocadeAudioDeviceRegister(R"({"samplingRate":16000,"channels":2,"direction":1})", &hostDevice);
    Engine* engine = g_pEngine.load();
    Subscriber subscriber;
    AudioInput* microphone = nullptr;
    // The task fills microphone through a reference, and the blocking submission is what lets this
    // thread read it right afterwards.
    engine->getTaskExecutor()->submitAndWait("bench", [&] {
        microphone = engine->createAudioInput(static_cast<int16_t>(id));
        bool added = false;
        bool failed = false;
        if (microphone != nullptr)
        {
            // This reference keeps the input valid until the teardown task releases it, after
            // destroyAudioInput.
            microphone->__add_a_reference();
            microphone->registerNotificationTarget(&subscriber, &added, &failed);
        }
    });
    if (microphone == nullptr)
    {
        state.SkipWithError("no host microphone");
        // The engine is already running here, so this early exit has to shut it down, unlike the
        // one above.
        vocadeShutdown();
        return;
    }
    std::vector<int16_t> frame(kFrame, 1000);
    // 200 frames, four seconds of audio, go through before allocations are counted. Waiting for
    // each one keeps a single frame in flight.
    for (int i = 0; i < 200; ++i)
    {
        const uint64_t before = subscriber.frames.load();
        vocadeAudioDeviceWriteBuffer(static_cast<int16_t>(id), 1, frame.data(), frame.size());
        waitBeyond(subscriber.frames, before);
    }
    const uint64_t allocationsBefore = g_allocations.load();
    for (auto _ : state)
    {
        const uint64_t before = subscriber.frames.load();
        vocadeAudioDeviceWriteBuffer(static_cast<int16_t>(id), 1, frame.data(), frame.size());
        waitBeyond(subscriber.frames, before);
    }
    state.counters["allocsPerFrame"] =
        static_cast<double>(g_allocations.load() - allocationsBefore) / static_cast<double>(state.iterations());
    // The order matters: the subscriber lives on this stack, so it is unregistered first, then the
    // input is destroyed, and our own reference goes last. Waiting for the task completes all this
    // before the shutdown.
    engine->getTaskExecutor()->submitAndWait("bench", [&] {
        bool removed = false;
        microphone->unregisterNotificationTarget(&subscriber, &removed);
        engine->destroyAudioInput(microphone);
        microphone->__release_a_reference();
    });
    vocadeShutdown();
}
BENCHMARK(BM_HostWriteToSubscriber)->UseRealTime();

void BM_PlainSubmissionWithCopy(benchmark::State& state)
{
    TaskExecutor executor;
    executor.setName("benchQ");
    executor.start();
    std::vector<int16_t> frame(kFrame, 1000);
    // Both buffers are sized once here, so the two copies per frame allocate nothing themselves.
    std::vector<int16_t> copy(kFrame);
    std::vector<int16_t> received(kFrame);
    std::atomic<uint64_t> done{0};
    auto once = [&] {
        const uint64_t before = done.load();
        std::memcpy(copy.data(), frame.data(), kFrame * sizeof(int16_t));
        executor.submit("copy", [&] {
            std::memcpy(received.data(), copy.data(), kFrame * sizeof(int16_t));
            done.fetch_add(1, std::memory_order_release);
        });
        // Waiting here lets the next call overwrite copy: done rises only after the task has read
        // it into received.
        waitBeyond(done, before);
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
    // The executor was declared before the buffers and so outlives them; it is stopped here while
    // they still exist.
    executor.stop();
}
BENCHMARK(BM_PlainSubmissionWithCopy)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
