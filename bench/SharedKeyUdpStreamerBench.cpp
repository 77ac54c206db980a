// Sealing and opening of one relay message (op 9, 160 bytes of stream data: 172 bytes) through the side
// channel's own code, beside raw EVP encryption and decryption of the same 187 bytes (header and message)
// with a fresh random IV on reused contexts. Compare SealOpen with Raw of the same algorithm; allocs_per_op
// counts operator new and OpenSSL allocations per datagram once warm.
#include "../tests/support/SharedKeyUdpStreamerTestAccess.h"
#include "net/IPacketReceiver.h"
#include "runtime/BufferPool.h"
#include "runtime/ILogger.h"

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
// One counter for operator new and the OpenSSL hooks, atomic because allocations may come from
// more than one thread.
std::atomic<uint64_t> g_allocations{0};

// The two unnamed parameters are the source file and line that OpenSSL passes to its hooks. They
// are part of the required signature.
void* countingMalloc(size_t size, const char*, int)
{
    ++g_allocations;
    return std::malloc(size);
}
// Counts as one allocation even when the block grows in place.
void* countingRealloc(void* p, size_t size, const char*, int)
{
    ++g_allocations;
    return std::realloc(p, size);
}
void countingFree(void* p, const char*, int)
{
    std::free(p);
}
} // namespace

// A request for 0 bytes becomes 1, because malloc(0) may return null and that would be taken here
// for lack of memory.
void* operator new(size_t size)
{
    ++g_allocations;
    if (void* p = std::malloc(size > 0 ? size : 1))
    {
        return p;
    }
    throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so it has to go back through free. The
// sized form below does the same.
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}

namespace {
const char* const kPassword = "00112233445566778899AABBCCDDEEFF";
constexpr size_t kMessageBytes = 172;
// 172 bytes of message and 15 of header make the 187 bytes that the raw run encrypts.
constexpr size_t kSealedPlainBytes = kMessageBytes + 15;

class PoolReceiver : public IPacketReceiver
{
public:
    void onPacketReceiverConnected(uint64_t) override
    {}
    void onPacketReceiverConnectFailed(uint64_t) override
    {}
    void onPacketReceiverDisconnected(uint64_t) override
    {}
    // Releasing the buffer at once lets the pool hand it out again for the next datagram; holding
    // on to it would spoil the count of warm allocations.
    void onPacketReceived(uint64_t, ReferencedBuffer* buffer) override
    {
        benchmark::DoNotOptimize(buffer->data().data());
        buffer->__release_a_reference();
    }
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* data, size_t length) override
    {
        return pool.allocate(data, length);
    }
    BufferPool pool;
};

// Drops every line, so that writing log output is not part of the measured time.
class SilentLogger : public ILogger
{
public:
    void logv(Level, const char*, const char*, va_list) override
    {}
};

std::vector<uint8_t> relayMessage()
{
    // Header: version 1, 0, op 9, transaction 0, payload length 162; then stream id and 160 bytes.
    std::vector<uint8_t> message = {1, 0, 0, 9, 0, 0, 0, 0, 0, 162, 0x12, 0x34};
    // The loop ends on the message size: 12 bytes are there already, so 160 are added. The cast
    // keeps the low byte, so i = 37 gives 259, stored as 3.
    for (size_t i = 0; message.size() < kMessageBytes; ++i)
    {
        message.push_back(static_cast<uint8_t>(i * 7));
    }
    return message;
}

// args: crypto type (1 AES, 3 ChaCha20)
void SealOpen(benchmark::State& state)
{
    SilentLogger logger;
    // The logger is a local object, so the previous pointer has to be restored on each way out,
    // including the early return when keying fails.
    ILogger* previous = g_logger.exchange(&logger);
    PoolReceiver receiver;
    {
        // The inner block ends the streamer's life before the logger is put back. The receiver is
        // declared outside it because the streamer holds a pointer to it.
        SharedKeyUdpStreamer streamer("bench", &receiver, 0);
        streamer.setStreamingPassword(kPassword);
        streamer.setCryptoType(static_cast<uint16_t>(state.range(0)));
        streamer.setSessionId(5);
        // Password, crypto type and session id are set first, so they are in place when the keys
        // are set up.
        if (!SharedKeyUdpStreamerTestAccess::setUpCrypto(streamer))
        {
            state.SkipWithError("keying failed");
            g_logger.store(previous);
            return;
        }
        const std::vector<uint8_t> message = relayMessage();
        std::vector<uint8_t> datagram(512);
        sockaddr_storage source{};
        source.ss_family = AF_INET;
        // Seals into the datagram and feeds it straight back to the same streamer, so one call
        // covers both directions.
        auto once = [&] {
            const size_t length = SharedKeyUdpStreamerTestAccess::seal(streamer, message.data(), message.size(),
                                                                       nullptr, datagram.data(), datagram.size());
            return SharedKeyUdpStreamerTestAccess::receive(streamer, datagram.data(), length, source);
        };
        for (int i = 0; i < 16; ++i)
        {
            once();
        }
        const uint64_t before = g_allocations;
        for (auto _ : state)
        {
            // Checked in each round, so a datagram that is refused early can't pass for a fast
            // one.
            if (once() != SharedKeyUdpStreamer::RxResult::delivered)
            {
                state.SkipWithError("not delivered");
                break;
            }
        }
        state.counters["allocs_per_op"] =
            static_cast<double>(g_allocations - before) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    }
    g_logger.store(previous);
}

// args: crypto type (1 AES, 3 ChaCha20)
void Raw(benchmark::State& state)
{
    // Types 1 and 2 select AES-256-CBC, anything above selects ChaCha20. The registered arguments
    // are 1 and 3.
    const EVP_CIPHER* cipher = state.range(0) <= 2 ? EVP_aes_256_cbc() : EVP_chacha20();
    uint8_t key[32];
    RAND_bytes(key, sizeof(key));
    EVP_CIPHER_CTX* encryptor = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* decryptor = EVP_CIPHER_CTX_new();
    // Sets cipher and key once. The later init calls pass null for both, which keeps them and
    // changes only the IV, so the loop doesn't pay for key set-up.
    EVP_EncryptInit_ex(encryptor, cipher, nullptr, key, nullptr);
    EVP_DecryptInit_ex(decryptor, cipher, nullptr, key, nullptr);
    std::vector<uint8_t> plain(kSealedPlainBytes, 0x42);
    // The layout is 16 bytes of IV, then the ciphertext, then 32 spare bytes. CBC padding needs
    // some of the spare room: 187 bytes grow to 192.
    std::vector<uint8_t> sealed(16 + kSealedPlainBytes + 32);
    std::vector<uint8_t> opened(sealed.size());
    auto once = [&] {
        uint8_t* iv = sealed.data();
        RAND_bytes(iv, 16);
        EVP_EncryptInit_ex(encryptor, nullptr, nullptr, nullptr, iv);
        int written = 0;
        int tail = 0;
        EVP_EncryptUpdate(encryptor, sealed.data() + 16, &written, plain.data(), static_cast<int>(plain.size()));
        // Continues where the update stopped. With CBC, the update writes eleven whole blocks, 176
        // bytes, and this adds the padded last block of 16.
        EVP_EncryptFinal_ex(encryptor, sealed.data() + 16 + written, &tail);
        const int cipherLength = written + tail;
        EVP_DecryptInit_ex(decryptor, nullptr, nullptr, nullptr, sealed.data());
        int out = 0;
        int outTail = 0;
        EVP_DecryptUpdate(decryptor, opened.data(), &out, sealed.data() + 16, cipherLength);
        // Removes the padding: with CBC the update yields 176 bytes and this the remaining 11, so
        // the sum is 187 again.
        EVP_DecryptFinal_ex(decryptor, opened.data() + out, &outTail);
        return out + outTail;
    };
    for (int i = 0; i < 16; ++i)
    {
        once();
    }
    const uint64_t before = g_allocations;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(once());
    }
    state.counters["allocs_per_op"] =
        static_cast<double>(g_allocations - before) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    EVP_CIPHER_CTX_free(encryptor);
    EVP_CIPHER_CTX_free(decryptor);
}
} // namespace

BENCHMARK(Raw)->Arg(1)->Arg(3);
BENCHMARK(SealOpen)->Arg(1)->Arg(3);

int main(int argc, char** argv)
{
    // Before OpenSSL allocates anything, so its allocations are counted too.
    CRYPTO_set_mem_functions(countingMalloc, countingRealloc, countingFree);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
