// Per-packet encryption and decryption through Crypto::Transformer, beside the same work done with raw EVP
// calls on one reused context (random IV, re-initialise, update, final). Compare each Transformer figure with
// the Raw figure of the same algorithm and size.
#include "security/Transformer.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace {
using Crypto::Transformer;

// Each benchmark sets up its cipher and buffers first, then handles one message per iteration
// under this shared 256-bit key. The decrypting pair encrypts a single message beforehand and
// decrypts that same one every time. The two argument functions hand out the same algorithms and
// sizes, so each raw row has Transformer rows to stand beside, one without and one with the IV
// pool. Throughput is counted in plaintext bytes throughout, leaving IV and padding out.
const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Anything other than aAes256Cbc becomes ChaCha20. Both OpenSSL ciphers take a 32-byte key and a
// 16-byte IV, which lets the raw benchmarks use one message layout for both.
const EVP_CIPHER* cipherOf(int algorithm)
{
    return algorithm == Transformer::aAes256Cbc ? EVP_aes_256_cbc() : EVP_chacha20();
}

// args: algorithm, message size, IV pool (0 or 1)
void TransformerEncrypt(benchmark::State& state)
{
    const auto algorithm = static_cast<Transformer::Algorithm_t>(state.range(0));
    const size_t size = static_cast<size_t>(state.range(1));
    // Built even when the pool argument is 0, but only handed over when it is 1. It is declared
    // before the encryptor and so destroyed after it.
    std::vector<uint8_t> pool(8192 + 300, 0x5A);
    auto encryptor = Crypto::newEncryptor(algorithm, kKey, 256);
    if (state.range(2) != 0)
    {
        encryptor->setIvPool(pool.data(), pool.size());
    }
    std::vector<uint8_t> in(size, 0x42);
    // The output can be longer than the input, so the buffer needs the Transformer's maximum
    // overhead on top of the plaintext size.
    std::vector<uint8_t> out(size + Transformer::kMaxOverhead);
    for (auto _ : state)
    {
        // transform() returns the output length; consuming it keeps the compiler from dropping the
        // call as unused.
        benchmark::DoNotOptimize(encryptor->transform(in.data(), in.size(), 0, out.data()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void TransformerDecrypt(benchmark::State& state)
{
    const auto algorithm = static_cast<Transformer::Algorithm_t>(state.range(0));
    const size_t size = static_cast<size_t>(state.range(1));
    std::vector<uint8_t> pool(8192 + 300, 0x5A);
    auto encryptor = Crypto::newEncryptor(algorithm, kKey, 256);
    auto decryptor = Crypto::newDecryptor(algorithm, kKey, 256);
    if (state.range(2) != 0)
    {
        // Both sides get the same pool, because the decryptor has to read a message the encryptor
        // made with it.
        encryptor->setIvPool(pool.data(), pool.size());
        decryptor->setIvPool(pool.data(), pool.size());
    }
    std::vector<uint8_t> in(size, 0x42);
    std::vector<uint8_t> message(size + Transformer::kMaxOverhead);
    // The argument is evaluated first, so the message is written at full capacity and then cut to
    // the length returned. Shrinking keeps the bytes already written.
    message.resize(encryptor->transform(in.data(), in.size(), 0, message.data()));
    std::vector<uint8_t> out(message.size());
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(decryptor->transform(message.data(), message.size(), 0, out.data()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void RawEvpEncrypt(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(1));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Sets cipher and key once, without an IV. The later call passes null for both, which keeps
    // the key and changes only the IV.
    EVP_EncryptInit_ex(ctx, cipherOf(static_cast<int>(state.range(0))), nullptr, kKey, nullptr);
    std::vector<uint8_t> in(size, 0x42);
    // Room for the 16-byte IV plus up to one 16-byte padding block: 160 bytes under CBC become 16
    // + 176 = 192, exactly size + 32.
    std::vector<uint8_t> out(size + 32);
    for (auto _ : state)
    {
        int written = 0;
        int finalWritten = 0;
        // Inside the loop on purpose, so the cost of a fresh random IV is measured. It fills the
        // first 16 bytes of the message and is read from there by the next call.
        RAND_bytes(out.data(), 16);
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, out.data());
        EVP_EncryptUpdate(ctx, out.data() + 16, &written, in.data(), static_cast<int>(size));
        // Under CBC this writes the last padded block behind what the update wrote: 1400 bytes
        // give 1392 from the update and 16 here. ChaCha20 adds nothing.
        EVP_EncryptFinal_ex(ctx, out.data() + 16 + written, &finalWritten);
        benchmark::DoNotOptimize(written + finalWritten);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void RawEvpDecrypt(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(1));
    const EVP_CIPHER* cipher = cipherOf(static_cast<int>(state.range(0)));
    std::vector<uint8_t> in(size, 0x42);
    std::vector<uint8_t> message(size + 32);
    int written = 0;
    int finalWritten = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    RAND_bytes(message.data(), 16);
    EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey, message.data());
    EVP_EncryptUpdate(ctx, message.data() + 16, &written, in.data(), static_cast<int>(size));
    EVP_EncryptFinal_ex(ctx, message.data() + 16 + written, &finalWritten);
    // Cuts the message to IV plus real ciphertext; leftover bytes would otherwise be decrypted as
    // data and spoil the CBC padding check.
    message.resize(16 + static_cast<size_t>(written + finalWritten));
    EVP_CIPHER_CTX_free(ctx);
    ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, cipher, nullptr, kKey, nullptr);
    // OpenSSL may need the input length plus one block. The input is the message less its 16-byte
    // IV, so the message size is just enough.
    std::vector<uint8_t> out(message.size());
    for (auto _ : state)
    {
        // Only the IV is set again, from the front of the message; the key from the setup stays in
        // the context.
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, message.data());
        EVP_DecryptUpdate(ctx, out.data(), &written, message.data() + 16, static_cast<int>(message.size() - 16));
        EVP_DecryptFinal_ex(ctx, out.data() + written, &finalWritten);
        benchmark::DoNotOptimize(written + finalWritten);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void transformerArgs(benchmark::internal::Benchmark* bench)
{
    bench->ArgNames({"alg", "bytes", "pool"});
    // These values are cast to Algorithm_t, or given to cipherOf() in the raw runs. With two sizes
    // and the pool off or on, this makes 2 x 2 x 2 = 8 runs.
    for (int algorithm : {1, 2})
    {
        for (int size : {160, 1400})
        {
            for (int pool : {0, 1})
            {
                bench->Args({algorithm, size, pool});
            }
        }
    }
}

// Must list the same algorithms and sizes as transformerArgs(), or rows lose their counterpart.
// There is no pool argument, so 4 runs result.
void rawArgs(benchmark::internal::Benchmark* bench)
{
    bench->ArgNames({"alg", "bytes"});
    for (int algorithm : {1, 2})
    {
        for (int size : {160, 1400})
        {
            bench->Args({algorithm, size});
        }
    }
}
} // namespace

BENCHMARK(RawEvpEncrypt)->Apply(rawArgs);
BENCHMARK(TransformerEncrypt)->Apply(transformerArgs);
BENCHMARK(RawEvpDecrypt)->Apply(rawArgs);
BENCHMARK(TransformerDecrypt)->Apply(transformerArgs);

BENCHMARK_MAIN();
