// Timeline queries with arbitrary query text, and the same bytes as a host "sql" statement: no crash, and
// neither the database nor the timeline directory changes.
#include "runtime/TaskExecutor.h"
#include "support/ScratchDirectory.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineEvent.h"
#include "timeline/TimelineIo.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace {

struct World
{
    World()
    {
        static const ScratchDirectory scratch;
        directory = scratch.path();
        // Full-mutex mode serialises calls on this connection, which TimelineIo shares with the
        // snapshots taken on the calling thread.
        sqlite3_open_v2((directory + "/engine.db").c_str(), &database,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
        sqlite3_exec(database,
                     "CREATE TABLE timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) NOT "
                     "NULL, type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, ts_started "
                     "DATETIME NOT NULL, ts_ended DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, "
                     "node_id CHAR(38) NULL, alias CHAR(16) NULL, rxtx_flags INT NULL, metadata TEXT NULL, archived "
                     "BOOL NULL, tx_id INT NULL);",
                     nullptr, nullptr, nullptr);
        for (int i = 0; i < 3; ++i)
        {
            TimelineEvent event;
            event.setId("{e" + std::to_string(i) + "}");
            event.setType(ConfigurationObjects::TimelineEvent::etApplication);
            event.setStarted(1000 + i);
            event.setGroupInfo("g", "G");
            event.insertRow(database, event.toJsonString(true));
        }
        executor.setName("timelineIo");
        executor.start();
        io = new TimelineIo(&executor, database);
        // World keeps a reference of its own to io and to timeline, and never gives it up.
        io->__add_a_reference();
        timeline = new Timeline("g", "G");
        timeline->__add_a_reference();
        timeline->setGroupDirectory(directory + "/g");
        timeline->setIo(io);
        // Taken last, so the baseline already holds the three rows and the files that setting up
        // left in the directory.
        before = snapshot();
    }

    // Flattens into one string everything a query must leave alone, so a plain string comparison
    // finds a changed row, schema entry, connection setting or file name. File contents and the
    // inside of subdirectories are not looked at.
    std::string snapshot()
    {
        std::string out;
        auto collect = [](void* context, int columns, char** values, char**) {
            auto* text = static_cast<std::string*>(context);
            for (int i = 0; i < columns; ++i)
            {
                *text += values[i] != nullptr ? values[i] : "<null>";
                *text += "|";
            }
            *text += "\n";
            // Any other value would make sqlite3_exec stop after the first row.
            return 0;
        };
        sqlite3_exec(database, "SELECT * FROM timeline_events ORDER BY event_id;", collect, &out, nullptr);
        sqlite3_exec(database, "SELECT type, name, sql FROM sqlite_master ORDER BY name;", collect, &out, nullptr);
        // A query that switches this setting alters the connection without touching any row, so it
        // is recorded as well.
        sqlite3_exec(database, "PRAGMA writable_schema;", collect, &out, nullptr);
        // A database attached by a query would show up as an extra line here.
        sqlite3_exec(database, "PRAGMA database_list;", collect, &out, nullptr);
        // This turns from 1 to 0 if a query leaves a transaction open.
        out += std::to_string(sqlite3_get_autocommit(database)) + "\n";
        if (DIR* dir = opendir(directory.c_str()))
        {
            // Names are taken in the order readdir gives them, unsorted.
            while (const dirent* entry = readdir(dir))
            {
                out += entry->d_name;
                out += "\n";
            }
            closedir(dir);
        }
        return out;
    }

    std::string directory;
    sqlite3* database = nullptr;
    TaskExecutor executor;
    TimelineIo* io = nullptr;
    Timeline* timeline = nullptr;
    std::string before;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first input and never deleted, so every input runs against the same database
    // and is held to the same baseline.
    static World* world = new World();
    const std::string text(reinterpret_cast<const char*>(data), size);
    world->timeline->query(text.c_str());
    const nlohmann::json asSql = {{"sql", text}};
    // The input need not be valid UTF-8, on which a plain dump would throw; the replace handler
    // substitutes the bad bytes instead.
    world->timeline->query(asSql.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    if (world->snapshot() != world->before)
    {
        std::abort();
    }
    return 0;
}
