/*
 * Runs the SqlUtils helpers against a real SQLite database in memory. The fixture gives each test
 * a fresh connection with one empty key-value table, so no test sees another's rows. The tests
 * cover stored pairs, missing keys, error reporting and the callbacks that read a single value.
 */
#include "timeline/SqlUtils.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>

namespace {

class SqlUtilsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        ASSERT_TRUE(SqlUtils::executeSql(db, nullptr, nullptr,
                                         "CREATE TABLE kv( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value TEXT);"));
    }
    // Also runs when an assertion in SetUp failed; sqlite3_close accepts a null handle.
    void TearDown() override
    {
        sqlite3_close(db);
    }
    sqlite3* db = nullptr;
};

TEST_F(SqlUtilsTest, KeyValuePairsRoundTripWhateverTheirText)
{
    // Quotes and statement text are stored as they are: key and value are bound, never spliced.
    const std::string nasty = R"(x"); DROP TABLE kv; --)";
    const std::pair<std::string, std::string> rows[] = {
        {"shutdown_ok", "0"}, {"quote\"d", "it's"}, {nasty, nasty}, {"empty", ""}};
    for (const auto& [key, value] : rows)
    {
        ASSERT_TRUE(SqlUtils::setKvpValue(db, "kv", key, value)) << key;
    }
    // Writing an existing key replaces its value: five writes leave four rows, as the count below
    // confirms.
    ASSERT_TRUE(SqlUtils::setKvpValue(db, "kv", "shutdown_ok", "1"));
    for (const auto& [key, value] : rows)
    {
        std::string read = "unset";
        ASSERT_TRUE(SqlUtils::getKvpValue(db, "kv", key, read)) << key;
        EXPECT_EQ(read, key == "shutdown_ok" ? "1" : value) << key;
    }
    uint64_t count = 0;
    ASSERT_TRUE(SqlUtils::getSingleVar(db, "SELECT COUNT(*) AS the_count FROM kv", "the_count", count));
    EXPECT_EQ(count, 4u);
}

// A missing key counts as success, so a caller can preset a default and read over it.
TEST_F(SqlUtilsTest, MissingKeyLeavesTheValueAlone)
{
    std::string value = "before";
    EXPECT_TRUE(SqlUtils::getKvpValue(db, "kv", "nothing", value));
    EXPECT_EQ(value, "before");
}

TEST_F(SqlUtilsTest, FailuresCarryTheMessageAndTheCode)
{
    std::string error;
    EXPECT_FALSE(SqlUtils::executeSql(db, nullptr, nullptr, "SELECT * FROM no_such_table;", &error));
    EXPECT_NE(error.find("no such table: no_such_table"), std::string::npos);
    // Code 1 is SQLITE_ERROR, SQLite's generic error.
    EXPECT_NE(error.find(" [dberror=1]"), std::string::npos);

    uint64_t value = 99;
    EXPECT_FALSE(SqlUtils::getSingleVar(db, "SELECT nonsense(", "x", value, &error));
    // A failed query resets the output to 0, so the earlier 99 can't pass for a result.
    EXPECT_EQ(value, 0u);

    EXPECT_FALSE(SqlUtils::setKvpValue(db, "no_such_table", "k", "v", &error));
    EXPECT_NE(error.find("[dberror="), std::string::npos);
    // A null connection is reported as a failure too.
    EXPECT_FALSE(SqlUtils::executeSql(nullptr, nullptr, nullptr, "SELECT 1;", &error));
}

TEST_F(SqlUtilsTest, RowCallbacksStopAfterTheFirstRowAndReadNullAsEmpty)
{
    // ORDER BY puts 'a' with its NULL first. Had the callbacks gone on to 'b', the results would
    // be "7" and 7, not the empty text and 0 expected below.
    ASSERT_TRUE(SqlUtils::executeSql(db, nullptr, nullptr, "INSERT INTO kv VALUES ('a', NULL), ('b', '7');"));
    std::string text = "x";
    EXPECT_TRUE(
        SqlUtils::executeSql(db, &SqlUtils::cb_string_var, &text, "SELECT key_value FROM kv ORDER BY key_name;"));
    EXPECT_EQ(text, "");
    uint64_t number = 5;
    EXPECT_TRUE(
        SqlUtils::executeSql(db, &SqlUtils::cb_uint64_var, &number, "SELECT key_value FROM kv ORDER BY key_name;"));
    EXPECT_EQ(number, 0u);
    EXPECT_TRUE(SqlUtils::getSingleVar(db, "SELECT key_value FROM kv WHERE key_name = 'b'", "", number));
    EXPECT_EQ(number, 7u);
}

} // namespace
