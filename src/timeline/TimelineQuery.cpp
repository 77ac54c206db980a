// Timeline queries: the filter query over a group's rows, and the host's own read-only statement.

#include "config/RequestDocuments.h"
#include "runtime/ILogger.h"
#include "runtime/ProcessUtils.h"
#include "runtime/TextUtils.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineIo.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {
// Timeline::query turns a JSON request into a JSON answer by one of two paths: SQL text in the
// request goes to runHostStatement, anything else to runFilterQuery, which builds its SQL from
// fixed pieces and bound values. Both run inside TimelineIo::withDatabase and hand back an Outcome
// that decides which fields the answer gets. Host statements share the connection with the
// engine's own, so two thread-local variables tell the SQLite callbacks whose statement is
// running. HostStatementScope sets them and clears them again, and must outlive both preparing and
// stepping. The authorizer has to be installed on the connection before a host statement is
// prepared.
const char* const TAG = "Timeline";

// Set while this thread prepares or steps a host statement: the authorizer then admits reading only.
thread_local bool t_hostStatement = false;

// SQLite asks this while it compiles a statement, once per action the statement would take. A
// denied action makes sqlite3_prepare_v2 fail, so a host DELETE or ATTACH never reaches its first
// step. The engine's own statements pass because the flag is false on their thread or outside the
// scope.
int hostStatementAuthorizer(void*, int action, const char*, const char*, const char*, const char*)
{
    if (!t_hostStatement)
    {
        return SQLITE_OK;
    }
    switch (action)
    {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
        return SQLITE_OK;
    default:
        return SQLITE_DENY;
    }
}

// The deadline of the host statement this thread runs; SQLite's progress handler interrupts it past that.
struct HostBudget
{
    uint64_t deadlineNs = 0;
    bool expired = false;
};
// Points into the HostStatementScope alive on this thread and is null otherwise. The progress
// handler is registered with a null argument and finds its deadline through this pointer.
thread_local HostBudget* t_hostBudget = nullptr;

// Every this many virtual machine steps the clock is read: often enough to end within a few milliseconds.
constexpr int kProgressSteps = 1000;

// A non-zero return makes the running sqlite3_step end with SQLITE_INTERRUPT; zero lets it go on.
// Setting expired first lets runHostStatement tell a spent budget from other errors.
int hostStatementProgress(void*)
{
    HostBudget* budget = t_hostBudget;
    if (budget == nullptr)
    {
        return 0;
    }
    if (Utils::getTickNanos() >= budget->deadlineNs)
    {
        budget->expired = true;
        return 1;
    }
    return 0;
}

// Marks this thread as running a host statement for as long as the object lives. Scopes must not
// nest on one thread: the destructor resets the flag and pointer instead of restoring earlier
// values, so an inner scope would end the outer one's protection. Copying is deleted because
// t_hostBudget holds the address of m_budget.
class HostStatementScope
{
public:
    HostStatementScope(sqlite3* database, uint32_t budgetMs) : m_database(database)
    {
        // Milliseconds to nanoseconds, widened first so the product is not cut to 32 bits: 5000 ms
        // gives 5,000,000,000 ns. The time starts here, so preparing counts against the budget
        // too.
        m_budget.deadlineNs = Utils::getTickNanos() + static_cast<uint64_t>(budgetMs) * 1000000u;
        t_hostStatement = true;
        t_hostBudget = &m_budget;
        sqlite3_progress_handler(m_database, kProgressSteps, &hostStatementProgress, nullptr);
    }
    ~HostStatementScope()
    {
        // The handler goes before the pointer it reads is cleared. Zero steps with a null callback
        // switches it off, so later statements on the connection run without it.
        sqlite3_progress_handler(m_database, 0, nullptr, nullptr);
        t_hostBudget = nullptr;
        t_hostStatement = false;
    }
    bool expired() const
    {
        return m_budget.expired;
    }
    HostStatementScope(const HostStatementScope&) = delete;
    HostStatementScope& operator=(const HostStatementScope&) = delete;

private:
    sqlite3* m_database;
    HostBudget m_budget;
};

// Appends the SQLite code to the text: "no statement" with SQLITE_ERROR becomes "no statement
// [dberror=1]". The longest int still fits the 32-byte suffix.
std::string errorText(const char* message, int code)
{
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), " [dberror=%d]", code);
    return std::string(message != nullptr ? message : "") + suffix;
}

// SQLite converts the value to text, so the integer 42 comes out as "42", and NULL becomes an
// empty string that cannot be told from stored empty text. The length is asked for after the text
// call, since that conversion can change the byte count.
std::string columnText(sqlite3_stmt* statement, int column)
{
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (text == nullptr)
    {
        return std::string();
    }
    const int length = sqlite3_column_bytes(statement, column);
    return Utils::repairUtf8(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

struct Outcome
{
    bool success = false;
    std::string errorMessage;
};

// The host's statement: exactly one, read-only, under the authorizer; anything else is refused before
// it runs. No transaction is opened, so no row written meanwhile can be undone. A statement past its time
// budget or its row cap ends with an error instead of holding "engineMainQ" and the database lock.
Outcome runHostStatement(sqlite3* database, const std::string& sql, const TimelineIo::HostStatementLimits& limits,
                         nlohmann::json& records, size_t& count)
{
    Outcome outcome;
    HostStatementScope scope(database, limits.timeBudgetMs);
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(database, sql.c_str(), static_cast<int>(sql.size()), &statement, &tail);
    if (rc != SQLITE_OK)
    {
        // The message is copied before finalizing, because later calls on the connection may
        // replace it.
        outcome.errorMessage = errorText(sqlite3_errmsg(database), rc);
        sqlite3_finalize(statement);
        return outcome;
    }
    // Preparing succeeds with a null statement when the text holds nothing but blanks or comments.
    if (statement == nullptr)
    {
        outcome.errorMessage = errorText("no statement", SQLITE_ERROR);
        return outcome;
    }
    // Whatever follows must hold no further statement.
    while (tail != nullptr && *tail != 0)
    {
        sqlite3_stmt* next = nullptr;
        const char* nextTail = nullptr;
        // Trailing blanks, comments or a lone semicolon compile to a null statement and are
        // accepted. "SELECT 1; SELECT 2" yields a second statement and is refused, as is a tail
        // that does not compile.
        const int nextRc = sqlite3_prepare_v2(database, tail, -1, &next, &nextTail);
        if (nextRc != SQLITE_OK || next != nullptr)
        {
            sqlite3_finalize(next);
            sqlite3_finalize(statement);
            outcome.errorMessage = errorText("only one statement is allowed", SQLITE_ERROR);
            return outcome;
        }
        if (nextTail == tail)
        {
            break;
        }
        tail = nextTail;
    }
    // Checks the compiled statement as a whole, in addition to the authorizer's check of single
    // actions. Neither replaces the other: SQLite counts a plain BEGIN as read-only, so it is the
    // authorizer that keeps transactions out.
    if (!sqlite3_stmt_readonly(statement))
    {
        sqlite3_finalize(statement);
        outcome.errorMessage = errorText("only a read-only statement is allowed", SQLITE_READONLY);
        return outcome;
    }
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
    {
        // Tested before the row is read, so a result of exactly maxRows rows succeeds. With a cap
        // of 2, the third row ends the statement and the two collected rows are dropped, so the
        // host never gets a silently shortened result.
        if (count >= limits.maxRows)
        {
            sqlite3_finalize(statement);
            records = nlohmann::json::array();
            count = 0;
            outcome.errorMessage = errorText(
                ("statement ended: more than " + std::to_string(limits.maxRows) + " rows").c_str(), SQLITE_TOOBIG);
            return outcome;
        }
        const int columns = sqlite3_column_count(statement);
        if (columns <= 0)
        {
            Log::e(TAG, "no columns passed to callback");
            continue;
        }
        nlohmann::json record = nlohmann::json::object();
        for (int column = 0; column < columns; ++column)
        {
            const char* name = sqlite3_column_name(statement, column);
            // Keyed by column name, so of two columns with the same name the later one stays:
            // "SELECT 1 AS a, 2 AS a" gives a single "a" holding "2".
            record[name != nullptr ? name : ""] = columnText(statement, column);
        }
        records.push_back(std::move(record));
        ++count;
    }
    if (rc != SQLITE_DONE)
    {
        outcome.errorMessage =
            scope.expired()
                ? errorText(("statement ended: it ran past its " + std::to_string(limits.timeBudgetMs) + " ms budget")
                                .c_str(),
                            rc)
                : errorText(sqlite3_errmsg(database), rc);
        sqlite3_finalize(statement);
        records = nlohmann::json::array();
        count = 0;
        return outcome;
    }
    sqlite3_finalize(statement);
    outcome.success = true;
    return outcome;
}

// started and ended begin at opposite extremes so the first event replaces both. Events of 100 to
// 250 and 180 to 400 give 100 and 400. With count 0 the extremes remain and query leaves them out.
struct FilterResult
{
    size_t count = 0;
    uint64_t started = std::numeric_limits<uint64_t>::max();
    uint64_t ended = 0;
    nlohmann::json events = nlohmann::json::array();
};

// Each optional condition is added when its parameter is set, and its value is bound later under
// the same test. The two runs of tests must keep the same order, as placeholders are matched by
// position: with just onlyType and maxCount set, the group is 1, the type 2 and the limit 3.
// onlyCommitted adds a constant and takes no position. Values are bound, not pasted in, so a quote
// in an alias stays data.
Outcome runFilterQuery(sqlite3* database, const std::string& groupId,
                       const ConfigurationObjects::TimelineQueryParameters& parameters, FilterResult& result)
{
    Outcome outcome;
    std::string sql = "SELECT metadata FROM timeline_events WHERE group_id = ?";
    if (parameters.onlyCommitted)
    {
        sql += " AND in_progress = 0";
    }
    if (!parameters.onlyAlias.empty())
    {
        sql += " AND alias = ?";
    }
    if (!parameters.onlyNodeId.empty())
    {
        sql += " AND node_id = ?";
    }
    if (parameters.onlyDirection > 0)
    {
        sql += " AND direction = ?";
    }
    if (parameters.onlyType > 0)
    {
        sql += " AND type = ?";
    }
    if (parameters.onlyTxId > 0)
    {
        sql += " AND tx_id = ?";
    }
    if (parameters.startedOnOrAfter != 0)
    {
        sql += " AND ts_started >= ?";
    }
    if (parameters.endedOnOrBefore != 0)
    {
        sql += " AND ts_ended <= ?";
    }
    sql += parameters.mostRecentFirst ? " ORDER BY ts_started DESC" : " ORDER BY ts_started ASC";
    if (parameters.maxCount > 0)
    {
        sql += " LIMIT ?";
    }
    sql += ";";

    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(database, sql.c_str(), -1, &statement, nullptr);
    if (rc != SQLITE_OK)
    {
        outcome.errorMessage = errorText(sqlite3_errmsg(database), rc);
        sqlite3_finalize(statement);
        return outcome;
    }
    int index = 0;
    auto bindText = [&](const std::string& text) {
        sqlite3_bind_text(statement, ++index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    };
    auto bindInt = [&](int64_t value) { sqlite3_bind_int64(statement, ++index, value); };
    bindText(groupId);
    if (!parameters.onlyAlias.empty())
    {
        bindText(parameters.onlyAlias);
    }
    if (!parameters.onlyNodeId.empty())
    {
        bindText(parameters.onlyNodeId);
    }
    if (parameters.onlyDirection > 0)
    {
        bindInt(parameters.onlyDirection);
    }
    if (parameters.onlyType > 0)
    {
        bindInt(parameters.onlyType);
    }
    if (parameters.onlyTxId > 0)
    {
        bindInt(parameters.onlyTxId);
    }
    // Times beyond the signed range are bounds no stored time reaches.
    const auto clampTime = [](uint64_t value) {
        // A plain cast of 2^63 would turn negative, and the "started on or after" condition would
        // then match every non-negative time instead of none.
        return static_cast<int64_t>(std::min<uint64_t>(value, std::numeric_limits<int64_t>::max()));
    };
    if (parameters.startedOnOrAfter != 0)
    {
        bindInt(clampTime(parameters.startedOnOrAfter));
    }
    if (parameters.endedOnOrBefore != 0)
    {
        bindInt(clampTime(parameters.endedOnOrBefore));
    }
    if (parameters.maxCount > 0)
    {
        bindInt(parameters.maxCount);
    }

    TimelineEvent event;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
    {
        // Rows skipped here or below are logged and do not fail the query. LIMIT has already
        // counted them, so fewer than maxCount events can come back even when more rows match.
        if (sqlite3_column_count(statement) <= 0)
        {
            Log::e(TAG, "no columns passed to callback");
            continue;
        }
        const unsigned char* raw = sqlite3_column_text(statement, 0);
        const int length = sqlite3_column_bytes(statement, 0);
        if (raw == nullptr || length == 0)
        {
            Log::e(TAG, "null or empty metadata");
            continue;
        }
        const std::string metadata(reinterpret_cast<const char*>(raw), static_cast<size_t>(length));
        if (!event.deserialize(metadata.c_str()))
        {
            Log::e(TAG, "cannot deserialize metadata [%s]",
                   Utils::repairUtf8(metadata.data(), metadata.size()).c_str());
            continue;
        }
        result.started = std::min(result.started, event.getStarted());
        result.ended = std::max(result.ended, event.getEnded());
        result.events.push_back(event.getRawDocument());
        ++result.count;
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE)
    {
        outcome.errorMessage = errorText(sqlite3_errmsg(database), rc);
        return outcome;
    }
    outcome.success = true;
    return outcome;
}
} // namespace

// The connection keeps one authorizer for all its statements; the thread-local flag decides at
// each call whether it restricts anything.
void TimelineIo::installHostStatementAuthorizer(sqlite3* database)
{
    if (database != nullptr)
    {
        sqlite3_set_authorizer(database, &hostStatementAuthorizer, nullptr);
    }
}

// Failures are reported inside the returned JSON through "success" and "errorMessage". A null,
// empty or unreadable request runs with default parameters. A host statement is not narrowed to
// this group, as the group id goes to the filter query alone.
std::string Timeline::query(const char* queryJson)
{
    ConfigurationObjects::TimelineQueryParameters parameters;
    if (queryJson != nullptr && queryJson[0] != 0)
    {
        // Read into a separate object so that a failed parse cannot leave half-read parameters
        // behind.
        ConfigurationObjects::TimelineQueryParameters read;
        if (read.deserialize(queryJson))
        {
            parameters = read;
        }
        else
        {
            Log::e(TAG, "cannot deserialize query parameters");
        }
    }

    const uint64_t startedNs = Utils::getTickNanos();
    const bool host = !parameters.sql.empty();
    Outcome outcome;
    nlohmann::json records = nlohmann::json::array();
    size_t hostCount = 0;
    FilterResult filtered;
    TimelineIo* io = getIo();
    const TimelineIo::HostStatementLimits limits =
        io != nullptr ? io->getHostStatementLimits() : TimelineIo::HostStatementLimits{};
    // The callback writes to locals captured by reference, so it must have finished when
    // withDatabase returns. A false result means it did not run, and the answer then reports "no
    // database [dberror=21]".
    const bool ran = io != nullptr && io->withDatabase([&](sqlite3* database) {
        outcome = host ? runHostStatement(database, parameters.sql, limits, records, hostCount)
                       : runFilterQuery(database, getGroupId(), parameters, filtered);
    });
    if (!ran)
    {
        outcome.success = false;
        outcome.errorMessage = errorText("no database", SQLITE_MISUSE);
    }
    // Includes any wait for the database, but not the parsing of the request. 2,500,000 ns gives
    // 2.5.
    const double execMs = static_cast<double>(Utils::getTickNanos() - startedNs) * 1e-6;

    nlohmann::json result = nlohmann::json::object();
    result["success"] = outcome.success;
    if (!outcome.success)
    {
        result["errorMessage"] = outcome.errorMessage;
    }
    else if (host)
    {
        result["count"] = hostCount;
        result["records"] = std::move(records);
    }
    else
    {
        result["count"] = filtered.count;
        if (filtered.count != 0)
        {
            result["started"] = filtered.started;
            result["ended"] = filtered.ended;
        }
        result["events"] = std::move(filtered.events);
    }
    result["execMs"] = execMs;
    // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
    // would throw on it. Event documents and error messages have not gone through repairUtf8 here.
    return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
