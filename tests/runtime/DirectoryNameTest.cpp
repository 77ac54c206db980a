/*
 * Checks that any text, even with separators or NUL bytes, becomes a single directory name and is
 * read back unchanged.
 */
#include "runtime/FileUtils.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameRow
{
    std::string text;
    std::string name;
};

// Names that could leave the directory they are put in, or clash with its own entries, are written out.
TEST(DirectoryName, EscapesWhatCouldLeaveOrHideAndReadsBack)
{
    // Only a leading dot is written out: .. becomes %2E. while the second dot of .hidden.d stays.
    const NameRow rows[] = {
        {"../x", "%2E.%2Fx"},
        {"a/b", "a%2Fb"},
        {".", "%2E"},
        {"..", "%2E."},
        {".hidden.d", "%2Ehidden.d"},
        {"{0f8c4a6e-1b2d-4e5f-8a9b-0c1d2e3f4a5b}", "{0f8c4a6e-1b2d-4e5f-8a9b-0c1d2e3f4a5b}"},
        {"Grp_1-a.b", "Grp_1-a.b"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"a\\b c%", "a%5Cb%20c%25"},
        {std::string("n\0ul", 4), "n%00ul"},
        {"", ""},
    };
    for (const NameRow& row : rows)
    {
        EXPECT_EQ(row.name, Utils::directoryNameOf(row.text)) << row.name;
        // A start value that differs from every row shows that the empty name really sets the text
        // to empty.
        std::string back = "unchanged";
        EXPECT_TRUE(Utils::textOfDirectoryName(row.name, back)) << row.name;
        EXPECT_EQ(row.text, back) << row.name;
    }
}

TEST(DirectoryName, RefusesIncompleteEscapes)
{
    for (const char* name : {"%", "a%4", "%zz", "%4g"})
    {
        std::string text = "unchanged";
        // A refused name must leave the caller's text as it was.
        EXPECT_FALSE(Utils::textOfDirectoryName(name, text)) << name;
        EXPECT_EQ("unchanged", text);
    }
    std::string text;
    // Lower-case digits are read too, although names are written with upper-case ones.
    EXPECT_TRUE(Utils::textOfDirectoryName("%2e%2F", text));
    EXPECT_EQ("./", text);
}
} // namespace
