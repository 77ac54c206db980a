#include "media/GroupTestBench.h"

#include "net/NetTestSupport.h"
#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;
using Names = std::vector<std::string>;

// A started engine whose groups are made through the registry's own operations.
class RegistryBench : public GroupBench
{
public:
    explicit RegistryBench(const Json& policyPatch = Json::object()) : GroupBench(policyPatch)
    {
        engine.start();
    }

    static Json unicastGroup(const std::string& id)
    {
        const int port = freeUdpPort(AF_INET);
        return rawGroup(id, port, port);
    }

    // Creates through the engine and waits for the outcome event.
    void create(const Json& document)
    {
        const std::string text = document.dump();
        createText(text);
    }
    void createText(const std::string& text)
    {
        const size_t before = events.size();
        engine.createGroup(text.c_str());
        drain();
        EXPECT_GT(events.size(), before);
    }
};

TEST(EngineGroupRegistry, CreateJoinLeaveDeleteThroughTheEngine)
{
    RegistryBench bench;
    bench.create(RegistryBench::unicastGroup("g1"));
    EXPECT_EQ((Names{"onGroupCreated"}), bench.namesFor("g1"));
    bench.engine.joinGroup("g1");
    ASSERT_TRUE(bench.awaitEvents("g1", 3));
    EXPECT_EQ((Names{"onGroupCreated", "onGroupJoined", "onGroupConnected"}), bench.namesFor("g1"));
    bench.engine.leaveGroup("g1");
    ASSERT_TRUE(bench.awaitEvents("g1", 5));
    bench.engine.deleteGroup("g1");
    ASSERT_TRUE(bench.awaitEvents("g1", 7));
    bench.drain();
    EXPECT_EQ((Names{"onGroupCreated", "onGroupJoined", "onGroupConnected", "onGroupLeft", "onGroupDisconnected",
                     "onGroupDisconnected", "onGroupDeleted"}),
              bench.namesFor("g1"));
    bench.run([&] { EXPECT_EQ(nullptr, bench.engine.getGroup("g1")); });
}

} // namespace
