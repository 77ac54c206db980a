#pragma once

#include <cstddef>

class IPooledObject;

// A pool that hands out and takes back IPooledObjects. Implementations are thread-safe.
class IObjectPool
{
public:
    virtual ~IObjectPool() = default;
    // Deletes every object waiting in the pool; objects handed out are not affected.
    virtual void clear() = 0;
    // An object ready for use (its initForUse has run), new or recycled.
    virtual IPooledObject* allocatePooledObject() = 0;
    // Takes an object back; nothing is reset until its next allocation.
    virtual void releasePooledObject(IPooledObject* object) = 0;
};

// An object that can live in an IObjectPool. Its user gives it up with release(): back to its pool,
// or deleted when it never had one.
class IPooledObject
{
public:
    IPooledObject() = default;
    IPooledObject(const IPooledObject&) = delete;
    IPooledObject& operator=(const IPooledObject&) = delete;
    virtual ~IPooledObject() = default;

    // Readies a new or recycled object; called by the pool on every allocation.
    virtual void initForUse() = 0;
    // Called as the object goes back to its pool, before it waits there: large storage that a flood
    // left behind can be given back here.
    virtual void onReturnToPool()
    {}
    // Bytes the object holds (itself and its storage), for memory accounting.
    virtual size_t getHeldBytes() const
    {
        return 0;
    }

    virtual void setPool(IObjectPool* pool)
    {
        m_pool = pool;
    }

    virtual void release()
    {
        if (m_pool != nullptr)
        {
            m_pool->releasePooledObject(this);
        }
        else
        {
            delete this;
        }
    }

    IObjectPool* getPool() const
    {
        return m_pool;
    }

private:
    template <typename T> friend class ThreadsafeObjectPool;

    IObjectPool* m_pool = nullptr;
    // Set while the object waits in its pool, so a second release is caught rather than handing
    // the object to two users; guarded by the pool's mutex.
    bool m_waitingInPool = false;
};
