/*
 * Keeps an owned list in which an attachment appears at most once. Both removal paths first move
 * what goes into a local variable under the mutex and let that local destroy it after the mutex is
 * free.
 */
#include "runtime/Attacher.h"

#include <algorithm>

Attacher::~Attacher()
{
    // In a destructor this runs Attacher's own version, even if a subclass overrides it.
    removeAllAttachments();
}

void Attacher::addAttachment(Attachment* attachment)
{
    if (attachment == nullptr)
    {
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = std::find_if(m_attachments.begin(), m_attachments.end(),
                                    [attachment](const auto& held) { return held.get() == attachment; });
    if (found == m_attachments.end())
    {
        m_attachments.emplace_back(attachment);
    }
}

void Attacher::removeAttachment(Attachment* attachment)
{
    // Declared outside the inner block so that it outlives the guard; the deletion happens at the
    // method's end.
    std::unique_ptr<Attachment> doomed;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto found = std::find_if(m_attachments.begin(), m_attachments.end(),
                                        [attachment](const auto& held) { return held.get() == attachment; });
        if (found == m_attachments.end())
        {
            return;
        }
        doomed = std::move(*found);
        m_attachments.erase(found);
    }
}

void Attacher::removeAllAttachments()
{
    AttachmentList doomed;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        doomed.swap(m_attachments);
    }
}

const Attacher::AttachmentList& Attacher::getAttachments()
{
    return m_attachments;
}
