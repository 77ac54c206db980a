/*
 * Takes a DiscoveryManager from its settings to the events its listener sees. Announcements or
 * platform reports enter a service, which may start a fetch from a local scripted server; a
 * finished fetch is forwarded to the listener, and its configuration becomes assets that later
 * leave by expiry, replacement or stop. Most calls go through the manager's queue, while fetches
 * end on their own time, so tests wait with patiently for those. Time is a test clock: it moves
 * only when a test adds to it, and housekeeping must then be called for lifetimes to take effect.
 */
#include "net/discovery/DiscoveryManager.h"

#include "DiscoveryTestSupport.h"
#include "ScriptedTcpServer.h"
#include "config/Document.h"
#include "support/CapturingLogger.h"
#include "support/LoopbackPorts.h"
#include "support/Patience.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
using DescriptionServer = ScriptedTcpServer;

ConfigurationObjects::DiscoveryConfiguration discoveryConfig(const std::string& text)
{
    ConfigurationObjects::DiscoveryConfiguration configuration;
    // Malformed JSON makes parse throw, which fails the test at once instead of yielding a default
    // configuration.
    from_json(nlohmann::json::parse(text), configuration);
    return configuration;
}

class DiscoveryManagerTest : public DiscoveryManagerFixture
{
protected:
    void SetUp() override
    {
        // Must come first, because the lines after it already use the manager and the queue.
        DiscoveryManagerFixture::SetUp();
        // No fetch a test expects to finish comes near the budget.
        manager->setRetrieverTiming(UrlRetriever::Timing{60000, 100, 200});
        listener.attach(manager, &queue);
    }

    // Configured and started with the given settings (nothing enabled opens no socket).
    void startWith(const std::string& text)
    {
        const auto configuration = discoveryConfig(text);
        // onQueue returns after the task has run, so capturing locals by reference is fine and
        // callers can check results on the next line. An ASSERT inside leaves only the lambda, not
        // the test.
        onQueue([&] {
            ASSERT_TRUE(manager->configure(&configuration));
            ASSERT_TRUE(manager->start());
        });
    }

    // Many announcements in one task of the queue.
    void notifyMany(const std::vector<std::string>& texts)
    {
        const std::vector<uint8_t> area = sourceAreaOf("127.0.0.1");
        // A single task keeps other queue work, such as handling of finished fetches, from
        // slipping in between two announcements. The flood tests need this to hit the caps
        // exactly.
        onQueue([&] {
            for (const std::string& text : texts)
            {
                manager->readSsdp(reinterpret_cast<const uint8_t*>(text.data()), text.size(), area.data(), area.size());
            }
        });
    }

    void notify(const std::string& text, const char* source = "127.0.0.1")
    {
        const std::vector<uint8_t> area = sourceAreaOf(source);
        onQueue([&] {
            manager->readSsdp(reinterpret_cast<const uint8_t*>(text.data()), text.size(), area.data(), area.size());
        });
    }

    void housekeep()
    {
        onQueue([this] { manager->performHousekeeping(); });
    }

    DiscoveryManager::Counts counts()
    {
        return manager->getCounts();
    }
};

TEST_F(DiscoveryManagerTest, ConfigureRefusesIncompleteSettings)
{
    struct Row
    {
        const char* settings;
        // Null means that the settings must be accepted. Trellisware is content with a
        // certificate, while wayfarer needs the private key as well.
        const char* error;
    };
    const Row rows[] = {
        {R"({"wayfarer":{"enabled":true,"security":{"key":"k"}}})", "no X.509 certificate provided for wayfarer"},
        {R"({"wayfarer":{"enabled":true,"security":{"certificate":"c"}}})",
         "no X.509 private key provided for wayfarer"},
        {R"({"ssdp":{"enabled":true}})", "no interfaceName provided for ssdp"},
        {R"({"sap":{"enabled":true}})", "no interfaceName provided for sap"},
        {R"({"cistech":{"enabled":true}})", "no interfaceName provided for cistech"},
        {R"({"trellisware":{"enabled":true}})", "no X.509 certificate provided for trellisware"},
        {R"({"trellisware":{"enabled":true,"security":{"certificate":"c"}}})", nullptr},
        {R"({})", nullptr},
    };
    for (const Row& row : rows)
    {
        log.clear();
        const auto configuration = discoveryConfig(row.settings);
        EXPECT_EQ(row.error == nullptr, manager->configure(&configuration)) << row.settings;
        if (row.error != nullptr)
        {
            EXPECT_EQ(1u, log.count(row.error, ILogger::lError)) << row.settings;
        }
    }
    EXPECT_FALSE(manager->configure(nullptr));
    EXPECT_TRUE(log.contains("no configuration provided", ILogger::lError));
}

TEST_F(DiscoveryManagerTest, StartTwiceOpensNothingMoreAndAFailingListenerStopsAll)
{
    const std::string ssdp = R"("ssdp":{"enabled":true,"interfaceName":"lo","address":{"address":"127.0.0.1","port":)" +
                             std::to_string(reserveLoopbackPort(AF_INET)) + "}}";
    startWith("{" + ssdp + "}");
    // The second start reports success without opening another listener, so the "discovering on
    // ssdp" line stays at one.
    onQueue([this] { EXPECT_TRUE(manager->start()); });
    EXPECT_EQ(1u, log.count("discovering on ssdp"));
    EXPECT_TRUE(log.contains("wayfarer discovery has been disabled"));
    EXPECT_TRUE(log.contains("cistech gv1 discovery has been disabled"));
    onQueue([this] { manager->stop(); });
    EXPECT_FALSE(manager->isStarted());

    // Cistech has no default address: its listener cannot start, and nothing else stays open.
    log.clear();
    // The ssdp part is the valid one from above, so a listener that can open stands beside one
    // that cannot. The failed start must leave the manager not started as a whole.
    const auto broken = discoveryConfig("{" + ssdp + R"(,"cistech":{"enabled":true,"interfaceName":"lo"}})");
    onQueue([&] {
        ASSERT_TRUE(manager->configure(&broken));
        EXPECT_FALSE(manager->start());
    });
    EXPECT_TRUE(log.contains("failed to start udp socket connection for cistech", ILogger::lError));
    EXPECT_FALSE(manager->isStarted());
}

TEST_F(DiscoveryManagerTest, MissingInterfaceKeepsRetryingWithoutFailingStart)
{
    startWith(
        R"({"ssdp":{"enabled":true,"interfaceName":"nosuchnic0","address":{"address":"127.0.0.1","port":48124}}})");
    // A missing interface is not treated as a failed start: start has already returned true, and
    // the connection reports its trouble later, hence the wait for the warning.
    EXPECT_TRUE(manager->isStarted());
    EXPECT_TRUE(patiently([&] { return log.contains("packet receiver connection failed", ILogger::lWarning); }));
}

TEST_F(DiscoveryManagerTest, TrelliswareAsksThePlatformToBrowseAndStopsAsking)
{
    startWith(R"({"trellisware":{"enabled":true,"security":{"certificate":"c"}}})");
    EXPECT_EQ(1u, log.count("PlatformRequestBeginServiceDiscovery not defined for this platform", ILogger::lFatal));
    onQueue([this] { manager->stop(); });
    // A second stop must not ask the platform again; the end request is logged once for both.
    onQueue([this] { manager->stop(); });
    EXPECT_EQ(1u, log.count("PlatformRequestEndServiceDiscovery not defined for this platform", ILogger::lFatal));
}

TEST_F(DiscoveryManagerTest, ReceivedDatagramsAreQueuedAndOddOnesDropped)
{
    startWith("{}");
    ReferencedBuffer* empty = manager->onPacketReceiverAllocateReferencedBuffer(1, nullptr, 0);
    // An empty buffer is refused on the calling thread, so the warning can be checked without
    // waiting for the queue.
    manager->onPacketReceived(1, empty);
    EXPECT_TRUE(log.contains("no data in inbound packet", ILogger::lWarning));

    const uint8_t byte = 'x';
    // Context 9 belongs to no listener. That is noticed only when the queued packet is handled,
    // not when it is received.
    manager->onPacketReceived(9, manager->onPacketReceiverAllocateReferencedBuffer(9, &byte, 1));
    // An empty task serves as a barrier: the queue runs tasks in order, so the packet queued
    // before it has been handled when this returns.
    onQueue([] {});
    EXPECT_TRUE(log.contains("packet receiver received a packet for an unknown context", ILogger::lError));
}

// The lifetime an announcement gets: max-age when at least 1 (a day at most), else 900 s.
TEST_F(DiscoveryManagerTest, AnnouncedLifetimes)
{
    // Plain http is not allowed by these settings, so the services are entered with a lifetime but
    // no fetch begins.
    startWith("{}");
    struct Row
    {
        const char* cacheControl;
        uint64_t lifetimeSecs;
    };
    const Row rows[] = {{"max-age=0", 900},
                        {"", 900},
                        {"max-age=60", 60},
                        {"max-age=1000000000000", 86400},
                        {"no-cache, max-age = 42", 42},
                        {"max-age=-5", 900}};
    int n = 0;
    for (const Row& row : rows)
    {
        // A new id per row makes each announcement a first one, so no lifetime left by an earlier
        // row can influence the result.
        const std::string id = "svc-" + std::to_string(n++);
        notify(notifyText(id, "1", "http://127.0.0.1:9/c", row.cacheControl));
        uint64_t expiry = 0;
        ASSERT_TRUE(manager->getServiceExpiry(id, expiry)) << row.cacheControl;
        // The test clock stands still, so the expiry is exact: max-age=60 gives now + 60000 ms,
        // and the huge value is cut to 86400 s, giving now + 86400000 ms.
        EXPECT_EQ(clock.nowMs + row.lifetimeSecs * 1000, expiry) << row.cacheControl;
    }
}

// Announcements that must change nothing at all.
TEST_F(DiscoveryManagerTest, IgnoredAnnouncements)
{
    // Plain http is allowed here, so an announcement accepted by mistake would show up as a fetch
    // and not just as a service.
    startWith(R"({"wayfarer":{"allowPlainHttp":true}})");
    const std::string valid = "http://127.0.0.1:9/c";
    struct Row
    {
        std::string text;
        const char* source;
    };
    // Most rows take a valid announcement and spoil one thing in it, so a row cannot pass for a
    // second reason. 4294967296 is one more than a 32-bit version can hold, and "1x" has trailing
    // text after its number.
    const Row rows[] = {
        {"M-SEARCH * HTTP/1.1\r\nX-WAYFARER-ID: a\r\nX-WAYFARER-CV: 1\r\nLOCATION: " + valid + "\r\n\r\n", "127.0.0.1"},
        {notifyText("a", "0", valid), "127.0.0.1"},
        {notifyText("a", "", valid), "127.0.0.1"},
        {notifyText("a", "1", ""), "127.0.0.1"},
        {notifyText("", "1", valid), "127.0.0.1"},
        {notifyText("a", "4294967296", valid), "127.0.0.1"},
        {notifyText("a", "1x", valid), "127.0.0.1"},
        {notifyText("a", "1", valid), "127.0.0.2"},                  // another host's configuration
        {notifyText("a", "1", "http://localhost:9/c"), "127.0.0.1"}, // not an address literal
        {notifyText("a", "1", "ftp://127.0.0.1:9/c"), "127.0.0.1"},
        {"NOTIFY * HTTP/1.1", "127.0.0.1"},
    };
    for (const Row& row : rows)
    {
        notify(row.text, row.source);
    }
    const std::string truncated = notifyText("a", "1", valid).substr(0, 5);
    notify(truncated);
    // Checked once after all rows, which is enough because a single accepted announcement would
    // leave a service behind.
    EXPECT_EQ(0u, counts().services);
    EXPECT_EQ(0u, counts().fetches);
}

TEST_F(DiscoveryManagerTest, PlainHttpServiceIsEnteredButNotFetchedWithoutOptIn)
{
    DescriptionServer server({DescriptionServer::readRequest(),
                              DescriptionServer::send(httpResponse(200, configurationText("svc", {"g1"})))});
    ASSERT_TRUE(server.isListening());
    startWith("{}");
    const std::string location = "http://127.0.0.1:" + std::to_string(server.port()) + "/config";
    notify(notifyText("svc", "1", location));
    // The same version again only renews the entry, so the warning about plain http is not
    // repeated.
    notify(notifyText("svc", "1", location));
    EXPECT_EQ(1u, counts().services);
    EXPECT_EQ(1u, log.count("over plain http - not fetched", ILogger::lWarning));
    EXPECT_EQ(0u, counts().fetches);
    // The server would have answered, so zero connections shows that the manager held back, not
    // that the fetch failed.
    EXPECT_EQ(0, server.connections());
}

// Same or lower version renews only; a higher one replaces the assets; the lifetime ends them.
TEST_F(DiscoveryManagerTest, SsdpVersionsDriveFetchesAndExpiry)
{
    DescriptionServer server({DescriptionServer::readRequest(),
                              DescriptionServer::send(httpResponse(200, configurationText("svc", {"g1", "g2"})))});
    ASSERT_TRUE(server.isListening());
    startWith(R"({"wayfarer":{"allowPlainHttp":true}})");
    const std::string location = "http://127.0.0.1:" + std::to_string(server.port()) + "/config";

    notify(notifyText("svc", "2", location));
    // Two assets appear from the first fetch. Version 2 is now the known version, against which
    // the following announcements are compared.
    ASSERT_TRUE(patiently([&] { return listener.count("discovered") == 2; }));
    EXPECT_EQ(1, server.connections());
    EXPECT_TRUE(patiently([&] { return counts().fetches == 0; }));

    clock.nowMs += 5000;
    notify(notifyText("svc", "2", location));
    notify(notifyText("svc", "1", location));
    uint64_t expiry = 0;
    ASSERT_TRUE(manager->getServiceExpiry("svc", expiry));
    // The equal and the lower version both renewed the lifetime, counted from the moved clock:
    // 60000 ms from now, not from the first announcement.
    EXPECT_EQ(clock.nowMs + 60000, expiry);
    // Lets work already on the queue finish, so a fetch started by mistake has had its turn before
    // the connections are counted.
    onQueue([] {});
    EXPECT_EQ(1, server.connections());

    notify(notifyText("svc", "3", location));
    // The old assets go as soon as the higher version is heard, before the new fetch has answered.
    // That is why g1 is later discovered a second time.
    EXPECT_EQ(1u, listener.count("undiscovered", "g1"));
    ASSERT_TRUE(patiently([&] { return listener.count("discovered", "g1") == 2; }));
    EXPECT_EQ(2, server.connections());
    EXPECT_EQ(2u, counts().assets);

    // With the lifetime still running, housekeeping leaves the service alone.
    housekeep();
    EXPECT_EQ(1u, counts().services);
    // Version 3 was heard at the current clock value with 60 s to live, so this lands exactly on
    // the expiry, which already counts as expired.
    clock.nowMs += 60000;
    housekeep();
    EXPECT_EQ(0u, counts().services);
    EXPECT_EQ(0u, counts().assets);
    EXPECT_EQ(2u, listener.count("undiscovered", "g1"));
    EXPECT_EQ(2u, listener.count("undiscovered", "g2"));
    EXPECT_TRUE(log.contains("service 'svc' has disappeared", ILogger::lWarning));
    // Housekeeping also clears away finished fetches, so none is left over from the two that ran.
    EXPECT_EQ(0u, counts().finishedFetches);
}

// Each finished fetch ends in one forward or one failure line, and frees its context.
TEST_F(DiscoveryManagerTest, FetchCompletions)
{
    startWith("{}");
    struct Step
    {
        // Which part of a service's fetch has ended. As the rows show, wayfarer uses 1 alone,
        // while trellisware needs both 2 for the radio and 4 for the gateway.
        uint64_t bit;
        int status;
        const char* body;
    };
    struct Row
    {
        const char* name;
        std::vector<Step> steps;
        // The event expected at the listener, or null when nothing may be forwarded; each row sets
        // either this or the failure line.
        const char* forward;
        const char* failure;
    };
    const Row rows[] = {
        {"wayfarer 200", {{1, 200, "{}"}}, "wayfarerForward", nullptr},
        {"wayfarer 404", {{1, 404, "missing"}}, nullptr, "wayfarer interrogation failed"},
        {"wayfarer empty", {{1, 200, ""}}, nullptr, "wayfarer interrogation failed"},
        {"wayfarer unreachable", {{1, 0, ""}}, nullptr, "wayfarer interrogation failed"},
        {"radio then gateway", {{2, 200, "tww"}, {4, 200, "gw"}}, "trelliswareForward", nullptr},
        {"gateway then radio", {{4, 200, "gw"}, {2, 200, "tww"}}, "trelliswareForward", nullptr},
        {"radio fails", {{2, 500, "x"}, {4, 200, "gw"}}, nullptr, "trellisware interrogation failed"},
        {"gateway fails", {{4, 0, ""}, {2, 200, "tww"}}, nullptr, "trellisware interrogation failed"},
    };
    for (const Row& row : rows)
    {
        // All rows use the id "svc", so events and lines of the previous row must go before this
        // one is counted.
        log.clear();
        listener.clear();
        for (size_t i = 0; i < row.steps.size(); ++i)
        {
            const Step& step = row.steps[i];
            // Reports a completion directly, without a network, so both arrival orders of the
            // trellisware halves can be tested. Status 0 stands for a server that gave no answer.
            manager->testCompleteFetch("svc", step.bit, step.status, step.body);
            if (i + 1 < row.steps.size())
            {
                // After the first half, the context must wait for the second and stay silent, even
                // if that first half has failed.
                EXPECT_EQ(1u, counts().fetches) << row.name;
                EXPECT_TRUE(listener.events().empty()) << row.name;
            }
        }
        EXPECT_EQ(0u, counts().fetches) << row.name;
        // Adding both kinds also catches a forward of the wrong kind, which the count for the
        // expected kind alone would miss.
        const size_t forwards = listener.count("wayfarerForward") + listener.count("trelliswareForward");
        EXPECT_EQ(row.forward != nullptr ? 1u : 0u, forwards) << row.name;
        if (row.forward != nullptr)
        {
            EXPECT_EQ(1u, listener.count(row.forward)) << row.name;
        }
        if (row.failure != nullptr)
        {
            EXPECT_EQ(1u, log.count(row.failure, ILogger::lError)) << row.name;
        }
    }
}

TEST_F(DiscoveryManagerTest, RealFetchFailuresEndOnce)
{
    // Replaces the fixture's generous timing with a short one, so that a fetch nobody answers ends
    // soon.
    manager->setRetrieverTiming(UrlRetriever::Timing{300, 50, 100});
    startWith(
        R"({"wayfarer":{"allowPlainHttp":true,"security":{"certificate":"not a certificate","key":"nor a key"}}})");
    // Nothing listens on the port any more.
    int closedPort = 0;
    {
        // The server exists just to obtain a port number; it closes at the end of this block,
        // before the fetch is attempted.
        DescriptionServer gone({});
        closedPort = gone.port();
    }
    const std::string unreachable =
        R"({"id":"u","type":"_qmwwayfarercore._tcp","uri":"http://127.0.0.1:)" + std::to_string(closedPort) + R"(/c"})";
    onQueue([&] { manager->platformServiceDiscovered("u", unreachable.c_str()); });
    ASSERT_TRUE(patiently([&] { return log.count("wayfarer interrogation failed", ILogger::lError) == 1; }));
    // The failure line can appear before the fetch is fully taken down, so the counts are waited
    // for separately.
    EXPECT_TRUE(patiently([&] { return counts().fetches == 0 && counts().runningFetches == 0; }));

    // The client certificate cannot be loaded, so the fetch cannot begin: it fails at once.
    log.clear();
    // https brings the unusable client certificate into play; the http fetch above did not need
    // it.
    const std::string refused = R"({"id":"r","type":"_qmwwayfarercore._tcp","uri":"https://127.0.0.1:)" +
                                std::to_string(closedPort) + R"(/c"})";
    onQueue([&] { manager->platformServiceDiscovered("r", refused.c_str()); });
    // No waiting here: a fetch that cannot begin is reported within the platform call, and its
    // context is gone when the call returns.
    EXPECT_EQ(1u, log.count("wayfarer interrogation failed", ILogger::lError));
    EXPECT_EQ(0u, counts().fetches);
    EXPECT_EQ(0u, counts().runningFetches);
    housekeep();
    EXPECT_EQ(0u, counts().finishedFetches);
    EXPECT_TRUE(listener.events().empty());
}

TEST_F(DiscoveryManagerTest, StopDuringASlowResponseForwardsNothing)
{
    // The server reads the request and then withholds its answer, so the fetch is sure to be
    // running when stop is called.
    DescriptionServer server({DescriptionServer::readRequest(), DescriptionServer::hold()});
    ASSERT_TRUE(server.isListening());
    startWith(R"({"wayfarer":{"allowPlainHttp":true}})");
    const std::string service = R"({"id":"slow","type":"_qmwwayfarercore._tcp","uri":"http://127.0.0.1:)" +
                                std::to_string(server.port()) + R"(/c"})";
    onQueue([&] { manager->platformServiceDiscovered("slow", service.c_str()); });
    ASSERT_TRUE(patiently([&] { return server.connections() == 1; }));
    EXPECT_EQ(1u, counts().runningFetches);
    onQueue([this] { manager->stop(); });
    // Stop ends the running fetch before it returns, so the count is zero at once and need not be
    // waited for.
    EXPECT_EQ(0u, counts().runningFetches);
    EXPECT_EQ(0u, counts().fetches);
    EXPECT_TRUE(listener.events().empty());
    // A fetch ended by stop is neither forwarded nor reported as failed.
    EXPECT_FALSE(log.contains("interrogation"));
}

TEST_F(DiscoveryManagerTest, PlatformServices)
{
    const std::string service = R"({"id":"p","type":"_qmwwayfarercore._tcp","uri":"http://127.0.0.1:9/c"})";
    // Not started: nothing, not even a line.
    onQueue([&] { manager->platformServiceDiscovered("p", service.c_str()); });
    EXPECT_FALSE(log.contains("platformServiceDiscovered"));

    startWith("{}");
    // One report is not JSON and one names an unsupported type; each leaves its own log line and
    // enters nothing.
    onQueue([&] {
        manager->platformServiceRediscovered("p", "not json");
        manager->platformServiceRediscovered("p", R"({"id":"p","type":"_printer._tcp"})");
    });
    EXPECT_TRUE(log.contains("failed to parse notification information", ILogger::lError));
    EXPECT_TRUE(log.contains("does not support '_printer._tcp'", ILogger::lWarning));

    // Assets of a host-reported service leave with it; an empty id removes nothing; Trellisware
    // assets have no hosting service.
    onQueue([&] { manager->processWayfarerConfiguration(configurationText("p", {"g1"}).c_str()); });
    onQueue([&] { manager->platformServiceUndiscovered(""); });
    EXPECT_EQ(1u, counts().assets);
    // The configuration named the service "p", so removing "P" shows that service ids are compared
    // without regard to case.
    onQueue([&] { manager->platformServiceUndiscovered("P"); });
    EXPECT_EQ(0u, counts().assets);
    EXPECT_EQ(1u, listener.count("undiscovered", "g1"));
}

TEST_F(DiscoveryManagerTest, ConfigurationsBecomeAssets)
{
    // Entered whether or not the manager runs; the same group twice is one asset seen twice.
    onQueue([&] {
        manager->processWayfarerConfiguration(configurationText("svc", {"g1", "g1"}).c_str());
        // Without thingInfo there is no service to attach assets to, and the configuration is
        // refused as unparsable.
        manager->processWayfarerConfiguration("{\"talkGroups\":[]}");
        manager->processTrelliswareConfiguration("{}", "[]");
    });
    EXPECT_EQ(1u, listener.count("discovered", "g1"));
    EXPECT_EQ(1u, listener.count("rediscovered", "g1"));
    EXPECT_TRUE(log.contains("failed to parse wayfarer configuration", ILogger::lError));
    EXPECT_TRUE(log.contains("failed to parse trellisware configuration", ILogger::lError));

    // Assets never age by themselves; stop reports each as undiscovered.
    clock.nowMs += 10ull * 24 * 3600 * 1000;
    // Ten days have passed on the clock. Unlike a Cistech asset, which has an age limit, this one
    // must still be there.
    housekeep();
    EXPECT_EQ(1u, counts().assets);
    // The manager was never started in this test, yet stop must still remove its assets and report
    // them.
    onQueue([this] { manager->stop(); });
    EXPECT_EQ(1u, listener.count("undiscovered", "g1"));
    EXPECT_EQ(0u, counts().assets);
}

TEST_F(DiscoveryManagerTest, AdvertisingSchedules)
{
    const auto configuration = discoveryConfig(
        R"({"sap":{"enabled":true,"interfaceName":"lo","advertising":{"enabled":true,"intervalMs":20000}},
            "ssdp":{"enabled":true,"interfaceName":"lo","advertising":{"enabled":true,"intervalMs":1}}})");
    ASSERT_TRUE(manager->configure(&configuration));
    EXPECT_TRUE(log.contains("advertising intervalMs 1 is below 1000", ILogger::lWarning));
    const uint64_t start = clock.nowMs;
    // The first due time is spread at random, so 50 groups are sampled to test the bounds and not
    // a single lucky value.
    for (int i = 0; i < 50; ++i)
    {
        const std::string id = "g" + std::to_string(i);
        manager->advertiseGroup(id.c_str(), 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
        DiscoveryManager::AdvertSchedule schedule{};
        ASSERT_TRUE(manager->getAdvertSchedule(id, schedule));
        EXPECT_EQ(20000u, schedule.sapIntervalMs);
        // The first advert falls in the second half of the interval: 10000 to 19999 ms from the
        // start for 20000, and 500 to 999 ms for the ssdp interval, which was raised from 1 to
        // 1000.
        EXPECT_GE(schedule.sapNextMs, start + 10000);
        EXPECT_LT(schedule.sapNextMs, start + 20000);
        EXPECT_EQ(1000u, schedule.ssdpIntervalMs);
        EXPECT_GE(schedule.ssdpNextMs, start + 500);
        EXPECT_LT(schedule.ssdpNextMs, start + 1000);
    }
    DiscoveryManager::AdvertSchedule first{};
    ASSERT_TRUE(manager->getAdvertSchedule("g0", first));
    // Three seconds pass the ssdp due time, at most 999 ms, but not the sap one, at least 10000
    // ms. Housekeeping below therefore finds only ssdp due.
    clock.nowMs += 3000;
    // Advertising a known group again changes nothing: its first address, port and due time stay
    // until it is unadvertised.
    manager->advertiseGroup("g0", 1, "239.9.9.9", 7000, "239.9.9.9", 7000);
    DiscoveryManager::AdvertSchedule second{};
    ASSERT_TRUE(manager->getAdvertSchedule("g0", second));
    EXPECT_EQ(first.sapNextMs, second.sapNextMs);
    EXPECT_EQ("239.1.1.1", second.rxAddress);
    EXPECT_EQ(5000, second.rxPort);

    // Due SSDP adverts only reschedule and log.
    manager->performHousekeeping();
    EXPECT_TRUE(log.contains("advertising group g0 on ssdp"));
    ASSERT_TRUE(manager->getAdvertSchedule("g0", second));
    EXPECT_GT(second.ssdpNextMs, clock.nowMs);

    manager->unadvertiseGroup("g0");
    EXPECT_FALSE(manager->getAdvertSchedule("g0", second));
    EXPECT_TRUE(log.contains("unadvertiseGroup removed g0"));
}

TEST_F(DiscoveryManagerTest, FloodsStayWithinCaps)
{
    // Services that cannot be fetched are only entered: the service map fills to its cap.
    startWith("{}");
    // Texts are prepared before the queue task, so the task itself does nothing but read
    // announcements.
    std::vector<std::string> texts;
    for (int i = 0; i < 10000; ++i)
    {
        texts.push_back(notifyText("flood-" + std::to_string(i), "1", "http://127.0.0.1:9/c"));
    }
    notifyMany(texts);
    EXPECT_EQ(DiscoveryManager::kMaxServices, counts().services);
    EXPECT_LE(log.count("discovered services are at their limit", ILogger::lWarning), 1u);

    // One configuration with 10000 groups: the asset map fills to its cap.
    std::string document = R"({"thingInfo":{"id":"flood-0"},"talkGroups":[)";
    // The configuration belongs to "flood-0", one of the services just entered, so its assets will
    // leave when that service expires.
    for (int i = 0; i < 10000; ++i)
    {
        // The conversion to std::string is needed because two C string literals cannot be joined
        // with +.
        document += (i > 0 ? "," : "") + std::string(R"({"type":1,"id":"tg-)") + std::to_string(i) + "\"}";
    }
    document += "]}";
    ASSERT_LT(document.size(), 1024u * 1024u);
    onQueue([&] { manager->processWayfarerConfiguration(document.c_str()); });
    EXPECT_EQ(DiscoveryManager::kMaxAssets, counts().assets);
    EXPECT_EQ(DiscoveryManager::kMaxAssets, listener.count("discovered"));

    // Everything leaves once the lifetimes run out: the services at once, their assets a few each second.
    clock.nowMs += 61000;
    housekeep();
    EXPECT_EQ(0u, counts().services);
    // Housekeeping has already reported the first second's share, so with 256 assets and 20 a
    // second, 236 remain.
    EXPECT_EQ(DiscoveryManager::kMaxAssets - DiscoveryManager::kMaxDeparturesPerSecond, counts().assets);
    // Runs for second 0 to 12, thirteen rounds. The 236 remaining assets need twelve, so the loop
    // has one round to spare.
    for (size_t second = 0; second * DiscoveryManager::kMaxDeparturesPerSecond < DiscoveryManager::kMaxAssets; ++second)
    {
        clock.nowMs += 1000;
        onQueue([this] { manager->reportDepartedAssets(); });
    }
    EXPECT_EQ(0u, counts().assets);
    EXPECT_EQ(DiscoveryManager::kMaxAssets, listener.count("undiscovered"));
}

TEST_F(DiscoveryManagerTest, FetchFloodRunsAtMostEightFetches)
{
    // Held answers keep each started fetch running, so the number of running fetches stays at its
    // cap instead of falling while the test looks.
    DescriptionServer server({DescriptionServer::readRequest(), DescriptionServer::hold()});
    ASSERT_TRUE(server.isListening());
    startWith(R"({"wayfarer":{"allowPlainHttp":true}})");
    const std::string location = "http://127.0.0.1:" + std::to_string(server.port()) + "/c";
    std::vector<std::string> texts;
    for (int i = 0; i < 10000; ++i)
    {
        texts.push_back(notifyText("f-" + std::to_string(i), "1", location));
    }
    // All 10000 announcements point to one server and are read in one task; those beyond the cap
    // are refused, not put in a waiting line.
    notifyMany(texts);
    EXPECT_EQ(DiscoveryManager::kMaxRunningFetches, counts().runningFetches);
    // Refused announcements are not entered, so they can try again later.
    EXPECT_EQ(DiscoveryManager::kMaxRunningFetches, counts().services);
    onQueue([this] { manager->stop(); });
    // Stop returns with the held fetches ended and their services removed, although the server
    // never answered.
    EXPECT_EQ(0u, counts().runningFetches);
    EXPECT_EQ(0u, counts().services);
}

// Completions race stop and housekeeping: none reaches the listener once stop has returned.
TEST_F(DiscoveryManagerTest, CompletionsRacingStopAndHousekeeping)
{
    DescriptionServer server({DescriptionServer::readRequest(),
                              DescriptionServer::send(httpResponse(200, configurationText("race", {"g"})))});
    ASSERT_TRUE(server.isListening());
    const auto configuration = discoveryConfig(R"({"wayfarer":{"allowPlainHttp":true}})");
    const std::string service = R"({"id":"race","type":"_qmwwayfarercore._tcp","uri":"http://127.0.0.1:)" +
                                std::to_string(server.port()) + R"(/c"})";
    for (int round = 0; round < 20; ++round)
    {
        // Configuring, starting and reporting the service in one task makes each round begin with
        // a fetch just under way.
        onQueue([&] {
            ASSERT_TRUE(manager->configure(&configuration));
            ASSERT_TRUE(manager->start());
            manager->platformServiceDiscovered("race", service.c_str());
        });
        // Even rounds go on at once and odd ones wait 1, 3, up to 19 ms, so stop meets the fetch
        // at different stages: before the answer, during it or after it.
        if (round % 2 == 1)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(round));
        }
        housekeep();
        onQueue([this] { manager->stop(); });
        // Read after stop has returned. A completion that slipped past stop would raise the count
        // during the short sleep that follows.
        const size_t forwards = listener.count("wayfarerForward");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(forwards, listener.count("wayfarerForward"));
        EXPECT_EQ(0u, counts().runningFetches);
        EXPECT_EQ(0u, counts().fetches);
    }
}

// Two managers share the process-wide bookkeeping; each stops only its own fetches.
TEST_F(DiscoveryManagerTest, TwoManagersKeepTheirOwnFetches)
{
    DescriptionServer server({DescriptionServer::readRequest(), DescriptionServer::hold()});
    ASSERT_TRUE(server.isListening());
    auto* other = new DiscoveryManager();
    // Reference counted by hand: the reference taken here is dropped at the end of the test, and
    // the manager must not be deleted directly.
    other->__add_a_reference();
    RecordingDiscoveryListener otherListener;
    other->setDiscoveryListener(&otherListener);
    const auto configuration = discoveryConfig(R"({"wayfarer":{"allowPlainHttp":true}})");
    // Both managers fetch the same service id from the same address, so shared bookkeeping that
    // went by id alone would mix up their fetches.
    const std::string service = R"({"id":"s","type":"_qmwwayfarercore._tcp","uri":"http://127.0.0.1:)" +
                                std::to_string(server.port()) + R"(/c"})";
    startWith(R"({"wayfarer":{"allowPlainHttp":true}})");
    ASSERT_TRUE(other->configure(&configuration));
    ASSERT_TRUE(other->start());
    onQueue([&] { manager->platformServiceDiscovered("s", service.c_str()); });
    other->platformServiceDiscovered("s", service.c_str());
    EXPECT_EQ(1u, counts().runningFetches);
    EXPECT_EQ(1u, other->getCounts().runningFetches);
    // Only the second manager stops; the fixture's manager must still count its own held fetch,
    // which ends later with the fixture.
    other->stop();
    EXPECT_EQ(0u, other->getCounts().runningFetches);
    EXPECT_EQ(1u, counts().runningFetches);
    other->__release_a_reference();
}

} // namespace
