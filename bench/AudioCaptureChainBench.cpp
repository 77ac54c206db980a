// The capture chain per 20 ms frame (conversion 8000 Hz mono -> 16000 Hz stereo, voice activity, AGC
// feed and extract) against the bare library calls it wraps on the same frames: src_process with its
// array conversions, WebRtcVad_Process, WebRtcAgc_Process per channel. Also counts heap allocations per
// frame once warm, through a replaced operator new.
#include "CountingAllocator.h"
#include "audio/AudioUtils.h"
#include "audio/WebRtcAgc.h"

#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

extern "C" {
typedef struct WebRtcVadInst VadInst;
VadInst* WebRtcVad_Create(void);
void WebRtcVad_Free(VadInst* handle);
int WebRtcVad_Init(VadInst* handle);
int WebRtcVad_set_mode(VadInst* handle, int mode);
int WebRtcVad_Process(VadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length);
}

namespace {
constexpr int kInRate = 8000;
constexpr size_t kInFrame = 160;  // 20 ms at 8000 Hz mono
constexpr size_t kOutFrame = 640; // 20 ms at 16000 Hz stereo
constexpr size_t kFrames = 100;   // two seconds of input, cycled

// Voice-band tones under a slow envelope: enough for every stage to do real work.
std::vector<short> makeInput()
{
    std::vector<short> pcm(kInFrame * kFrames);
    for (size_t i = 0; i < pcm.size(); ++i)
    {
        const double t = static_cast<double>(i) / kInRate;
        const double v =
            std::sin(2 * M_PI * 140 * t) + 0.5 * std::sin(2 * M_PI * 700 * t) + 0.25 * std::sin(2 * M_PI * 2100 * t);
        pcm[i] = static_cast<short>(2000.0 * v * (0.6 + 0.4 * std::sin(2 * M_PI * 4 * t)));
    }
    return pcm;
}

const std::vector<short>& input()
{
    static const std::vector<short> pcm = makeInput();
    return pcm;
}

void BM_CaptureChain(benchmark::State& state)
{
    AudioUtils::Resampler resampler(kInRate, 1, 16000, 2);
    AudioUtils::Vad* vad = new AudioUtils::Vad();
    vad->__add_a_reference();
    vad->initialize(16000, AudioUtils::Vad::amQuality);
    AudioUtils::Agc agc;
    agc.initialize(16000, 2, AudioUtils::Agc::amAdaptiveDigital, 0, 255, 9, true, 3);
    std::vector<short> converted(kOutFrame * 2);
    std::vector<short> processed(kOutFrame * 2);
    const std::vector<short>& in = input();

    auto frame = [&](size_t index) {
        const short* pcm = in.data() + (index % kFrames) * kInFrame;
        const size_t count = resampler.process(pcm, kInFrame, converted.data(), converted.size());
        benchmark::DoNotOptimize(vad->process(converted.data(), count));
        agc.feed(converted.data(), count);
        benchmark::DoNotOptimize(agc.extract(processed.data(), processed.size()));
    };
    // Warm: every area has reached its working size.
    for (size_t i = 0; i < 2 * kFrames; ++i)
    {
        frame(i);
    }
    const uint64_t before = g_allocations.load();
    size_t index = 0;
    for (auto _ : state)
    {
        frame(index++);
    }
    state.counters["allocs_per_frame"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
    vad->__release_a_reference();
}
BENCHMARK(BM_CaptureChain);

void BM_BareLibraryCalls(benchmark::State& state)
{
    int error = 0;
    SRC_STATE* src = src_new(SRC_SINC_BEST_QUALITY, 1, &error);
    VadInst* vad = WebRtcVad_Create();
    WebRtcVad_Init(vad);
    WebRtcVad_set_mode(vad, 0);
    void* agc[2] = {WebRtcAgc_Create(), WebRtcAgc_Create()};
    WebRtcAgcConfig config{3, 9, 1};
    for (void* instance : agc)
    {
        WebRtcAgc_Init(instance, 0, 255, 2, 16000);
        WebRtcAgc_set_config(instance, config);
    }
    std::vector<float> inFloat(kInFrame);
    std::vector<float> outFloat(kOutFrame * 2);
    std::vector<short> converted(kOutFrame * 2);
    std::vector<short> processed(kOutFrame);
    const std::vector<short>& in = input();

    auto frame = [&](size_t index) {
        const short* pcm = in.data() + (index % kFrames) * kInFrame;
        src_short_to_float_array(pcm, inFloat.data(), static_cast<int>(kInFrame));
        SRC_DATA data{};
        data.data_in = inFloat.data();
        data.input_frames = kInFrame;
        data.data_out = outFloat.data();
        data.output_frames = static_cast<long>(kOutFrame);
        data.src_ratio = 2.0;
        src_process(src, &data);
        const long frames = data.output_frames_gen;
        for (long i = frames; i > 0; --i)
        {
            outFloat[2 * (i - 1) + 1] = outFloat[i - 1];
            outFloat[2 * (i - 1)] = outFloat[i - 1];
        }
        src_float_to_short_array(outFloat.data(), converted.data(), static_cast<int>(2 * frames));
        const size_t count = static_cast<size_t>(2 * frames);
        for (size_t at = 0; at + 160 <= count; at += 160)
        {
            benchmark::DoNotOptimize(WebRtcVad_Process(vad, 16000, converted.data() + at, 160));
        }
        // The AGC on each channel's half of the frame, as the library wants it: 160 samples at a time.
        for (int ch = 0; ch < 2; ++ch)
        {
            for (size_t at = 0; at + 160 <= count / 2; at += 160)
            {
                const int16_t* inPtr = converted.data() + ch * (count / 2) + at;
                int16_t* outPtr = processed.data() + ch * (count / 2) + at;
                int32_t micLevel = 0;
                uint8_t saturation = 0;
                WebRtcAgc_Process(agc[ch], &inPtr, 1, 160, &outPtr, 0, &micLevel, 0, &saturation);
            }
        }
        benchmark::DoNotOptimize(processed.data());
    };
    for (size_t i = 0; i < 2 * kFrames; ++i)
    {
        frame(i);
    }
    size_t index = 0;
    for (auto _ : state)
    {
        frame(index++);
    }
    for (void* instance : agc)
    {
        WebRtcAgc_Free(instance);
    }
    WebRtcVad_Free(vad);
    src_delete(src);
}
BENCHMARK(BM_BareLibraryCalls);
} // namespace

BENCHMARK_MAIN();
