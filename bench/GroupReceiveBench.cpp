// A group's receive task against a plain baseline in the same run:
// - one 20 ms G.711 packet through the task's body plus the poll that plays it (16000 Hz stereo internal
//   format), beside the same decoder alone on that payload; heap allocations per packet once warm are
//   counted through a replaced operator new;
// - 500 talkers in one group, each sending a packet every 20 ms and polled into one mix: CPU per second
//   of audio as a share of one core;
// - a received packet's decode (into the per-thread scratch, then copied into the packet's own area)
//   beside the bare decoder on the same payload;
// - floods into one group (task body, or the intake while "engineMainQ" is blocked): the process's peak
//   resident memory above its level before the flood, and what stays after the talkers are gone.
#include "CountingAllocator.h"
#include "audio/codecs/IDecoder.h"
#include "config/Group.h"
#include "engine/Engine.h"
#include "media/Group.h"
#include "media/InboundRtpProcessor.h"
#include "media/RtpPacket.h"
#include "media/RtpPayloadManager.h"
#include "media/RtpUtils.h"
#include "support/TestCertificates.h"

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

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
            "\"security\":{\"certificate\":" +
            TestCertificates::leafPairJson() +
            "},"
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
    // The talkers join one admission interval apart, as a group admits new talkers.
    for (uint32_t k = 1; k <= kTalkers; ++k)
    {
        bench.now += Group::kTalkerAdmissionIntervalMs;
        g711(k, sequence, datagram);
        bench.deliver(datagram, k);
    }
    ++sequence;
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

// One 20 ms packet through the packet's decode (scratch, then copy) against the decoder alone.
template <bool ThroughPacket> void decodePath(benchmark::State& state, uint16_t payloadType, size_t payloadBytes)
{
    BenchGroup bench;
    std::unique_ptr<IDecoder> decoder = bench.engine.getRtpPayloadManager()->getDecoderByPayloadType(payloadType);
    decoder->setPayloadType(payloadType);
    decoder->start();
    std::vector<uint8_t> datagram(12 + payloadBytes, 0xD5);
    datagram[0] = 0x80;
    datagram[1] = static_cast<uint8_t>(payloadType);
    RtpPacket* packet = bench.engine.allocateRtpPacket();
    packet->loadFrom(datagram.data(), datagram.size());
    std::vector<short> pcm(RtpPacket::kPcmCapacitySamples);
    size_t samples = 0;
    for (auto _ : state)
    {
        if (ThroughPacket)
        {
            samples = packet->decodeToPcm(decoder.get());
        }
        else
        {
            samples = static_cast<size_t>(
                decoder->decode(datagram.data() + 12, payloadBytes, pcm.data(), RtpPacket::kPcmCapacitySamples));
        }
        benchmark::ClobberMemory();
    }
    state.counters["samples"] = static_cast<double>(samples);
    packet->release();
    decoder->stop();
}
void BM_DecodeG711ThroughPacket(benchmark::State& state)
{
    decodePath<true>(state, 0, kG711Bytes);
}
void BM_DecodeG711Bare(benchmark::State& state)
{
    decodePath<false>(state, 0, kG711Bytes);
}
// The internal format itself: the decoder is a copy, so this is the copy's worst case.
void BM_DecodeInternalPcmThroughPacket(benchmark::State& state)
{
    decodePath<true>(state, 99, kPacketSamples * 2);
}
void BM_DecodeInternalPcmBare(benchmark::State& state)
{
    decodePath<false>(state, 99, kPacketSamples * 2);
}
BENCHMARK(BM_DecodeG711ThroughPacket);
BENCHMARK(BM_DecodeG711Bare);
BENCHMARK(BM_DecodeInternalPcmThroughPacket);
BENCHMARK(BM_DecodeInternalPcmBare);

// Resident memory figures of this process, in kB ("VmRSS", "VmHWM").
size_t statusKb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(status, line))
    {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
        {
            return static_cast<size_t>(std::strtoull(line.c_str() + n + 1, nullptr, 10));
        }
    }
    return 0;
}
// Starts the peak over from the present level.
void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::vector<uint8_t> rtpPcm(uint32_t ssrc, uint16_t sequence, size_t payloadBytes)
{
    std::vector<uint8_t> out(12 + payloadBytes, 1);
    out[0] = 0x80;
    out[1] = 99;
    RtpUtils::writeU16(&out[2], sequence);
    RtpUtils::writeU32(&out[4], static_cast<uint32_t>(sequence) * 320u);
    RtpUtils::writeU32(&out[8], ssrc);
    return out;
}

std::vector<uint8_t> rtpOpus120(uint32_t ssrc, uint16_t sequence)
{
    static const std::vector<uint8_t> payload = [] {
        int error = 0;
        OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
        std::vector<opus_int16> pcm(5760);
        for (size_t i = 0; i < pcm.size(); ++i)
        {
            pcm[i] = static_cast<opus_int16>((i * 97) % 2000);
        }
        std::vector<uint8_t> out(1500);
        const opus_int32 n = opus_encode(encoder, pcm.data(), 5760, out.data(), static_cast<opus_int32>(out.size()));
        opus_encoder_destroy(encoder);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }();
    std::vector<uint8_t> out = rtpPcm(ssrc, sequence, 0);
    out[1] = 118;
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Rows: 0 2048 new SSRCs of 1-sample packets; 1 one SSRC of the largest PCM payload; 2 1024 SSRCs of
// 120 ms Opus; 3 a blocked "engineMainQ" while 6000 1-sample datagrams reach the intake.
void BM_FloodPeakResidentMemory(benchmark::State& state)
{
    const int row = static_cast<int>(state.range(0));
    for (auto _ : state)
    {
        BenchGroup bench;
        const auto task = [&](const std::vector<uint8_t>& datagram, uint32_t ssrc) { bench.deliver(datagram, ssrc); };
        const size_t baseline = statusKb("VmRSS");
        resetPeak();
        switch (row)
        {
        case 0:
            for (uint32_t k = 0; k < 2048; ++k)
            {
                for (uint16_t s = 1; s <= 3; ++s)
                {
                    task(rtpPcm(0x20000000 + k, s, 2), 0x20000000 + k);
                }
            }
            break;
        case 1:
            for (uint16_t s = 1; s <= 300; ++s)
            {
                task(rtpPcm(0x30000000, s, 65507 - 12), 0x30000000);
            }
            break;
        case 2:
            for (uint32_t k = 0; k < 1024; ++k)
            {
                task(rtpOpus120(0x40000000 + k, 1), 0x40000000 + k);
            }
            break;
        default: {
            std::atomic<bool> release{false};
            bench.engine.getTaskExecutor()->submit("block", [&] {
                while (!release.load())
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            for (uint16_t s = 1; s <= 6000; ++s)
            {
                const std::vector<uint8_t> datagram = rtpPcm(0x50000000 + s % 64, s, 65507 - 12);
                ReferencedBuffer* buffer = bench.group->onPacketReceiverAllocateReferencedBuffer(
                    Group::kMainSocketContext, datagram.data(), datagram.size());
                if (buffer != nullptr)
                {
                    bench.group->onPacketReceived(Group::kMainSocketContext, buffer);
                }
            }
            release = true;
            while (bench.group->getPendingRxDatagrams() > 0)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            break;
        }
        }
        const size_t peak = statusKb("VmHWM");
        // The talkers expire and are removed.
        bench.engine.getTaskExecutor()->submitAndWait("expire", [&] {
            bench.now += 600000;
            bench.group->checkForExpiredInbounds();
            bench.group->checkForExpiredInbounds();
            bench.now += 600000;
            bench.group->checkForExpiredInbounds();
            bench.group->performReceiveHousekeeping(bench.now);
        });
        // What the allocator can give back once the flood's memory is free (it keeps freed heap otherwise).
        malloc_trim(0);
        const size_t after = statusKb("VmRSS");
        state.counters["peak_MB_above_baseline"] = static_cast<double>(peak > baseline ? peak - baseline : 0) / 1024.0;
        state.counters["after_MB_above_baseline"] =
            static_cast<double>(after > baseline ? after - baseline : 0) / 1024.0;
        state.counters["pool_held_MB"] =
            static_cast<double>(bench.engine.getRtpPacketPool().heldBytes()) / (1024.0 * 1024.0);
    }
}
BENCHMARK(BM_FloodPeakResidentMemory)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
