// Two engines advertising their groups to each other over SAP, inside a private network namespace.
#include "media/GroupTestBench.h"

#include "net/NetTestSupport.h"
#include "net/discovery/DiscoveryManager.h"
#include "support/PrivateNetwork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

// A started engine with SAP on lo, advertising every second; its discovery manager on a stepped clock.
class SapNode : public GroupBench
{
public:
    SapNode()
        : GroupBench(nlohmann::json{{"discovery",
                                     {{"sap",
                                       {{"enabled", true},
                                        {"interfaceName", "lo"},
                                        {"ageTimeoutMs", 3000},
                                        {"advertising", {{"enabled", true}, {"intervalMs", 1000}}}}}}}})
    {
        engine.start();
        manager = engine.getDiscoveryManager();
        run([this] { manager->setClock([this] { return nowMs.load(); }); });
    }
    bool started()
    {
        bool on = false;
        run([&] { on = manager != nullptr && manager->isStarted(); });
        return on;
    }
    void step(uint64_t ms)
    {
        nowMs += ms;
        run([this] { manager->performHousekeeping(); });
    }
    bool hears(const std::string& id)
    {
        std::string json;
        return manager->getHeardGroup(id, json);
    }

    std::atomic<uint64_t> nowMs{5000000};
    DiscoveryManager* manager = nullptr;
};

TEST(EngineDiscoverySap, TwoEnginesHearEachOthersGroups)
{
    RUN_IN_PRIVATE_NETWORK([] {
        SapNode a;
        SapNode b;
        CHILD_CHECK(1, a.started() && b.started());
        const int portA = reserveLoopbackPort(AF_INET);
        const int portB = reserveLoopbackPort(AF_INET);
        CHILD_CHECK(2, a.add(GroupBench::rawGroup("alpha", portA, portA)) != nullptr);
        CHILD_CHECK(3, b.add(GroupBench::rawGroup("beta", portB, portB)) != nullptr);
        a.engine.joinGroup("alpha");
        b.engine.joinGroup("beta");
        DiscoveryManager::AdvertSchedule schedule{};
        CHILD_CHECK(4, eventually([&] { return a.manager->getAdvertSchedule("alpha", schedule); }));
        CHILD_CHECK(5, eventually([&] { return b.manager->getAdvertSchedule("beta", schedule); }));

        // Each housekeeping round sends whatever is due; the listeners may still be setting up.
        const bool heard = eventually([&] {
            a.step(1000);
            b.step(1000);
            return a.hears("BETA") && b.hears("ALPHA");
        });
        CHILD_CHECK(6, heard);
        // Own adverts loop back but are dropped as our own.
        CHILD_CHECK(7, !a.hears("ALPHA") && !b.hears("BETA"));
        std::string json;
        CHILD_CHECK(8, b.manager->getHeardGroup("ALPHA", json));
        const nlohmann::json heardAlpha = nlohmann::json::parse(json);
        CHILD_CHECK(9, heardAlpha["type"] == 3 && heardAlpha["rx"]["port"] == portA &&
                           heardAlpha["rx"]["address"] == "127.0.0.1");

        // Silence: alpha is forgotten once its age runs out. An advert already on its way when alpha went
        // quiet may still land and renew it once, so age it out again until nothing more comes.
        a.run([&] { a.manager->unadvertiseGroup("alpha"); });
        CHILD_CHECK(10, eventually([&] {
                        b.step(3100);
                        return !b.hears("ALPHA");
                    }));
        return 0;
    });
}

} // namespace
