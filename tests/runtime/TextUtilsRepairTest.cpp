/*
 * Feeds a table of byte strings to Utils::repairUtf8 and checks that malformed bytes become U+FFFD
 * while a character cut off at the end of the input is dropped.
 */
#include "runtime/TextUtils.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct RepairRow
{
    const char* name;
    std::string in;
    std::string out;
};

TEST(RepairUtf8, Table)
{
    const std::string replacement = "\xEF\xBF\xBD";
    // One replacement is expected for each rejected byte, not for each bad sequence: the three
    // bytes ED A0 80 give three.
    const RepairRow rows[] = {
        {"ascii", "alice", "alice"},
        {"valid multibyte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xBB", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xBB"},
        {"stray continuation", "a\x80z", "a" + replacement + "z"},
        {"invalid byte", "a\xFFz", "a" + replacement + "z"},
        {"lead without continuation", "a\xC3z", "a" + replacement + "z"},
        {"overlong", "\xC0\xAF", replacement + replacement},
        {"surrogate", "\xED\xA0\x80", replacement + replacement + replacement},
        {"above U+10FFFF", "\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
        {"cut at the end is dropped", "abcdefghijklmno\xC3", "abcdefghijklmno"},
        {"cut three-byte character", "ab\xE2\x82", "ab"},
        {"empty", "", ""},
    };
    for (const RepairRow& row : rows)
    {
        EXPECT_EQ(row.out, Utils::repairUtf8(row.in.data(), row.in.size())) << row.name;
    }
    // A null pointer must give an empty string even though the length says 4.
    EXPECT_EQ("", Utils::repairUtf8(nullptr, 4));
}

} // namespace
