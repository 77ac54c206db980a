// Digest throughput on 1 KiB and 1 MiB inputs: our MD5 against the crypto library's MD5, and the
// SHA-256 digester against a bare one-shot library call (the wrapper's own cost).
#include "security/Digester.h"
#include "security/MyMd5.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <vector>

namespace {

// A repeatable, non-constant pattern: bytes 0, 1 and 2 are 17, 148 and 23 (279 modulo 256), and it
// repeats after 256 bytes.
std::vector<uint8_t> input(size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
    {
        bytes[i] = static_cast<uint8_t>(i * 131 + 17);
    }
    return bytes;
}

// Shared loop for both library baselines. The input is built before timing starts, and the output
// buffer has EVP_MAX_MD_SIZE bytes so that the digest of whichever algorithm is passed fits.
void libraryDigest(benchmark::State& state, const EVP_MD* md)
{
    const std::vector<uint8_t> bytes = input(static_cast<size_t>(state.range(0)));
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state)
    {
        EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_LibraryMd5(benchmark::State& state)
{
    libraryDigest(state, EVP_md5());
}

void BM_MyMd5(benchmark::State& state)
{
    const std::vector<uint8_t> bytes = input(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
    {
        // Handing the result to DoNotOptimize keeps the compiler from dropping a digest nobody
        // reads.
        benchmark::DoNotOptimize(Crypto::md5Digest(bytes.data(), bytes.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_LibrarySha256(benchmark::State& state)
{
    libraryDigest(state, EVP_sha256());
}

void BM_Digester(benchmark::State& state)
{
    const std::vector<uint8_t> bytes = input(static_cast<size_t>(state.range(0)));
    // One digester serves all iterations, so its construction is not timed; the open, add,
    // finalize and read sequence is repeated for each message.
    Crypto::Digester digester;
    for (auto _ : state)
    {
        digester.open();
        digester.add(bytes.data(), bytes.size());
        digester.finalize();
        benchmark::DoNotOptimize(digester.getDigest());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Both sides of a comparison use the same sizes: 1024 bytes brings out the fixed cost per call,
// 1048576 bytes the cost per byte.
BENCHMARK(BM_LibraryMd5)->Arg(1024)->Arg(1024 * 1024);
BENCHMARK(BM_MyMd5)->Arg(1024)->Arg(1024 * 1024);
BENCHMARK(BM_LibrarySha256)->Arg(1024)->Arg(1024 * 1024);
BENCHMARK(BM_Digester)->Arg(1024)->Arg(1024 * 1024);

} // namespace

BENCHMARK_MAIN();
