// The inbound RTP processor (jitter buffer) against plain baselines in the same run:
// - one 20 ms G.711 packet (arg 0; PCM, arg 1) through process plus the polls that play it, at 16000 Hz
//   stereo, beside the same decoder's packets through a plain std::deque push, pop and copy out; heap
//   allocations per packet once warm are counted through a replaced operator new;
// - 500 talkers of the standard trace (each from its own offset) through 500 processors on one thread,
//   polled every 20 ms into one mix: CPU per second of audio as a share of one core, packets held at peak;
// - the standard trace: the processor's added delay and late-loss beside a fixed-delay buffer at the
//   trace's 95th percentile of arrival delay, and the processor's added delay as a ratio to the fixed
//   delay with the same late-loss.
#include "../tests/media/StandardTrace.h"
#include "CountingAllocator.h"
#include "support/TestCertificates.h"

#include "audio/codecs/IDecoder.h"
#include "engine/Engine.h"
#include "media/InboundRtpProcessor.h"
#include "media/RtpPayloadManager.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr size_t kPacketSamples = 640;    // 20 ms at 16000 Hz stereo
constexpr size_t kG711PayloadBytes = 160; // 20 ms at 8000 Hz

// An engine that is initialised and has a policy (pools and payload map), but is not started.
class BenchEngine
{
public:
    BenchEngine()
    {
        char pattern[] = "/tmp/vocade-irp-bench-XXXXXX";
        const char* made = mkdtemp(pattern);
        m_dir = made != nullptr ? made : "/tmp";
        engine.performInitialization();
        const std::string policy =
            std::string("{\"dataDirectory\":\"") + m_dir +
            "\",\"networking\":{\"defaultNic\":\"lo\"},"
            "\"security\":{\"certificate\":" +
            TestCertificates::leafPairJson() +
            "},"
            "\"timelines\":{\"enabled\":false},\"database\":{\"type\":0},"
            "\"internals\":{\"housekeeperIntervalMs\":3600000,\"watchdog\":{\"enabled\":false}}}";
        engine.setPolicy(policy.c_str());
    }
    ~BenchEngine()
    {
        engine.stop();
        engine.performCleanup();
        std::error_code ignored;
        if (m_dir != "/tmp")
        {
            std::filesystem::remove_all(m_dir, ignored);
        }
    }
    Engine engine;

private:
    std::string m_dir;
};

ConfigurationObjects::RtpProfile groupProfile()
{
    ConfigurationObjects::RtpProfile profile;
    profile.jitterMinMs = 20;
    profile.mode = ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd;
    return profile;
}

// Arg 0: G.711 (160 bytes of PCMU at 8000 Hz mono, converted to the internal format); arg 1: PCM at the
// internal format (640 samples, a plain copy), where the buffer's own cost is not hidden by the decode.
std::vector<uint8_t> datagramFor(int64_t kind)
{
    const bool pcm = kind == 1;
    const size_t payload = pcm ? kPacketSamples * sizeof(int16_t) : kG711PayloadBytes;
    std::vector<uint8_t> out(12 + payload, 0);
    out[0] = 0x80;
    out[1] = pcm ? 99 : 0;
    RtpUtils::writeU32(&out[8], 0x1234);
    for (size_t i = 0; i < payload; ++i)
    {
        out[12 + i] = static_cast<uint8_t>(0x80 + static_cast<int>(40 * std::sin(static_cast<double>(i) / 4.0)));
    }
    return out;
}

void BM_ProcessorPacketAndPoll(benchmark::State& state)
{
    BenchEngine be;
    uint64_t now = 1000;
    InboundRtpProcessor processor(&be.engine, nullptr, 0x1234);
    processor.setClock([&now] { return now; });
    processor.setProfile(groupProfile());
    std::vector<uint8_t> datagram = datagramFor(state.range(0));
    std::vector<short> out(kPacketSamples);
    uint16_t sequence = 1;
    uint32_t timestamp = 0;
    auto step = [&] {
        RtpUtils::writeU16(&datagram[2], sequence++);
        RtpUtils::writeU32(&datagram[4], timestamp);
        timestamp += 160;
        bool accepted = false;
        processor.process(datagram.data(), datagram.size(), &accepted, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr);
        now += 20;
        benchmark::DoNotOptimize(processor.pollSourceAudio(out.data(), out.size(), false));
    };
    for (int i = 0; i < 500; ++i)
    {
        step();
    }
    const uint64_t before = g_allocations.load();
    for (auto _ : state)
    {
        step();
    }
    state.counters["allocs_per_packet"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
    state.counters["queued"] = static_cast<double>(processor.getSnapshot().queuedPackets);
}
BENCHMARK(BM_ProcessorPacketAndPoll)->Arg(0)->Arg(1);

void BM_DequeBaseline(benchmark::State& state)
{
    BenchEngine be;
    const bool pcm = state.range(0) == 1;
    std::unique_ptr<IDecoder> decoder = be.engine.getRtpPayloadManager()->getDecoderByPayloadType(pcm ? 99 : 0);
    if (!decoder || !decoder->start())
    {
        state.SkipWithError("no decoder");
        return;
    }
    const std::vector<uint8_t> datagram = datagramFor(state.range(0));
    std::vector<short> scratch(4000);
    std::vector<short> out(kPacketSamples);
    std::deque<std::vector<short>> queue;
    const uint64_t before = g_allocations.load();
    for (auto _ : state)
    {
        const int32_t n = decoder->decode(&datagram[12], datagram.size() - 12, scratch.data(), scratch.size());
        queue.emplace_back(scratch.begin(), scratch.begin() + (n > 0 ? n : 0));
        const std::vector<short>& front = queue.front();
        std::memcpy(out.data(), front.data(), std::min(out.size(), front.size()) * sizeof(short));
        queue.pop_front();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["allocs_per_packet"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
    decoder->stop();
}
BENCHMARK(BM_DequeBaseline)->Arg(0)->Arg(1);

const StandardTrace::Trace& standardTrace()
{
    static const StandardTrace::Trace trace = [] {
        StandardTrace::Trace t;
        StandardTrace::load(StandardTrace::defaultPath(), t);
        return t;
    }();
    return trace;
}

// 500 talkers, each entering the standard trace at its own offset, for 10 s of audio per iteration.
void BM_FiveHundredTalkersOneMix(benchmark::State& state)
{
    const StandardTrace::Trace& trace = standardTrace();
    if (trace.rows.empty())
    {
        state.SkipWithError("standard trace missing");
        return;
    }
    constexpr size_t kTalkers = 500;
    constexpr int64_t kWindowMs = 10000;
    const int64_t traceSpan = trace.rows.back().arrivalMs - kWindowMs - 1000;
    BenchEngine be;
    uint64_t now = 1000;
    std::vector<std::unique_ptr<InboundRtpProcessor>> processors;
    std::vector<int64_t> offsets;
    for (size_t k = 0; k < kTalkers; ++k)
    {
        processors.push_back(std::make_unique<InboundRtpProcessor>(&be.engine, nullptr, static_cast<uint32_t>(k + 1)));
        processors.back()->setClock([&now] { return now; });
        processors.back()->setProfile(groupProfile());
        offsets.push_back(static_cast<int64_t>((k * 113) % static_cast<size_t>(traceSpan)) / 20 * 20);
    }
    std::vector<short> mix(kPacketSamples);
    std::vector<uint8_t> datagram;
    size_t peakHeld = 0;
    double seconds = 0;
    double audioSeconds = 0;
    for (auto _ : state)
    {
        std::vector<size_t> next(kTalkers, 0);
        for (size_t k = 0; k < kTalkers; ++k)
        {
            while (next[k] < trace.rows.size() && trace.rows[next[k]].arrivalMs < offsets[k])
            {
                ++next[k];
            }
        }
        const auto start = std::chrono::steady_clock::now();
        for (int64_t t = 0; t < kWindowMs; t += 20)
        {
            now += 20;
            size_t held = 0;
            for (size_t k = 0; k < kTalkers; ++k)
            {
                InboundRtpProcessor& p = *processors[k];
                while (next[k] < trace.rows.size() && trace.rows[next[k]].arrivalMs <= offsets[k] + t)
                {
                    const StandardTrace::Row& row = trace.rows[next[k]++];
                    StandardTrace::buildDatagram(row.index, 1000, 5000, p.getSsrc(), datagram);
                    p.process(datagram.data(), datagram.size(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
                }
                p.pollSourceAudio(mix.data(), mix.size(), k != 0);
                const InboundRtpProcessor::Snapshot s = p.getSnapshot();
                held += s.queuedPackets + (s.hasCurrent ? 1 : 0);
            }
            peakHeld = std::max(peakHeld, held);
            benchmark::DoNotOptimize(mix.data());
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        audioSeconds += static_cast<double>(kWindowMs) / 1000.0;
        state.PauseTiming();
        for (auto& p : processors)
        {
            // Back to a clean start for the next window: a new spurt on the next packet.
            p->onTransitionedFromZombieState();
        }
        state.ResumeTiming();
    }
    state.counters["core_share_per_audio_second"] = seconds / audioSeconds;
    state.counters["packets_held_peak"] = static_cast<double>(peakHeld);
    state.counters["pcm_mb_held_peak"] =
        static_cast<double>(peakHeld) * RtpPacket::kPcmCapacitySamples * sizeof(int16_t) / (1024.0 * 1024.0);
}
BENCHMARK(BM_FiveHundredTalkersOneMix)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_StandardTraceVersusFixedDelay(benchmark::State& state)
{
    const StandardTrace::Trace& trace = standardTrace();
    if (trace.rows.empty())
    {
        state.SkipWithError("standard trace missing");
        return;
    }
    StandardTrace::Outcome outcome;
    for (auto _ : state)
    {
        BenchEngine be;
        uint64_t now = 1000;
        InboundRtpProcessor processor(&be.engine, nullptr, 0x1234);
        processor.setClock([&now] { return now; });
        processor.setProfile(groupProfile());
        outcome = StandardTrace::run(processor, trace, now, now);
    }
    // Fixed delays are measured from the send time; the processor's added delay from the arrival.
    const double p95Arrival = StandardTrace::percentile(StandardTrace::arrivalDelays(trace), 0.95);
    const StandardTrace::FixedDelayOutcome atP95 = StandardTrace::fixedDelay(trace, p95Arrival);
    // The smallest fixed delay that loses no more than the processor.
    double sameLossDelay = 0;
    StandardTrace::FixedDelayOutcome sameLoss{};
    for (double d = 0; d <= 2000; d += 1)
    {
        sameLoss = StandardTrace::fixedDelay(trace, d);
        if (sameLoss.lateLoss <= outcome.lateLoss)
        {
            sameLossDelay = d;
            break;
        }
    }
    state.counters["irp_added_mean_ms"] = outcome.meanAddedDelayMs;
    state.counters["irp_added_p95_ms"] = outcome.p95AddedDelayMs;
    state.counters["irp_late_loss_pct"] = 100.0 * outcome.lateLoss;
    state.counters["fixed_p95_delay_ms"] = p95Arrival;
    state.counters["fixed_p95_added_mean_ms"] = atP95.meanAddedDelayMs;
    state.counters["fixed_p95_late_loss_pct"] = 100.0 * atP95.lateLoss;
    state.counters["fixed_same_loss_delay_ms"] = sameLossDelay;
    state.counters["fixed_same_loss_added_mean_ms"] = sameLoss.meanAddedDelayMs;
    state.counters["irp_to_fixed_same_loss_ratio"] =
        sameLoss.meanAddedDelayMs > 0 ? outcome.meanAddedDelayMs / sameLoss.meanAddedDelayMs : 0;
}
BENCHMARK(BM_StandardTraceVersusFixedDelay)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
