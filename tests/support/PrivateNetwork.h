#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

// Multicast and broadcast tests run inside a private network namespace, never in the machine's own.
// The body runs in a forked child (so the namespace dies with it) and reports by exit code.

// Exit code of a child that could not make its namespace.
constexpr int kNoPrivateNetwork = 77;

// Runs body in a forked child inside a network namespace of its own, with lo up and multicast on.
// With hostsText, the child also gets a mount namespace in which that text stands in for /etc/hosts,
// so names resolve from it and never reach a name server. Returns the child's exit code (0 for
// success, the failing step otherwise), or kNoPrivateNetwork when the namespace could not be made.
int runInPrivateNetwork(const std::function<int()>& body, const std::string& hostsText = std::string());

#define RUN_IN_PRIVATE_NETWORK(...)                                                                                    \
    do                                                                                                                 \
    {                                                                                                                  \
        const int childResult = runInPrivateNetwork(__VA_ARGS__);                                                      \
        if (childResult == kNoPrivateNetwork)                                                                          \
        {                                                                                                              \
            GTEST_SKIP() << "cannot create a private network namespace";                                               \
        }                                                                                                              \
        EXPECT_EQ(0, childResult) << "step that failed inside the namespace";                                          \
    } while (false)

// Inside a child: reports the failed step on stderr and gives its number as the result.
#define CHILD_CHECK(step, condition)                                                                                   \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(condition))                                                                                              \
        {                                                                                                              \
            std::fprintf(stderr, "step %d failed: %s\n", step, #condition);                                            \
            return step;                                                                                               \
        }                                                                                                              \
    } while (false)
