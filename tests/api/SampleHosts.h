#pragma once
// Sample hosts as child processes and what their recordings carry: shared by the tests that run
// two hosts against each other.
#include "ApiTestSupport.h"
#include "WaveCompare.h"
#include "audio/CachedAudioResource.h"
#include "security/RiffUtils.h"
#include "support/ChildEnvironment.h"
#include "support/Eventually.h"
#include "support/LoopbackPorts.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace SampleHosts {

using Json = nlohmann::json;

inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The host's default policy (loopback, a database file, the engine certificate and key from these files) with
// the tests' patient watchdog: the default one ends the host when its engine's queue keeps a probe waiting
// 2 s, which a starved machine can take over one long task.
inline Json patientPolicy(const std::string& certFile, const std::string& keyFile)
{
    return {{"networking", {{"defaultNic", "lo"}}},
            {"database", {{"type", 1}}},
            {"internals", {{"watchdog", Json::parse(kPatientWatchdog)}}},
            {"security", {{"certificate", {{"certificate", "@file://" + certFile}, {"key", "@file://" + keyFile}}}}}};
}

// A sample host as a child process, stdout and stderr in files.
class Host
{
public:
    // cwd: the directory the host starts in (empty: the test's own). The engine's files go to the
    // directory of out.
    Host(const std::vector<std::string>& args, const std::string& out, const std::string& err,
         const std::string& cwd = std::string())
        : m_out(out), m_err(err)
    {
        const size_t slash = out.find_last_of('/');
        const ChildEnvironment environment(slash == std::string::npos ? std::string(".") : out.substr(0, slash));
        std::vector<char*> argv;
        for (const std::string& arg : args)
        {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        std::fflush(nullptr);
        m_pid = ::fork();
        if (m_pid == 0)
        {
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            {
                ::_exit(126);
            }
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::execve(argv[0], argv.data(), environment.get());
            ::_exit(127);
        }
    }
    ~Host()
    {
        if (m_pid > 0 && !m_done)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool exitedWithin(int ms)
    {
        return eventually(
            [&] {
                int status = 0;
                if (!m_done && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
                {
                    m_status = status;
                    m_done = true;
                }
                return m_done;
            },
            ms);
    }
    void interrupt()
    {
        signal(SIGINT);
    }
    void signal(int number)
    {
        ::kill(m_pid, number);
    }
    int status() const
    {
        return m_status;
    }
    // The exit code once exited normally, else -1.
    int exitCode() const
    {
        return m_done && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
    }
    // The events (JSON lines on stdout) named event so far.
    std::vector<Json> events(const std::string& event) const
    {
        std::vector<Json> found;
        std::istringstream lines(readText(m_out));
        for (std::string line; std::getline(lines, line);)
        {
            const Json parsed = Json::parse(line, nullptr, false);
            if (parsed.is_object() && parsed.value("event", "") == event)
            {
                found.push_back(parsed);
            }
        }
        return found;
    }
    std::string errors() const
    {
        return readText(m_err);
    }
    // Whether the host's group ended every receive it started, at least one: a receive ends once its
    // audio has been mixed out, so a recording host has read all it heard.
    bool receivesEnded() const
    {
        const size_t started = events("onGroupRxStarted").size();
        return started > 0 && events("onGroupRxEnded").size() == started;
    }

private:
    std::string m_out;
    std::string m_err;
    pid_t m_pid = -1;
    bool m_done = false;
    int m_status = -1;
};

// The host's own normalised correlation, so the tests and the demo measure alike.
using WaveCompare::correlation;

// The lag (in samples) at which heard best carries clip: first on 10 ms energy envelopes, then sample by
// sample around that.
inline long globalLag(const std::vector<float>& clip, const std::vector<float>& heard)
{
    constexpr size_t step = 160;
    auto envelope = [](const std::vector<float>& x) {
        std::vector<float> out(x.size() / step);
        for (size_t i = 0; i < out.size(); ++i)
        {
            double sum = 0.0;
            for (size_t j = 0; j < step; ++j)
            {
                sum += std::fabs(x[i * step + j]);
            }
            out[i] = static_cast<float>(sum / step);
        }
        return out;
    };
    const std::vector<float> e1 = envelope(clip);
    const std::vector<float> e2 = envelope(heard);
    long bestCoarse = 0;
    double best = -2.0;
    for (size_t lag = 0; lag + e1.size() <= e2.size(); ++lag)
    {
        const double c = correlation(e1.data(), e2.data() + lag, e1.size());
        if (c > best)
        {
            best = c;
            bestCoarse = static_cast<long>(lag * step);
        }
    }
    long bestLag = bestCoarse;
    best = -2.0;
    for (long lag = std::max(0L, bestCoarse - 320); lag <= bestCoarse + 320; ++lag)
    {
        if (static_cast<size_t>(lag) + clip.size() > heard.size())
        {
            break;
        }
        const double c = correlation(clip.data(), heard.data() + lag, clip.size());
        if (c > best)
        {
            best = c;
            bestLag = lag;
        }
    }
    return bestLag;
}

// The median over the clip's 100 ms blocks of the best correlation within 60 ms of where the block is
// expected in heard: 0.5 or more means heard carries the clip. The first block is expected where the whole
// clip lines up; each later one where the last well-matched block was found, moved on by the block, so
// that the late packets of a loaded machine, which shift the rest of the recording, are followed.
inline double carries(const std::vector<float>& clip, const std::vector<float>& heard)
{
    if (heard.size() < clip.size())
    {
        return 0.0;
    }
    long lag = globalLag(clip, heard);
    const size_t block = 1600;
    const long slack = 960;
    std::vector<double> scores;
    for (size_t start = 0; start + block <= clip.size(); start += block)
    {
        double best = -1.0;
        long bestShift = 0;
        for (long shift = -slack; shift <= slack; ++shift)
        {
            const long at = lag + static_cast<long>(start) + shift;
            if (at < 0 || static_cast<size_t>(at) + block > heard.size())
            {
                continue;
            }
            const double score = correlation(clip.data() + start, heard.data() + at, block);
            if (score > best)
            {
                best = score;
                bestShift = shift;
            }
        }
        if (best >= 0.5)
        {
            lag += bestShift;
        }
        scores.push_back(best);
    }
    std::sort(scores.begin(), scores.end());
    return scores.empty() ? 0.0 : scores[scores.size() / 2];
}

// The first channel of a recording made at the given rate, as floats (nothing for another rate).
inline std::vector<float> heardIn(const std::string& path, int expectedRate)
{
    uint16_t channels = 0;
    uint32_t rate = 0;
    std::vector<int16_t> pcm;
    size_t count = 0;
    std::vector<float> heard;
    if (!RiffUtils::readPcm16BitWaveFile(path, &channels, &rate, &pcm, &count, nullptr, nullptr, false, nullptr,
                                         nullptr) ||
        rate != static_cast<uint32_t>(expectedRate) || channels < 1)
    {
        return heard;
    }
    for (size_t i = 0; i < count; i += channels)
    {
        heard.push_back(pcm[i]);
    }
    return heard;
}

} // namespace SampleHosts
