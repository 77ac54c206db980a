// Recording a transmission and a received burst on a group timeline against a plain baseline in the
// same run:
// - BM_TimelineTxAndRxEvents: two audio events (1 s of 16 kHz stereo each, in 20 ms writes), committed
//   unsigned, their files written and their rows on "timelineIo" waited for;
// - BM_BareSqliteRows: the same two rows inserted with bare sqlite3 calls (the baseline);
// - BM_TimelineWriteAudio: heap allocations per 20 ms write once an event's buffer is sized.
#include "CountingAllocator.h"
#include "audio/AudioRecordingBuffer.h"
#include "audio/IQuotaManager.h"
#include "runtime/TaskExecutor.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineEvent.h"
#include "timeline/TimelineIo.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Each benchmark builds its own Store, which ties a scratch directory, a SQLite database, an
// executor, a TimelineIo and a Timeline together before timing starts. The timeline benchmarks
// open events through openAudioEvent(), fill them in 640-value writes, then commit or abandon them
// and drop their reference. The end-to-end run drains the io inside the timed loop, so queued work
// is part of its figure. The bare run uses the Store's connection directly and leaves the timeline
// idle.
constexpr size_t kWriteSamples = 640; // 20 ms of 16 kHz stereo
constexpr int kWrites = 50;           // 1 s

// IF NOT EXISTS lets the statement run against a file that already has the table. The primary key
// on event_id is what INSERT OR REPLACE goes by in the bare run, so ids there have to stay
// distinct.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) NOT NULL, "
    "type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, ts_started DATETIME NOT NULL, ts_ended "
    "DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, node_id CHAR(38) NULL, alias CHAR(16) NULL, "
    "rxtx_flags INT NULL, metadata TEXT NULL, archived BOOL NULL, tx_id INT NULL);";

// Quota that never limits a recording: a request for n bytes is answered with n, and since nothing
// is counted, a release has nothing to undo.
class GrantAll : public IQuotaManager
{
public:
    size_t allocateQuotaBytes(size_t bytes) override
    {
        return bytes;
    }
    void releaseQuotaBytes(size_t) override
    {}
};

// Owns everything a run needs. The executor and quota are plain members, destroyed after the
// destructor's body, so they outlast the timeline and io released there.
struct Store
{
    Store()
    {
        // The process id keeps two bench processes apart. Stores within one process share the
        // path, which works because they live one after another and each destructor removes the
        // directory.
        directory = std::filesystem::temp_directory_path() / ("timeline-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
        // FULLMUTEX makes SQLite serialise calls on this connection, which is handed to the
        // TimelineIo and is also open to the benchmark thread.
        sqlite3_open_v2((directory / "engine.db").c_str(), &database,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
        sqlite3_exec(database, kSchema, nullptr, nullptr, nullptr);
        executor.setName("timelineIo");
        executor.start();
        io = new TimelineIo(&executor, database);
        // The Store's own reference, given back in the destructor; the same holds for the timeline
        // below.
        io->__add_a_reference();
        timeline = new Timeline("{bench-group}", "Bench");
        timeline->__add_a_reference();
        // Passes the address of a member, so the timeline must be released before the Store's
        // members are destroyed.
        timeline->setQuotaManager(&quota);
        timeline->setGroupDirectory((directory / "g").string());
        timeline->setSigningDisabled(true);
        timeline->setIo(io);
    }
    ~Store()
    {
        // The order matters: the timeline goes while its io and quota still exist, the executor
        // stops before the io built on it is released, and the connection closes after both. The
        // directory goes last because the database file lies inside it.
        timeline->__release_a_reference();
        executor.stop();
        io->__release_a_reference();
        sqlite3_close(database);
        std::filesystem::remove_all(directory);
    }
    void drain()
    {
        // The task captures this local by reference, so the function may not return before the
        // task has run; the wait ensures that. With tasks run in order of submission, everything
        // submitted earlier is then done too.
        std::promise<void> done;
        io->submit("drain", [&done] { done.set_value(); });
        done.get_future().wait();
    }

    std::filesystem::path directory;
    sqlite3* database = nullptr;
    TaskExecutor executor;
    TimelineIo* io = nullptr;
    Timeline* timeline = nullptr;
    GrantAll quota;
};

// Returns an event holding one reference for the caller, who must release it after committing or
// abandoning it.
TimelineEvent* openAudioEvent(Timeline* timeline, ConfigurationObjects::TimelineEvent::Direction_t direction)
{
    TimelineEvent* event = timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etAudio,
                                                   TimelineEvent::atAudioRecordingBuffer, direction);
    event->__add_a_reference();
    event->getAttachment()->setSamplingRate(16000);
    event->getAttachment()->setChannels(2);
    event->getAttachment()->fixSize(1000);
    return event;
}

void BM_TimelineTxAndRxEvents(benchmark::State& state)
{
    Store store;
    std::vector<int16_t> pcm(kWriteSamples, 1234);
    for (auto _ : state)
    {
        // One iteration is a whole pair, 2 x 50 = 100 writes, so the reported time is for both
        // events together.
        for (auto direction :
             {ConfigurationObjects::TimelineEvent::dirOutbound, ConfigurationObjects::TimelineEvent::dirInbound})
        {
            TimelineEvent* event = openAudioEvent(store.timeline, direction);
            for (int i = 0; i < kWrites; ++i)
            {
                event->writeAudio(pcm.data(), pcm.size());
            }
            event->commit();
            event->__release_a_reference();
        }
        // Drained once per pair, not once per event, so the second event can be recorded while
        // work for the first is still queued.
        store.drain();
        store.timeline->save();
    }
}
BENCHMARK(BM_TimelineTxAndRxEvents)->Unit(benchmark::kMillisecond);

void BM_BareSqliteRows(benchmark::State& state)
{
    Store store;
    // Runs on across iterations, so ids never repeat within a run: the first iteration inserts
    // {row-1} and {row-2}, the next {row-3} and {row-4}. Restarting it would turn inserts into
    // replacements.
    int n = 0;
    for (auto _ : state)
    {
        for (int direction = 1; direction <= 2; ++direction)
        {
            sqlite3_stmt* statement = nullptr;
            // Prepared and finalised for each row, so statement compilation is part of the
            // baseline. No transaction is opened, so each step commits by itself.
            sqlite3_prepare_v2(store.database,
                               "INSERT OR REPLACE INTO timeline_events (event_id, group_id, type, direction, "
                               "this_node_id, ts_started, ts_ended, in_progress, file_uri, node_id, alias, rxtx_flags, "
                               "metadata, archived, tx_id) VALUES (?, ?, 1, ?, '', 1, 2, 0, 'file://x', '', '', 0, "
                               "'{}', 0, 0);",
                               -1, &statement, nullptr);
            const std::string id = "{row-" + std::to_string(++n) + "}";
            // TRANSIENT makes SQLite copy the id. The group literal below can be STATIC because it
            // stays valid for the whole program.
            sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(statement, 2, "{bench-group}", -1, SQLITE_STATIC);
            sqlite3_bind_int(statement, 3, direction);
            sqlite3_step(statement);
            sqlite3_finalize(statement);
        }
    }
}
BENCHMARK(BM_BareSqliteRows)->Unit(benchmark::kMillisecond);

void BM_TimelineWriteAudio(benchmark::State& state)
{
    Store store;
    std::vector<int16_t> pcm(kWriteSamples, 77);
    uint64_t writes = 0;
    uint64_t allocations = 0;
    for (auto _ : state)
    {
        // Opening the event and its first write stay outside both the timing and the allocation
        // count.
        state.PauseTiming();
        TimelineEvent* event = openAudioEvent(store.timeline, ConfigurationObjects::TimelineEvent::dirInbound);
        event->writeAudio(pcm.data(), pcm.size()); // warm
        state.ResumeTiming();
        // Read after ResumeTiming, and read again before the next PauseTiming, so allocations made
        // by the timer calls are left out.
        const uint64_t before = g_allocations.load();
        // Starts at 1 because the warm write was the first of the 50, leaving 49 counted writes
        // per iteration.
        for (int i = 1; i < kWrites; ++i)
        {
            event->writeAudio(pcm.data(), pcm.size());
        }
        allocations += g_allocations.load() - before;
        writes += kWrites - 1;
        state.PauseTiming();
        store.timeline->abandonEvent(event);
        event->__release_a_reference();
        state.ResumeTiming();
    }
    // With 2 iterations, 98 writes and 49 allocations would give 0.5. The fallback to 1 avoids
    // dividing by zero when no write was counted.
    state.counters["allocs_per_write"] = static_cast<double>(allocations) / static_cast<double>(writes ? writes : 1);
}
BENCHMARK(BM_TimelineWriteAudio)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
