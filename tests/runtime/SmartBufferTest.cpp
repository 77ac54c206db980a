/*
 * Pins down how SmartBuffer's append serves as append, reserve or free, depending on whether the
 * source is null and the count is zero. A table of step sequences checks length, capacity and
 * contents after each call, and the remaining tests cover wider element types, locked buffers,
 * self-append and setLength. Length and capacity count elements, not bytes.
 */
#include "runtime/SmartBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {
// Each value is its offset plus one, so a step with offset 3 and count 2 appends 4 and 5.
const uint8_t kBytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// One append: from kBytes (offset, count) or from null (count), and what the buffer holds afterwards.
struct Step
{
    bool fromNull;
    size_t offset;
    size_t count;
    size_t length;
    size_t capacity;
    std::vector<uint8_t> contents; // checked when the length is not 0
};

// The steps of a case run on one buffer, so each expected state builds on the step before.
struct Case
{
    const char* name;
    std::vector<Step> steps;
};

TEST(SmartBuffer, GrowthAndReserveTable)
{
    // Growth is exact: 3 elements plus 2 give a capacity of 5. A reserve of 10 over a capacity of
    // 5 empties the buffer, and a following reserve of 3 fits within 10 and changes nothing. A
    // reserve of 4 within 5 keeps the contents.
    const std::vector<Case> cases = {
        {"appends grow exactly", {{false, 0, 3, 3, 3, {1, 2, 3}}, {false, 3, 2, 5, 5, {1, 2, 3, 4, 5}}}},
        {"reserve above capacity drops contents",
         {{false, 0, 5, 5, 5, {1, 2, 3, 4, 5}}, {true, 0, 10, 0, 10, {}}, {true, 0, 3, 0, 10, {}}}},
        {"reserve within capacity keeps contents",
         {{false, 0, 5, 5, 5, {1, 2, 3, 4, 5}}, {true, 0, 4, 5, 5, {1, 2, 3, 4, 5}}}},
        {"appends fill reserved room without growing",
         {{true, 0, 8, 0, 8, {}}, {false, 0, 3, 3, 8, {1, 2, 3}}, {false, 3, 5, 8, 8, {1, 2, 3, 4, 5, 6, 7, 8}}}},
        {"append past reserved room grows to the sum",
         {{true, 0, 4, 0, 4, {}}, {false, 0, 3, 3, 4, {1, 2, 3}}, {false, 3, 2, 5, 5, {1, 2, 3, 4, 5}}}},
        {"null source with zero count frees", {{false, 0, 5, 5, 5, {1, 2, 3, 4, 5}}, {true, 0, 0, 0, 0, {}}}},
        {"source with zero count does nothing", {{false, 0, 2, 2, 2, {1, 2}}, {false, 4, 0, 2, 2, {1, 2}}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SmartBuffer<uint8_t> buffer;
        for (size_t i = 0; i < c.steps.size(); ++i)
        {
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            buffer.append(step.fromNull ? nullptr : kBytes + step.offset, step.count);
            EXPECT_EQ(buffer.length(), step.length);
            EXPECT_EQ(buffer.capacity(), step.capacity);
            // The data pointer is null exactly when nothing is allocated; a reserved but empty
            // buffer has one.
            EXPECT_EQ(buffer.data() == nullptr, step.capacity == 0);
            if (step.length != 0)
            {
                EXPECT_EQ(std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.length()), step.contents);
            }
        }
    }
}

TEST(SmartBuffer, SamplesAreCountedInElements)
{
    const int16_t samples[] = {-32768, -1, 1, 32767};
    SmartBuffer<int16_t> buffer;
    buffer.append(samples, 4);
    EXPECT_EQ(buffer.length(), 4u);
    EXPECT_EQ(std::memcmp(buffer.data(), samples, sizeof(samples)), 0);
    // Appends -1 and 1, so the last of the six elements, index 5, is 1.
    buffer.append(samples + 1, 2);
    EXPECT_EQ(buffer.length(), 6u);
    EXPECT_EQ(buffer.data()[5], 1);

    SmartBuffer<float> floats;
    const float values[] = {0.5f, -0.25f};
    floats.append(values, 2);
    EXPECT_EQ(floats.length(), 2u);
    EXPECT_FLOAT_EQ(floats.data()[1], -0.25f);
}

TEST(SmartBuffer, LockedBufferOwnsTheGivenArrayAndKeepsIt)
{
    std::unique_ptr<uint8_t[]> key(new uint8_t[4]{9, 8, 7, 6});
    // Remembered before the move: the same address afterwards shows that the array was taken over
    // and not copied.
    const uint8_t* raw = key.get();
    SmartBuffer<uint8_t> buffer;
    buffer.append(kBytes, 2);
    buffer.assignAndLock(std::move(key), 4);
    EXPECT_TRUE(buffer.isLocked());
    EXPECT_EQ(buffer.data(), raw);
    EXPECT_EQ(buffer.length(), 4u);
    EXPECT_EQ(buffer.capacity(), 4u);

    // From here on each way to change the buffer is tried, a second assignAndLock included, and
    // none may have an effect.
    buffer.append(kBytes, 3);    // append
    buffer.append(nullptr, 100); // reserve
    buffer.append(nullptr, 0);   // free
    buffer.setLength(0);
    buffer.assignAndLock(nullptr, 0);
    EXPECT_EQ(buffer.data(), raw);
    EXPECT_EQ(buffer.length(), 4u);
    EXPECT_EQ(buffer.capacity(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 4), (std::vector<uint8_t>{9, 8, 7, 6}));
}

// Appending a buffer's own contents to itself: growth must not free the source before copying it.
TEST(SmartBuffer, AppendOfItsOwnContentsSurvivesGrowth)
{
    SmartBuffer<uint8_t> buffer;
    buffer.append(kBytes, 4);
    // The buffer is full at 4 of 4, so adding 3 forces it to grow to 7 while the source points
    // into the old storage.
    buffer.append(buffer.data() + 1, 3);
    EXPECT_EQ(std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.length()),
              (std::vector<uint8_t>{1, 2, 3, 4, 2, 3, 4}));
}

TEST(SmartBuffer, SetLengthStaysWithinCapacity)
{
    SmartBuffer<uint8_t> buffer;
    buffer.append(nullptr, 16);
    buffer.setLength(12);
    EXPECT_EQ(buffer.length(), 12u);
    // 40 is cut to the capacity of 16; setLength does not allocate.
    buffer.setLength(40);
    EXPECT_EQ(buffer.length(), 16u);
}
} // namespace
