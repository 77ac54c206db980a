#include "media/GroupTestBench.h"

#include "net/AppTransport.h"
#include "net/NetTestSupport.h"
#include "net/UdpSocketConnection.h"
#include "support/CapturingLogger.h"
#include "support/ScriptedNetworkHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

int32_t silentDevice(int16_t, VocadeNetworkDeviceCtlOp_t, const char*, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                     uintptr_t)
{
    return 0;
}

int32_t audioDevice(int16_t, int16_t, VocadeAudioDeviceCtlOp_t, uintptr_t)
{
    return 0;
}

std::string named(const std::string& name)
{
    return nlohmann::json{{"name", name}, {"manufacturer", "m"}, {"type", "radio"}}.dump();
}

TEST(EngineNetworkDevices, IdsCountApartFromAudioDevices)
{
    CapturedLog log;
    Engine engine;
    EXPECT_EQ(1, engine.audioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":1})", &audioDevice));
    EXPECT_EQ(2, engine.audioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":2})", &audioDevice));

    struct Row
    {
        const char* name;
        const char* descriptor; // null: unregister unregisterId
        int16_t unregisterId;
        int expected;
    };
    const std::vector<Row> rows = {
        {"first", R"({"name":"a"})", 0, 1},
        {"second", R"({"name":"b","deviceId":99})", 0, 2},
        {"unregister 1", nullptr, 1, 0},
        {"after a removal the counter goes on", R"({})", 0, 3},
        {"unknown id", nullptr, 77, 0},
        {"not JSON", "radio", 0, -2},
        {"an array", "[1]", 0, -2},
        {"null", nullptr, -1, -2},
        {"after refusals", R"({"name":"c"})", 0, 4},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        int result = 0;
        if (row.descriptor == nullptr && row.unregisterId >= 0)
        {
            result = engine.networkDeviceUnregister(row.unregisterId);
        }
        else
        {
            result = engine.networkDeviceRegister(row.descriptor, &silentDevice);
        }
        EXPECT_EQ(row.expected, result);
    }
    EXPECT_EQ(3u, log.count("cannot parse network device descriptor JSON configuration", ILogger::lError));
    EXPECT_TRUE(log.contains("networkDeviceRegister returning an id of 4", ILogger::lDebug));
    // The audio counter was not touched.
    EXPECT_EQ(3, engine.audioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":1})", &audioDevice));
    EXPECT_FALSE(engine.isRegisteredTransportId("a"));
    EXPECT_TRUE(engine.isRegisteredTransportId("B"));
    EXPECT_FALSE(engine.isRegisteredTransportId(""));
    EXPECT_FALSE(engine.isRegisteredTransportId(nullptr));
    // Host audio devices leave the registry with the engine's cleanup, which this engine never runs.
    for (int16_t audio = 1; audio <= 3; ++audio)
    {
        engine.audioDeviceUnregister(audio);
    }
}

TEST(EngineNetworkDevices, FactoryPicksTheLowestIdOfTheName)
{
    GroupBench bench;
    RecordingReceiver receiver;
    const int first = bench.engine.networkDeviceRegister(named("HostLink").c_str(), &silentDevice);
    const int second = bench.engine.networkDeviceRegister(named("hostlink").c_str(), &silentDevice);
    ASSERT_EQ(1, first);
    ASSERT_EQ(2, second);
    auto make = [&](const char* id) {
        IDatagramSocketConnection* made = nullptr;
        bench.run([&] {
            made = bench.engine.createDirectDatagramSocketConnection(
                id, "GRP:x", IDatagramSocketConnection::ptPooledPacket, &receiver, 1);
        });
        return made;
    };
    struct Row
    {
        const char* transportId;
        int deviceId; // 0: a UDP connection, -1: none
    };
    for (const Row& row : std::vector<Row>{
             {"HOSTLINK", first}, {"hostLink", first}, {"", 0}, {nullptr, 0}, {"HostLink2", -1}, {"radio-7", -1}})
    {
        SCOPED_TRACE(row.transportId != nullptr ? row.transportId : "(null)");
        IDatagramSocketConnection* made = make(row.transportId);
        if (row.deviceId < 0)
        {
            EXPECT_EQ(nullptr, made);
            continue;
        }
        if (row.deviceId == 0)
        {
            EXPECT_NE(nullptr, dynamic_cast<UdpSocketConnection*>(made));
        }
        else
        {
            auto* transport = dynamic_cast<AppTransport*>(made);
            ASSERT_NE(nullptr, transport);
            EXPECT_EQ(row.deviceId, transport->getDeviceId());
            EXPECT_EQ("GRP:x", transport->getName());
        }
        bench.run([&] { bench.engine.removeDirectDatagramSocketConnection(made); });
    }
    // With the older one gone the other answers; a transport made before an unregistration keeps working.
    IDatagramSocketConnection* kept = make("hostlink");
    EXPECT_EQ(0, bench.engine.networkDeviceUnregister(static_cast<int16_t>(first)));
    auto* next = dynamic_cast<AppTransport*>(make("HostLink"));
    ASSERT_NE(nullptr, next);
    EXPECT_EQ(second, next->getDeviceId());
    bench.run([&] {
        EXPECT_TRUE(kept->start());
        bench.engine.removeDirectDatagramSocketConnection(kept);
        bench.engine.removeDirectDatagramSocketConnection(next);
    });
}

// A joined group drives the host's device from "engineMainQ"; receives run on "appTransRdr".
TEST(EngineNetworkDevices, GroupOnAHostDevice)
{
    GroupBench bench;
    const int id = bench.engine.networkDeviceRegister(named("HostLink").c_str(), &ScriptedNetworkHost::control);
    ASSERT_GT(id, 0);
    ScriptedNetworkHost host(static_cast<int16_t>(id));
    nlohmann::json document = GroupBench::rawGroup("g", 0, 0);
    document["type"] = 2;
    document["appTransport"] = {{"enabled", true}, {"id", "HOSTLINK"}};
    Group* group = bench.add(document);
    ASSERT_NE(nullptr, group);
    bench.run([group] { group->join(); });
    // A presence group also reports the nodes it hears (itself among them), maybe before it is connected.
    const auto connected = [&] {
        const std::vector<std::string> names = bench.namesFor("g");
        return std::find(names.begin(), names.end(), "onGroupConnected") != names.end();
    };
    ASSERT_TRUE(eventually(connected));
    EXPECT_EQ("onGroupJoined", bench.namesFor("g").front());
    ASSERT_TRUE(eventually([&] { return host.countOf(VOCADE_NETWORK_DEVICE_CTL_RECV) >= 1; }));

    const uint8_t payload[3] = {0xb1, 0x0b, 0x5};
    bench.run([group, &payload] { group->sendBlob(payload, sizeof(payload), "{}", false); });
    const std::string blobBytes(reinterpret_cast<const char*>(payload), sizeof(payload));
    const auto blobSends = [&] {
        size_t n = 0;
        for (const ScriptedNetworkHost::Call& call : host.calls())
        {
            n += call.op == VOCADE_NETWORK_DEVICE_CTL_SEND && call.bytes.find(blobBytes) != std::string::npos;
        }
        return n;
    };
    ASSERT_TRUE(eventually([&] { return blobSends() == 1; }));
    bench.run([group] { group->leave(true); });
    const size_t receivesAtLeave = host.countOf(VOCADE_NETWORK_DEVICE_CTL_RECV);

    for (const ScriptedNetworkHost::Call& call : host.calls())
    {
        SCOPED_TRACE(call.op);
        EXPECT_EQ("{}", call.parameters);
        EXPECT_EQ(call.op == VOCADE_NETWORK_DEVICE_CTL_RECV ? "appTransRdr" : "engineMainQ", call.thread);
        if (call.op == VOCADE_NETWORK_DEVICE_CTL_SEND)
        {
            EXPECT_EQ(call.bytes.size(), call.words[1]);
            EXPECT_EQ(0u, call.words[2]);
        }
    }
    EXPECT_EQ(1u, host.countOf(VOCADE_NETWORK_DEVICE_CTL_START));
    EXPECT_EQ(1u, host.countOf(VOCADE_NETWORK_DEVICE_CTL_STOP));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(receivesAtLeave, host.countOf(VOCADE_NETWORK_DEVICE_CTL_RECV));
}

// Host threads register and unregister devices while groups on a device join and leave.
TEST(EngineNetworkDevices, RegistrationsWhileGroupsJoinAndLeave)
{
    GroupBench bench;
    const int id = bench.engine.networkDeviceRegister(named("HostLink").c_str(), &ScriptedNetworkHost::control);
    ASSERT_GT(id, 0);
    ScriptedNetworkHost host(static_cast<int16_t>(id));
    nlohmann::json document = GroupBench::rawGroup("g", 0, 0);
    document["appTransport"] = {{"enabled", true}, {"id", "hostlink"}};
    Group* group = bench.add(document);
    ASSERT_NE(nullptr, group);
    std::atomic<bool> running{true};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 2; ++t)
    {
        hosts.emplace_back([&] {
            while (running.load())
            {
                const int other = bench.engine.networkDeviceRegister(named("other").c_str(), &silentDevice);
                EXPECT_GT(other, id);
                bench.engine.isRegisteredTransportId("HOSTLINK");
                EXPECT_EQ(0, bench.engine.networkDeviceUnregister(static_cast<int16_t>(other)));
            }
        });
    }
    for (int cycle = 0; cycle < 10; ++cycle)
    {
        bench.run([group] { group->join(); });
        bench.run([group] { group->leave(false); });
    }
    running = false;
    for (std::thread& t : hosts)
    {
        t.join();
    }
    EXPECT_EQ(10u, host.countOf(VOCADE_NETWORK_DEVICE_CTL_START));
    EXPECT_EQ(10u, host.countOf(VOCADE_NETWORK_DEVICE_CTL_STOP));
}

} // namespace
