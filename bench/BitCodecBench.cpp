// Codec 2 and MELPe through our classes beside the bare library calls on the same frames, and module
// codecs through ExternalEncoder/ExternalDecoder beside direct calls of the module's table. Each
// iteration is one second of audio; heap allocations per packet once warm are counted through a
// replaced operator new.
#include "CountingAllocator.h"
#include "audio/codecs/Codec2.h"
#include "audio/codecs/ExternalCodec.h"
#include "audio/codecs/LoadableModule.h"
#include "audio/codecs/Melpe.h"
#include "platform/melpe/MelpeLibrary.h"

#include <benchmark/benchmark.h>
#include <codec2/codec2.h>
#include <samplerate.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {

// Times low bit rate speech codecs and a loadable codec module, once through wrapper classes and
// once through direct calls, on one synthetic signal. A wrapper run feeds 160-sample blocks to an
// encoder, takes packets out with extract and passes them to a decoder. The Codec 2 and MELPe
// wrappers need asFactory and then start before the first block. Allocation figures are the growth
// of the global g_allocations across the timed loop, divided by the packets handled. Module runs
// depend on a LoadedModule that outlives the codecs made from it.
std::vector<short> makeInput(int rate, int channels, double seconds = 1.0)
{
    // At the default of one second each tone and the 4 Hz envelope complete whole cycles, so
    // repeating the block in the next iteration causes no jump in the signal.
    const size_t frames = static_cast<size_t>(rate * seconds);
    std::vector<short> pcm(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; ++i)
    {
        const double t = static_cast<double>(i) / rate;
        const double v =
            std::sin(2 * M_PI * 140 * t) + 0.5 * std::sin(2 * M_PI * 700 * t) + 0.25 * std::sin(2 * M_PI * 2100 * t);
        for (int c = 0; c < channels; ++c)
        {
            // The tones sum to at most 1.75 and the envelope runs from 0.2 to 1.0, so the peak
            // stays below 3500 and cannot overflow a short. All channels get the same sample.
            pcm[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                static_cast<short>(2000.0 * v * (0.6 + 0.4 * std::sin(2 * M_PI * 4 * t)));
        }
    }
    return pcm;
}

// Gives a codec both its own format and the internal one, with equal values. The internal pair is
// written straight to the members. Callers do this before start().
template <typename Codec> void asFactory(Codec& codec, int rate, int channels)
{
    codec.setSamplingRate(rate);
    codec.setChannels(channels);
    codec.m_internalRate = rate;
    codec.m_internalChannels = channels;
}

// Takes the packets of one iteration and multiplies them by the iteration count: 50 allocations
// over 100 iterations of 5 packets give 0.1. The lower bound of 1 avoids dividing by zero when no
// packet came out.
void reportAllocations(benchmark::State& state, uint64_t allocations, size_t packets)
{
    state.counters["allocs_per_packet"] =
        static_cast<double>(allocations) / static_cast<double>(std::max<size_t>(1, packets * state.iterations()));
}

// Codec 2 1300 bit/s, 4 frames per packet: encode and decode of one second through our classes.
void BM_Codec2Ours(benchmark::State& state)
{
    const std::vector<short> pcm = makeInput(8000, 1);
    Codec2Encoder encoder(1300);
    Codec2Decoder decoder(1300);
    asFactory(encoder, 8000, 1);
    asFactory(decoder, 8000, 1);
    encoder.start();
    decoder.start();
    std::vector<uint8_t> packet(IEncoder::kMaxEncodedBytes);
    // Far more than a packet needs: four Codec 2 frames of 320 samples decode to 1280 samples at
    // 8000 Hz mono.
    std::vector<short> out(40000);
    size_t packets = 0;
    auto second = [&] {
        size_t count = 0;
        // 160 samples are 20 ms, so one pass makes 50 feeds. A packet spans 1280 samples, or eight
        // feeds, so many feeds produce no packet.
        for (size_t at = 0; at + 160 <= pcm.size(); at += 160)
        {
            encoder.feed(pcm.data() + at, 160, AudioUtils::Vad::VadResult_t{});
            size_t samples = 0;
            // Drains the encoder until it reports 0 bytes, so the loop handles a feed that
            // completes no packet as well as one that completes several.
            while (const size_t bytes = encoder.extract(packet.data(), &samples))
            {
                benchmark::DoNotOptimize(decoder.decode(packet.data(), bytes, out.data(), out.size()));
                ++count;
            }
        }
        return count;
    };
    // An untimed pass first, so that allocations made on first use are not counted.
    second();
    const uint64_t before = g_allocations.load();
    for (auto _ : state)
    {
        packets = second();
    }
    reportAllocations(state, g_allocations.load() - before, packets);
}

// The same second of audio as 25 frames of 320 samples, with no packing of four frames into a
// packet. Encoder and decoder are separate states, each with its own history.
void BM_Codec2Bare(benchmark::State& state)
{
    const std::vector<short> pcm = makeInput(8000, 1);
    CODEC2* encoder = codec2_create(CODEC2_MODE_1300);
    CODEC2* decoder = codec2_create(CODEC2_MODE_1300);
    std::vector<uint8_t> frame(static_cast<size_t>(codec2_bytes_per_frame(encoder)));
    std::vector<short> in(320);
    std::vector<short> out(320);
    for (auto _ : state)
    {
        for (size_t at = 0; at + 320 <= pcm.size(); at += 320)
        {
            // pcm is const while the library takes a mutable sample pointer, so each frame is
            // copied; the copy is part of the measured time.
            std::copy(pcm.begin() + static_cast<long>(at), pcm.begin() + static_cast<long>(at + 320), in.begin());
            codec2_encode(encoder, frame.data(), in.data());
            codec2_decode(decoder, out.data(), frame.data());
            benchmark::DoNotOptimize(out.data());
        }
    }
    codec2_destroy(encoder);
    codec2_destroy(decoder);
}

// Decoding one second of Codec 2 1300 packets at 16000 Hz stereo: ours beside the library plus
// src_process and a widening loop.
std::vector<std::vector<uint8_t>> codec2Packets()
{
    Codec2Encoder encoder(1300);
    asFactory(encoder, 8000, 1);
    encoder.start();
    const std::vector<short> pcm = makeInput(8000, 1);
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> area(IEncoder::kMaxEncodedBytes);
    // The whole second goes in with one feed, and the loop below then takes out packet after
    // packet. Samples short of a full packet do not appear in the result.
    encoder.feed(pcm.data(), pcm.size(), AudioUtils::Vad::VadResult_t{});
    size_t samples = 0;
    while (const size_t bytes = encoder.extract(area.data(), &samples))
    {
        // Copied out because area is overwritten by the next extract.
        packets.emplace_back(area.begin(), area.begin() + static_cast<long>(bytes));
    }
    return packets;
}

// Packets are prepared outside the timed loop, so only decoding, conversion to 16000 Hz and
// widening to stereo are measured.
void BM_Codec2Decode16kStereoOurs(benchmark::State& state)
{
    const auto packets = codec2Packets();
    Codec2Decoder decoder(1300);
    asFactory(decoder, 16000, 2);
    decoder.start();
    std::vector<short> out(40000);
    // One untimed round over all packets, so buffers and converter are set up before the
    // allocation count is read.
    for (const auto& p : packets)
    {
        decoder.decode(p.data(), p.size(), out.data(), out.size());
    }
    const uint64_t before = g_allocations.load();
    for (auto _ : state)
    {
        for (const auto& p : packets)
        {
            benchmark::DoNotOptimize(decoder.decode(p.data(), p.size(), out.data(), out.size()));
        }
    }
    reportAllocations(state, g_allocations.load() - before, packets.size());
}

// Repeats by hand what the packet decode above has to do: unpack four frames, decode, resample by
// 2 and duplicate to stereo. The converter lives across packets, so its filter history carries on.
void BM_Codec2Decode16kStereoBare(benchmark::State& state)
{
    const auto packets = codec2Packets();
    CODEC2* decoder = codec2_create(CODEC2_MODE_1300);
    int error = 0;
    SRC_STATE* converter = src_new(SRC_SINC_BEST_QUALITY, 1, &error);
    const int bits = codec2_bits_per_frame(decoder);
    std::vector<uint8_t> frame(static_cast<size_t>(codec2_bytes_per_frame(decoder)));
    std::vector<short> pcm(1280);
    std::vector<float> in(1280);
    // 1280 input samples at ratio 2 make 2560, and 2600 leaves some room. The stereo buffer is
    // twice that.
    std::vector<float> mid(2600);
    std::vector<short> out(5200);
    for (auto _ : state)
    {
        for (const auto& p : packets)
        {
            for (int f = 0; f < 4; ++f)
            {
                // The frames' bits unpacked the plain way.
                std::fill(frame.begin(), frame.end(), 0);
                // Frames follow each other in the packet without padding, highest bit first. At 52
                // bits a frame, bit 0 of frame 1 is packet bit 52: byte 6, shifted right by 3. It
                // lands in the top bit of frame[0]. The frame is cleared beforehand because bits
                // are only ever set here.
                for (int b = 0; b < bits; ++b)
                {
                    const size_t at = static_cast<size_t>(f * bits + b);
                    if ((p[at / 8] >> (7 - at % 8)) & 1)
                    {
                        frame[static_cast<size_t>(b / 8)] |= static_cast<uint8_t>(0x80 >> (b % 8));
                    }
                }
                codec2_decode(decoder, pcm.data() + f * 320, frame.data());
            }
            src_short_to_float_array(pcm.data(), in.data(), 1280);
            // Zeroed, so end_of_input is 0 and the converter expects more data.
            SRC_DATA data{};
            data.data_in = in.data();
            data.input_frames = 1280;
            data.data_out = mid.data();
            data.output_frames = 2600;
            data.src_ratio = 2.0;
            src_process(converter, &data);
            // Runs over the frames actually generated, which can be fewer than 2560 while the
            // filter is still filling.
            for (long i = 0; i < data.output_frames_gen; ++i)
            {
                // A sinc filter can overshoot the range of -1 to 1, so the value is clamped before
                // scaling; unclamped it could wrap around in the cast to short.
                const short s = static_cast<short>(std::lrint(std::max(-1.0f, std::min(1.0f, mid[i])) * 32767.0f));
                out[static_cast<size_t>(2 * i)] = s;
                out[static_cast<size_t>(2 * i + 1)] = s;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    src_delete(converter);
    codec2_destroy(decoder);
}

// MELPe per rate (encode and decode of one second, one frame per packet) beside Codec 2 1200.
void BM_MelpeOurs(benchmark::State& state)
{
    // The bit rate comes from the Arg values at the registration: 600, 1200 or 2400.
    const int32_t rate = static_cast<int32_t>(state.range(0));
    const std::vector<short> pcm = makeInput(8000, 1);
    MelpeEncoder encoder(rate);
    MelpeDecoder decoder(rate);
    asFactory(encoder, 8000, 1);
    asFactory(decoder, 8000, 1);
    encoder.start();
    decoder.start();
    std::vector<uint8_t> packet(IEncoder::kMaxEncodedBytes);
    std::vector<short> out(40000);
    size_t packets = 0;
    auto second = [&] {
        size_t count = 0;
        for (size_t at = 0; at + 160 <= pcm.size(); at += 160)
        {
            // Blocks need not line up with codec frames. At 2400 bit/s a MELPe frame is 180
            // samples, more than one block holds, hence the loop over extract below.
            encoder.feed(pcm.data() + at, 160, AudioUtils::Vad::VadResult_t{});
            size_t samples = 0;
            while (const size_t bytes = encoder.extract(packet.data(), &samples))
            {
                benchmark::DoNotOptimize(decoder.decode(packet.data(), bytes, out.data(), out.size()));
                ++count;
            }
        }
        return count;
    };
    // As with Codec 2, one untimed pass keeps first-use allocations out of the count.
    second();
    const uint64_t before = g_allocations.load();
    for (auto _ : state)
    {
        packets = second();
    }
    reportAllocations(state, g_allocations.load() - before, packets);
}

// A reference point for MELPe at 1200 bit/s: the same second of audio, in frames of 320 samples.
void BM_Codec2At1200Bare(benchmark::State& state)
{
    const std::vector<short> pcm = makeInput(8000, 1);
    CODEC2* encoder = codec2_create(CODEC2_MODE_1200);
    CODEC2* decoder = codec2_create(CODEC2_MODE_1200);
    std::vector<uint8_t> frame(static_cast<size_t>(codec2_bytes_per_frame(encoder)));
    std::vector<short> in(320);
    std::vector<short> out(320);
    for (auto _ : state)
    {
        for (size_t at = 0; at + 320 <= pcm.size(); at += 320)
        {
            std::copy(pcm.begin() + static_cast<long>(at), pcm.begin() + static_cast<long>(at + 320), in.begin());
            codec2_encode(encoder, frame.data(), in.data());
            codec2_decode(decoder, out.data(), frame.data());
            benchmark::DoNotOptimize(out.data());
        }
    }
    codec2_destroy(encoder);
    codec2_destroy(decoder);
}

// Module codecs: 160-sample packets of raw PCM through the wrappers, and through the table directly.
struct LoadedModule
{
    // loaded becomes true only if the module loads and its initialiser returns 0. The && matters:
    // the function table is looked up only after a successful load.
    LoadedModule()
    {
        ConfigurationObjects::ExternalModule entry;
        entry.name = "bench";
        entry.file = VOCADE_BENCH_MODULE;
        module.setEntry(entry);
        loaded = module.load() && module.function<ExternalModuleAbi::InitializeModuleFn>(
                                      ExternalModuleAbi::foInitializeModule)("{}") == 0;
        descriptor.rtpPayloadType = 96;
        descriptor.samplingRate = 8000;
        descriptor.channels = 1;
        descriptor.rtpTsMultiplier = 8;
        // Passed by pointer; the descriptor is a member of the same object, so it stays in place
        // while the benchmark uses the module.
        module.attachDescriptor(&descriptor);
    }
    ~LoadedModule()
    {
        // Shutdown pairs with a successful initialisation only. It runs in the destructor body,
        // when the module member still exists.
        if (loaded)
        {
            module.function<ExternalModuleAbi::ShutdownFn>(ExternalModuleAbi::foShutdown)();
        }
    }
    LoadableModule module;
    ConfigurationObjects::ExternalCodecDescriptor descriptor;
    bool loaded = false;
};

void BM_ModuleOurs(benchmark::State& state)
{
    // Declared before the codecs, so they are destroyed first and the module is shut down after
    // them.
    LoadedModule loaded;
    if (!loaded.loaded)
    {
        state.SkipWithError("module not loaded");
        return;
    }
    const std::vector<short> pcm = makeInput(8000, 1);
    ExternalEncoder encoder(&loaded.module);
    ExternalDecoder decoder(&loaded.module);
    encoder.start();
    decoder.start();
    std::vector<uint8_t> packet(IEncoder::kMaxEncodedBytes);
    std::vector<short> out(40000);
    const uint64_t before = g_allocations.load();
    size_t packets = 0;
    for (auto _ : state)
    {
        // Restarted in each iteration, so it ends as the count of one pass: 8000 / 160 = 50
        // packets.
        packets = 0;
        for (size_t at = 0; at + 160 <= pcm.size(); at += 160)
        {
            encoder.feed(pcm.data() + at, 160, AudioUtils::Vad::VadResult_t{});
            size_t samples = 0;
            // Called once per feed, as one block of 160 samples is one packet here.
            const size_t bytes = encoder.extract(packet.data(), &samples);
            benchmark::DoNotOptimize(decoder.decode(packet.data(), bytes, out.data(), out.size()));
            ++packets;
        }
    }
    reportAllocations(state, g_allocations.load() - before, packets);
}

void BM_ModuleDirect(benchmark::State& state)
{
    using namespace ExternalModuleAbi;
    LoadedModule loaded;
    if (!loaded.loaded)
    {
        state.SkipWithError("module not loaded");
        return;
    }
    const LoadableModule& m = loaded.module;
    // Instances come straight from the module's create function; the JSON text says which side is
    // wanted.
    void* encoder = m.function<CreateFn>(foCreate)(R"({"type":"encoder"})");
    void* decoder = m.function<CreateFn>(foCreate)(R"({"type":"decoder"})");
    // The pointers are fetched once, so the timed loop holds no table lookups, just the module's
    // own calls.
    auto feed = m.function<FeedFn>(foFeed);
    auto extract = m.function<ExtractFn>(foExtract);
    auto decode = m.function<DecodeFn>(foDecode);
    const std::vector<short> pcm = makeInput(8000, 1);
    std::vector<uint8_t> packet(IEncoder::kMaxEncodedBytes);
    std::vector<short> out(40000);
    for (auto _ : state)
    {
        for (size_t at = 0; at + 160 <= pcm.size(); at += 160)
        {
            feed(encoder, pcm.data() + at, 160, 0);
            uint64_t samples = 0;
            const uint64_t bytes = extract(encoder, packet.data(), &samples);
            benchmark::DoNotOptimize(decode(decoder, packet.data(), bytes, out.data(), out.size()));
        }
    }
    // Both instances are destroyed before the function ends, because the LoadedModule destructor
    // then shuts the module down.
    m.function<DestroyFn>(foDestroy)(encoder);
    m.function<DestroyFn>(foDestroy)(decoder);
}

} // namespace

BENCHMARK(BM_Codec2Ours);
BENCHMARK(BM_Codec2Bare);
BENCHMARK(BM_Codec2Decode16kStereoOurs);
BENCHMARK(BM_Codec2Decode16kStereoBare);
// One run per bit rate, read back through state.range(0).
BENCHMARK(BM_MelpeOurs)->Arg(600)->Arg(1200)->Arg(2400);
BENCHMARK(BM_Codec2At1200Bare);
BENCHMARK(BM_ModuleOurs);
BENCHMARK(BM_ModuleDirect);

BENCHMARK_MAIN();
