/*
 * Runs a callable in a forked child with its own network namespace, and its own /etc/hosts when
 * text for one is given, and returns the child's exit code, or kNoPrivateNetwork when the setup
 * fails.
 */
#include "support/PrivateNetwork.h"

#include <cstdlib>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

int runInPrivateNetwork(const std::function<int()>& body, const std::string& hostsText)
{
    std::string hostsPath;
    if (!hostsText.empty())
    {
        char pathTemplate[] = "/tmp/vocade-hosts-XXXXXX";
        const int fd = ::mkstemp(pathTemplate);
        if (fd < 0)
        {
            return kNoPrivateNetwork;
        }
        const bool written = ::write(fd, hostsText.data(), hostsText.size()) == static_cast<ssize_t>(hostsText.size());
        ::close(fd);
        if (!written)
        {
            ::unlink(pathTemplate);
            return kNoPrivateNetwork;
        }
        hostsPath = pathTemplate;
    }

    // Output still buffered here would be copied by fork and could be printed twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0)
    {
        int rc = kNoPrivateNetwork;
        const int flags = CLONE_NEWNET | (hostsPath.empty() ? 0 : CLONE_NEWNS);
        // The mounts are made private first, because otherwise the bind over /etc/hosts could
        // spread to the parent's namespace.
        if (::unshare(flags) == 0 &&
            (hostsPath.empty() || (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                                   ::mount(hostsPath.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0)) &&
            std::system("ip link set lo up multicast on >/dev/null 2>&1") == 0)
        {
            try
            {
                rc = body();
            }
            catch (...)
            {
                rc = 99;
            }
        }
        // _exit skips stdio flushing along with exit handlers, so the body's output is flushed by
        // hand.
        std::fflush(nullptr);
        ::_exit(rc);
    }
    int status = 0;
    const bool waited = child > 0 && ::waitpid(child, &status, 0) == child;
    if (!hostsPath.empty())
    {
        ::unlink(hostsPath.c_str());
    }
    if (!waited)
    {
        return kNoPrivateNetwork;
    }
    // A child killed by signal 11 gives 128 + 11 = 139, as a shell would report it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
