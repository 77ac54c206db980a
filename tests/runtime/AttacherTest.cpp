/*
 * Checks that Attacher owns what is attached to it: entries are unique, keep their order, and are
 * deleted on removal or with the attacher. Deletions are observed through attachments that write
 * their id to a list when destroyed.
 */
#include "runtime/Attacher.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
class Noted : public Attacher::Attachment
{
public:
    Noted(int id, std::vector<int>& deleted) : m_id(id), m_deleted(deleted)
    {}
    ~Noted() override
    {
        m_deleted.push_back(m_id);
    }

private:
    int m_id;
    // Written to by the destructor, so the vector must outlive the attachment; the tests declare
    // it before the attacher.
    std::vector<int>& m_deleted;
};

std::vector<Attacher::Attachment*> contents(Attacher& attacher)
{
    std::vector<Attacher::Attachment*> list;
    for (const auto& held : attacher.getAttachments())
    {
        list.push_back(held.get());
    }
    return list;
}

TEST(Attacher, KeepsOneEntryPerPointerAndRemovesInPlace)
{
    std::vector<int> deleted;
    Attacher attacher;
    auto* a = new Noted(1, deleted);
    auto* b = new Noted(2, deleted);
    auto* c = new Noted(3, deleted);
    attacher.addAttachment(a);
    attacher.addAttachment(b);
    attacher.addAttachment(a);
    attacher.addAttachment(c);
    attacher.addAttachment(nullptr);
    // The second add of a neither duplicates nor moves it, and the null is ignored.
    EXPECT_EQ(contents(attacher), (std::vector<Attacher::Attachment*>{a, b, c}));

    attacher.removeAttachment(b);
    EXPECT_EQ(deleted, std::vector<int>{2});
    EXPECT_EQ(contents(attacher), (std::vector<Attacher::Attachment*>{a, c}));

    // Lives on the stack and was never attached, so removing it must not delete it. Its own 9 is
    // written only when the test ends.
    Noted outsider(9, deleted);
    attacher.removeAttachment(&outsider);
    EXPECT_EQ(deleted, std::vector<int>{2});
    EXPECT_EQ(contents(attacher).size(), 2u);

    attacher.removeAllAttachments();
    // The 2 is from the earlier removal; the remaining two follow in the order they were attached.
    EXPECT_EQ(deleted, (std::vector<int>{2, 1, 3}));
    EXPECT_TRUE(attacher.getAttachments().empty());
}

TEST(Attacher, DestructionDeletesEveryAttachment)
{
    std::vector<int> deleted;
    {
        Attacher attacher;
        attacher.addAttachment(new Noted(1, deleted));
        attacher.addAttachment(new Noted(2, deleted));
    }
    EXPECT_EQ(deleted, (std::vector<int>{1, 2}));
}

// An attachment whose destructor detaches a sibling: must not deadlock on the list's mutex.
class Chained : public Attacher::Attachment
{
public:
    Chained(Attacher& owner, Attacher::Attachment* sibling) : m_owner(owner), m_sibling(sibling)
    {}
    ~Chained() override
    {
        m_owner.removeAttachment(m_sibling);
    }

private:
    Attacher& m_owner;
    Attacher::Attachment* m_sibling;
};

TEST(Attacher, AttachmentDestructorMayUseItsAttacher)
{
    std::vector<int> deleted;
    Attacher attacher;
    auto* sibling = new Noted(5, deleted);
    auto* chained = new Chained(attacher, sibling);
    attacher.addAttachment(chained);
    attacher.addAttachment(sibling);
    // Deleting chained runs its destructor, which removes sibling from the same attacher. That
    // deletion writes the 5, so one call empties the list.
    attacher.removeAttachment(chained);
    EXPECT_EQ(deleted, std::vector<int>{5});
    EXPECT_TRUE(attacher.getAttachments().empty());
}
} // namespace
