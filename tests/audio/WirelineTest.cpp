/*
 * Tests a bit packer and its matching unpacker, which store fields back to back from the highest
 * bit of each byte down. Single fields of up to eight bits and longer blocks share one position,
 * so items must be pulled in the order and with the widths they were appended. Values sit at the
 * top of their bytes on both sides, and unused low bits are zero.
 */
#include "audio/codecs/Wireline.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

TEST(Wireline, AppendsWithinAndAcrossBytes)
{
    WirelineBitPacker packer;
    packer.allocate(16);
    ASSERT_EQ(packer.length(), 2u);
    packer.appendBits(0xFF, 3);
    EXPECT_EQ(packer.data()[0], 0xE0);
    // Five of the six bits fill the first byte and the sixth becomes the top bit of the next,
    // giving 0x80.
    packer.appendBits(0xFF, 6);
    EXPECT_EQ(packer.data()[0], 0xFF);
    EXPECT_EQ(packer.data()[1], 0x80);
    // Only the top bits of a value count; bits beyond the area are dropped.
    packer.reset();
    // 0x5F is 01011111, whose top two bits are 01, so the byte reads 0x40.
    packer.appendBits(0x5F, 2);
    EXPECT_EQ(packer.data()[0], 0x40);
    // Only 14 of the 24 bits still fit. The first byte becomes 01 followed by 101010, which is
    // 0x6A; the second takes the last 11 of 0xAB and 110011 from 0xCD, which is 0xF3.
    packer.appendBlock(std::vector<uint8_t>{0xAB, 0xCD, 0xEF}.data(), 24);
    EXPECT_EQ(packer.bitsUsed(), 16u);
    EXPECT_EQ(packer.data()[0], 0x6A);
    EXPECT_EQ(packer.data()[1], 0xF3);
    // Five bits round up to one byte, and allocating again clears what was stored before.
    packer.allocate(5);
    EXPECT_EQ(packer.length(), 1u);
    EXPECT_EQ(packer.data()[0], 0x00);
}

TEST(Wireline, PullBlockRefusesWhatIsNotThere)
{
    WirelineBitUnpacker unpacker;
    const uint8_t one = 0xA5;
    unpacker.assign(&one, 1);
    uint8_t out[2] = {0x11, 0x22};
    // Nine bits are asked of eight. The refusal is complete: neither the position nor the output
    // changes, so a caller can retry with a smaller count.
    EXPECT_FALSE(unpacker.pullBlock(out, 9));
    EXPECT_EQ(unpacker.bitsPulled(), 0u);
    EXPECT_EQ(out[0], 0x11);
    EXPECT_TRUE(unpacker.pullBlock(out, 0));
    // 0xA5 is 10100101; its first three bits, 101, come back at the top as 0xA0.
    EXPECT_EQ(unpacker.pullBits(3), 0xA0);
    EXPECT_TRUE(unpacker.pullBlock(out, 5));
    EXPECT_EQ(out[0], 0x28); // 00101, low bits zero
    // Past the end bits read as zero.
    EXPECT_EQ(unpacker.pullBits(8), 0x00);
    // Unlike pullBits(), which pads with zeros, a block pull fails as soon as a single bit is
    // lacking.
    EXPECT_FALSE(unpacker.pullBlock(out, 1));
}

// Random sequences of single fields and blocks come back unchanged, and the bits behind the last one
// are zero.
TEST(Wireline, RandomSequencesRoundTrip)
{
    // The fixed seed repeats the same sequences on every run, so a failure can be reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round)
    {
        struct Item
        {
            bool block;
            std::vector<uint8_t> bytes;
            size_t bits;
        };
        std::vector<Item> items;
        size_t total = 0;
        const int count = 1 + static_cast<int>(random() % 20);
        for (int i = 0; i < count; ++i)
        {
            Item item;
            item.block = random() % 2 == 0;
            // Blocks run from 0 to 69 bits, covering empty ones and ones that end inside a byte;
            // single fields have 1 to 8.
            item.bits = item.block ? random() % 70 : 1 + random() % 8;
            // The spare byte keeps the vector non-empty for a block of 0 bits, and its random
            // content must never reach the packed data.
            item.bytes.resize((item.bits + 7) / 8 + 1);
            for (auto& b : item.bytes)
            {
                b = static_cast<uint8_t>(random());
            }
            total += item.bits;
            items.push_back(item);
        }
        WirelineBitPacker packer;
        packer.allocate(total);
        for (const Item& item : items)
        {
            if (item.block)
            {
                packer.appendBlock(item.bytes.data(), item.bits);
            }
            else
            {
                packer.appendBits(item.bytes[0], static_cast<unsigned>(item.bits));
            }
        }
        ASSERT_EQ(packer.bitsUsed(), total);
        if (total % 8 != 0)
        {
            // With 13 bits in total, 13 % 8 is 5 and 0xFF >> 5 is 0x07, the three padding bits. A
            // full last byte has no padding, hence the condition.
            EXPECT_EQ(packer.data()[packer.length() - 1] & (0xFF >> (total % 8)), 0);
        }
        WirelineBitUnpacker unpacker;
        unpacker.assign(packer.data(), packer.length());
        for (const Item& item : items)
        {
            // Expected: the item's first bits, the rest of the last byte zero.
            std::vector<uint8_t> expected((item.bits + 7) / 8);
            for (size_t b = 0; b < expected.size(); ++b)
            {
                expected[b] = item.bytes[b];
            }
            if (item.bits % 8 != 0)
            {
                // For a 13-bit item the mask 0xFF << 3 keeps the top five bits of the second byte.
                // An empty block never gets here, so back() has an element to return.
                expected.back() = static_cast<uint8_t>(expected.back() & (0xFF << (8 - item.bits % 8)));
            }
            if (item.block)
            {
                // The 0xEE fill shows whether the pull clears the unused low bits of the last
                // byte. The extra byte gives an empty block somewhere to point and is cut off
                // before the comparison.
                std::vector<uint8_t> out(expected.size() + 1, 0xEE);
                ASSERT_TRUE(unpacker.pullBlock(out.data(), item.bits));
                out.resize(expected.size());
                EXPECT_EQ(out, expected);
            }
            else
            {
                EXPECT_EQ(unpacker.pullBits(static_cast<unsigned>(item.bits)), expected[0]);
            }
        }
        EXPECT_EQ(unpacker.bitsPulled(), total);
        // What remains is the padding of the last byte, at most seven bits.
        EXPECT_LT(unpacker.bitsRemaining(), 8u);
    }
}

} // namespace
