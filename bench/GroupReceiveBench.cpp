// A group's receive task against a plain baseline in the same run:
// - one 20 ms G.711 packet through the task's body plus the poll that plays it (16000 Hz stereo internal
//   format), beside the same decoder alone on that payload; heap allocations per packet once warm are
//   counted through a replaced operator new;
// - 500 talkers in one group, each sending a packet every 20 ms and polled into one mix: CPU per second
//   of audio as a share of one core.
#include "audio/codecs/IDecoder.h"
#include "config/Group.h"
#include "engine/Engine.h"
#include "media/Group.h"
#include "media/InboundRtpProcessor.h"
#include "media/RtpPayloadManager.h"
#include "media/RtpUtils.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

namespace {
std::atomic<uint64_t> g_allocations{0};
} // namespace

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
    {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](size_t size)
{
    return operator new(size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    std::free(p);
}

namespace {

constexpr size_t kPacketSamples = 640; // 20 ms at 16000 Hz stereo
constexpr size_t kG711Bytes = 160;     // 20 ms at 8000 Hz

class BenchGroup
{
public:
    BenchGroup()
    {
        char pattern[] = "/tmp/vocade-rx-bench-XXXXXX";
        const char* made = mkdtemp(pattern);
        m_dir = made != nullptr ? made : "/tmp";
        engine.performInitialization();
        const std::string policy =
            std::string("{\"dataDirectory\":\"") + m_dir +
            "\",\"networking\":{\"defaultNic\":\"lo\"},\"audio\":{\"enabled\":false},"
            "\"security\":{\"certificate\":{\"certificate\":\"c\",\"key\":\"k\"}},"
            "\"timelines\":{\"enabled\":false},\"database\":{\"type\":0},"
            "\"internals\":{\"housekeeperIntervalMs\":3600000,\"watchdog\":{\"enabled\":false}}}";
        engine.setPolicy(policy.c_str());
        ConfigurationObjects::Group configuration;
        configuration.id = "bench";
        configuration.type = ConfigurationObjects::Group::gtAudio;
        configuration.rtpProfile.jitterMinMs = 20;
        group = new Group();
        group->__add_a_reference();
        group->setEngine(&engine);
        group->setTaskExecutor(engine.getTaskExecutor());
        group->setClock([this] { return now; });
        ConfigurationObjects::GroupCreationDetail::CreationStatus_t status{};
        group->configure(&configuration, &status);
    }
    ~BenchGroup()
    {
        group->removeZombieInbounds(0);
        group->__release_a_reference();
        engine.stop();
        engine.performCleanup();
        std::error_code ignored;
        if (m_dir != "/tmp")
        {
            std::filesystem::remove_all(m_dir, ignored);
        }
    }
    // The talker's packet; without an audio output the group would drop the audio after decoding.
    void deliver(const std::vector<uint8_t>& datagram, uint32_t ssrc)
    {
        group->processReceivedDatagram(Group::kMainSocketContext, datagram.data(), datagram.size());
        if (InboundRtpProcessor* processor = group->findInbound(ssrc))
        {
            processor->setQueueingEnabled(true);
        }
    }
    Engine engine;
    Group* group = nullptr;
    uint64_t now = 1000;

private:
    std::string m_dir;
};

void g711(uint32_t ssrc, uint16_t sequence, std::vector<uint8_t>& out)
{
    out.assign(12 + kG711Bytes, 0xD5);
    out[0] = 0x80;
    out[1] = 0;
    RtpUtils::writeU16(&out[2], sequence);
    RtpUtils::writeU32(&out[4], static_cast<uint32_t>(sequence) * kG711Bytes);
    RtpUtils::writeU32(&out[8], ssrc);
}

void BM_GroupTaskAndPollG711(benchmark::State& state)
{
    BenchGroup bench;
    std::vector<uint8_t> datagram;
    std::vector<short> out(kPacketSamples);
    uint16_t sequence = 1;
    // Warm: the talker exists, its buffer plays and the pools have grown.
    for (int i = 0; i < 64; ++i)
    {
        g711(7, sequence++, datagram);
        bench.now += 20;
        bench.deliver(datagram, 7);
        if (InboundRtpProcessor* p = bench.group->findInbound(7))
        {
            p->pollSourceAudio(out.data(), out.size(), false);
        }
    }
    InboundRtpProcessor* processor = bench.group->findInbound(7);
    const uint64_t before = g_allocations.load();
    uint64_t packets = 0;
    for (auto _ : state)
    {
        g711(7, sequence++, datagram);
        bench.now += 20;
        bench.group->processReceivedDatagram(Group::kMainSocketContext, datagram.data(), datagram.size());
        processor->pollSourceAudio(out.data(), out.size(), false);
        benchmark::DoNotOptimize(out.data());
        ++packets;
    }
    // g711() reuses the vector's storage, so what is counted is the group's.
    state.counters["allocs_per_packet"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(packets == 0 ? 1 : packets);
}
BENCHMARK(BM_GroupTaskAndPollG711);

void BM_G711DecoderAlone(benchmark::State& state)
{
    BenchGroup bench;
    std::unique_ptr<IDecoder> decoder = bench.engine.getRtpPayloadManager()->getDecoderByPayloadType(0);
    decoder->start();
    std::vector<uint8_t> payload(kG711Bytes, 0xD5);
    std::vector<short> pcm(40000);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(decoder->decode(payload.data(), payload.size(), pcm.data(), pcm.size()));
    }
    decoder->stop();
}
BENCHMARK(BM_G711DecoderAlone);

// Each 8000 Hz talker costs about a millisecond of resampling per packet, so the run is kept to half a
// second of audio after a short warm-up (the talkers exist and their buffers play).
void BM_FiveHundredTalkersOneGroup(benchmark::State& state)
{
    constexpr uint32_t kTalkers = 500;
    constexpr int kWarmTicks = 5;
    constexpr int kTimedTicks = 25; // 0.5 s of audio
    BenchGroup bench;
    std::vector<uint8_t> datagram;
    std::vector<short> mix(kPacketSamples);
    uint16_t sequence = 1;
    const auto tick = [&] {
        bench.now += 20;
        for (uint32_t k = 1; k <= kTalkers; ++k)
        {
            g711(k, sequence, datagram);
            bench.deliver(datagram, k);
            if (InboundRtpProcessor* p = bench.group->findInbound(k))
            {
                p->pollSourceAudio(mix.data(), mix.size(), k != 1);
            }
        }
        ++sequence;
        benchmark::DoNotOptimize(mix.data());
    };
    for (int i = 0; i < kWarmTicks; ++i)
    {
        tick();
    }
    double seconds = 0;
    double audioSeconds = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kTimedTicks; ++i)
        {
            tick();
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        audioSeconds += kTimedTicks * 0.020;
    }
    state.counters["core_share_per_audio_second"] = seconds / audioSeconds;
    state.counters["core_share_per_talker"] = seconds / audioSeconds / kTalkers;
}
BENCHMARK(BM_FiveHundredTalkersOneGroup)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
