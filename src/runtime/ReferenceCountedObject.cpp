#include "runtime/ReferenceCountedObject.h"

#include "runtime/ILogger.h"

#include <cassert>

void ReferenceCountedObject::__add_a_reference()
{
    m_refCount.fetch_add(1, std::memory_order_relaxed);
}

void ReferenceCountedObject::__release_a_reference()
{
    // acq_rel: the thread that deletes must see every write made before the other releases.
    const int32_t before = m_refCount.fetch_sub(1, std::memory_order_acq_rel);
    if (before == 1)
    {
        deleteThis();
        return;
    }
    if (before <= 0)
    {
        // Undo the decrement: a pooled object left at -1 would never be recycled again, and its next
        // owner would start from 0 instead of 1.
        m_refCount.fetch_add(1, std::memory_order_relaxed);
        Log::e("ReferenceCountedObject", "{%p} double release: reference count was %d", static_cast<void*>(this),
               before);
        assert(!"double release of a reference-counted object");
    }
}

void ReferenceCountedObject::deleteThis()
{
    delete this;
}

int32_t ReferenceCountedObject::getRefCount() const
{
    return m_refCount.load(std::memory_order_relaxed);
}

void ReferenceCountedObject::doTracking(bool)
{}
