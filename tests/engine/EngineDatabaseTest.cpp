#include "engine/Engine.h"

#include "EngineTestPolicy.h"
#include "support/CapturingLogger.h"
#include "support/ScratchDirectory.h"
#include "timeline/SqlUtils.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The row "shutdown_ok" of a database file, read with a connection of the test's own; "" when absent.
std::string shutdownRow(const std::string& path)
{
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::string value;
    SqlUtils::getKvpValue(db, "engine_kv_pairs", "shutdown_ok", value);
    sqlite3_close(db);
    return value;
}

std::vector<std::string> columnsOf(sqlite3* db, const char* table)
{
    std::vector<std::string> columns;
    const std::string sql = std::string("SELECT name FROM pragma_table_info('") + table + "');";
    sqlite3_exec(
        db, sql.c_str(),
        [](void* context, int, char** values, char**) {
            static_cast<std::vector<std::string>*>(context)->push_back(values[0] ? values[0] : "");
            return 0;
        },
        &columns, nullptr);
    return columns;
}

// TMP pointed at a directory of the test's for its lifetime.
class ScopedTmp
{
public:
    explicit ScopedTmp(const std::string& directory)
    {
        const char* old = std::getenv("TMP");
        m_had = old != nullptr;
        m_old = m_had ? old : "";
        ::mkdir(directory.c_str(), 0700);
        ::setenv("TMP", directory.c_str(), 1);
    }
    ~ScopedTmp()
    {
        if (m_had)
        {
            ::setenv("TMP", m_old.c_str(), 1);
        }
        else
        {
            ::unsetenv("TMP");
        }
    }
    ScopedTmp(const ScopedTmp&) = delete;
    ScopedTmp& operator=(const ScopedTmp&) = delete;

private:
    bool m_had = false;
    std::string m_old;
};

class EngineDatabase : public ::testing::Test
{
protected:
    // An engine with a file database at path (or another kind by name), initialised and configured.
    void configure(const nlohmann::json& database)
    {
        policy = testEnginePolicy(scratch.path());
        policy["database"] = database;
        engine.performInitialization();
        ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
    }
    void TearDown() override
    {
        engine.stop();
        engine.performCleanup();
    }
    nlohmann::json fileDatabase(nlohmann::json extra = nlohmann::json::object())
    {
        extra["type"] = 2;
        extra["fixedFileName"] = path;
        return extra;
    }
    bool maintenanceDecided()
    {
        bool decided = false;
        onEngineQueue(engine, [&] { decided = engine.getLastMaintenanceDecision(); });
        return decided;
    }

    ScratchDirectory scratch;
    std::string path = scratch.path() + "/engine.sqlite";
    nlohmann::json policy;
    CapturedLog log;
    Engine engine;
};

TEST_F(EngineDatabase, NewFileIsMaintainedAndMarkedInUseThenClean)
{
    configure(fileDatabase());
    engine.start();
    EXPECT_TRUE(maintenanceDecided());
    EXPECT_FALSE(log.contains("detected previously unexpected shutdown"));
    EXPECT_EQ(shutdownRow(path), "0");
    onEngineQueue(engine, [&] {
        ASSERT_NE(engine.getDatabaseHandle(), nullptr);
        EXPECT_EQ(columnsOf(engine.getDatabaseHandle(), "engine_kv_pairs"),
                  (std::vector<std::string>{"key_name", "key_value"}));
        EXPECT_EQ(columnsOf(engine.getDatabaseHandle(), "timeline_events").size(), 15u);
    });
    engine.stop();
    EXPECT_EQ(shutdownRow(path), "1");

    // A clean file: no maintenance on the next start, unless the policy forces it.
    engine.start();
    EXPECT_FALSE(maintenanceDecided());
    engine.stop();
}

// The database holds who spoke when: its file and its journals are the owner's alone, whatever the umask.
TEST_F(EngineDatabase, TheFileIsOwnerOnly)
{
    const mode_t previous = ::umask(0);
    configure({{"type", 2}, {"fixedFileName", "engine-own.sqlite"}});
    engine.start();
    engine.stop();
    ::umask(previous);
    struct stat info = {};
    ASSERT_EQ(0, ::stat((scratch.path() + "/engine-own.sqlite").c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    EXPECT_TRUE(log.contains("using '" + scratch.path() + "' as the engine root data directory", ILogger::lInfo));
}

// Without a data directory the engine keeps its files in one of this user's own, not one shared by all.
TEST_F(EngineDatabase, TheDefaultDataDirectoryIsPerUser)
{
    ScopedTmp tmp(scratch.path() + "/tmp");
    policy = testEnginePolicy(std::string());
    policy["database"] = {{"type", 0}};
    engine.performInitialization();
    ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
    engine.start();
    const std::string expected =
        scratch.path() + "/tmp/vocade-" + std::to_string(::geteuid()) + "/com.corvaxa.vocade/engine";
    EXPECT_TRUE(log.contains("using '" + expected + "' as the engine root data directory", ILogger::lInfo));
    for (const std::string& level : {scratch.path() + "/tmp/vocade-" + std::to_string(::geteuid()), expected})
    {
        struct stat info = {};
        ASSERT_EQ(0, ::stat(level.c_str(), &info)) << level;
        EXPECT_EQ(0700u, info.st_mode & 0777) << level;
    }
}

TEST_F(EngineDatabase, ForcedMaintenanceAndSpaceReclamation)
{
    configure(fileDatabase({{"forceMaintenance", true}, {"reclaimSpace", true}}));
    engine.start();
    EXPECT_TRUE(maintenanceDecided());
    EXPECT_TRUE(log.contains("forcing database maintenance as per policy"));
    EXPECT_FALSE(log.contains("database space reclamation failed"));
    engine.stop();
    engine.start();
    EXPECT_TRUE(maintenanceDecided());
}

TEST_F(EngineDatabase, FileLeftInUseByAKilledProcessIsReportedAndMaintained)
{
    // A process that runs an engine on the file and is killed while it is started. The death test runs
    // this test again in a new process: the directory travels through the environment.
    const char* const kVariable = "VOCADE_TEST_KILLED_ENGINE_DIRECTORY";
    const char* inherited = std::getenv(kVariable);
    const std::string directory = inherited != nullptr ? inherited : scratch.path();
    setenv(kVariable, directory.c_str(), 1);
    path = directory + "/engine.sqlite";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Engine running;
            running.performInitialization();
            nlohmann::json p = testEnginePolicy(directory);
            p["database"] = fileDatabase();
            running.setPolicy(p.dump().c_str());
            running.start();
            raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    unsetenv(kVariable);
    ASSERT_EQ(shutdownRow(path), "0");

    configure(fileDatabase());
    engine.start();
    EXPECT_TRUE(log.contains("database: detected previously unexpected shutdown", ILogger::lInfo));
    EXPECT_TRUE(maintenanceDecided());
}

TEST_F(EngineDatabase, OldTimelineTableGainsTheTransmitIdColumnOnce)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_TRUE(SqlUtils::executeSql(
        db, nullptr, nullptr,
        "CREATE TABLE timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) NOT NULL, type INT "
        "NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, ts_started DATETIME NOT NULL, ts_ended DATETIME "
        "NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, node_id CHAR(38) NULL, alias CHAR(16) NULL, rxtx_flags "
        "INT NULL, metadata TEXT NULL, archived BOOL NULL);"
        "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, in_progress) "
        "VALUES ('e1', 'g1', 1, 1, 0, 0);"));
    sqlite3_close(db);

    configure(fileDatabase());
    for (int round = 0; round < 2; ++round)
    {
        engine.start();
        onEngineQueue(engine, [&] {
            const auto columns = columnsOf(engine.getDatabaseHandle(), "timeline_events");
            ASSERT_EQ(columns.size(), 15u);
            EXPECT_EQ(columns.back(), "tx_id");
            uint64_t rows = 0;
            EXPECT_TRUE(
                SqlUtils::getSingleVar(engine.getDatabaseHandle(), "SELECT COUNT(*) FROM timeline_events", "", rows));
            EXPECT_EQ(rows, 1u);
        });
        engine.stop();
    }
    EXPECT_FALSE(log.contains("database: failed"));
}

TEST_F(EngineDatabase, MemoryKindsStartEmptyEveryTime)
{
    for (int type : {0, 1})
    {
        SCOPED_TRACE(type);
        Engine other;
        nlohmann::json p = testEnginePolicy(scratch.path());
        p["database"] = {{"type", type}};
        other.performInitialization();
        ASSERT_TRUE(other.setPolicy(p.dump().c_str()));
        EXPECT_EQ(other.getDatabaseName(), type == 0 ? ":memory:" : ":pagedmemory:");
        for (int round = 0; round < 2; ++round)
        {
            other.start();
            onEngineQueue(other, [&] {
                ASSERT_NE(other.getDatabaseHandle(), nullptr);
                std::string value = "unset";
                SqlUtils::getKvpValue(other.getDatabaseHandle(), "engine_kv_pairs", "shutdown_ok", value);
                EXPECT_EQ(value, "0");
            });
            onEngineQueue(other, [&] { EXPECT_TRUE(other.getLastMaintenanceDecision()); });
            other.stop();
        }
        other.performCleanup();
    }
}

TEST_F(EngineDatabase, OpensAfterTheProcessInitialisedSqliteItself)
{
    // SQLite is initialised here before the engine's first open in this process may have happened.
    sqlite3* own = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &own), SQLITE_OK);
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_SERIALIZED), SQLITE_MISUSE);
    configure(fileDatabase());
    engine.start();
    onEngineQueue(engine, [&] { EXPECT_NE(engine.getDatabaseHandle(), nullptr); });
    EXPECT_FALSE(log.contains("qmw_sqlite3_config"));
    EXPECT_FALSE(log.contains("qmw_sqlite3_open() failed"));
    sqlite3_close(own);
}

TEST_F(EngineDatabase, UnopenableFileLeavesTheEngineWithoutDatabaseAndStartGoesOn)
{
    path = scratch.path() + "/missing-directory/engine.sqlite";
    configure(fileDatabase());
    EXPECT_TRUE(engine.start());
    onEngineQueue(engine, [&] { EXPECT_EQ(engine.getDatabaseHandle(), nullptr); });
    EXPECT_TRUE(log.contains("qmw_sqlite3_open() failed", ILogger::lFatal));
    EXPECT_TRUE(engine.isStarted());
}

} // namespace
