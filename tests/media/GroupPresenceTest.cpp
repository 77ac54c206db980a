// A presence group's own descriptor, its announcement schedule and datagrams, the entries of the node's
// groups, and two engines that find each other over unicast loopback.
#include "GroupReceiveSupport.h"

#include "security/Transformer.h"
#include "support/CapturingLogger.h"

#include <poll.h>

#include <limits>

using namespace RxTest;

namespace {

// A fixed wall clock lets the tests compare "ts" exactly and work out how far "nextUpdate" can go
// before 32 bits run out.
constexpr uint32_t kWallSeconds = 1700000000;

// A UDP socket on a loopback port that collects what a group sends there.
class Listener
{
public:
    // A failed bind is only recorded, so a test has to assert bound() before it relies on what
    // arrives. Once bound, the socket queues datagrams in the kernel, and next() may be called
    // after the group has sent.
    explicit Listener(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~Listener()
    {
        ::close(m_fd);
    }
    // The destructor closes the descriptor, so a copy would close it a second time.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool bound() const
    {
        return m_bound;
    }
    // The next datagram, or empty after waitMs without one.
    Bytes next(int waitMs = kPatienceMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        // A timeout gives 0 and an error gives -1; both read as no datagram.
        if (::poll(&p, 1, waitMs) <= 0)
        {
            return {};
        }
        // No UDP payload is this long, so nothing is cut off. The buffer then shrinks to the
        // length received.
        Bytes out(65536);
        const ssize_t n = ::recv(m_fd, out.data(), out.size(), 0);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }

private:
    int m_fd = -1;
    bool m_bound = false;
};

// The descriptor of a presence datagram: the text up to its terminating zero byte, which must be last.
Json descriptorOf(const Bytes& datagram)
{
    if (datagram.empty() || datagram.back() != 0)
    {
        return Json();
    }
    // Parsing without exceptions turns bad text into a discarded value, for which is_object() is
    // false. The tests check that before they read any field.
    return Json::parse(std::string(datagram.begin(), datagram.end() - 1), nullptr, false);
}

// Joins one presence group to a Listener on its transmit port. The group reads rig.now as its
// clock, while the engine's housekeeping clock is rig.now plus an offset, so a test can move the
// two against each other.
struct PresenceRig
{
    explicit PresenceRig(const std::function<void(Json&)>& patch = {})
    {
        document = GroupBench::rawGroup("p", reserveLoopbackPort(), reserveLoopbackPort());
        document["type"] = 2;
        document["presence"] = {{"intervalSecs", 30}, {"minIntervalSecs", 5}};
        if (patch)
        {
            patch(document);
        }
        // The port is read after the patch, and the socket is bound before the group exists, so
        // the announcement made on connecting finds a listener.
        listener = std::make_unique<Listener>(document["tx"]["port"].get<int>());
        group = rig.add(document);
        // A group that could not be added stays null here; each test asserts on it before use.
        if (group != nullptr)
        {
            rig.run([this] { group->setWallClock([] { return kWallSeconds; }); });
        }
        // Far from any housekeeping run unless a test moves it.
        rig.bench->engine.setHousekeepingClock([this] { return rig.now.load() + housekeepingOffset.load(); });
    }
    // Taken from the group's own counter, so a test can show that nothing was sent without waiting
    // on the socket.
    uint64_t txPackets()
    {
        uint64_t n = 0;
        rig.run([&] { n = group->getTxTrafficCounter().packets; });
        return n;
    }
    // Both times are read in one run, so no announcement can fall between them.
    void schedule(uint64_t* last, uint64_t* next)
    {
        rig.run([&] {
            *last = group->getLastPresenceAnnouncementMs();
            *next = group->getNextPresenceAnnouncementMs();
        });
    }
    // Peers the group tracks (ts 1000, announced every 30 s).
    void track(size_t count)
    {
        for (size_t i = 0; i < count; ++i)
        {
            char id[64];
            // The index becomes the first eight hex digits, which makes every node distinct: 0
            // gives {00000000-...} and 119 gives {00000077-...}.
            std::snprintf(id, sizeof(id), "{%08zx-aaaa-bbbb-cccc-dddddddddddd}", i);
            rig.deliver(group, presence(id, 1000, 1030));
        }
    }

    Rig rig;
    Json document;
    std::unique_ptr<Listener> listener;
    Group* group = nullptr;
    // At -100000 a hastened announcement is left for housekeeping to send; at +100000 housekeeping
    // counts as too far off and the announcement goes out at once.
    std::atomic<int64_t> housekeepingOffset{-100000};
};

} // namespace

TEST(GroupPresence, AnnouncementSchedule)
{
    struct Row
    {
        const char* name;
        int32_t intervalSecs;
        size_t trackedNodes;
        // The time to the next announcement varies within one second, so the rows give a range.
        // With 120 tracked nodes the range starts 2 seconds later than for a group that is alone.
        uint64_t nextMin, nextMax;       // ms after the housekeeping run that announces
        // In each row the promise outlasts the longest wait for the next announcement: alone, at
        // least 47 s against 30.999 s. In the last row it stops at 4294967295 - 1700000000 =
        // 2594967295.
        uint32_t promiseMin, promiseMax; // "nextUpdate" - "ts"
    };
    const Row rows[] = {
        {"30 s, 120 nodes", 30, 120, 32000, 32999, 51, 53},
        {"30 s, alone", 30, 0, 30000, 30999, 47, 50},
        {"negative interval counts as 0", -2, 0, 0, 999, 1, 3},
        {"largest interval without overflow", std::numeric_limits<int32_t>::max(), 0,
         std::numeric_limits<int32_t>::max() * 1000ull, std::numeric_limits<int32_t>::max() * 1000ull + 999,
         // saturated: a wrapped promise would read as a departure
         static_cast<uint32_t>(std::numeric_limits<uint32_t>::max() - kWallSeconds),
         static_cast<uint32_t>(std::numeric_limits<uint32_t>::max() - kWallSeconds)},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        PresenceRig p([&](Json& d) { d["presence"]["intervalSecs"] = row.intervalSecs; });
        ASSERT_NE(nullptr, p.group);
        ASSERT_TRUE(p.listener->bound());
        ASSERT_TRUE(p.rig.join(p.group));

        // Connecting announces at once and asks the others to answer.
        const Json first = descriptorOf(p.listener->next());
        ASSERT_TRUE(first.is_object());
        EXPECT_TRUE(first["announceOnReceive"].get<bool>());
        EXPECT_EQ(kWallSeconds, first["ts"]);
        // A "nextUpdate" that is not later than "ts" would announce a departure instead.
        EXPECT_GT(first["nextUpdate"].get<uint32_t>(), kWallSeconds);
        EXPECT_EQ(GroupBench::kNodeId, first["identity"]["nodeId"]);
        EXPECT_FALSE(first.contains("self"));

        // The peers are added after the connecting announcement, so the schedule read next was
        // made without them. Their number shows in the interval that the second announcement sets.
        p.track(row.trackedNodes);
        uint64_t last = 0, next = 0;
        p.schedule(&last, &next);
        // Nothing before the next time, then the announcement of the housekeeping run at or past it.
        p.rig.now = next - 1;
        p.rig.run([&] { p.group->performHousekeeping(); });
        // The one packet is still the announcement made on connecting.
        EXPECT_EQ(1u, p.txPackets());
        p.rig.now = next;
        p.rig.run([&] { p.group->performHousekeeping(); });
        ASSERT_EQ(2u, p.txPackets());
        const Json second = descriptorOf(p.listener->next());
        ASSERT_TRUE(second.is_object());
        // Only the announcement on connecting asks for answers; a regular one that did so would
        // set off a round of replies each time.
        EXPECT_FALSE(second["announceOnReceive"].get<bool>());
        // Read again after the announcement, the pair now describes the run just made, so next -
        // last is the newly chosen interval.
        p.schedule(&last, &next);
        EXPECT_EQ(p.rig.now.load(), last);
        EXPECT_GE(next - last, row.nextMin);
        EXPECT_LE(next - last, row.nextMax);
        const uint32_t promise = second["nextUpdate"].get<uint32_t>() - second["ts"].get<uint32_t>();
        EXPECT_GE(promise, row.promiseMin);
        EXPECT_LE(promise, row.promiseMax);

        // Leaving says goodbye.
        // The goodbye must reach the wire before the sockets go, however slow the machine.
        p.rig.run([&] {
            p.group->setLeaveFlushWaitMs(30000);
            p.group->leave(true);
        });
        const Json goodbye = descriptorOf(p.listener->next());
        ASSERT_TRUE(goodbye.is_object());
        // Zero lies before any "ts", which is how receivers tell a departure from an ordinary
        // announcement.
        EXPECT_EQ(0, goodbye["nextUpdate"]);
    }
}

// An announcement that cannot go out (no packet from the pool, or its encryption fails) still moves the
// schedule on: nothing is sent, and the next one comes at its time.
TEST(GroupPresence, FailedAnnouncementKeepsTheSchedule)
{
    struct Row
    {
        const char* name;
        // The number selects the failure inside the group; setting 0 further down ends it.
        int fault;
        bool encrypted;
        const char* line;
        ILogger::Level level;
    };
    const Row rows[] = {
        {"pool empty", 1, false, "cannot allocate outbound presence packet", ILogger::lFatal},
        {"encryption failure", 2, true, "encryption failure", ILogger::lError},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Every row gets its own log, so the count of one below cannot include a line from the row
        // before.
        CapturedLog log;
        PresenceRig p([&](Json& d) {
            if (row.encrypted)
            {
                d["cryptoPassword"] = "0123456789abcdef0123456789abcdef";
            }
        });
        ASSERT_NE(nullptr, p.group);
        ASSERT_TRUE(p.listener->bound());
        ASSERT_TRUE(p.rig.join(p.group));
        // This takes the connecting announcement off the socket, so whatever next() finds later
        // must be new. It is not decoded, because in the second row it is encrypted.
        ASSERT_FALSE(p.listener->next().empty());
        uint64_t last = 0, next = 0;
        p.schedule(&last, &next);

        // The fault is set after the group has connected, so the first announcement still goes out
        // and only the scheduled one fails.
        p.rig.run([&] { p.group->setPresenceFaultForTest(row.fault); });
        p.rig.now = next;
        p.rig.run([&] { p.group->performHousekeeping(); });
        EXPECT_EQ(1u, log.count(row.line, row.level));
        EXPECT_EQ(1u, p.txPackets());
        // Silence is the expected result and the wait is always used up, so it is kept short.
        EXPECT_TRUE(p.listener->next(100).empty());
        uint64_t failedLast = 0, failedNext = 0;
        p.schedule(&failedLast, &failedNext);
        // The failed attempt counts as the last announcement, and the next one lies a normal
        // interval of 30000 to 30999 ms after it.
        EXPECT_EQ(next, failedLast);
        EXPECT_GE(failedNext - failedLast, 30000u);
        EXPECT_LE(failedNext - failedLast, 30999u);

        // The next one comes at its time, not before, and not at once on the next housekeeping run.
        p.rig.run([&] { p.group->setPresenceFaultForTest(0); });
        // Housekeeping just before the new time must send nothing, which rules out a retry on
        // every run while the clock is past the old time.
        p.rig.now = failedNext - 1;
        p.rig.run([&] { p.group->performHousekeeping(); });
        EXPECT_EQ(1u, p.txPackets());
        p.rig.now = failedNext;
        p.rig.run([&] { p.group->performHousekeeping(); });
        EXPECT_EQ(2u, p.txPackets());
        Bytes datagram = p.listener->next();
        ASSERT_FALSE(datagram.empty());
        if (row.encrypted)
        {
            // The clear text is shorter than or as long as the datagram, so a buffer of that size
            // holds it; the returned length then trims the rest.
            Bytes clear(datagram.size());
            size_t length = 0;
            p.rig.run([&] {
                length = p.group->getDecryptor()->transform(datagram.data(), datagram.size(), 0, clear.data());
            });
            clear.resize(length);
            datagram = clear;
        }
        const Json announced = descriptorOf(datagram);
        ASSERT_TRUE(announced.is_object());
        EXPECT_EQ(GroupBench::kNodeId, announced["identity"]["nodeId"]);
        EXPECT_GT(announced["nextUpdate"].get<uint32_t>(), announced["ts"].get<uint32_t>());
    }
}

TEST(GroupPresence, SilentGroupsSendNothing)
{
    const std::string host = R"({"identity":{"displayName":"X"}})";
    // Listening only: neither connecting, housekeeping, hastening nor the host's descriptor sends.
    {
        PresenceRig p([](Json& d) { d["presence"]["listenOnly"] = true; });
        ASSERT_NE(nullptr, p.group);
        ASSERT_TRUE(p.rig.join(p.group));
        ConfigurationObjects::PresenceDescriptor descriptor;
        ASSERT_TRUE(descriptor.deserialize(host.c_str()));
        ConfigurationObjects::PresenceDescriptorGroupItem item;
        item.groupId = "a";
        // 100 seconds is well past the 30 second interval, so a group that was allowed to announce
        // would do so in this housekeeping run.
        p.rig.now += 100000;
        p.rig.run([&] {
            p.group->performHousekeeping();
            p.group->addGroupPresence(&item);
            // The call succeeds even though nothing is sent.
            EXPECT_TRUE(p.group->updatePresenceDescriptor(&descriptor, true));
        });
        EXPECT_EQ(0u, p.txPackets());
        ConfigurationObjects::PresenceDescriptor own;
        p.rig.run([&] { own = p.group->getOwnPresenceDescriptor(); });
        // A listening group does not take over the host's identity either: the name stays as it
        // was and does not become "X".
        EXPECT_EQ("Dee", own.identity.displayName);
    }
    // Not connected: a group that never joined sends nothing either.
    {
        // This group may send by its configuration; what keeps it silent is that it was never
        // joined.
        PresenceRig p;
        ASSERT_NE(nullptr, p.group);
        ConfigurationObjects::PresenceDescriptor descriptor;
        ASSERT_TRUE(descriptor.deserialize(host.c_str()));
        p.rig.run([&] {
            EXPECT_TRUE(p.group->updatePresenceDescriptor(&descriptor, true));
            p.group->performHousekeeping();
        });
        EXPECT_EQ(0u, p.txPackets());
    }
}

// A change of the group entries, or a peer asking for answers, brings the next announcement forward
// unless one went out lately or is due soon anyway.
TEST(GroupPresence, HastenAndAnnounceOnReceive)
{
    enum Trigger
    {
        kEntryChange,
        kPeerAsks
    };
    enum Outcome
    {
        kUnchanged,
        kScheduled, // within 5 s, sent later by housekeeping
        kSentNow
    };
    struct Row
    {
        const char* name;
        Trigger trigger;
        // The value -1 stands for the exact time of the next announcement, which is known only
        // once the group has connected.
        int64_t afterMs;            // since the last announcement
        int64_t housekeepingOffset; // the engine's clock against the group's
        Outcome outcome;
    };
    // The 2 second rows fall too soon after the last announcement. At 26 seconds the next one, due
    // 30000 to 30999 ms after the last, is 4000 to 4999 ms away, so bringing it forward gains too
    // little.
    const Row rows[] = {
        {"entry change 2 s after", kEntryChange, 2000, 100000, kUnchanged},
        {"entry change 6 s after", kEntryChange, 6000, -100000, kScheduled},
        {"entry change 6 s after, before housekeeping", kEntryChange, 6000, 100000, kSentNow},
        {"entry change with the next one under 5 s away", kEntryChange, 26000, 100000, kUnchanged},
        {"peer asks 2 s after", kPeerAsks, 2000, 100000, kUnchanged},
        {"peer asks 6 s after", kPeerAsks, 6000, -100000, kScheduled},
        {"peer asks 6 s after, before housekeeping", kPeerAsks, 6000, 100000, kSentNow},
        {"peer asks at the next time", kPeerAsks, -1, 100000, kUnchanged},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        PresenceRig p;
        ASSERT_NE(nullptr, p.group);
        ASSERT_TRUE(p.rig.join(p.group));
        // The trigger is measured against the connecting announcement, so that one must have gone
        // out, and nothing else.
        ASSERT_EQ(1u, p.txPackets());
        uint64_t last = 0, next = 0;
        p.schedule(&last, &next);
        p.rig.now = row.afterMs < 0 ? next : last + static_cast<uint64_t>(row.afterMs);
        // The offset must be in place before the trigger, because the choice between scheduling
        // and sending is made while the trigger is handled.
        p.housekeepingOffset = row.housekeepingOffset;
        const uint64_t now = p.rig.now.load();
        if (row.trigger == kEntryChange)
        {
            ConfigurationObjects::PresenceDescriptorGroupItem item;
            item.groupId = "a";
            p.rig.run([&] { p.group->addGroupPresence(&item); });
        }
        else
        {
            // The helper's datagram is taken apart to add the request flag, then written out
            // again. The closing zero byte has to be put back, since a descriptor on the wire ends
            // with one.
            Json asking = descriptorOf(presence("{99999999-aaaa-bbbb-cccc-dddddddddddd}", 1000, 1030));
            asking["announceOnReceive"] = true;
            const std::string text = asking.dump();
            Bytes datagram(text.begin(), text.end());
            datagram.push_back(0);
            p.rig.deliver(p.group, datagram);
        }
        uint64_t newLast = 0, newNext = 0;
        p.schedule(&newLast, &newNext);
        switch (row.outcome)
        {
        case kUnchanged:
            EXPECT_EQ(last, newLast);
            EXPECT_EQ(next, newNext);
            EXPECT_EQ(1u, p.txPackets());
            break;
        case kScheduled:
            EXPECT_EQ(last, newLast);
            // The new time may be now at the earliest and must be less than 5 seconds away. The
            // last announcement stays as it was, because nothing has been sent yet.
            EXPECT_GE(newNext, now);
            EXPECT_LT(newNext, now + 5000);
            EXPECT_EQ(1u, p.txPackets());
            break;
        case kSentNow:
            // No housekeeping is called in this test, so the second packet can only come from
            // handling the trigger itself.
            EXPECT_EQ(now, newLast);
            EXPECT_EQ(2u, p.txPackets());
            break;
        }
    }
}

TEST(GroupPresence, GroupEntriesThroughTheEngine)
{
    Rig rig;
    Json presenceDocument = GroupBench::rawGroup("P-1", reserveLoopbackPort(), reserveLoopbackPort());
    presenceDocument["type"] = 2;
    // Listening only is enough here: the group still keeps entries and reports them to the host,
    // and no announcement goes out.
    presenceDocument["presence"] = {{"listenOnly", true}};
    Group* presenceGroup = rig.add(presenceDocument);
    Json audio = Rig::audioGroup("a");
    audio["alias"] = "alpha";
    audio["presenceGroupAffinities"] = {"p-1"}; // letter case does not matter
    Group* audioGroup = rig.add(audio);
    Json other = Rig::audioGroup("b");
    // This group names a different presence group, so its update must leave no entry behind.
    other["presenceGroupAffinities"] = {"elsewhere"};
    Group* otherGroup = rig.add(other);
    // Without a list of affinities a group belongs to every presence group, so this one gets an
    // entry.
    Group* third = rig.add(Rig::audioGroup("c"));
    ASSERT_TRUE(presenceGroup && audioGroup && otherGroup && third);

    // Copies id and status inside one run, so the comparison works on a consistent snapshot and
    // also checks the order.
    auto entries = [&] {
        std::vector<std::pair<std::string, uint16_t>> out;
        rig.run([&] {
            for (const auto& item : presenceGroup->getOwnPresenceDescriptor().groupAliases)
            {
                out.emplace_back(item.groupId, item.status);
            }
        });
        return out;
    };
    Engine& engine = rig.bench->engine;
    // The groups were created as a, b, c but report as c, b, a. The entries follow the order of
    // the reports, and b is left out.
    engine.updatePresenceForGroup("c");
    engine.updatePresenceForGroup("b");
    engine.updatePresenceForGroup("a");
    // The update works through queued tasks, so the entries can be compared only after these have
    // run.
    rig.settle();
    ASSERT_EQ((std::vector<std::pair<std::string, uint16_t>>{{"c", 0}, {"a", 0}}), entries());
    rig.run([&] { audioGroup->muteRx(); });
    engine.updatePresenceForGroup("a");
    rig.settle();
    // A second report from the same group changes its entry in place: the status becomes 0x04, and
    // the position and the number of entries stay.
    EXPECT_EQ((std::vector<std::pair<std::string, uint16_t>>{{"c", 0}, {"a", 0x04}}), entries());
    std::string alias;
    rig.run([&] { alias = presenceGroup->getOwnPresenceDescriptor().groupAliases.at(1).alias; });
    EXPECT_EQ("alpha", alias);

    // The presence group reports this node with its entries.
    const std::vector<RecordedEvent> own = rig.eventsNamed("P-1", "onGroupNodeRediscovered");
    ASSERT_FALSE(own.empty());
    const Json reported = Json::parse(own.back().document);
    EXPECT_TRUE(reported["self"].get<bool>());
    // The newest report is the one examined, and it must carry both c and a.
    EXPECT_EQ(2u, reported["groupAliases"].size());

    // Removal keeps the order of the others; deletion through the engine removes too.
    ConfigurationObjects::PresenceDescriptorGroupItem item;
    // No group named "d" exists in the engine; the presence group takes the entry as given. The
    // list goes from c, a to c, a, d and, after the removal, to c, d.
    item.groupId = "d";
    rig.run([&] {
        presenceGroup->addGroupPresence(&item);
        presenceGroup->removeGroupPresence("a");
    });
    EXPECT_EQ((std::vector<std::pair<std::string, uint16_t>>{{"c", 0}, {"d", 0}}), entries());
    engine.deleteGroup("c");
    rig.settle();
    EXPECT_EQ((std::vector<std::pair<std::string, uint16_t>>{{"d", 0}}), entries());
}

TEST(GroupPresence, Affinity)
{
    struct Row
    {
        const char* name;
        // Braces around plain strings build a JSON array, even for one element, so Json{"P"} is a
        // list holding "P".
        Json affinities;
        const char* presenceGroupId;
        bool expected;
    };
    const Row rows[] = {
        {"empty list: every presence group", Json::array(), "anything", true},
        {"listed", Json{"x", "P"}, "P", true},
        {"letter case differs", Json{"pReSeNcE"}, "PRESENCE", true},
        {"not listed", Json{"x"}, "P", false},
        {"a prefix is not a match", Json{"P"}, "P2", false},
    };
    Rig rig;
    int n = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Json document = GroupBench::rawGroup("g" + std::to_string(n++), reserveLoopbackPort(), reserveLoopbackPort());
        document["presenceGroupAffinities"] = row.affinities;
        Group* group = rig.add(document);
        ASSERT_NE(nullptr, group);
        // Starting from the opposite of the expected answer makes the check fail if the call never
        // fills it in.
        bool answer = !row.expected;
        rig.run([&] { answer = group->hasPresenceGroupAffinity(row.presenceGroupId); });
        EXPECT_EQ(row.expected, answer);
    }
}

TEST(GroupPresence, HostDescriptorFields)
{
    CapturedLog log;
    PresenceRig p;
    ASSERT_NE(nullptr, p.group);
    Group* audio = p.rig.add(Rig::audioGroup("a"));
    ASSERT_NE(nullptr, audio);
    ConfigurationObjects::PresenceDescriptorGroupItem item;
    item.groupId = "a";
    // This entry is there before the host's descriptor arrives, which brings a list of its own
    // with the group "other".
    p.rig.run([&] { p.group->addGroupPresence(&item); });

    // The host fills in every field, including those that belong to the group. Each value differs
    // from what the group holds, so the checks below show which side won.
    const Json host{{"self", true},
                    {"ts", 5},
                    {"nextUpdate", 6},
                    {"announceOnReceive", true},
                    {"identity",
                     {{"nodeId", "{12345678-aaaa-bbbb-cccc-dddddddddddd}"},
                      {"userId", "user"},
                      {"displayName", "Name"},
                      {"avatar", "pic"}}},
                    {"comment", "busy"},
                    {"disposition", 3},
                    {"groupAliases", {{{"groupId", "other"}}}},
                    {"location", {{"latitude", 1.5}, {"longitude", 2.5}}},
                    {"custom", "c"},
                    {"connectivity", {{"type", 1}, {"strength", 2}, {"rating", 3}}},
                    {"power", {{"source", 1}, {"state", 2}, {"level", 3}}}};
    ConfigurationObjects::PresenceDescriptor descriptor;
    ASSERT_TRUE(descriptor.deserialize(host.dump().c_str()));
    // Both answers start as the opposite of what is expected, so a run that did not set them would
    // show.
    bool answer = false, audioAnswer = true;
    ConfigurationObjects::PresenceDescriptor own;
    p.rig.run([&] {
        answer = p.group->updatePresenceDescriptor(&descriptor, false);
        // The same descriptor goes to an audio group, which must refuse it with false and one
        // error line.
        audioAnswer = audio->updatePresenceDescriptor(&descriptor, false);
        own = p.group->getOwnPresenceDescriptor();
    });
    EXPECT_TRUE(answer);
    EXPECT_FALSE(audioAnswer);
    EXPECT_EQ(1u, log.count("failed to update presence descriptor - not a presence group", ILogger::lError));
    // Taken from the host.
    EXPECT_EQ("user", own.identity.userId);
    EXPECT_EQ("Name", own.identity.displayName);
    EXPECT_EQ("pic", own.identity.avatar);
    EXPECT_EQ("busy", own.comment);
    EXPECT_EQ(3u, own.disposition);
    EXPECT_EQ(1.5, own.location.latitude);
    EXPECT_EQ("c", own.custom);
    EXPECT_EQ(2, own.connectivity.strength);
    EXPECT_EQ(3, own.power.level);
    // The group's own.
    EXPECT_EQ(GroupBench::kNodeId, own.identity.nodeId);
    EXPECT_FALSE(own.self);
    // The host's 5 and 6 must not end up here: the times belong to the group's announcements.
    EXPECT_EQ(0u, own.ts);
    EXPECT_EQ(0u, own.nextUpdate);
    EXPECT_FALSE(own.announceOnReceive);
    ASSERT_EQ(1u, own.groupAliases.size());
    // The host's "other" has neither replaced this entry nor been added to it.
    EXPECT_EQ("a", own.groupAliases[0].groupId);
}

// Two engines on one machine: A receives on P1 and sends to P2, B the reverse.
TEST(GroupPresence, TwoEnginesFindAndLoseEachOther)
{
    for (const bool encrypted : {false, true})
    {
        SCOPED_TRACE(encrypted ? "encrypted" : "clear");
        const int p1 = reserveLoopbackPort(), p2 = reserveLoopbackPort();
        // Both engines read this one clock, so a step moves them together. It is declared before
        // the sides, which therefore go first.
        std::atomic<uint64_t> now{kStartMs};
        struct Side
        {
            std::unique_ptr<GroupBench> bench;
            Group* group = nullptr;
            std::string nodeId;
        };
        // Builds an engine with one presence group on the given ports. Without a group the clocks
        // are skipped and the assertion after both calls ends the test.
        auto makeSide = [&](const std::string& nodeId, int rx, int tx) {
            Side side;
            side.nodeId = nodeId;
            side.bench = std::make_unique<GroupBench>();
            // Each side needs an id of its own, because events and trackers are told apart by it.
            // For the first side the text is {"nodeId":"{aaaaaaaa-0000-0000-0000-000000000001}"}.
            side.bench->engine.setUserIdentity((R"({"nodeId":")" + nodeId + R"("})").c_str());
            // Hastened announcements always come before the next housekeeping run.
            side.bench->engine.setHousekeepingClock([&now] { return now.load() + 100000; });
            Json document = GroupBench::rawGroup("p", rx, tx);
            document["type"] = 2;
            document["presence"] = {{"intervalSecs", 30}, {"minIntervalSecs", 5}};
            if (encrypted)
            {
                // Both sides get the same password, without which neither could read the other's
                // datagrams.
                document["cryptoPassword"] = "0123456789abcdef0123456789abcdef";
            }
            side.group = side.bench->add(document);
            if (side.group != nullptr)
            {
                side.bench->run([&] {
                    // The clock refers to the shared time and not to side, which is handed back to
                    // the caller when this function ends.
                    side.group->setClock([&now] { return now.load(); });
                    side.group->setWallClock([] { return kWallSeconds; });
                });
            }
            return side;
        };
        Side a = makeSide("{aaaaaaaa-0000-0000-0000-000000000001}", p1, p2);
        Side b = makeSide("{bbbbbbbb-0000-0000-0000-000000000002}", p2, p1);
        ASSERT_TRUE(a.group && b.group);

        // Waits until the side has reported a discovery of this node. It searches all events
        // recorded so far, so an old discovery satisfies it as well.
        auto knows = [](Side& side, const std::string& nodeId) {
            return patiently([&] {
                for (const RecordedEvent& event : side.bench->eventsFor("p"))
                {
                    const Json d = Json::parse(event.document, nullptr, false);
                    if (event.name == "onGroupNodeDiscovered" && d.is_object() &&
                        d["identity"].value("nodeId", "") == nodeId)
                    {
                        return true;
                    }
                }
                return false;
            });
        };
        auto connect = [](Side& side) {
            side.bench->run([&] { side.group->join(); });
            const bool connected = patiently([&] {
                bool up = false;
                side.bench->run([&] { up = side.group->isConnected(); });
                return up;
            });
            // The presence update the connection queued runs before the clock moves on.
            side.bench->drain();
            // The second drain covers tasks that were queued by those the first one ran.
            side.bench->drain();
            return connected;
        };
        ASSERT_TRUE(connect(a));
        // A's own announcement is then 6 seconds old. A request within the first seconds after it
        // would change nothing, as the 2 second row of the hastening test shows.
        now += 6000;
        // B's first announcement asks A to answer, which A does at once.
        ASSERT_TRUE(connect(b));
        EXPECT_TRUE(knows(a, b.nodeId));
        EXPECT_TRUE(knows(b, a.nodeId));
        // Each side also reports its own node to its host, through the same event.
        EXPECT_TRUE(knows(a, a.nodeId));
        EXPECT_TRUE(knows(b, b.nodeId));

        // B leaves: A hears the departure.
        b.bench->run([&] {
            // The long wait gives the goodbye time to leave the socket before the leave closes it.
            b.group->setLeaveFlushWaitMs(30000);
            b.group->leave(true);
        });
        EXPECT_TRUE(patiently([&] {
            for (const RecordedEvent& event : a.bench->eventsFor("p"))
            {
                const Json d = Json::parse(event.document, nullptr, false);
                if (event.name == "onGroupNodeUndiscovered" && d.is_object() &&
                    d["identity"].value("nodeId", "") == b.nodeId)
                {
                    return true;
                }
            }
            return false;
        }));

        // B comes back and then falls silent (its housekeeping never runs): A keeps it for 1.5 times the
        // interval B announced, counted from its arrival.
        a.bench->events.clear();
        // The step again puts enough time between A's last announcement and B's request. With A's
        // events cleared, the wait for B below can be met only by a new discovery.
        now += 6000;
        ASSERT_TRUE(connect(b));
        ASSERT_TRUE(knows(a, b.nodeId));
        const uint64_t arrival = now.load();
        uint64_t expiry = 0;
        // The look-up throws for an unknown node, so it follows the assertion that A has
        // discovered B.
        a.bench->run([&] { expiry = a.group->getNodeTrackers().at(b.nodeId).expiry; });
        std::string announced;
        for (const RecordedEvent& event : a.bench->eventsFor("p"))
        {
            if (event.name == "onGroupNodeDiscovered")
            {
                announced = event.document;
            }
        }
        const Json bDescriptor = Json::parse(announced);
        const uint64_t interval = bDescriptor["nextUpdate"].get<uint64_t>() - bDescriptor["ts"].get<uint64_t>();
        // The interval is in seconds and the clock in milliseconds, so 1.5 intervals are interval
        // * 1500: a promise of 47 s gives 70500 ms.
        EXPECT_EQ(arrival + interval * 1500, expiry);
        auto undiscovered = [&] {
            size_t n = 0;
            for (const RecordedEvent& event : a.bench->eventsFor("p"))
            {
                n += event.name == "onGroupNodeUndiscovered" ? 1 : 0;
            }
            return n;
        };
        size_t tracked = 0;
        // One millisecond before the expiry B must survive A's housekeeping, and at the expiry it
        // must be gone.
        now = expiry - 1;
        a.bench->run([&] {
            a.group->performHousekeeping();
            tracked = a.group->getNodeTrackers().count(b.nodeId);
        });
        EXPECT_EQ(1u, tracked);
        now = expiry;
        a.bench->run([&] {
            a.group->performHousekeeping();
            tracked = a.group->getNodeTrackers().count(b.nodeId);
        });
        EXPECT_EQ(0u, tracked);
        // The host hears of it through the engine's event queue.
        EXPECT_TRUE(patiently([&] { return undiscovered() == 1; }));

        // Both engines end within the pass, while the clock they read still exists, and the next
        // pass starts with new ones.
        b.bench.reset();
        a.bench.reset();
    }
}
