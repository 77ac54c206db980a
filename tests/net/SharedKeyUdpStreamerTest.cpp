/*
 * Checks the streamer by calling its sealing and receiving steps directly through the test access,
 * by running it over loopback against a peer, and by taking its port or its peer away. Streamer
 * and peer are set from the same Crypto_ row, so either can open what the other seals. Tests about
 * intervals pass the source of a SteppedTick, so time moves only when they set it;
 * performHouseKeeping() or the streamer's own threads then act on it. patiently() waits for such
 * effects on other threads, and settle() gives an unwanted one time to show.
 */
#include "net/relay/SharedKeyUdpStreamer.h"
#include "NetTestSupport.h"
#include "support/CapturingLogger.h"
#include "support/Patience.h"
#include "support/PrivateNetwork.h"
#include "support/SharedKeyUdpStreamerTestAccess.h"
#include "support/SideChannelPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <dirent.h>
#include <netinet/in.h>
#include <thread>
#include <unistd.h>

namespace {
using Access = SharedKeyUdpStreamerTestAccess;
using Rx = SharedKeyUdpStreamer::RxResult;

const char* const kPassword = "00112233445566778899AABBCCDDEEFF0123456789abcdef";
// Eight different bytes, so a swapped or dropped byte in the header cannot go unnoticed. In the
// clear header they stand as 1 to 8, highest byte first.
constexpr uint64_t kSession = 0x0102030405060708ULL;
constexpr uint64_t kStartTick = 1000000;

// A clock the test steps by hand.
struct SteppedTick
{
    std::atomic<uint64_t> ms{kStartTick};
    SharedKeyUdpStreamer::TickSource source()
    {
        // Captures this, so the SteppedTick must live longer than the streamer it is given to; the
        // tests declare it before the streamer.
        return [this] { return ms.load(); };
    }
};

struct Crypto_
{
    const char* what;
    const char* password;
    uint16_t cryptoType;
    // In the encrypted modes, 0 puts a fresh 16-byte IV before each datagram; 64 puts a 2-byte
    // position in 32 bytes of shared IV material there instead.
    uint16_t bytesInIvField;
};

const Crypto_ kClear{"clear", "", 0, 0};
const Crypto_ kAes{"AES", kPassword, 1, 0};
const Crypto_ kAesMaterial{"AES with IV material", kPassword, 2, 64};
const Crypto_ kChaCha{"ChaCha20", kPassword, 3, 0};

// Takes the same fields as configure() does for the streamer. A field changed on one side alone
// would make the two ends refuse or misread each other's datagrams.
SideChannelPeer::Options peerOptions(const Crypto_& crypto)
{
    SideChannelPeer::Options options;
    options.password = crypto.password;
    options.cryptoType = crypto.cryptoType;
    options.bytesInIvField = crypto.bytesInIvField;
    options.sessionId = kSession;
    return options;
}

void configure(SharedKeyUdpStreamer& streamer, const Crypto_& crypto)
{
    streamer.setStreamingPassword(crypto.password);
    streamer.setCryptoType(crypto.cryptoType);
    streamer.setBytesInIvField(crypto.bytesInIvField);
    streamer.setSessionId(kSession);
}

sockaddr_storage loopbackSource(uint16_t port)
{
    // Zeroed in full, so the bytes behind the IPv4 address are defined and ReceiveChecks can
    // compare the whole struct with memcmp.
    sockaddr_storage source{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(source);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return source;
}

std::vector<uint8_t> bytesOf(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> sealed(SharedKeyUdpStreamer& streamer, const std::vector<uint8_t>& payload,
                            const uint8_t* header = nullptr)
{
    std::vector<uint8_t> out(payload.size() + 64);
    out.resize(Access::seal(streamer, payload.data(), payload.size(), header, out.data(), out.size()));
    return out;
}

size_t countDirectoryEntries(const char* directory)
{
    size_t n = 0;
    if (DIR* dir = ::opendir(directory))
    {
        while (const dirent* entry = ::readdir(dir))
        {
            n += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(dir);
    }
    return n;
}

// A buffer of the test's own holding the bytes.
ReferencedBuffer* bufferOf(BufferPool& pool, const std::vector<uint8_t>& bytes)
{
    // The caller gets a reference and has to release it. Since the pool belongs to the test, its
    // freeCount() later shows whether the streamer let go of the buffer as well.
    return pool.allocate(bytes.data(), bytes.size());
}

// Waits a little to show that something does not happen.
void settle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
}
} // namespace

TEST(SharedKeyUdpStreamer, SealingOpenedByThePeer)
{
    RecordingReceiver receiver;
    const std::vector<uint8_t> payload = bytesOf("relay message bytes");

    {
        SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
        configure(streamer, kClear);
        ASSERT_TRUE(Access::setUpCrypto(streamer));
        const std::vector<uint8_t> datagram = sealed(streamer, payload);
        // Byte 0 is the version, bytes 1 and 2 are op 0, and the session fills bytes 3 to 10.
        // There is no counter in clear, so the counter checks in the loop below would have nothing
        // to look at.
        const std::vector<uint8_t> header = {1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_EQ(datagram.size(), 11 + payload.size());
        EXPECT_TRUE(std::equal(header.begin(), header.end(), datagram.begin()));
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), datagram.begin() + 11));
    }

    for (const Crypto_& crypto : {kAes, kChaCha, kAesMaterial})
    {
        SCOPED_TRACE(crypto.what);
        SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
        configure(streamer, crypto);
        // The last counter used, not the next one: the two datagrams sealed below carry 42 and 43.
        streamer.setLastCounter(41);
        ASSERT_TRUE(Access::setUpCrypto(streamer));
        SideChannelPeer peer(peerOptions(crypto));
        ASSERT_TRUE(peer.start());

        const std::vector<uint8_t> first = sealed(streamer, payload);
        const std::vector<uint8_t> second = sealed(streamer, payload);
        ASSERT_FALSE(first.empty());
        if (crypto.bytesInIvField == 0)
        {
            // A fresh 16-byte IV leads each datagram.
            EXPECT_FALSE(std::equal(first.begin(), first.begin() + 16, second.begin()));
            // The header before sealing is 15 bytes, the 11 of clear and a 4-byte counter, so 19
            // payload bytes make 34. ChaCha20 keeps that length, 16 + 34 = 50; AES fills it up to
            // blocks of 16, so 34 becomes 48 and the datagram 64.
            EXPECT_EQ(first.size(), crypto.cryptoType == 3 ? 16 + 15 + payload.size() : 16 + 48u);
        }
        else
        {
            // A position below the material's 32 bytes.
            EXPECT_LT((first[0] << 8) | first[1], 32);
            EXPECT_LT((second[0] << 8) | second[1], 32);
            EXPECT_EQ(first.size(), 2 + 48u);
        }
        SideChannelPeer::Datagram opened;
        ASSERT_TRUE(peer.open(first.data(), first.size(), opened));
        EXPECT_EQ(opened.version, 1);
        EXPECT_EQ(opened.op, 0);
        EXPECT_EQ(opened.session, kSession);
        EXPECT_EQ(opened.counter, 42u);
        EXPECT_EQ(opened.payload, payload);
        ASSERT_TRUE(peer.open(second.data(), second.size(), opened));
        EXPECT_EQ(opened.counter, 43u);
        EXPECT_EQ(opened.payload, payload);
    }

    // The counter skips 0 when it wraps.
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
    configure(streamer, kAes);
    // One more than the highest 32-bit value would be 0, which the receiving side refuses as
    // replayed (see ReplayWindowRows), so the next one must be 1.
    streamer.setLastCounter(4294967295U);
    ASSERT_TRUE(Access::setUpCrypto(streamer));
    SideChannelPeer peer(peerOptions(kAes));
    ASSERT_TRUE(peer.start());
    const std::vector<uint8_t> wrapped = sealed(streamer, payload);
    SideChannelPeer::Datagram opened;
    ASSERT_TRUE(peer.open(wrapped.data(), wrapped.size(), opened));
    EXPECT_EQ(opened.counter, 1u);
}

// Each refusal must leave nothing behind: the counts of descriptors and threads are taken before
// the streamer is built and must be the same after start() failed, while the streamer still
// exists.
TEST(SharedKeyUdpStreamer, StartRefusals)
{
    struct Row
    {
        const char* what;
        std::string password;
        uint16_t cryptoType;
        uint16_t bytesInIvField;
        const char* line;
    };
    // 514 letters a are valid hex of even length, so only the length can refuse them. Type 4 is
    // refused for its IV material, 0 and 5 for the number itself. An IV field of 30 goes with 15
    // bytes, one short of the 16-byte IV.
    const std::vector<Row> rows = {
        {"not hex", "00112233zz", 1, 0, "crypto password invalid"},
        {"514 characters", std::string(514, 'a'), 1, 0, "crypto password invalid"},
        {"crypto type 0", kPassword, 0, 0, "crypto type invalid"},
        {"crypto type 5", kPassword, 5, 0, "crypto type invalid"},
        {"ChaCha20 with IV material", kPassword, 3, 64, "crypto type invalid"},
        {"ChaCha20 (4) with IV material", kPassword, 4, 2, "crypto type invalid"},
        {"IV material shorter than an IV", kPassword, 1, 30, "IV material invalid"},
    };
    RecordingReceiver receiver;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        CapturedLog log;
        const size_t descriptors = countDirectoryEntries("/proc/self/fd");
        const size_t threads = countDirectoryEntries("/proc/self/task");
        SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
        streamer.setStreamingPassword(row.password.c_str());
        streamer.setCryptoType(row.cryptoType);
        streamer.setBytesInIvField(row.bytesInIvField);
        streamer.setServerAddress("127.0.0.1");
        streamer.setServerPort(9);
        EXPECT_FALSE(streamer.start());
        EXPECT_TRUE(log.contains(std::string("exception encountered in start() [") + row.line + "]", ILogger::lFatal));
        EXPECT_EQ(countDirectoryEntries("/proc/self/fd"), descriptors);
        EXPECT_EQ(countDirectoryEntries("/proc/self/task"), threads);
        EXPECT_TRUE(streamer.isQueueEmpty());
    }
    EXPECT_EQ(receiver.connectFailed + receiver.connected + receiver.disconnected, 0);

    // A destination that is no address.
    CapturedLog log;
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
    streamer.setServerAddress("not an address");
    streamer.setServerPort(9);
    EXPECT_FALSE(streamer.start());
    EXPECT_TRUE(log.contains("exception encountered in start() [invalid target ip address]"));
}

// Hands datagrams straight to the receive step, so the streamer is never started and each outcome
// comes back as a return value.
TEST(SharedKeyUdpStreamer, ReceiveChecks)
{
    CapturedLog log;
    RecordingReceiver receiver;
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 7);
    configure(streamer, kAes);
    ASSERT_TRUE(Access::setUpCrypto(streamer));
    SideChannelPeer peer(peerOptions(kAes));
    ASSERT_TRUE(peer.start());
    const sockaddr_storage source = loopbackSource(4321);
    // Raised for each sealed datagram, so that none is refused as replayed when another check is
    // meant.
    uint32_t counter = 100;
    auto receive = [&](const std::vector<uint8_t>& bytes) {
        return Access::receive(streamer, bytes.data(), bytes.size(), source);
    };
    const std::vector<uint8_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};

    // 16 bytes hold an IV and nothing behind it. The 48 below pass the length check, an IV and two
    // blocks, so there it is the decryption that fails.
    EXPECT_EQ(receive(std::vector<uint8_t>(16, 0x33)), Rx::tooShort);
    EXPECT_TRUE(log.contains("bytesRead=16 but not sufficient", ILogger::lError));
    EXPECT_EQ(receive(std::vector<uint8_t>(48, 0x33)), Rx::decryptionFailed);
    EXPECT_TRUE(log.contains("decryption failure", ILogger::lError));
    // An empty data datagram is valid and confirms the path.
    EXPECT_EQ(receive(peer.seal(1, 0, kSession, ++counter, {})), Rx::delivered);
    // The first valid datagram confirms the path, and the count is still 1 after the later
    // deliveries: the receiver hears of the connection once, not per datagram.
    EXPECT_EQ(receiver.connected, 1);

    EXPECT_EQ(receive(peer.seal(2, 0, kSession, ++counter, eight)), Rx::badVersion);
    EXPECT_TRUE(log.contains("but unsupported version 2", ILogger::lError));
    EXPECT_EQ(receive(peer.seal(1, 0, kSession + 1, ++counter, eight)), Rx::wrongSession);
    EXPECT_TRUE(log.contains("received session 72623859790382857 does not match active session 72623859790382856"));
    // Op 1 is the keepalive that the streamer itself sends, and op 2 its echo from the peer, so an
    // op 1 coming in is refused.
    EXPECT_EQ(receive(peer.seal(1, 1, kSession, ++counter, eight)), Rx::invalidOp);
    EXPECT_TRUE(log.contains("invalid op 1 from session=72623859790382856", ILogger::lError));

    log.clear();
    EXPECT_EQ(receive(peer.seal(1, 2, kSession, ++counter, eight)), Rx::echo);
    EXPECT_TRUE(log.contains("udp keepalive roundtrip = ", ILogger::lDebug));
    log.clear();
    // An echo needs 8 payload bytes, the size the keepalives carry; with 7 it is ignored without a
    // log line.
    EXPECT_EQ(receive(peer.seal(1, 2, kSession, ++counter, {1, 2, 3, 4, 5, 6, 7})), Rx::echoIgnored);
    EXPECT_TRUE(log.lines().empty());

    const std::vector<uint8_t> message = bytesOf("0123456789 a relay message");
    const size_t before = receiver.count();
    EXPECT_EQ(receive(peer.seal(1, 0, kSession, ++counter, message)), Rx::delivered);
    ASSERT_EQ(receiver.count(), before + 1);
    const RecordingReceiver::Datagram delivered = receiver.datagrams().back();
    EXPECT_EQ(delivered.bytes, std::string(message.begin(), message.end()));
    // 128 is the size of sockaddr_storage: the receiver gets the whole struct, not just the 16
    // bytes of an IPv4 address.
    ASSERT_EQ(delivered.source.size(), 128u);
    EXPECT_EQ(std::memcmp(delivered.source.data(), &source, 128), 0);
    EXPECT_EQ(receiver.lastContext, 7u);

    receiver.refuseNext = true;
    EXPECT_EQ(receive(peer.seal(1, 0, kSession, ++counter, message)), Rx::refusedByReceiver);
    EXPECT_EQ(receiver.count(), before + 1);
    EXPECT_EQ(receiver.connected, 1);

    // In clear the header is 11 bytes.
    SharedKeyUdpStreamer clear("SKUS:", &receiver, 0);
    configure(clear, kClear);
    ASSERT_TRUE(Access::setUpCrypto(clear));
    SideChannelPeer clearPeer(peerOptions(kClear));
    ASSERT_TRUE(clearPeer.start());
    const std::vector<uint8_t> ten(10, 1);
    EXPECT_EQ(Access::receive(clear, ten.data(), ten.size(), source), Rx::tooShort);
    EXPECT_TRUE(log.contains("bytesRead=10 but not sufficient"));
    // The counter given here does not travel: the datagram is 11 header bytes and 26 message
    // bytes, 37 in all, so the streamer has nothing to tell a copy by.
    const std::vector<uint8_t> plain = clearPeer.seal(1, 0, kSession, 0, message);
    EXPECT_EQ(plain.size(), 11 + message.size());
    EXPECT_EQ(Access::receive(clear, plain.data(), plain.size(), source), Rx::delivered);
    // Without counters a copy is accepted again.
    EXPECT_EQ(Access::receive(clear, plain.data(), plain.size(), source), Rx::delivered);
}

// Seals each row's counters in order and checks the verdict on each. A counter is judged by its
// distance from the highest one taken so far, in 32-bit arithmetic that wraps; kMaxCounterStep
// limits how far ahead it may be, kReplayWindowSize how far behind.
TEST(SharedKeyUdpStreamer, ReplayWindowRows)
{
    constexpr uint32_t kStep = SharedKeyUdpStreamer::kMaxCounterStep;
    constexpr uint32_t kWindow = SharedKeyUdpStreamer::kReplayWindowSize;
    struct Step
    {
        uint32_t counter;
        Rx expected;
        uint64_t session = kSession;
    };
    struct Row
    {
        const char* what;
        std::vector<Step> steps;
    };
    // 1 to 10 and then 41 to 45: the 30 lost between them must not cost any that follow.
    std::vector<Step> upTo10Then41On;
    for (uint32_t c = 1; c <= 10; ++c)
    {
        upTo10Then41On.push_back({c, Rx::delivered});
    }
    for (uint32_t c = 41; c <= 45; ++c)
    {
        upTo10Then41On.push_back({c, Rx::delivered});
    }
    // With 3 the highest, 3 + kStep is taken and 4 + kStep is not, until 4 has moved the window by
    // one. With 5000 the highest, kWindow - 1 below is still new and kWindow below is old. From
    // 4294967290 it is 6 steps to 0, so kStep - 6 lies exactly kStep ahead. A distance of
    // 0x7FFFFFFF still counts as ahead, 0x80000000 as behind.
    const std::vector<Row> rows = {
        {"a repeat", {{3, Rx::delivered}, {3, Rx::replayed}}},
        {"first counter far ahead", {{30, Rx::delivered}}},
        {"a jump of 25", {{3, Rx::delivered}, {28, Rx::delivered}}},
        {"a jump of the whole step, then the counters it passed",
         {{3, Rx::delivered}, {3 + kStep, Rx::delivered}, {4, Rx::delivered}, {3, Rx::replayed}}},
        {"a jump beyond the step moves nothing",
         {{3, Rx::delivered}, {4 + kStep, Rx::tooEarly}, {4, Rx::delivered}, {4 + kStep, Rx::delivered}}},
        {"a counter raised by 2^30 (one flipped bit) moves nothing",
         {{1000, Rx::delivered}, {1000 + (1U << 30), Rx::tooEarly}, {1001, Rx::delivered}}},
        {"just under half the space ahead", {{100, Rx::delivered}, {100 + 0x7FFFFFFFU, Rx::tooEarly}}},
        {"reordered", {{10, Rx::delivered}, {5, Rx::delivered}, {5, Rx::replayed}, {10, Rx::replayed}}},
        {"the window's last counter below the highest", {{5000, Rx::delivered}, {5000 - (kWindow - 1), Rx::delivered}}},
        {"a window's size below the highest", {{5000, Rx::delivered}, {5000 - kWindow, Rx::replayed}}},
        {"a gap of 30", upTo10Then41On},
        {"wrap skips 0", {{4294967295U, Rx::delivered}, {1, Rx::delivered}, {4294967295U, Rx::replayed}}},
        {"a step across the wrap", {{4294967290U, Rx::delivered}, {kStep - 6, Rx::delivered}}},
        {"another session moves nothing", {{50, Rx::wrongSession, kSession + 1}, {50, Rx::delivered}}},
        {"counter 0", {{0, Rx::replayed}}},
        {"half the space ahead counts as old", {{100, Rx::delivered}, {100 + 0x80000000U, Rx::replayed}}},
    };
    CapturedLog log;
    RecordingReceiver receiver;
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
    configure(streamer, kAes);
    ASSERT_TRUE(Access::setUpCrypto(streamer));
    SideChannelPeer peer(peerOptions(kAes));
    ASSERT_TRUE(peer.start());
    const sockaddr_storage source = loopbackSource(1);
    uint64_t tooEarly = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        // The rows share one streamer; without the reset the last row's highest counter would
        // judge the first of the next. After it the first counter sets the window, be it 30 or
        // 5000.
        Access::resetReplayWindow(streamer);
        for (const Step& step : row.steps)
        {
            SCOPED_TRACE(step.counter);
            log.clear();
            const std::vector<uint8_t> bytes = peer.seal(1, 0, step.session, step.counter, {0xAA});
            EXPECT_EQ(Access::receive(streamer, bytes.data(), bytes.size(), source), step.expected);
            if (step.expected == Rx::replayed)
            {
                EXPECT_TRUE(log.contains("but duplicate/replayed packet", ILogger::lError));
            }
            if (step.expected == Rx::tooEarly)
            {
                ++tooEarly;
                EXPECT_TRUE(log.contains("but packet too early or spoofed", ILogger::lError));
            }
        }
    }
    EXPECT_EQ(streamer.tooEarlyDrops(), tooEarly);
}

// Without an integrity check any bit of a genuine datagram may be flipped on the way. Whatever the forged
// copy does, it costs at most itself: of the genuine datagrams after it, at most the one whose counter it
// took is lost (none when the copy was dropped, which leaves the one it copied to be delivered).
TEST(SharedKeyUdpStreamer, EveryBitFlipped)
{
    CapturedLog log;
    for (const Crypto_& crypto : {kClear, kAes, kAesMaterial, kChaCha})
    {
        SCOPED_TRACE(crypto.what);
        RecordingReceiver receiver;
        SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
        configure(streamer, crypto);
        ASSERT_TRUE(Access::setUpCrypto(streamer));
        SideChannelPeer peer(peerOptions(crypto));
        ASSERT_TRUE(peer.start());
        const std::vector<uint8_t> payload = bytesOf("a payload of some forty bytes, or so...");
        const std::vector<uint8_t> before = peer.seal(1, 0, kSession, 999, bytesOf("before"));
        // The window stands at 999 when the copy of 1000 arrives. Flipping bit 0, 1, 2 or 4 of
        // 1000 gives 1001, 1002, 1004 or 1016, which are among the later ones sealed below, so a
        // counter taken by the copy shows up as a lost datagram.
        const std::vector<uint8_t> genuine = peer.seal(1, 0, kSession, 1000, payload);
        std::vector<std::vector<uint8_t>> after;
        for (uint32_t counter = 1001; counter <= 1016; ++counter)
        {
            after.push_back(peer.seal(1, 0, kSession, counter, bytesOf("after")));
        }
        const sockaddr_storage source = loopbackSource(1);
        auto receive = [&](const std::vector<uint8_t>& bytes) {
            // Exactly sized, so a read past the end is caught.
            std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
            std::memcpy(copy.get(), bytes.data(), bytes.size());
            return Access::receive(streamer, copy.get(), bytes.size(), source);
        };
        size_t copiesDropped = 0;
        for (size_t bit = 0; bit < genuine.size() * 8; ++bit)
        {
            SCOPED_TRACE(bit);
            // Puts each flip on the same footing: a fresh window with only 999 in it, whatever the
            // last copy did.
            Access::resetReplayWindow(streamer);
            receiver.refuseNext = false;
            ASSERT_EQ(receive(before), Rx::delivered);
            std::vector<uint8_t> forged = genuine;
            // Walks through the datagram bit by bit from its first byte: bit 13, for one, is mask
            // 0x20 in byte 1.
            forged[bit / 8] ^= static_cast<uint8_t>(1U << (bit % 8));
            const size_t deliveredBefore = receiver.count();
            const Rx result = receive(forged);
            const bool copyDelivered = result == Rx::delivered;
            if (copyDelivered)
            {
                ASSERT_EQ(receiver.count(), deliveredBefore + 1);
            }
            else
            {
                ++copiesDropped;
                // Sent only after a dropped copy: one that was delivered may have taken counter
                // 1000 itself, and the genuine one would then be a replay.
                ASSERT_EQ(receive(genuine), Rx::delivered);
                EXPECT_EQ(receiver.last().bytes, std::string(payload.begin(), payload.end()));
            }
            size_t lost = 0;
            for (const std::vector<uint8_t>& later : after)
            {
                lost += receive(later) == Rx::delivered ? 0 : 1;
            }
            // A copy that passed as 1001 makes the genuine 1001 a replay, one loss; 1002 and the
            // rest are still new and arrive.
            ASSERT_LE(lost, copyDelivered ? 1u : 0u);
        }
        EXPECT_GT(copiesDropped, 0u);
        // Where a flipped bit lands in the counter as it is (a random IV, or ChaCha20), some copies
        // raised it too far and were counted.
        if (crypto.cryptoType != 0 && crypto.bytesInIvField == 0)
        {
            EXPECT_GT(streamer.tooEarlyDrops(), 0u);
        }
    }
}

TEST(SharedKeyUdpStreamer, KeepalivesConfirmationAndDataBothWays)
{
    SteppedTick tick;
    RecordingReceiver receiver;
    SideChannelPeer peer(peerOptions(kAes));
    ASSERT_TRUE(peer.start());
    // The peer is started first, since the streamer needs its port, and the streamer is declared
    // last, so it is destroyed before the receiver, the peer and the clock that it uses.
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0, tick.source());
    configure(streamer, kAes);
    streamer.setLastCounter(41);
    streamer.setServerAddress("127.0.0.1");
    streamer.setServerPort(peer.port());
    streamer.setKeepaliveIntervalSecs(5);
    ASSERT_TRUE(streamer.start());

    ASSERT_TRUE(peer.waitFor(5, 1));
    std::vector<uint32_t> counters;
    for (const SideChannelPeer::Datagram& datagram : peer.received())
    {
        ASSERT_TRUE(datagram.opened);
        EXPECT_EQ(datagram.session, kSession);
        EXPECT_EQ(datagram.payload.size(), 8u);
        counters.push_back(datagram.counter);
    }
    // From 41 the running streamer goes on in steps of two, 42 to 50 for the keepalives and 52 for
    // the data below, unlike the direct sealing above, which gave 42 and 43.
    EXPECT_EQ(counters, (std::vector<uint32_t>{42, 44, 46, 48, 50}));
    ASSERT_TRUE(patiently([&] { return receiver.connected == 1; }));
    settle();
    EXPECT_EQ(receiver.connected, 1);

    BufferPool pool;
    ReferencedBuffer* message = bufferOf(pool, bytesOf("outbound relay message"));
    streamer.enqueue(message);
    // The test can let go at once, because the queue holds a reference of its own.
    message->__release_a_reference();
    ASSERT_TRUE(peer.waitFor(1, 0));
    const SideChannelPeer::Datagram data = peer.received().back();
    EXPECT_EQ(data.counter, 52u);
    EXPECT_EQ(data.payload, bytesOf("outbound relay message"));

    // Inbound data, also past a gap of 30 counters.
    peer.setCounter(500);
    ASSERT_TRUE(peer.send(0, kSession, peer.nextCounter(), bytesOf("first")));
    ASSERT_TRUE(peer.send(0, kSession, peer.nextCounter() + 30, bytesOf("after a gap")));
    ASSERT_TRUE(patiently([&] { return receiver.count() == 2; }));
    EXPECT_EQ(receiver.datagrams()[0].bytes, "first");
    EXPECT_EQ(receiver.datagrams()[1].bytes, "after a gap");
    EXPECT_EQ(receiver.datagrams()[1].source.size(), 128u);
    EXPECT_EQ(receiver.connected, 1);

    streamer.stop();
    EXPECT_GE(receiver.disconnected, 1);
    EXPECT_TRUE(streamer.isQueueEmpty());
}

TEST(SharedKeyUdpStreamer, HousekeepingKeepaliveTiming)
{
    CapturedLog log;
    SteppedTick tick;
    RecordingReceiver receiver;
    SideChannelPeer peer(peerOptions(kAes));
    ASSERT_TRUE(peer.start());
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0, tick.source());
    configure(streamer, kAes);
    streamer.setServerAddress("127.0.0.1");
    streamer.setServerPort(peer.port());
    streamer.setKeepaliveIntervalSecs(5);
    ASSERT_TRUE(streamer.start());
    ASSERT_TRUE(peer.waitFor(5, 1));
    ASSERT_TRUE(patiently([&] { return receiver.connected == 1; }));
    // All five echoes are in before the clock moves.
    ASSERT_TRUE(patiently([&] { return log.count("udp keepalive roundtrip") == 5; }));

    // The echoes were taken in at kStartTick, so 4999 is one short of the 5-second interval and
    // 5000 meets it. An echo that arrived after this line would be stamped later and shift both
    // limits.
    tick.ms = kStartTick + 4999;
    streamer.performHouseKeeping();
    settle();
    EXPECT_EQ(peer.count(1), 5u);
    tick.ms = kStartTick + 5000;
    streamer.performHouseKeeping();
    ASSERT_TRUE(peer.waitFor(6, 1));
    ASSERT_TRUE(patiently([&] { return log.count("udp keepalive roundtrip") == 6; }));

    // Silent peer, but data arrives at +8000: the next keepalive is due at +13000, not at +10000.
    peer.setEchoing(false);
    // Set before the send; in the other order the data could still be stamped +5000 and make the
    // keepalive due at +10000.
    tick.ms = kStartTick + 8000;
    ASSERT_TRUE(peer.send(0, kSession, peer.nextCounter(), bytesOf("data")));
    ASSERT_TRUE(patiently([&] { return receiver.count() == 1; }));
    tick.ms = kStartTick + 12999;
    streamer.performHouseKeeping();
    settle();
    EXPECT_EQ(peer.count(1), 6u);
    tick.ms = kStartTick + 13000;
    streamer.performHouseKeeping();
    ASSERT_TRUE(peer.waitFor(7, 1));
    EXPECT_EQ(receiver.disconnected, 0);
    streamer.stop();
}

TEST(SharedKeyUdpStreamer, DeadPathSetsUpAgain)
{
    CapturedLog log;
    SteppedTick tick;
    RecordingReceiver receiver;
    SideChannelPeer peer(peerOptions(kAes));
    ASSERT_TRUE(peer.start());
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0, tick.source());
    configure(streamer, kAes);
    streamer.setServerAddress("127.0.0.1");
    streamer.setServerPort(peer.port());
    streamer.setKeepaliveIntervalSecs(5);
    ASSERT_TRUE(streamer.start());
    ASSERT_TRUE(peer.waitFor(5, 1));
    ASSERT_TRUE(patiently([&] { return receiver.connected == 1; }));
    ASSERT_TRUE(patiently([&] { return log.count("udp keepalive roundtrip") == 5; }));
    // No echo may come from here on: a keepalive sent at +14999 would otherwise be answered, and
    // the answer would count as a sign of life.
    peer.setEchoing(false);
    const uint16_t firstPort = peer.received().front().sourcePort;
    peer.clear();

    // 15 seconds without a datagram from the peer, three times the interval set above, end the
    // path, so 14999 must still keep it and 15000 must not.
    tick.ms = kStartTick + 15000 - 1;
    streamer.performHouseKeeping();
    settle();
    EXPECT_EQ(receiver.disconnected, 0);

    peer.setEchoing(true);
    tick.ms = kStartTick + 15000;
    streamer.performHouseKeeping();
    ASSERT_TRUE(patiently([&] { return receiver.disconnected == 1; }));
    // Five keepalives from a new socket; their echoes confirm the path again.
    ASSERT_TRUE(patiently([&] {
        size_t fromNewSocket = 0;
        for (const SideChannelPeer::Datagram& datagram : peer.received())
        {
            // A keepalive of the old socket may still be among those received, so the source port
            // decides which ones count.
            fromNewSocket += datagram.op == 1 && datagram.sourcePort != firstPort ? 1 : 0;
        }
        return fromNewSocket == 5;
    }));
    ASSERT_TRUE(patiently([&] { return receiver.connected == 2; }));
    EXPECT_EQ(log.count("trying connection"), 2u);
    streamer.stop();
}

// A server whose counter moved on beyond the step while nothing came through (a long loss) is heard as
// too early until the path is found dead; the new set-up then starts the window afresh.
TEST(SharedKeyUdpStreamer, CountersPastTheStepAreTakenUpAfterTheDeadPath)
{
    CapturedLog log;
    SteppedTick tick;
    RecordingReceiver receiver;
    SideChannelPeer peer(peerOptions(kAes));
    ASSERT_TRUE(peer.start());
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0, tick.source());
    configure(streamer, kAes);
    streamer.setServerAddress("127.0.0.1");
    streamer.setServerPort(peer.port());
    streamer.setKeepaliveIntervalSecs(5);
    ASSERT_TRUE(streamer.start());
    ASSERT_TRUE(patiently([&] { return receiver.connected == 1; }));
    ASSERT_TRUE(patiently([&] { return log.count("udp keepalive roundtrip") == 5; }));

    // Moves the peer more than one step beyond the highest counter the streamer heard in the
    // echoes, so its next datagram lies too far ahead.
    peer.setCounter(peer.nextCounter() + SharedKeyUdpStreamer::kMaxCounterStep + 100);
    ASSERT_TRUE(peer.send(0, kSession, peer.nextCounter(), bytesOf("after a long loss")));
    ASSERT_TRUE(patiently([&] { return streamer.tooEarlyDrops() == 1; }));
    // The drop is counted before it is logged.
    EXPECT_TRUE(patiently([&] { return log.contains("but packet too early or spoofed", ILogger::lError); }));
    EXPECT_EQ(receiver.count(), 0u);

    tick.ms = kStartTick + 15000;
    streamer.performHouseKeeping();
    ASSERT_TRUE(patiently([&] { return receiver.disconnected == 1; }));
    // The echoes of the new socket's keepalives carry the server's present counters.
    ASSERT_TRUE(patiently([&] { return receiver.connected == 2; }));
    // This counter lies past the one refused before. The new set-up cleared the window and the
    // echoes filled it with present counters, so it is now an ordinary next one.
    ASSERT_TRUE(peer.send(0, kSession, peer.nextCounter(), bytesOf("taken up again")));
    ASSERT_TRUE(patiently([&] { return receiver.count() == 1; }));
    EXPECT_EQ(receiver.datagrams().back().bytes, "taken up again");
    EXPECT_EQ(streamer.tooEarlyDrops(), 1u);
    streamer.stop();
}

// A streamer given no local port gets one of its own, never one a reusing socket holds. With every port
// held, the set-up fails until one comes free; with every port in use, stop still returns.
TEST(SharedKeyUdpStreamer, WithoutALocalPortItSharesNoneInPrivateNetwork)
{
    RUN_IN_PRIVATE_NETWORK([]() {
        RecordingReceiver receiver;
        SideChannelPeer peer(peerOptions(kAes));
        CHILD_CHECK(1, peer.start());
        HeldPortStretch held;
        CHILD_CHECK(2, held.hold(40000, 40004));
        SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
        configure(streamer, kAes);
        streamer.setServerAddress("127.0.0.1");
        streamer.setServerPort(peer.port());
        CHILD_CHECK(3, streamer.start());
        // With no port free the set-up must fail; a streamer that shared one of the held ports
        // would connect instead.
        CHILD_CHECK(4, patiently([&] { return receiver.connectFailed >= 1; }));
        CHILD_CHECK(5, receiver.connected == 0);

        held.release(40002);
        CHILD_CHECK(6, patiently([&] { return receiver.connected == 1; }));
        // 40002 is the only port given back, so it must be the one the keepalives come from.
        CHILD_CHECK(7, peer.received().back().sourcePort == 40002);
        // No temporary socket can be given a port for the kill datagram either; stop still returns. Should it
        // not, a datagram from outside to the wake-up socket (the stretch's last port) lets it.
        CHILD_CHECK(8, returnsUnaided([&] { streamer.stop(); }, [] { sendFromPort(39001, 40004, "wake"); }));
        return 0;
    });
}

TEST(SharedKeyUdpStreamer, ErrorReportsAndEmptyDatagramsCostOneRead)
{
    CapturedLog log;
    SteppedTick tick;
    RecordingReceiver receiver;
    SideChannelPeer closed(peerOptions(kAes));
    ASSERT_TRUE(closed.start());
    const int port = closed.port();
    closed.close();

    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0, tick.source());
    configure(streamer, kAes);
    streamer.setServerAddress("127.0.0.1");
    streamer.setServerPort(port);
    streamer.setKeepaliveIntervalSecs(5);
    ASSERT_TRUE(streamer.start());
    // Every keepalive into the closed port comes back as an error report.
    ASSERT_TRUE(patiently([&] {
        // Each round makes one more keepalive due, and the 20 ms let its error report come back.
        // Two skipped reports show that reading goes on after the first.
        tick.ms += 5000;
        streamer.performHouseKeeping();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return log.count("error report of an earlier datagram skipped") >= 2;
    }));
    settle();
    EXPECT_EQ(receiver.connected, 0);
    EXPECT_EQ(receiver.disconnected, 0);
    // An error report must not be taken for a dead path, which would show as a second attempt.
    EXPECT_EQ(log.count("trying connection"), 1u);
    streamer.stop();
    EXPECT_GE(receiver.disconnected, 1);

    // An empty datagram from the peer: nothing happens, the next datagram is read.
    RecordingReceiver second;
    SideChannelPeer peer(peerOptions(kAes));
    ASSERT_TRUE(peer.start());
    peer.setEchoing(false);
    SharedKeyUdpStreamer other("SKUS:", &second, 0, tick.source());
    configure(other, kAes);
    other.setServerAddress("127.0.0.1");
    other.setServerPort(peer.port());
    log.clear();
    ASSERT_TRUE(other.start());
    ASSERT_TRUE(peer.waitFor(5, 1));
    ASSERT_TRUE(peer.sendRaw({}));
    // With echoing off, only the empty datagram and this one come in, so its arrival shows that
    // the empty one was passed over.
    ASSERT_TRUE(peer.send(0, kSession, 7, bytesOf("after empty")));
    ASSERT_TRUE(patiently([&] { return second.count() == 1; }));
    EXPECT_EQ(second.disconnected, 0);
    EXPECT_EQ(log.count("trying connection"), 1u);
    other.stop();
}

// A server on IPv6 loopback, where a datagram may be 20 bytes longer than the largest UDP payload over
// IPv4: datagrams up to the largest arrive whole, a longer one is dropped and counted, the next one arrives.
TEST(SharedKeyUdpStreamer, LongDatagramsWholeOrDroppedAndCounted)
{
    const int server = ::socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_in6 bound{};
    bound.sin6_family = AF_INET6;
    bound.sin6_addr = in6addr_loopback;
    socklen_t boundLength = sizeof(bound);
    ASSERT_EQ(0, ::bind(server, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)));
    ASSERT_EQ(0, ::getsockname(server, reinterpret_cast<sockaddr*>(&bound), &boundLength));
    const timeval wait{kPatienceMs / 1000, 0};
    ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));

    RecordingReceiver receiver;
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0);
    configure(streamer, kClear);
    streamer.setServerAddress("::1");
    streamer.setServerPort(ntohs(bound.sin6_port));
    ASSERT_TRUE(streamer.start());
    // A keepalive tells where the streamer is.
    sockaddr_in6 client{};
    socklen_t clientLength = sizeof(client);
    uint8_t scratch[64];
    ASSERT_GT(::recvfrom(server, scratch, sizeof(scratch), 0, reinterpret_cast<sockaddr*>(&client), &clientLength), 0);

    auto datagram = [](size_t payloadBytes, char fill) {
        // The clear layout built by hand: the zeros left at bytes 1 and 2 are op 0. The session
        // goes in highest byte first: i = 0 shifts by 56 and puts 0x01 at byte 3, i = 7 puts 0x08
        // at byte 10.
        std::string bytes(SharedKeyUdpStreamer::kClearHeaderBytes, '\0');
        bytes[0] = static_cast<char>(SharedKeyUdpStreamer::kVersion);
        for (int i = 0; i < 8; ++i)
        {
            bytes[3 + static_cast<size_t>(i)] = static_cast<char>((kSession >> (56 - 8 * i)) & 0xFF);
        }
        return bytes + std::string(payloadBytes, fill);
    };
    auto send = [&](const std::string& bytes) {
        return ::sendto(server, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&client), clientLength) ==
               static_cast<ssize_t>(bytes.size());
    };
    // Header and payload together come to exactly kLargestDatagramBytes, the last size that must
    // arrive whole.
    const size_t largestPayload = kLargestDatagramBytes - SharedKeyUdpStreamer::kClearHeaderBytes;
    ASSERT_TRUE(send(datagram(largestPayload, 'w')));
    ASSERT_TRUE(send(datagram(largestPayload + 20, 'x')));
    ASSERT_TRUE(send(datagram(5, 'y')));
    // Once the last one is in, the long one before it has been dealt with, so the drop counters
    // can be read without a wait.
    ASSERT_TRUE(patiently([&] { return receiver.count() == 2; }));
    EXPECT_EQ(std::string(largestPayload, 'w'), receiver.datagrams()[0].bytes);
    EXPECT_EQ(std::string(5, 'y'), receiver.datagrams()[1].bytes);
    EXPECT_EQ(1u, streamer.tooLongDrops());
    EXPECT_EQ(1, receiver.tooLong.load());
    EXPECT_EQ(kLargestDatagramBytes + 20, receiver.lastTooLongBytes.load());
    streamer.stop();
    ::close(server);
}

TEST(SharedKeyUdpStreamer, SetUpFailureRetriesAndQueueBound)
{
    CapturedLog log;
    SteppedTick tick;
    RecordingReceiver receiver;
    SideChannelPeer peer(peerOptions(kClear));
    ASSERT_TRUE(peer.start());

    // The local port held by a socket without address reuse.
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in held{};
    held.sin_family = AF_INET;
    socklen_t heldLength = sizeof(held);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&held), sizeof(held)), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&held), &heldLength), 0);

    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0, tick.source());
    configure(streamer, kClear);
    streamer.setServerAddress("127.0.0.1");
    streamer.setServerPort(peer.port());
    streamer.setLocalPort(ntohs(held.sin_port));
    ASSERT_TRUE(streamer.start());
    ASSERT_TRUE(patiently([&] { return receiver.connectFailed == 1; }));
    EXPECT_TRUE(log.contains("bind(RX) failed, errno="));

    BufferPool pool;
    for (int i = 1; i <= 101; ++i)
    {
        ReferencedBuffer* buffer = bufferOf(pool, {static_cast<uint8_t>(i)});
        streamer.enqueue(buffer);
        buffer->__release_a_reference();
    }
    // The queue takes 100. Number 101 pushes out number 1, whose last reference goes with it, so
    // one buffer is free and the other 100 are held by the queue.
    EXPECT_EQ(pool.freeCount(), 1u);
    EXPECT_EQ(log.count("queue overflowing - discarding a packet", ILogger::lWarning), 1u);
    EXPECT_FALSE(streamer.isQueueEmpty());

    // The pauses grow from 1500 to 3000 ms: one attempt at once, one at +1500 and one at +4500.
    // Each limit is tried 1 ms before it and on it. No housekeeping call is needed, as the
    // streamer's own thread watches the clock.
    tick.ms = kStartTick + 1499;
    settle();
    EXPECT_EQ(receiver.connectFailed, 1);
    tick.ms = kStartTick + 1500;
    ASSERT_TRUE(patiently([&] { return receiver.connectFailed == 2; }));
    tick.ms = kStartTick + 1500 + 2999;
    settle();
    EXPECT_EQ(receiver.connectFailed, 2);

    ::close(holder);
    tick.ms = kStartTick + 1500 + 3000;
    // What waited goes out once the socket is up, in order and without the first one; the five
    // keepalives queued behind it may push out a few more while the sender catches up.
    ASSERT_TRUE(peer.waitFor(5, 1));
    // Of the 100 waiting, the five keepalives can push out five, hence 95. They are queued behind
    // the data, so a keepalive as the last datagram means no data is still to come.
    ASSERT_TRUE(patiently([&] { return peer.count(0) >= 95 && peer.received().back().op == 1; }));
    settle();
    std::vector<uint8_t> firstBytes;
    for (const SideChannelPeer::Datagram& datagram : peer.received())
    {
        if (datagram.op == 0)
        {
            ASSERT_EQ(datagram.payload.size(), 1u);
            firstBytes.push_back(datagram.payload[0]);
        }
    }
    ASSERT_GE(firstBytes.size(), 95u);
    // Number 1 was discarded at the time of queueing; what is pushed out later is again the
    // oldest, so the front may be higher than 2, but the last is 101.
    EXPECT_GE(firstBytes.front(), 2);
    EXPECT_EQ(firstBytes.back(), 101);
    EXPECT_TRUE(std::is_sorted(firstBytes.begin(), firstBytes.end()));
    streamer.stop();
    EXPECT_TRUE(streamer.isQueueEmpty());
    EXPECT_GE(Access::outboundFreeCount(streamer), 100u);
}

TEST(SharedKeyUdpStreamer, StopDuringThePauseReturns)
{
    SteppedTick tick;
    RecordingReceiver receiver;
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in held{};
    held.sin_family = AF_INET;
    socklen_t heldLength = sizeof(held);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&held), sizeof(held)), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&held), &heldLength), 0);

    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0, tick.source());
    streamer.setServerAddress("127.0.0.1");
    streamer.setServerPort(9);
    streamer.setLocalPort(ntohs(held.sin_port));
    ASSERT_TRUE(streamer.start());
    ASSERT_TRUE(patiently([&] { return receiver.connectFailed == 1; }));
    BufferPool pool;
    ReferencedBuffer* buffer = bufferOf(pool, {1, 2, 3});
    // Waits in the queue through the pause. stop() has to drop it and its reference, and the test
    // keeps its own until the end, so the free count of 1 proves both were released.
    streamer.enqueue(buffer);
    // The clock never moves: only the stop ends the pause (or, should it not, the clock moved on).
    bool stopped = false;
    // The second function moves the clock by an hour, well past the first pause of 1500 ms; a stop
    // that hangs then fails the test and does not block it.
    EXPECT_TRUE(returnsUnaided([&] { stopped = streamer.stop(); }, [&] { tick.ms += 3600000; }))
        << "stop waited for the pause to end";
    EXPECT_TRUE(stopped);
    EXPECT_GE(receiver.disconnected, 1);
    EXPECT_TRUE(streamer.isQueueEmpty());
    buffer->__release_a_reference();
    EXPECT_EQ(pool.freeCount(), 1u);
    ::close(holder);
}

TEST(SharedKeyUdpStreamer, StartStopCyclesUnderTraffic)
{
    SteppedTick tick;
    RecordingReceiver receiver;
    SideChannelPeer peer(peerOptions(kChaCha));
    ASSERT_TRUE(peer.start());
    SharedKeyUdpStreamer streamer("SKUS:", &receiver, 0, tick.source());
    configure(streamer, kChaCha);
    streamer.setServerAddress("127.0.0.1");
    streamer.setServerPort(peer.port());
    streamer.setKeepaliveIntervalSecs(5);

    std::atomic<bool> done{false};
    BufferPool pool;
    // One buffer is queued again and again, so references to it are taken and dropped while
    // start() and stop() run. One reference kept too long would show in the free count at the end.
    std::thread enqueuer([&] {
        ReferencedBuffer* buffer = bufferOf(pool, bytesOf("stream data"));
        while (!done)
        {
            streamer.enqueue(buffer);
            streamer.isQueueEmpty();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        buffer->__release_a_reference();
    });
    std::thread housekeeper([&] {
        while (!done)
        {
            // A second passes on the streamer's clock in about 1 ms, so the 5-second interval
            // comes round in about 5 ms and keepalives fall due several times in a 20 ms cycle.
            tick.ms += 1000;
            streamer.performHouseKeeping();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int cycle = 0; cycle < 8; ++cycle)
    {
        ASSERT_TRUE(streamer.start());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        streamer.stop();
    }
    done = true;
    // The enqueuer may go on after the last stop(), so the empty queue below also shows that a
    // stopped streamer keeps no buffers. The join comes first, as the free count needs the
    // enqueuer's own reference released.
    enqueuer.join();
    housekeeper.join();
    EXPECT_GT(peer.count(), 0u);
    EXPECT_EQ(pool.freeCount(), 1u);
    EXPECT_TRUE(streamer.isQueueEmpty());
}
