#pragma once

#include <cstdint>
#include <string>

struct sqlite3;

// Free helpers over one SQLite connection, shared by the engine's database code and the timelines.
// The connection is opened in serialised mode, so any thread may call them.
namespace SqlUtils {

using RowCallback = int (*)(void* context, int columnCount, char** values, char** names);

// Runs the statements through sqlite3_exec. True when SQLite answers OK or ABORT (a row callback that
// stops after its first row causes ABORT). On any other answer the error text, when given, becomes
// SQLite's message followed by " [dberror=N]"; on success it becomes SQLite's message when there is one.
bool executeSql(sqlite3* db, RowCallback callback, void* context, const char* sql, std::string* errorText = nullptr);

// Row callbacks: the first column into a uint64_t (NULL gives 0) or a std::string (NULL empties it);
// both return 1, which stops the statement after the first row.
int cb_uint64_var(void* context, int columnCount, char** values, char** names);
int cb_string_var(void* context, int columnCount, char** values, char** names);

// Sets output to 0, then runs the SQL with cb_uint64_var; the first column is taken whatever its name.
bool getSingleVar(sqlite3* db, const char* sql, const char* columnName, uint64_t& output,
                  std::string* errorText = nullptr);

// Inserts or replaces a key_name/key_value pair. The table name is the caller's constant; key and value
// are bound as parameters, so no text can change the statement.
bool setKvpValue(sqlite3* db, const char* table, const std::string& key, const std::string& value,
                 std::string* errorText = nullptr);
// Reads the key_value of a key; a missing key leaves value unchanged.
bool getKvpValue(sqlite3* db, const char* table, const std::string& key, std::string& value,
                 std::string* errorText = nullptr);

} // namespace SqlUtils
