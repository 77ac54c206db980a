// Two sample hosts on one audio group through the relay stand-in on 127.0.0.1: one transmits a WAVE file,
// the other records what it hears, and the recording must carry what was sent. The stand-in offers each
// host its UDP side channel, forwards stream data between the two connections and can let that channel
// die or stop altogether.
#include "ApiTestSupport.h"
#include "SampleHosts.h"
#include "audio/CachedAudioResource.h"
#include "security/RiffUtils.h"
#include "support/Eventually.h"
#include "support/PrivateNetwork.h"
#include "support/RelayStandIn.h"
#include "support/ScratchDirectory.h"
#include "support/TestArtifacts.h"
#include "support/TestCertificates.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace SampleHosts;

constexpr int kKeepaliveSecs = 5; // the least interval the link takes from an offer
constexpr int kRate = 16000;
constexpr int kPacketsPerSecond = 50; // 20 ms framing

// The demo clip at the engine's internal rate.
std::vector<int16_t> demoClip()
{
    CachedAudioResource clip;
    if (!clip.load(besideTestProgram(VOCADE_DEMO_CLIP)) || !clip.ensureFormatMatches(kRate, 1))
    {
        return {};
    }
    return std::vector<int16_t>(clip.getSamples(), clip.getSamples() + clip.getSampleCount());
}

std::vector<float> floats(const std::vector<int16_t>& pcm)
{
    return std::vector<float>(pcm.begin(), pcm.end());
}

void append(std::vector<int16_t>& to, const std::vector<int16_t>& what, int times = 1)
{
    for (int i = 0; i < times; ++i)
    {
        to.insert(to.end(), what.begin(), what.end());
    }
}

std::vector<int16_t> silence(double seconds)
{
    return std::vector<int16_t>(static_cast<size_t>(seconds * kRate), 0);
}

RelayStandIn::Options relayOptions()
{
    RelayStandIn::Options options;
    options.certificatePem = TestCertificates::pki().direct.certificatePem;
    options.keyPem = TestCertificates::pki().direct.keyPem;
    options.peer = true;
    options.multipleConnections = true;
    options.offerSideChannel = true;
    options.keepaliveIntervalSecs = kKeepaliveSecs;
    return options;
}

// What both hosts share: identity, policy (side channel on) and the group through the stand-in.
struct Hosts
{
    explicit Hosts(int relayPort, const std::string& address = "127.0.0.1", bool failover = false, int failoverSecs = 0)
    {
        const TestCertificates::Pki& pki = TestCertificates::pki();
        const std::string cert = scratch.write("engine-cert.pem", pki.ecLeaf.certificatePem);
        const std::string key = scratch.write("engine-key.pem", pki.ecLeaf.keyPem);
        const Json policy = {
            {"networking", {{"defaultNic", "lo"}, {"jwUdpStreaming", {{"enabled", true}}}}},
            {"database", {{"type", 1}}},
            {"internals", {{"watchdog", Json::parse(kPatientWatchdog)}}},
            {"security", {{"certificate", {{"certificate", "@file://" + cert}, {"key", "@file://" + key}}}}}};
        policyFile = scratch.write("policy.json", policy.dump());

        Json group = Json::parse(readText(besideTestProgram(VOCADE_DEMO_GROUP)));
        const int port = reserveLoopbackPort();
        group["rx"] = {{"address", address}, {"port", port}};
        group["tx"] = {{"address", address}, {"port", port}};
        group["junctions"] = Json::array({{{"host", {{"address", "127.0.0.1"}, {"port", relayPort}}},
                                           {"certificate", pki.leaf.certificatePem},
                                           {"certificateKey", pki.leaf.keyPem},
                                           {"caCertificates", Json::array({pki.ca.certificatePem})},
                                           {"verifyPeer", true}}});
        group["enableMulticastFailover"] = failover;
        group["multicastFailoverSecs"] = failoverSecs;
        groupFile = scratch.write("group.json", group.dump());
        recording = scratch.path() + "/heard.wav";
    }

    std::unique_ptr<Host> recorder()
    {
        return std::make_unique<Host>(std::vector<std::string>{besideTestProgram(VOCADE_HOST_PATH), "--policy",
                                                               policyFile, "--group", groupFile, "--record-wav",
                                                               recording},
                                      scratch.path() + "/recorder.out", scratch.path() + "/recorder.err");
    }
    std::unique_ptr<Host> sender(const std::vector<int16_t>& pcm)
    {
        const std::string wav = scratch.path() + "/sent.wav";
        if (!RiffUtils::writePcm16BitWaveFile(wav, 1, kRate, pcm.data(), pcm.size(), nullptr, nullptr))
        {
            return nullptr;
        }
        return std::make_unique<Host>(std::vector<std::string>{besideTestProgram(VOCADE_HOST_PATH), "--policy",
                                                               policyFile, "--group", groupFile, "--tx-wav", wav},
                                      scratch.path() + "/sender.out", scratch.path() + "/sender.err");
    }

    ScratchDirectory scratch;
    std::string policyFile;
    std::string groupFile;
    std::string recording;
};

// Messages of op that the stand-in received on a connection.
size_t countOn(const RelayStandIn& relay, uint16_t op, int connection)
{
    size_t n = 0;
    for (const RelayStandIn::Message& message : relay.received(op))
    {
        n += message.connection == connection ? 1 : 0;
    }
    return n;
}

TEST(RelayTwoHosts, SpeechOverTheSideChannelThenOverTlsOnceUdpDies)
{
    struct stat info
    {
    };
    ASSERT_EQ(::stat(besideTestProgram(VOCADE_HOST_PATH), &info), 0) << besideTestProgram(VOCADE_HOST_PATH);
    const std::vector<int16_t> clip = demoClip();
    ASSERT_FALSE(clip.empty());
    std::vector<int16_t> reversed(clip.rbegin(), clip.rend());

    RelayStandIn relay(relayOptions());
    Hosts setup(relay.port());

    // The recorder first: connected, its side channel confirmed and switched on (op 17 echoed).
    std::unique_ptr<Host> recorder = setup.recorder();
    ASSERT_TRUE(eventually([&] { return !recorder->events("onGroupConnected").empty(); }, 30000)) << recorder->errors();
    ASSERT_TRUE(eventually([&] { return relay.sideChannelInUse(1); }, 30000)) << recorder->errors();

    // The sender: two seconds of silence while its own side channel comes up, the clip twice (a stall of
    // a loaded machine may spoil one copy), two seconds of silence in which the side channel dies, then the
    // reversed clip over and over, long enough for both links to notice (three keepalive intervals) and go
    // on over TLS.
    std::vector<int16_t> sent = silence(2.0);
    append(sent, clip, 2);
    append(sent, silence(2.0));
    append(sent, reversed, 9);
    std::unique_ptr<Host> sender = setup.sender(sent);
    ASSERT_TRUE(sender);
    ASSERT_TRUE(eventually([&] { return !sender->events("onGroupTxStarted").empty(); }, 30000)) << sender->errors();

    // Once the clips are out (8.5 s of 20 ms packets, over either path), UDP goes dead.
    const size_t clipPackets = static_cast<size_t>(8.5 * kPacketsPerSecond);
    ASSERT_TRUE(eventually([&] { return relay.dataReceivedOverUdp() + countOn(relay, 9, 2) >= clipPackets; }, 30000))
        << sender->errors();
    // Both ways over the side channel: only the lead-in silence may have gone over TLS while the sender's
    // channel came up, and the recorder's was on before anything was sent.
    EXPECT_TRUE(relay.sideChannelInUse(2));
    EXPECT_LT(countOn(relay, 9, 2), static_cast<size_t>(2 * kPacketsPerSecond)) << "the sender used TLS";
    const size_t tlsBeforeDrop = relay.dataSentOverTls();
    EXPECT_EQ(0u, tlsBeforeDrop) << "the recorder was sent speech over TLS";
    relay.setDroppingUdp(true);

    // Both links take stream data off the dead channel (op 18) after three keepalive intervals, while the
    // sender still talks: the reversed clip, 27 s of it sent after the drop, must be heard over TLS below.
    ASSERT_TRUE(eventually([&] { return countOn(relay, 18, 1) >= 1 && countOn(relay, 18, 2) >= 1; },
                           (3 * kKeepaliveSecs + 20) * 1000));
    EXPECT_TRUE(sender->events("onGroupTxEnded").empty()) << "the links noticed only after the speech ended";

    // Speech goes on over TLS.
    ASSERT_TRUE(eventually([&] { return relay.dataSentOverTls() >= tlsBeforeDrop + kPacketsPerSecond; }, 30000));
    ASSERT_TRUE(sender->exitedWithin(90000)) << sender->errors();
    EXPECT_FALSE(sender->events("onGroupTxEnded").empty()) << sender->errors();
    // The tail of the speech still has to come out of the recorder's jitter buffer.
    EXPECT_TRUE(eventually([&] { return recorder->receivesEnded(); })) << recorder->errors();
    recorder->interrupt();
    ASSERT_TRUE(recorder->exitedWithin(30000));

    const std::vector<float> heard = heardIn(setup.recording, kRate);
    ASSERT_GT(heard.size(), sent.size() / 2) << recorder->errors();
    // The clips went over the side channel only; the reversed clip could reach the recorder only over TLS
    // after the side channels died (it starts after the drop).
    EXPECT_GE(carries(floats(clip), heard), 0.5) << "side channel; heard " << heard.size() << " samples\n"
                                                 << recorder->errors();
    EXPECT_GE(carries(floats(reversed), heard), 0.5)
        << "TLS after the side channel died; heard " << heard.size() << " samples\n"
        << recorder->errors();
}

// The group connection detail of an event.
Json connectionDetailOf(const Json& event)
{
    const Json detail = event.value("detail", Json::object());
    return detail.is_object() ? detail.value("groupConnectionDetail", Json::object()) : Json::object();
}

int connectionTypeOf(const Json& event)
{
    return connectionDetailOf(event).value("connectionType", 0);
}

// Whether a UDP socket (of this network namespace) is bound to the port.
bool udpPortInUse(int port)
{
    char local[16];
    std::snprintf(local, sizeof(local), ":%04X ", port);
    std::istringstream lines(readText("/proc/net/udp"));
    for (std::string line; std::getline(lines, line);)
    {
        std::istringstream fields(line);
        std::string slot;
        std::string address;
        fields >> slot >> address;
        if ((address + " ").find(local) != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

// With the stand-in gone, each host fails over to multicast once `multicastFailoverSecs` have passed,
// and speech goes over multicast; with the stand-in back, the stream connects again and the multicast
// sockets go. Multicast only inside a private network namespace.
TEST(RelayTwoHosts, FailoverToMulticastWhileTheRelayIsDownAndBack)
{
    struct stat info
    {
    };
    ASSERT_EQ(::stat(besideTestProgram(VOCADE_HOST_PATH), &info), 0) << besideTestProgram(VOCADE_HOST_PATH);
    constexpr int kFailoverSecs = 2;

    // Everything in the child: a thread made here before the fork would leave it unable to start its own
    // under ThreadSanitizer. The test runs in a process of its own under CTest; run after others in one
    // process, a thread they left has the same effect.
#if defined(__SANITIZE_THREAD__)
    std::error_code error;
    const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task", error),
                                       std::filesystem::directory_iterator());
    if (threads > 1)
    {
        GTEST_SKIP() << threads << " threads before the fork: a ThreadSanitizer child could start none";
    }
#endif
    RUN_IN_PRIVATE_NETWORK([&]() -> int {
        const std::vector<int16_t> clip = demoClip();
        CHILD_CHECK(20, !clip.empty());
        RelayStandIn relay(relayOptions());
        Hosts setup(relay.port(), "239.192.41.7", true, kFailoverSecs);
        const int groupPort = Json::parse(readText(setup.groupFile))["rx"].value("port", 0);
        CHILD_CHECK(1, groupPort > 0);

        // The recorder connects through the relay; no multicast socket while it does.
        std::unique_ptr<Host> recorder = setup.recorder();
        CHILD_CHECK(2, eventually([&] { return !recorder->events("onGroupConnected").empty(); }, 30000));
        CHILD_CHECK(3, connectionTypeOf(recorder->events("onGroupConnected")[0]) == 2);
        CHILD_CHECK(4, !udpPortInUse(groupPort));

        // The relay goes: disconnected at once, on multicast only after the failover time.
        relay.stop();
        const auto stopped = std::chrono::steady_clock::now();
        CHILD_CHECK(5, eventually([&] { return !recorder->events("onGroupDisconnected").empty(); }, 30000));
        CHILD_CHECK(6, eventually([&] { return recorder->events("onGroupConnected").size() == 2; }, 30000));
        const auto failedOver =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
        const Json multicast = recorder->events("onGroupConnected")[1];
        CHILD_CHECK(7, connectionTypeOf(multicast) == 1);
        CHILD_CHECK(8, connectionDetailOf(multicast).value("asFailover", false));
        // The group's housekeeping notices the deadline: not before it, and not long after.
        CHILD_CHECK(9, failedOver.count() >= kFailoverSecs * 1000 - 100);
        CHILD_CHECK(10, udpPortInUse(groupPort));

        // A sender joining while the relay is down fails over too and talks over multicast only (the clip
        // twice: a stall of a loaded machine may spoil one copy).
        std::vector<int16_t> sent = clip;
        append(sent, clip);
        std::unique_ptr<Host> sender = setup.sender(sent);
        CHILD_CHECK(11, sender != nullptr);
        CHILD_CHECK(12, sender->exitedWithin(60000));
        const std::vector<Json> senderConnected = sender->events("onGroupConnected");
        CHILD_CHECK(13, !senderConnected.empty() && connectionTypeOf(senderConnected[0]) == 1);
        CHILD_CHECK(14, !sender->events("onGroupTxEnded").empty());
        CHILD_CHECK(21, eventually([&] { return recorder->receivesEnded(); }));

        // The relay back: the recorder's stream connects again and its multicast sockets go.
        relay.start();
        CHILD_CHECK(15, eventually([&] { return recorder->events("onGroupConnected").size() == 3; }, 60000));
        CHILD_CHECK(16, connectionTypeOf(recorder->events("onGroupConnected")[2]) == 2);
        CHILD_CHECK(17, eventually([&] { return !udpPortInUse(groupPort); }));

        recorder->interrupt();
        CHILD_CHECK(18, recorder->exitedWithin(30000));
        const std::vector<float> heard = heardIn(setup.recording, kRate);
        const double score = carries(floats(clip), heard);
        if (score < 0.5)
        {
            std::fprintf(stderr, "median block correlation %.3f\n%s\n", score, recorder->errors().c_str());
        }
        CHILD_CHECK(19, score >= 0.5);
        return 0;
    });
}

} // namespace
