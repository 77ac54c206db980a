/*
 * Checks which bridges the engine accepts, how accepted bridges become forwarding targets between
 * groups, and what is reported and released when either goes away. A bench wraps a started engine;
 * its create and delete helpers hand over one operation and drain the queue, so a test can look at
 * recorded events, targets and timers right after the call. Bridges name groups by id and may
 * exist before those groups do, so the wiring changes whenever a bridge or a group comes or goes.
 * The threaded test calls the engine directly instead and drains once its threads have ended. The
 * last test configures a Bridge without any engine.
 */
#include "media/GroupTestBench.h"

#include "media/Bridge.h"
#include "net/NetTestSupport.h"
#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Names = std::vector<std::string>;
using Targets = std::map<std::string, Names>;

// Ten million nanoseconds are 10 ms. bridgingTimerRunning() looks the timer up by this interval,
// so it must equal the one the engine uses for bridging.
constexpr uint64_t kBridgingIntervalNs = 10000000;

// Stores each notification as a record for later comparison. A null detail is stored as "(null)",
// because a std::string cannot be built from a null pointer and the deletion test needs to tell
// null from empty.
class RecordingBridgeSubscriber : public IBridgeNotifications, public EventRecorder
{
public:
    void onBridgeCreated(const char* id, const char* detail) override
    {
        record({"onBridgeCreated", id, "", detail != nullptr ? detail : "(null)"});
    }
    void onBridgeCreateFailed(const char* id, const char* detail) override
    {
        record({"onBridgeCreateFailed", id, "", detail != nullptr ? detail : "(null)"});
    }
    void onBridgeDeleted(const char* id, const char* detail) override
    {
        record({"onBridgeDeleted", id, "", detail != nullptr ? detail : "(null)"});
    }
};

// A started engine with a bridge subscriber; groups and bridges made through the engine's operations.
class BridgeBench : public GroupBench
{
public:
    BridgeBench()
    {
        // The subscriber is set before the start, so no bridge event can come before it.
        engine.setBridgeNotificationSubscriber(&bridgeEvents);
        engine.start();
    }
    // The stop reports bridge deletions: it must run while the subscriber still exists.
    ~BridgeBench()
    {
        // bridgeEvents belongs to this class and is destroyed before the inherited engine. A test
        // may already have stopped the engine itself, in which case this is a second stop.
        engine.stop();
    }
    // The engine holds the address of bridgeEvents, so a copied bench would have an engine and a
    // recorder that do not belong together.
    BridgeBench(const BridgeBench&) = delete;
    BridgeBench& operator=(const BridgeBench&) = delete;

    // Builds the smallest creation document: an id and the group names in the given order, with no
    // check, so tests can also use it for documents that must be refused.
    static std::string bridge(const std::string& id, const Names& groups)
    {
        return nlohmann::json{{"id", id}, {"groups", groups}}.dump();
    }

    // Like the other create and delete helpers, it drains before returning. Without that, a
    // following check could run before the engine has handled the request.
    void createGroup(const nlohmann::json& document)
    {
        engine.createGroup(document.dump().c_str());
        drain();
    }
    void createBridge(const std::string& document)
    {
        engine.createBridge(document.c_str());
        drain();
    }
    void deleteBridge(const std::string& id)
    {
        engine.deleteBridge(id.c_str());
        drain();
    }
    void deleteGroup(const std::string& id)
    {
        engine.deleteGroup(id.c_str());
        drain();
    }
    // The targets of every registered group that has some, by id.
    Targets targets()
    {
        Targets out;
        run([&] {
            for (const std::string& id : groupIds)
            {
                Group* group = engine.getGroup(id);
                // Groups that do not exist or have no targets leave no key at all, so an empty map
                // means that nothing is wired.
                if (group == nullptr || group->getBridgingTargets().empty())
                {
                    continue;
                }
                for (Group* target : group->getBridgingTargets())
                {
                    // Stores ids rather than pointers, so the result stays usable after a group is
                    // deleted, and keeps the order of the targets, which the tests compare.
                    out[id].push_back(target->getId());
                }
            }
        });
        return out;
    }
    size_t coreTimers()
    {
        // Registrations travel as tasks of their own: two rounds let them land.
        drain();
        drain();
        size_t count = 0;
        run([&] { count = engine.getCoreTimerCount(); });
        return count;
    }
    // Asks for the bridging timer alone, whereas coreTimers() counts timers of any interval. It
    // needs the same two rounds before looking.
    bool bridgingTimerRunning()
    {
        drain();
        drain();
        bool running = false;
        run([&] { running = engine.isCoreTimerRunning(kBridgingIntervalNs); });
        return running;
    }
    // The inner object of a recorded event's wrapped detail.
    static nlohmann::json detailOf(const RecordedEvent& event)
    {
        // Parsing with exceptions off turns unreadable text into a discarded value, which is not
        // an object, so the caller gets a null JSON value instead of an exception here.
        const nlohmann::json wrapped = nlohmann::json::parse(event.detail, nullptr, false);
        return wrapped.is_object() && wrapped.contains("bridgeCreationDetail") ? wrapped["bridgeCreationDetail"]
                                                                               : nlohmann::json();
    }

    RecordingBridgeSubscriber bridgeEvents;
    // targets() looks at these ids only. A test that wires a group with another id has to add it
    // here, or its targets go unseen.
    Names groupIds{"A", "B", "C", "D", "X"};
};

// Numbers from 0, so ("m", 128) gives m0 to m127. The creation table relies on m5 and m6 being
// among them.
Names manyGroups(const std::string& prefix, int count)
{
    Names out;
    for (int i = 0; i < count; ++i)
    {
        out.push_back(prefix + std::to_string(i));
    }
    return out;
}

struct BridgeCreationRow
{
    const char* name;
    std::string document;
    const char* event;
    // Expected both as the event's id argument and as the "id" inside its detail. It is empty when
    // no id could be read from the document.
    std::string firstArgument;
    // 1 for a created bridge; a negative value tells why it was refused.
    int status;
    const char* line; // an error line that must be written, or null
};

// No groups are created here, so the outcomes depend on the bridge documents alone. A bridge is
// refused as a loop when two of its groups are already connected: ab and bc link A, B and C, so
// {C, A} fails with -9, while {A, D} brings in a new group and passes. {m5, X} shares just one
// group with the big bridge and passes, but {m5, m6} are both in it and fail.
TEST(EngineBridges, CreationOutcomes)
{
    // Applied in order to one engine: later rows meet the bridges earlier rows created.
    const std::vector<BridgeCreationRow> rows = {
        {"empty", "", "onBridgeCreateFailed", "", -1, "createBridge/empty configuration"},
        {"not JSON", "{not json", "onBridgeCreateFailed", "", -5, nullptr},
        // The document reader passes over a mistyped optional key: no groups.
        {"groups not a list", R"({"id":"bad","groups":"A"})", "onBridgeCreateFailed", "bad", -6,
         "createBridge/insufficient groups"},
        {"one group", BridgeBench::bridge("one", {"A"}), "onBridgeCreateFailed", "one", -6,
         "createBridge/insufficient groups"},
        {"no groups", R"({"id":"none"})", "onBridgeCreateFailed", "none", -6, "createBridge/insufficient groups"},
        {"129 groups", BridgeBench::bridge("big", manyGroups("m", 129)), "onBridgeCreateFailed", "big", -7,
         "createBridge/too many groups"},
        {"128 groups", BridgeBench::bridge("big", manyGroups("m", 128)), "onBridgeCreated", "big", 1, nullptr},
        {"same group in two cases", BridgeBench::bridge("dup", {"alpha", "beta", "ALPHA"}), "onBridgeCreateFailed",
         "dup", -8, "createBridge/duplicate group"},
        {"A-B", BridgeBench::bridge("ab", {"A", "B"}), "onBridgeCreated", "ab", 1, nullptr},
        {"B-C", BridgeBench::bridge("bc", {"B", "C"}), "onBridgeCreated", "bc", 1, nullptr},
        {"C-A closes a loop", BridgeBench::bridge("ca", {"C", "A"}), "onBridgeCreateFailed", "ca", -9,
         "createBridge/local loop detected"},
        {"A-B again under another id", BridgeBench::bridge("ab2", {"A", "B"}), "onBridgeCreateFailed", "ab2", -9,
         "createBridge/local loop detected"},
        {"the loop check ignores case", BridgeBench::bridge("lower", {"c", "a"}), "onBridgeCreateFailed", "lower", -9,
         "createBridge/local loop detected"},
        {"A-D extends the tree", BridgeBench::bridge("ad", {"A", "D"}), "onBridgeCreated", "ad", 1, nullptr},
        {"a bridge to the big one's groups", BridgeBench::bridge("mx", {"m5", "X"}), "onBridgeCreated", "mx", 1,
         nullptr},
        {"a loop through the big one", BridgeBench::bridge("mm", {"m5", "m6"}), "onBridgeCreateFailed", "mm", -9,
         "createBridge/local loop detected"},
    };
    BridgeBench bench;
    for (const BridgeCreationRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A new log for each row, so a line written for an earlier row cannot satisfy this one.
        CapturedLog log;
        bench.bridgeEvents.clear();
        bench.createBridge(row.document);
        const auto events = bench.bridgeEvents.events();
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(row.event, events[0].name);
        EXPECT_EQ(row.firstArgument, events[0].id);
        const nlohmann::json detail = BridgeBench::detailOf(events[0]);
        // The fallbacks 0 and "?" are not expected by any row, so a detail without one of these
        // keys fails the comparison.
        EXPECT_EQ(row.status, detail.value("status", 0));
        EXPECT_EQ(row.firstArgument, detail.value("id", std::string("?")));
        if (row.line != nullptr)
        {
            EXPECT_TRUE(log.contains(row.line, ILogger::lError));
        }
        if (row.status == 1)
        {
            EXPECT_TRUE(log.contains("createBridge/created bridge '" + row.firstArgument + "'", ILogger::lDebug));
        }
        else
        {
            EXPECT_EQ(0u, log.count("createBridge/created bridge"));
        }
    }
    size_t count = 0;
    bench.run([&] { count = bench.engine.getBridgeCount(); });
    EXPECT_EQ(5u, count); // big, ab, bc, ad, mx
}

// Sharing one group with an earlier bridge extends the tree; sharing two closes a loop. abc
// already connects B with C and A with C, so bc and ac are refused, while cd shares only C and
// adds D.
TEST(EngineBridges, ALaterBridgeOverTwoGroupsOfAnEarlierOneLoops)
{
    BridgeBench bench;
    bench.createBridge(BridgeBench::bridge("abc", {"A", "B", "C"}));
    bench.createBridge(BridgeBench::bridge("bc", {"B", "C"}));
    bench.createBridge(BridgeBench::bridge("ac", {"A", "C"}));
    bench.createBridge(BridgeBench::bridge("cd", {"C", "D"}));
    EXPECT_EQ((Names{"onBridgeCreated", "onBridgeCreateFailed", "onBridgeCreateFailed", "onBridgeCreated"}),
              bench.bridgeEvents.names());
}

// Groups missing from the targets map are expected to have none.
struct WiringRow
{
    const char* name;
    std::vector<Names> bridges;
    Names groups;
    Targets targets;
};

// Targets start with the groups that share a bridge and go on with those reached through other
// bridges. In the chain A-B, B-C, C-D, group C gets B and D first and then A. Within each part the
// order is by id, not by distance or document order: D gets C, then A before B although B is
// nearer, and the bridge {C, A, B} gives A the targets B, C. The row with "a" gets no wiring,
// although the loop check treats "a" and "A" as equal.
TEST(EngineBridges, WiringGivesEachGroupItsDirectThenFurtherGroups)
{
    const std::vector<WiringRow> rows = {
        {"no bridge", {}, {"A", "B"}, {}},
        {"one pair", {{"A", "B"}}, {"A", "B"}, {{"A", {"B"}}, {"B", {"A"}}}},
        {"three in one bridge",
         {{"C", "A", "B"}},
         {"A", "B", "C"},
         {{"A", {"B", "C"}}, {"B", {"A", "C"}}, {"C", {"A", "B"}}}},
        {"two bridges through B",
         {{"A", "B"}, {"B", "C"}},
         {"A", "B", "C"},
         {{"A", {"B", "C"}}, {"B", {"A", "C"}}, {"C", {"B", "A"}}}},
        {"a chain of three bridges",
         {{"A", "B"}, {"B", "C"}, {"C", "D"}},
         {"A", "B", "C", "D"},
         {{"A", {"B", "C", "D"}}, {"B", {"A", "C", "D"}}, {"C", {"B", "D", "A"}}, {"D", {"C", "A", "B"}}}},
        {"two islands",
         {{"A", "B"}, {"C", "D"}},
         {"A", "B", "C", "D"},
         {{"A", {"B"}}, {"B", {"A"}}, {"C", {"D"}}, {"D", {"C"}}}},
        {"unknown names are skipped", {{"A", "X", "B"}}, {"A", "B"}, {{"A", {"B"}}, {"B", {"A"}}}},
        {"only one named group exists", {{"A", "X"}}, {"A", "B"}, {}},
        {"the wiring is case-sensitive", {{"a", "B"}}, {"A", "B"}, {}},
    };
    for (const WiringRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A new engine for each row, so bridges of one row cannot connect groups of the next.
        BridgeBench bench;
        for (const std::string& id : row.groups)
        {
            // Groups come first here and bridges second; the next test creates the bridges first.
            bench.createGroup(BridgeBench::loopbackGroup(id));
        }
        int n = 0;
        for (const Names& groups : row.bridges)
        {
            bench.createBridge(BridgeBench::bridge("bridge" + std::to_string(n++), groups));
        }
        EXPECT_EQ(row.targets, bench.targets());
        // Raw groups forward without the 10 ms timer.
        EXPECT_EQ(0u, bench.coreTimers());
    }
}

// Bridges wait for their groups: A and C are linked only through B, so without B each bridge has
// just one existing group and nothing is wired. Creating B completes both bridges at once and
// gives A the targets B and C.
TEST(EngineBridges, GroupsAreWiredInAtCreationAndOutAtDeletion)
{
    BridgeBench bench;
    bench.createBridge(BridgeBench::bridge("ab", {"A", "B"}));
    bench.createBridge(BridgeBench::bridge("bc", {"B", "C"}));
    bench.createGroup(BridgeBench::loopbackAudioGroup("A"));
    bench.createGroup(BridgeBench::loopbackAudioGroup("C"));
    EXPECT_EQ(Targets{}, bench.targets());
    EXPECT_FALSE(bench.bridgingTimerRunning());

    bench.createGroup(BridgeBench::loopbackAudioGroup("B"));
    EXPECT_EQ((Targets{{"A", {"B", "C"}}, {"B", {"A", "C"}}, {"C", {"B", "A"}}}), bench.targets());
    EXPECT_TRUE(bench.bridgingTimerRunning());

    // Hold B to see what its deletion leaves of it.
    Group* b = nullptr;
    bench.run([&] {
        b = bench.engine.getGroup("B");
        // Without this reference the deletion could free the group, and the checks below would
        // read through a dangling pointer.
        b->__add_a_reference();
    });
    bench.deleteGroup("B");
    EXPECT_EQ(Targets{}, bench.targets());
    EXPECT_TRUE(b->getBridgingTargets().empty());
    // Neither the survivors nor the deleted group stay on the timer; only our reference is left.
    EXPECT_EQ(0u, bench.coreTimers());
    // Other holders may let go a little after the deletion, so the count is polled rather than
    // read once.
    EXPECT_TRUE(eventually([&] { return b->getRefCount() == 1; }));
    // This gives up the last reference, so b must not be used from here on.
    bench.run([&] { b->__release_a_reference(); });

    // Deleting B left both bridges in place, so a new group with the same id is wired exactly as
    // before and no bridge has to be created again.
    bench.createGroup(BridgeBench::loopbackAudioGroup("B"));
    EXPECT_EQ((Targets{{"A", {"B", "C"}}, {"B", {"A", "C"}}, {"C", {"B", "A"}}}), bench.targets());
    EXPECT_TRUE(bench.bridgingTimerRunning());
}

// One audio group with a target is enough to need the timer, even when the target is a raw group.
// Deleting the bridge takes the target away, and the timer registration must go with it.
TEST(EngineBridges, AnAudioGroupWithoutTargetsIsNotOnTheTimer)
{
    BridgeBench bench;
    bench.createGroup(BridgeBench::loopbackAudioGroup("A"));
    bench.createGroup(BridgeBench::loopbackGroup("B"));
    bench.createBridge(BridgeBench::bridge("ab", {"A", "B"}));
    EXPECT_EQ((Targets{{"A", {"B"}}, {"B", {"A"}}}), bench.targets());
    EXPECT_TRUE(bench.bridgingTimerRunning());
    bench.deleteBridge("ab");
    EXPECT_EQ(Targets{}, bench.targets());
    EXPECT_EQ(0u, bench.coreTimers());
}

TEST(EngineBridges, RecreationReplacesAndARefusedOneKeepsTheWiring)
{
    BridgeBench bench;
    for (const char* id : {"A", "B", "C"})
    {
        bench.createGroup(BridgeBench::loopbackGroup(id));
    }
    bench.createBridge(BridgeBench::bridge("x", {"A", "B"}));
    // Creating a bridge under an existing id replaces it: B loses its link to A, and C takes its
    // place. The host gets a second onBridgeCreated and no onBridgeDeleted.
    bench.createBridge(BridgeBench::bridge("x", {"A", "C"}));
    EXPECT_EQ((Targets{{"A", {"C"}}, {"C", {"A"}}}), bench.targets());
    bench.createBridge(BridgeBench::bridge("y", {"B", "C"}));
    // x joins A and C, y joins B and C, so A and B reach each other through C and list it first.
    const Targets before{{"A", {"C", "B"}}, {"B", {"C", "A"}}, {"C", {"A", "B"}}};
    EXPECT_EQ(before, bench.targets());

    // y as {C, A} would join A and C twice.
    bench.createBridge(BridgeBench::bridge("y", {"C", "A"}));
    EXPECT_EQ(before, bench.targets());
    Names kept;
    // The refused document must leave no trace: y still has its old groups, not the {C, A} that
    // was turned down.
    bench.run([&] { kept = bench.engine.getBridge("y")->getConfiguration().groups; });
    EXPECT_EQ((Names{"B", "C"}), kept);
    EXPECT_EQ((Names{"onBridgeCreated", "onBridgeCreated", "onBridgeCreated", "onBridgeCreateFailed"}),
              bench.bridgeEvents.names());
}

TEST(EngineBridges, DeletionClearsTargetsAndTellsTheHost)
{
    BridgeBench bench;
    for (const char* id : {"A", "B", "C"})
    {
        bench.createGroup(BridgeBench::loopbackGroup(id));
    }
    bench.createBridge(BridgeBench::bridge("ab", {"A", "B"}));
    bench.createBridge(BridgeBench::bridge("bc", {"B", "C"}));
    bench.bridgeEvents.clear();

    {
        CapturedLog log;
        // An unknown id is no error to the host: there is a debug line but no event.
        bench.deleteBridge("nope");
        EXPECT_TRUE(log.contains("deleteBridge/bridge 'nope' not found", ILogger::lDebug));
        EXPECT_EQ(0u, bench.bridgeEvents.size());
    }
    {
        CapturedLog log;
        bench.deleteBridge("ab");
        EXPECT_TRUE(log.contains("deleteBridge/deleting bridge 'ab'", ILogger::lDebug));
        // Removing ab cuts A off completely, while B and C keep the link that bc gives them.
        EXPECT_EQ((Targets{{"B", {"C"}}, {"C", {"B"}}}), bench.targets());
        const auto events = bench.bridgeEvents.events();
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ("onBridgeDeleted", events[0].name);
        EXPECT_EQ("ab", events[0].id);
        EXPECT_EQ("(null)", events[0].detail);
    }

    // The stop deletes every remaining bridge, in id order, telling the host of each.
    bench.createBridge(BridgeBench::bridge("aa", {"A", "D"}));
    bench.bridgeEvents.clear();
    bench.engine.stop();
    Names deleted;
    for (const RecordedEvent& e : bench.bridgeEvents.events())
    {
        deleted.push_back(e.name + " " + e.id);
    }
    EXPECT_EQ((Names{"onBridgeDeleted aa", "onBridgeDeleted bc"}), deleted);
    EXPECT_EQ(0u, bench.engine.getBridgeCount());
}

// Host threads change bridges and groups at once while bridged audio groups are on the 10 ms timer;
// afterwards every group and bridge goes and no reference is left behind.
TEST(EngineBridges, HostThreadsChangeBridgesAndGroupsWhileTheTimerTicks)
{
    BridgeBench bench;
    const Names ids{"A", "B", "C", "D"};
    for (const std::string& id : ids)
    {
        bench.createGroup(BridgeBench::loopbackAudioGroup(id));
    }
    bench.createBridge(BridgeBench::bridge("steady", {"A", "B"}));
    ASSERT_TRUE(bench.bridgingTimerRunning());

    // The threads spin on this flag, so they start changing things together and not one after
    // another as they are created.
    std::atomic<bool> go{false};
    auto bridges = [&](const std::string& prefix, unsigned seed) {
        while (!go.load())
        {
            std::this_thread::yield();
        }
        for (int i = 0; i < 40; ++i)
        {
            // Each thread cycles through three ids of its own, so creations often meet an existing
            // bridge and replace it. Deletion of an id whose creation was refused is harmless.
            const std::string id = prefix + std::to_string(i % 3);
            const std::string a = ids[(seed + i) % ids.size()];
            // The two indices advance at different speeds, which varies the pairs. With seed 0, i
            // = 0 gives A and B, and i = 1 gives B and D. At i = 3 both are D, and every fourth
            // round after that also names one group twice, so refusals are part of the load.
            const std::string b = ids[(seed + 2 * i + 1) % ids.size()];
            bench.engine.createBridge(BridgeBench::bridge(id, {a, b}).c_str());
            if (i % 2 == 1)
            {
                bench.engine.deleteBridge(id.c_str());
            }
        }
    };
    auto groups = [&](const std::string& id) {
        while (!go.load())
        {
            std::this_thread::yield();
        }
        for (int i = 0; i < 10; ++i)
        {
            // Deletes first and creates second, so each round ends with the group requested again.
            // The later check that all four groups exist depends on this order.
            bench.engine.deleteGroup(id.c_str());
            bench.engine.createGroup(BridgeBench::loopbackAudioGroup(id).dump().c_str());
            // Ten rounds of 3 ms last at least 30 ms, long enough to overlap with ticks of the 10
            // ms timer.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(bridges, "p", 0u);
    threads.emplace_back(bridges, "q", 1u);
    threads.emplace_back(groups, "B");
    threads.emplace_back(groups, "C");
    go = true;
    for (std::thread& t : threads)
    {
        t.join();
    }
    // Comes after the joins, so all requests from the threads are already queued ahead of it.
    bench.drain();

    std::vector<Group*> held;
    Names bridgeIds;
    bench.run([&] {
        for (const std::string& id : ids)
        {
            if (Group* g = bench.engine.getGroup(id))
            {
                // Holding each group past its deletion makes its reference count readable, which
                // is how a forgotten reference would show.
                g->__add_a_reference();
                held.push_back(g);
            }
        }
        for (const char* prefix : {"p", "q"})
        {
            for (int i = 0; i < 3; ++i)
            {
                const std::string id = prefix + std::to_string(i);
                // Which bridges survive depends on how the threads interleave, so the remaining
                // ones are looked up rather than assumed.
                if (bench.engine.getBridge(id) != nullptr)
                {
                    bridgeIds.push_back(id);
                }
            }
        }
    });
    EXPECT_EQ(ids.size(), held.size());
    bench.deleteBridge("steady");
    for (const std::string& id : bridgeIds)
    {
        bench.deleteBridge(id);
    }
    bench.engine.deleteAllGroups();
    bench.drain();
    EXPECT_EQ(Targets{}, bench.targets());
    EXPECT_EQ(0u, bench.coreTimers());
    for (Group* g : held)
    {
        // Only the reference taken above may remain; a higher count means that a target list, the
        // timer or a queued task still holds the group.
        EXPECT_TRUE(eventually([g] { return g->getRefCount() == 1; })) << g->getId();
    }
    bench.run([&] {
        EXPECT_EQ(0u, bench.engine.getBridgeCount());
        EXPECT_EQ(0u, bench.engine.getGroupCount());
        for (Group* g : held)
        {
            // Each held group loses its last reference here, on the engine's side, after the
            // counts have been checked.
            g->__release_a_reference();
        }
    });
}

// Clearing the source's groups after configure() shows that the bridge holds its own copy and does
// not refer to the caller's object. A document with "enabled" set to false is still accepted, and
// the flag is kept as given.
TEST(EngineBridges, BridgeKeepsACopyOfItsDocument)
{
    ConfigurationObjects::Bridge config;
    ASSERT_TRUE(config.deserialize(R"({"id":"b","name":"n","groups":["x","y"],"enabled":false})"));
    Bridge bridge;
    auto status = ConfigurationObjects::BridgeCreationDetail::csOk;
    EXPECT_TRUE(bridge.configure(&config, &status));
    EXPECT_EQ(0, static_cast<int>(status));
    config.groups.clear();
    EXPECT_EQ("b", bridge.getConfiguration().id);
    EXPECT_EQ("n", bridge.getConfiguration().name);
    EXPECT_EQ((Names{"x", "y"}), bridge.getConfiguration().groups);
    EXPECT_FALSE(bridge.getConfiguration().enabled);
}

} // namespace
