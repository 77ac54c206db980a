/*
 * Checks that event files, database rows, memory quota and notifications agree when commits, saves
 * and releases overlap with background writing. The first test has SQLite itself call back on each
 * inserted row to see whether the row's file is already there. Both tests call drain() before they
 * read the totals, since pending writes would make the numbers unstable.
 */
#include "TimelineFixture.h"

#include <atomic>

using namespace TimelineTesting;

namespace {

class TimelineEventConcurrencyTest : public TimelineFixture
{
};

// Filled by the SQL function on the writing thread and read by the test's thread, hence the
// atomics.
struct RowCheck
{
    std::atomic<int> rows{0};
    std::atomic<int> rowsBeforeFile{0};
};

// SQL function run by a trigger inside each row write, on the writing thread: the row's file must
// exist by then.
void fileExistsNow(sqlite3_context* context, int, sqlite3_value** values)
{
    // The pointer given to sqlite3_create_function; it leads to a local of the test, so no insert
    // may happen after that test returns.
    auto* check = static_cast<RowCheck*>(sqlite3_user_data(context));
    const unsigned char* uri = sqlite3_value_text(values[0]);
    const std::string path = uri != nullptr ? std::string(reinterpret_cast<const char*>(uri)).substr(7) : "";
    ++check->rows;
    if (!fileExists(path))
    {
        ++check->rowsBeforeFile;
    }
    sqlite3_result_null(context);
}

TEST_F(TimelineEventConcurrencyTest, SignedAudioCommittedAndReleasedWhileTimelineIoWritesThem)
{
    constexpr int kEvents = 12;
    std::vector<std::string> paths;
    std::vector<std::string> ids;
    RowCheck check;
    ASSERT_EQ(
        sqlite3_create_function(database, "file_exists_now", 1, SQLITE_UTF8, &check, &fileExistsNow, nullptr, nullptr),
        SQLITE_OK);
    // A TEMP trigger belongs to this connection, so it sees only rows written through it.
    ASSERT_TRUE(SqlUtils::executeSql(database, nullptr, nullptr,
                                     "CREATE TEMP TRIGGER row_after_file AFTER INSERT ON timeline_events BEGIN "
                                     "SELECT file_exists_now(NEW.file_uri); END;"));

    for (int i = 0; i < kEvents; ++i)
    {
        // Sizes grow from 8000 to 9760 samples, so no two events are alike.
        TimelineEvent* event = audioEvent(8000 + static_cast<size_t>(i) * 160);
        event->__add_a_reference(); // the owner's reference, as the group keeps it
        paths.push_back(pathOf(event));
        ids.push_back(event->getId());
        event->commit();
        event->__release_a_reference();
        // Saves after events 0, 3, 6 and 9 fall between commits whose writes may still be pending.
        if (i % 3 == 0)
        {
            timeline->save();
        }
    }
    drain();
    EXPECT_TRUE(timeline->save());
    EXPECT_EQ(timeline->getOpenEventCount(), 0u);
    for (size_t i = 0; i < paths.size(); ++i)
    {
        EXPECT_TRUE(fileExists(paths[i])) << paths[i];
        const Row r = row(ids[i]);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.columns[7], "0");
    }
    EXPECT_EQ(rowCount(), static_cast<uint64_t>(kEvents));
    // One insert per event: the repeated saves must not insert a row again.
    EXPECT_EQ(check.rows.load(), kEvents);
    EXPECT_EQ(check.rowsBeforeFile.load(), 0);
    // Every buffer unloaded or destroyed: the quota is back.
    EXPECT_EQ(quota.outstanding.load(), 0);
    EXPECT_EQ(notifier.all().size(), static_cast<size_t>(kEvents));
}

TEST_F(TimelineEventConcurrencyTest, ReleasingTheTimelineWhileWritesArePendingBalancesEverything)
{
    for (int i = 0; i < 6; ++i)
    {
        TimelineEvent* event = audioEvent(4000);
        event->commit();
    }
    // The timeline is released before the drain, so the six pending writes must finish without the
    // test's hold on it.
    releaseTimeline();
    drain();
    EXPECT_EQ(quota.outstanding.load(), 0);
    EXPECT_EQ(rowCount(), 6u);
}

} // namespace
