// Timeline queries: the filter query's parameters, and host statements that must only ever read.

#include "TimelineFixture.h"
#include "runtime/ILogger.h"

#include <future>
#include <nlohmann/json.hpp>

using namespace TimelineTesting;

namespace {

const char* const kNodeA = "{aaaaaaaa-0000-4000-8000-000000000001}";
const char* const kNodeB = "{bbbbbbbb-0000-4000-8000-000000000002}";

// Rows go straight into SQLite through the fixture's "database" handle, queries go through
// "timeline", and the answer is parsed back from JSON. Filter tests therefore depend on the exact
// seed rows in SetUp: changing a time, alias or node there changes expected ids, counts and time
// spans further down.
class TimelineQueryTest : public TimelineFixture
{
protected:
    void SetUp() override
    {
        TimelineFixture::SetUp();
        // Only e1, e2 and e3 are committed, in the fixture's group and readable, so they are what
        // an unfiltered query returns. Their start times rise with their ids, which makes the sort
        // order visible in the id list.
        insert("e1", kGroupId, 1, 1, 1000, 2000, false, "O'Brien", kNodeA, 7);
        insert("e2", kGroupId, 1, 2, 3000, 4000, false, "bob", kNodeB, 8);
        // The null alias and node id are stored as SQL NULL, so this row also covers reading a
        // NULL column as text.
        insert("e3", kGroupId, 3, 0, 5000, 6000, false, nullptr, nullptr, 0);
        // The event is still in progress and has no end time yet. It appears only when a query
        // sets "onlyCommitted" to false.
        insert("e4", kGroupId, 1, 1, 7000, 0, true, "bob", kNodeB, 9);
        // Shares its alias, node and transmit id with e2 but sits in another group, so a filter
        // that forgot the group would return it as well.
        insert("e5", "{other}", 1, 1, 9000, 9500, false, "bob", kNodeB, 8);
        // Starts at 8000, later than e1, e2 and e3, and its metadata is not JSON. It matches the
        // columns of a normal query but cannot be turned into an event.
        insert("bad", kGroupId, 1, 1, 8000, 8100, false, "bob", kNodeB, 8, "garbage");
    }

    // A row with the given columns; its metadata is the event's own document unless given.
    void insert(const char* id, const char* group, int type, int direction, uint64_t started, uint64_t ended,
                bool inProgress, const char* alias, const char* nodeId, int64_t txId, const char* metadata = nullptr)
    {
        // Only id, type and the two times go into the document. Direction, alias, node id and
        // transmit id exist only as columns, so filters on them can match only through the
        // columns.
        TimelineEvent event;
        event.setId(id);
        event.setType(static_cast<ConfigurationObjects::TimelineEvent::EventType_t>(type));
        event.setStarted(started);
        event.setEnded(ended);
        const std::string document = metadata != nullptr ? metadata : event.toJsonString(true);
        sqlite3_stmt* statement = nullptr;
        // A fatal assertion needs a function returning void, and it leaves only this helper. The
        // calling test carries on after a failed insert.
        ASSERT_EQ(sqlite3_prepare_v2(database,
                                     "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, "
                                     "ts_ended, in_progress, alias, node_id, tx_id, metadata) VALUES (?, ?, ?, ?, ?, "
                                     "?, ?, ?, ?, ?, ?);",
                                     -1, &statement, nullptr),
                  SQLITE_OK);
        // Parameter indexes start at 1. SQLITE_TRANSIENT makes SQLite take its own copy of the
        // text, and -1 reads up to the terminating zero.
        sqlite3_bind_text(statement, 1, id, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, group, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(statement, 3, type);
        sqlite3_bind_int(statement, 4, direction);
        sqlite3_bind_int64(statement, 5, static_cast<int64_t>(started));
        sqlite3_bind_int64(statement, 6, static_cast<int64_t>(ended));
        sqlite3_bind_int(statement, 7, inProgress ? 1 : 0);
        // A parameter that is never bound stays NULL, so skipping the bind stores NULL rather than
        // an empty string.
        if (alias != nullptr)
        {
            sqlite3_bind_text(statement, 8, alias, -1, SQLITE_TRANSIENT);
        }
        if (nodeId != nullptr)
        {
            sqlite3_bind_text(statement, 9, nodeId, -1, SQLITE_TRANSIENT);
        }
        sqlite3_bind_int64(statement, 10, txId);
        sqlite3_bind_text(statement, 11, document.c_str(), -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
    }

    static std::vector<std::string> idsOf(const nlohmann::json& result)
    {
        std::vector<std::string> ids;
        // A missing "events" counts as an empty list here, so a test that cares about the
        // difference must check for the array itself.
        for (const auto& event : result.value("events", nlohmann::json::array()))
        {
            ids.push_back(event.value("id", ""));
        }
        return ids;
    }

    // Everything a statement could change: the rows, the schema, a pragma and the files beside the database.
    std::string snapshot()
    {
        std::string out;
        // The lambda captures nothing, so it converts to the plain function pointer sqlite3_exec
        // takes; the output string travels through the context pointer instead. Returning 0
        // continues with the next row, any other value would abort the query.
        auto collect = [](void* context, int columns, char** values, char**) {
            auto* text = static_cast<std::string*>(context);
            for (int i = 0; i < columns; ++i)
            {
                *text += values[i] != nullptr ? values[i] : "<null>";
                *text += "|";
            }
            *text += "\n";
            return 0;
        };
        // The fixed order keeps two snapshots of the same rows identical as text.
        sqlite3_exec(database, "SELECT * FROM timeline_events ORDER BY event_id;", collect, &out, nullptr);
        sqlite3_exec(database, "SELECT type, name, sql FROM sqlite_master ORDER BY name;", collect, &out, nullptr);
        sqlite3_exec(database, "PRAGMA writable_schema;", collect, &out, nullptr);
        // An attached database is listed here even when none of its tables has been touched.
        sqlite3_exec(database, "PRAGMA database_list;", collect, &out, nullptr);
        // Autocommit is 0 while a transaction is open, so a BEGIN left behind shows up as a
        // difference.
        out += "autocommit=" + std::to_string(sqlite3_get_autocommit(database)) + "\n";
        if (DIR* dir = ::opendir(scratch.path().c_str()))
        {
            std::vector<std::string> names;
            while (const dirent* entry = ::readdir(dir))
            {
                names.push_back(entry->d_name);
            }
            ::closedir(dir);
            // readdir promises no order, so the names are sorted before they are compared. Only
            // names are recorded, which is enough to notice a copied or attached database file.
            std::sort(names.begin(), names.end());
            for (const std::string& name : names)
            {
                out += name + "\n";
            }
        }
        return out;
    }
};

struct QueryCase
{
    const char* name;
    const char* query; // null: no text at all
    // Compared in sequence, so each case checks the sort order as well as the selection.
    std::vector<std::string> ids;
    uint64_t started; // 0: "started" and "ended" absent
    uint64_t ended;
};

TEST_F(TimelineQueryTest, FilterQueries)
{
    // The case table keeps only the pointer from c_str(), so this string must outlive the loop.
    const std::string byNode = std::string(R"({"onlyNodeId":")") + kNodeB + "\"}";
    // Null, empty and unreadable text give newest first, while a document that parses, even "{}",
    // gives oldest first. The expected span runs from the smallest start to the largest end of the
    // returned events: with "maxCount" 2 these are e1 (1000 to 2000) and e2 (3000 to 4000), hence
    // 1000 to 4000. With e4 included the end stays 6000, because its own end is 0.
    const QueryCase cases[] = {
        {"null", nullptr, {"e3", "e2", "e1"}, 1000, 6000},
        {"empty", "", {"e3", "e2", "e1"}, 1000, 6000},
        {"unreadable", "{not json", {"e3", "e2", "e1"}, 1000, 6000},
        {"empty document sorts oldest first", "{}", {"e1", "e2", "e3"}, 1000, 6000},
        {"alias with a quote", R"({"onlyAlias":"O'Brien"})", {"e1"}, 1000, 2000},
        {"alias that would close the literal", R"({"onlyAlias":"x' OR '1'='1"})", {}, 0, 0},
        {"node id", byNode.c_str(), {"e2"}, 3000, 4000},
        {"direction", R"({"onlyDirection":1})", {"e1"}, 1000, 2000},
        {"type", R"({"onlyType":3})", {"e3"}, 5000, 6000},
        {"transmit id", R"({"onlyTxId":8})", {"e2"}, 3000, 4000},
        {"started on or after", R"({"startedOnOrAfter":3000})", {"e2", "e3"}, 3000, 6000},
        {"ended on or before", R"({"endedOnOrBefore":4000})", {"e1", "e2"}, 1000, 4000},
        {"max count", R"({"maxCount":2})", {"e1", "e2"}, 1000, 4000},
        // The limit counts rows: the unreadable newest one takes a place and is skipped.
        {"max count, newest first", R"({"maxCount":2,"mostRecentFirst":true})", {"e3"}, 5000, 6000},
        {"no limit", R"({"maxCount":0})", {"e1", "e2", "e3"}, 1000, 6000},
        {"no match", R"({"onlyAlias":"nobody"})", {}, 0, 0},
        {"in progress too", R"({"onlyCommitted":false})", {"e1", "e2", "e3", "e4"}, 1000, 6000},
    };
    for (const QueryCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets its own capture, so an error logged by an earlier case cannot satisfy or
        // spoil the check below.
        CapturedLog log;
        const std::string text = timeline->query(c.query);
        const nlohmann::json result = nlohmann::json::parse(text);
        // The fallback is the opposite of the expected value, so a missing field fails the check.
        // The 99 below works the same way, as no case expects that many events.
        EXPECT_EQ(result.value("success", false), true) << text;
        EXPECT_EQ(idsOf(result), c.ids);
        EXPECT_EQ(result.value("count", 99u), c.ids.size());
        EXPECT_TRUE(result.contains("execMs"));
        if (c.started != 0)
        {
            EXPECT_EQ(result.value("started", 0u), c.started);
            EXPECT_EQ(result.value("ended", 0u), c.ended);
        }
        else
        {
            EXPECT_FALSE(result.contains("started"));
            EXPECT_FALSE(result.contains("ended"));
            // With no match, "events" must still be present as an empty array; idsOf alone would
            // not notice if it were missing.
            EXPECT_TRUE(result["events"].is_array());
        }
        // Checks both directions: unreadable text must log the error, and every other case, null
        // and empty text included, must not.
        EXPECT_EQ(log.contains("cannot deserialize query parameters", ILogger::lError),
                  std::string(c.name) == "unreadable");
    }
    // Skipping the bad row is not silent: the query succeeds, yet its metadata text appears in the
    // log as an error.
    CapturedLog log;
    timeline->query(nullptr);
    EXPECT_TRUE(log.contains("cannot deserialize metadata [garbage]", ILogger::lError));
}

// Failure is reported in the same JSON form as success, with an error message and the execution
// time, so a caller can parse the answer either way.
TEST_F(TimelineQueryTest, WithoutADatabaseTheQueryFails)
{
    makeTimeline(false);
    const nlohmann::json result = nlohmann::json::parse(timeline->query(nullptr));
    EXPECT_EQ(result.value("success", true), false);
    EXPECT_NE(result.value("errorMessage", "").find("[dberror="), std::string::npos);
    EXPECT_TRUE(result.contains("execMs"));
}

TEST_F(TimelineQueryTest, HostStatementsThatWouldChangeAnythingAreRefused)
{
    const std::string dir = scratch.path();
    // The list mixes direct writes, changes to connection state, several statements in one text,
    // and text that holds no statement or fails to compile. Entries beginning with "SELECT 1;"
    // show that a harmless first statement does not let a second one through.
    const std::string statements[] = {
        "DROP TABLE timeline_events",
        "DELETE FROM timeline_events",
        "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, in_progress) VALUES ('x', 'g', "
        "1, 1, 1, 0)",
        "UPDATE timeline_events SET alias = 'x'",
        "ATTACH DATABASE '" + dir + "/attached.db' AS other",
        "SELECT 1; DROP TABLE timeline_events",
        "SELECT 1; COMMIT; DROP TABLE timeline_events",
        "COMMIT; DROP TABLE timeline_events",
        "BEGIN",
        "BEGIN; SELECT 1",
        "PRAGMA writable_schema=ON",
        "PRAGMA journal_mode=OFF",
        "VACUUM INTO '" + dir + "/copy.db'",
        "CREATE TEMP TABLE t(x)",
        "-- a comment only",
        "   ",
        "SELECT * FROM nowhere",
    };
    // Taken once, before the loop, so anything a statement leaves behind also fails the
    // comparisons after it.
    const std::string before = snapshot();
    for (const std::string& sql : statements)
    {
        SCOPED_TRACE(sql);
        // A braced list whose elements are pairs starting with a string becomes a JSON object,
        // here {"sql": ...}. Going through dump() escapes the quotes inside the statement.
        const nlohmann::json query = {{"sql", sql}};
        const nlohmann::json result = nlohmann::json::parse(timeline->query(query.dump().c_str()));
        EXPECT_EQ(result.value("success", true), false);
        EXPECT_NE(result.value("errorMessage", "").find("[dberror="), std::string::npos);
        // A refused text yields no partial result, even if it starts with a SELECT that could have
        // run.
        EXPECT_FALSE(result.contains("records"));
        EXPECT_EQ(snapshot(), before);
    }
    // The connection still serves everyone else, writes included.
    insert("after", kGroupId, 1, 1, 10, 20, false, "z", nullptr, 0);
}

TEST_F(TimelineQueryTest, AHostSelectGivesRecordsAsText)
{
    // A comment after the closing semicolon is accepted, unlike a second statement. The blob
    // x'ff41' is there to produce a byte that is not valid UTF-8.
    const nlohmann::json query = {
        {"sql", "SELECT event_id, node_id, x'ff41' AS b, tx_id FROM timeline_events WHERE event_id IN ('e1', 'e3') "
                "ORDER BY event_id; -- trailing comment"}};
    const nlohmann::json result = nlohmann::json::parse(timeline->query(query.dump().c_str()));
    ASSERT_EQ(result.value("success", false), true) << result.dump();
    EXPECT_EQ(result.value("count", 0u), 2u);
    // Numbers come back as strings and NULL as an empty string. In the blob, ff becomes the
    // replacement character U+FFFD and 41 is the letter A, so the answer remains valid JSON.
    const nlohmann::json expected = nlohmann::json::parse(R"([
        {"event_id": "e1", "node_id": "{aaaaaaaa-0000-4000-8000-000000000001}", "b": "\ufffdA", "tx_id": "7"},
        {"event_id": "e3", "node_id": "", "b": "\ufffdA", "tx_id": "0"}])");
    EXPECT_EQ(result["records"], expected);

    // A recursive common table expression only reads.
    const nlohmann::json recursive = {
        {"sql", "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3) SELECT x FROM n"}};
    // The recursion yields 1, 2 and 3 and stops once x < 3 is false, giving three rows.
    EXPECT_EQ(nlohmann::json::parse(timeline->query(recursive.dump().c_str())).value("count", 0u), 3u);
}

// A host statement runs on "engineMainQ" under the database lock: past its time budget or its row cap it
// ends with a clear error, and the connection serves everyone afterwards.
TEST_F(TimelineQueryTest, AHostStatementEndsAtItsTimeBudgetOrRowCap)
{
    const TimelineIo::HostStatementLimits defaults;

    struct Case
    {
        const char* name;
        uint32_t timeBudgetMs;
        size_t maxRows;
        const char* sql;
        const char* error;
    };
    // Each case leaves the other limit out of reach. count(*) would give a single row, far below
    // its cap, and the 51-row statement has an hour but a cap of 50.
    const Case cases[] = {
        // Counting to a billion takes minutes: only the time budget, the default one, ends it.
        {"endless recursion", defaults.timeBudgetMs, 1000000000,
         "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1000000000) SELECT count(*) FROM n",
         "ms budget [dberror=9]"},
        {"too many rows", 3600000, 50,
         "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 51) SELECT x FROM n",
         "more than 50 rows [dberror=18]"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The limits stay on "io" until set again, so each case replaces both values and the check
        // after the loop sets its own.
        io->setHostStatementLimits({c.timeBudgetMs, c.maxRows});
        const nlohmann::json query = {{"sql", c.sql}};
        const nlohmann::json result = nlohmann::json::parse(timeline->query(query.dump().c_str()));
        EXPECT_EQ(result.value("success", true), false) << result.dump();
        EXPECT_NE(result.value("errorMessage", "").find(c.error), std::string::npos) << result.dump();
        EXPECT_FALSE(result.contains("records"));
    }
    // After a statement that ran out of time, the same connection answers one at the cap exactly, given all
    // the time it needs.
    io->setHostStatementLimits({3600000, 51});
    // Produces the rows 1 to 51, the statement that failed above under a cap of 50. Reaching the
    // cap is allowed; only going past it is an error.
    const nlohmann::json exact = {
        {"sql", "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 51) SELECT x FROM n"}};
    const nlohmann::json result = nlohmann::json::parse(timeline->query(exact.dump().c_str()));
    EXPECT_EQ(result.value("success", false), true) << result.dump();
    EXPECT_EQ(result.value("count", 0u), 51u);
    // Runs before the insert below, which would add a fourth committed row to the group.
    EXPECT_EQ(nlohmann::json::parse(timeline->query("{}")).value("count", 0u), 3u);
    insert("after", kGroupId, 1, 1, 10, 20, false, "z", nullptr, 0);
}

// A function the host statement calls hands a row write to "timelineIo" while the statement runs.
void queueRowWrite(sqlite3_context* context, int, sqlite3_value**)
{
    // The user data is the pointer given at registration, which is the fixture's "io".
    auto* io = static_cast<TimelineIo*>(sqlite3_user_data(context));
    // Only queues the work and returns to the running statement. The lambda copies the pointer,
    // since the local variable is gone by the time the task runs.
    io->submit("row", [io] {
        io->withDatabase([](sqlite3* database) {
            sqlite3_exec(database,
                         "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, in_progress) "
                         "VALUES ('during', 'g', 1, 1, 1, 0);",
                         nullptr, nullptr, nullptr);
        });
    });
    // Gives the SELECT a value to return, so the host statement itself completes normally.
    sqlite3_result_int(context, 1);
}

// The write is handed over while the host statement is still running, and must outlast whatever
// ends that statement. A row caught in a transaction that is then rolled back would be missing at
// the final check.
TEST_F(TimelineQueryTest, ARowWrittenDuringAHostStatementStays)
{
    // SQL functions belong to one connection, so this must be registered on the connection that
    // runs host statements. The null destructor leaves "io" owned by the fixture.
    ASSERT_EQ(
        sqlite3_create_function(database, "queue_row_write", 0, SQLITE_UTF8, io, &queueRowWrite, nullptr, nullptr),
        SQLITE_OK);
    const nlohmann::json query = {{"sql", "SELECT queue_row_write() AS queued"}};
    const nlohmann::json result = nlohmann::json::parse(timeline->query(query.dump().c_str()));
    EXPECT_EQ(result.value("success", false), true) << result.dump();
    // The queued insert may still be waiting when the query returns, so the queue has to empty
    // before the row is looked up.
    drain();
    EXPECT_TRUE(row("during").found);
}

} // namespace
