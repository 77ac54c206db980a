// The sample host as a newcomer meets it: every mistake ends it, soon, with a non-zero status and one
// line that names the problem and the file, option, key or address it concerns; --help succeeds.
#include "SampleHosts.h"
#include "support/Eventually.h"
#include "support/ScratchDirectory.h"
#include "support/TestArtifacts.h"
#include "support/TestCertificates.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace SampleHosts;

// Generous: the host gives up on its own well within 20 s; the rest is for a loaded machine.
constexpr int kEndsWithinMs = 60000;

struct HostSetup
{
    ScratchDirectory scratch;
    std::string cert;
    std::string key;
    std::string group;
    int port = 0;

    HostSetup()
    {
        const TestCertificates::Issued& identity = TestCertificates::pki().ecLeaf;
        cert = scratch.write("engine-cert.pem", identity.certificatePem);
        key = scratch.write("engine-key.pem", identity.keyPem);
        port = reserveLoopbackPort();
        nlohmann::json document = nlohmann::json::parse(readText(besideTestProgram(VOCADE_DEMO_GROUP)));
        document["rx"]["port"] = port;
        document["tx"]["port"] = port;
        group = scratch.write("group.json", document.dump());
    }
    // The shipped group with changes, as a file.
    std::string groupWith(const std::function<void(nlohmann::json&)>& change)
    {
        nlohmann::json document = nlohmann::json::parse(readText(group));
        change(document);
        return scratch.write("changed-group.json", document.dump());
    }
};

struct FailureCase
{
    const char* name;
    // The host's arguments after its path, given the setup.
    std::function<std::vector<std::string>(HostSetup&)> args;
    int exitCode;
    // What the host's line on stderr says, given the setup.
    std::function<std::string(HostSetup&)> says;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostFailures : public ::testing::TestWithParam<FailureCase>
{
};

TEST_P(HostFailures, EndWithAStatusAndALineNamingTheMistake)
{
    const FailureCase& c = GetParam();
    HostSetup setup;
    std::vector<std::string> args{besideTestProgram(VOCADE_HOST_PATH)};
    for (const std::string& arg : c.args(setup))
    {
        args.push_back(arg);
    }
    const std::string err = setup.scratch.path() + "/host.err";
    Host host(args, setup.scratch.path() + "/host.out", err, setup.scratch.path());
    ASSERT_TRUE(host.exitedWithin(kEndsWithinMs)) << readText(err);
    EXPECT_EQ(host.exitCode(), c.exitCode) << readText(err);
    const std::string expected = "vocade-host: " + c.says(setup);
    EXPECT_NE(readText(err).find(expected), std::string::npos) << "expected: " << expected << "\n" << readText(err);
    // Nothing of the mistake went out as an event claiming success.
    EXPECT_TRUE(host.events("onGroupTxStarted").empty());
}

std::vector<std::string> withIdentity(HostSetup& s, std::vector<std::string> more)
{
    std::vector<std::string> args{"--cert", s.cert, "--key", s.key};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostFailures,
    ::testing::Values(
        FailureCase{"UnknownOption", [](HostSetup&) { return std::vector<std::string>{"--bogus"}; }, 2,
                    [](HostSetup&) { return std::string("unknown option '--bogus'"); }},
        FailureCase{"OptionWithoutValue", [](HostSetup&) { return std::vector<std::string>{"--group"}; }, 2,
                    [](HostSetup&) { return std::string("the option '--group' needs a value"); }},
        FailureCase{
            "MissingTransmitFileRelativeToTheCaller",
            [](HostSetup& s) {
                return withIdentity(s, {"--group", s.group, "--tx-wav", "no-such.wav"});
            },
            1, [](HostSetup& s) { return "the transmit file '" + s.scratch.path() + "/no-such.wav' cannot be read"; }},
        FailureCase{
            "TransmitFileOfRandomBytes",
            [](HostSetup& s) {
                std::string noise(4000, '\0');
                for (size_t i = 0; i < noise.size(); ++i)
                {
                    noise[i] = static_cast<char>((i * 7919u + 13u) % 251u);
                }
                return withIdentity(s, {"--group", s.group, "--tx-wav", s.scratch.write("noise.wav", noise)});
            },
            1,
            [](HostSetup& s) { return "the transmit file '" + s.scratch.path() + "/noise.wav' is not a WAVE file"; }},
        FailureCase{
            "GroupWithoutId",
            [](HostSetup& s) {
                return withIdentity(s, {"--group", s.groupWith([](nlohmann::json& g) { g.erase("id"); })});
            },
            1,
            [](HostSetup& s) { return "the group file '" + s.scratch.path() + "/changed-group.json' needs \"id\""; }},
        FailureCase{
            "GroupWithoutType",
            [](HostSetup& s) {
                return withIdentity(s, {"--group", s.groupWith([](nlohmann::json& g) { g.erase("type"); })});
            },
            1,
            [](HostSetup& s) { return "the group file '" + s.scratch.path() + "/changed-group.json' needs \"type\""; }},
        FailureCase{"PasswordNotHex",
                    [](HostSetup& s) {
                        return withIdentity(
                            s, {"--group", s.groupWith([](nlohmann::json& g) { g["cryptoPassword"] = "not a key"; })});
                    },
                    1,
                    [](HostSetup& s) {
                        return "the group file '" + s.scratch.path() +
                               "/changed-group.json' has a \"cryptoPassword\" that is not hexadecimal";
                    }},
        FailureCase{"GroupTheEngineRefuses",
                    [](HostSetup& s) {
                        return withIdentity(
                            s, {"--group", s.groupWith([](nlohmann::json& g) { g["txAudio"]["encoder"] = 999; })});
                    },
                    1,
                    [](HostSetup& s) {
                        return "the engine refused the group in '" + s.scratch.path() +
                               "/changed-group.json': encoder 999 is not supported";
                    }},
        FailureCase{"PolicyNotJson",
                    [](HostSetup& s) {
                        return std::vector<std::string>{"--policy", s.scratch.write("policy.json", "{ not json")};
                    },
                    1,
                    [](HostSetup& s) { return "the policy file '" + s.scratch.path() + "/policy.json' is not JSON"; }},
        FailureCase{"RecordingInAMissingDirectory",
                    [](HostSetup& s) {
                        return withIdentity(s, {"--group", s.group, "--record-wav", "nowhere/heard.wav"});
                    },
                    1,
                    [](HostSetup& s) {
                        return "cannot write the recording '" + s.scratch.path() +
                               "/nowhere/heard.wav': the directory '" + s.scratch.path() + "/nowhere' does not exist";
                    }}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A receiving port that another program holds: the host gives up after a few attempts and names it.
TEST(HostFailuresNetwork, AReceivingPortInUseEndsTheHost)
{
    HostSetup setup;
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(setup.port));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    const std::string err = setup.scratch.path() + "/host.err";
    Host host({besideTestProgram(VOCADE_HOST_PATH), "--cert", setup.cert, "--key", setup.key, "--group", setup.group},
              setup.scratch.path() + "/host.out", err);
    const bool ended = host.exitedWithin(kEndsWithinMs);
    ::close(holder);
    ASSERT_TRUE(ended) << readText(err);
    EXPECT_EQ(host.exitCode(), 1);
    const std::string expected = "vocade-host: cannot open 127.0.0.1:" + std::to_string(setup.port);
    EXPECT_NE(readText(err).find(expected), std::string::npos) << readText(err);
}

TEST(HostFailuresHelp, HelpSucceedsWithTheUsageOnStdout)
{
    ScratchDirectory scratch;
    Host host({besideTestProgram(VOCADE_HOST_PATH), "--help"}, scratch.path() + "/host.out",
              scratch.path() + "/host.err");
    ASSERT_TRUE(host.exitedWithin(kEndsWithinMs));
    EXPECT_EQ(host.exitCode(), 0);
    EXPECT_NE(readText(scratch.path() + "/host.out").find("usage: vocade-host"), std::string::npos);
}

} // namespace
