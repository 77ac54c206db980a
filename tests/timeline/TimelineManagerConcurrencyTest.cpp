// Queries, host statements, autosave and grooming on the owner's thread while "timelineIo" writes signed
// WAVE files and rows of events committed just before; run under ThreadSanitizer in CI.

#include "TimelineFixture.h"
#include "support/Patience.h"
#include "timeline/TimelineManager.h"

#include <nlohmann/json.hpp>

using namespace TimelineTesting;

TEST(TimelineManagerConcurrency, QueriesAndGroomingWhileEventsAreWritten)
{
    CapturedLog log;
    ScratchDirectory scratch;
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open_v2((scratch.path() + "/engine.db").c_str(), &database,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr),
              SQLITE_OK);
    ASSERT_TRUE(SqlUtils::executeSql(database, nullptr, nullptr, timelineEventsSchema()));
    ConfigurationObjects::EnginePolicyTimelines policy;
    policy.storageRoot = scratch.path() + "/timelines";
    policy.maxEvents = 4;
    policy.autosaveIntervalSecs = 0;
    policy.security.certificate = TestCertificates::pki().leaf.certificatePem;
    policy.security.key = TestCertificates::pki().leaf.keyPem;
    RecordingNotifier notifier;
    {
        TimelineManager manager;
        uint64_t now = 1;
        manager.setClocks([&now] { return now; }, nullptr);
        manager.setGroupTimelineEventNotifier(&notifier);
        ASSERT_TRUE(manager.configure(&policy, database, false));
        ASSERT_TRUE(manager.start());
        Timeline* timeline = manager.allocateTimeline("g", "G");
        std::vector<int16_t> pcm(640, 5);
        for (int i = 0; i < 12; ++i)
        {
            TimelineEvent* event = timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etAudio,
                                                           TimelineEvent::atAudioRecordingBuffer,
                                                           ConfigurationObjects::TimelineEvent::dirInbound);
            event->__add_a_reference();
            event->getAttachment()->setSamplingRate(16000);
            event->getAttachment()->setChannels(2);
            for (int w = 0; w < 5; ++w)
            {
                event->writeAudio(pcm.data(), pcm.size());
            }
            event->commit();
            event->__release_a_reference();
            const nlohmann::json filtered = nlohmann::json::parse(timeline->query(R"({"onlyCommitted":false})"));
            EXPECT_TRUE(filtered.value("success", false));
            const nlohmann::json host =
                nlohmann::json::parse(timeline->query(R"({"sql":"SELECT COUNT(*) AS n FROM timeline_events"})"));
            EXPECT_TRUE(host.value("success", false));
            now += 1000;
            manager.performHousekeeping();
            manager.groomEvents();
        }
        EXPECT_TRUE(patiently([&] {
            now += 1000;
            manager.performHousekeeping();
            return timeline->getOpenEventCount() == 0;
        }));
        // A groomed event may still be held by its writer on "timelineIo"; its quota comes back with it.
        EXPECT_TRUE(patiently([&] { return manager.getQuotaUsed() == 0; }));
        timeline->__release_a_reference();
        manager.unloadGroupTimeline("g");
        manager.stop();
    }
    sqlite3_close(database);
}
