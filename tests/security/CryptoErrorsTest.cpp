/*
 * Pins how OpenSSL's error queue becomes text and log lines. The tests raise PEM errors on their
 * own thread's queue, then drain it either as a vector of strings, oldest first, or as one logged
 * line for the newest error. Queued errors outlive a test that runs on the same thread, so each
 * test clears the queue before raising its own.
 */
#include "security/CryptoErrors.h"

#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pemerr.h>

#include <string>
#include <thread>
#include <vector>

namespace {

void raiseError(int reason)
{
    ERR_raise(ERR_LIB_PEM, reason);
}

TEST(CryptoErrors, StackIsReadOldestFirstAndEmptied)
{
    ERR_clear_error();
    raiseError(PEM_R_NO_START_LINE);
    raiseError(PEM_R_BAD_END_LINE);
    const std::vector<std::string> texts = Crypto::getOpenSslErrorStack();
    ASSERT_EQ(2u, texts.size());
    EXPECT_NE(std::string::npos, texts[0].find("no start line")) << texts[0];
    EXPECT_NE(std::string::npos, texts[1].find("bad end line")) << texts[1];
    EXPECT_EQ(0u, ERR_peek_error());
    EXPECT_TRUE(Crypto::getOpenSslErrorStack().empty());
}

TEST(CryptoErrors, QueueIsPerThread)
{
    ERR_clear_error();
    raiseError(PEM_R_NO_START_LINE);
    // 99 can't come from an empty queue, so the later check for 0 also proves that the lambda ran.
    size_t seenElsewhere = 99;
    std::thread other([&] { seenElsewhere = Crypto::getOpenSslErrorStack().size(); });
    other.join();
    EXPECT_EQ(0u, seenElsewhere);
    EXPECT_EQ(1u, Crypto::getOpenSslErrorStack().size());
}

TEST(CryptoErrors, ReportsAreLoggedWholeWithTheCryptoTag)
{
    CapturedLog log;
    ERR_clear_error();
    raiseError(PEM_R_NO_START_LINE);
    raiseError(PEM_R_BAD_END_LINE);
    Crypto::reportLastOpenSslError();
    EXPECT_EQ(0u, ERR_peek_error()) << "the queue is left clean";
    Crypto::reportLastOpenSslError(); // nothing waiting: nothing logged

    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
    {
        threads.emplace_back([] {
            for (int j = 0; j < 25; ++j)
            {
                Crypto::processOpenSslError(ERR_PACK(ERR_LIB_PEM, 0, PEM_R_NO_START_LINE));
            }
        });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    const std::vector<CapturingLogger::Line> lines = log.lines();
    // One line from the first report plus 4 threads times 25 calls gives 101. The first report
    // finished before the threads started, so its line is at index 0 whatever order the others
    // arrive in.
    ASSERT_EQ(101u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].message.find("bad end line")) << "the most recent error";
    for (const CapturingLogger::Line& line : lines)
    {
        EXPECT_EQ("Crypto", line.tag);
        EXPECT_EQ(ILogger::lError, line.level);
        // A search starting at position 0 can match there and nowhere else, so a result of 0 means
        // the message begins with this prefix.
        EXPECT_EQ(0u, line.message.rfind("error:", 0)) << line.message;
    }
}

} // namespace
