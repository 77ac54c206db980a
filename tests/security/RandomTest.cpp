#include "security/Random.h"

#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <vector>

namespace {

TEST(Random, BytesAreFilledAndDiffer)
{
    std::vector<uint8_t> first(64, 0);
    std::vector<uint8_t> second(64, 0);
    ASSERT_EQ(1, Crypto::randomBytes(first.data(), first.size()));
    ASSERT_EQ(1, Crypto::randomBytes(second.data(), second.size()));
    EXPECT_NE(first, second);
    EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](uint8_t b) { return b != 0; }));
    EXPECT_EQ(1, Crypto::randomBytes(first.data(), 0));
}

TEST(Random, SixteenBitValuesSpanTheRange)
{
    uint16_t lowest = 0xFFFF;
    uint16_t highest = 0;
    std::set<uint16_t> seen;
    for (int i = 0; i < 20000; ++i)
    {
        const uint16_t value = Crypto::random16();
        lowest = std::min(lowest, value);
        highest = std::max(highest, value);
        seen.insert(value);
    }
    // With 20000 uniform draws both ends are reached to within 256 with overwhelming likelihood.
    EXPECT_LT(lowest, 256);
    EXPECT_GT(highest, 65279);
    EXPECT_GT(seen.size(), 15000u);
}

TEST(Random, WiderValuesUseEveryByte)
{
    uint32_t or32 = 0;
    uint64_t or64 = 0;
    for (int i = 0; i < 64; ++i)
    {
        or32 |= Crypto::random32();
        or64 |= Crypto::random64();
    }
    EXPECT_EQ(0xFFFFFFFFu, or32);
    EXPECT_EQ(0xFFFFFFFFFFFFFFFFull, or64);
}

// A generator that cannot be instantiated makes every draw fail: the caller gets zeros and a
// failure result, and a log line says so. Runs in a child process: the generator choice is
// fixed for the life of the process.
TEST(RandomDeathTest, FailingGeneratorYieldsZerosAndAnError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            CapturedLog log;
            if (RAND_set_DRBG_type(nullptr, "NO-SUCH-DRBG", nullptr, nullptr, nullptr) != 1)
            {
                std::cerr << "could not choose a broken generator" << std::endl;
                std::_Exit(2);
            }
            std::vector<uint8_t> bytes(48, 0xAA);
            const int result = Crypto::randomBytes(bytes.data(), bytes.size());
            const bool zeroed = std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
            const bool logged = log.count("", ILogger::lError) > 0;
            const bool zeroValue = Crypto::random64() == 0;
            std::cerr << "result " << result << " zeroed " << zeroed << " logged " << logged << " zeroValue "
                      << zeroValue << std::endl;
            std::_Exit(result != 1 && zeroed && logged && zeroValue ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
