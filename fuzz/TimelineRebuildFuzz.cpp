// The timeline index rebuild over a directory of event files from the input: group directories (named
// as the timelines name them, or anything), event files (.json documents, .wav recordings), hidden
// temporary files and other names, with any content. No crash; the rebuild ends outside any
// transaction; it indexes at most one row per event file; and no hidden temporary file outlives it.
#include "FuzzInput.h"
#include "config/EnginePolicy.h"
#include "runtime/FileUtils.h"
#include "support/ScratchDirectory.h"
#include "timeline/SqlUtils.h"
#include "timeline/TimelineManager.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The engine's table of indexed events.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) NOT "
    "NULL, type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, ts_started DATETIME NOT "
    "NULL, ts_ended DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, node_id CHAR(38) NULL, alias "
    "CHAR(16) NULL, rxtx_flags INT NULL, metadata TEXT NULL, archived BOOL NULL, tx_id INT NULL);";

// The scratch directory the rebuild scans and the index it fills. The database lives in memory, so
// it never appears among the scanned files, and both are reused for every input.
struct Store
{
    std::string root;
    sqlite3* database = nullptr;
    Store()
    {
        static const ScratchDirectory scratch;
        root = scratch.path();
        if (sqlite3_open_v2(":memory:", &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK ||
            !SqlUtils::executeSql(database, nullptr, nullptr, kSchema))
        {
            std::abort();
        }
    }
};

Store& store()
{
    static Store* instance = new Store();
    return *instance;
}

// Returns -1 when the query cannot be prepared or stepped, which the caller treats as a failure.
// Finalizing a null statement is harmless, so one exit serves both outcomes.
int64_t rowCount(sqlite3* database)
{
    sqlite3_stmt* statement = nullptr;
    int64_t count = -1;
    if (sqlite3_prepare_v2(database, "SELECT COUNT(*) FROM timeline_events;", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
    {
        count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return count;
}

// A name from the input that the file system takes as one entry.
std::string plainName(const std::string& text)
{
    // Dropping slashes and NULs turns "a/b" into "ab", so a name cannot step into another
    // directory or be cut short. What is left empty, is a dot entry or exceeds 200 bytes becomes
    // "x", so different inputs can end up with the same name.
    std::string name;
    for (char c : text)
    {
        if (c != '/' && c != '\0')
        {
            name += c;
        }
    }
    if (name.empty() || name == "." || name == ".." || name.size() > 200)
    {
        return "x";
    }
    return name;
}

std::string directoryOf(FuzzInput& in)
{
    switch (in.u8() % 4)
    {
    case 0:
        return Utils::directoryNameOf("{0a0b0c0d-0000-4000-8000-000000000001}");
    case 1:
        return Utils::directoryNameOf("group/two %");
    case 2:
        return ".hidden";
    default:
        return plainName(in.text(64));
    }
}

std::string fileNameOf(FuzzInput& in, size_t index)
{
    const uint8_t kind = in.u8();
    // The index part always has two digits, 10 to 99, which completes the last group of the GUID
    // to twelve. With at most 12 files per input, no two of these stems are equal.
    const std::string stem = "{0a0b0c0d-0000-4000-8000-0000000000" + std::to_string(10 + index % 90) + "}";
    switch (kind % 6)
    {
    case 0:
    case 1:
        return stem + ".json";
    case 2:
        return stem + ".wav";
    case 3:
        return "." + stem + ".tmp";
    case 4:
        return "." + stem + ".json";
    default:
        return plainName(in.text(64));
    }
}

bool isEventFile(const std::string& name)
{
    auto endsWith = [&](const char* suffix) {
        const std::string s = suffix;
        return name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    // A leading dot rules a file out whatever its ending, so a hidden .json is not counted as an
    // event file.
    return name[0] != '.' && (endsWith(".json") || endsWith(".wav"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Store& s = store();
    std::error_code error;
    // Only the files of the previous input are removed. Its rows stay in the database, so any that
    // survive the rebuild count against the limit checked below.
    for (const fs::directory_entry& entry : fs::directory_iterator(s.root, error))
    {
        fs::remove_all(entry.path(), error);
    }

    FuzzInput in(data, size);
    const uint8_t settings = in.u8();
    size_t eventFiles = 0;
    std::vector<std::string> temporaries;
    for (size_t i = 0; i < 12 && !in.empty(); ++i)
    {
        const std::string directoryName = directoryOf(in);
        const std::string directory = s.root + "/" + directoryName;
        const std::string name = fileNameOf(in, i);
        const std::string content = in.text(32768);
        fs::create_directories(directory, error);
        const std::string path = directory + "/" + name;
        // A path written earlier for this input is skipped, so one file is not counted twice.
        if (fs::exists(path, error))
        {
            continue;
        }
        // The stream is a temporary, so the file is flushed and closed before the rebuild can read
        // it.
        std::ofstream(path, std::ios::binary) << content;
        // Files in hidden directories are left out of both lists: a row made from one can break
        // the limit, and a temporary file there may stay.
        if (directoryName[0] != '.')
        {
            eventFiles += isEventFile(name) ? 1 : 0;
            if (name[0] == '.' && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
            {
                temporaries.push_back(path);
            }
        }
    }

    ConfigurationObjects::EnginePolicyTimelines policy;
    policy.storageRoot = s.root;
    policy.disableSigningAndVerification = (settings & 1) != 0;
    {
        // The inner scope destroys the manager first, so the checks see the database and the
        // directory as it leaves them.
        TimelineManager manager;
        if (!manager.configure(&policy, s.database, false))
        {
            std::abort();
        }
        manager.rebuildDatabase();
    }
    const int64_t rows = rowCount(s.database);
    // Autocommit reads 0 while a transaction is open. Fewer rows than event files is fine, since a
    // file's content may not be a valid event.
    if (sqlite3_get_autocommit(s.database) == 0 || rows < 0 || static_cast<size_t>(rows) > eventFiles)
    {
        std::abort();
    }
    for (const std::string& path : temporaries)
    {
        if (fs::exists(path, error))
        {
            std::abort();
        }
    }
    return 0;
}
