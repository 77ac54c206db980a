// A crowd of G.711 talkers starting together, heard through a host speaker read the way a host records:
// one engine, one audio group on 127.0.0.1 made like the shipped loopback group (G.711 at 20 ms, no RTP
// profile of its own) whose output is a host speaker device, read 20 ms at a time at real-time pace with
// vocadeAudioDeviceReadBuffer's engine call. Each talker sends its own tone (300 Hz + 16 Hz x its number, so
// that every tone fills whole cycles of a 500 ms window) at 50 packets a second. Reported per row: the share
// of 500 ms windows (after the first second) in which each talker is heard (its tone at half its amplitude or
// more in the mix: at least half of the window), as the mean over talkers, the worst talker, and how many are
// heard in most windows (more than half) and in none; reads that came back without a mix; the lag of
// "engineMainQ" (the wait of an ordinary task submitted every 50 ms: the longest, and the mean of the last
// second of talking); and what the group shed or dropped.
//
// A last row lets 200 talkers start together, then after the talking time 180 of them stop and 20 go on:
// the share for those 20 in the windows after the load dropped shows whether the output recovers.
//
// Usage: CrowdPlayoutBench [seconds of talking per row] [talker counts...] (defaults 8; 50 100 200).
// Traffic goes to 127.0.0.1 only.
#include "BenchGroups.h"
#include "audio/codecs/libg711/g711.h"
#include "engine/Engine.h"
#include "engine/RecordingSubscribers.h"
#include "media/Group.h"
#include "runtime/ILogger.h"
#include "runtime/TaskExecutor.h"
#include "support/LoopbackPorts.h"
#include "support/TestCertificates.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 16000; // the engine's internal format: 16000 Hz stereo
constexpr size_t kFrameSamples = 640;
constexpr size_t kWindowFrames = 25; // 500 ms
constexpr double kAmplitude = 600.0;
constexpr double kPi = 3.14159265358979323846;

double toneHz(uint32_t talker)
{
    return 300.0 + 16.0 * talker;
}

// 20 ms of a talker's tone in G.711 mu-law, phase continuous across packets.
std::vector<uint8_t> tonePacket(uint32_t talker, uint16_t sequence)
{
    std::vector<uint8_t> out(12 + 160);
    const uint32_t ssrc = 0x71000000u + talker * 7919u;
    const uint32_t timestamp = static_cast<uint32_t>(sequence) * 160u;
    out[0] = 0x80;
    out[1] = 0;
    out[2] = static_cast<uint8_t>(sequence >> 8);
    out[3] = static_cast<uint8_t>(sequence);
    for (int i = 0; i < 4; ++i)
    {
        out[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
        out[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    }
    const double step = 2.0 * kPi * toneHz(talker) / 8000.0;
    for (int i = 0; i < 160; ++i)
    {
        const double n = static_cast<double>(timestamp) + i;
        out[12 + static_cast<size_t>(i)] = linear2ulaw(static_cast<int>(std::lround(kAmplitude * std::sin(step * n))));
    }
    return out;
}

// The amplitude of one tone in a block of mono samples (a Goertzel filter).
double toneAmplitude(const std::vector<int16_t>& block, double hz)
{
    const double coefficient = 2.0 * std::cos(2.0 * kPi * hz / kRate);
    double s1 = 0;
    double s2 = 0;
    for (int16_t sample : block)
    {
        const double s0 = sample + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2.0 * std::sqrt(std::max(0.0, power)) / static_cast<double>(block.size());
}

int32_t hostDevice(int16_t, int16_t, VocadeAudioDeviceCtlOp_t op, uintptr_t)
{
    return op == VOCADE_AUDIO_DEVICE_CTL_CREATE ? 1 : 0;
}

struct RowResult
{
    uint32_t talkers = 0;
    size_t windows = 0;
    double meanShare = 0;
    double worstShare = 0;
    uint32_t heardMostly = 0;
    uint32_t neverHeard = 0;
    size_t readsWithoutMix = 0;
    uint64_t longestLagMs = 0;
    double lastSecondLagMs = 0;
    uint64_t shed = 0;
    uint64_t intakeDrops = 0;
    // The recovery row: the 20 that go on, in the windows after the others stopped.
    bool recovery = false;
    size_t afterWindows = 0;
    double afterMeanShare = 0;
    double afterWorstShare = 0;
};

RowResult runRow(Engine& engine, RecordingGroupSubscriber& events, int16_t speakerId, uint32_t talkers, int seconds,
                 bool recovery)
{
    RowResult result;
    result.talkers = talkers;
    result.recovery = recovery;
    const std::string id = "crowd" + std::to_string(talkers) + (recovery ? "r" : "");
    const int rxPort = reserveLoopbackPort();
    const nlohmann::json document = {{"type", 1},
                                     {"id", id},
                                     {"name", id},
                                     {"interfaceName", "lo"},
                                     {"rx", {{"address", "127.0.0.1"}, {"port", rxPort}}},
                                     {"tx", {{"address", "127.0.0.1"}, {"port", reserveLoopbackPort()}}},
                                     {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
                                     {"audio", {{"enabled", true}, {"outputId", speakerId}}}};
    Group* group = createAndJoinGroup(engine, document);
    if (group == nullptr)
    {
        return result;
    }

    const auto start = Clock::now();
    std::atomic<bool> done{false};

    // The host: a 20 ms read every 20 ms, its left channel kept in the 20 ms slot in which the read began
    // (a read that blocks leaves the slots it spans silent, as a device would play them).
    const int afterSeconds = recovery ? 4 : 0;
    const size_t slots = static_cast<size_t>(seconds + afterSeconds + 1) * 50;
    std::vector<int16_t> left(slots * kFrameSamples / 2, 0);
    std::atomic<size_t> readsWithoutMix{0};
    std::thread host([&] {
        std::vector<int16_t> frame(kFrameSamples);
        auto next = start;
        bool mixing = false;
        while (!done.load())
        {
            const size_t slot = static_cast<size_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() / 20);
            const int got = engine.audioDeviceReadBuffer(speakerId, 1, frame.data(), frame.size());
            if (got > 0)
            {
                mixing = true;
            }
            else if (mixing)
            {
                ++readsWithoutMix;
            }
            if (got == static_cast<int>(kFrameSamples) && slot < slots)
            {
                for (size_t i = 0; i < kFrameSamples / 2; ++i)
                {
                    left[slot * kFrameSamples / 2 + i] = frame[2 * i];
                }
            }
            next = std::max(next + std::chrono::milliseconds(20), Clock::now());
            std::this_thread::sleep_until(next);
        }
    });

    // The queue's lag: an ordinary task every 50 ms notes how long it waited.
    std::mutex lagLock;
    std::vector<std::pair<uint64_t, uint64_t>> lags; // (ms since start at submission, wait in ms)
    std::thread prober([&] {
        auto next = start;
        while (!done.load())
        {
            const auto submitted = Clock::now();
            engine.getTaskExecutor()->submit("bench lag probe", [&, submitted] {
                const auto now = Clock::now();
                std::lock_guard<std::mutex> guard(lagLock);
                lags.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(submitted - start).count(),
                                  std::chrono::duration_cast<std::chrono::milliseconds>(now - submitted).count());
            });
            next += std::chrono::milliseconds(50);
            std::this_thread::sleep_until(next);
        }
    });

    // The talkers: one packet each per 20 ms round, spread over the round as talkers' packets come.
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(rxPort));
    const uint16_t rounds = static_cast<uint16_t>((seconds + afterSeconds) * 50);
    const uint16_t crowdRounds = static_cast<uint16_t>(seconds * 50);
    auto next = start;
    for (uint16_t sequence = 1; sequence <= rounds; ++sequence)
    {
        const uint32_t speaking = sequence <= crowdRounds ? talkers : 20;
        for (uint32_t k = 0; k < speaking; ++k)
        {
            std::this_thread::sleep_until(next + std::chrono::microseconds(20000 * k / speaking));
            const std::vector<uint8_t> packet = tonePacket(k, sequence);
            ::sendto(sender, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                     sizeof(address));
        }
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    ::close(sender);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    done = true;
    host.join();
    prober.join();

    // Windows from the first second to the end of talking (and, for recovery, the windows after the drop).
    const size_t windowSamples = kWindowFrames * kFrameSamples / 2;
    const size_t firstWindow = 2;
    const size_t crowdWindows = static_cast<size_t>(seconds) * 2;
    const size_t allWindows = std::min(left.size() / windowSamples, static_cast<size_t>(seconds + afterSeconds) * 2);
    std::vector<size_t> heard(talkers, 0);
    std::vector<size_t> heardAfter(20, 0);
    for (size_t w = firstWindow; w < allWindows; ++w)
    {
        const std::vector<int16_t> block(left.begin() + static_cast<std::ptrdiff_t>(w * windowSamples),
                                         left.begin() + static_cast<std::ptrdiff_t>((w + 1) * windowSamples));
        const bool crowdWindow = w < crowdWindows;
        // The first window after the drop still holds the crowd's end: it is left out.
        const bool afterWindow = recovery && w > crowdWindows;
        for (uint32_t k = 0; k < (crowdWindow ? talkers : 20u); ++k)
        {
            const bool on = toneAmplitude(block, toneHz(k)) >= 0.5 * kAmplitude;
            if (crowdWindow && on)
            {
                ++heard[k];
            }
            if (afterWindow && on)
            {
                ++heardAfter[k];
            }
        }
    }
    result.windows =
        std::min(crowdWindows, allWindows) > firstWindow ? std::min(crowdWindows, allWindows) - firstWindow : 0;
    result.worstShare = 100.0;
    double total = 0;
    for (size_t count : heard)
    {
        const double share = result.windows > 0 ? 100.0 * static_cast<double>(count) / result.windows : 0;
        total += share;
        result.worstShare = std::min(result.worstShare, share);
        result.heardMostly += share > 50.0 ? 1 : 0;
        result.neverHeard += count == 0 ? 1 : 0;
    }
    result.meanShare = talkers > 0 ? total / talkers : 0;
    if (recovery)
    {
        result.afterWindows = allWindows > crowdWindows + 1 ? allWindows - crowdWindows - 1 : 0;
        result.afterWorstShare = 100.0;
        double after = 0;
        for (size_t count : heardAfter)
        {
            const double share = result.afterWindows > 0 ? 100.0 * static_cast<double>(count) / result.afterWindows : 0;
            after += share;
            result.afterWorstShare = std::min(result.afterWorstShare, share);
        }
        result.afterMeanShare = after / 20.0;
    }
    result.readsWithoutMix = readsWithoutMix.load();
    {
        std::lock_guard<std::mutex> guard(lagLock);
        double lastSecond = 0;
        size_t lastCount = 0;
        const uint64_t talkingEndMs = static_cast<uint64_t>(seconds) * 1000;
        for (const auto& [at, lag] : lags)
        {
            result.longestLagMs = std::max(result.longestLagMs, lag);
            if (at + 1000 >= talkingEndMs && at < talkingEndMs)
            {
                lastSecond += static_cast<double>(lag);
                ++lastCount;
            }
        }
        result.lastSecondLagMs = lastCount > 0 ? lastSecond / static_cast<double>(lastCount) : -1;
    }
    // What the group shed or dropped, from its statistics report (a count older code does not have reads 0).
    engine.getTaskExecutor()->submitAndWait("bench counters", [&] { group->generateStatsReport(); });
    engine.getTaskExecutor()->submitAndWait("bench drain", [] {});
    for (const RecordedEvent& event : events.events())
    {
        if (event.name == "onGroupStatsReport" && event.id == id)
        {
            const nlohmann::json stats = nlohmann::json::parse(event.document, nullptr, false);
            if (stats.is_object() && stats.contains("groupStats"))
            {
                const nlohmann::json& s = stats["groupStats"];
                result.shed = s.value("rxIntakeLateDrops", uint64_t{0});
                result.intakeDrops =
                    s.value("rxIntakeCountDrops", uint64_t{0}) + s.value("rxIntakeByteDrops", uint64_t{0});
            }
        }
    }
    engine.leaveGroup(id.c_str());
    engine.deleteGroup(id.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return result;
}

void print(const RowResult& r)
{
    std::printf("%3u talkers%s: heard in %zu windows of 500 ms: mean %.1f %%, worst talker %.1f %%, heard in most "
                "windows %u, never heard %u; reads without a mix %zu; queue lag longest %llu ms, last second of "
                "talking %.0f ms; shed %llu, intake drops %llu",
                r.talkers, r.recovery ? " (then 20)" : "", r.windows, r.meanShare, r.worstShare, r.heardMostly,
                r.neverHeard, r.readsWithoutMix, static_cast<unsigned long long>(r.longestLagMs), r.lastSecondLagMs,
                static_cast<unsigned long long>(r.shed), static_cast<unsigned long long>(r.intakeDrops));
    if (r.recovery)
    {
        std::printf("; the 20 after the drop, %zu windows: mean %.1f %%, worst %.1f %%", r.afterWindows,
                    r.afterMeanShare, r.afterWorstShare);
    }
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 8;
    std::vector<uint32_t> counts;
    for (int i = 2; i < argc; ++i)
    {
        counts.push_back(static_cast<uint32_t>(std::atoi(argv[i])));
    }
    if (counts.empty())
    {
        counts = {50, 100, 200};
    }
    // The G.711 tables the shared library's load handler builds; this program links the library's parts.
    pcm16_ulaw_tableinit();
    ulaw_pcm16_tableinit();
    pcm16_alaw_tableinit();
    alaw_pcm16_tableinit();
    char pattern[] = "/tmp/vocade-crowd-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    const std::string dataDirectory = made != nullptr ? made : "/tmp/vocade-crowd-bench";
    {
        RecordingGroupSubscriber events;
        Engine engine;
        engine.performInitialization();
        engine.setGroupNotificationSubscriber(&events);
        engine.setUserIdentity(
            R"({"nodeId":"{0f8c4a6e-1b2d-4e5f-8a9b-0c1d2e3f4a5c}","userId":"u@x","displayName":"C"})");
        const nlohmann::json policy = {
            {"dataDirectory", dataDirectory},
            {"networking", {{"defaultNic", "lo"}}},
            {"audio", {{"hardwareEnabled", false}, {"internalRate", 16000}, {"internalChannels", 2}}},
            {"security", {{"certificate", nlohmann::json::parse(TestCertificates::leafPairJson())}}},
            {"timelines", {{"enabled", false}}},
            {"database", {{"type", 0}}}};
        engine.setPolicy(policy.dump().c_str());
        engine.start();
        const int speakerId =
            engine.audioDeviceRegister(R"({"samplingRate":16000,"channels":2,"direction":2})", &hostDevice);
        std::printf("%d s of talking per row, G.711 at 20 ms, one host speaker read every 20 ms\n", seconds);
        std::fflush(stdout);
        for (uint32_t count : counts)
        {
            print(runRow(engine, events, static_cast<int16_t>(speakerId), count, seconds, false));
        }
        print(runRow(engine, events, static_cast<int16_t>(speakerId), 200, seconds, true));
        engine.stop();
        engine.performCleanup();
    }
    std::error_code ignored;
    std::filesystem::remove_all(dataDirectory, ignored);
    return 0;
}
