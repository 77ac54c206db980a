// The sample host as a newcomer meets it: every mistake ends it, soon, with a non-zero status and one
// line that names the problem and the file, option, key or address it concerns; --help succeeds. What it
// cannot mend (datagrams it cannot read, nothing heard) it says in a line and goes on; the demo script
// that runs it passes its status on and leaves no key behind.
#include "JsonFile.h"
#include "SampleHosts.h"
#include "config/Document.h"
#include "support/Patience.h"
#include "support/ScratchDirectory.h"
#include "support/TestArtifacts.h"
#include "support/TestCertificates.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace SampleHosts;

// Generous: the host gives up on its own well within 20 s; the rest is for a loaded machine.
constexpr int kEndsWithinMs = 60000;

// The host refuses a document its engine would not read whole, and nothing shallower.
static_assert(JsonFile::kMaxDepth == ConfigurationObjects::Detail::maxKeptValueDepth);

// JSON text of arrays nested levels deep, as a hostile document holds it: such a value cannot be built
// and written out here, for the same reason the host must refuse it.
std::string nestedArrays(size_t levels)
{
    return std::string(levels, '[') + std::string(levels, ']');
}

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
    // A policy of the host's own (its default one with the patient watchdog), with this setup's certificate,
    // with changes, as a file.
    std::string policyWith(const std::function<void(nlohmann::json&)>& change, const std::string& file = "policy.json")
    {
        nlohmann::json document = patientPolicy(cert, key);
        document["dataDirectory"] = scratch.path() + "/policy-data";
        change(document);
        return scratch.write(file, document.dump());
    }
    // A host of this setup, started in its scratch directory, its engine's files apart from other hosts'.
    std::unique_ptr<Host> start(const std::string& name, std::vector<std::string> args)
    {
        const std::string policy =
            policyWith([&](nlohmann::json& p) { p["dataDirectory"] = scratch.path() + "/" + name + "-data"; },
                       name + "-policy.json");
        std::vector<std::string> all{besideTestProgram(VOCADE_HOST_PATH), "--name", name, "--policy", policy};
        all.insert(all.end(), args.begin(), args.end());
        return std::make_unique<Host>(all, scratch.path() + "/" + name + ".out", scratch.path() + "/" + name + ".err",
                                      scratch.path());
    }
};

bool connected(const Host& host)
{
    return !host.events("onGroupConnected").empty();
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    {
        ++count;
    }
    return count;
}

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
                        return std::vector<std::string>{
                            "--policy", s.policyWith([](nlohmann::json&) {}), "--group",
                            s.groupWith([](nlohmann::json& g) { g["txAudio"]["encoder"] = 999; })};
                    },
                    1,
                    [](HostSetup& s) {
                        return "the engine refused the group in '" + s.scratch.path() +
                               "/changed-group.json': encoder 999 is not supported";
                    }},
        FailureCase{"InterfaceThatDoesNotExist",
                    [](HostSetup& s) {
                        return withIdentity(
                            s, {"--group", s.groupWith([](nlohmann::json& g) { g["interfaceName"] = "nosuchnic9"; })});
                    },
                    1,
                    [](HostSetup& s) {
                        return "the interface 'nosuchnic9' named in '" + s.scratch.path() +
                               "/changed-group.json' (\"interfaceName\") does not exist on this machine";
                    }},
        FailureCase{"PolicyInterfaceThatDoesNotExist",
                    [](HostSetup& s) {
                        return std::vector<std::string>{
                            "--policy",
                            s.policyWith([](nlohmann::json& p) { p["networking"]["defaultNic"] = "nosuchnic9"; }),
                            "--group", s.groupWith([](nlohmann::json& g) { g.erase("interfaceName"); })};
                    },
                    1,
                    [](HostSetup& s) {
                        return "the interface 'nosuchnic9' named in the policy '" + s.scratch.path() +
                               "/policy.json' (\"networking\" \"defaultNic\") does not exist on this machine";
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
                    }},
        FailureCase{
            "GroupWithoutTxUsedToSend",
            [](HostSetup& s) {
                return withIdentity(s, {"--group", s.groupWith([](nlohmann::json& g) { g.erase("tx"); }), "--tx-wav",
                                        besideTestProgram(VOCADE_DEMO_CLIP)});
            },
            1,
            [](HostSetup& s) { return "the group file '" + s.scratch.path() + "/changed-group.json' needs \"tx\""; }},
        FailureCase{
            "GroupWithoutRx",
            [](HostSetup& s) {
                return withIdentity(s, {"--group", s.groupWith([](nlohmann::json& g) { g.erase("rx"); })});
            },
            1,
            [](HostSetup& s) { return "the group file '" + s.scratch.path() + "/changed-group.json' needs \"rx\""; }},
        FailureCase{"ReceivingAddressThatIsAName",
                    [](HostSetup& s) {
                        return withIdentity(
                            s, {"--group", s.groupWith([](nlohmann::json& g) { g["rx"]["address"] = "localhost"; })});
                    },
                    1,
                    [](HostSetup& s) {
                        return "the group file '" + s.scratch.path() +
                               "/changed-group.json' needs \"rx\".\"address\", an IPv4 or IPv6 address";
                    }},
        FailureCase{"IdentityNestedTooDeep",
                    [](HostSetup& s) {
                        return withIdentity(
                            s, {"--identity",
                                s.scratch.write("identity.json",
                                                "{\"displayName\": \"Deep\", \"extra\": " + nestedArrays(100000) + "}"),
                                "--group", s.group});
                    },
                    1,
                    [](HostSetup& s) {
                        return "the identity file '" + s.scratch.path() +
                               "/identity.json' nests arrays and objects deeper than 256 levels";
                    }},
        FailureCase{"GroupMemberNestedTooDeep",
                    [](HostSetup& s) {
                        std::string text = readText(s.group);
                        text.insert(text.rfind('}'), ", \"extra\": [{\"deeper\": " + nestedArrays(100000) + "}]");
                        return withIdentity(s, {"--group", s.scratch.write("deep-group.json", text)});
                    },
                    1,
                    [](HostSetup& s) {
                        return "the group file '" + s.scratch.path() +
                               "/deep-group.json' nests arrays and objects deeper than 256 levels";
                    }}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A document that is not JSON: the line names the file, the line and column and what is wrong there, and
// quotes none of the text, whose parser's message would repeat what it last read (a password, a key).
struct SecretCase
{
    const char* name;
    const char* option;
    const char* file;
    const char* text;
    const char* says; // after "the FILE file 'PATH' is not JSON: "
    std::vector<const char*> secrets;
};

void PrintTo(const SecretCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostSecrets : public ::testing::TestWithParam<SecretCase>
{
};

TEST_P(HostSecrets, AJsonErrorNamesItsPlaceAndQuotesNothing)
{
    const SecretCase& c = GetParam();
    HostSetup setup;
    const std::string path = setup.scratch.write(std::string(c.file) + ".json", c.text);
    std::vector<std::string> args{besideTestProgram(VOCADE_HOST_PATH), c.option, path};
    if (std::string(c.option) != "--policy")
    {
        args.insert(args.end(), {"--cert", setup.cert, "--key", setup.key});
    }
    const std::string out = setup.scratch.path() + "/host.out";
    const std::string err = setup.scratch.path() + "/host.err";
    Host host(args, out, err, setup.scratch.path());
    ASSERT_TRUE(host.exitedWithin(kEndsWithinMs)) << readText(err);
    EXPECT_EQ(host.exitCode(), 1) << readText(err);
    const std::string expected =
        "vocade-host: the " + std::string(c.file) + " file '" + path + "' is not JSON: " + c.says;
    EXPECT_NE(readText(err).find(expected), std::string::npos) << "expected: " << expected << "\n" << readText(err);
    for (const char* secret : c.secrets)
    {
        EXPECT_EQ(readText(err).find(secret), std::string::npos) << secret << " in\n" << readText(err);
        EXPECT_EQ(readText(out).find(secret), std::string::npos) << secret << " in\n" << readText(out);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostSecrets,
    ::testing::Values(
        SecretCase{"PasswordWithARawLineBreak",
                   "--group",
                   "group",
                   "{\n"
                   "    \"id\": \"{5b6c2e1a-7d3f-4c8e-9a10-3f2b1c0d4e5f}\",\n"
                   "    \"type\": 1,\n"
                   "    \"cryptoPassword\": \"6d1c3a8f0e5b47d2\n9a3c81f6e4b07d5a\"\n"
                   "}\n",
                   "line 4, column 40: invalid string: control character U+000A (LF) must be escaped",
                   {"6d1c3a8f0e5b47d2", "9a3c81f6e4b07d5a"}},
        SecretCase{
            "PolicyKeyWithABadEscape",
            "--policy",
            "policy",
            "{\n"
            "    \"networking\": { \"defaultNic\": \"lo\" },\n"
            "    \"security\": { \"certificate\": { \"certificate\": \"@file:///nowhere/cert.pem\",\n"
            "        \"key\": \"-----BEGIN PRIVATE KEY-----\\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\\q3Xk\\n"
            "-----END PRIVATE KEY-----\" } }\n"
            "}\n",
            "line 4, column 95: invalid string: forbidden character after backslash",
            {"MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg", "BEGIN PRIVATE KEY"}}),
    [](const ::testing::TestParamInfo<SecretCase>& info) { return std::string(info.param.name); });

// A policy the engine refuses (-4): the line names where the engine's certificate and key were to come
// from, after the engine's own reason, which reaches the host before it shuts down.
struct RefusedIdentityCase
{
    const char* name;
    std::function<void(nlohmann::json&, HostSetup&)> change;
    std::function<std::string(HostSetup&)> names;
};

void PrintTo(const RefusedIdentityCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostRefusedIdentity : public ::testing::TestWithParam<RefusedIdentityCase>
{
};

TEST_P(HostRefusedIdentity, TheLineNamesTheCertificateAndKey)
{
    const RefusedIdentityCase& c = GetParam();
    HostSetup setup;
    const std::string policy = setup.policyWith([&](nlohmann::json& p) { c.change(p, setup); });
    const std::string err = setup.scratch.path() + "/host.err";
    Host host({besideTestProgram(VOCADE_HOST_PATH), "--policy", policy}, setup.scratch.path() + "/host.out", err,
              setup.scratch.path());
    ASSERT_TRUE(host.exitedWithin(kEndsWithinMs)) << readText(err);
    EXPECT_EQ(host.exitCode(), 1) << readText(err);
    const std::string errors = readText(err);
    const std::string start =
        "vocade-host: the engine refused to initialize with the policy '" + policy + "': general failure (-4): ";
    const size_t at = errors.find(start);
    ASSERT_NE(at, std::string::npos) << errors;
    const std::string line = errors.substr(at, errors.find('\n', at) - at);
    const std::string end =
        "; the engine's certificate: " + c.names(setup) + " (\"security\" \"certificate\" \"certificate\" and \"key\")";
    ASSERT_GT(line.size(), start.size() + end.size()) << line;
    EXPECT_EQ(line.substr(line.size() - end.size()), end) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostRefusedIdentity,
    ::testing::Values(
        RefusedIdentityCase{"NoneGiven", [](nlohmann::json& p, HostSetup&) { p.erase("security"); },
                            [](HostSetup&) { return std::string("none, its key: none"); }},
        RefusedIdentityCase{"NoKey", [](nlohmann::json& p, HostSetup&) { p["security"]["certificate"].erase("key"); },
                            [](HostSetup& s) { return "'" + s.cert + "', its key: none"; }},
        RefusedIdentityCase{"NoCertificateKeyAsText",
                            [](nlohmann::json& p, HostSetup& s) {
                                p["security"]["certificate"].erase("certificate");
                                p["security"]["certificate"]["key"] = readText(s.key);
                            },
                            [](HostSetup&) { return std::string("none, its key: PEM text in the policy"); }}),
    [](const ::testing::TestParamInfo<RefusedIdentityCase>& info) { return std::string(info.param.name); });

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
    Host host({besideTestProgram(VOCADE_HOST_PATH), "--policy", setup.policyWith([](nlohmann::json&) {}), "--group",
               setup.group},
              setup.scratch.path() + "/host.out", err);
    const bool ended = host.exitedWithin(kEndsWithinMs);
    ::close(holder);
    ASSERT_TRUE(ended) << readText(err);
    EXPECT_EQ(host.exitCode(), 1);
    const std::string expected = "vocade-host: cannot open 127.0.0.1:" + std::to_string(setup.port);
    EXPECT_NE(readText(err).find(expected), std::string::npos) << readText(err);
}

// Two hosts receiving on one unicast port would each get only some of its datagrams, without a word (the
// engine's receiving socket allows the port's reuse): the second one ends before it creates its group.
// The engine binds the interface's own address whatever the file says, so a second file that names
// another loopback address still meets the first host there.
class HostSecondListener : public ::testing::TestWithParam<const char*>
{
};

TEST_P(HostSecondListener, ASecondHostOnTheSameUnicastPortEndsTheHost)
{
    HostSetup setup;
    const std::unique_ptr<Host> first = setup.start("first", {"--group", setup.group});
    ASSERT_TRUE(patiently([&] { return connected(*first); })) << first->errors();
    const std::string address = GetParam();
    const std::string secondGroup = address == "127.0.0.1"
                                        ? setup.group
                                        : setup.groupWith([&](nlohmann::json& g) { g["rx"]["address"] = address; });
    const std::unique_ptr<Host> second = setup.start("second", {"--group", secondGroup});
    ASSERT_TRUE(second->exitedWithin(kEndsWithinMs)) << second->errors();
    EXPECT_EQ(second->exitCode(), 1);
    const std::string port = std::to_string(setup.port);
    const std::string expected = "vocade-host: cannot open " + address + ":" + port +
                                 ", the receiving address of the group in '" + secondGroup +
                                 "': another program already receives on port " + port;
    EXPECT_NE(second->errors().find(expected), std::string::npos) << second->errors();
    EXPECT_TRUE(second->events("onGroupCreated").empty());

    first->interrupt();
    ASSERT_TRUE(first->exitedWithin(kEndsWithinMs));
    EXPECT_EQ(first->exitCode(), 0) << first->errors();
}

INSTANTIATE_TEST_SUITE_P(FileSays, HostSecondListener, ::testing::Values("127.0.0.1", "127.0.0.2"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(std::string(info.param) == "127.0.0.1" ? "TheSameAddress"
                                                                                       : "AnotherLoopbackAddress");
                         });

// Two hosts started at the same moment on one port: they cannot both pass the check before either has
// opened the port. One connects; the other ends with the line naming the port.
TEST(HostFailuresNetwork, OfTwoHostsStartedTogetherOnOnePortOneEnds)
{
    HostSetup setup;
    const std::unique_ptr<Host> hosts[] = {setup.start("one", {"--group", setup.group}),
                                           setup.start("two", {"--group", setup.group})};
    ASSERT_TRUE(patiently([&] { return hosts[0]->exitedWithin(0) || hosts[1]->exitedWithin(0); }))
        << hosts[0]->errors() << hosts[1]->errors();
    const size_t ended = hosts[0]->exitedWithin(0) ? 0 : 1;
    const Host& survivor = *hosts[1 - ended];
    EXPECT_EQ(hosts[ended]->exitCode(), 1) << hosts[ended]->errors();
    const std::string port = std::to_string(setup.port);
    EXPECT_NE(hosts[ended]->errors().find("vocade-host: cannot open 127.0.0.1:" + port +
                                          ", the receiving address of the group in '" + setup.group +
                                          "': another program already receives on port " + port),
              std::string::npos)
        << hosts[ended]->errors();
    EXPECT_TRUE(hosts[ended]->events("onGroupCreated").empty());
    ASSERT_TRUE(patiently([&] { return connected(survivor); })) << survivor.errors();
    hosts[1 - ended]->interrupt();
    ASSERT_TRUE(hosts[1 - ended]->exitedWithin(kEndsWithinMs));
    EXPECT_EQ(hosts[1 - ended]->exitCode(), 0) << survivor.errors();
}

// Datagrams that arrive but that the group cannot read: the listener says once that the password is the
// likely cause, with the health report's counts, and goes on. The rows are those in which every datagram
// the listener gets fails to decrypt or, decrypted under the wrong key into noise, to read as RTP (a
// listener without a password would take a random first byte for RTP now and then).
struct UnreadableCase
{
    const char* name;
    const char* listenerPassword;
    const char* senderPassword; // empty: none
};

void PrintTo(const UnreadableCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostUnreadableTraffic : public ::testing::TestWithParam<UnreadableCase>
{
};

TEST_P(HostUnreadableTraffic, NamesThePasswordOnce)
{
    const UnreadableCase& c = GetParam();
    HostSetup setup;
    const int senderPort = reserveLoopbackPort();
    ASSERT_GT(senderPort, 0);
    nlohmann::json group = nlohmann::json::parse(readText(setup.group));
    group["rx"]["port"] = setup.port;
    group["tx"]["port"] = senderPort;
    group["cryptoPassword"] = c.listenerPassword;
    const std::string listenerGroup = setup.scratch.write("listener-group.json", group.dump());
    group["rx"]["port"] = senderPort;
    group["tx"]["port"] = setup.port;
    group["cryptoPassword"] = c.senderPassword;
    const std::string senderGroup = setup.scratch.write("sender-group.json", group.dump());

    const std::unique_ptr<Host> listener = setup.start("listener", {"--group", listenerGroup});
    ASSERT_TRUE(patiently([&] { return connected(*listener); })) << listener->errors();
    const std::unique_ptr<Host> sender =
        setup.start("sender", {"--group", senderGroup, "--tx-wav", besideTestProgram(VOCADE_DEMO_CLIP)});
    const std::string said = "vocade-host: the group in '" + listenerGroup + "' receives datagrams it cannot read";
    ASSERT_TRUE(patiently([&] { return listener->errors().find(said) != std::string::npos; })) << listener->errors();
    sender->interrupt();
    listener->interrupt();
    ASSERT_TRUE(sender->exitedWithin(kEndsWithinMs));
    ASSERT_TRUE(listener->exitedWithin(kEndsWithinMs));

    const std::string errors = listener->errors();
    EXPECT_EQ(occurrences(errors, said), 1u) << errors;
    const size_t at = errors.find(said);
    const std::string line = errors.substr(at, errors.find('\n', at) - at);
    std::smatch counts;
    ASSERT_TRUE(std::regex_search(line, counts,
                                  std::regex("health report: ([0-9]+) that do not decrypt, ([0-9]+) that are not RTP")))
        << line;
    EXPECT_GT(std::stoull(counts[1]) + std::stoull(counts[2]), 0u) << line;
    EXPECT_NE(line.find("most likely its \"cryptoPassword\" differs"), std::string::npos) << line;
    EXPECT_EQ(listener->exitCode(), 0) << errors;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostUnreadableTraffic,
    ::testing::Values(
        UnreadableCase{"DifferentPasswords", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
                       "6d1c3a8f0e5b47d29a3c81f6e4b07d5a2c9e8f1b3d6a4c7e0f2b5d8a1c3e6f90"},
        UnreadableCase{"SenderWithoutOne", "6d1c3a8f0e5b47d29a3c81f6e4b07d5a2c9e8f1b3d6a4c7e0f2b5d8a1c3e6f90", ""}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return std::string(info.param.name); });

// A run that heard nothing leaves the last recording as it was, and says so.
TEST(HostFailuresRecording, NothingHeardKeepsTheLastRecording)
{
    HostSetup setup;
    const std::string recording = setup.scratch.write("heard.wav", "the last good recording");
    const std::unique_ptr<Host> host = setup.start("recorder", {"--group", setup.group, "--record-wav", recording});
    ASSERT_TRUE(patiently([&] { return connected(*host); })) << host->errors();
    host->interrupt();
    ASSERT_TRUE(host->exitedWithin(kEndsWithinMs));
    EXPECT_EQ(host->exitCode(), 0) << host->errors();
    EXPECT_EQ(readText(recording), "the last good recording");
    EXPECT_NE(host->errors().find("vocade-host: heard nothing: the recording '" + recording + "' was not written"),
              std::string::npos)
        << host->errors();
    for (const auto& entry : std::filesystem::directory_iterator(setup.scratch.path()))
    {
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
    }
}

// scripts/demo.sh with arguments runs one host, as its child: the host's status is the script's, Ctrl-C
// reaches the host, or TERM where a script started it in the background (Ctrl-C ignored, as by every
// background job), a policy of the user's own is passed on alone, and the throwaway key is gone at the end.
struct ScriptCase
{
    const char* name;
    std::function<std::vector<std::string>(HostSetup&)> args;
    int signal;      // sent once the group is connected; 0: none
    bool background; // started with Ctrl-C ignored
    int exitCode;
    const char* says; // empty: no line
};

void PrintTo(const ScriptCase& c, std::ostream* os)
{
    *os << c.name;
}

class DemoScript : public ::testing::TestWithParam<ScriptCase>
{
};

// The command line that runs scripts/demo.sh with args (with Ctrl-C ignored, as a script's background job).
std::vector<std::string> demoScript(const std::vector<std::string>& args, bool background)
{
    std::vector<std::string> all;
    if (background)
    {
        all = {"/bin/sh", "-c", "trap '' INT; exec \"$@\"", "sh"};
    }
    all.insert(all.end(), {"/usr/bin/env", std::string("VOCADE_DEMO_HOST=") + besideTestProgram(VOCADE_HOST_PATH),
                           "bash", besideTestProgram(VOCADE_DEMO_SCRIPT)});
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

TEST_P(DemoScript, RunsOneHostAndLeavesNoKeyBehind)
{
    const ScriptCase& c = GetParam();
    HostSetup setup;
    // The script's temporary directory goes where its output goes.
    const std::string temporary = setup.scratch.path() + "/tmp";
    ASSERT_TRUE(std::filesystem::create_directory(temporary));
    Host script(demoScript(c.args(setup), c.background), temporary + "/demo.out", temporary + "/demo.err",
                setup.scratch.path());
    // A test that stops early still ends the script's host: the script passes TERM on to it.
    const std::unique_ptr<Host, void (*)(Host*)> ender(&script, [](Host* running) {
        if (!running->exitedWithin(0))
        {
            running->signal(SIGTERM);
            running->exitedWithin(kEndsWithinMs);
        }
    });
    if (c.signal != 0)
    {
        ASSERT_TRUE(patiently([&] { return connected(script); })) << script.errors();
        script.signal(c.signal);
    }
    ASSERT_TRUE(script.exitedWithin(kEndsWithinMs)) << script.errors();
    EXPECT_EQ(script.exitCode(), c.exitCode) << script.errors();
    if (c.signal != 0)
    {
        // The host stopped its engine and heard so before it shut down.
        EXPECT_EQ(script.events("onEngineStopped").size(), 1u) << script.errors();
    }
    if (*c.says != '\0')
    {
        EXPECT_NE(script.errors().find(std::string("vocade-host: ") + c.says), std::string::npos) << script.errors();
    }
    else
    {
        EXPECT_EQ(script.errors().find("vocade-host: "), std::string::npos) << script.errors();
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temporary))
    {
        EXPECT_NE(entry.path().filename(), "engine-key.pem") << entry.path();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DemoScript,
    ::testing::Values(
        ScriptCase{
            "APolicyOfTheUsersOwn",
            [](HostSetup& s) {
                return std::vector<std::string>{"--policy", s.policyWith([](nlohmann::json&) {}), "--group", s.group};
            },
            SIGINT, false, 0, ""},
        ScriptCase{"TheHostsFailure",
                   [](HostSetup&) {
                       return std::vector<std::string>{"--group", "no-such-group.json"};
                   },
                   0, false, 1, "cannot read the group file"},
        ScriptCase{"AWrongCommandLine", [](HostSetup&) { return std::vector<std::string>{"--bogus"}; }, 0, false, 2,
                   "unknown option '--bogus'"},
        ScriptCase{"TermInTheBackground",
                   [](HostSetup& s) {
                       return std::vector<std::string>{"--group", s.group};
                   },
                   SIGTERM, true, 0, ""}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

// A script killed outright cannot pass a signal on: its host notices by itself, stops its engine and
// frees its port.
TEST(DemoScriptKilled, ItsHostEndsToo)
{
    HostSetup setup;
    const std::string temporary = setup.scratch.path() + "/tmp";
    ASSERT_TRUE(std::filesystem::create_directory(temporary));
    Host script(demoScript({"--group", setup.group}, false), temporary + "/demo.out", temporary + "/demo.err",
                setup.scratch.path());
    ASSERT_TRUE(patiently([&] { return connected(script); })) << script.errors();
    script.signal(SIGKILL);
    ASSERT_TRUE(script.exitedWithin(kEndsWithinMs));
    // The host's output still goes where the script's went.
    EXPECT_TRUE(patiently([&] { return !script.events("onEngineStopped").empty(); })) << script.errors();
    EXPECT_TRUE(patiently([&] {
        const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(setup.port));
        const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(probe);
        return bound;
    })) << "port "
        << setup.port << " is still taken";
    // Should it run on, orphaned, it goes now: its process id leads each of its log lines ("[PID/").
    const std::string errors = script.errors();
    const size_t at = errors.find(" [");
    const pid_t orphan = at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(errors.c_str() + at + 2));
    if (orphan > 0 && readText("/proc/" + std::to_string(orphan) + "/cmdline").find(setup.group) != std::string::npos)
    {
        ::kill(orphan, SIGKILL);
    }
}

// Events still queued when vocadeShutdown runs are lost: the host waits for the engine's stopped event
// first. Its output blocks here (a full pipe) while it stops, so that every event of the stop is still
// queued when it comes to shut down; then the pipe is read again.
TEST(HostStop, TheStoppedEventComesOutBeforeTheHostShutsDown)
{
    HostSetup setup;
    const std::string fifo = setup.scratch.path() + "/host.out";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    std::string out;
    const auto readAll = [&] {
        char chunk[4096];
        for (ssize_t n; (n = ::read(reader, chunk, sizeof(chunk))) > 0;)
        {
            out.append(chunk, static_cast<size_t>(n));
        }
    };
    const std::string err = setup.scratch.path() + "/host.err";
    Host host({besideTestProgram(VOCADE_HOST_PATH), "--policy",
               setup.policyWith([&](nlohmann::json& p) { p["dataDirectory"] = setup.scratch.path() + "/data"; }),
               "--group", setup.group},
              fifo, err, setup.scratch.path());
    ASSERT_TRUE(patiently([&] {
        readAll();
        return out.find("\"onGroupConnected\"") != std::string::npos;
    })) << readText(err);
    // Blank lines until the pipe is full: the host's next line waits for the test.
    while (::write(filler, "\n", 1) == 1)
    {}
    host.interrupt();
    // Time for a host that does not wait to reach its shutdown and discard what is queued.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ::close(filler);
    ASSERT_TRUE(patiently([&] {
        readAll();
        return host.exitedWithin(0);
    })) << readText(err);
    readAll();
    ::close(reader);
    EXPECT_EQ(host.exitCode(), 0) << readText(err);
    EXPECT_NE(out.find("\"onEngineStopped\""), std::string::npos) << out << readText(err);
    // Log lines of the stop that came after the event were kept too.
    EXPECT_NE(readText(err).find("run state transitioning from rsStopping to rsStopped"), std::string::npos)
        << readText(err);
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
