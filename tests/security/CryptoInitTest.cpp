/*
 * Checks the process-wide crypto state: which certificate look-ups are in force, whether the
 * namespace is initialised, and the FIPS request that may reach OpenSSL once per process. The
 * look-up test runs in the test process and restores the state afterwards. A spent FIPS request
 * can't be taken back, so those tests run their bodies in gtest death-test children, where
 * failures are collected and passed to the parent as an exit code.
 */
#include "security/CryptoInit.h"

#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool lookupA(const std::string& id, std::string& pem)
{
    pem = "A:" + id;
    return true;
}

bool lookupB(const std::string& id, std::string& pem)
{
    pem = "B:" + id;
    return true;
}

// Leaves the namespace initialised as the library's load code would, whatever earlier tests did.
class CryptoInit : public testing::Test
{
protected:
    void TearDown() override
    {
        // The order matters: initialize changes nothing while the namespace is still initialised,
        // so without the deinitialize the look-ups of the finished test would stay in force.
        Crypto::deinitialize();
        Crypto::initialize(nullptr, nullptr);
    }
};

TEST_F(CryptoInit, FirstInitializeWinsUntilDeinitialize)
{
    Crypto::deinitialize();
    EXPECT_FALSE(Crypto::isOk());

    EXPECT_TRUE(Crypto::initialize(lookupA, lookupA));
    EXPECT_TRUE(Crypto::isOk());
    EXPECT_TRUE(Crypto::initialize(lookupB, lookupB)) << "a later call reports the initialised flag";

    std::string pem;
    ASSERT_TRUE(Crypto::lookupCertStoreCertificate("x", pem));
    EXPECT_EQ("A:x", pem) << "a later call changes nothing";

    Crypto::deinitialize();
    EXPECT_FALSE(Crypto::isOk());
    EXPECT_FALSE(Crypto::isFips140Validated());
    ASSERT_TRUE(Crypto::lookupCertStorePrivateKey("y", pem)) << "the look-ups stay stored";
    EXPECT_EQ("A:y", pem);

    // After deinitialize the next initialize replaces both look-ups, the null one included: the
    // private key look-up now fails and must leave the caller's string as it was.
    EXPECT_TRUE(Crypto::initialize(lookupB, nullptr));
    ASSERT_TRUE(Crypto::lookupCertStoreCertificate("x", pem));
    EXPECT_EQ("B:x", pem);
    pem = "untouched";
    EXPECT_FALSE(Crypto::lookupCertStorePrivateKey("x", pem));
    EXPECT_EQ("untouched", pem);
}

// The FIPS request is once per process, so each of these runs in a child process of its own.
// The child prints what went wrong and exits with 1; 0 means every check held.
class Checks
{
public:
    void expect(bool condition, const char* what)
    {
        if (!condition)
        {
            m_failures << what << "\n";
            m_failed = true;
        }
    }
    // std::_Exit ends the process without running static destructors or exit handlers and need not
    // flush streams, so the collected text is flushed first.
    [[noreturn]] void exit()
    {
        std::cerr << m_failures.str() << std::flush;
        std::_Exit(m_failed ? 1 : 0);
    }

private:
    std::ostringstream m_failures;
    bool m_failed = false;
};

const char* const kNoModule = "/nonexistent/vocade-test/fips.so";

// Adds up the fatal lines of the two OpenSSL steps at which these requests can fail. A refusal
// made before the library is reached logs neither, so the sum tells attempts from refusals.
size_t attemptFailures(const CapturingLogger& log)
{
    return log.count("CONF_modules_load failed", ILogger::lFatal) +
           log.count("OSSL_PROVIDER_available failed", ILogger::lFatal);
}

[[noreturn]] void refusalsInChild()
{
    Checks checks;
    CapturedLog log;
    Crypto::deinitialize();
    checks.expect(!Crypto::setFipsEngine(kNoModule, false), "refused before initialize");
    checks.expect(log.lines().empty(), "the refusal before initialize logs nothing");
    Crypto::initialize(nullptr, nullptr);

    // Six paths that must be refused, among them ones with control characters. The last is a slash
    // plus the maximum count of letters, so it is one character over the limit.
    const std::string unsafe[] = {"",
                                  "/tmp/fips.so\nmodule = /tmp/evil.so",
                                  "/tmp/fips.so\r",
                                  "/tmp/\tfips.so",
                                  "/tmp/fips\x7f.so",
                                  "/" + std::string(Crypto::kMaxFipsModulePathLength, 'a')};
    for (const std::string& path : unsafe)
    {
        checks.expect(!Crypto::setFipsEngine(path.c_str(), false), "unsafe path refused");
    }
    checks.expect(!Crypto::setFipsEngine(nullptr, false), "null path refused");
    // Seven is the six paths of the array plus the null one. The earlier refusal, made before
    // initialize, logged nothing and doesn't count.
    checks.expect(log.count("FIPS module path refused", ILogger::lFatal) == 7, "each refusal is logged");
    checks.expect(attemptFailures(log) == 0, "no refused path reached the library");

    // This path is well formed, so the request gets as far as OpenSSL and uses up the one attempt.
    // It must come after the refusals above, to show that they left the attempt unspent.
    checks.expect(!Crypto::setFipsEngine(kNoModule, true), "a missing module fails");
    checks.expect(attemptFailures(log) == 1, "the failed attempt names its step");
    checks.expect(!Crypto::isFips140Validated(), "the flag stays false");

    // Emptying the log lets the later check for no lines speak for the repeated requests alone.
    log.clear();
    checks.expect(!Crypto::setFipsEngine(kNoModule, false), "a second request is refused");
    Crypto::deinitialize();
    Crypto::initialize(nullptr, nullptr);
    checks.expect(!Crypto::setFipsEngine(kNoModule, false), "also after deinitialize");
    checks.expect(log.lines().empty(), "later refusals log nothing");
    checks.expect(!Crypto::isFips140Validated(), "the flag is still false");
    checks.exit();
}

TEST(CryptoFipsDeathTest, RefusalsDoNotSpendTheAttemptAndAFailedAttemptIsFinal)
{
    // In this style gtest runs the test binary again for the child instead of continuing from a
    // plain fork, so the child doesn't inherit an attempt or threads from tests that ran earlier.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(refusalsInChild(), testing::ExitedWithCode(0), "");
}

[[noreturn]] void raceInChild()
{
    Checks checks;
    CapturedLog log;
    Crypto::initialize(nullptr, nullptr);
    std::atomic<bool> go{false};
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
    {
        threads.emplace_back([&] {
            // The threads wait here until all 16 exist. Without the gate the first could finish
            // its request before the last was created, and there would be little racing.
            while (!go.load())
            {
                std::this_thread::yield();
            }
            if (Crypto::setFipsEngine(kNoModule, false))
            {
                ++succeeded;
            }
        });
    }
    go.store(true);
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    checks.expect(succeeded.load() == 0, "no request succeeds without a module");
    // Of 16 requests one reaches the library and logs its single failure; the other 15 return
    // false without a line.
    checks.expect(attemptFailures(log) == 1, "exactly one request reached the library");
    checks.expect(log.lines().size() == 1, "the others were refused silently");
    checks.expect(!Crypto::isFips140Validated(), "the flag stays false");
    checks.exit();
}

TEST(CryptoFipsDeathTest, OfManyRacingRequestsOnlyOneProceeds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(raceInChild(), testing::ExitedWithCode(0), "");
}

// A provider module that is not a FIPS module loads under the name "fips" too; it must not make
// the process look FIPS-validated.
const char* const kLegacyModule = "/usr/lib/x86_64-linux-gnu/ossl-modules/legacy.so";

[[noreturn]] void otherProviderInChild()
{
    Checks checks;
    CapturedLog log;
    Crypto::initialize(nullptr, nullptr);
    checks.expect(!Crypto::setFipsEngine(kLegacyModule, false), "the legacy provider is no FIPS provider");
    // The module loads, so the refusal has to come from looking at what it offers. Checking the
    // message makes sure the request didn't fail earlier for another reason.
    checks.expect(log.contains("offers no FIPS-approved algorithms", ILogger::lFatal), "the reason is logged");
    checks.expect(!Crypto::isFips140Validated(), "the flag stays false");
    checks.exit();
}

TEST(CryptoFipsDeathTest, AnotherProviderModuleIsNotTakenForFips)
{
    // The path follows the Debian multiarch layout for x86-64. GTEST_SKIP returns from the test,
    // so on other layouts no child is started.
    if (access(kLegacyModule, R_OK) != 0)
    {
        GTEST_SKIP() << "no legacy provider module at " << kLegacyModule;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(otherProviderInChild(), testing::ExitedWithCode(0), "");
}

} // namespace
