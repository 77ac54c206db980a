/*
 * Checks the device id derived from a list of machine id files, and the one the process reports
 * for itself. Both must be lower-case GUID text in braces; the derived one must depend on the
 * first usable file and must not show the start of the machine id.
 */
#include "platform/DeviceIdentity.h"

#include "runtime/TextUtils.h"
#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {
// The 38 characters are 32 hex digits, 4 hyphens and 2 braces.
bool isGuidText(const std::string& text)
{
    uint8_t bytes[16];
    if (text.size() != 38 || text.front() != '{' || text.back() != '}' || !Utils::guidFromString(text.c_str(), bytes))
    {
        return false;
    }
    for (const char c : text)
    {
        // The cast matters because isupper is undefined for negative char values.
        if (std::isupper(static_cast<unsigned char>(c)) != 0)
        {
            return false;
        }
    }
    return true;
}
} // namespace

TEST(DeviceIdentity, DerivedFromTheMachineIdWithoutShowingIt)
{
    ScratchDirectory scratch;
    const std::string machineId = "0123456789abcdef0123456789abcdef";
    const std::string first = scratch.write("a", machineId + "\n");
    const std::string other = scratch.write("b", "fedcba9876543210fedcba9876543210\n");
    const std::string empty = scratch.write("c", "\n");
    const std::string missing = scratch.path() + "/none";

    const std::string id = Platform::deviceIdFromMachineIdFiles({missing, empty, first, other});
    EXPECT_TRUE(isGuidText(id)) << id;
    // Equal to the id from the four-file list, so the missing and blank files were skipped and the
    // file after the first usable one had no influence.
    EXPECT_EQ(id, Platform::deviceIdFromMachineIdFiles({first}));
    EXPECT_NE(id, Platform::deviceIdFromMachineIdFiles({other}));
    // Neither the machine id nor a part of it appears.
    EXPECT_EQ(std::string::npos, id.find(machineId.substr(0, 8)));
    EXPECT_EQ("", Platform::deviceIdFromMachineIdFiles({missing, empty}));

    // The process's own identifier: GUID text, the same on every call.
    const std::string own = Platform::getDeviceId();
    EXPECT_TRUE(isGuidText(own)) << own;
    EXPECT_EQ(own, Platform::getDeviceId());
}
