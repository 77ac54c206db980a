#pragma once

#include "runtime/ReferenceCountedObject.h"
#include "runtime/TaskExecutor.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

struct sqlite3;

// The way timeline events reach the "timelineIo" executor and the engine database. One object is
// owned by the timeline manager and shared by its timelines; the manager's stop detaches it, after
// which a late save (a group released after stop) writes its file inline and no row instead of
// touching a stopped executor or a closed connection.
//
// Threads: any thread submits and uses the database; detach from the manager's owner.
class TimelineIo : public ReferenceCountedObject
{
public:
    // What one host statement may spend: it runs on "engineMainQ" under the database lock, so its time
    // stays well below the executor watchdog's hang limit (2 s by default), and its rows are held in
    // memory until the report is built.
    struct HostStatementLimits
    {
        uint32_t timeBudgetMs = 500;
        size_t maxRows = 10000;
    };

    TimelineIo(TaskExecutor* executor, sqlite3* database);

    // False once detached, without an executor, or when the executor refuses the task.
    bool submit(const char* name, TaskExecutor::Task task);
    // Runs the function with the connection under the lock that row writers hold (so a host statement
    // and its rollback are never interleaved with a row write); false, function not called, once
    // detached or without a database.
    bool withDatabase(const std::function<void(sqlite3*)>& function);
    bool hasDatabase() const;
    bool isAttached() const;
    // After this, submit and withDatabase answer false; waits for a database user that is running.
    void detach();
    // Installs, once per connection, the authorizer that limits a thread running a host's timeline
    // statement to reading (other threads are not affected). Setting it expires prepared statements.
    static void installHostStatementAuthorizer(sqlite3* database);
    HostStatementLimits getHostStatementLimits() const;
    void setHostStatementLimits(const HostStatementLimits& limits);

private:
    mutable std::mutex m_lock;
    std::mutex m_databaseLock;
    TaskExecutor* m_executor;
    sqlite3* m_database;
    bool m_attached = true;
    HostStatementLimits m_hostLimits;
};
