// The demo as a user runs it: two sample hosts on one loopback group, ports swapped, with the host's default
// policy (given as a file, with the tests' patient watchdog); one transmits the shipped clip, the other
// records what it hears. The recording must carry the clip: after the one lag of the whole path, every
// 100 ms block lines up within 60 ms, with a median correlation of at least 0.5, and at least 98 % of the
// clip's voiced 10 ms windows are in it, its end included.
#include "SampleHosts.h"
#include "WaveCompare.h"
#include "audio/CachedAudioResource.h"
#include "security/RiffUtils.h"
#include "support/Patience.h"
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
#include <thread>
#include <vector>

namespace {

using namespace SampleHosts;

// The group written twice on two free loopback ports, swapped: the sender's file and the recorder's.
bool writeSwappedPair(const ScratchDirectory& scratch, nlohmann::json group, std::string& senderGroup,
                      std::string& recorderGroup)
{
    const int first = reserveLoopbackPort();
    const int second = reserveLoopbackPort();
    if (first <= 0 || second <= 0)
    {
        return false;
    }
    group["rx"]["port"] = first;
    group["tx"]["port"] = second;
    senderGroup = scratch.write("sender-group.json", group.dump());
    group["rx"]["port"] = second;
    group["tx"]["port"] = first;
    recorderGroup = scratch.write("recorder-group.json", group.dump());
    return true;
}

TEST(TwoHostsDemo, TheRecordingCarriesTheTransmittedClip)
{
    struct stat info
    {
    };
    ASSERT_EQ(::stat(besideTestProgram(VOCADE_HOST_PATH), &info), 0) << besideTestProgram(VOCADE_HOST_PATH);
    ScratchDirectory scratch;
    const TestCertificates::Issued& identity = TestCertificates::pki().ecLeaf;
    const std::string cert = scratch.write("engine-cert.pem", identity.certificatePem);
    const std::string key = scratch.write("engine-key.pem", identity.keyPem);
    const std::string policy = scratch.write("policy.json", patientPolicy(cert, key).dump());

    const nlohmann::json group = nlohmann::json::parse(readText(besideTestProgram(VOCADE_DEMO_GROUP)));
    std::string senderGroup;
    std::string recorderGroup;
    ASSERT_TRUE(writeSwappedPair(scratch, group, senderGroup, recorderGroup));
    const std::string recording = scratch.path() + "/heard.wav";

    const std::string recorderOut = scratch.path() + "/recorder.out";
    Host recorder({besideTestProgram(VOCADE_HOST_PATH), "--name", "recorder", "--policy", policy, "--group",
                   recorderGroup, "--record-wav", recording, "--compare", besideTestProgram(VOCADE_DEMO_CLIP)},
                  recorderOut, scratch.path() + "/recorder.err");
    ASSERT_TRUE(patiently([&] { return readText(recorderOut).find("onGroupConnected") != std::string::npos; }))
        << readText(scratch.path() + "/recorder.err");
    Host sender({besideTestProgram(VOCADE_HOST_PATH), "--name", "sender", "--policy", policy, "--group", senderGroup,
                 "--tx-wav", besideTestProgram(VOCADE_DEMO_CLIP)},
                scratch.path() + "/sender.out", scratch.path() + "/sender.err");
    ASSERT_TRUE(sender.exitedWithin(kPatienceMs)) << readText(scratch.path() + "/sender.err");
    EXPECT_NE(readText(scratch.path() + "/sender.out").find("onGroupTxEnded"), std::string::npos)
        << "sender status " << sender.status() << "\n"
        << readText(scratch.path() + "/sender.err");
    // The tail of the clip still has to come out of the receiver's jitter buffer.
    EXPECT_TRUE(patiently([&] { return recorder.receivesEnded(); })) << readText(scratch.path() + "/recorder.err");
    recorder.interrupt();
    ASSERT_TRUE(recorder.exitedWithin(kPatienceMs));

    // Every stdout line is JSON with the host's name and a time, and the recorder names its file.
    bool named = false;
    std::istringstream lines(readText(recorderOut));
    for (std::string line; std::getline(lines, line);)
    {
        const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << line;
        EXPECT_EQ(parsed.value("host", ""), "recorder") << line;
        EXPECT_EQ(parsed.value("time", "").size(), 24u) << line;
        named = named || (parsed.contains("recording") && parsed["recording"] == recording);
    }
    EXPECT_EQ(recorder.exitCode(), 0) << readText(scratch.path() + "/recorder.err");
    EXPECT_EQ(sender.exitCode(), 0) << readText(scratch.path() + "/sender.err");
    // The engines describe their certificates in a line each, without the details.
    EXPECT_EQ(readText(scratch.path() + "/recorder.err").find("fingerprint"), std::string::npos);
    // Nothing for the recorder to complain of (a port shared, datagrams it cannot read, nothing heard), and
    // the recording was written whole, under its own name.
    EXPECT_EQ(readText(scratch.path() + "/recorder.err").find("vocade-host:"), std::string::npos)
        << readText(scratch.path() + "/recorder.err");
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path()))
    {
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
    }
    EXPECT_TRUE(named) << "recorder status " << recorder.status() << "\n" << readText(scratch.path() + "/recorder.err");

    CachedAudioResource clip;
    ASSERT_TRUE(clip.load(besideTestProgram(VOCADE_DEMO_CLIP)));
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

    EXPECT_GE(carries(reference, heard), 0.5) << "lag " << globalLag(reference, heard) << " samples";

    // The whole clip was heard, its last words included.
    const WaveCompare::Result result = WaveCompare::compare(reference, heard, 16000);
    ASSERT_GT(result.voicedWindows, 250u);
    EXPECT_GE(result.heardWindows * 100, result.voicedWindows * 98)
        << result.heardWindows << " of " << result.voicedWindows << " voiced windows, correlation "
        << result.correlation;
    bool reported = false;
    std::istringstream again(readText(recorderOut));
    for (std::string line; std::getline(again, line);)
    {
        const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        if (parsed.is_object() && parsed.contains("compared"))
        {
            reported = true;
            EXPECT_TRUE(parsed.value("carried", false)) << line;
        }
    }
    EXPECT_TRUE(reported) << "the recorder compared nothing";
}

// A press heard from its first word at every framing and codec the ends send: two sample hosts on the
// shipped loopback group (ports swapped) with only "txAudio" changed. Each 20 ms block of the clip's first
// 120 ms is in the recording where it must sit relative to what follows it (within 5 ms, or earlier by a
// playout gap), in order.
struct FirstWordsRow
{
    const char* name;
    int encoder;
    int framingMs;
};

void PrintTo(const FirstWordsRow& row, std::ostream* os)
{
    *os << row.name;
}

class FirstWords : public ::testing::TestWithParam<FirstWordsRow>
{
};

TEST_P(FirstWords, TheRecordingBeginsWithTheClipsFirstWords)
{
    const FirstWordsRow row = GetParam();
    ScratchDirectory scratch;
    const TestCertificates::Issued& identity = TestCertificates::pki().ecLeaf;
    const std::string cert = scratch.write("engine-cert.pem", identity.certificatePem);
    const std::string key = scratch.write("engine-key.pem", identity.keyPem);
    const std::string policy = scratch.write("policy.json", patientPolicy(cert, key).dump());
    nlohmann::json group = nlohmann::json::parse(readText(besideTestProgram(VOCADE_DEMO_GROUP)));
    group["txAudio"] = {{"encoder", row.encoder}, {"framingMs", row.framingMs}};
    std::string senderGroup;
    std::string recorderGroup;
    ASSERT_TRUE(writeSwappedPair(scratch, group, senderGroup, recorderGroup));
    const std::string recording = scratch.path() + "/heard.wav";

    const std::string recorderOut = scratch.path() + "/recorder.out";
    Host recorder({besideTestProgram(VOCADE_HOST_PATH), "--name", "recorder", "--policy", policy, "--group",
                   recorderGroup, "--record-wav", recording},
                  recorderOut, scratch.path() + "/recorder.err");
    ASSERT_TRUE(patiently([&] { return readText(recorderOut).find("onGroupConnected") != std::string::npos; }))
        << readText(scratch.path() + "/recorder.err");
    Host sender({besideTestProgram(VOCADE_HOST_PATH), "--name", "sender", "--policy", policy, "--group", senderGroup,
                 "--tx-wav", besideTestProgram(VOCADE_DEMO_CLIP)},
                scratch.path() + "/sender.out", scratch.path() + "/sender.err");
    ASSERT_TRUE(sender.exitedWithin(kPatienceMs)) << readText(scratch.path() + "/sender.err");
    EXPECT_TRUE(patiently([&] { return recorder.receivesEnded(); })) << readText(scratch.path() + "/recorder.err");
    recorder.interrupt();
    ASSERT_TRUE(recorder.exitedWithin(kPatienceMs));

    CachedAudioResource clip;
    ASSERT_TRUE(clip.load(besideTestProgram(VOCADE_DEMO_CLIP)));
    ASSERT_TRUE(clip.ensureFormatMatches(16000, 1));
    const std::vector<float> reference(clip.getSamples(), clip.getSamples() + clip.getSampleCount());
    // The recording holds what was heard from its first packet on; half a second of silence ahead of it
    // lets a recording that lacks the clip's start show that.
    std::vector<float> heard(8000, 0.0f);
    const std::vector<float> recorded = heardIn(recording, 16000);
    heard.insert(heard.end(), recorded.begin(), recorded.end());
    ASSERT_GT(recorded.size(), reference.size() / 2) << readText(scratch.path() + "/recorder.err");

    // Where what follows the first 120 ms (up to 600 ms) lies, near where the whole clip does: a later gap
    // in the playout does not move it.
    constexpr size_t kBlock = 320;
    constexpr size_t kHead = 6 * kBlock;
    constexpr long kMaxGap = 8000; // half a second
    const size_t follow = 9600 - kHead;
    const long whole = globalLag(reference, heard);
    long anchor = whole;
    double bestFollow = -2.0;
    for (long lag = std::max(0L, whole - 5000); lag <= whole + 5000; ++lag)
    {
        if (static_cast<size_t>(lag) + 9600 > heard.size())
        {
            break;
        }
        const double c = correlation(reference.data() + kHead, heard.data() + lag + kHead, follow);
        if (c > bestFollow)
        {
            bestFollow = c;
            anchor = lag;
        }
    }
    ASSERT_GE(bestFollow, 0.8) << "the clip after its first 120 ms is not in the recording";
    // Each block lies where what follows puts it, or earlier by a gap the playout made on a loaded machine
    // (a late packet), and after the block before it. Ahead of the clip the recording holds only silence, so a
    // start that was never sent or played cannot be found there.
    long earliest = 0;
    for (size_t block = 0; block < 6; ++block)
    {
        const long expected = anchor + static_cast<long>(block * kBlock);
        double best = -1.0;
        long found = expected;
        for (long at = std::max(earliest, expected - kMaxGap); at <= expected + 80; ++at)
        {
            if (static_cast<size_t>(at) + kBlock > heard.size())
            {
                break;
            }
            const double c = correlation(reference.data() + block * kBlock, heard.data() + at, kBlock);
            if (c > best)
            {
                best = c;
                found = at;
            }
        }
        EXPECT_GE(best, 0.8) << "the clip's block at " << block * 20 << " ms";
        earliest = found + static_cast<long>(kBlock) - 80;
    }
}

INSTANTIATE_TEST_SUITE_P(Framings, FirstWords,
                         ::testing::Values(FirstWordsRow{"G711At20Ms", 1, 20}, FirstWordsRow{"G711At40Ms", 1, 40},
                                           FirstWordsRow{"G711At60Ms", 1, 60}, FirstWordsRow{"PcmAt20Ms", 5, 20},
                                           FirstWordsRow{"PcmAt60Ms", 5, 60}, FirstWordsRow{"PcmAt80Ms", 5, 80}),
                         [](const ::testing::TestParamInfo<FirstWordsRow>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
