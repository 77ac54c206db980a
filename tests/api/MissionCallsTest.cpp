/*
 * Checks the calls that generate a mission, a JSON text made from a pass phrase, a group count and
 * a certificate with its key. The certificate comes from the policy, from the process-wide store
 * or from a store file named in the call, and each test proves which one was used by comparing
 * with a mission made directly by MissionGenerator. Equal inputs give equal missions apart from
 * two timing fields, which are removed first. Other tests cover refusal on the timer's thread,
 * secrets kept out of the log, and store calls running beside generation.
 */
#include "vocade/VocadeEngine.h"

#include "ApiTestSupport.h"
#include "api/ApiState.h"
#include "security/CertStore.h"
#include "security/MissionGenerator.h"
#include "support/CapturingLogger.h"
#include "support/Patience.h"
#include "support/ScratchDirectory.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

const char* const kMissionIdentity = R"({"nodeId":"{0a0b0c0d-0000-4000-8000-000000000052}"})";
const char* const kPassPhrase = "correct horse battery staple";
const char* const kStorePassword = "5ec7e75ec7e7";

// A policy the engine accepts on a machine with only loopback, with this certificate and key (none: the
// policy takes the process-wide store's "-enginedefault" element), and a patient watchdog.
std::string policyWith(const std::string& certificate, const std::string& key)
{
    // With an empty certificate the whole "security" part is left out and the key is ignored, so a
    // store must already hold a suitable element when the engine is initialised.
    json policy = {{"networking", {{"defaultNic", "lo"}}},
                   {"database", {{"type", 0}}},
                   {"internals", {{"watchdog", json::parse(kPatientWatchdog)}}}};
    if (!certificate.empty())
    {
        policy["security"] = {{"certificate", {{"certificate", certificate}, {"key", key}}}};
    }
    return policy.dump();
}

// The mission without what differs between equal calls.
json withoutTiming(const std::string& text)
{
    // The text must be JSON: parse() throws on an empty string, so callers check first that a
    // mission came back wherever an empty answer is possible.
    json mission = json::parse(text);
    mission["meta"].erase("created");
    mission["generator"].erase("execMs");
    return mission;
}

// The yardstick for the API calls: it feeds the PEM texts straight to the generator, with no
// policy or store between. A result equal to this one therefore used exactly this certificate and
// key.
json expectedMission(int groups, const char* host, const char* name, const TestCertificates::Issued& pair)
{
    MissionGenerator generator;
    return withoutTiming(
        generator.generateMission(kPassPhrase, groups, host, name, pair.certificatePem.c_str(), pair.keyPem.c_str()));
}

// A line of the key's body, which no log line may hold.
std::string keyBodyLine(const std::string& keyPem)
{
    // Skips the first line, the BEGIN marker, and returns the second without its line break. For
    // "A\nBC\nD" the first break is at 1, so start is 2, the next break is at 4, and the result is
    // "BC".
    const size_t start = keyPem.find('\n') + 1;
    return keyPem.substr(start, keyPem.find('\n', start) - start);
}

// Gives each test a closed process-wide store and a scratch directory of its own. The certificates
// are shared by all tests and are read only through const references.
class MissionCalls : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(LibraryInit());
        // The store belongs to the process, not to the engine, so one left open earlier could
        // supply a certificate that a test means to be absent.
        vocadeCloseCertStore();
    }
    // The timer goes first, so that its callback is not left registered while the engine shuts
    // down. The store needs a call of its own because it can be open without an initialised
    // engine.
    void TearDown() override
    {
        vocadeUnregisterFromHighResolutionTimerNative();
        vocadeShutdown();
        vocadeCloseCertStore();
    }
    std::string file(const char* name) const
    {
        return m_dir.path() + "/" + name;
    }
    // A store file of its own: "l" the leaf with key, "e" the EC leaf with key tagged "x-enginedefault",
    // "bare" a certificate without key, "ref" a reference to "e" inside the file.
    std::string makeStoreFile() const
    {
        const std::string path = file("missions.store");
        CertStore store;
        // EXPECT is used here because the ASSERT macros return without a value, which a function
        // returning a string does not allow.
        EXPECT_TRUE(store.create(path.c_str(), kStorePassword));
        // This element is put in first but is tagged "plain", so a call that names no element has
        // to look at the tags and cannot simply take the first entry.
        EXPECT_TRUE(store.putElementsFromPem("l", m_leaf.certificatePem.c_str(), m_leaf.keyPem.c_str(), "plain"));
        EXPECT_TRUE(store.putElementsFromPem("e", m_ec.certificatePem.c_str(), m_ec.keyPem.c_str(), "x-enginedefault"));
        EXPECT_TRUE(store.putElementsFromPem("bare", m_leaf.certificatePem.c_str(), nullptr, ""));
        // Certificate and key both refer to "e", so a mission made from "ref" must equal one made
        // from the EC leaf.
        EXPECT_TRUE(store.putElementsFromPem("ref", "@certstore://e", "@certstore://e", ""));
        return path;
    }

    ScratchDirectory m_dir;
    const TestCertificates::Issued& m_leaf = TestCertificates::pki().leaf;
    const TestCertificates::Issued& m_ec = TestCertificates::pki().ecLeaf;
};

TEST_F(MissionCalls, NothingBeforeInitialising)
{
    // The answer is an empty string and not a null pointer, which EXPECT_STREQ would tell apart.
    EXPECT_STREQ(vocadeGenerateMission(kPassPhrase, 2, "relay.test", "m"), "");
    EXPECT_STREQ(vocadeGenerateMissionUsingCertStore(kPassPhrase, 2, "relay.test", "m", "", "", ""), "");
}

TEST_F(MissionCalls, FromThePolicysCertificateAndKey)
{
    ASSERT_EQ(vocadeInitialize(policyWith(m_leaf.certificatePem, m_leaf.keyPem).c_str(), kMissionIdentity, ""),
              VOCADE_RESULT_OK);
    // Copied into a std::string at once, so the comparisons below do not depend on what the next
    // call does with the returned text.
    const std::string first = vocadeGenerateMission(kPassPhrase, 3, "relay.test", "Night Watch");
    ASSERT_FALSE(first.empty());
    const std::string second = vocadeGenerateMission(kPassPhrase, 3, "relay.test", "Night Watch");
    EXPECT_EQ(withoutTiming(first), withoutTiming(second));
    EXPECT_EQ(withoutTiming(first), expectedMission(3, "relay.test", "Night Watch", m_leaf));
    // Three groups were asked for, and the mission lists one more.
    EXPECT_EQ(json::parse(first)["groups"].size(), 4u);
    // The same with the store arguments empty or null.
    EXPECT_EQ(withoutTiming(vocadeGenerateMissionUsingCertStore(kPassPhrase, 3, "relay.test", "Night Watch", nullptr,
                                                                nullptr, nullptr)),
              withoutTiming(first));
    // The pass phrase is part of the input: changing nothing else must give another mission.
    EXPECT_NE(withoutTiming(vocadeGenerateMission("another phrase", 3, "relay.test", "Night Watch")),
              withoutTiming(first));
}

TEST_F(MissionCalls, FromAStoreFile)
{
    const std::string store = makeStoreFile();
    ASSERT_EQ(vocadeInitialize(policyWith(m_leaf.certificatePem, m_leaf.keyPem).c_str(), kMissionIdentity, ""),
              VOCADE_RESULT_OK);
    // The process-wide store names another certificate "e": the file's own "e" must be the one used.
    ASSERT_EQ(vocadeCreateCertStore(file("process.store").c_str(), ""), VOCADE_RESULT_OK);
    ASSERT_EQ(vocadeSetCertStoreCertificatePem("e", m_leaf.certificatePem.c_str(), m_leaf.keyPem.c_str(), ""),
              VOCADE_RESULT_OK);

    // The two differ in nothing but certificate and key, so a match with one of them tells which
    // element the call picked.
    const json fromLeaf = expectedMission(1, "", "m", m_leaf);
    const json fromEc = expectedMission(1, "", "m", m_ec);
    // One choice of element and password. The policy holds the leaf, and so does the process-wide
    // "e", so a mission equal to fromEc cannot have come from either.
    struct Case
    {
        const char* element;
        const char* password;
        const json* expected; // null: the empty text and the line
    };
    const std::vector<Case> cases{
        {"l", kStorePassword, &fromLeaf},
        {"", kStorePassword, &fromEc}, // the first "-enginedefault" element
        {nullptr, kStorePassword, &fromEc},
        {"e", kStorePassword, &fromEc},
        {"ref", kStorePassword, &fromEc}, // resolved in the file, not in the process-wide store
        {"bare", kStorePassword, nullptr},
        {"missing", kStorePassword, nullptr},
        {"l", "ffff", nullptr}, // the policy has a certificate, yet nothing falls back to it
    };
    for (const Case& c : cases)
    {
        // A fresh capture for each case, so that an error line from an earlier case cannot satisfy
        // this one.
        CapturedLog log;
        const std::string text =
            vocadeGenerateMissionUsingCertStore(kPassPhrase, 1, "", "m", store.c_str(), c.password, c.element);
        const std::string label = std::string(c.element != nullptr ? c.element : "null") + "/" + c.password;
        if (c.expected != nullptr)
        {
            ASSERT_FALSE(text.empty()) << label;
            EXPECT_EQ(withoutTiming(text), *c.expected) << label;
        }
        else
        {
            EXPECT_EQ(text, "") << label;
            EXPECT_TRUE(log.contains("no certificate and/or key available for mission generation", ILogger::lError))
                << label;
        }
    }
    CapturedLog log;
    EXPECT_STREQ(vocadeGenerateMissionUsingCertStore(kPassPhrase, 1, "", "m", store.c_str(), "ffff", ""), "");
    // A wrong password may come to light in either of two ways, so either line will do.
    EXPECT_TRUE(log.contains("Cannot decrypt certstore") || log.contains("CertStore is corrupted"));
    // A file that does not exist gives the same empty answer as one that cannot be opened.
    EXPECT_STREQ(vocadeGenerateMissionUsingCertStore(kPassPhrase, 1, "", "m", file("missing.store").c_str(), "", ""),
                 "");
}

TEST_F(MissionCalls, PolicyReferencesIntoTheProcessWideStoreGiveTheMissionOfTheirTexts)
{
    ASSERT_EQ(vocadeCreateCertStore(file("process.store").c_str(), ""), VOCADE_RESULT_OK);
    // The element must be in the store before vocadeInitialize, because the policy below names no
    // certificate. The tag here is the bare "-enginedefault", whereas makeStoreFile uses
    // "x-enginedefault"; both are found, so a prefix does no harm.
    ASSERT_EQ(vocadeSetCertStoreCertificatePem("d", m_ec.certificatePem.c_str(), m_ec.keyPem.c_str(), "-enginedefault"),
              VOCADE_RESULT_OK);
    ASSERT_EQ(vocadeInitialize(policyWith("", "").c_str(), kMissionIdentity, ""), VOCADE_RESULT_OK);
    const std::string text = vocadeGenerateMission(kPassPhrase, 2, "relay.test", "Ref");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(withoutTiming(text), expectedMission(2, "relay.test", "Ref", m_ec));
}

TEST_F(MissionCalls, APolicyKeyThatIsEmptyGivesNothing)
{
    // The policy's texts are settled at initialisation; an empty key is refused there, so the store's
    // element without a key stands for it here.
    const std::string store = makeStoreFile();
    ASSERT_EQ(vocadeInitialize(policyWith(m_leaf.certificatePem, m_leaf.keyPem).c_str(), kMissionIdentity, ""),
              VOCADE_RESULT_OK);
    CapturedLog log;
    // The policy has a complete pair, so the empty answer also shows that the missing key is not
    // filled in from there.
    EXPECT_STREQ(vocadeGenerateMissionUsingCertStore(kPassPhrase, 1, "", "m", store.c_str(), kStorePassword, "bare"),
                 "");
    EXPECT_TRUE(log.contains("no certificate and/or key available for mission generation", ILogger::lError));
}

// Counts the ticks, so that the first one alone generates a mission.
std::atomic<int> g_timerMissions{0};
std::mutex g_timerLock;
// Starts with a text that no call returns. The expected result is the empty string, so an empty
// start value could not tell "not run yet" from "refused".
std::string g_timerResult = "unset";

void generateFromTimer(uint32_t, uint64_t)
{
    // fetch_add returns the old value: the first tick sees 0 and goes on, later ticks see 1 or
    // more and leave at once.
    if (g_timerMissions.fetch_add(1) != 0)
    {
        return;
    }
    const std::string text = vocadeGenerateMission(kPassPhrase, 1, "", "m");
    // Taken only after the API call has returned, so the waiting test is never blocked for the
    // length of a generation.
    std::lock_guard<std::mutex> guard(g_timerLock);
    g_timerResult = text;
}

TEST_F(MissionCalls, FromTheHostTimerCallbackAnswersNothing)
{
    ASSERT_EQ(vocadeInitialize(policyWith(m_leaf.certificatePem, m_leaf.keyPem).c_str(), kMissionIdentity, ""),
              VOCADE_RESULT_OK);
    ASSERT_EQ(vocadeStart(), VOCADE_RESULT_OK);
    CapturedLog log;
    ASSERT_EQ(vocadeRegisterForHighResolutionTimerNative(20, generateFromTimer), VOCADE_RESULT_OK);
    ASSERT_TRUE(patiently([] {
        std::lock_guard<std::mutex> guard(g_timerLock);
        return g_timerResult != "unset";
    }));
    // Stops the ticks before the result is checked; the refusal has been recorded by then.
    vocadeUnregisterFromHighResolutionTimerNative();
    {
        std::lock_guard<std::mutex> guard(g_timerLock);
        EXPECT_EQ(g_timerResult, "");
    }
    EXPECT_TRUE(log.contains("vocadeGenerateMission must not be called on the engine's thread", ILogger::lError));
    // The host's own thread still gets its mission.
    EXPECT_FALSE(std::string(vocadeGenerateMission(kPassPhrase, 1, "", "m")).empty());
}

TEST_F(MissionCalls, SecretsNeverReachTheLog)
{
    CapturedLog log;
    // The calls log their arguments at debug level, and those are the lines where a secret could
    // appear.
    log.setMaxLevel(ILogger::lDebug);
    const std::string p12Password = TestCertificates::pki().p12Password;
    const std::string& bundle = TestCertificates::pki().p12;
    const std::string storePath = makeStoreFile();

    ASSERT_EQ(vocadeInitialize(policyWith(m_leaf.certificatePem, m_leaf.keyPem).c_str(), kMissionIdentity, ""),
              VOCADE_RESULT_OK);
    const std::string process = file("process.store");
    ASSERT_EQ(vocadeCreateCertStore(process.c_str(), kStorePassword), VOCADE_RESULT_OK);
    ASSERT_EQ(vocadeSetCertStoreCertificatePem("a", m_leaf.certificatePem.c_str(), m_leaf.keyPem.c_str(), ""),
              VOCADE_RESULT_OK);
    ASSERT_EQ(vocadeSetCertStoreCertificateP12("p", reinterpret_cast<const uint8_t*>(bundle.data()), bundle.size(),
                                               p12Password.c_str(), ""),
              VOCADE_RESULT_OK);
    // The failing calls matter as much as the good ones, since an error line might quote the
    // password it was given. Each wrong password is a distinct text, so a hit points to its call.
    EXPECT_EQ(vocadeSetCertStoreCertificateP12("q", reinterpret_cast<const uint8_t*>(bundle.data()), bundle.size(),
                                               "wrong-p12-secret", ""),
              VOCADE_RESULT_GENERAL_FAILURE);
    // Copies "e" from the store file into the open process-wide store under the id "i", which
    // takes the file's password through one more call.
    EXPECT_EQ(vocadeImportCertStoreElementFromCertStore("i", "e", storePath.c_str(), kStorePassword, ""),
              VOCADE_RESULT_OK);
    EXPECT_FALSE(std::string(vocadeQueryCertStoreContents(storePath.c_str(), kStorePassword)).empty());
    EXPECT_STREQ(vocadeQueryCertStoreContents(storePath.c_str(), "0badc0ffee00"), "");
    EXPECT_EQ(vocadeOpenCertStore(process.c_str(), "0badc0ffee00"), VOCADE_RESULT_GENERAL_FAILURE);
    // Opens the store again with its right password after the refused attempt, so that the calls
    // that follow run with it open.
    EXPECT_EQ(vocadeOpenCertStore(process.c_str(), kStorePassword), VOCADE_RESULT_OK);
    EXPECT_FALSE(std::string(vocadeGenerateMission(kPassPhrase, 1, "", "m")).empty());
    EXPECT_FALSE(
        std::string(vocadeGenerateMissionUsingCertStore(kPassPhrase, 1, "", "m", storePath.c_str(), kStorePassword, ""))
            .empty());
    EXPECT_STREQ(vocadeGenerateMissionUsingCertStore(kPassPhrase, 1, "", "m", storePath.c_str(), "0badc0ffee00", ""),
                 "");

    // Proves that the argument lines were captured at all. Without these two checks the search
    // below would also pass on a log that holds nothing of interest.
    ASSERT_TRUE(log.contains("vocadeGenerateMissionUsingCertStore()", ILogger::lDebug));
    ASSERT_TRUE(log.contains("internal_GenerateMissionUsingCertStore()", ILogger::lDebug));
    // The keys are represented by one line of their body, because the markers around it are the
    // same for every key of a kind and would say nothing.
    const std::vector<std::string> secrets{kPassPhrase,
                                           kStorePassword,
                                           "0badc0ffee00",
                                           p12Password,
                                           "wrong-p12-secret",
                                           keyBodyLine(m_leaf.keyPem),
                                           keyBodyLine(m_ec.keyPem)};
    for (const CapturingLogger::Line& line : log.lines())
    {
        for (const std::string& secret : secrets)
        {
            EXPECT_EQ(line.message.find(secret), std::string::npos) << line.tag << ": " << line.message;
        }
    }
}

// Four host threads work the process-wide store while a fifth generates missions whose policy names the
// store's element: every mission and every resolution sees the element whole.
TEST_F(MissionCalls, StoreCallsRaceMissionsSafely)
{
    // The threads only read this file, so its element count stays fixed during the race.
    const std::string other = makeStoreFile();
    ASSERT_EQ(vocadeCreateCertStore(file("process.store").c_str(), ""), VOCADE_RESULT_OK);
    ASSERT_EQ(
        vocadeSetCertStoreCertificatePem("a", m_leaf.certificatePem.c_str(), m_leaf.keyPem.c_str(), "-enginedefault"),
        VOCADE_RESULT_OK);
    ASSERT_EQ(vocadeInitialize(policyWith("", "").c_str(), kMissionIdentity, ""), VOCADE_RESULT_OK);
    // Worked out before the threads start, from the same PEM texts that are stored under "a".
    const json expected = expectedMission(1, "", "race", m_leaf);
    const std::string leafDescriptor = vocadeGetCertificateDescriptorFromPem(m_leaf.certificatePem.c_str());
    ASSERT_FALSE(leafDescriptor.empty());

    constexpr int kRounds = 6;
    std::atomic<int> failures{0};
    // The threads only count their failures; the test compares the total with 0 once all of them
    // have been joined.
    auto check = [&failures](bool ok) {
        if (!ok)
        {
            failures.fetch_add(1);
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
        {
            // Cycles through p0, p1 and p2, so i = 4 gives "p1". The deleting thread uses the same
            // ids, and neither of them touches "a", which is why the others may insist on finding
            // it.
            const std::string id = "p" + std::to_string(i % 3);
            check(vocadeSetCertStoreCertificatePem(id.c_str(), m_ec.certificatePem.c_str(), m_ec.keyPem.c_str(), "") ==
                  VOCADE_RESULT_OK);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
        {
            const std::string id = "p" + std::to_string(i % 3);
            const int result = vocadeDeleteCertStoreCertificate(id.c_str());
            // Both results are right: the element may not have been written yet, or may already
            // have been deleted in an earlier round.
            check(result == VOCADE_RESULT_OK || result == VOCADE_RESULT_GENERAL_FAILURE);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
        {
            // makeStoreFile puts in four elements: "l", "e", "bare" and "ref".
            check(json::parse(vocadeQueryCertStoreContents(other.c_str(), kStorePassword))["certificates"].size() == 4);
            const json own = json::parse(vocadeGetCertStoreDescriptor());
            // "a" was stored first and is not removed, so it must stay at the front whatever
            // happens to the p elements behind it.
            check(!own["certificates"].empty() && own["certificates"][0]["id"] == "a");
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 4 * kRounds; ++i)
        {
            // Resolves the reference through the store on each round and must give the descriptor
            // computed from the PEM text itself.
            check(std::string(vocadeGetCertificateDescriptorFromPem("@certstore://a")) == leafDescriptor);
            check(std::string(vocadeGetCertStoreCertificatePem("a")) == m_leaf.certificatePem);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 3; ++i)
        {
            const std::string text = vocadeGenerateMission(kPassPhrase, 1, "", "race");
            check(!text.empty() && withoutTiming(text) == expected);
        }
    });
    // The lambdas capture locals by reference, so every thread must have ended before the test
    // returns.
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
