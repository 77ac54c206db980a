// The demo as a user runs it: two sample hosts on one loopback group, ports swapped; one transmits the
// shipped clip, the other records what it hears. The recording must carry the clip: after the one lag
// of the whole path, every 100 ms block lines up within 60 ms, with a median correlation of at least 0.5.
#include "audio/CachedAudioResource.h"
#include "security/RiffUtils.h"
#include "support/Eventually.h"
#include "support/ScratchDirectory.h"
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
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

int freeUdpPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0)
    {
        ::close(fd);
    }
    return port;
}

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A child process with stdout and stderr in files.
class Host
{
public:
    Host(const std::vector<std::string>& args, const std::string& out, const std::string& err)
    {
        m_pid = ::fork();
        if (m_pid == 0)
        {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<char*> argv;
            for (const std::string& arg : args)
            {
                argv.push_back(const_cast<char*>(arg.c_str()));
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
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
        const bool done = eventually(
            [&] {
                int status = 0;
                if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
                {
                    m_status = status;
                    m_done = true;
                }
                return m_done;
            },
            ms);
        return done;
    }
    void interrupt()
    {
        ::kill(m_pid, SIGINT);
    }
    int status() const
    {
        return m_status;
    }

private:
    pid_t m_pid = -1;
    bool m_done = false;
    int m_status = -1;
};

double correlation(const float* a, const float* b, size_t n)
{
    double ab = 0.0;
    double aa = 0.0;
    double bb = 0.0;
    for (size_t i = 0; i < n; ++i)
    {
        ab += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    return aa > 0.0 && bb > 0.0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// The lag (in samples) at which the recording best carries the clip: first on 10 ms energy envelopes,
// then sample by sample around that.
long globalLag(const std::vector<float>& clip, const std::vector<float>& heard)
{
    const size_t step = 160;
    auto envelope = [step](const std::vector<float>& x) {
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

TEST(TwoHostsDemo, TheRecordingCarriesTheTransmittedClip)
{
    struct stat info
    {
    };
    ASSERT_EQ(::stat(VOCADE_HOST_PATH, &info), 0) << VOCADE_HOST_PATH;
    ScratchDirectory scratch;
    const TestCertificates::Issued& identity = TestCertificates::pki().ecLeaf;
    const std::string cert = scratch.write("engine-cert.pem", identity.certificatePem);
    const std::string key = scratch.write("engine-key.pem", identity.keyPem);

    nlohmann::json group = nlohmann::json::parse(readText(VOCADE_DEMO_GROUP));
    const int first = freeUdpPort();
    const int second = freeUdpPort();
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    group["rx"]["port"] = first;
    group["tx"]["port"] = second;
    const std::string senderGroup = scratch.write("sender-group.json", group.dump());
    group["rx"]["port"] = second;
    group["tx"]["port"] = first;
    const std::string recorderGroup = scratch.write("recorder-group.json", group.dump());
    const std::string recording = scratch.path() + "/heard.wav";

    const std::string recorderOut = scratch.path() + "/recorder.out";
    Host recorder({VOCADE_HOST_PATH, "--cert", cert, "--key", key, "--group", recorderGroup, "--record-wav", recording},
                  recorderOut, scratch.path() + "/recorder.err");
    ASSERT_TRUE(eventually([&] { return readText(recorderOut).find("onGroupConnected") != std::string::npos; }, 30000))
        << readText(scratch.path() + "/recorder.err");
    Host sender({VOCADE_HOST_PATH, "--cert", cert, "--key", key, "--group", senderGroup, "--tx-wav", VOCADE_DEMO_CLIP},
                scratch.path() + "/sender.out", scratch.path() + "/sender.err");
    ASSERT_TRUE(sender.exitedWithin(60000)) << readText(scratch.path() + "/sender.err");
    EXPECT_NE(readText(scratch.path() + "/sender.out").find("onGroupTxEnded"), std::string::npos)
        << "sender status " << sender.status() << "\n"
        << readText(scratch.path() + "/sender.err");
    // The tail of the clip still has to come out of the receiver's jitter buffer.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    recorder.interrupt();
    ASSERT_TRUE(recorder.exitedWithin(30000));

    // Every stdout line is JSON, and the recorder names its file.
    bool named = false;
    std::istringstream lines(readText(recorderOut));
    for (std::string line; std::getline(lines, line);)
    {
        const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << line;
        named = named || (parsed.contains("recording") && parsed["recording"] == recording);
    }
    EXPECT_TRUE(named) << "recorder status " << recorder.status() << "\n" << readText(scratch.path() + "/recorder.err");

    CachedAudioResource clip;
    ASSERT_TRUE(clip.load(VOCADE_DEMO_CLIP));
    ASSERT_TRUE(clip.ensureFormatMatches(16000, 1));
    uint16_t channels = 0;
    uint32_t rate = 0;
    std::vector<int16_t> heardPcm;
    size_t heardCount = 0;
    ASSERT_TRUE(RiffUtils::readPcm16BitWaveFile(recording, &channels, &rate, &heardPcm, &heardCount, nullptr, nullptr,
                                                false, nullptr, nullptr));
    ASSERT_EQ(rate, 16000u);
    ASSERT_GE(channels, 1);
    std::vector<float> reference(clip.getSamples(), clip.getSamples() + clip.getSampleCount());
    std::vector<float> heard;
    for (size_t i = 0; i < heardCount; i += channels)
    {
        heard.push_back(heardPcm[i]);
    }
    ASSERT_GT(heard.size(), reference.size()) << "the recording is shorter than the clip";

    const long lag = globalLag(reference, heard);
    const size_t block = 1600;
    const long slack = 960;
    std::vector<double> blockScores;
    for (size_t start = 0; start + block <= reference.size(); start += block)
    {
        double best = -1.0;
        for (long shift = -slack; shift <= slack; ++shift)
        {
            const long at = lag + static_cast<long>(start) + shift;
            if (at < 0 || static_cast<size_t>(at) + block > heard.size())
            {
                continue;
            }
            best = std::max(best, correlation(reference.data() + start, heard.data() + at, block));
        }
        blockScores.push_back(best);
    }
    ASSERT_FALSE(blockScores.empty());
    std::sort(blockScores.begin(), blockScores.end());
    const double median = blockScores[blockScores.size() / 2];
    EXPECT_GE(median, 0.5) << "lag " << lag << " samples";
}

} // namespace
