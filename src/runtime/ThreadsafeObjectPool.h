#pragma once

#include "runtime/ILogger.h"
#include "runtime/IPooledObject.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// A pool of T (a concrete IPooledObject with a default constructor). Released objects wait on a free
// list (last in, first out) and are readied by initForUse when handed out again. The free list keeps at
// most maxFree objects: one released beyond that is deleted, so memory falls back after a burst. Any
// thread may allocate and release; the mutex is held only while the list changes. Every object must
// have been released before the pool is destroyed.
template <typename T> class ThreadsafeObjectPool : public IObjectPool
{
public:
    static constexpr size_t kUnbounded = static_cast<size_t>(-1);

    explicit ThreadsafeObjectPool(size_t maxFree = kUnbounded) : m_maxFree(maxFree)
    {}
    ThreadsafeObjectPool(const ThreadsafeObjectPool&) = delete;
    ThreadsafeObjectPool& operator=(const ThreadsafeObjectPool&) = delete;

    ~ThreadsafeObjectPool() override
    {
        clear();
    }

    void clear() override
    {
        std::vector<IPooledObject*> doomed;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            doomed.swap(m_free);
        }
        for (IPooledObject* object : doomed)
        {
            delete object;
        }
    }

    IPooledObject* allocatePooledObject() override
    {
        IPooledObject* object = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!m_free.empty())
            {
                object = m_free.back();
                m_free.pop_back();
                object->m_waitingInPool = false;
            }
        }
        if (object == nullptr)
        {
            object = new T();
            object->setPool(this);
            m_created.fetch_add(1, std::memory_order_relaxed);
        }
        object->initForUse();
        return object;
    }

    void releasePooledObject(IPooledObject* object) override
    {
        if (object == nullptr)
        {
            return;
        }
        // Outside the lock: it may free storage. An object already waiting has no user it could disturb.
        object->onReturnToPool();
        bool surplus = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!object->m_waitingInPool)
            {
                if (m_free.size() < m_maxFree)
                {
                    object->m_waitingInPool = true;
                    m_free.push_back(object);
                    return;
                }
                surplus = true;
            }
        }
        if (surplus)
        {
            delete object;
            return;
        }
        Log::e("ThreadsafeObjectPool", "{%p} double release of pooled object %p ignored", static_cast<void*>(this),
               static_cast<void*>(object));
    }

    // Number of objects waiting on the free list (diagnostics and tests).
    size_t freeCount() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_free.size();
    }

    // Bytes held by the objects waiting on the free list (memory accounting and tests).
    size_t heldBytes() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t bytes = 0;
        for (const IPooledObject* object : m_free)
        {
            bytes += object->getHeldBytes();
        }
        return bytes;
    }

    // Objects made since the pool was created: a warm pool makes none.
    uint64_t createdCount() const
    {
        return m_created.load(std::memory_order_relaxed);
    }

    size_t maxFree() const
    {
        return m_maxFree;
    }

private:
    const size_t m_maxFree;
    std::atomic<uint64_t> m_created{0};
    mutable std::mutex m_lock;
    std::vector<IPooledObject*> m_free;
};
