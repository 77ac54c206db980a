/*
 * Lets outside command-line tools read the event files, so the formats are checked by something
 * other than the code that wrote them. soxi reads the header of a signed wave file, while jq and
 * openssl read a JSON event and verify its signature. Each test is skipped where its tools aren't
 * installed.
 */
#include "TimelineFixture.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

using namespace TimelineTesting;

namespace {

// The shell's "command -v" exits with 0 when it finds the name.
bool haveTool(const char* name)
{
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns what the command prints to standard output. The status is pclose's wait status, not the
// bare exit code, so only zero or non-zero is compared. If popen fails, the caller's status stays
// untouched, which is why callers start from -1.
std::string run(const std::string& command, int* status = nullptr)
{
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r"))
    {
        char chunk[512];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        {
            output.append(chunk, n);
        }
        const int rc = ::pclose(pipe);
        if (status != nullptr)
        {
            *status = rc;
        }
    }
    return output;
}

// Keeps spaces and shell characters literal; the path itself must hold no single quote.
std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

class TimelineEventInteropTest : public TimelineFixture
{
};

TEST_F(TimelineEventInteropTest, SoxiReadsASignedWaveEvent)
{
    if (!haveTool("soxi"))
    {
        GTEST_SKIP() << "soxi is not installed";
    }
    TimelineEvent* event = audioEvent(16000, 16000, 2);
    const std::string path = pathOf(event);
    event->commit();
    drain();
    ASSERT_TRUE(fileExists(path));
    EXPECT_EQ(run("soxi -r " + quoted(path)), "16000\n");
    EXPECT_EQ(run("soxi -c " + quoted(path)), "2\n");
    // The 16000 samples count both channels, which leaves 8000 for each.
    EXPECT_EQ(run("soxi -s " + quoted(path)), "8000\n"); // samples per channel
}

TEST_F(TimelineEventInteropTest, JqAndOpensslReadASignedJsonEvent)
{
    if (!haveTool("jq") || !haveTool("openssl"))
    {
        GTEST_SKIP() << "jq or openssl is not installed";
    }
    TimelineEvent* event = marker();
    const std::string path = pathOf(event);
    event->commit();
    int status = -1;
    EXPECT_EQ(run("jq -r .vocadeEvent.type " + quoted(path), &status), "3\n");
    EXPECT_EQ(status, 0);

    const nlohmann::json file = nlohmann::json::parse(readFile(path));
    // Parsing and dumping again could change bytes, so the signed part is cut from the raw text.
    // The cut stops one byte before the end, at the outer closing brace, so "vocadeEvent" must be
    // the file's last member.
    const std::string text = readFile(path);
    const std::string marker = "\"vocadeEvent\":";
    const size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos);
    // The signed bytes: the "vocadeEvent" value cut from the file as it stands.
    const std::string inner = text.substr(at + marker.size(), text.size() - at - marker.size() - 1);
    const std::string innerPath = scratch.write("inner.json", inner);
    const std::string certPath = scratch.write("cert.pem", file["signature"]["cert"].get<std::string>());
    // openssl dgst verifies with a public key, not a certificate, so the key is extracted first.
    run("openssl x509 -in " + quoted(certPath) + " -pubkey -noout > " + quoted(scratch.path() + "/pub.pem"));
    std::string signature;
    const std::string hex = file["signature"]["sig"];
    // Two hex digits make one byte: "1f" becomes 31.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        signature.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    const std::string sigPath = scratch.write("sig.bin", signature);
    const std::string verify =
        "openssl dgst -sha256 -verify " + quoted(scratch.path() + "/pub.pem") + " -signature " + quoted(sigPath) + " ";
    run(verify + quoted(innerPath), &status);
    EXPECT_EQ(status, 0);
    // The counter-check: the whole file must not verify, because the signature covers the inner
    // object alone.
    run(verify + quoted(path), &status);
    EXPECT_NE(status, 0);
}

} // namespace
