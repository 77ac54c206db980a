// A hostile sender flooding a joined audio group, side by side with the same run without the flood.
// One engine (timelines on, watchdog on without the abort, so that a long step is reported rather than
// fatal), one G.711 audio group on 127.0.0.1, a real talker sending 20 ms packets; in the flood phases a
// second sender adds valid-looking RTP (payload type 0, 160 bytes) either from random SSRCs out of 50,000
// with random sequence numbers, or from 10,000 SSRCs that each send three packets in sequence per visit,
// round and round. Reported per phase: the share of 0.5 s windows in which the real talker's processor
// took at least 80 % of what was sent in them, the longest "engineMainQ" step the watchdog reported and
// the longest wait of a probe task, resident memory (peak above the start, and at the end), files created
// under the data directory, log lines (info and above) in the busiest second, and talker list events.
// Two more rows: a talker pressing for 2 s every 4 s (a new SSRC each time) during the random flood, with
// the share of each press's packets that reached its processor and the time from its first packet to its
// processor; and 200 talkers starting together without a flood, with how many packets each had sent before
// it was a talker (in the engine's internal format, whose decoding is a copy; and in G.711, whose rate
// conversion for 200 talkers at once is more than the engine's queue can do).
//
// Usage: ReceiveFloodBench [clean seconds] [flood seconds] [after seconds] [datagrams per second]
// (defaults 3 10 5 20000). Traffic goes to 127.0.0.1 only.
#include "BenchGroups.h"
#include "engine/Engine.h"
#include "engine/RecordingSubscribers.h"
#include "media/Group.h"
#include "media/InboundRtpProcessor.h"
#include "runtime/ILogger.h"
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRealSsrc = 0x5EA1;

uint64_t msSince(Clock::time_point start)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

size_t residentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("VmRSS:", 0) == 0)
        {
            return static_cast<size_t>(std::strtoull(line.c_str() + 6, nullptr, 10)) * 1024;
        }
    }
    return 0;
}

size_t fileCount(const std::string& root)
{
    size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    {
        if (error)
        {
            break;
        }
        count += it->is_regular_file(error) ? 1 : 0;
    }
    return count;
}

// Counts lines per second (info and above) and keeps the longest step the watchdog reported.
class CountingLogger : public ILogger
{
public:
    void logv(Level level, const char* tag, const char* format, va_list args) override
    {
        char text[1024];
        std::vsnprintf(text, sizeof(text), format, args);
        (void)tag;
        std::lock_guard<std::mutex> guard(m_lock);
        if (level <= lInfo)
        {
            ++m_perSecond[msSince(m_start) / 1000];
        }
        unsigned ms = 0;
        char name[256] = {};
        if (std::sscanf(text, "execution of '%255[^']' for %u ms exceeded", name, &ms) == 2)
        {
            m_longestStepMs = std::max<uint64_t>(m_longestStepMs, ms);
        }
        if (std::strstr(text, "detected hang") != nullptr)
        {
            ++m_hangs;
        }
    }
    // Resets the counts for a new phase.
    void restart()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_start = Clock::now();
        m_perSecond.clear();
        m_longestStepMs = 0;
        m_hangs = 0;
    }
    void read(size_t* busiestSecond, uint64_t* longestStepMs, uint64_t* hangs)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        *busiestSecond = 0;
        for (const auto& second : m_perSecond)
        {
            *busiestSecond = std::max(*busiestSecond, second.second);
        }
        *longestStepMs = m_longestStepMs;
        *hangs = m_hangs;
    }

private:
    std::mutex m_lock;
    Clock::time_point m_start = Clock::now();
    std::map<uint64_t, size_t> m_perSecond;
    uint64_t m_longestStepMs = 0;
    uint64_t m_hangs = 0;
};

std::vector<uint8_t> g711Packet(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, uint8_t fill)
{
    std::vector<uint8_t> out(12 + 160, fill);
    out[0] = 0x80;
    out[1] = 0;
    out[2] = static_cast<uint8_t>(sequence >> 8);
    out[3] = static_cast<uint8_t>(sequence);
    for (int i = 0; i < 4; ++i)
    {
        out[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
        out[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    }
    return out;
}

// 20 ms of the engine's internal format (16000 Hz stereo PCM, payload type 99): decoding is a copy.
std::vector<uint8_t> pcmPacket(uint32_t ssrc, uint16_t sequence)
{
    std::vector<uint8_t> out = g711Packet(ssrc, sequence, static_cast<uint32_t>(sequence) * 320u, 0x10);
    out[1] = 99;
    out.resize(12 + 640 * 2, 0x10);
    return out;
}

size_t countNamed(const RecordingGroupSubscriber& events, const char* name)
{
    size_t count = 0;
    for (const std::string& each : events.names())
    {
        count += each == name ? 1 : 0;
    }
    return count;
}

struct PhaseResult
{
    size_t windows = 0;
    size_t goodWindows = 0;
    uint64_t longestStepMs = 0;
    uint64_t longestProbeMs = 0;
    uint64_t hangs = 0;
    size_t rssBefore = 0;
    size_t rssPeak = 0;
    size_t rssAfter = 0;
    size_t filesCreated = 0;
    size_t busiestLogSecond = 0;
    size_t talkerEvents = 0;
    uint64_t refusals = 0;
    uint64_t probationsFailed = 0;
    uint64_t intakeDrops = 0;
    uint64_t datagramsSent = 0;
};

enum class Flood
{
    none,
    randomSources,   // random SSRCs out of 50,000, random sequence numbers
    sequencedSources // 10,000 SSRCs, three packets in sequence each per visit, round and round
};

// A joined G.711 audio group with timelines on 127.0.0.1 (null when it does not join in 5 s).
Group* joinGroup(Engine& engine, const std::string& id, int rxPort)
{
    nlohmann::json group = {{"type", 1},
                            {"id", id},
                            {"name", id},
                            {"interfaceName", "lo"},
                            {"rx", {{"address", "127.0.0.1"}, {"port", rxPort}}},
                            {"tx", {{"address", "127.0.0.1"}, {"port", reserveLoopbackPort()}}},
                            {"audio", {{"enabled", false}}},
                            {"txAudio", {{"encoder", 1}}},
                            {"timeline", {{"enabled", true}, {"recordAudio", true}}}};
    return createAndJoinGroup(engine, group);
}

sockaddr_in loopbackTo(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

void sendPacket(int socket, const sockaddr_in& address, const std::vector<uint8_t>& packet)
{
    ::sendto(socket, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

// Sends the flood for the given time at the given rate (a millisecond's share at a time).
void flood(Flood kind, int rate, int seconds, const std::atomic<bool>& running, std::atomic<uint64_t>& sent,
           const sockaddr_in& address)
{
    const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    int buffer = 1 << 20;
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    std::mt19937 random(58);
    constexpr uint32_t kSequencedSources = 10000;
    std::vector<uint16_t> sequences(kSequencedSources);
    for (uint16_t& sequence : sequences)
    {
        sequence = static_cast<uint16_t>(random());
    }
    uint32_t nextSource = 0;
    int inVisit = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    const int perMs = std::max(1, rate / 1000);
    auto next = Clock::now();
    while (running.load() && Clock::now() < end)
    {
        for (int i = 0; i < perMs; ++i)
        {
            if (kind == Flood::randomSources)
            {
                const uint32_t ssrc = 0x10000000u + random() % 50000u;
                sendPacket(socket, address,
                           g711Packet(ssrc, static_cast<uint16_t>(random()), static_cast<uint32_t>(random()), 0xFF));
            }
            else
            {
                const uint16_t sequence = sequences[nextSource]++;
                sendPacket(
                    socket, address,
                    g711Packet(0x20000000u + nextSource, sequence, static_cast<uint32_t>(sequence) * 160u, 0xFF));
                if (++inVisit == 3)
                {
                    inVisit = 0;
                    nextSource = (nextSource + 1) % kSequencedSources;
                }
            }
            ++sent;
        }
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
    }
    ::close(socket);
}

PhaseResult runPhase(Engine& engine, RecordingGroupSubscriber& events, CountingLogger& logger,
                     const std::string& dataDirectory, const std::string& id, int cleanSecs, int floodSecs,
                     int afterSecs, int floodRate, Flood kind)
{
    PhaseResult result;
    const int rxPort = reserveLoopbackPort();
    Group* joined = joinGroup(engine, id, rxPort);
    if (joined == nullptr)
    {
        return result;
    }

    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in address = loopbackTo(rxPort);

    const size_t filesBefore = fileCount(dataDirectory);
    const size_t talkerEventsBefore = countNamed(events, "onGroupRxSpeakersChanged");
    result.rssBefore = residentBytes();
    result.rssPeak = result.rssBefore;
    logger.restart();

    const int totalSecs = cleanSecs + floodSecs + afterSecs;
    std::atomic<bool> running{true};
    std::atomic<uint64_t> realSent{0};
    std::thread talker([&] {
        uint16_t sequence = 0;
        uint32_t timestamp = 0;
        auto next = Clock::now();
        while (running.load())
        {
            const std::vector<uint8_t> packet = g711Packet(kRealSsrc, sequence++, timestamp, 0x55);
            timestamp += 160;
            sendPacket(sender, address, packet);
            ++realSent;
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    });
    std::atomic<uint64_t> floodSent{0};
    std::thread flooding([&] {
        if (kind == Flood::none)
        {
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(cleanSecs));
        flood(kind, floodRate, floodSecs, running, floodSent, address);
    });

    // Windows of 0.5 s: what the real talker's processor took against what was sent, read by a probe
    // task on "engineMainQ" whose wait is the queue's answer time.
    const auto start = Clock::now();
    uint64_t lastAccepted = 0;
    uint64_t lastSent = 0;
    while (msSince(start) < static_cast<uint64_t>(totalSecs) * 1000)
    {
        for (int i = 0; i < 5; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            result.rssPeak = std::max(result.rssPeak, residentBytes());
        }
        uint64_t accepted = 0;
        const auto asked = Clock::now();
        engine.getTaskExecutor()->submitAndWait("bench probe", [&] {
            InboundRtpProcessor* processor = joined->findInbound(kRealSsrc);
            accepted = processor != nullptr ? processor->getAcceptedPacketCount() : 0;
        });
        result.longestProbeMs = std::max(result.longestProbeMs, msSince(asked));
        const uint64_t sent = realSent.load();
        // A talker retired and made again starts counting anew.
        const uint64_t took = accepted >= lastAccepted ? accepted - lastAccepted : accepted;
        const uint64_t due = sent - lastSent;
        lastAccepted = accepted;
        lastSent = sent;
        ++result.windows;
        result.goodWindows += (due > 0 && took * 10 >= due * 8) ? 1 : 0;
    }
    running = false;
    talker.join();
    flooding.join();
    ::close(sender);
    // Let the talkers expire and housekeeping run before the after-figures.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    engine.getTaskExecutor()->submitAndWait("bench counters", [&] {
        result.refusals = joined->getTalkerAdmissionRefusals();
        result.probationsFailed = joined->getProbationsFailed();
        result.intakeDrops = joined->getIntakeCountDrops() + joined->getIntakeByteDrops();
    });
    result.rssAfter = residentBytes();
    result.filesCreated = fileCount(dataDirectory) - std::min(fileCount(dataDirectory), filesBefore);
    result.talkerEvents = countNamed(events, "onGroupRxSpeakersChanged") - talkerEventsBefore;
    result.datagramsSent = floodSent.load();
    logger.read(&result.busiestLogSecond, &result.longestStepMs, &result.hangs);
    engine.leaveGroup(id.c_str());
    engine.deleteGroup(id.c_str());
    return result;
}

void print(const char* name, const PhaseResult& r)
{
    const double mb = 1024.0 * 1024.0;
    std::printf("%-10s good windows %zu/%zu (%.0f %%), longest step reported %llu ms, longest probe wait %llu ms, "
                "hangs %llu, RSS before %.1f MB, peak +%.1f MB, end +%.1f MB, files %zu, busiest log second %zu "
                "lines, talker events %zu, flood datagrams %llu, admission refusals %llu, probations failed %llu, "
                "intake drops %llu\n",
                name, r.goodWindows, r.windows, r.windows > 0 ? 100.0 * r.goodWindows / r.windows : 0.0,
                static_cast<unsigned long long>(r.longestStepMs), static_cast<unsigned long long>(r.longestProbeMs),
                static_cast<unsigned long long>(r.hangs), r.rssBefore / mb,
                (r.rssPeak > r.rssBefore ? r.rssPeak - r.rssBefore : 0) / mb,
                (r.rssAfter > r.rssBefore ? static_cast<double>(r.rssAfter - r.rssBefore) : 0.0) / mb, r.filesCreated,
                r.busiestLogSecond, r.talkerEvents, static_cast<unsigned long long>(r.datagramsSent),
                static_cast<unsigned long long>(r.refusals), static_cast<unsigned long long>(r.probationsFailed),
                static_cast<unsigned long long>(r.intakeDrops));
}

// Each 5 ms until done: a probe task on "engineMainQ" that asks the group about the given talkers.
void probeEvery5Ms(Engine& engine, const std::atomic<bool>& done, const std::function<void()>& probe)
{
    auto next = Clock::now();
    while (!done.load())
    {
        engine.getTaskExecutor()->submitAndWait("bench probe", probe);
        next += std::chrono::milliseconds(5);
        std::this_thread::sleep_until(next);
    }
}

// One press of a talker: its SSRC, when its first packet went, what it sent, when its processor was first
// seen and the most packets that processor had taken.
struct Press
{
    uint32_t ssrc = 0;
    Clock::time_point firstSent;
    uint64_t sent = 0;
    int64_t admittedAfterMs = -1;
    uint64_t accepted = 0;
};

// Packets a talker sent before the one that made it a talker: its processor takes everything from the packets
// held on probation on, so sent - taken + 1 (more when packets were lost on the way for other reasons).
size_t packetsBeforeAdmission(const Press& press)
{
    return press.accepted > 0 && press.sent >= press.accepted ? static_cast<size_t>(press.sent - press.accepted + 1)
                                                              : static_cast<size_t>(press.sent);
}

// Notes what the probe sees of a press's talker (on "engineMainQ").
void observe(Group* group, Press& press)
{
    InboundRtpProcessor* processor = press.ssrc != 0 ? group->findInbound(press.ssrc) : nullptr;
    if (processor == nullptr)
    {
        return;
    }
    if (press.admittedAfterMs < 0)
    {
        press.admittedAfterMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - press.firstSent).count();
    }
    press.accepted = std::max(press.accepted, processor->getAcceptedPacketCount());
}

// A talker presses for 2 s every 4 s, a new SSRC each time, during the random flood.
std::vector<Press> runPresses(Engine& engine, int floodSecs, int floodRate)
{
    std::vector<Press> presses;
    const int rxPort = reserveLoopbackPort();
    Group* joined = joinGroup(engine, "pressed", rxPort);
    if (joined == nullptr)
    {
        return presses;
    }
    const sockaddr_in address = loopbackTo(rxPort);
    std::atomic<bool> running{true};
    std::atomic<uint64_t> floodSent{0};
    std::thread flooding([&] { flood(Flood::randomSources, floodRate, floodSecs, running, floodSent, address); });
    std::mutex lock;
    std::atomic<bool> done{false};
    std::thread presser([&] {
        const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
        std::mt19937 random(68);
        const auto start = Clock::now();
        for (uint32_t n = 0; Clock::now() + std::chrono::seconds(3) < start + std::chrono::seconds(floodSecs); ++n)
        {
            const auto pressStart = start + std::chrono::seconds(1 + 4 * n);
            std::this_thread::sleep_until(pressStart);
            Press press;
            press.ssrc = 0x70000000u + n;
            press.firstSent = Clock::now();
            {
                std::lock_guard<std::mutex> guard(lock);
                presses.push_back(press);
            }
            uint16_t sequence = static_cast<uint16_t>(random());
            auto next = pressStart;
            for (int packet = 0; packet < 100; ++packet)
            {
                sendPacket(sender, address,
                           g711Packet(press.ssrc, sequence, static_cast<uint32_t>(sequence) * 160u, 0x55));
                ++sequence;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    ++presses.back().sent;
                }
                next += std::chrono::milliseconds(20);
                std::this_thread::sleep_until(next);
            }
        }
        ::close(sender);
        // The last press's processor is read once more before the probe stops.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        done = true;
    });
    probeEvery5Ms(engine, done, [&] {
        std::lock_guard<std::mutex> guard(lock);
        if (!presses.empty())
        {
            observe(joined, presses.back());
        }
        if (presses.size() > 1)
        {
            observe(joined, presses[presses.size() - 2]);
        }
    });
    presser.join();
    running = false;
    flooding.join();
    engine.leaveGroup("pressed");
    engine.deleteGroup("pressed");
    return presses;
}

// 200 talkers start together and talk for 2 s, without a flood.
struct CrowdResult
{
    size_t talkers = 0;
    size_t admitted = 0;
    size_t mostPacketsBefore = 0;
    double meanPacketsBefore = 0;
    int64_t slowestAdmissionMs = 0;
    uint64_t refusals = 0;
    uint64_t probationsFailed = 0;
    uint64_t intakeDrops = 0;
};

CrowdResult runCrowd(Engine& engine, bool internalPcm)
{
    constexpr uint32_t kCrowd = 200;
    CrowdResult result;
    result.talkers = kCrowd;
    const int rxPort = reserveLoopbackPort();
    const std::string id = internalPcm ? "crowd" : "crowd711";
    Group* joined = joinGroup(engine, id, rxPort);
    if (joined == nullptr)
    {
        return result;
    }
    const sockaddr_in address = loopbackTo(rxPort);
    std::vector<Press> talkers(kCrowd);
    std::mutex lock;
    std::atomic<bool> done{false};
    std::thread sender([&] {
        const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        const auto start = Clock::now();
        {
            std::lock_guard<std::mutex> guard(lock);
            for (uint32_t k = 0; k < kCrowd; ++k)
            {
                talkers[k].ssrc = 0x71000000u + k * 7919u;
                talkers[k].firstSent = start;
            }
        }
        auto next = start;
        for (uint16_t sequence = 1; sequence <= 100; ++sequence)
        {
            // Spread over the 20 ms, as talkers' packets come: a round sent at once would overrun the receiving
            // socket's buffer.
            for (uint32_t k = 0; k < kCrowd; ++k)
            {
                std::this_thread::sleep_until(next + std::chrono::microseconds(20000 * k / kCrowd));
                const uint32_t ssrc = 0x71000000u + k * 7919u;
                sendPacket(socket, address,
                           internalPcm ? pcmPacket(ssrc, sequence) : g711Packet(ssrc, sequence, sequence * 160u, 0x55));
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                for (Press& talker : talkers)
                {
                    ++talker.sent;
                }
            }
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
        ::close(socket);
        done = true;
    });
    probeEvery5Ms(engine, done, [&] {
        std::lock_guard<std::mutex> guard(lock);
        for (Press& talker : talkers)
        {
            observe(joined, talker);
        }
    });
    sender.join();
    // Once the queue has handled what arrived (the count stops moving), a last look at every talker.
    for (uint64_t last = ~0ull, counted = 0; counted != last;)
    {
        last = counted;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        engine.getTaskExecutor()->submitAndWait("bench probe", [&] { counted = joined->getRxTraffic().packets; });
    }
    engine.getTaskExecutor()->submitAndWait("bench counters", [&] {
        for (Press& talker : talkers)
        {
            observe(joined, talker);
        }
        result.refusals = joined->getTalkerAdmissionRefusals();
        result.probationsFailed = joined->getProbationsFailed();
        result.intakeDrops = joined->getIntakeCountDrops() + joined->getIntakeByteDrops();
    });
    double total = 0;
    for (const Press& talker : talkers)
    {
        if (talker.admittedAfterMs < 0)
        {
            continue;
        }
        ++result.admitted;
        const size_t before = packetsBeforeAdmission(talker);
        result.mostPacketsBefore = std::max(result.mostPacketsBefore, before);
        result.slowestAdmissionMs = std::max(result.slowestAdmissionMs, talker.admittedAfterMs);
        total += static_cast<double>(before);
    }
    result.meanPacketsBefore = result.admitted > 0 ? total / static_cast<double>(result.admitted) : 0;
    engine.leaveGroup(id.c_str());
    engine.deleteGroup(id.c_str());
    return result;
}

void printPresses(const std::vector<Press>& presses)
{
    std::vector<int64_t> delays;
    double worstShare = 100.0;
    double shares = 0;
    for (size_t i = 0; i < presses.size(); ++i)
    {
        const Press& press = presses[i];
        const double share = press.sent > 0 ? 100.0 * static_cast<double>(press.accepted) / press.sent : 0.0;
        std::printf("  press %zu: %llu of %llu packets reached its processor (%.1f %%), %zu sent before admission, "
                    "processor seen %lld ms after the first packet\n",
                    i + 1, static_cast<unsigned long long>(press.accepted), static_cast<unsigned long long>(press.sent),
                    share, packetsBeforeAdmission(press), static_cast<long long>(press.admittedAfterMs));
        worstShare = std::min(worstShare, share);
        shares += share;
        delays.push_back(press.admittedAfterMs);
    }
    std::sort(delays.begin(), delays.end());
    std::printf("presses    %zu during the random flood: share of packets reaching the processor worst %.1f %%, mean "
                "%.1f %%; processor seen after its first packet: least %lld ms, median %lld ms, most %lld ms\n",
                presses.size(), presses.empty() ? 0.0 : worstShare,
                presses.empty() ? 0.0 : shares / static_cast<double>(presses.size()),
                static_cast<long long>(delays.empty() ? -1 : delays.front()),
                static_cast<long long>(delays.empty() ? -1 : delays[delays.size() / 2]),
                static_cast<long long>(delays.empty() ? -1 : delays.back()));
}

void printCrowd(const char* name, const CrowdResult& r)
{
    std::printf("%-10s %zu of %zu talkers admitted, packets sent before admission (or lost on the way) most %zu, "
                "mean %.2f (the "
                "slowest processor seen %lld ms after its first packet), admission refusals %llu, probations failed "
                "%llu, intake drops %llu\n",
                name, r.admitted, r.talkers, r.mostPacketsBefore, r.meanPacketsBefore,
                static_cast<long long>(r.slowestAdmissionMs), static_cast<unsigned long long>(r.refusals),
                static_cast<unsigned long long>(r.probationsFailed), static_cast<unsigned long long>(r.intakeDrops));
}

} // namespace

int main(int argc, char** argv)
{
    const int cleanSecs = argc > 1 ? std::atoi(argv[1]) : 3;
    const int floodSecs = argc > 2 ? std::atoi(argv[2]) : 10;
    const int afterSecs = argc > 3 ? std::atoi(argv[3]) : 5;
    const int rate = argc > 4 ? std::atoi(argv[4]) : 20000;

    CountingLogger logger;
    logger.setMaxLevel(ILogger::lInfo);
    g_logger.store(&logger);

    char pattern[] = "/tmp/vocade-flood-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    const std::string dataDirectory = made != nullptr ? made : "/tmp/vocade-flood-bench";
    {
        RecordingGroupSubscriber events;
        Engine engine;
        engine.performInitialization();
        engine.setGroupNotificationSubscriber(&events);
        engine.setUserIdentity(
            R"({"nodeId":"{0f8c4a6e-1b2d-4e5f-8a9b-0c1d2e3f4a5b}","userId":"u@x","displayName":"B"})");
        const nlohmann::json policy = {
            {"dataDirectory", dataDirectory},
            {"networking", {{"defaultNic", "lo"}}},
            {"audio", {{"enabled", false}}},
            {"security", {{"certificate", nlohmann::json::parse(TestCertificates::leafPairJson())}}},
            {"timelines", {{"enabled", true}, {"disableSigningAndVerification", true}}},
            {"database", {{"type", 0}}},
            {"internals",
             {{"watchdog", {{"enabled", true}, {"abortOnHang", false}, {"slowExecutionThresholdMs", 50}}}}}};
        engine.setPolicy(policy.dump().c_str());
        engine.start();

        std::printf("phases: %d s clean, %d s flood at %d datagrams/s (or none), %d s after\n", cleanSecs, floodSecs,
                    rate, afterSecs);
        const PhaseResult quiet = runPhase(engine, events, logger, dataDirectory, "quiet", cleanSecs, floodSecs,
                                           afterSecs, rate, Flood::none);
        const PhaseResult flooded = runPhase(engine, events, logger, dataDirectory, "flooded", cleanSecs, floodSecs,
                                             afterSecs, rate, Flood::randomSources);
        const PhaseResult sequenced = runPhase(engine, events, logger, dataDirectory, "sequenced", cleanSecs, floodSecs,
                                               afterSecs, rate, Flood::sequencedSources);
        const std::vector<Press> presses = runPresses(engine, floodSecs, rate);
        const CrowdResult crowd = runCrowd(engine, true);
        const CrowdResult crowd711 = runCrowd(engine, false);
        print("no flood", quiet);
        print("flood", flooded);
        print("sequenced", sequenced);
        printPresses(presses);
        printCrowd("crowd", crowd);
        printCrowd("crowd G711", crowd711);
        engine.stop();
        engine.performCleanup();
    }
    g_logger.store(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(dataDirectory, ignored);
    return 0;
}
