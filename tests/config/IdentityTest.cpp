#include "config/Identity.h"

#include <gtest/gtest.h>

using namespace ConfigurationObjects;

namespace {
TEST(IdentityTest, EmptyDocumentReadsAsDefaults)
{
    for (const char* text : {"{}", "[]"})
    {
        Identity identity;
        identity.nodeId = identity.userId = identity.displayName = identity.avatar = "x";
        EXPECT_TRUE(identity.deserialize(text));
        EXPECT_EQ(identity.nodeId, "");
        EXPECT_EQ(identity.userId, "");
        EXPECT_EQ(identity.displayName, "");
        EXPECT_EQ(identity.avatar, "");
    }
}

TEST(IdentityTest, MistypedMemberStaysEmptyAndOthersAreRead)
{
    Identity identity;
    ASSERT_TRUE(identity.deserialize(R"({"nodeId":42,"userId":"u","extra":{"a":1}})"));
    EXPECT_EQ(identity.nodeId, "");
    EXPECT_EQ(identity.userId, "u");
}

TEST(IdentityTest, WritesAllFourKeysInByteOrder)
{
    EXPECT_EQ(Identity().serialize(-1), R"({"avatar":"","displayName":"","nodeId":"","userId":""})");
}

TEST(IdentityTest, FullDocumentRoundTripsUnchanged)
{
    const char* text = R"({"avatar":"data:image/png;base64,AAAA","displayName":"Zoë \"Z\"",)"
                       R"("nodeId":"{4b0e7e0a-1c2d-4e5f-8a9b-0c1d2e3f4a5b}","userId":"zoe@example.org"})";
    Identity identity;
    ASSERT_TRUE(identity.deserialize(text));
    EXPECT_EQ(identity.displayName, "Zoë \"Z\"");
    EXPECT_EQ(identity.serialize(-1), text);

    Identity back;
    ASSERT_TRUE(back.deserialize(identity.serialize(4).c_str()));
    EXPECT_EQ(back.serialize(-1), text);
}

TEST(IdentityTest, DocumentingLeavesTheFlagAlone)
{
    Identity identity;
    identity.initForDocumenting();
    EXPECT_FALSE(identity.isDocumenting());
}
} // namespace
