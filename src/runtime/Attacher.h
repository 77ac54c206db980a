#pragma once

#include <memory>
#include <mutex>
#include <vector>

// An owning, ordered list of polymorphic attachments. Changes take the mutex; attachments are
// destroyed outside it, so an attachment's destructor may call back into its Attacher.
class Attacher
{
public:
    class Attachment
    {
    public:
        virtual ~Attachment() = default;
    };

    using AttachmentList = std::vector<std::unique_ptr<Attachment>>;

    Attacher() = default;
    Attacher(const Attacher&) = delete;
    Attacher& operator=(const Attacher&) = delete;
    virtual ~Attacher();

    // Takes ownership and appends; a pointer already in the list (or null) changes nothing.
    virtual void addAttachment(Attachment* attachment);
    // Deletes the attachment and removes it, keeping the order of the others; a pointer not in the
    // list changes nothing and is not deleted.
    virtual void removeAttachment(Attachment* attachment);
    virtual void removeAllAttachments();
    // The list itself, read without the mutex: only while no other thread changes it.
    virtual const AttachmentList& getAttachments();

private:
    std::mutex m_lock;
    AttachmentList m_attachments;
};
