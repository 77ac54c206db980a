/*
 * Checks how the two pooled packet types own, reuse and give back their byte storage. The tests
 * fill a packet from patterned bytes, read it back as a vector and compare contents; where reuse
 * matters they compare the buffer pointer or the capacity too. Packets live on the stack, come
 * from new or come from a pool. One taken from a pool has to go back through release(), which the
 * next allocation relies on to hand out the same object.
 */
#include "media/BlobPacket.h"
#include "media/RtpPacket.h"
#include "runtime/ThreadsafeObjectPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {
// The step 7 shares no factor with 256, so a run repeats only after 256 bytes, and two different
// seeds give different bytes at every position. A stale or slightly shifted copy therefore shows
// in a comparison; seed 3 gives 3, 10, 17.
std::vector<uint8_t> bytes(size_t length, uint8_t seed)
{
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < length; ++i)
    {
        out[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return out;
}

std::vector<uint8_t> pooledBytes(IPooledPacket& packet)
{
    return std::vector<uint8_t>(packet.getBuffer(), packet.getBuffer() + packet.getSize());
}

TEST(RtpPacket, NewPacketIsEmptyAndAssignCopies)
{
    RtpPacket packet;
    EXPECT_EQ(packet.getPool(), nullptr);
    EXPECT_EQ(packet.getSize(), 0u);
    EXPECT_EQ(packet.getBuffer(), nullptr);

    auto datagram = bytes(172, 3);
    packet.assignBuffer(datagram.data(), datagram.size());
    datagram[0] = 0; // the packet holds its own copy
    EXPECT_EQ(pooledBytes(packet), bytes(172, 3));

    packet.assignBuffer(datagram.data(), 20); // replaces, does not append
    EXPECT_EQ(pooledBytes(packet), std::vector<uint8_t>(datagram.begin(), datagram.begin() + 20));
}

TEST(RtpPacket, EncryptWithoutTransformerLeavesTheDatagram)
{
    RtpPacket packet;
    const auto datagram = bytes(40, 1);
    packet.assignBuffer(datagram.data(), datagram.size());
    SmartBuffer<uint8_t> scratch;
    EXPECT_FALSE(packet.encrypt(nullptr, &scratch));
    EXPECT_EQ(pooledBytes(packet), datagram);
}

TEST(RtpPacket, PoolHandsBackTheSamePacketWithItsStorage)
{
    ThreadsafeObjectPool<RtpPacket> pool;
    auto* packet = static_cast<RtpPacket*>(pool.allocatePooledObject());
    EXPECT_EQ(packet->getPool(), &pool);
    const auto datagram = bytes(300, 9);
    packet->assignBuffer(datagram.data(), datagram.size());
    const uint8_t* storage = packet->getBuffer();
    packet->release();

    auto* again = static_cast<RtpPacket*>(pool.allocatePooledObject());
    ASSERT_EQ(again, packet);
    const auto shorter = bytes(120, 4);
    again->assignBuffer(shorter.data(), shorter.size());
    EXPECT_EQ(again->getBuffer(), storage); // reused, not reallocated
    EXPECT_EQ(pooledBytes(*again), shorter);
    again->release();
}

TEST(RtpPacket, ReleaseWithoutPoolDeletes)
{
    auto* packet = new RtpPacket();
    const auto datagram = bytes(64, 2);
    packet->assignBuffer(datagram.data(), datagram.size());
    packet->release(); // LeakSanitizer reports the packet or its bytes if this did not free them
}

TEST(BlobPacket, StorageGrowsWithSlackAndIgnoresEmptySources)
{
    BlobPacket packet;
    EXPECT_EQ(packet.getSize(), 0u);
    EXPECT_EQ(packet.getCapacity(), 0u);

    const auto first = bytes(100, 5);
    packet.assignBuffer(first.data(), first.size());
    EXPECT_EQ(packet.getSize(), 100u);
    // Growth adds 512 spare bytes to the requested size: 100 + 512 = 612 here, and 613 + 512 =
    // 1125 further down, where one byte too many forces a larger block.
    EXPECT_EQ(packet.getCapacity(), 612u);
    const uint8_t* storage = packet.getBuffer();

    const auto second = bytes(612, 6); // fits exactly: no growth
    packet.assignBuffer(second.data(), second.size());
    EXPECT_EQ(packet.getBuffer(), storage);
    EXPECT_EQ(pooledBytes(packet), second);

    const auto third = bytes(613, 8);
    packet.assignBuffer(third.data(), third.size());
    EXPECT_EQ(packet.getCapacity(), 1125u);
    EXPECT_EQ(pooledBytes(packet), third);

    // A null source with a length and a real source with length 0 are both ignored, so the packet
    // keeps its size and contents rather than becoming empty.
    packet.assignBuffer(nullptr, 50);
    packet.assignBuffer(first.data(), 0);
    EXPECT_EQ(pooledBytes(packet), third);
}

// A packet refilled from a part of its own bytes (stripping a header, say): source and target overlap.
TEST(PooledPacket, AssignFromItsOwnBytes)
{
    const auto payload = bytes(100, 1);
    RtpPacket rtp;
    BlobPacket blob;
    for (IPooledPacket* packet : std::vector<IPooledPacket*>{&rtp, &blob})
    {
        packet->assignBuffer(payload.data(), payload.size());
        // The target range 0 to 29 overlaps the source range 10 to 39 in one block, so the copy
        // has to tolerate overlap and must not free the old block first.
        packet->assignBuffer(packet->getBuffer() + 10, 30);
        EXPECT_EQ(pooledBytes(*packet), std::vector<uint8_t>(payload.begin() + 10, payload.begin() + 40));
    }
}

TEST(BlobPacket, RecycledPacketKeepsItsBytesUntilReplaced)
{
    ThreadsafeObjectPool<BlobPacket> pool;
    auto* packet = static_cast<BlobPacket*>(pool.allocatePooledObject());
    const auto payload = bytes(35, 1);
    packet->assignBuffer(payload.data(), payload.size());
    packet->release();
    auto* again = static_cast<BlobPacket*>(pool.allocatePooledObject());
    ASSERT_EQ(again, packet);
    // Release resets neither the size nor the bytes, so a user of a recycled packet must assign
    // before reading.
    EXPECT_EQ(pooledBytes(*again), payload);
    SmartBuffer<uint8_t> scratch;
    EXPECT_FALSE(again->encrypt(nullptr, &scratch));
    again->release();
}
} // namespace
