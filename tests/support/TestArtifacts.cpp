/*
 * Anchors a relative path at the running program's own folder, read from /proc/self/exe, and
 * caches the joined string so its pointer can be handed out.
 */
#include "support/TestArtifacts.h"

#include <climits>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

std::string programFolder()
{
    char path[PATH_MAX];
    // readlink writes no terminator, so the length it returns bounds the string built below.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
    {
        return ".";
    }
    const std::string program(path, static_cast<size_t>(n));
    const size_t slash = program.rfind('/');
    return slash == std::string::npos ? "." : program.substr(0, slash);
}

} // namespace

const char* besideTestProgram(const char* relative)
{
    static std::mutex lock;
    static std::map<std::string, std::string> paths; // nodes stay put: the answers stay valid
    static const std::string folder = programFolder();
    const std::lock_guard<std::mutex> guard(lock);
    std::string& path = paths[relative];
    if (path.empty())
    {
        path = folder + "/" + relative;
    }
    return path.c_str();
}
