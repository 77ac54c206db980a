#pragma once

#include <atomic>
#include <cstdint>

// An intrusive, atomic reference count for objects shared across threads. A new object starts at 0;
// its creator adds the first reference, and the release that brings the count to 0 calls deleteThis()
// on whichever thread that happens. Add and release may be called from any thread.
class ReferenceCountedObject
{
public:
    ReferenceCountedObject() = default;
    ReferenceCountedObject(const ReferenceCountedObject&) = delete;
    ReferenceCountedObject& operator=(const ReferenceCountedObject&) = delete;
    virtual ~ReferenceCountedObject() = default;

    virtual void __add_a_reference();
    // A release that would take the count below 0 is a double release: it is logged as an error
    // (and asserts in debug builds), and the count is left where it was.
    virtual void __release_a_reference();
    // Destroys the object; subclasses that recycle themselves (pooled buffers) override it.
    virtual void deleteThis();
    // A plain read, good for diagnostics only.
    virtual int32_t getRefCount() const;
    virtual void doTracking(bool on);

private:
    std::atomic<int32_t> m_refCount{0};
};
