#pragma once

#include "runtime/ILogger.h"
#include "runtime/IPooledObject.h"

#include <mutex>
#include <vector>

// A pool of T (a concrete IPooledObject with a default constructor). Released objects wait on a free
// list (last in, first out, no size limit) and are readied by initForUse when handed out again; the
// pool never shrinks until cleared or destroyed. Any thread may allocate and release; the mutex is
// held only while the list changes. Every object must have been released before the pool is destroyed.
template <typename T> class ThreadsafeObjectPool : public IObjectPool
{
public:
    ThreadsafeObjectPool() = default;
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
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!object->m_waitingInPool)
            {
                object->m_waitingInPool = true;
                m_free.push_back(object);
                return;
            }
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

private:
    mutable std::mutex m_lock;
    std::vector<IPooledObject*> m_free;
};
