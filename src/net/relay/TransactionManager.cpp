/*
 * Keeps a callback and a deadline for each request that awaits an answer, keyed by transaction id.
 * beginTracking() adds a record and cancelTracking() removes it; nothing here runs on a timer, so
 * deadlines take effect only when performHousekeeping() is called.
 */
#include "net/relay/TransactionManager.h"

#include "runtime/ProcessUtils.h"

TransactionManager::TransactionManager(TickSource tickSource) : m_tickSource(std::move(tickSource))
{}

TransactionManager::~TransactionManager() = default;

uint64_t TransactionManager::now() const
{
    return m_tickSource ? m_tickSource() : Utils::getTickMs();
}

uint32_t TransactionManager::beginTracking(Callback callback, void* user, uint32_t timeoutMs)
{
    const std::lock_guard<std::mutex> lock(m_lock);
    // The unsigned sum may wrap: after 4294967295 it is 0, so the loop moves on to 1, and past 1
    // too if that is still tracked.
    uint32_t id = m_lastId + 1;
    // 0 is "not tracked" on the wire: an answer carrying it could never end its tracking.
    while (id == 0 || m_tracked.count(id) != 0)
    {
        ++id;
    }
    m_lastId = id;
    m_tracked[id] = Record{callback, user, now() + timeoutMs};
    return id;
}

void TransactionManager::cancelTracking(uint32_t id)
{
    const std::lock_guard<std::mutex> lock(m_lock);
    m_tracked.erase(id);
}

void TransactionManager::cancelAllTracking()
{
    const std::lock_guard<std::mutex> lock(m_lock);
    m_tracked.clear();
}

void TransactionManager::performHousekeeping()
{
    const std::lock_guard<std::mutex> lock(m_lock);
    if (m_tracked.empty())
    {
        return;
    }
    const uint64_t current = now();
    // A deadline equal to the current time is due: a record begun at 1000 with 500 ms stays at
    // 1499 and is reported at 1500.
    for (auto record = m_tracked.begin(); record != m_tracked.end();)
    {
        if (record->second.expiresMs > current)
        {
            ++record;
            continue;
        }
        if (record->second.callback != nullptr)
        {
            record->second.callback(record->first, record->second.user);
        }
        record = m_tracked.erase(record);
    }
}

size_t TransactionManager::trackedCount() const
{
    const std::lock_guard<std::mutex> lock(m_lock);
    return m_tracked.size();
}

void TransactionManager::setLastIdForTesting(uint32_t id)
{
    const std::lock_guard<std::mutex> lock(m_lock);
    m_lastId = id;
}
