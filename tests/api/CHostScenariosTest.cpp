// The C host scenarios (host/CHostScenarios.c), each in a process of its own: a crash, a hang or an exit()
// made on one of the library's threads is judged from outside by the exit status.
#include "support/ChildEnvironment.h"
#include "support/PrivateNetwork.h"
#include "support/ScratchDirectory.h"
#include "support/TestArtifacts.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr int kHung = 1000;

// Runs one scenario and answers its exit status; a signal answers 128 + its number, a run that does not
// end within the (generous) bound is killed and answers kHung.
int runScenario(const char* scenario)
{
    char* const argv[] = {const_cast<char*>(besideTestProgram(VOCADE_C_HOST_SCENARIOS)), const_cast<char*>(scenario),
                          nullptr};
    // The engine's files (its data directory) stay in this scenario's own directory.
    const ScratchDirectory scratch;
    const ChildEnvironment environment(scratch.path());
    pid_t pid = 0;
    if (posix_spawn(&pid, besideTestProgram(VOCADE_C_HOST_SCENARIOS), nullptr, nullptr, argv, environment.get()) != 0)
    {
        return -1;
    }
    // Inside the test runner's own limit (300 s), so a hung scenario is killed here and reported.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    int status = 0;
    for (;;)
    {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
        {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline)
        {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return kHung;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status))
    {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// One scenario per test, so that each has the whole of a test's time on a slow machine.
class CHostScenarioRows : public ::testing::TestWithParam<const char*>
{
};

TEST_P(CHostScenarioRows, EndsWithStatusZero)
{
    EXPECT_EQ(runScenario(GetParam()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, CHostScenarioRows,
    ::testing::Values("absurd-sizes",                   // sizes far beyond the bounds: -1, nothing allocated, no crash
                      "exit-in-timer-callback",         // exit(0) from the host timer callback on the engine's thread
                      "exit-in-event-callback",         // exit(0) from an event callback on the notification queue
                      "exit-in-network-device-control", // exit(0) from a network device's receive, on its reader
                      "timer-across-sessions",          // a timer left registered ends with its session
                      "shutdown-while-calling",         // 26 sessions ended while another thread keeps calling
                      "deep-platform-changes"           // a 200,000-level platform change is refused, not walked
                      ),
    [](const ::testing::TestParamInfo<const char*>& info) {
        std::string name;
        for (const char* c = info.param; *c != 0; ++c)
        {
            if (*c != '-')
            {
                name += *c;
            }
        }
        return name;
    });

bool setLoopbackDown()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
    {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return ok;
}

// Where the only interface is a loopback that is down, initialisation finds no interface to use: -4.
TEST(CHostScenarios, NoViableInterfaceAnswersGeneralFailure)
{
    RUN_IN_PRIVATE_NETWORK([]() -> int {
        CHILD_CHECK(1, setLoopbackDown());
        CHILD_CHECK(2, runScenario("no-viable-interface") == 0);
        return 0;
    });
}

} // namespace
