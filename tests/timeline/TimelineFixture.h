#pragma once

#include "audio/AudioRecordingBuffer.h"
#include "audio/IQuotaManager.h"
#include "runtime/TaskExecutor.h"
#include "support/CapturingLogger.h"
#include "support/ScratchDirectory.h"
#include "support/TestCertificates.h"
#include "timeline/IGroupTimelineEventNotifier.h"
#include "timeline/SqlUtils.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineEvent.h"
#include "timeline/TimelineIo.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace TimelineTesting {

struct Notification
{
    int kind; // 1 started, 2 updated, 3 ended, 4 groomed
    std::string groupId;
    std::string json;
    bool detailWasNull;
};

class RecordingNotifier : public IGroupTimelineEventNotifier
{
public:
    void onGroupTimelineEventStarted(const char* id, const char* json, const char* detail) override
    {
        add(1, id, json, detail);
    }
    void onGroupTimelineEventUpdated(const char* id, const char* json, const char* detail) override
    {
        add(2, id, json, detail);
    }
    void onGroupTimelineEventEnded(const char* id, const char* json, const char* detail) override
    {
        add(3, id, json, detail);
    }
    void onGroupTimelineGroomed(const char* id, const char* json, const char* detail) override
    {
        add(4, id, json, detail);
    }
    std::vector<Notification> all() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_notifications;
    }

private:
    void add(int kind, const char* id, const char* json, const char* detail)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_notifications.push_back({kind, id != nullptr ? id : "", json != nullptr ? json : "", detail == nullptr});
    }
    mutable std::mutex m_lock;
    std::vector<Notification> m_notifications;
};

// Grants everything and keeps the balance; any thread.
class CountingQuota : public IQuotaManager
{
public:
    size_t allocateQuotaBytes(size_t bytes) override
    {
        outstanding += static_cast<int64_t>(bytes);
        return bytes;
    }
    void releaseQuotaBytes(size_t bytes) override
    {
        outstanding -= static_cast<int64_t>(bytes);
    }
    std::atomic<int64_t> outstanding{0};
};

// The engine's schema of the table events are indexed in.
inline const char* timelineEventsSchema()
{
    return "CREATE TABLE IF NOT EXISTS timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) NOT "
           "NULL, type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, ts_started DATETIME NOT "
           "NULL, ts_ended DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, node_id CHAR(38) NULL, alias "
           "CHAR(16) NULL, rxtx_flags INT NULL, metadata TEXT NULL, archived BOOL NULL, tx_id INT NULL);";
}

inline bool fileExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::string pathOf(const TimelineEvent* event)
{
    return event->getUri().substr(std::string("file://").size());
}

struct Row
{
    bool found = false;
    std::vector<std::string> columns; // the fifteen, NULL as "<null>"
};

// A real "timelineIo" executor, an SQLite file with the engine's table and one group timeline.
class TimelineFixture : public ::testing::Test
{
protected:
    static constexpr const char* kGroupId = "{0a0b0c0d-0000-4000-8000-000000000001}";

    void SetUp() override
    {
        executor.setName("timelineIo");
        executor.start();
        databasePath = scratch.path() + "/engine.db";
        ASSERT_EQ(sqlite3_open_v2(databasePath.c_str(), &database,
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr),
                  SQLITE_OK);
        ASSERT_TRUE(SqlUtils::executeSql(database, nullptr, nullptr, timelineEventsSchema()));
        groupDirectory = scratch.path() + "/timelines/" + kGroupId;
        makeTimeline(true);
    }

    void TearDown() override
    {
        releaseTimeline();
        executor.stop();
        executor.clear();
        if (io != nullptr)
        {
            io->__release_a_reference();
        }
        sqlite3_close(database);
    }

    void makeTimeline(bool withDatabase)
    {
        releaseTimeline();
        if (io != nullptr)
        {
            io->__release_a_reference();
        }
        io = new TimelineIo(&executor, withDatabase ? database : nullptr);
        io->__add_a_reference();
        timeline = new Timeline(kGroupId, "Group Ünø");
        timeline->__add_a_reference();
        timeline->setNodeId("{11111111-2222-4333-8444-555555555555}");
        timeline->setQuotaManager(&quota);
        timeline->setNotifier(&notifier);
        timeline->setGroupDirectory(groupDirectory);
        timeline->setSigning(TestCertificates::pki().leaf.certificatePem, TestCertificates::pki().leaf.keyPem);
        timeline->setIo(io);
    }

    void releaseTimeline()
    {
        if (timeline != nullptr)
        {
            timeline->__release_a_reference();
            timeline = nullptr;
        }
    }

    void drain()
    {
        ASSERT_TRUE(executor.submitAndWait("drain", [] {}));
    }

    TimelineEvent* audioEvent(size_t samples, int32_t rate = 16000, int32_t channels = 1)
    {
        TimelineEvent* event =
            timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etAudio, TimelineEvent::atAudioRecordingBuffer,
                                    ConfigurationObjects::TimelineEvent::dirOutbound);
        event->getAttachment()->setSamplingRate(rate);
        event->getAttachment()->setChannels(channels);
        std::vector<int16_t> pcm(samples);
        for (size_t i = 0; i < samples; ++i)
        {
            pcm[i] = static_cast<int16_t>((i * 37) % 20000);
        }
        event->writeAudio(pcm.data(), pcm.size());
        return event;
    }

    TimelineEvent* marker()
    {
        return timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etApplication, TimelineEvent::atNothing,
                                       ConfigurationObjects::TimelineEvent::dirNone);
    }

    Row row(const std::string& eventId)
    {
        Row result;
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(database,
                                     "SELECT event_id, group_id, type, direction, this_node_id, ts_started, ts_ended, "
                                     "in_progress, file_uri, node_id, alias, rxtx_flags, metadata, archived, tx_id "
                                     "FROM timeline_events WHERE event_id = ?;",
                                     -1, &statement, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(statement, 1, eventId.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(statement) == SQLITE_ROW)
        {
            result.found = true;
            for (int i = 0; i < 15; ++i)
            {
                const unsigned char* text = sqlite3_column_text(statement, i);
                result.columns.push_back(text != nullptr ? reinterpret_cast<const char*>(text) : "<null>");
            }
        }
        sqlite3_finalize(statement);
        return result;
    }

    uint64_t rowCount()
    {
        uint64_t count = 0;
        SqlUtils::getSingleVar(database, "SELECT COUNT(*) FROM timeline_events;", "c", count);
        return count;
    }

    // Names in the group directory that begin with "." (temporary files left behind).
    std::vector<std::string> hiddenFiles() const
    {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(groupDirectory.c_str()))
        {
            while (const dirent* entry = ::readdir(dir))
            {
                const std::string name = entry->d_name;
                if (name != "." && name != ".." && name[0] == '.')
                {
                    names.push_back(name);
                }
            }
            ::closedir(dir);
        }
        return names;
    }

    ScratchDirectory scratch;
    TaskExecutor executor;
    std::string databasePath;
    sqlite3* database = nullptr;
    std::string groupDirectory;
    TimelineIo* io = nullptr;
    Timeline* timeline = nullptr;
    RecordingNotifier notifier;
    CountingQuota quota;
};

} // namespace TimelineTesting
