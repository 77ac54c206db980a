// Reading and building an RTP packet with a full talker header and a 160-byte payload, each beside a
// memcpy of the same datagram bytes in the same run (the ratio is what to read). Heap allocations per
// packet once warm are counted through a replaced operator new and must be 0.
#include "CountingAllocator.h"
#include "media/RtpPacket.h"
#include "media/RtpUtils.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {
constexpr size_t kPayloadBytes = 160;

// Holds the inputs and one finished packet. The steps depend on each other: alias and node feed
// the extension, the extension and payload feed the packet, and the packet supplies the datagram.
// Benchmarks create it before they read the allocation counter, so its vectors are not counted.
struct Fixture
{
    Fixture()
    {
        // Spaces fill the whole field first, then nine letters go over its start. No terminating
        // zero is written.
        std::memset(alias.text, ' ', sizeof(alias.text));
        std::memcpy(alias.text, "Benchmark", 9);
        for (int i = 0; i < 16; ++i)
        {
            node.bytes[i] = static_cast<uint8_t>(i);
        }
        for (size_t i = 0; i < kPayloadBytes; ++i)
        {
            payload[i] = static_cast<uint8_t>(i);
        }
        // Returns the number of bytes used in the extension array, which the packet builders need
        // along with the array itself.
        extensionLength = RtpUtils::buildVocadeHeader(0, 1, 0x0F, extension, &alias, &node, 7, 99);
        packet.buildSkeleton(extension, extensionLength, payload, kPayloadBytes);
        packet.buildHeader(96, false, 1234, 1, 160, extension, extensionLength, RtpUtils::kTalkerHeaderProfile);
        // The parsing benchmarks read exactly the bytes the builder produced, so both directions
        // work on the same packet.
        datagram.assign(packet.getBuffer(), packet.getBuffer() + packet.getSize());
        // Sized here so that the memcpy benchmark has room to write and allocates nothing in its
        // loop.
        copy.resize(datagram.size());
    }
    _VocadeAlias_t alias;
    _VocadeNodeId_t node;
    uint8_t payload[kPayloadBytes];
    uint8_t extension[47];
    size_t extensionLength = 0;
    RtpPacket packet;
    std::vector<uint8_t> datagram;
    std::vector<uint8_t> copy;
};

// Call this after the timed loop, when the iteration count is final. Five allocations in 1000
// iterations give 0.005, so a one-off allocation still shows.
void reportAllocations(benchmark::State& state, uint64_t before)
{
    state.counters["allocs_per_packet"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}

void BM_MemcpyDatagram(benchmark::State& state)
{
    Fixture f;
    const uint64_t before = g_allocations.load();
    for (auto _ : state)
    {
        std::memcpy(f.copy.data(), f.datagram.data(), f.datagram.size());
        benchmark::DoNotOptimize(f.copy.data());
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_MemcpyDatagram);

void BM_ParseRtpHeader(benchmark::State& state)
{
    Fixture f;
    const uint64_t before = g_allocations.load();
    for (auto _ : state)
    {
        RtpUtils::_ParsedRtpHeader_t rtp;
        // Both the return value and the filled structure are marked as used; otherwise the
        // compiler could leave out parsing work whose result nobody reads.
        benchmark::DoNotOptimize(RtpUtils::parseRtpHeader(f.datagram.data(), f.datagram.size(), &rtp));
        benchmark::DoNotOptimize(rtp);
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_ParseRtpHeader);

void BM_ParseVocadeHeader(benchmark::State& state)
{
    Fixture f;
    const uint64_t before = g_allocations.load();
    for (auto _ : state)
    {
        RtpUtils::_ExtendedParsedVocadeRtpHeaderExtension_t header;
        benchmark::DoNotOptimize(RtpUtils::parseVocadeHeader(f.datagram.data(), f.datagram.size(), &header));
        benchmark::DoNotOptimize(header);
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_ParseVocadeHeader);

void BM_BuildVocadeHeader(benchmark::State& state)
{
    Fixture f;
    const uint64_t before = g_allocations.load();
    for (auto _ : state)
    {
        // Writes the same values over the fixture's extension each time, so its content and length
        // stay valid.
        benchmark::DoNotOptimize(RtpUtils::buildVocadeHeader(0, 1, 0x0F, f.extension, &f.alias, &f.node, 7, 99));
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_BuildVocadeHeader);

void BM_BuildSkeletonAndHeader(benchmark::State& state)
{
    Fixture f;
    // Incremented before use, so the first packet carries 1. After 65535 it wraps to 0, as
    // unsigned 16-bit arithmetic does.
    uint16_t sequence = 0;
    const uint64_t before = g_allocations.load();
    for (auto _ : state)
    {
        // Same order as in the fixture: skeleton first, then the header. The two benchmarks below
        // time each half by itself.
        f.packet.buildSkeleton(f.extension, f.extensionLength, f.payload, kPayloadBytes);
        f.packet.buildHeader(96, false, 1234, ++sequence, 160, f.extension, f.extensionLength,
                             RtpUtils::kTalkerHeaderProfile);
        benchmark::DoNotOptimize(f.packet.getBuffer());
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_BuildSkeletonAndHeader);

void BM_BuildSkeleton(benchmark::State& state)
{
    Fixture f;
    const uint64_t before = g_allocations.load();
    for (auto _ : state)
    {
        // Repeats the skeleton step on the fixture's one packet object, without the header step.
        f.packet.buildSkeleton(f.extension, f.extensionLength, f.payload, kPayloadBytes);
        benchmark::DoNotOptimize(f.packet.getBuffer());
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_BuildSkeleton);

void BM_BuildHeader(benchmark::State& state)
{
    Fixture f;
    uint16_t sequence = 0;
    const uint64_t before = g_allocations.load();
    for (auto _ : state)
    {
        // Relies on the skeleton the fixture has already built, and rewrites only the header with
        // a new sequence number each time.
        f.packet.buildHeader(96, false, 1234, ++sequence, 160, f.extension, f.extensionLength,
                             RtpUtils::kTalkerHeaderProfile);
        benchmark::DoNotOptimize(f.packet.getBuffer());
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_BuildHeader);
} // namespace

BENCHMARK_MAIN();
