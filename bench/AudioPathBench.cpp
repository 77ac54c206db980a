// Capture fan-out and playout mixing against their plain baselines in the same run:
// - the capture task for one 20 ms frame at 16000 Hz stereo to 1, 10 and 100 subscribers over two shared
//   encoders (Opus 16 kbit/s and G.711 mu-law, 20 ms), beside one bare feed and extract of the same frame
//   per codec;
// - direct_pollIntoV2 over 32 plain sources of 20 ms, beside a bare saturating sum of the same 32 buffers;
// - heap allocations per frame once warm, notifyTargets and pollIntoV2 through the running queue
//   included, counted through a replaced operator new.
#include "CountingAllocator.h"
#include "audio/AudioInput.h"
#include "audio/AudioOutput.h"
#include "audio/AudioUtils.h"
#include "audio/IAudioCapturedNotification.h"
#include "audio/IAudioSource.h"
#include "audio/codecs/IEncoder.h"
#include "config/TxAudio.h"
#include "engine/Engine.h"
#include "media/RtpPayloadManager.h"
#include "runtime/ILogger.h"
#include "support/TestCertificates.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {
constexpr size_t kFrame = 640; // 20 ms at 16000 Hz stereo
constexpr size_t kBatch = 50;  // frames handed over per drain of the queue

// Speech-like tones under a slow envelope, so the encoders do real work.
std::vector<short> makeFrame(int seed)
{
    std::vector<short> pcm(kFrame);
    for (size_t i = 0; i < kFrame / 2; ++i)
    {
        const double t = static_cast<double>(i) / 16000.0;
        const double v = 6000.0 * std::sin(2.0 * M_PI * (300.0 + 40 * seed) * t) +
                         2000.0 * std::sin(2.0 * M_PI * (1700.0 + 10 * seed) * t);
        pcm[2 * i] = pcm[2 * i + 1] = static_cast<short>(v);
    }
    return pcm;
}

// An engine as the library runs it before start: its queue is open and its payload map is loaded.
class BenchEngine
{
public:
    BenchEngine()
    {
        char pattern[] = "/tmp/vocade-bench-XXXXXX";
        const char* dir = mkdtemp(pattern);
        m_dir = dir != nullptr ? dir : "/tmp";
        engine.performInitialization();
        const nlohmann::json policy{
            {"dataDirectory", m_dir},
            {"networking", {{"defaultNic", "lo"}}},
            {"security", {{"certificate", nlohmann::json::parse(TestCertificates::leafPairJson())}}},
            {"timelines", {{"enabled", false}}},
            {"database", {{"type", 0}}},
            {"internals", {{"housekeeperIntervalMs", 3600000}, {"watchdog", {{"enabled", false}}}}},
        };
        engine.setPolicy(policy.dump().c_str());
    }
    ~BenchEngine()
    {
        engine.stop();
        engine.performCleanup();
        rmdir(m_dir.c_str());
    }
    uint32_t keyOf(ConfigurationObjects::TxAudio::TxCodec_t codec)
    {
        return engine.getRtpPayloadManager()->keyOfCoderCode(codec);
    }
    template <typename Device> void configure(Device& device)
    {
        device.setEngine(&engine);
        device.m_internalRate = 16000;
        device.m_internalChannels = 2;
        device.setMsPerBuffer(20);
        device.__add_a_reference();
    }

    Engine engine;

private:
    std::string m_dir;
};

class Subscriber : public IAudioCapturedNotification
{
public:
    Subscriber(uint32_t key, std::atomic<uint64_t>* frames) : m_key(key), m_frames(frames)
    {}
    bool onAudioCapturePreEncode(const short*, size_t, AudioUtils::Vad::VadResult_t) override
    {
        if (m_frames != nullptr)
        {
            m_frames->fetch_add(1, std::memory_order_release);
        }
        return true;
    }
    void onEncodedAudioCaptured(const uint8_t*, size_t bytes, size_t, AudioUtils::Vad::VadResult_t) override
    {
        m_bytes += bytes;
    }
    uint32_t onAudioCaptureQueryEncoderKey() override
    {
        return m_key;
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

    size_t m_bytes = 0;

private:
    uint32_t m_key;
    std::atomic<uint64_t>* m_frames;
};

void waitFor(const std::atomic<uint64_t>& counter, uint64_t target)
{
    while (counter.load(std::memory_order_acquire) < target)
    {
        std::this_thread::yield();
    }
}

// The capture task per frame, handed over in batches from this thread and run on "engineMainQ".
void BM_CaptureTask(benchmark::State& state)
{
    BenchEngine bench;
    auto* input = new AudioInput();
    bench.configure(*input);
    std::atomic<uint64_t> frames{0};
    std::vector<std::unique_ptr<Subscriber>> subscribers;
    const uint32_t keys[] = {bench.keyOf(ConfigurationObjects::TxAudio::ctOpus16000),
                             bench.keyOf(ConfigurationObjects::TxAudio::ctG711ulaw)};
    for (int64_t i = 0; i < state.range(0); ++i)
    {
        // The first subscriber counts the frames that reached the fan-out.
        subscribers.push_back(std::make_unique<Subscriber>(keys[i % 2], i == 0 ? &frames : nullptr));
    }
    bench.engine.getTaskExecutor()->submitAndWait("subscribe", [&] {
        for (auto& s : subscribers)
        {
            bool added = false;
            bool failed = false;
            input->registerNotificationTarget(s.get(), &added, &failed);
        }
    });
    const std::vector<short> frame = makeFrame(1);
    uint64_t target = 0;
    for (auto _ : state)
    {
        for (size_t i = 0; i < kBatch; ++i)
        {
            input->notifyTargets(frame.data(), frame.size());
        }
        target += kBatch;
        waitFor(frames, target);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
    state.counters["us_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    bench.engine.getTaskExecutor()->submitAndWait("unsubscribe", [&] { input->unregisterAllNotificationTargets(); });
    input->__release_a_reference();
}
BENCHMARK(BM_CaptureTask)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// The baseline: one feed and extract of the frame per codec, as bare encoder calls on this thread
// (argument 0 Opus, 1 G.711, 2 both: the work of the capture task with one, or with both, encoders).
void BM_BareEncode(benchmark::State& state)
{
    BenchEngine bench;
    RtpPayloadManager* map = bench.engine.getRtpPayloadManager();
    std::vector<std::unique_ptr<IEncoder>> encoders;
    if (state.range(0) != 1)
    {
        encoders.push_back(map->getEncoderByKey(bench.keyOf(ConfigurationObjects::TxAudio::ctOpus16000), false));
    }
    if (state.range(0) != 0)
    {
        encoders.push_back(map->getEncoderByKey(bench.keyOf(ConfigurationObjects::TxAudio::ctG711ulaw), false));
    }
    for (auto& encoder : encoders)
    {
        encoder->setFramingMs(20);
        encoder->setBlockCount(0);
        encoder->start();
    }
    std::vector<uint8_t> out(IEncoder::kMaxEncodedBytes);
    const std::vector<short> frame = makeFrame(1);
    for (auto _ : state)
    {
        for (size_t i = 0; i < kBatch; ++i)
        {
            for (auto& encoder : encoders)
            {
                encoder->feed(frame.data(), frame.size(), AudioUtils::Vad::vrNotUsed);
                size_t samples = 0;
                while (encoder->extract(out.data(), &samples) != 0)
                {
                    benchmark::DoNotOptimize(out.data());
                }
            }
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
    state.counters["us_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    for (auto& encoder : encoders)
    {
        encoder->stop();
    }
}
BENCHMARK(BM_BareEncode)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

class PlainSource : public IAudioSource
{
public:
    explicit PlainSource(std::vector<short> samples) : m_samples(std::move(samples))
    {}
    void getSourceAudioTraits(bool* muted, int* leftVolume, int* rightVolume, int* gain) override
    {
        *muted = false;
        *leftVolume = 100;
        *rightVolume = 100;
        *gain = 0;
    }
    size_t pollSourceAudio(short* destination, size_t maxSamples, bool mix) override
    {
        const size_t n = std::min(maxSamples, m_samples.size());
        if (mix)
        {
            AudioUtils::mixAudio(m_samples.data(), destination, n);
        }
        else
        {
            std::memcpy(destination, m_samples.data(), n * sizeof(short));
        }
        return n;
    }

private:
    std::vector<short> m_samples;
};

class NullSpeaker : public AudioOutput
{
public:
    bool startDevice() override
    {
        return true;
    }
    void stopDevice() override
    {}
    void onAudioPolled(size_t, void*, void*) override
    {
        m_polled.fetch_add(1, std::memory_order_release);
    }
    std::atomic<uint64_t> m_polled{0};
};

constexpr size_t kSources = 32;

void BM_DirectPollIntoV2(benchmark::State& state)
{
    BenchEngine bench;
    auto* speaker = new NullSpeaker();
    bench.configure(*speaker);
    std::vector<std::unique_ptr<PlainSource>> sources;
    for (size_t i = 0; i < kSources; ++i)
    {
        sources.push_back(std::make_unique<PlainSource>(makeFrame(static_cast<int>(i))));
    }
    // Registered here, where nothing else runs: the speaker is this benchmark's alone.
    for (auto& source : sources)
    {
        speaker->registerSource(source.get());
    }
    std::vector<short> dst(kFrame);
    for (auto _ : state)
    {
        speaker->direct_pollIntoV2(dst.data(), dst.size(), nullptr, nullptr);
        benchmark::DoNotOptimize(dst.data());
    }
    // 20 ms of audio per call: the share of one core that real-time playout of this mix takes.
    state.counters["core_share"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.020,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    speaker->stop();
    speaker->__release_a_reference();
}
BENCHMARK(BM_DirectPollIntoV2);

void BM_BareSaturatingSum(benchmark::State& state)
{
    std::vector<std::vector<short>> buffers;
    for (size_t i = 0; i < kSources; ++i)
    {
        buffers.push_back(makeFrame(static_cast<int>(i)));
    }
    std::vector<short> dst(kFrame);
    for (auto _ : state)
    {
        std::memcpy(dst.data(), buffers[0].data(), kFrame * sizeof(short));
        for (size_t b = 1; b < kSources; ++b)
        {
            const short* src = buffers[b].data();
            for (size_t i = 0; i < kFrame; ++i)
            {
                const int sum = dst[i] + src[i];
                dst[i] = static_cast<short>(sum > 32767 ? 32767 : (sum < -32768 ? -32768 : sum));
            }
        }
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK(BM_BareSaturatingSum);

// Heap allocations per frame once warm: capture (notifyTargets, the task, two encoders, 10 subscribers)
// and playout (pollIntoV2, the mixing task over 32 sources), both through the running queue.
void BM_WarmAllocationsPerFrame(benchmark::State& state)
{
    BenchEngine bench;
    auto* input = new AudioInput();
    bench.configure(*input);
    auto* speaker = new NullSpeaker();
    bench.configure(*speaker);
    std::atomic<uint64_t> frames{0};
    std::vector<std::unique_ptr<Subscriber>> subscribers;
    const uint32_t keys[] = {bench.keyOf(ConfigurationObjects::TxAudio::ctOpus16000),
                             bench.keyOf(ConfigurationObjects::TxAudio::ctG711ulaw)};
    for (int i = 0; i < 10; ++i)
    {
        subscribers.push_back(std::make_unique<Subscriber>(keys[i % 2], i == 0 ? &frames : nullptr));
    }
    std::vector<std::unique_ptr<PlainSource>> sources;
    for (size_t i = 0; i < kSources; ++i)
    {
        sources.push_back(std::make_unique<PlainSource>(makeFrame(static_cast<int>(i))));
    }
    bench.engine.getTaskExecutor()->submitAndWait("setup", [&] {
        for (auto& s : subscribers)
        {
            bool added = false;
            bool failed = false;
            input->registerNotificationTarget(s.get(), &added, &failed);
        }
        for (auto& source : sources)
        {
            speaker->registerSource(source.get());
        }
    });
    const std::vector<short> frame = makeFrame(3);
    std::vector<std::vector<short>> deviceBuffers(3, std::vector<short>(kFrame));
    uint64_t captured = 0;
    uint64_t mixed = 0;
    auto oneFrame = [&](size_t i) {
        input->notifyTargets(frame.data(), frame.size());
        speaker->pollIntoV2(deviceBuffers[i % 3].data(), kFrame, nullptr, nullptr);
        waitFor(frames, ++captured);
        waitFor(speaker->m_polled, ++mixed);
    };
    for (size_t i = 0; i < 200; ++i) // warm: pools, caches and codec state reach their working size
    {
        oneFrame(i);
    }
    const uint64_t before = g_allocations.load();
    size_t i = 0;
    for (auto _ : state)
    {
        oneFrame(i++);
    }
    state.counters["allocs_per_frame"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
    bench.engine.getTaskExecutor()->submitAndWait("teardown", [&] {
        input->unregisterAllNotificationTargets();
        speaker->stop();
    });
    input->__release_a_reference();
    speaker->__release_a_reference();
}
BENCHMARK(BM_WarmAllocationsPerFrame)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
