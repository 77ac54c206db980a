/*
 * Runs an AppTransport against a scripted host whose control function records each call and
 * answers receives from a queue that the test fills. A test builds the transport through the
 * fixture, drives it with start and stop or with direct recv and enqueue calls, then compares the
 * recorded host calls, the datagrams that reached the receiver and the captured log. The reader
 * works on a thread of its own, so tests wait with patiently for a visible effect before they
 * assert, and stop the transport before they read final totals.
 */
#include "net/AppTransport.h"

#include "net/NetTestSupport.h"
#include "runtime/IPooledPacket.h"
#include "runtime/Platform.h"
#include "runtime/ReferencedBuffer.h"
#include "support/CapturingLogger.h"
#include "support/Patience.h"
#include "support/ScriptedNetworkHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Given both to the scripted host and to each transport; it also appears as 41 in the expected "no
// control function" log line.
constexpr int16_t kDeviceId = 41;
constexpr uint64_t kContext = 7;
const char* const kOversized = "reported a 65508-byte datagram for a 65507-byte buffer - dropped";

// A packet that counts its releases instead of going back to a pool.
class CountingPacket : public IPooledPacket
{
public:
    explicit CountingPacket(std::string bytes = std::string()) : m_bytes(std::move(bytes))
    {}
    uint8_t* getBuffer() override
    {
        // An empty packet still yields a valid pointer, since element 0 of an empty std::string is
        // its terminator. The pointer does not survive assignBuffer, which may reallocate the
        // string.
        return reinterpret_cast<uint8_t*>(&m_bytes[0]);
    }
    size_t getSize() override
    {
        return m_bytes.size();
    }
    void assignBuffer(const uint8_t* data, size_t length) override
    {
        m_bytes.assign(reinterpret_cast<const char*>(data), length);
    }
    bool encrypt(Crypto::Transformer*, SmartBuffer<uint8_t>*) override
    {
        return false;
    }
    void initForUse() override
    {}
    void release() override
    {
        // Nothing is freed here: the test keeps ownership, so it can read the count after the
        // transport has let go of the packet. A count of 2 would reveal a double release.
        ++releases;
    }
    const std::string& bytes() const
    {
        return m_bytes;
    }
    // Atomic, so a release made on another thread can be counted and read without a data race.
    std::atomic<int> releases{0};

private:
    std::string m_bytes;
};

// Gives repeatable content that a test can recompute for comparison. The bytes run 3, 10, 17 and
// so on; index 36 gives 255 and index 37 wraps to 6. The sequence repeats only after 256 bytes, so
// shifted or cut data does not compare equal. Size 0 gives an empty string.
std::string pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
    {
        bytes[i] = static_cast<char>((i * 7 + 3) & 0xff);
    }
    return bytes;
}

class AppTransportTest : public ::testing::Test
{
protected:
    // A second call builds the new transport first and then destroys the previous one, so a
    // pointer returned earlier must not be used after it.
    AppTransport* make(VocadeNetworkDeviceCtlFunc_t ctl = &ScriptedNetworkHost::control)
    {
        m_transport = std::make_unique<AppTransport>("GRP:g", IDatagramSocketConnection::ptPooledPacket, &receiver,
                                                     kContext, ctl, kDeviceId);
        return m_transport.get();
    }
    void TearDown() override
    {
        if (m_transport)
        {
            // Ends the reader even when a failed ASSERT left the test early. Tests that already
            // stopped the transport are unaffected, because a repeated stop is accepted.
            m_transport->stop();
        }
    }

    CapturedLog log;
    ScriptedNetworkHost host{kDeviceId};
    RecordingReceiver receiver;
    // Declared last and therefore destroyed first: the transport holds a pointer to the receiver
    // and calls into the host, so both must outlive it.
    std::unique_ptr<AppTransport> m_transport;
};

TEST_F(AppTransportTest, StartTwiceCallsTheHostOnceAndRunsOneReader)
{
    AppTransport* transport = make();
    EXPECT_TRUE(transport->start());
    EXPECT_TRUE(transport->start());
    // Waits for at least one receive, since otherwise stop could come before the reader has asked
    // for anything and the loop below would have no receive to check.
    ASSERT_TRUE(patiently([&] { return host.countOf(VOCADE_NETWORK_DEVICE_CTL_RECV) >= 1; }));
    EXPECT_TRUE(transport->stop());
    EXPECT_TRUE(transport->stop());

    EXPECT_EQ(1u, host.countOf(VOCADE_NETWORK_DEVICE_CTL_START));
    EXPECT_EQ(1u, host.countOf(VOCADE_NETWORK_DEVICE_CTL_STOP));
    EXPECT_EQ(1, receiver.connected.load());
    EXPECT_EQ(1, receiver.disconnected.load());
    char self[32];
    PlatformGetThreadName(self, sizeof(self));
    // Thread names tell who called the host: receives must come from the reader thread, while
    // start and stop must come from the thread that called the transport.
    for (const ScriptedNetworkHost::Call& call : host.calls())
    {
        SCOPED_TRACE(call.op);
        EXPECT_EQ("{}", call.parameters);
        EXPECT_EQ(0u, call.words[3]);
        EXPECT_EQ(0u, call.words[4]);
        if (call.op == VOCADE_NETWORK_DEVICE_CTL_RECV)
        {
            EXPECT_EQ("appTransRdr", call.thread);
            EXPECT_NE(0u, call.words[0]);
            EXPECT_EQ(65507u, call.words[1]);
            // The reader puts 500 in the word where a direct recv puts its second argument; the
            // recv test below finds its 20 there.
            EXPECT_EQ(500u, call.words[2]);
        }
        else
        {
            EXPECT_EQ(std::string(self), call.thread);
            EXPECT_EQ(0u, call.words[0] + call.words[1] + call.words[2]);
        }
    }
    EXPECT_TRUE(log.contains("start() "));
    EXPECT_TRUE(log.contains("starting reader", ILogger::lDebug));
}

TEST_F(AppTransportTest, RefusedOrImpossibleStartsLeaveItStopped)
{
    // A negative answer refuses the start. No reader may run then, and because the host never
    // started, the later stop succeeds without sending it a stop call.
    host.startResult = -3;
    AppTransport* transport = make();
    EXPECT_FALSE(transport->start());
    EXPECT_FALSE(transport->isRunning());
    EXPECT_TRUE(transport->stop());
    EXPECT_EQ(1u, host.countOf(VOCADE_NETWORK_DEVICE_CTL_START));
    EXPECT_EQ(0u, host.countOf(VOCADE_NETWORK_DEVICE_CTL_RECV));
    EXPECT_EQ(0u, host.countOf(VOCADE_NETWORK_DEVICE_CTL_STOP));
    EXPECT_EQ(0, receiver.connected.load());

    // A device without a control function is never called.
    AppTransport* orphan = make(nullptr);
    EXPECT_FALSE(orphan->start());
    EXPECT_FALSE(orphan->isRunning());
    EXPECT_TRUE(log.contains("network device 41 has no control function", ILogger::lError));
}

TEST_F(AppTransportTest, StopOfAnUnstartedTransportCallsNothing)
{
    AppTransport* transport = make();
    EXPECT_TRUE(transport->stop());
    EXPECT_TRUE(host.calls().empty());
    EXPECT_EQ(0, receiver.disconnected.load());
}

// What the host answers to receives, and what reaches the receiver (reader) or the caller (recv).
struct ReceiveRow
{
    const char* name;
    // What the host returns, which can differ from the bytes it writes: the last row reports 65508
    // but fills only the 65507 offered. Only results from 1 to 65507 are delivered.
    int32_t result;
    size_t bytesWritten;
    bool delivered;
};

const std::vector<ReceiveRow> kReceiveRows = {
    {"one byte", 1, 1, true},  {"full buffer", 65507, 65507, true},        {"nothing", 0, 0, false},
    {"failure", -1, 0, false}, {"more than offered", 65508, 65507, false},
};

TEST_F(AppTransportTest, ReaderDeliversWholeDatagramsAndDropsOversizedOnes)
{
    AppTransport* transport = make();
    for (const ReceiveRow& row : kReceiveRows)
    {
        host.pushReceive(row.result, pattern(row.bytesWritten));
    }
    // A second oversized answer inside the report interval drops silently.
    host.pushReceive(65508, pattern(65507));
    host.pushReceive(3, "end");
    ASSERT_TRUE(transport->start());
    // Of the seven answers, one byte, the full buffer and "end" are delivered. As "end" is queued
    // last and one reader takes the answers in order, a count of 3 means the earlier ones have
    // been dealt with.
    ASSERT_TRUE(patiently([&] { return receiver.count() == 3; }));
    transport->stop();

    const std::vector<RecordingReceiver::Datagram> got = receiver.datagrams();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(pattern(1), got[0].bytes);
    EXPECT_EQ(pattern(65507), got[1].bytes);
    EXPECT_EQ("end", got[2].bytes);
    EXPECT_TRUE(got[0].source.empty());
    EXPECT_EQ(kContext, receiver.lastContext.load());
    // No buffer was asked for a dropped answer; each oversized one was reported.
    EXPECT_EQ(3, receiver.allocations.load());
    EXPECT_EQ(2, receiver.tooLong.load());
    EXPECT_EQ(65508u, receiver.lastTooLongBytes.load());
    // Both oversized answers reach the receiver's tooLong counter, but the log line is limited by
    // the report interval and appears once.
    EXPECT_EQ(1u, log.count(kOversized, ILogger::lError));
}

TEST_F(AppTransportTest, RecvAnswersEachRowInAnAreaOfItsOwn)
{
    AppTransport* transport = make();
    for (const ReceiveRow& row : kReceiveRows)
    {
        SCOPED_TRACE(row.name);
        host.pushReceive(row.result, pattern(row.bytesWritten));
        CountingPacket packet("untouched");
        // The transport is not started here: recv asks the host directly on the caller's thread,
        // once per call, which is why the recorded calls match the rows in number.
        const int count = transport->recv(&packet, 20);
        if (row.delivered)
        {
            EXPECT_EQ(row.result, count);
            EXPECT_EQ(pattern(row.bytesWritten), packet.bytes());
        }
        else
        {
            // An oversized answer must come back as zero or negative too, although the host
            // returned 65508, and the packet must keep its old content.
            EXPECT_LE(count, 0);
            EXPECT_EQ("untouched", packet.bytes());
        }
        // Unlike enqueue, recv leaves the packet with its caller and does not release it.
        EXPECT_EQ(0, packet.releases.load());
    }
    const std::vector<ScriptedNetworkHost::Call> calls = host.calls();
    ASSERT_EQ(kReceiveRows.size(), calls.size());
    EXPECT_EQ(20u, calls[0].words[2]);
    EXPECT_EQ(65507u, calls[0].words[1]);
    EXPECT_EQ(1u, log.count(kOversized, ILogger::lError));
}

TEST_F(AppTransportTest, FailedReceivesAreAskedAgainAtOnce)
{
    AppTransport* transport = make();
    // Answers that return at once: a reader that paused even a sixth of a second after each would not be
    // through them within the wait.
    constexpr int kFailures = 400;
    for (int i = 0; i < kFailures; ++i)
    {
        // Alternates failure and "nothing received", so neither result may make the reader pause
        // or quit.
        host.pushReceive(i % 2 == 0 ? -1 : 0);
    }
    host.pushReceive(2, "ok");
    ASSERT_TRUE(transport->start());
    EXPECT_TRUE(patiently([&] { return receiver.count() == 1; }));
    transport->stop();
    // At least 401 calls: 400 fruitless ones and the delivered one. The reader may ask again
    // before stop takes effect, so the exact number is open.
    EXPECT_GE(host.countOf(VOCADE_NETWORK_DEVICE_CTL_RECV), kFailures + 1u);
}

TEST_F(AppTransportTest, StopReturnsOnlyAfterTheCurrentReceive)
{
    AppTransport* transport = make();
    host.holdReceives(true);
    ASSERT_TRUE(transport->start());
    // The reader must already be inside the host call; otherwise stop would have nothing to wait
    // for.
    ASSERT_TRUE(patiently([&] { return host.receivesInProgress() == 1; }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        transport->stop();
        stopped = true;
    });
    // The host hears of the stop while the receive is still blocked, so stop first tells the host
    // and then waits for the reader.
    ASSERT_TRUE(patiently([&] { return host.countOf(VOCADE_NETWORK_DEVICE_CTL_STOP) == 1; }));
    // Leaves time for a stop that returns too early to set the flag. A slow machine can hide such
    // a mistake but cannot cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stopped.load());
    host.holdReceives(false);
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(0, host.receivesInProgress());
    EXPECT_EQ(1, receiver.disconnected.load());
}

TEST_F(AppTransportTest, EachStartRunsANewReader)
{
    AppTransport* transport = make();
    for (int run = 1; run <= 3; ++run)
    {
        SCOPED_TRACE(run);
        host.pushReceive(1, std::string(1, static_cast<char>(run)));
        ASSERT_TRUE(transport->start());
        // The receiver's count adds up over the runs, so run 2 waits for a total of 2. Each run
        // has its own byte queued before the start.
        ASSERT_TRUE(patiently([&] { return receiver.count() == static_cast<size_t>(run); }));
        EXPECT_TRUE(transport->stop());
        EXPECT_EQ(run, receiver.connected.load());
        EXPECT_EQ(run, receiver.disconnected.load());
    }
    EXPECT_EQ(3u, host.countOf(VOCADE_NETWORK_DEVICE_CTL_START));
    EXPECT_EQ(3u, host.countOf(VOCADE_NETWORK_DEVICE_CTL_STOP));
}

TEST_F(AppTransportTest, SendsGoThroughTheHostAndReleaseThePacket)
{
    AppTransport* transport = make();
    CountingPacket packet(pattern(160));
    // Sends need no start and finish within the call: the host call is recorded and the single
    // release has happened when enqueue returns.
    transport->enqueue(&packet);
    EXPECT_EQ(1, packet.releases.load());
    CountingPacket empty;
    // An empty packet is still passed to the host, with length 0, and is released like any other.
    transport->enqueue(&empty);
    EXPECT_EQ(1, empty.releases.load());
    // The cast picks the packet overload. A null packet adds no host call, hence the total of two
    // below.
    transport->enqueue(static_cast<IPooledPacket*>(nullptr));

    const std::vector<ScriptedNetworkHost::Call> calls = host.calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(VOCADE_NETWORK_DEVICE_CTL_SEND, calls[0].op);
    EXPECT_EQ(pattern(160), calls[0].bytes);
    EXPECT_EQ(160u, calls[0].words[1]);
    EXPECT_EQ(0u, calls[0].words[2]);
    EXPECT_EQ("{}", calls[0].parameters);
    EXPECT_EQ(0u, calls[1].words[1]);

    // Buffers are never sent over a host link; the caller's reference is left alone.
    ReferencedBuffer* buffer = receiver.pool.allocate(reinterpret_cast<const uint8_t*>("abc"), 3);
    const int32_t before = buffer->getRefCount();
    transport->enqueue(buffer);
    EXPECT_EQ(before, buffer->getRefCount());
    // Gives back the reference that allocate returned to the test; enqueue has neither taken nor
    // dropped one.
    buffer->__release_a_reference();
    EXPECT_EQ(2u, host.calls().size());
    EXPECT_TRUE(log.contains("enqueue(referenced buffer) "));
    EXPECT_TRUE(transport->isQueueEmpty());
}

// Start and stop cycles on the owner's thread while datagrams arrive and another thread sends.
TEST_F(AppTransportTest, StartStopWhileReceivingAndSending)
{
    AppTransport* transport = make();
    // Makes the host return sent packets as received datagrams; no receive is scripted in this
    // test, yet the receiver must end up with some.
    host.loopSends = true;
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        while (sending.load())
        {
            auto* packet = new CountingPacket(pattern(160));
            transport->enqueue(packet);
            EXPECT_EQ(1, packet->releases.load());
            // Deleting straight after enqueue is correct only because the transport keeps no
            // pointer to a packet once it has released it. This holds while stopped as well, since
            // the sender does not pause between cycles.
            delete packet;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int cycle = 0; cycle < 20; ++cycle)
    {
        ASSERT_TRUE(transport->start());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(transport->stop());
    }
    sending = false;
    // The sender must be joined before the transport and host go away, and before the totals are
    // read.
    sender.join();
    EXPECT_EQ(20, receiver.connected.load());
    EXPECT_EQ(20, receiver.disconnected.load());
    EXPECT_GT(receiver.count(), 0u);
    for (const RecordingReceiver::Datagram& datagram : receiver.datagrams())
    {
        EXPECT_EQ(pattern(160), datagram.bytes);
    }
}

} // namespace
