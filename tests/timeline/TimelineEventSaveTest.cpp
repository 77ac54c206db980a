#include "TimelineFixture.h"
#include "runtime/FileUtils.h"
#include "security/RiffUtils.h"
#include "security/Verifier.h"
#include "support/RiffSigning.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

using namespace TimelineTesting;

namespace {

enum class Kind
{
    JsonCommitted,
    JsonOpen,
    WaveOpen,
    WaveCommitted,
    Unsupported
};
enum class Signing
{
    On,
    Disabled,
    EmptyKey,
    BadKey
};

struct SaveCase
{
    const char* name;
    Kind kind;
    Signing signing;
    bool database;
    bool ioRunning;
    bool fileExpected;
    bool signedExpected;
    bool rowExpected;
    const char* logLine; // a line every such save writes
};

bool verifies(const std::string& certificate, const std::string& data, const std::string& hex)
{
    std::vector<uint8_t> signature;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        signature.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    Crypto::Verifier verifier;
    return verifier.open(certificate) && verifier.add(data.data(), data.size()) &&
           verifier.verify(signature.data(), signature.size());
}

class TimelineEventSaveTable : public TimelineFixture, public ::testing::WithParamInterface<SaveCase>
{
};

TEST_P(TimelineEventSaveTable, FileRowAndLines)
{
    const SaveCase& c = GetParam();
    CapturedLog log;
    makeTimeline(c.database);
    const auto& leaf = TestCertificates::pki().leaf;
    switch (c.signing)
    {
    case Signing::On:
        break;
    case Signing::Disabled:
        timeline->setSigningDisabled(true);
        break;
    case Signing::EmptyKey:
        timeline->setSigning(leaf.certificatePem, "");
        break;
    case Signing::BadKey:
        timeline->setSigning(leaf.certificatePem,
                             "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
        break;
    }
    if (!c.ioRunning)
    {
        io->detach();
    }
    const bool audio = c.kind == Kind::WaveOpen || c.kind == Kind::WaveCommitted;
    TimelineEvent* event = audio ? audioEvent(1600) : marker();
    event->__add_a_reference();
    event->setAlias("al");
    event->setNodeId("nd");
    event->rxTxFlags.set(5);
    event->txId.set(4000000000u);
    event->markDirty();
    const std::string path = pathOf(event);

    bool saved = true;
    switch (c.kind)
    {
    case Kind::JsonCommitted:
    case Kind::WaveCommitted:
        event->commit();
        break;
    case Kind::JsonOpen:
    case Kind::WaveOpen:
        saved = timeline->save();
        break;
    case Kind::Unsupported:
        event->setUri("http://example.invalid/x.json");
        saved = event->save();
        EXPECT_TRUE(log.contains("unsupported event uri 'http://example.invalid/x.json'", ILogger::lFatal));
        break;
    }
    drain();
    EXPECT_EQ(saved, c.kind != Kind::Unsupported);

    ASSERT_EQ(fileExists(path), c.fileExpected);
    EXPECT_TRUE(hiddenFiles().empty());
    const std::string wrapped = event->toJsonString(true);
    std::string expectedMetadata = wrapped;
    if (c.fileExpected && !audio)
    {
        const std::string text = readFile(path);
        expectedMetadata = text;
        const nlohmann::json file = nlohmann::json::parse(text);
        EXPECT_EQ(file.contains("signature"), c.signedExpected);
        const std::string inner = file["vocadeEvent"].dump();
        const std::string wrappedInner = "\"vocadeEvent\":" + inner + "}";
        ASSERT_GE(text.size(), wrappedInner.size());
        EXPECT_EQ(text.substr(text.size() - wrappedInner.size()), wrappedInner);
        if (c.signedExpected)
        {
            EXPECT_EQ(text.find("{\"signature\":"), 0u);
            const std::string cert = file["signature"]["cert"];
            const std::string sig = file["signature"]["sig"];
            EXPECT_TRUE(verifies(cert, inner, sig));
            EXPECT_FALSE(verifies(cert, text, sig));
        }
    }
    if (c.fileExpected && audio)
    {
        CryptoRiffVerifier verifier;
        uint16_t channels = 0;
        uint32_t rate = 0;
        std::vector<int16_t> samples;
        size_t count = 0;
        std::string json, cert, sig;
        ASSERT_TRUE(RiffUtils::readPcm16BitWaveFile(path, &channels, &rate, &samples, &count, &json,
                                                    c.signedExpected ? &verifier : nullptr, false, &cert, &sig));
        EXPECT_EQ(channels, 1);
        EXPECT_EQ(rate, 16000u);
        EXPECT_EQ(count, 1600u);
        EXPECT_EQ(samples[1], 37);
        EXPECT_EQ(json, wrapped);
        EXPECT_EQ(cert.empty(), !c.signedExpected);
    }

    const Row r = row(event->getId());
    ASSERT_EQ(r.found, c.rowExpected);
    if (r.found)
    {
        const bool open = c.kind == Kind::JsonOpen || c.kind == Kind::WaveOpen;
        const std::vector<std::string> expected = {event->getId(),
                                                   kGroupId,
                                                   audio ? "1" : "3",
                                                   audio ? "2" : "0",
                                                   "{11111111-2222-4333-8444-555555555555}",
                                                   std::to_string(event->getStarted()),
                                                   open ? "0" : std::to_string(event->getEnded()),
                                                   open ? "1" : "0",
                                                   event->getUri(),
                                                   "nd",
                                                   "al",
                                                   "5",
                                                   expectedMetadata,
                                                   "0",
                                                   "4000000000"};
        EXPECT_EQ(r.columns, expected);
        EXPECT_TRUE(log.contains("offloaded event i/o operation for " + event->getId(), ILogger::lDebug));
    }
    if (c.logLine != nullptr)
    {
        EXPECT_TRUE(log.contains(c.logLine)) << c.logLine;
    }
    if (c.signing == Signing::Disabled || c.signing == Signing::EmptyKey)
    {
        EXPECT_EQ(log.count("", ILogger::lError), 0u);
    }
    event->__release_a_reference();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimelineEventSaveTable,
    ::testing::Values(
        SaveCase{"JsonCommittedSigned", Kind::JsonCommitted, Signing::On, true, true, true, true, true,
                 "inline event i/o operation for"},
        SaveCase{"JsonOpenSigned", Kind::JsonOpen, Signing::On, true, true, true, true, true, "saved timeline"},
        SaveCase{"JsonSigningDisabled", Kind::JsonCommitted, Signing::Disabled, true, true, true, false, true, nullptr},
        SaveCase{"JsonEmptyKeyNoDatabase", Kind::JsonCommitted, Signing::EmptyKey, false, true, true, false, false,
                 nullptr},
        SaveCase{"JsonUnloadableKey", Kind::JsonCommitted, Signing::BadKey, true, true, true, false, true,
                 "cannot initialize signer for event"},
        SaveCase{"JsonAfterIoStopped", Kind::JsonCommitted, Signing::On, true, false, true, true, false,
                 "saved without its database row"},
        SaveCase{"WaveOpenRowOnly", Kind::WaveOpen, Signing::On, true, true, false, false, true, nullptr},
        SaveCase{"WaveUnsigned", Kind::WaveCommitted, Signing::Disabled, true, true, true, false, true,
                 "inline event i/o operation for"},
        SaveCase{"WaveSignedOffloaded", Kind::WaveCommitted, Signing::On, true, true, true, true, true,
                 "offloaded i/o, signed, event"},
        SaveCase{"WaveSignedInlineAfterIoStopped", Kind::WaveCommitted, Signing::On, false, false, true, true, false,
                 "inline i/o, signed, event"},
        SaveCase{"WaveUnloadableKey", Kind::WaveCommitted, Signing::BadKey, true, true, true, false, true,
                 "cannot initialize signer for event"},
        SaveCase{"UnsupportedUri", Kind::Unsupported, Signing::On, true, true, false, false, false, nullptr}),
    [](const ::testing::TestParamInfo<SaveCase>& info) { return std::string(info.param.name); });

class TimelineEventMendTest : public TimelineFixture
{
};

TEST_F(TimelineEventMendTest, AFileInTheDirectoryPlaceFailsTheSaveAndTheNextSaveWritesIt)
{
    CapturedLog log;
    ASSERT_TRUE(Utils::makePath((scratch.path() + "/timelines").c_str(), 0775));
    scratch.write("timelines/" + std::string(kGroupId), "in the way");
    TimelineEvent* event = marker();
    const std::string path = pathOf(event);
    const std::string id = event->getId();
    event->commit();
    EXPECT_FALSE(fileExists(path));
    EXPECT_EQ(timeline->getOpenEventCount(), 1u);
    EXPECT_FALSE(timeline->isSaved());
    EXPECT_FALSE(timeline->save());
    EXPECT_EQ(timeline->getOpenEventCount(), 1u);

    ASSERT_EQ(::unlink(groupDirectory.c_str()), 0);
    EXPECT_TRUE(timeline->save());
    EXPECT_TRUE(fileExists(path));
    EXPECT_EQ(timeline->getOpenEventCount(), 0u);
    drain();
    const Row r = row(id);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.columns[7], "0");
    EXPECT_EQ(r.columns[12], readFile(path));
    // Ended went out once, at commit.
    const auto notes = notifier.all();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].kind, 3);
}

// Lowers the file size limit of this test process (each test runs in a process of its own); writes
// beyond it fail with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit limit = m_previous;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        lift();
        std::signal(SIGXFSZ, m_previousHandler);
    }
    void lift()
    {
        setrlimit(RLIMIT_FSIZE, &m_previous);
    }

private:
    rlimit m_previous{};
    void (*m_previousHandler)(int) = nullptr;
};

TEST_F(TimelineEventMendTest, AnOffloadedSignedWaveCutShortIsWrittenAgainByTheNextSave)
{
    CapturedLog log;
    makeTimeline(false);
    TimelineEvent* event = audioEvent(16000);
    event->__add_a_reference();
    const std::string path = pathOf(event);
    {
        FileSizeLimit limit(4096);
        event->commit();
        drain();
        EXPECT_EQ(event->getFileState(), TimelineEvent::fsFailed);
        EXPECT_FALSE(fileExists(path));
        EXPECT_TRUE(hiddenFiles().empty());
        EXPECT_TRUE(event->getAttachment()->isLoaded());
        EXPECT_FALSE(event->getAttachment()->isBusy());
        EXPECT_EQ(timeline->getOpenEventCount(), 1u);
    }
    // Offloaded again: this save may answer either way, depending on whether "timelineIo" wrote it
    // before the save looked; the next one finds it written and lets it go.
    timeline->save();
    drain();
    EXPECT_EQ(event->getFileState(), TimelineEvent::fsWritten);
    EXPECT_TRUE(timeline->save());
    EXPECT_EQ(timeline->getOpenEventCount(), 0u);

    CryptoRiffVerifier verifier;
    size_t count = 0;
    ASSERT_TRUE(RiffUtils::readPcm16BitWaveFile(path, nullptr, nullptr, nullptr, &count, nullptr, &verifier, false,
                                                nullptr, nullptr));
    EXPECT_EQ(count, 16000u);
    EXPECT_FALSE(event->getAttachment()->isLoaded());
    EXPECT_EQ(quota.outstanding.load(), 0);
    EXPECT_EQ(notifier.all().size(), 1u);
    event->__release_a_reference();
}

TEST_F(TimelineEventMendTest, ARewriteCutShortLeavesTheOldFileWhole)
{
    CapturedLog log;
    makeTimeline(false);
    TimelineEvent* event = marker();
    ASSERT_TRUE(timeline->save());
    const std::string path = pathOf(event);
    const std::string before = readFile(path);
    ASSERT_FALSE(before.empty());

    event->setAlias(std::string(20000, 'a'));
    {
        FileSizeLimit limit(8192);
        EXPECT_FALSE(timeline->save());
    }
    EXPECT_EQ(readFile(path), before);
    EXPECT_TRUE(hiddenFiles().empty());
    EXPECT_FALSE(timeline->isSaved());
    EXPECT_TRUE(timeline->save());
    EXPECT_NE(readFile(path).find(std::string(20000, 'a')), std::string::npos);
}

// The timeline's own half: allocation, notifications, commit, abandon and autosave passes.
class TimelineTest : public TimelineFixture
{
};

TEST_F(TimelineTest, UriFollowsTheAttachment)
{
    TimelineEvent* audio = audioEvent(0);
    TimelineEvent* mark = marker();
    EXPECT_EQ(audio->getUri(), "file://" + groupDirectory + "/" + audio->getId() + ".wav");
    EXPECT_EQ(mark->getUri(), "file://" + groupDirectory + "/" + mark->getId() + ".json");
    EXPECT_NE(audio->getAttachment(), nullptr);
    EXPECT_EQ(mark->getAttachment(), nullptr);
    EXPECT_NE(audio->getId(), mark->getId());
    EXPECT_EQ(audio->getId().front(), '{');
    EXPECT_EQ(audio->thisNodeId.value, "{11111111-2222-4333-8444-555555555555}");
    EXPECT_TRUE(audio->isInProgress());
    EXPECT_GT(audio->getStarted(), 0u);
    EXPECT_EQ(timeline->getOpenEventCount(), 2u);
}

TEST_F(TimelineTest, NotificationTypes)
{
    for (int type = 0; type <= 4; ++type)
    {
        timeline->fireEventNotification(type, "{\"n\":1}");
    }
    const auto notes = notifier.all();
    ASSERT_EQ(notes.size(), 3u);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(notes[i].kind, i + 1);
        EXPECT_EQ(notes[i].groupId, kGroupId);
        EXPECT_EQ(notes[i].json, "{\"n\":1}");
        EXPECT_TRUE(notes[i].detailWasNull);
    }
}

TEST_F(TimelineTest, AbandonNeitherSavesNorNotifies)
{
    TimelineEvent* event = marker();
    const std::string path = pathOf(event);
    event->__add_a_reference();
    timeline->abandonEvent(event);
    timeline->abandonEvent(event); // no longer listed: ignored
    EXPECT_EQ(timeline->getOpenEventCount(), 0u);
    EXPECT_EQ(event->getRefCount(), 1);
    EXPECT_TRUE(timeline->save());
    drain();
    EXPECT_FALSE(fileExists(path));
    EXPECT_TRUE(notifier.all().empty());
    EXPECT_EQ(rowCount(), 0u);
    event->__release_a_reference();
}

TEST_F(TimelineTest, AnIdlePassWritesNothingAndAChangeRewritesAll)
{
    TimelineEvent* first = marker();
    TimelineEvent* second = audioEvent(100);
    EXPECT_TRUE(timeline->save());
    EXPECT_TRUE(timeline->isSaved());
    EXPECT_TRUE(fileExists(pathOf(first)));
    drain();
    EXPECT_EQ(rowCount(), 2u);

    ASSERT_EQ(::unlink(pathOf(first).c_str()), 0);
    ASSERT_TRUE(SqlUtils::executeSql(database, nullptr, nullptr, "DELETE FROM timeline_events;"));
    EXPECT_TRUE(timeline->save());
    drain();
    EXPECT_FALSE(fileExists(pathOf(first)));
    EXPECT_EQ(rowCount(), 0u);

    const int16_t pcm[4] = {1, 2, 3, 4};
    second->writeAudio(pcm, 4);
    EXPECT_FALSE(timeline->isSaved());
    EXPECT_TRUE(timeline->save());
    drain();
    EXPECT_TRUE(fileExists(pathOf(first)));
    EXPECT_FALSE(fileExists(pathOf(second))); // open audio: row only
    EXPECT_EQ(rowCount(), 2u);
}

TEST_F(TimelineTest, DestroyingTheTimelineReleasesOpenEventsUnsaved)
{
    TimelineEvent* event = audioEvent(1000);
    event->__add_a_reference();
    const std::string path = pathOf(event);
    releaseTimeline();
    EXPECT_EQ(event->getRefCount(), 1);
    event->__release_a_reference();
    drain();
    EXPECT_FALSE(fileExists(path));
    EXPECT_EQ(rowCount(), 0u);
    EXPECT_EQ(quota.outstanding.load(), 0);
}

} // namespace
