// The timeline manager over a real SQLite file and timeline root: quota, timelines, autosave, grooming,
// the index rebuild and the ephemeral wipe. Clocks are stepped; file ages are set with utimensat.

#include "timeline/TimelineManager.h"
#include "TimelineFixture.h"
#include "runtime/FileUtils.h"
#include "runtime/ILogger.h"
#include "runtime/TextUtils.h"
#include "security/RiffUtils.h"
#include "support/Patience.h"

#include <fcntl.h>
#include <future>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace TimelineTesting;

namespace {

class TimelineManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = scratch.path() + "/timelines";
        databasePath = scratch.path() + "/engine.db";
        openDatabase();
        policy.storageRoot = root;
        policy.disableSigningAndVerification = true;
        policy.groomingIntervalSecs = 1800;
    }

    void TearDown() override
    {
        manager.reset();
        if (database != nullptr)
        {
            sqlite3_close(database);
        }
    }

    void openDatabase()
    {
        ASSERT_EQ(sqlite3_open_v2(databasePath.c_str(), &database,
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr),
                  SQLITE_OK);
        ASSERT_TRUE(SqlUtils::executeSql(database, nullptr, nullptr, timelineEventsSchema()));
    }

    void startManager(bool maintenance = false)
    {
        manager = std::make_unique<TimelineManager>();
        manager->setNodeId("{11111111-2222-4333-8444-555555555555}");
        manager->setGroupTimelineEventNotifier(&notifier);
        manager->setClocks([this] { return monotonicMs; }, [this] { return wallSecs; });
        ASSERT_TRUE(manager->configure(&policy, database, maintenance));
        ASSERT_TRUE(manager->start());
    }

    // Waits for every row write queued on "timelineIo" so far.
    static void drain(Timeline* timeline)
    {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        ASSERT_TRUE(timeline->getIo()->submit("drain", [done] { done->set_value(); }));
        future.wait();
    }

    // A committed application event of the group; its file and row written.
    std::string committedMarker(Timeline* timeline)
    {
        TimelineEvent* event =
            timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etApplication, TimelineEvent::atNothing,
                                    ConfigurationObjects::TimelineEvent::dirNone);
        const std::string id = event->getId();
        event->commit();
        drain(timeline);
        return id;
    }

    std::string pathOf(const std::string& groupId, const std::string& eventId, const char* extension = ".json") const
    {
        return root + "/" + Utils::directoryNameOf(groupId) + "/" + eventId + extension;
    }

    static void setAge(const std::string& path, int64_t ageSecs, uint64_t nowSecs)
    {
        struct timespec times[2];
        times[0].tv_sec = static_cast<time_t>(static_cast<int64_t>(nowSecs) - ageSecs);
        times[0].tv_nsec = 0;
        times[1] = times[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }

    uint64_t rowCount()
    {
        uint64_t count = 0;
        SqlUtils::getSingleVar(database, "SELECT COUNT(*) FROM timeline_events;", "c", count);
        return count;
    }

    bool hasRow(const std::string& eventId)
    {
        uint64_t count = 0;
        const std::string sql = "SELECT COUNT(*) FROM timeline_events WHERE event_id = '" + eventId + "';";
        SqlUtils::getSingleVar(database, sql.c_str(), "c", count);
        return count == 1;
    }

    std::vector<Notification> groomed() const
    {
        std::vector<Notification> out;
        for (const Notification& n : notifier.all())
        {
            if (n.kind == 4)
            {
                out.push_back(n);
            }
        }
        return out;
    }

    CapturedLog log;
    ScratchDirectory scratch;
    std::string root;
    std::string databasePath;
    sqlite3* database = nullptr;
    ConfigurationObjects::EnginePolicyTimelines policy;
    RecordingNotifier notifier;
    std::unique_ptr<TimelineManager> manager;
    uint64_t monotonicMs = 1000;
    uint64_t wallSecs = 2000000000;
};

TEST_F(TimelineManagerTest, ConfigureWithoutPolicyFails)
{
    TimelineManager bare;
    EXPECT_FALSE(bare.configure(nullptr, database, false));
    EXPECT_TRUE(log.contains("no configuration provided", ILogger::lWarning));
}

struct QuotaStep
{
    const char* what;
    bool allocate;
    size_t bytes;
    size_t expectedGrant;
    uint64_t expectedUsed;
    const char* expectedLine; // null: none of the quota lines
};

TEST_F(TimelineManagerTest, QuotaGrantsWithinTheTotal)
{
    policy.maxStorageMb = 1; // 1,000,000 bytes
    startManager();
    const QuotaStep steps[] = {
        {"zero request", true, 0, 0, 0, "request for 0 bytes!!"},
        {"within", true, 600000, 600000, 600000, nullptr},
        {"short grant", true, 500000, 400000, 1000000, "we're low on available space - 400000 returned"},
        {"full", true, 10, 0, 1000000, nullptr},
        {"release part", false, 300000, 0, 700000, nullptr},
        {"release too much", false, 800000, 0, 0, "releaseQuotaBytes of 800000 results in negative use count"},
        {"full total again", true, 1000000, 1000000, 1000000, nullptr},
    };
    for (const QuotaStep& step : steps)
    {
        SCOPED_TRACE(step.what);
        log.clear();
        if (step.allocate)
        {
            EXPECT_EQ(manager->allocateQuotaBytes(step.bytes), step.expectedGrant);
        }
        else
        {
            manager->releaseQuotaBytes(step.bytes);
        }
        EXPECT_EQ(manager->getQuotaUsed(), step.expectedUsed);
        if (step.expectedLine != nullptr)
        {
            EXPECT_TRUE(log.contains(step.expectedLine));
        }
        else
        {
            EXPECT_FALSE(log.contains("bytes"));
        }
    }
}

TEST_F(TimelineManagerTest, QuotaTotalIsSixtyFourBitAndNeverNegative)
{
    const struct
    {
        int32_t mb;
        uint64_t total;
    } rows[] = {{4096, 4096000000ULL}, {0, 0}, {-5, 0}, {2147483647, 2147483647000000ULL}};
    for (const auto& row : rows)
    {
        policy.maxStorageMb = row.mb;
        TimelineManager quota;
        ASSERT_TRUE(quota.configure(&policy, nullptr, false));
        EXPECT_EQ(quota.getQuotaTotal(), row.total) << row.mb;
        EXPECT_EQ(quota.allocateQuotaBytes(100), row.total == 0 ? 0u : 100u);
    }
}

TEST_F(TimelineManagerTest, SignedAudioEventsGiveTheirQuotaBack)
{
    policy.disableSigningAndVerification = false;
    policy.security.certificate = TestCertificates::pki().leaf.certificatePem;
    policy.security.key = TestCertificates::pki().leaf.keyPem;
    startManager();
    Timeline* timeline = manager->allocateTimeline("g1", "Group 1");
    for (int i = 0; i < 3; ++i)
    {
        TimelineEvent* event =
            timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etAudio, TimelineEvent::atAudioRecordingBuffer,
                                    ConfigurationObjects::TimelineEvent::dirOutbound);
        event->__add_a_reference();
        event->getAttachment()->setSamplingRate(16000);
        event->getAttachment()->setChannels(2);
        std::vector<int16_t> pcm(640, 7);
        for (int w = 0; w < 10; ++w)
        {
            event->writeAudio(pcm.data(), pcm.size());
        }
        EXPECT_GT(manager->getQuotaUsed(), 0u);
        event->commit();
        event->__release_a_reference();
    }
    drain(timeline);
    EXPECT_TRUE(patiently([&] {
        timeline->save();
        return timeline->getOpenEventCount() == 0;
    }));
    EXPECT_TRUE(patiently([&] { return manager->getQuotaUsed() == 0; }));
    EXPECT_EQ(rowCount(), 3u);
    timeline->__release_a_reference();
    manager->unloadGroupTimeline("g1");
}

TEST_F(TimelineManagerTest, OneTimelinePerGroupWithAReferencePerRequest)
{
    policy.disableSigningAndVerification = false;
    startManager();
    Timeline* first = manager->allocateTimeline("g1", "Group 1");
    Timeline* second = manager->allocateTimeline("g1", "Group 1");
    ASSERT_EQ(first, second);
    EXPECT_EQ(first->getRefCount(), 3); // the map and two callers
    EXPECT_EQ(first->getGroupDirectory(), root + "/g1");
    EXPECT_TRUE(log.contains("timeline will not be able to perform tamper-proofing signing operations"));
    EXPECT_TRUE(log.contains("timeline will not be able to perform tamper-proofing verification operations"));
    first->__add_a_reference();
    manager->unloadGroupTimeline("g1");
    EXPECT_EQ(first->getRefCount(), 3);
    EXPECT_EQ(manager->getTimelineCount(), 0u);
    manager->unloadGroupTimeline("g1"); // absent: nothing
    for (int i = 0; i < 3; ++i)
    {
        first->__release_a_reference();
    }

    // An id that is not a safe directory name is escaped, never a path of its own.
    Timeline* odd = manager->allocateTimeline("../x/y", "odd");
    EXPECT_EQ(odd->getGroupDirectory(), root + "/" + Utils::directoryNameOf("../x/y"));
    EXPECT_EQ(odd->getGroupDirectory().find("/../"), std::string::npos);
    odd->__release_a_reference();
    manager->unloadGroupTimeline("../x/y");
}

TEST_F(TimelineManagerTest, AutosaveWaitsForItsIntervalAndGroomingForItsOwn)
{
    policy.autosaveIntervalSecs = 5;
    policy.groomingIntervalSecs = 60;
    policy.maxEvents = 0;
    monotonicMs = 1000;
    startManager();
    Timeline* timeline = manager->allocateTimeline("g1", "Group 1");
    TimelineEvent* open =
        timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etApplication, TimelineEvent::atNothing,
                                ConfigurationObjects::TimelineEvent::dirNone);
    const std::string openPath = pathOf("g1", open->getId());

    monotonicMs = 5000; // not more than 5 s since 0
    manager->performHousekeeping();
    EXPECT_FALSE(fileExists(openPath));
    monotonicMs = 5001;
    manager->performHousekeeping();
    EXPECT_TRUE(fileExists(openPath));
    EXPECT_TRUE(timeline->isSaved());

    // Grooming: due once the clock itself reaches the interval, then every interval after.
    const std::string committed = committedMarker(timeline);
    log.clear();
    monotonicMs = 59999;
    manager->performHousekeeping();
    EXPECT_TRUE(fileExists(pathOf("g1", committed)));
    monotonicMs = 60000;
    manager->performHousekeeping();
    EXPECT_FALSE(fileExists(pathOf("g1", committed)));
    EXPECT_TRUE(fileExists(openPath)); // in progress: never groomed
    EXPECT_TRUE(log.contains("could not groom all events (max=0)"));
    log.clear();
    monotonicMs = 119999;
    manager->performHousekeeping();
    EXPECT_FALSE(log.contains("could not groom all events"));
    monotonicMs = 120000;
    manager->performHousekeeping();
    EXPECT_TRUE(log.contains("could not groom all events"));
    timeline->__release_a_reference();
    manager->unloadGroupTimeline("g1");
}

TEST_F(TimelineManagerTest, GroomingByCountDeletesTheOldestFilesAndRows)
{
    policy.maxEvents = 3;
    startManager();
    const std::string groupA = "{0a0b0c0d-0000-4000-8000-000000000001}";
    const std::string groupB = "group b/with:odd name";
    Timeline* a = manager->allocateTimeline(groupA.c_str(), "A");
    Timeline* b = manager->allocateTimeline(groupB.c_str(), "B");
    std::vector<std::pair<std::string, std::string>> events; // group, id; ages 500, 400, ... 100
    for (int i = 0; i < 5; ++i)
    {
        Timeline* t = i % 2 == 0 ? a : b;
        events.emplace_back(t->getGroupId(), committedMarker(t));
        setAge(pathOf(t->getGroupId(), events.back().second), 500 - 100 * i, wallSecs);
    }
    ASSERT_EQ(rowCount(), 5u);
    manager->groomEvents();
    for (int i = 0; i < 5; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(fileExists(pathOf(events[i].first, events[i].second)), i >= 2);
        EXPECT_EQ(hasRow(events[i].second), i >= 2);
    }
    const auto notices = groomed();
    ASSERT_EQ(notices.size(), 2u);
    // Group id order (byte order: "g" before "{"); the escaped directory name is read back as the group's id.
    EXPECT_EQ(notices[0].groupId, groupB);
    EXPECT_EQ(notices[0].json, "{\"events\":[\"" + events[1].second + "\"]}");
    EXPECT_EQ(notices[1].groupId, groupA);
    EXPECT_EQ(notices[1].json, "{\"events\":[\"" + events[0].second + "\"]}");
    EXPECT_TRUE(notices[0].detailWasNull);
    EXPECT_TRUE(log.contains("marked for deletion due to scavanging for maxEvents - age=500 secs"));
    a->__release_a_reference();
    b->__release_a_reference();
    manager->unloadGroupTimeline(groupA.c_str());
    manager->unloadGroupTimeline(groupB.c_str());
}

TEST_F(TimelineManagerTest, GroomingByAgeKeepsAnOpenEventAndWarns)
{
    policy.maxEventAgeSecs = 100;
    startManager();
    Timeline* timeline = manager->allocateTimeline("g1", "G");
    TimelineEvent* open =
        timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etApplication, TimelineEvent::atNothing,
                                ConfigurationObjects::TimelineEvent::dirNone);
    timeline->save();
    drain(timeline);
    const std::string openPath = pathOf("g1", open->getId());
    const std::string old = committedMarker(timeline);
    const std::string young = committedMarker(timeline);
    setAge(openPath, 1000, wallSecs);
    setAge(pathOf("g1", old), 100, wallSecs);
    setAge(pathOf("g1", young), 99, wallSecs);
    manager->groomEvents();
    EXPECT_TRUE(fileExists(openPath));
    EXPECT_TRUE(hasRow(open->getId()));
    EXPECT_TRUE(
        log.contains("event '" + openPath + "' targeted for removal by age is still in progress", ILogger::lWarning));
    EXPECT_FALSE(fileExists(pathOf("g1", old)));
    EXPECT_FALSE(hasRow(old));
    EXPECT_TRUE(fileExists(pathOf("g1", young)));
    EXPECT_EQ(timeline->getOpenEventCount(), 1u);
    timeline->__release_a_reference();
    manager->unloadGroupTimeline("g1");
}

TEST_F(TimelineManagerTest, GroomingByStorageSize)
{
    const struct
    {
        int32_t mb;
        size_t kept;
    } rows[] = {{1, 2}, {0, 0}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.mb);
        Utils::recursiveDelete(root.c_str());
        SqlUtils::executeSql(database, nullptr, nullptr, "DELETE FROM timeline_events;");
        policy.maxStorageMb = row.mb;
        startManager();
        // Three files of 500,000 bytes, oldest first: 1.5 MB.
        const std::string directory = root + "/g1";
        ASSERT_TRUE(Utils::makePath(directory.c_str(), 0775));
        std::vector<std::string> paths;
        for (int i = 0; i < 3; ++i)
        {
            paths.push_back(directory + "/" + Utils::makeUuidString() + ".json");
            std::ofstream(paths.back()) << std::string(500000, 'x');
            setAge(paths.back(), 300 - i, wallSecs);
        }
        manager->groomEvents();
        size_t kept = 0;
        for (size_t i = 0; i < paths.size(); ++i)
        {
            const bool exists = fileExists(paths[i]);
            kept += exists ? 1 : 0;
            if (exists)
            {
                EXPECT_GE(i, 3 - row.kept); // the oldest go first
            }
        }
        EXPECT_EQ(kept, row.kept);
        manager.reset();
    }
}

TEST_F(TimelineManagerTest, RebuildRestoresEveryRowFromTheFiles)
{
    policy.disableSigningAndVerification = false;
    policy.security.certificate = TestCertificates::pki().leaf.certificatePem;
    policy.security.key = TestCertificates::pki().leaf.keyPem;
    startManager();
    Timeline* timeline = manager->allocateTimeline("g1", "G");
    std::vector<std::string> ids = {committedMarker(timeline), committedMarker(timeline)};
    TimelineEvent* audio =
        timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etAudio, TimelineEvent::atAudioRecordingBuffer,
                                ConfigurationObjects::TimelineEvent::dirOutbound);
    audio->getAttachment()->setSamplingRate(16000);
    audio->getAttachment()->setChannels(1);
    std::vector<int16_t> pcm(1600, 3);
    audio->writeAudio(pcm.data(), pcm.size());
    ids.push_back(audio->getId());
    audio->commit();
    EXPECT_TRUE(patiently([&] {
        drain(timeline);
        timeline->save();
        return timeline->getOpenEventCount() == 0 && rowCount() == 3;
    }));
    timeline->__release_a_reference();
    manager->unloadGroupTimeline("g1");
    manager.reset();

    // The database file is gone: a start with maintenance restores every row.
    sqlite3_close(database);
    database = nullptr;
    ASSERT_EQ(::unlink(databasePath.c_str()), 0);
    openDatabase();
    // A leftover temporary file is not an event.
    std::ofstream(root + "/g1/.leftover.json.tmp") << "{}";
    startManager(true);
    EXPECT_EQ(rowCount(), 3u);
    for (const std::string& id : ids)
    {
        EXPECT_TRUE(hasRow(id)) << id;
    }
    EXPECT_TRUE(log.contains("rebuilding timeline database due to maintenance flag set by engine"));
    EXPECT_TRUE(log.contains("rebuilt timeline database of 3 events"));
    EXPECT_FALSE(fileExists(root + "/g1/.leftover.json.tmp"));
}

// Start-up cleanup removes only temporaries no running writer owns (its own, a finished writer's, and
// names from before writers were marked), keeps a live engine's write in progress, and says so in one line.
TEST_F(TimelineManagerTest, StartUpCleanupLeavesARunningWritersTemporaries)
{
    const std::string directory = root + "/g1";
    ASSERT_TRUE(Utils::makePath(directory.c_str(), 0700));
    const pid_t finished = ::fork();
    ASSERT_GE(finished, 0);
    if (finished == 0)
    {
        ::_exit(0);
    }
    ASSERT_EQ(finished, ::waitpid(finished, nullptr, 0));
    const std::string unmarked = directory + "/.a.json.tmp";
    const std::string running = directory + "/.b.json.1.tmp"; // pid 1 always runs
    const std::string ended = directory + "/.c.json." + std::to_string(finished) + ".tmp";
    const std::string own = directory + "/.d.wav." + std::to_string(::getpid()) + ".tmp";
    for (const std::string& file : {unmarked, running, ended, own})
    {
        std::ofstream(file) << "{}";
    }
    startManager(true);
    EXPECT_FALSE(fileExists(unmarked));
    EXPECT_TRUE(fileExists(running));
    EXPECT_FALSE(fileExists(ended));
    EXPECT_FALSE(fileExists(own));
    EXPECT_EQ(1u, log.count("removed 3 leftover temporary event files; kept 1 of running writers", ILogger::lInfo));
    EXPECT_EQ(0u, log.count(".b.json.1.tmp"));
}

// Event files and their folders are their owner's alone.
TEST_F(TimelineManagerTest, EventFilesAndFoldersAreOwnerOnly)
{
    const mode_t previous = ::umask(0);
    startManager();
    Timeline* timeline = manager->allocateTimeline("g1", "G");
    const std::string id = committedMarker(timeline);
    EXPECT_TRUE(patiently([&] {
        drain(timeline);
        timeline->save();
        return timeline->getOpenEventCount() == 0 && rowCount() == 1;
    }));
    timeline->__release_a_reference();
    manager->unloadGroupTimeline("g1");
    ::umask(previous);
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    {
        const auto permissions = entry.status().permissions();
        const bool isDirectory = entry.is_directory();
        EXPECT_EQ(isDirectory ? std::filesystem::perms::owner_all
                              : (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write),
                  permissions)
            << entry.path();
        files += isDirectory ? 0 : 1;
    }
    EXPECT_GE(files, 1u) << id;
}

TEST_F(TimelineManagerTest, RebuildSkipsFilesItCannotReadWithOneErrorEach)
{
    const std::string directory = root + "/g1";
    ASSERT_TRUE(Utils::makePath(directory.c_str(), 0775));
    // One unreadable WAVE, one valid JSON event file, one WAVE without a "json" chunk.
    std::ofstream(directory + "/" + Utils::makeUuidString() + ".wav") << "not a wave file";
    TimelineEvent source;
    source.setId(Utils::makeUuidString());
    source.setType(ConfigurationObjects::TimelineEvent::etApplication);
    source.setStarted(1234);
    source.setGroupInfo("g1", "G");
    const std::string jsonText = source.toJsonString(true);
    std::ofstream(directory + "/" + source.getId() + ".json") << jsonText;
    const std::string bareWave = Utils::makeUuidString();
    std::vector<int16_t> pcm(800, 1);
    ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(directory + "/" + bareWave + ".wav", 1, 8000, pcm.data(), pcm.size(),
                                                 nullptr, nullptr));
    startManager(true);
    EXPECT_EQ(log.count("database: cannot load event file", ILogger::lError), 1u);
    EXPECT_EQ(rowCount(), 2u);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(database, "SELECT metadata FROM timeline_events WHERE event_id = ?;", -1, &statement,
                                 nullptr),
              SQLITE_OK);
    sqlite3_bind_text(statement, 1, source.getId().c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), jsonText);
    sqlite3_finalize(statement);
}

TEST_F(TimelineManagerTest, AFailedRebuildKeepsTheOldRowsAndDropsTheDatabase)
{
    startManager();
    Timeline* timeline = manager->allocateTimeline("g1", "G");
    const std::string first = committedMarker(timeline);
    const std::string second = committedMarker(timeline);
    timeline->__release_a_reference();
    manager->unloadGroupTimeline("g1");
    manager.reset();
    // A stale row the rebuild would drop, and a trigger that rolls back the insert of the second event.
    SqlUtils::executeSql(database, nullptr, nullptr,
                         "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, in_progress) "
                         "VALUES ('stale', 'g1', 3, 0, 1, 0);");
    const std::string trigger = "CREATE TEMP TRIGGER refuse BEFORE INSERT ON timeline_events WHEN NEW.event_id = '" +
                                second + "' BEGIN SELECT RAISE(ROLLBACK, 'refused'); END;";
    ASSERT_TRUE(SqlUtils::executeSql(database, nullptr, nullptr, trigger.c_str()));
    startManager(true);
    EXPECT_TRUE(log.contains("database: disabling database usage due to error", ILogger::lWarning));
    EXPECT_EQ(manager->getDatabase(), nullptr);
    EXPECT_TRUE(hasRow("stale"));
    EXPECT_TRUE(hasRow(first));
    EXPECT_TRUE(hasRow(second));
    EXPECT_EQ(rowCount(), 3u);
    // Timelines made afterwards get no database: queries fail, files are still written.
    Timeline* later = manager->allocateTimeline("g2", "G2");
    EXPECT_EQ(nlohmann::json::parse(later->query(nullptr)).value("success", true), false);
    later->__release_a_reference();
    manager->unloadGroupTimeline("g2");
}

TEST_F(TimelineManagerTest, EphemeralStoreIsWipedAtStopAndStartButForeignFilesStay)
{
    policy.ephemeral = true;
    startManager();
    Timeline* timeline = manager->allocateTimeline("g1", "G");
    const std::string id = committedMarker(timeline);
    ASSERT_TRUE(fileExists(pathOf("g1", id)));
    const std::string foreign = root + "/g1/notes.txt";
    std::ofstream(foreign) << "keep";
    std::ofstream(root + "/g1/.x.json.tmp") << "{}";
    timeline->__release_a_reference();
    manager->unloadGroupTimeline("g1");
    manager->stop();
    EXPECT_EQ(rowCount(), 0u);
    EXPECT_FALSE(fileExists(pathOf("g1", id)));
    EXPECT_FALSE(fileExists(root + "/g1/.x.json.tmp"));
    EXPECT_TRUE(fileExists(foreign));
    manager.reset();

    // Left behind by a run that never stopped: wiped at the next start, empty directories included.
    ASSERT_TRUE(Utils::makePath((root + "/g2").c_str(), 0775));
    std::ofstream(root + "/g2/" + Utils::makeUuidString() + ".json") << "{}";
    SqlUtils::executeSql(database, nullptr, nullptr,
                         "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, in_progress) "
                         "VALUES ('left', 'g2', 3, 0, 1, 0);");
    const std::string beside = scratch.path() + "/engine-beside.txt";
    std::ofstream(beside) << "keep";
    startManager();
    EXPECT_EQ(rowCount(), 0u);
    EXPECT_FALSE(fileExists(root + "/g2"));
    EXPECT_TRUE(fileExists(foreign));
    EXPECT_TRUE(fileExists(beside));
    EXPECT_TRUE(fileExists(databasePath));
}

} // namespace

namespace {
class TimelineCreationLimitTest : public TimelineManagerTest
{
};

TEST_F(TimelineCreationLimitTest, EventsPastTheLimitAreRefusedAtCreationUntilGroomingMakesRoom)
{
    policy.maxEvents = 2;
    monotonicMs = 1000;
    startManager();
    Timeline* timeline = manager->allocateTimeline("g1", "G");
    std::vector<TimelineEvent*> events;
    const size_t bound = 2 + TimelineManager::kCreationSlack;
    for (size_t i = 0; i < bound + 5; ++i)
    {
        TimelineEvent* event =
            timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etApplication, TimelineEvent::atNothing,
                                    ConfigurationObjects::TimelineEvent::dirNone);
        if (event == nullptr)
        {
            continue;
        }
        event->__add_a_reference();
        events.push_back(event);
    }
    // In progress, so an early grooming pass frees nothing: the rest is refused and counted.
    EXPECT_EQ(bound, events.size());
    EXPECT_EQ(5u, manager->getRefusedEventCount());
    EXPECT_EQ(bound, timeline->getOpenEventCount());
    EXPECT_TRUE(log.contains("timeline is full", ILogger::lWarning));

    // Once they are written and groomed down to the limit, new events are made again.
    for (TimelineEvent* event : events)
    {
        event->commit();
        event->__release_a_reference();
    }
    drain(timeline);
    timeline->save();
    manager->groomEvents();
    TimelineEvent* again =
        timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etApplication, TimelineEvent::atNothing,
                                ConfigurationObjects::TimelineEvent::dirNone);
    EXPECT_NE(nullptr, again);
    timeline->__release_a_reference();
    manager->unloadGroupTimeline("g1");
}
} // namespace
