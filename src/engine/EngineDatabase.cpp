// The engine's SQLite database: open, schema, the "shutdown_ok" row and close.
#include "engine/Engine.h"

#include "runtime/ILogger.h"
#include "runtime/ProcessUtils.h"
#include "timeline/SqlUtils.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

// Opens the engine's one shared SQLite connection, brings its schema up to date and uses a stored
// marker to tell whether the previous run ended properly. openDatabase settles the threading mode,
// opens the file, then runs setupDatabase, verifyDatabase and the write of "0", in that order.
// closeDatabase writes "1" back, so a run that ends without it leaves "0" for the next open to
// find. m_database is null while no connection is open, and m_maintenance keeps the verdict on the
// previous run.
const char* const TAG = "Engine";
// setupDatabase spells this name out again in its CREATE TABLE text, so the two must change
// together.
const char* const kKvTable = "engine_kv_pairs";
const char* const kShutdownKey = "shutdown_ok";

// Set once SQLite's threading mode is settled; never cleared.
std::atomic<bool> g_sqlLiteConfigured{false};

// SQLite must run serialised: the connection is shared by "engineMainQ" and "timelineIo".
bool settleSqliteThreading()
{
    if (g_sqlLiteConfigured.load())
    {
        return true;
    }
    // This tells how the library was compiled: 0 is single-threaded, 1 serialised and 2
    // multi-threaded. A build that returns 2 is refused as well, because serialised is not its
    // default mode.
    const int threadsafe = sqlite3_threadsafe();
    if (threadsafe != 1)
    {
        Log::f(TAG, "qmw_sqlite3_threadsafe returned an invalid value of %d", threadsafe);
        return false;
    }
    Log::d(TAG, "qmw_sqlite3_threadsafe returned value of %d", threadsafe);
    // SQLite accepts this call only before it is initialised, so it has to come ahead of the first
    // open.
    const int rc = sqlite3_config(SQLITE_CONFIG_SERIALIZED);
    // MISUSE means SQLite was initialised already in this process; it is compiled serialised and
    // every engine connection asks for its own mutex, so that is good enough.
    if (rc != SQLITE_OK && rc != SQLITE_MISUSE)
    {
        Log::f(TAG, "qmw_sqlite3_config(SQLITE_CONFIG_SERIALIZED) failed - error %d", rc);
        return false;
    }
    g_sqlLiteConfigured.store(true);
    return true;
}

struct IndexStatement
{
    const char* name;
    const char* sql;
};

// setupDatabase runs these in order at each open. IF NOT EXISTS compares names only, so changing
// the columns of an entry does nothing to a database that already has an index of that name.
const IndexStatement kIndexes[] = {
    {"idx_timeline_events_event_id",
     "CREATE UNIQUE INDEX IF NOT EXISTS idx_timeline_events_event_id ON timeline_events(event_id);"},
    {"idx_timeline_events_group_id",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_group_id ON timeline_events(group_id);"},
    {"idx_timeline_events_type", "CREATE INDEX IF NOT EXISTS idx_timeline_events_type ON timeline_events(type);"},
    {"idx_timeline_events_direction",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_direction ON timeline_events(direction);"},
    {"idx_timeline_events_ts_started",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_ts_started ON timeline_events(ts_started);"},
    {"idx_timeline_events_ts_ended",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_ts_ended ON timeline_events(ts_ended);"},
    {"idx_timeline_events_in_progress",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_in_progress ON timeline_events(in_progress);"},
    {"idx_timeline_events_node_id",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_node_id ON timeline_events(node_id);"},
    {"idx_timeline_events_alias", "CREATE INDEX IF NOT EXISTS idx_timeline_events_alias ON timeline_events(alias);"},
    {"idx_timeline_events_gts",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_gts ON timeline_events(group_id, type, ts_started);"},
    {"idx_timeline_events_archived",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_archived ON timeline_events(archived);"},
    {"idx_timeline_events_tx_id", "CREATE INDEX IF NOT EXISTS idx_timeline_events_tx_id ON timeline_events(tx_id);"},
};

// Thrown inside setupDatabase and caught by openDatabase; never leaves the engine.
struct DatabaseSetupFailure
{
};

} // namespace

// The caller gets no result: a failed open shows in the log and in m_database still being null. A
// call while a connection is open does nothing.
void Engine::openDatabase()
{
    if (m_database != nullptr)
    {
        return;
    }
    const uint64_t startedNs = Utils::getTickNanos();
    Log::d(TAG, "opening database '%s'", m_databaseName.c_str());
    // SQLite takes an empty file name as a private temporary database, which can spill to disk and
    // vanishes on close.
    const std::string name = m_databaseName == ":pagedmemory:" ? std::string() : m_databaseName;
    bool ok = settleSqliteThreading();
    if (ok)
    {
        if (!name.empty() && name[0] != ':')
        {
            // SQLite would create the file world-readable; its journals take the file's own mode.
            const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd >= 0)
            {
                struct stat info = {};
                // An existing file keeps its old mode despite the 0600 given to open. For 0644,
                // 0644 & 077 is 044, so the file is narrowed to 0600; for 0600 the result is 0 and
                // nothing changes.
                if (::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0 && info.st_uid == ::geteuid())
                {
                    (void)::fchmod(fd, 0600);
                }
                ::close(fd);
            }
        }
        sqlite3* handle = nullptr;
        const int rc = sqlite3_open_v2(name.c_str(), &handle,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
        if (rc != SQLITE_OK)
        {
            Log::f(TAG, "qmw_sqlite3_open() failed");
            // SQLite hands out a handle even when the open fails; it only needs closing.
            sqlite3_close(handle);
            ok = false;
        }
        else
        {
            m_database = handle;
        }
    }
    if (ok)
    {
        try
        {
            // VACUUM rebuilds the whole database and can be slow on a large one; if it fails, only
            // space is lost and the open goes on.
            if (m_policy.database.reclaimSpace && !SqlUtils::executeSql(m_database, nullptr, nullptr, "VACUUM;"))
            {
                Log::e(TAG, "database space reclamation failed");
            }
            setupDatabase();
            // This must read the row before the next statement overwrites it; the other way round,
            // each open would find "0" and look like the aftermath of a crash.
            verifyDatabase();
            SqlUtils::setKvpValue(m_database, kKvTable, kShutdownKey, "0");
        }
        catch (const DatabaseSetupFailure&)
        {
            ok = false;
        }
    }
    // Reached with a connection only when setupDatabase threw. Resetting the pointer lets a later
    // call try again.
    if (!ok && m_database != nullptr)
    {
        SqlUtils::setKvpValue(m_database, kKvTable, kShutdownKey, "1");
        sqlite3_close_v2(m_database);
        m_database = nullptr;
    }
    const double elapsedNs = static_cast<double>(Utils::getTickNanos() - startedNs);
    Log::d(TAG, "initialized database in %f nanoseconds (%f milliseconds)", elapsedNs, elapsedNs * 0.000001);
}

// Brings a new or an existing database to the same schema, with statements that can be repeated at
// each open. The first failing step throws, and earlier steps stay in place because no transaction
// is opened around them.
void Engine::setupDatabase()
{
    if (m_database == nullptr)
    {
        return;
    }
    std::string error;
    if (!SqlUtils::executeSql(m_database, nullptr, nullptr,
                              "CREATE TABLE IF NOT EXISTS engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, "
                              "key_value TEXT);",
                              &error))
    {
        Log::e(TAG, "database: failed to create table 'engine_kv_pairs'");
        throw DatabaseSetupFailure();
    }
    if (!SqlUtils::executeSql(
            m_database, nullptr, nullptr,
            "CREATE TABLE IF NOT EXISTS timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) NOT "
            "NULL, type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, ts_started DATETIME NOT "
            "NULL, ts_ended DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, node_id CHAR(38) NULL, alias "
            "CHAR(16) NULL, rxtx_flags INT NULL, metadata TEXT NULL, archived BOOL NULL, tx_id INT NULL);",
            &error))
    {
        Log::e(TAG, "database: failed to create table 'timeline_events' (%s)", error.c_str());
        throw DatabaseSetupFailure();
    }
    uint64_t count = 0;
    if (!SqlUtils::getSingleVar(m_database,
                                "SELECT COUNT(*) AS the_count FROM pragma_table_info('timeline_events') WHERE name = "
                                "'tx_id'",
                                "the_count", count, &error))
    {
        Log::e(TAG, "database: failed to determine if timeline_events/tx_id exists (%s)", error.c_str());
        throw DatabaseSetupFailure();
    }
    if (count == 0 && !SqlUtils::executeSql(m_database, nullptr, nullptr,
                                            "ALTER TABLE timeline_events ADD COLUMN tx_id INT NULL;", &error))
    {
        Log::e(TAG, "database: failed to add tx_id column to 'timeline_events' (%s)", error.c_str());
        throw DatabaseSetupFailure();
    }
    for (const IndexStatement& index : kIndexes)
    {
        if (!SqlUtils::executeSql(m_database, nullptr, nullptr, index.sql, &error))
        {
            Log::e(TAG, "database: failed to create index '%s' (%s)", index.name, error.c_str());
            throw DatabaseSetupFailure();
        }
    }
}

void Engine::verifyDatabase()
{
    if (m_database == nullptr)
    {
        return;
    }
    // The policy outranks the marker, so even a database that was closed properly gets
    // maintenance.
    if (m_policy.database.forceMaintenance)
    {
        m_maintenance = true;
        Log::i(TAG, "forcing database maintenance as per policy");
        return;
    }
    // Only "1" clears the flag. "0" means the last run did not reach closeDatabase; a value left
    // empty also asks for maintenance, but without the shutdown message.
    std::string value;
    SqlUtils::getKvpValue(m_database, kKvTable, kShutdownKey, value);
    if (value == "1")
    {
        m_maintenance = false;
        return;
    }
    m_maintenance = true;
    if (value == "0")
    {
        Log::i(TAG, "database: detected previously unexpected shutdown");
    }
}

void Engine::closeDatabase()
{
    if (m_database == nullptr)
    {
        return;
    }
    // The row is written first because it needs the open connection. sqlite3_close_v2 tolerates
    // statements that are still open and frees the connection once they are finalised.
    SqlUtils::setKvpValue(m_database, kKvTable, kShutdownKey, "1");
    sqlite3_close_v2(m_database);
    m_database = nullptr;
}
