/*
 * Hands work to an executor and a database connection that detach can take away while other
 * threads are still calling in. Two mutexes divide the job: m_databaseLock is held for the whole
 * of a database use, m_lock only while fields are read or changed. Where both are needed,
 * m_databaseLock comes first.
 */
#include "timeline/TimelineIo.h"

TimelineIo::TimelineIo(TaskExecutor* executor, sqlite3* database) : m_executor(executor), m_database(database)
{
    installHostStatementAuthorizer(database);
}

TimelineIo::HostStatementLimits TimelineIo::getHostStatementLimits() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_hostLimits;
}

void TimelineIo::setHostStatementLimits(const HostStatementLimits& limits)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_hostLimits = limits;
}

bool TimelineIo::submit(const char* name, TaskExecutor::Task task)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_attached || m_executor == nullptr || !m_executor->isRunning())
    {
        return false;
    }
    return m_executor->submit(name, std::move(task));
}

bool TimelineIo::withDatabase(const std::function<void(sqlite3*)>& function)
{
    std::lock_guard<std::mutex> databaseGuard(m_databaseLock);
    sqlite3* database = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_attached)
        {
            database = m_database;
        }
    }
    if (database == nullptr)
    {
        return false;
    }
    // m_lock is already free here, so submit and the getters do not wait for a long database call.
    // The function must not call withDatabase or detach itself, as m_databaseLock is not
    // recursive.
    function(database);
    return true;
}

bool TimelineIo::hasDatabase() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_attached && m_database != nullptr;
}

bool TimelineIo::isAttached() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_attached;
}

void TimelineIo::detach()
{
    // Taking the database lock first waits for a running row write or host statement.
    std::lock_guard<std::mutex> databaseGuard(m_databaseLock);
    std::lock_guard<std::mutex> guard(m_lock);
    m_attached = false;
    m_executor = nullptr;
    m_database = nullptr;
}
