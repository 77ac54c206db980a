// The side channel's receive checks on arbitrary bytes, in clear, with AES (random IVs and IV material)
// and with ChaCha20; each channel keeps its replay window across inputs. A delivered buffer must be
// exactly the plaintext after the header, opened here with a decryptor of our own.
#include "../tests/support/SharedKeyUdpStreamerTestAccess.h"
#include "net/IPacketReceiver.h"
#include "runtime/BufferPool.h"
#include "runtime/ILogger.h"
#include "security/KeyDerivation.h"
#include "security/Transformer.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {
// The streamers under test and the transformers built beside them both take their key from this
// text, so the two sides can open each other's datagrams.
const char* const kPassword = "00112233445566778899AABBCCDDEEFF";
// Set on every streamer; a built header carries either this value or the next one up, so both a
// matching and a foreign session are tried.
constexpr uint64_t kSession = 77;

class SilentLogger : public ILogger
{
public:
    void logv(Level, const char*, const char*, va_list) override
    {}
};

class CheckingReceiver : public IPacketReceiver
{
public:
    void onPacketReceiverConnected(uint64_t) override
    {}
    void onPacketReceiverConnectFailed(uint64_t) override
    {}
    void onPacketReceiverDisconnected(uint64_t) override
    {}
    void onPacketReceived(uint64_t, ReferencedBuffer* buffer) override
    {
        // The lengths are compared first, so memcmp runs only over equal sizes, and it is skipped
        // for an empty payload, where the vector may have no storage to point at.
        const bool same =
            buffer->data().length() == expected.size() &&
            (expected.empty() || std::memcmp(buffer->data().data(), expected.data(), expected.size()) == 0);
        const bool sourced = buffer->secondary().length() == 128;
        // Both comparisons are already held in bools, so the buffer must not be touched after this
        // release.
        buffer->__release_a_reference();
        // Only a delivery that takes place is judged. A datagram the streamer drops, for a
        // repeated counter or a foreign session, passes without complaint even though
        // expectDelivery is set.
        if (!expectDelivery || !same || !sourced)
        {
            std::abort();
        }
    }
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* data, size_t length) override
    {
        return pool.allocate(data, length);
    }

    BufferPool pool;
    std::vector<uint8_t> expected;
    bool expectDelivery = false;
};

struct Channel
{
    Channel(const char* password, uint16_t cryptoType, uint16_t bytesInIvField)
        : streamer("fuzz", &receiver, 0), encrypted(password[0] != '\0')
    {
        streamer.setStreamingPassword(password);
        streamer.setCryptoType(cryptoType);
        streamer.setBytesInIvField(bytesInIvField);
        streamer.setSessionId(kSession);
        if (!SharedKeyUdpStreamerTestAccess::setUpCrypto(streamer))
        {
            std::abort();
        }
        // An empty password marks the clear channel, whose encryptor and decryptor stay null, so
        // callers must look at encrypted before using either.
        if (!encrypted)
        {
            return;
        }
        std::unique_ptr<uint8_t[]> key;
        Crypto::aesKeyFromPasswordhexString(password, key);
        const auto algorithm = cryptoType <= 2 ? Crypto::Transformer::aAes256Cbc : Crypto::Transformer::aChaCha20;
        encryptor = Crypto::newEncryptor(algorithm, key.get(), 256);
        decryptor = Crypto::newDecryptor(algorithm, key.get(), 256);
        if (bytesInIvField >= 2)
        {
            // Both transformers get the same material, held by this Channel and declared ahead of
            // them, so it is freed after they are gone. With 64 bytes here, setIvPool is told 32.
            Crypto::createRandomBytesFromPassphrase(key.get(), 32, bytesInIvField, material, nullptr, nullptr);
            encryptor->setIvPool(material.get(), bytesInIvField / 2);
            decryptor->setIvPool(material.get(), bytesInIvField / 2);
        }
    }

    // Declared ahead of streamer, which is handed its address during construction and is destroyed
    // before it.
    CheckingReceiver receiver;
    SharedKeyUdpStreamer streamer;
    bool encrypted;
    std::unique_ptr<uint8_t[]> material;
    std::unique_ptr<Crypto::Transformer> encryptor;
    std::unique_ptr<Crypto::Transformer> decryptor;
};

Channel& channel(unsigned which)
{
    static SilentLogger logger;
    // Function statics are initialised in order on the first call, so the silent logger is in
    // place before the channels below are constructed.
    static bool quiet = (g_logger.store(&logger), true);
    (void)quiet;
    static Channel clear("", 0, 0);
    static Channel aes(kPassword, 1, 0);
    static Channel aesMaterial(kPassword, 2, 64);
    static Channel chacha(kPassword, 3, 0);
    Channel* channels[] = {&clear, &aes, &aesMaterial, &chacha};
    return *channels[which % 4];
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
    {
        return 0;
    }
    Channel& ch = channel(data[0]);
    const uint8_t mode = data[1];
    data += 2;
    size -= 2;

    // Odd modes make a genuine datagram of the rest (op, session, counter and payload taken from it), so the
    // checks past the decryption are reached; mode bit 1 then flips one bit of it.
    std::vector<uint8_t> datagram;
    if ((mode & 1) != 0 && size >= 6)
    {
        std::vector<uint8_t> plain(15);
        // Two input bytes keep the counter within 0 to 65535 (1 and 2 give 258), so later inputs
        // can easily repeat or undercut a counter the channel has already seen.
        const uint32_t counter = (uint32_t{data[2]} << 8) | data[3];
        SharedKeyUdpStreamer::writeHeader(plain.data(), data[0] % 4, (data[1] & 1) != 0 ? kSession : kSession + 1,
                                          counter);
        plain.insert(plain.end(), data + 6, data + size);
        if (!ch.encrypted)
        {
            // In clear the header is 11 bytes, not 15, so its last four are cut out and 15 + n
            // bytes become 11 + n.
            plain.erase(plain.begin() + 11, plain.begin() + 15);
            datagram = plain;
        }
        else
        {
            datagram.resize(plain.size() + Crypto::Transformer::kMaxOverhead);
            // The buffer is first sized for the worst case, then shrunk to the length transform
            // reports.
            datagram.resize(ch.encryptor->transform(plain.data(), plain.size(), 0, datagram.data()));
        }
        // The emptiness test also keeps the modulus below from being zero.
        if ((mode & 2) != 0 && !datagram.empty())
        {
            // Bytes 0 and 10 select bit 10 of a long enough datagram, which is mask 0x04 in byte
            // 1.
            const size_t bit = ((size_t{data[4]} << 8) | data[5]) % (datagram.size() * 8);
            datagram[bit / 8] ^= static_cast<uint8_t>(1U << (bit % 8));
        }
    }
    else
    {
        datagram.assign(data, data + size);
    }

    // What a delivery must hold: the plaintext after the header, opened independently.
    ch.receiver.expected.clear();
    // The channels outlive an input, so what the last one expected must be cleared before this one
    // is worked out.
    ch.receiver.expectDelivery = false;
    if (!ch.encrypted)
    {
        if (datagram.size() >= 11)
        {
            ch.receiver.expected.assign(datagram.begin() + 11, datagram.end());
            ch.receiver.expectDelivery = true;
        }
    }
    else if (datagram.size() >= 17)
    {
        std::vector<uint8_t> plain(datagram.size());
        const size_t opened = ch.decryptor->transform(datagram.data(), datagram.size(), 0, plain.data());
        // Fewer than 15 opened bytes cannot hold the header, so any delivery would then be an
        // error.
        if (opened >= 15)
        {
            ch.receiver.expected.assign(plain.begin() + 15, plain.begin() + static_cast<long>(opened));
            ch.receiver.expectDelivery = true;
        }
    }

    // Exactly sized, so a read past the end is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[datagram.size()]);
    if (!datagram.empty())
    {
        std::memcpy(exact.get(), datagram.data(), datagram.size());
    }
    sockaddr_storage source{};
    source.ss_family = AF_INET;
    SharedKeyUdpStreamerTestAccess::receive(ch.streamer, exact.get(), datagram.size(), source);
    return 0;
}
