// Two engines on loopback, both recording timelines: A talks for one second to B. A keeps its transmission
// as a signed WAVE event, B the received burst (with A's alias) committed by A's trailers; each side sees
// its Started before its Ended, and each side's query and timeline report find its event.

#include "GroupTransmitRig.h"
#include "support/TestCertificates.h"
#include "timeline/Timeline.h"

#include <sys/stat.h>

namespace {

// Both engines configure their group under this same id, so one constant finds the events on
// either side.
const char* const kGroupId = "{e1e2e3e4-0000-4000-8000-000000000048}";

// A patch merged over the bench's own test policy. Storage and database both lie under the given
// directory, so two engines with separate directories share no timeline files.
nlohmann::json timelinePolicy(const std::string& directory)
{
    return {{"timelines",
             {{"enabled", true},
              {"storageRoot", directory + "/timelines"},
              {"security",
               {{"certificate", TestCertificates::pki().leaf.certificatePem},
                {"key", TestCertificates::pki().leaf.keyPem}}}}},
            {"database", {{"type", 2}, {"fixedFileName", directory + "/engine.db"}}}};
}

std::vector<std::string> timelineNames(TxRig& rig)
{
    std::vector<std::string> names;
    for (const std::string& name : rig.bench.namesFor(kGroupId))
    {
        // rfind with position 0 matches only at the start of the name, which keeps the started,
        // updated and ended events and leaves out onGroupTimelineReport.
        if (name.rfind("onGroupTimelineEvent", 0) == 0)
        {
            names.push_back(name);
        }
    }
    return names;
}

// Gives a null value while no such event has come and a discarded one for unreadable text, so
// polling callers test is_object() first.
nlohmann::json lastDocument(TxRig& rig, const char* name)
{
    const RecordedEvent* event = rig.last(kGroupId, name);
    return event != nullptr ? nlohmann::json::parse(event->document, nullptr, false) : nlohmann::json();
}

TEST(GroupTimelineExchange, BothSidesKeepTheTransmission)
{
    // Declared before the rigs, so the directories are destroyed only after both engines have
    // stopped using them.
    ScratchDirectory dirA;
    ScratchDirectory dirB;
    TxRig a(timelinePolicy(dirA.path()));
    TxRig b(timelinePolicy(dirB.path()));
    const int portA = reserveLoopbackPort();
    const int portB = reserveLoopbackPort();

    nlohmann::json groupA = a.audioGroup(kGroupId);
    // The ports are crossed: A sends to the port B receives on, and the other way round.
    groupA["rx"]["port"] = portA;
    groupA["tx"]["port"] = portB;
    groupA["timeline"] = {{"enabled", true}, {"recordAudio", true}};
    nlohmann::json groupB = b.audioGroup(kGroupId);
    groupB["rx"]["port"] = portB;
    groupB["tx"]["port"] = portA;
    groupB["timeline"] = {{"enabled", true}, {"recordAudio", true}};
    Group* talker = a.addAndJoin(groupA);
    Group* listener = b.addAndJoin(groupB);
    ASSERT_NE(talker, nullptr);
    ASSERT_NE(listener, nullptr);

    // One second of G.711 in 20 ms frames, then the trailers.
    ASSERT_TRUE(a.begin(talker, nlohmann::json{{"priority", 2}, {"alias", "alice"}}, 0, 8));
    // G.711 has 8000 one-byte samples a second, so 20 ms take 160 bytes, and 50 frames make 8000
    // samples.
    std::vector<uint8_t> frame(160, 0xFF);
    for (int n = 0; n < 50; ++n)
    {
        a.feed(talker, frame, 160);
    }
    a.end(talker);

    ASSERT_TRUE(patiently([&] { return a.countOf(kGroupId, "onGroupTimelineEventEnded") == 1; }));
    // B gets its ended event from what arrives over loopback, so it is awaited separately from
    // A's.
    ASSERT_TRUE(patiently([&] { return b.countOf(kGroupId, "onGroupTimelineEventEnded") == 1; }));
    const auto namesA = timelineNames(a);
    const auto namesB = timelineNames(b);
    ASSERT_FALSE(namesA.empty());
    ASSERT_FALSE(namesB.empty());
    // Only the first and last names are fixed, since updates may lie between them.
    EXPECT_EQ(namesA.front(), "onGroupTimelineEventStarted");
    EXPECT_EQ(namesA.back(), "onGroupTimelineEventEnded");
    EXPECT_EQ(namesB.front(), "onGroupTimelineEventStarted");
    EXPECT_EQ(namesB.back(), "onGroupTimelineEventEnded");

    const nlohmann::json sent = lastDocument(a, "onGroupTimelineEventEnded");
    const nlohmann::json received = lastDocument(b, "onGroupTimelineEventEnded");
    // Sent is 2 and received is 1; the fallback 0 matches neither, so a missing field fails.
    EXPECT_EQ(sent.value("direction", 0), 2);
    EXPECT_EQ(received.value("direction", 0), 1);
    EXPECT_EQ(received.value("alias", ""), "alice");
    EXPECT_GT(received["audio"].value("samples", 0u), 0u);
    const std::string wave = sent.value("uri", "").substr(std::string("file://").size());
    EXPECT_EQ(wave.substr(wave.size() - 4), ".wav");

    // The signed file is written and both indexes answer for their event.
    EXPECT_TRUE(patiently([&] {
        struct stat st;
        // Polled, as the file may be finished after the ended event; an existing but empty file is
        // not enough.
        return ::stat(wave.c_str(), &st) == 0 && st.st_size > 0;
    }));
    for (auto* side : {&a, &b})
    {
        Group* group = side == &a ? talker : listener;
        // Each side is searched for the id from its own ended event, not the other side's.
        const std::string id = (side == &a ? sent : received).value("id", "");
        EXPECT_TRUE(patiently([&] {
            std::string result;
            // The query runs on that engine's queue, while its result is parsed on the test
            // thread. It is asked again on each try because the index may lag behind the ended
            // event.
            side->bench.run([&] { result = group->getTimeline()->query(nullptr); });
            const nlohmann::json parsed = nlohmann::json::parse(result, nullptr, false);
            for (const auto& event : parsed.value("events", nlohmann::json::array()))
            {
                if (event.value("id", "") == id)
                {
                    return true;
                }
            }
            return false;
        })) << id;
        // The host's timeline report carries it too.
        side->bench.engine.requestGroupTimelineReport(kGroupId, R"({"onlyCommitted":false})");
        EXPECT_TRUE(patiently([&] {
            // The report was requested once, so this only waits for it to arrive; until then the
            // document is null and the try fails.
            const nlohmann::json report = lastDocument(*side, "onGroupTimelineReport");
            if (!report.is_object())
            {
                return false;
            }
            for (const auto& event : report.value("events", nlohmann::json::array()))
            {
                if (event.value("id", "") == id)
                {
                    return true;
                }
            }
            return false;
        })) << id;
    }
}

} // namespace
