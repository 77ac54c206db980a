/*
 * Creates, joins, leaves, reconfigures and deletes groups through the engine's own operations and
 * checks the resulting events, log lines, registered groups and relay links. Operations are
 * queued, so a test calls one, drains the queue and then reads the recorded events; engine state
 * is read inside run(). Event details arrive as JSON text with the useful object wrapped in an
 * outer one, which lastDetail() takes off. Tables of rows hold the failure cases, and a status in
 * the detail tells them apart.
 */
#include "media/GroupTestBench.h"

#include "net/NetTestSupport.h"
#include "net/relay/Leaf.h"
#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;
using RegistryEventNames = std::vector<std::string>;
using Status = ConfigurationObjects::GroupCreationDetail;

// A started engine whose groups are made through the registry's own operations.
class RegistryBench : public GroupBench
{
public:
    // The patch goes to the base class before the engine starts, so the policy is in place for the
    // first group.
    explicit RegistryBench(const Json& policyPatch = Json::object()) : GroupBench(policyPatch)
    {
        engine.start();
    }

    // A loopback group with one relay entry. Two groups made with the default entry have equal
    // entries and therefore share a link; a test passes its own junction to get a different one.
    static Json relayGroup(const std::string& id,
                           const Json& junction = Json{{"host", {{"address", "127.0.0.1"}, {"port", 1}}}})
    {
        Json g = loopbackGroup(id);
        g["junctions"] = Json::array({junction});
        return g;
    }

    // Returns after the queued creation has run. It takes a Json, so texts that are not valid JSON
    // have to go to createGroup directly.
    void create(const Json& document)
    {
        engine.createGroup(document.dump().c_str());
        drain();
    }
    // Reads the list inside run() and not from the test's thread, because the engine's tasks
    // change it. The local is written by reference, which relies on run() waiting for the lambda.
    size_t leafCount()
    {
        size_t count = 0;
        run([&] { count = engine.getLeaves().size(); });
        return count;
    }
    int32_t useCount(size_t index)
    {
        // A start value that no test expects, so a lambda that did not run shows up as a mismatch.
        int32_t count = -1;
        run([&] { count = engine.getLeaves().at(index)->configuredUseCount; });
        return count;
    }
    bool registered(const std::string& id)
    {
        bool found = false;
        run([&] { found = engine.getGroup(id) != nullptr; });
        return found;
    }
    // The inner object of the last event's wrapped detail.
    Json lastDetail(const char* wrapper)
    {
        const auto all = events.events();
        if (all.empty())
        {
            return Json();
        }
        // Parsing with exceptions turned off gives a discarded value for bad text, which is no
        // object, so the result is a null Json. Calling value() on that null throws, hence callers
        // need an event with the right wrapper to be the last one recorded.
        const Json wrapped = Json::parse(all.back().detail, nullptr, false);
        return wrapped.is_object() && wrapped.contains(wrapper) ? wrapped[wrapper] : Json();
    }
};

// Walks one group through its whole life. The waits for 3, 5 and 7 events count from the creation,
// so each step is complete before the next begins.
TEST(EngineGroupRegistry, CreateJoinLeaveDeleteThroughTheEngine)
{
    RegistryBench bench;
    bench.create(RegistryBench::loopbackGroup("g1"));
    EXPECT_EQ((RegistryEventNames{"onGroupCreated"}), bench.namesFor("g1"));
    bench.engine.joinGroup("g1");
    ASSERT_TRUE(bench.awaitEvents("g1", 3));
    EXPECT_EQ((RegistryEventNames{"onGroupCreated", "onGroupJoined", "onGroupConnected"}), bench.namesFor("g1"));
    bench.engine.leaveGroup("g1");
    ASSERT_TRUE(bench.awaitEvents("g1", 5));
    bench.engine.deleteGroup("g1");
    // Two disconnections in a row are expected. The first belongs to the leave and was awaited
    // above; the delete reports one more, as it does for the group "never" in
    // DeparturesAsEventSequences, which did not join at all.
    ASSERT_TRUE(bench.awaitEvents("g1", 7));
    bench.drain();
    EXPECT_EQ((RegistryEventNames{"onGroupCreated", "onGroupJoined", "onGroupConnected", "onGroupLeft",
                                  "onGroupDisconnected", "onGroupDisconnected", "onGroupDeleted"}),
              bench.namesFor("g1"));
    EXPECT_FALSE(bench.registered("g1"));
}

// One call of createGroup and the single event that must come of it.
struct CreationRow
{
    const char* name;
    // Raw text and not Json, so that the empty and the unparsable document can be rows too.
    std::string document;
    const char* event;
    // The expected id, both as the event's first argument and inside the detail; empty when the
    // document yields no id.
    std::string firstArgument;
    // 1 means created; the failures in the table have negative values that name the reason.
    int status;
    const char* line; // an error line that must be written, or null
};

TEST(EngineGroupRegistry, CreationOutcomes)
{
    auto text = [](Json j) { return j.dump(); };
    Json both = RegistryBench::relayGroup("both");
    // A group may list its junctions itself or through a cluster, but not both: with one entry in
    // each it is refused with -2.
    both["junctionCluster"] = {{"junctions", Json::array({{{"host", {{"address", "127.0.0.1"}, {"port", 2}}}}})}};
    Json emptyCluster = RegistryBench::relayGroup("emptyCluster");
    // A cluster with an empty list does not count as a second source, so the group's own junction
    // is used and the group is created.
    emptyCluster["junctionCluster"] = {{"junctions", Json::array()}};
    Json unsupported = RegistryBench::loopbackAudioGroup("unsupported");
    unsupported["txAudio"] = {{"enabled", true}, {"encoder", 9999}};
    Json unknownKey = RegistryBench::loopbackAudioGroup("unknownKey");
    // The same encoder with transmission disabled. It is refused as well, with the same status but
    // from another check, which the differing log line proves.
    unknownKey["txAudio"] = {{"enabled", false}, {"encoder", 9999}};
    Json presence = RegistryBench::loopbackGroup("presence");
    presence["type"] = 2;
    // The encoder that fails for the audio group above is accepted here, because a group of type 2
    // is not checked for codecs.
    presence["txAudio"] = {{"enabled", true}, {"encoder", 9999}};
    Json password = RegistryBench::loopbackGroup("password");
    password["cryptoPassword"] = "not hex";
    Json transport = RegistryBench::loopbackGroup("transport");
    transport["appTransport"] = {{"enabled", true}};
    Json speakerless = RegistryBench::loopbackAudioGroup("speakerless");
    speakerless["audio"] = {{"enabled", true}, {"inputId", 3}, {"outputId", 4}};

    const std::vector<CreationRow> rows = {
        {"empty", "", "onGroupCreateFailed", "", -1, nullptr},
        {"not JSON", "{not json", "onGroupCreateFailed", "", -5, nullptr},
        {"no id", R"({"type":3})", "onGroupCreateFailed", "", -5, nullptr},
        {"junctions and cluster", text(both), "onGroupCreateFailed", "both", -2, nullptr},
        {"empty cluster list", text(emptyCluster), "onGroupCreated", "emptyCluster", 1, nullptr},
        {"unsupported encoder", text(unsupported), "onGroupCreateFailed", "unsupported", -9,
         "encoder 9999 is not supported on this platform"},
        {"no key for the encoder", text(unknownKey), "onGroupCreateFailed", "unknownKey", -9,
         "unsupported audio encoder 9999/"},
        {"presence skips codec checks", text(presence), "onGroupCreated", "presence", 1, nullptr},
        {"bad password", text(password), "onGroupCreateFailed", "password", -6, "createGroup/failed configuration"},
        {"transport without id", text(transport), "onGroupCreateFailed", "transport", -11,
         "createGroup/failed configuration"},
        {"no output device", text(speakerless), "onGroupCreateFailed", "speakerless", -8,
         "createGroup/failed configuration"},
    };
    // One bench serves the whole table, so created groups stay registered from row to row and the
    // link count at the end covers all rows.
    RegistryBench bench(Json{{"audio", {{"hardwareEnabled", false}}}});
    for (const CreationRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A new capture per row, so that a line found below was written by this row's creation.
        CapturedLog log;
        bench.events.clear();
        bench.engine.createGroup(row.document.c_str());
        // The creation, the presence update it queues, and the events that one raises.
        bench.drain();
        bench.drain();
        bench.drain();
        // A presence group also reports this node itself, which is not the creation's outcome.
        auto all = bench.events.events();
        // rfind with position 0 matches only at the start of the name, so this drops
        // onGroupNodeDiscovered and its kind and leaves onGroupCreated in place.
        all.erase(std::remove_if(all.begin(), all.end(),
                                 [](const RecordedEvent& e) { return e.name.rfind("onGroupNode", 0) == 0; }),
                  all.end());
        ASSERT_EQ(1u, all.size());
        EXPECT_EQ(row.event, all[0].name);
        EXPECT_EQ(row.firstArgument, all[0].id);
        const Json wrapped = Json::parse(all[0].detail, nullptr, false);
        const Json detail = wrapped.is_object() ? wrapped.value("groupCreationDetail", Json::object()) : Json::object();
        // The default "?" keeps a missing id apart from an empty one, which several rows expect.
        EXPECT_EQ(row.firstArgument, detail.value("id", std::string("?")));
        // Likewise the default 0 is a status no row expects, so a missing status fails.
        EXPECT_EQ(row.status, detail.value("status", 0));
        if (row.line != nullptr)
        {
            EXPECT_TRUE(log.contains(row.line, ILogger::lError)) << row.line;
        }
        // A refused document must leave nothing behind under its id.
        if (row.status != 1)
        {
            EXPECT_FALSE(bench.registered(row.firstArgument));
        }
    }
    // Only the cluster-list group made a relay link; no failure made or counted one.
    EXPECT_EQ(1u, bench.leafCount());
    // The group with the empty cluster list is the one user. The group "both" names a relay too,
    // but was refused before it could count.
    EXPECT_EQ(1, bench.useCount(0));
}

// Values that size an allocation or a loop are bounded: a document outside the bounds is refused with the
// value named, and nothing is built from it.
TEST(EngineGroupRegistry, ValuesOutOfRangeFailWithAReason)
{
    struct Row
    {
        const char* name;
        Json patch;         // merged into an audio group's document
        const char* reason; // null: the group is created
    };
    // Takes the maximum first and the minimum second.
    auto gate = [](uint64_t windowMax, uint64_t windowMin) {
        return Json{{"gateIn", {{"enabled", true}, {"windowMin", windowMin}, {"windowMax", windowMax}}}};
    };
    // Where a limit can be reached, rows sit on either side of it. The PCM rows work out at 64
    // bytes per millisecond: 1020 ms gives 65280 bytes and fits into 65507, 1030 ms gives 65920
    // and does not, and 500 ms gives 32000, which is too much for a relay's 31742 although it
    // would fit without one. Disabled parts are not checked, as the gate and the 2000 ms row show.
    // Json(257, value) is an array of 257 copies.
    const std::vector<Row> rows = {
        {"gate history of 2^32-1 blocks", gate(4294967295u, 25), "\"gateIn.windowMax\" 4294967295 is outside 1..6000"},
        {"gate history of none", gate(0, 0), "\"gateIn.windowMax\" 0 is outside 1..6000"},
        {"gate minimum above its maximum", gate(20, 25), "\"gateIn.windowMin\" 25 is above 20"},
        {"gate at its largest", gate(6000, 25), nullptr},
        {"a disabled gate is not read", {{"gateIn", {{"enabled", false}, {"windowMax", 4294967295u}}}}, nullptr},
        {"framing", {{"txAudio", {{"framingMs", 10010}}}}, "\"txAudio.framingMs\" 10010 is above 10000"},
        {"block count", {{"txAudio", {{"blockCount", 256}}}}, "\"txAudio.blockCount\" 256 is above 255"},
        {"initial headers",
         {{"txAudio", {{"initialHeaderBurst", 2147483647}}}},
         "\"txAudio.initialHeaderBurst\" 2147483647 is above 100"},
        {"trailing headers",
         {{"txAudio", {{"trailingHeaderBurst", 101}}}},
         "\"txAudio.trailingHeaderBurst\" 101 is above 100"},
        {"rangers", {{"rangerPackets", {{"count", 1000000}}}}, "\"rangerPackets.count\" 1000000 is above 100"},
        {"recorded audio",
         {{"timeline", {{"maxAudioTimeMs", 2147483647}}}},
         "\"timeline.maxAudioTimeMs\" 2147483647 is above 3600000"},
        {"impairment delay",
         {{"rxImpairment", {{"jitterMs", 10001}}}},
         "\"rxImpairment.jitterMs\" 10001 is above 10000"},
        // What the encoder makes at its framing is one datagram that receivers take whole (16 kHz stereo).
        {"PCM at 80 ms", {{"txAudio", {{"encoder", 5}, {"framingMs", 80}}}}, nullptr},
        {"PCM at the largest datagram", {{"txAudio", {{"encoder", 5}, {"framingMs", 1020}}}}, nullptr},
        {"PCM above the largest datagram",
         {{"txAudio", {{"encoder", 5}, {"framingMs", 1030}}}},
         "\"txAudio.framingMs\" 1030 makes packets of 65920 bytes; with their headers above the largest datagram "
         "(65507 bytes)"},
        {"G.711 at the longest decoded packet", {{"txAudio", {{"encoder", 1}, {"framingMs", 1250}}}}, nullptr},
        {"G.711 above the longest decoded packet",
         {{"txAudio", {{"encoder", 1}, {"framingMs", 1260}}}},
         "\"txAudio.framingMs\" 1260 makes packets of 1260 ms; receivers decode at most 1250 ms from one packet"},
        {"PCM through a relay above its largest message",
         {{"txAudio", {{"encoder", 5}, {"framingMs", 500}}},
          {"junctions", Json::array({{{"host", {{"address", "127.0.0.1"}, {"port", 2}}}}})}},
         "\"txAudio.framingMs\" 500 makes packets of 32000 bytes; with their headers above the largest relay "
         "stream datagram (31742 bytes)"},
        {"a group that does not transmit",
         {{"txAudio", {{"enabled", false}, {"encoder", 5}, {"framingMs", 2000}}}},
         nullptr},
        {"ignored sources", {{"ignoreSources", Json::array()}}, nullptr},
        {"too many ignored sources",
         {{"ignoreSources", Json(257, Json{{"alias", "x"}})}},
         "\"ignoreSources\" 257 is above 256"},
    };
    RegistryBench bench(Json{{"audio", {{"hardwareEnabled", false}}}});
    int n = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        CapturedLog log;
        // A new id per row, because the accepted groups stay registered and a repeated id would be
        // refused for that reason.
        const std::string id = "bounds" + std::to_string(n++);
        Json document = RegistryBench::loopbackAudioGroup(id);
        // update() replaces whole top-level keys and does not merge below them. A patch with only
        // "framingMs" in "txAudio" therefore drops the encoder and the other txAudio settings the
        // document had.
        document.update(row.patch);
        bench.events.clear();
        bench.create(document);
        const auto names = bench.namesFor(id);
        // Guards the back() below, which needs at least one name.
        ASSERT_FALSE(names.empty());
        const Json detail = bench.lastDetail("groupCreationDetail");
        if (row.reason == nullptr)
        {
            EXPECT_EQ("onGroupCreated", names.back());
            // The detail carries a reason only for refusals, so hosts can tell them by its
            // presence.
            EXPECT_FALSE(detail.contains("reason"));
            EXPECT_TRUE(bench.registered(id));
            continue;
        }
        EXPECT_EQ((RegistryEventNames{"onGroupCreateFailed"}), names);
        // All range refusals share one status; the reason text is what names the value and its
        // limit.
        EXPECT_EQ(-12, detail.value("status", 0));
        EXPECT_EQ(id, detail.value("id", ""));
        // The host's detail and the error log must carry the same text, so a changed wording has
        // to be changed in the table once.
        EXPECT_EQ(row.reason, detail.value("reason", ""));
        EXPECT_TRUE(log.contains(row.reason, ILogger::lError));
        EXPECT_FALSE(bench.registered(id));
    }
}

// The second document has the same id but another name. It must be refused with -3 and must not
// overwrite the configuration of the registered group.
TEST(EngineGroupRegistry, DuplicateIdLeavesTheFirstUntouched)
{
    // Declared before the bench and so destroyed after it, which lets the capture take lines the
    // engine writes while it shuts down.
    CapturedLog log;
    RegistryBench bench;
    Json first = RegistryBench::loopbackGroup("dup");
    first["name"] = "first";
    bench.create(first);
    Json second = RegistryBench::loopbackGroup("dup");
    second["name"] = "second";
    bench.create(second);
    EXPECT_EQ((RegistryEventNames{"onGroupCreated", "onGroupCreateFailed"}), bench.namesFor("dup"));
    EXPECT_EQ(-3, bench.lastDetail("groupCreationDetail").value("status", 0));
    EXPECT_TRUE(log.contains("createGroup/group 'dup' already exists", ILogger::lError));
    // The name tells the two documents apart: "second" here would mean that the refused creation
    // had changed the existing group.
    bench.run([&] { EXPECT_EQ("first", bench.engine.getGroup("dup")->getConfiguration().name); });
}

// Values the document leaves open are filled from the policy into the group's own configuration;
// values it sets are kept.
TEST(EngineGroupRegistry, PolicyDefaultsReachTheGroupsCopy)
{
    RegistryBench bench(Json{{"networking", {{"defaultNic", "lo"}, {"rtpProfile", {{"jitterMaxMs", 777}}}}},
                             {"internals", {{"stickyTidHangSecs", 33}}}});
    Json plain = RegistryBench::loopbackAudioGroup("plain");
    plain.erase("interfaceName");
    // Zero counts as not set, so the policy's 33 takes its place, while the 4 of the other group
    // stays.
    plain["stickyTidHangSecs"] = 0;
    bench.create(plain);
    Json own = RegistryBench::loopbackAudioGroup("own");
    own["rtpProfile"] = {{"jitterMaxMs", 555}};
    own["stickyTidHangSecs"] = 4;
    bench.create(own);
    // The references point into configurations the engine owns, so they are used inside the task
    // and not kept beyond it.
    bench.run([&] {
        const ConfigurationObjects::Group& p = bench.engine.getGroup("plain")->getConfiguration();
        EXPECT_EQ(777, p.rtpProfile.jitterMaxMs);
        EXPECT_EQ(33, p.stickyTidHangSecs);
        EXPECT_EQ("lo", p.interfaceName);
        // No document sets this key; the creation has worked it out from the encoder.
        EXPECT_NE(0u, p.txAudio.encoderKey);
        const ConfigurationObjects::Group& o = bench.engine.getGroup("own")->getConfiguration();
        EXPECT_EQ(555, o.rtpProfile.jitterMaxMs);
        EXPECT_EQ(4, o.stickyTidHangSecs);
    });
}

// Groups with equal junction entries use one link, and a use count on the link decides when it
// goes. The test follows that count from 1 to 2 and back down to the link's removal.
TEST(EngineGroupRegistry, GroupsShareARelayLinkWhileTheirEntriesMatch)
{
    CapturedLog log;
    RegistryBench bench(Json{{"security", {{"caCertificates", Json::array({"ca-one"})}}}});
    // Set before the first creation, because the group's link tracker takes the mission id up
    // then.
    bench.engine.setMissionId("{11111111-2222-4333-8444-555555555555}");
    bench.create(RegistryBench::relayGroup("a"));
    EXPECT_TRUE(
        log.contains("assigning default certificate for a junction connection to '127.0.0.1:1'", ILogger::lDebug));
    EXPECT_TRUE(
        log.contains("assigning default CA certificates for a junction connection to '127.0.0.1:1'", ILogger::lDebug));
    EXPECT_TRUE(log.contains("createGroup/creating unicast leaf", ILogger::lDebug));
    bench.create(RegistryBench::relayGroup("b"));
    EXPECT_TRUE(log.contains("createGroup/incrementing use count for unicast leaf", ILogger::lDebug));
    ASSERT_EQ(1u, bench.leafCount());
    EXPECT_EQ(2, bench.useCount(0));
    // Same host and port, but verifyPeer differs. The whole entry has to match for sharing, so
    // this makes a second link.
    bench.create(
        RegistryBench::relayGroup("c", Json{{"host", {{"address", "127.0.0.1"}, {"port", 1}}}, {"verifyPeer", false}}));
    ASSERT_EQ(2u, bench.leafCount());
    bench.run([&] {
        const auto& trackers = bench.engine.getGroup("a")->getLeafTrackers();
        ASSERT_EQ(1u, trackers.size());
        EXPECT_EQ("{11111111-2222-4333-8444-555555555555}", trackers[0].missionId);
        // Compares pointers: the groups "a" and "b" must refer to the very same link object, not
        // to equal ones.
        EXPECT_EQ(bench.engine.getLeaves()[0], trackers[0].leaf);
        EXPECT_EQ(bench.engine.getLeaves()[0], bench.engine.getGroup("b")->getLeafTrackers()[0].leaf);
    });

    // The count drops from 2 to 1, so the link must survive for "b". Removing it here would leave
    // the tracker of "b" pointing at a deleted link.
    bench.engine.deleteGroup("a");
    bench.drain();
    ASSERT_EQ(2u, bench.leafCount());
    EXPECT_EQ(1, bench.useCount(0));
    bench.engine.deleteGroup("b");
    bench.drain();
    EXPECT_TRUE(log.contains("deleteGroup/deleting unicast leaf", ILogger::lDebug));
    ASSERT_EQ(1u, bench.leafCount());
    // With the first link gone, the one made for "c" has moved to index 0, and the tracker must
    // still point to it.
    bench.run([&] { EXPECT_EQ(bench.engine.getLeaves()[0], bench.engine.getGroup("c")->getLeafTrackers()[0].leaf); });
}

// A delete first closes whatever the host believes is open, innermost first: the transmission,
// then the membership, then the connection, and at last the group. States that were not reached
// are skipped, except for the disconnection, which comes even for a group that never joined.
TEST(EngineGroupRegistry, DeparturesAsEventSequences)
{
    CapturedLog log;
    RegistryBench bench;
    bench.create(RegistryBench::loopbackGroup("joined"));
    bench.create(RegistryBench::loopbackGroup("never"));
    bench.create(RegistryBench::loopbackGroup("talking"));
    bench.engine.joinGroup("joined");
    bench.engine.joinGroup("talking");
    // Created, joined and connected. Without this wait a late connection event could land among
    // the departures.
    ASSERT_TRUE(bench.awaitEvents("joined", 3));
    ASSERT_TRUE(bench.awaitEvents("talking", 3));
    // The transmission the host was told of (the group's transmit half reports it through the fan-out).
    bench.engine.onGroupTxStarted("talking", "{}");
    bench.drain();
    bench.events.clear();

    bench.engine.deleteGroup("joined");
    bench.engine.deleteGroup("never");
    bench.engine.deleteGroup("talking");
    bench.engine.deleteGroup("nobody");
    bench.drain();
    // A delete can queue further tasks while it runs, and these stand behind the first drain; the
    // second waits for them.
    bench.drain();
    EXPECT_EQ((RegistryEventNames{"onGroupLeft", "onGroupDisconnected", "onGroupDeleted"}), bench.namesFor("joined"));
    EXPECT_EQ((RegistryEventNames{"onGroupDisconnected", "onGroupDeleted"}), bench.namesFor("never"));
    EXPECT_EQ((RegistryEventNames{"onGroupTxEnded", "onGroupLeft", "onGroupDisconnected", "onGroupDeleted"}),
              bench.namesFor("talking"));
    // Index 0 is onGroupTxEnded, as the sequence checked just before shows.
    const Json ended = Json::parse(bench.eventsFor("talking")[0].detail)["groupTxDetail"];
    EXPECT_EQ("talking", ended["id"]);
    EXPECT_EQ(2, ended["status"]);
    // Deleting an unknown group is no error towards the host: no event, only a debug line.
    EXPECT_TRUE(bench.namesFor("nobody").empty());
    EXPECT_TRUE(log.contains("deleteGroup/group 'nobody' not found", ILogger::lDebug));
}

TEST(EngineGroupRegistry, StopEmptiesRegistryAndLinksAndReportsTheTransmissionEnd)
{
    RegistryBench bench;
    // This group is never joined, so it must report the disconnection and the deletion but no
    // leave.
    bench.create(RegistryBench::relayGroup("r"));
    bench.create(RegistryBench::loopbackGroup("u"));
    bench.engine.joinGroup("u");
    ASSERT_TRUE(bench.awaitEvents("u", 3));
    bench.engine.onGroupTxStarted("u", "{}");
    bench.drain();
    bench.events.clear();
    // No drain follows. The departures have to be delivered before stop() returns, since the queue
    // is closed afterwards.
    bench.engine.stop();
    // Leaving reports the disconnection at once; the socket's own report of it follows from its reader
    // thread and reaches the host too when it comes before the group is deleted, as it does after a
    // plain leave (above). Whether it comes in time depends on the machine, so it may be there or not.
    RegistryEventNames names = bench.namesFor("u");
    // Folds neighbouring onGroupDisconnected entries into one and leaves other repeats alone, so a
    // doubled onGroupLeft would still fail the comparison below.
    names.erase(
        std::unique(names.begin(), names.end(),
                    [](const std::string& a, const std::string& b) { return a == "onGroupDisconnected" && b == a; }),
        names.end());
    EXPECT_EQ((RegistryEventNames{"onGroupTxEnded", "onGroupLeft", "onGroupDisconnected", "onGroupDeleted"}), names);
    EXPECT_EQ((RegistryEventNames{"onGroupDisconnected", "onGroupDeleted"}), bench.namesFor("r"));
    // Started again so that the registry can be read through the queue; the groups of the earlier
    // run must not come back.
    bench.engine.start();
    bench.run([&] { EXPECT_EQ(0u, bench.engine.getGroupCount()); });
    EXPECT_EQ(0u, bench.leafCount());
}

// Covers the refusals: an unknown group, unreadable text, and a document whose audio settings
// cannot be applied. Each gives one failure event with the id that was passed to the call, even
// when the document itself has none to offer.
TEST(EngineGroupRegistry, Reconfiguration)
{
    CapturedLog log;
    RegistryBench bench;
    bench.create(RegistryBench::loopbackGroup("raw"));
    bench.events.clear();
    struct Row
    {
        const char* id;
        std::string document;
        const char* event;
        int status;
    } rows[] = {
        {"ghost", RegistryBench::loopbackGroup("ghost").dump(), "onGroupReconfigurationFailed", -6},
        {"raw", "{not json", "onGroupReconfigurationFailed", -3},
        {"raw", Json{{"type", 3}, {"id", "raw"}, {"audio", {{"outputId", 1}}}}.dump(), "onGroupReconfigurationFailed",
         -9},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.document);
        bench.events.clear();
        // The id comes as an argument of its own, which is why the row with unparsable text can
        // still be answered under "raw".
        bench.engine.reconfigureGroup(row.id, row.document.c_str());
        bench.drain();
        const auto all = bench.events.events();
        ASSERT_EQ(1u, all.size());
        EXPECT_EQ(row.event, all[0].name);
        EXPECT_EQ(row.id, all[0].id);
        const Json detail = bench.lastDetail("groupReconfigurationDetail");
        EXPECT_EQ(row.id, detail.value("id", std::string("?")));
        EXPECT_EQ(row.status, detail.value("status", 0));
    }
    // The capture spans the whole test, so the line from the first row can still be found here.
    EXPECT_TRUE(log.contains("reconfigureGroup/group 'ghost' not found", ILogger::lWarning));
}

// One row per operation on a group that is not registered: the event it raises (if any) and its line.
struct MissingRow
{
    const char* name;
    // Starts the operation on the group "x", which the bench does not create.
    std::function<void(Engine&)> call;
    const char* event; // null: none
    const char* line;
    // The level belongs to the expectation: a leave is logged as debug, an end of transmission as
    // an error and the others as warnings.
    int level;
};

// Operations that promise the host an outcome, joining and starting a transmission, answer with a
// failure event. The others raise nothing and are visible only in the log.
TEST(EngineGroupOperations, UnknownGroup)
{
    // Allocates anew for each call, since the engine takes the array over and frees it; a shared
    // buffer would be freed more than once.
    auto payload = [] { return new uint8_t[4]{1, 2, 3, 4}; };
    const std::vector<MissingRow> rows = {
        {"join", [](Engine& e) { e.joinGroup("x"); }, "onGroupJoinFailed", "joinGroup/group 'x' not found",
         ILogger::lWarning},
        {"leave", [](Engine& e) { e.leaveGroup("x"); }, nullptr, "leaveGroup/group 'x' not found", ILogger::lDebug},
        {"beginTx", [](Engine& e) { e.beginGroupTx("x", 3, 1); }, "onGroupTxFailed", "beginGroupTx/group 'x' not found",
         ILogger::lWarning},
        {"beginTxAdvanced", [](Engine& e) { e.beginGroupTxAdvanced("x", "{}"); }, "onGroupTxFailed",
         "beginGroupTxAdvanced/group 'x' not found", ILogger::lWarning},
        {"endTx", [](Engine& e) { e.endGroupTx("x"); }, nullptr, "endGroupTx/group 'x' not found", ILogger::lError},
        {"rxTag", [](Engine& e) { e.setGroupRxTag("x", 5); }, nullptr, "setGroupRxTag/group 'x' not found",
         ILogger::lWarning},
        {"muteRx", [](Engine& e) { e.muteGroupRx("x"); }, nullptr, "muteGroupRx/group 'x' not found",
         ILogger::lWarning},
        {"unmuteRx", [](Engine& e) { e.unmuteGroupRx("x"); }, nullptr, "unmuteGroupRx/group 'x' not found",
         ILogger::lWarning},
        {"muteTx", [](Engine& e) { e.muteGroupTx("x"); }, nullptr, "muteGroupTx/group 'x' not found",
         ILogger::lWarning},
        {"unmuteTx", [](Engine& e) { e.unmuteGroupTx("x"); }, nullptr, "unmuteGroupTx/group 'x' not found",
         ILogger::lWarning},
        {"rxVolume", [](Engine& e) { e.setGroupRxVolume("x", 50, 60); }, nullptr,
         "setGroupRxVolume/group 'x' not found", ILogger::lWarning},
        {"rules", [](Engine& e) { e.setGroupRules("x", "{}"); }, nullptr, "setGroupRules/group 'x' not found",
         ILogger::lWarning},
        {"blob", [&](Engine& e) { e.sendGroupBlob("x", payload(), 4, "{}"); }, nullptr,
         "sendGroupBlob/group 'x' not found", ILogger::lWarning},
        {"rtp", [&](Engine& e) { e.sendGroupRtp("x", payload(), 4, "{}"); }, nullptr,
         "sendGroupRtp/group 'x' not found", ILogger::lWarning},
        {"raw", [&](Engine& e) { e.sendGroupRaw("x", payload(), 4, "{}"); }, nullptr,
         "sendGroupRaw/group 'x' not found", ILogger::lWarning},
        {"register", [](Engine& e) { e.registerGroupRtpHandler("x", 96); }, nullptr,
         "registerGroupRtpHandler/group 'x' not found", ILogger::lWarning},
        {"unregister", [](Engine& e) { e.unregisterGroupRtpHandler("x", 96); }, nullptr,
         "unregisterGroupRtpHandler/group 'x' not found", ILogger::lWarning},
    };
    RegistryBench bench;
    for (const MissingRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        CapturedLog log;
        bench.events.clear();
        row.call(bench.engine);
        bench.drain();
        const auto all = bench.events.events();
        if (row.event == nullptr)
        {
            // An event here would tell the host about a group it does not have.
            EXPECT_TRUE(all.empty());
        }
        else
        {
            ASSERT_EQ(1u, all.size());
            EXPECT_EQ(row.event, all[0].name);
            EXPECT_EQ("x", all[0].id);
            // A failed transmission explains itself with a JSON detail and status -9. The only
            // other event in the table, onGroupJoinFailed, brings none, which the recorder shows
            // as "<null>".
            if (std::string(row.event) == "onGroupTxFailed")
            {
                const Json detail = bench.lastDetail("groupTxDetail");
                EXPECT_EQ("x", detail.value("id", std::string()));
                EXPECT_EQ(-9, detail.value("status", 0));
            }
            else
            {
                EXPECT_EQ("<null>", all[0].detail);
            }
        }
        // Exactly one line at exactly this level; a second one would mean that the lookup failure
        // is reported twice.
        EXPECT_EQ(1u, log.count(row.line, row.level)) << row.line;
    }
}

// A registered group: every operation writes its debug line (the payloads end with their task).
TEST(EngineGroupOperations, RegisteredGroup)
{
    // The log outlives the engine: notices raised off "engineMainQ" may still log after the last drain.
    CapturedLog log;
    RegistryBench bench;
    // The group is not joined. The lines are expected all the same, because they depend on the
    // group being registered and not on its state.
    bench.create(RegistryBench::loopbackAudioGroup("g"));
    bench.engine.beginGroupTx("g", 3, 1);
    bench.engine.beginGroupTxAdvanced("g", "{}");
    bench.engine.setGroupRxTag("g", 5);
    bench.engine.muteGroupRx("g");
    bench.engine.unmuteGroupRx("g");
    bench.engine.muteGroupTx("g");
    bench.engine.unmuteGroupTx("g");
    bench.engine.setGroupRxVolume("g", 50, 60);
    bench.engine.setGroupRules("g", "{}");
    // The array is handed over with the call and must come from new[]; the test must not delete
    // it.
    bench.engine.sendGroupBlob("g", new uint8_t[3]{1, 2, 3}, 3, "{}");
    bench.engine.sendGroupRtp("g", new uint8_t[3]{1, 2, 3}, 3, "{}");
    bench.engine.sendGroupRaw("g", new uint8_t[3]{1, 2, 3}, 3, "{}");
    bench.engine.registerGroupRtpHandler("g", 96);
    bench.engine.unregisterGroupRtpHandler("g", 96);
    // One drain is enough for all the calls above, as they were queued in order before it.
    bench.drain();
    for (const char* line :
         {"beginGroupTx/starting tx on group 'g' with priority 3", "beginGroupTxAdvanced/starting tx on group 'g'",
          "setGroupRxTag/set rx tag on group 'g'", "muteGroupRx/mute rx on group 'g'",
          "unmuteGroupRx/unmute rx on group 'g'", "muteGroupTx/mute tx on group 'g'",
          "unmuteGroupTx/unmute tx on group 'g'", "setGroupRxVolume/set rx volume on group 'g' : 50,60",
          "setGroupRules setting rules on group 'g'", "sendGroupBlob/send blob of 3 bytes on group 'g'",
          "sendGroupRtp/send rtp payload of 3 bytes on group 'g'",
          "sendGroupRaw/send raw payload of 3 bytes on group 'g'",
          "registerGroupRtpHandler/register payload ID 96 on group 'g'",
          "unregisterGroupRtpHandler/unregister payload ID 96 on group 'g'"})
    {
        // The texts do not contain one another: after the slash the one line goes on with "mute"
        // and the other with "unmute", and the same holds for register and unregister. A count of
        // 1 is therefore right for each.
        EXPECT_EQ(1u, log.count(line, ILogger::lDebug)) << line;
    }
}

// The engine reports the end of a transmission and the leave itself, without waiting for the
// group's own halves to finish, and a repeated call reports nothing more.
TEST(EngineGroupOperations, LeaveAndEndTxReportOnceAtOnce)
{
    RegistryBench bench;
    bench.create(RegistryBench::loopbackGroup("g"));
    bench.engine.joinGroup("g");
    ASSERT_TRUE(bench.awaitEvents("g", 3));
    // Raised by hand, so the engine takes the group to be transmitting although no beginGroupTx
    // was called; endGroupTx needs that state to have something to report.
    bench.engine.onGroupTxStarted("g", "{}");
    bench.drain();
    bench.events.clear();

    bench.engine.endGroupTx("g");
    bench.drain();
    EXPECT_EQ((RegistryEventNames{"onGroupTxEnded"}), bench.namesFor("g"));
    EXPECT_EQ(2, bench.lastDetail("groupTxDetail").value("status", 0));
    // The transmission is already marked as ended, so the list of names must stay as it was.
    bench.engine.endGroupTx("g");
    bench.drain();
    EXPECT_EQ((RegistryEventNames{"onGroupTxEnded"}), bench.namesFor("g"));

    bench.events.clear();
    bench.engine.leaveGroup("g");
    // The engine's own report comes within the leave task, before the group's queued ones.
    bench.drain();
    const RegistryEventNames afterLeave = bench.namesFor("g");
    // Only the first entry is checked at this point, because it is open how many of the group's
    // own events have arrived by now.
    ASSERT_FALSE(afterLeave.empty());
    EXPECT_EQ("onGroupLeft", afterLeave[0]);
    bench.engine.leaveGroup("g");
    bench.drain();
    bench.drain();
    // The second leave adds no onGroupLeft; the disconnection comes from the first one.
    EXPECT_EQ((RegistryEventNames{"onGroupLeft", "onGroupDisconnected"}), bench.namesFor("g"));
}

// A send queued on a closed "engineMainQ" is dropped unrun; its payload is freed with the task (the
// leak check of the sanitizer build would report it otherwise).
TEST(EngineGroupOperations, SendOnAClosedQueueFreesThePayload)
{
    RegistryBench bench;
    bench.create(RegistryBench::loopbackGroup("g"));
    // Closes the queue before the sends, so the tasks that would normally free the payloads do not
    // get to run.
    bench.engine.stop();
    // Ownership passes with the call whether or not the send happens, so the caller must not free
    // the array afterwards, even with the engine stopped.
    bench.engine.sendGroupBlob("g", new uint8_t[16](), 16, "{}");
    bench.engine.sendGroupRtp("g", new uint8_t[16](), 16, "{}");
    bench.engine.sendGroupRaw("g", new uint8_t[16](), 16, "{}");
    bench.drain();
}

} // namespace
