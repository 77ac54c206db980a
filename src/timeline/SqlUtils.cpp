/*
 * Runs SQL over a caller's SQLite connection in two ways. executeSql hands the whole text to
 * sqlite3_exec, with row callbacks that copy the first column of the first row into a caller's
 * variable; getSingleVar is built on it. The key/value functions go through prepare instead, which
 * binds their texts and returns an owning handle, so each return path finalizes the statement.
 * Both ways report a failed SQLite call as false plus, if asked for, a text ending in the result
 * code.
 */
#include "timeline/SqlUtils.h"

#include <sqlite3.h>

#include <cstdlib>
#include <memory>

namespace SqlUtils {

namespace {

struct StatementCloser
{
    void operator()(sqlite3_stmt* statement) const
    {
        sqlite3_finalize(statement);
    }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Has to run before the next call on the connection, since sqlite3_errmsg describes the latest
// one. Code 19 with the message "x" gives "x [dberror=19]".
void describeError(sqlite3* db, int rc, std::string* errorText)
{
    if (errorText == nullptr)
    {
        return;
    }
    const char* message = db != nullptr ? sqlite3_errmsg(db) : nullptr;
    *errorText = message != nullptr ? message : "";
    *errorText += " [dberror=" + std::to_string(rc) + "]";
}

// Prepares the statement and binds the texts in order; null on failure (errorText set).
Statement prepare(sqlite3* db, const std::string& sql, std::initializer_list<const std::string*> texts,
                  std::string* errorText)
{
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
    // Owned before the checks, so a failure below cannot leak it. SQLite answers OK with a null
    // statement for empty text, which counts as a failure here.
    Statement statement(raw);
    if (rc != SQLITE_OK || !statement)
    {
        describeError(db, rc, errorText);
        return nullptr;
    }
    // SQLite numbers parameters from 1, so the first text fills the first question mark.
    int index = 1;
    for (const std::string* text : texts)
    {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's strings need not outlive
        // this call.
        rc = sqlite3_bind_text(statement.get(), index++, text->c_str(), static_cast<int>(text->size()),
                               SQLITE_TRANSIENT);
        if (rc != SQLITE_OK)
        {
            describeError(db, rc, errorText);
            return nullptr;
        }
    }
    return statement;
}

} // namespace

bool executeSql(sqlite3* db, RowCallback callback, void* context, const char* sql, std::string* errorText)
{
    if (db == nullptr || sql == nullptr)
    {
        if (errorText != nullptr)
        {
            *errorText = "no database [dberror=" + std::to_string(SQLITE_MISUSE) + "]";
        }
        return false;
    }
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, callback, context, &message);
    const bool ok = rc == SQLITE_OK || rc == SQLITE_ABORT;
    if (errorText != nullptr)
    {
        if (!ok)
        {
            *errorText = message != nullptr ? message : "";
            *errorText += " [dberror=" + std::to_string(rc) + "]";
        }
        else if (message != nullptr)
        {
            *errorText = message;
        }
    }
    // The message comes from SQLite's own allocator, so it must go back through sqlite3_free,
    // which accepts null.
    sqlite3_free(message);
    return ok;
}

// sqlite3_exec hands each column over as text, so the number is parsed in base 10: "42" gives 42,
// and text without a leading number gives 0.
int cb_uint64_var(void* context, int columnCount, char** values, char**)
{
    auto* out = static_cast<uint64_t*>(context);
    if (out != nullptr)
    {
        *out =
            (columnCount > 0 && values != nullptr && values[0] != nullptr) ? std::strtoull(values[0], nullptr, 10) : 0;
    }
    return 1;
}

int cb_string_var(void* context, int columnCount, char** values, char**)
{
    auto* out = static_cast<std::string*>(context);
    if (out != nullptr)
    {
        if (columnCount > 0 && values != nullptr && values[0] != nullptr)
        {
            *out = values[0];
        }
        else
        {
            out->clear();
        }
    }
    return 1;
}

// A query without rows never reaches the callback, so it answers true and leaves the 0 set here.
bool getSingleVar(sqlite3* db, const char* sql, const char*, uint64_t& output, std::string* errorText)
{
    output = 0;
    return executeSql(db, &cb_uint64_var, &output, sql, errorText);
}

bool setKvpValue(sqlite3* db, const char* table, const std::string& key, const std::string& value,
                 std::string* errorText)
{
    if (db == nullptr || table == nullptr)
    {
        return false;
    }
    // A table name cannot be bound as a parameter, hence the concatenation. Replacing an existing
    // pair relies on the table keeping key_name unique.
    const std::string sql = std::string("INSERT OR REPLACE INTO ") + table + " (key_name, key_value) VALUES (?, ?);";
    Statement statement = prepare(db, sql, {&key, &value}, errorText);
    if (!statement)
    {
        return false;
    }
    const int rc = sqlite3_step(statement.get());
    if (rc != SQLITE_DONE)
    {
        describeError(db, rc, errorText);
        return false;
    }
    return true;
}

bool getKvpValue(sqlite3* db, const char* table, const std::string& key, std::string& value, std::string* errorText)
{
    if (db == nullptr || table == nullptr)
    {
        return false;
    }
    const std::string sql = std::string("SELECT key_value FROM ") + table + " WHERE key_name = ?;";
    Statement statement = prepare(db, sql, {&key}, errorText);
    if (!statement)
    {
        return false;
    }
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_ROW)
    {
        // The pointer is valid only until the statement is stepped again or finalized, so the text
        // is copied out first. A stored NULL arrives as a null pointer and empties value.
        const unsigned char* text = sqlite3_column_text(statement.get(), 0);
        if (text != nullptr)
        {
            value = reinterpret_cast<const char*>(text);
        }
        else
        {
            value.clear();
        }
        return true;
    }
    // No row is not an error, so a caller can put its default into value beforehand.
    if (rc == SQLITE_DONE)
    {
        return true;
    }
    describeError(db, rc, errorText);
    return false;
}

} // namespace SqlUtils
