// Receiving threads hand datagrams to a group while it joins, talks, leaves and is deleted; the
// expiry check runs every millisecond. Nothing may be lost or freed early: every reference the
// intake, the tasks and the timer took comes back.
#include "GroupReceiveSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <thread>

namespace {

using namespace RxTest;

// Four threads, each with its own SSRC, feed the group without a break while this thread drives
// six join and leave rounds through rig.run and then deletes the group. The verdict comes from
// what is left once the senders have ended: no waiting datagrams, no timer, no talkers and a
// single reference.
TEST(GroupReceiveConcurrency, DeliveriesRaceJoinLeaveAndDeletion)
{
    Rig rig(Json{{"internals", {{"rtpExpirationCheckIntervalMs", 1}}}});
    ASSERT_TRUE(rig.bench->engine.start());
    Json document = Rig::audioGroup("c");
    document["rtpProfile"] = {{"inboundProcessorInactivityMs", 5}, {"zombieLifetimeMs", 5}};
    Group* group = rig.bench->add(document);
    ASSERT_NE(nullptr, group);
    // The test's own reference keeps the pointer usable after deleteGroup, both for the senders
    // still running and for the reads at the end. It is the one reference expected to remain.
    rig.run([group] { group->__add_a_reference(); });

    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < 4; ++t)
    {
        // The thread number is captured by value, since the loop goes on changing t while the
        // thread runs.
        senders.emplace_back([&, t] {
            uint16_t sequence = 0;
            while (!stop.load())
            {
                rig.receive(group, rtp(0x7000 + t, sequence++));
                if (sequence % 16 == 0)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    for (int round = 0; round < 6; ++round)
    {
        rig.run([group] { group->join(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        rig.run([group] { group->leave(true); });
    }
    // Joined once more, so that deletion meets a joined group and not one that the last round
    // already left.
    rig.run([group] { group->join(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rig.bench->engine.deleteGroup("c");
    // The senders run on for a while, so datagrams also arrive after the deletion.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    for (std::thread& sender : senders)
    {
        sender.join();
    }
    // Checked only after the senders have ended; until then new datagrams could raise the count
    // again.
    EXPECT_TRUE(patiently([&] { return group->getPendingRxDatagrams() == 0; }));
    rig.settle();
    // Each starting value differs from the one expected below, so a lambda that never ran would
    // fail the test.
    int32_t references = 0;
    uint64_t timer = 1;
    size_t talkers = 1;
    rig.run([&] {
        references = group->getRefCount();
        timer = group->getInboundCheckTimerId();
        talkers = group->getActiveInboundCount() + group->getZombieInboundCount();
    });
    EXPECT_EQ(1, references);
    EXPECT_EQ(0u, timer);
    EXPECT_EQ(0u, talkers);
    rig.run([group] { group->__release_a_reference(); });
}

// The records of a capture file, checked as they are read: false unless the file is a whole pcap file
// whose every record header agrees with itself and with its Ethernet, IPv4 and UDP headers.
bool readCapture(const std::string& path, std::vector<Bytes>* payloads)
{
    // A file that can't be opened yields no bytes and fails the size check below.
    std::ifstream in(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto le32 = [&](size_t at) {
        return static_cast<uint32_t>(file[at]) | static_cast<uint32_t>(file[at + 1]) << 8 |
               static_cast<uint32_t>(file[at + 2]) << 16 | static_cast<uint32_t>(file[at + 3]) << 24;
    };
    const auto be16 = [&](size_t at) { return static_cast<uint32_t>(file[at]) << 8 | file[at + 1]; };
    if (file.size() < 24 || le32(0) != 0xA1B2C3D4u)
    {
        return false;
    }
    // Records start after the 24-byte file header. A file with nothing but that header counts as
    // whole and yields no payloads.
    size_t at = 24;
    while (at < file.size())
    {
        if (file.size() - at < 16)
        {
            return false;
        }
        const uint32_t captured = le32(at + 8);
        const size_t packet = at + 16;
        // The length checks come first because the header reads after them rely on them. 42 is 14
        // bytes of Ethernet, 20 of IPv4 and 8 of UDP, so a record without payload is refused too.
        // With a 76-byte payload, captured is 118, the IPv4 length 104 and the UDP length 84.
        if (captured != le32(at + 12) || captured <= 42 || file.size() - packet < captured ||
            be16(packet + 12) != 0x0800 || be16(packet + 16) != captured - 14 || be16(packet + 38) != captured - 34)
        {
            return false;
        }
        payloads->emplace_back(file.begin() + static_cast<std::ptrdiff_t>(packet + 42),
                               file.begin() + static_cast<std::ptrdiff_t>(packet + captured));
        at = packet + captured;
    }
    return true;
}

// The receiving threads write the rx capture while "engineMainQ" opens it (join) and closes it (leave).
// Every record stays whole, and four threads writing at once leave each of their datagrams once, each
// thread's in its order.
TEST(GroupReceiveConcurrency, RxCaptureStaysWholeUnderConcurrentWriters)
{
    constexpr size_t kSamples = 32;
    Rig rig;
    Json document = Rig::audioGroup("cap");
    document["rxCapture"] = {{"enabled", true}, {"maxMb", 100}};
    Group* group = rig.add(document);
    ASSERT_NE(nullptr, group);
    std::string path;
    rig.run([&] { path = group->getCaptureDirectory() + "/rx.pcap"; });

    // Joins and leaves while four threads deliver.
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < 4; ++t)
    {
        senders.emplace_back([&, t] {
            uint16_t sequence = 0;
            while (!stop.load())
            {
                rig.receive(group, rtp(0x7000 + t, sequence++, kPcm, nullptr, kSamples));
                if (sequence % 16 == 0)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    for (int round = 0; round < 6; ++round)
    {
        rig.run([group] { group->join(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        rig.run([group] { group->leave(false); });
    }
    rig.run([group] { group->join(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    // The senders are still running here, so closing the file races their writes as well.
    rig.run([group] { group->leave(false); });
    stop = true;
    for (std::thread& sender : senders)
    {
        sender.join();
    }
    std::vector<Bytes> raced;
    // Only wholeness is checked, not the number of records: how many datagrams meet an open file
    // depends on timing.
    ASSERT_TRUE(readCapture(path, &raced));
    for (const Bytes& payload : raced)
    {
        ASSERT_EQ(12 + kSamples * 2, payload.size());
        // Clearing the two lowest bits maps the four senders' SSRCs, 0x7000 to 0x7003, to one
        // value.
        EXPECT_EQ(0x7000u, RtpUtils::readU32(&payload[8]) & ~3u);
    }

    // Four threads at once into one open file: every datagram is there, once.
    ASSERT_TRUE(patiently([&] { return group->getPendingRxDatagrams() == 0; }));
    constexpr uint16_t kEach = 100;
    rig.run([group] { group->join(); });
    std::atomic<size_t> delivered{0};
    // The threads must have been joined before this, as destroying a joinable std::thread ends the
    // process.
    senders.clear();
    for (uint32_t t = 0; t < 4; ++t)
    {
        senders.emplace_back([&, t] {
            for (uint16_t sequence = 0; sequence < kEach; ++sequence)
            {
                const Bytes datagram = rtp(0x7100 + t, sequence, kPcm, nullptr, kSamples);
                ReferencedBuffer* buffer = group->onPacketReceiverAllocateReferencedBuffer(
                    Group::kMainSocketContext, datagram.data(), datagram.size());
                if (buffer != nullptr)
                {
                    group->onPacketReceived(Group::kMainSocketContext, buffer);
                    delivered.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& sender : senders)
    {
        sender.join();
    }
    // The file is closed only after the last sender has ended, so here no write competes with the
    // close.
    rig.run([group] { group->leave(false); });
    ASSERT_EQ(4u * kEach, delivered.load());
    std::vector<Bytes> written;
    ASSERT_TRUE(readCapture(path, &written));
    // Exactly 400 records also means that none from the earlier rounds remain in the file.
    ASSERT_EQ(4u * kEach, written.size());
    std::map<uint32_t, uint16_t> nextOf;
    for (const Bytes& payload : written)
    {
        const uint32_t ssrc = RtpUtils::readU32(&payload[8]);
        const uint16_t sequence = RtpUtils::readU16(&payload[2]);
        // The datagram is rebuilt from the SSRC and sequence it carries and compared byte for
        // byte, so a record mixing two writers' data would not match.
        ASSERT_EQ(rtp(ssrc, sequence, kPcm, nullptr, kSamples), payload);
        // A new map entry starts at 0, each thread's first sequence. A lost, repeated or swapped
        // datagram breaks the count for its SSRC, while the threads may interleave freely.
        EXPECT_EQ(nextOf[ssrc]++, sequence) << std::hex << ssrc;
    }
    EXPECT_EQ(4u, nextOf.size());
    EXPECT_TRUE(patiently([&] { return group->getPendingRxDatagrams() == 0; }));
    rig.settle();
}

} // namespace
