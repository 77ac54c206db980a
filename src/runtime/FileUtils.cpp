/*
 * Works on file names, directories, locked files and shell commands through POSIX calls. Failures
 * come back as an empty string, null, false or a negative value, and the functions that build
 * strings in a try block turn exceptions into the same results. The directory functions build on
 * each other: ensureDirectoryIsAvailable creates levels with makePath and falls back to
 * getUserTempDirectory, which starts from getTempDirectory. getOutputOfSystemCmd runs a command
 * under one deadline that covers both reading its output and waiting for its end. The last two
 * functions turn text into a directory name and back.
 */
#include "runtime/FileUtils.h"

#include "runtime/ILogger.h"
#include "runtime/ProcessUtils.h"
#include "runtime/TextUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>

// Handed to posix_spawn, so a command sees this process's environment.
extern char** environ;

namespace Utils {
namespace {
constexpr const char* kTag = "Utils";
constexpr size_t kMaxDirectoryPath = 1024;
constexpr size_t kMaxEntryName = 256;
// The longest a single wait for command output lasts before the deadline is looked at again.
constexpr uint64_t kMaxPollMs = 1000;

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

struct FileCloser
{
    void operator()(FILE* file) const
    {
        std::fclose(file);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct DirCloser
{
    void operator()(DIR* dir) const
    {
        closedir(dir);
    }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Sole owner of one descriptor, with -1 for none. Copying is off because two owners would close
// the same number twice, and the second close could hit a descriptor opened in between.
class FdGuard
{
public:
    explicit FdGuard(int fd = -1) : m_fd(fd)
    {}
    ~FdGuard()
    {
        reset();
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;

    int get() const
    {
        return m_fd;
    }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
        {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd;
};

// Blocks until the lock is granted unless the operation says otherwise; a signal that interrupts
// the wait only restarts it. Answers 0, or -1 with errno set.
int flockRetrying(int fd, int operation)
{
    int result;
    do
    {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Lists the entries of a directory that pass the filter on their stat information.
template <typename Filter> std::vector<std::string> listDirectory(const char* path, Filter&& filter)
{
    std::vector<std::string> names;
    if (path == nullptr || *path == 0 || std::strlen(path) >= kMaxDirectoryPath)
    {
        return names;
    }
    try
    {
        DirPtr dir(opendir(path));
        if (!dir)
        {
            return names;
        }
        const std::string base(path);
        while (const dirent* entry = readdir(dir.get()))
        {
            const size_t nameLength = std::strlen(entry->d_name);
            // Names that would not fit the path limit are skipped, not cut: the base, one
            // separator and the name must stay below 1024 characters.
            if (nameLength >= kMaxEntryName || base.size() + 1 + nameLength >= kMaxDirectoryPath)
            {
                continue;
            }
            const std::string fullPath = base + "/" + entry->d_name;
            struct stat info = {};
            // stat follows links, so a link to a directory is judged as a directory and a dangling
            // link is skipped.
            if (::stat(fullPath.c_str(), &info) != 0)
            {
                continue;
            }
            if (filter(entry->d_name, info))
            {
                names.emplace_back(entry->d_name);
            }
        }
    }
    catch (...)
    {
        // A list cut short by an exception is never returned; the caller gets an empty one.
        names.clear();
    }
    return names;
}

// Deletes everything inside the open directory, then the directory (name, inside parentFd) itself.
// Works on descriptors only, so no link anywhere below the top is ever followed.
int deleteTreeAt(int parentFd, const char* name)
{
    // Counts attempts, not successes, starting with one for the directory itself. A directory
    // holding two files and one empty subdirectory gives 1 + 2 + 1 = 4, even if some of them could
    // not be removed.
    int attempts = 1;
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
    {
        // On success the stream owns fd and closedir closes it; only when fdopendir fails must fd
        // be closed by hand.
        DirPtr dir(fdopendir(fd));
        if (!dir)
        {
            ::close(fd);
        }
        else
        {
            const int dirFd = dirfd(dir.get());
            while (const dirent* entry = readdir(dir.get()))
            {
                if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                {
                    continue;
                }
                struct stat info = {};
                // The entry is examined without following links, so a link to a directory takes
                // the other branch and only the link is unlinked.
                if (::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
                {
                    attempts += deleteTreeAt(dirFd, entry->d_name);
                }
                else
                {
                    ++attempts;
                    (void)::unlinkat(dirFd, entry->d_name, 0);
                }
            }
        }
    }
    (void)::unlinkat(parentFd, name, AT_REMOVEDIR);
    return attempts;
}

void logWith(ILogger* logger, const char* tag, const char* format, ...) VOCADE_PRINTF_FORMAT(3, 4);

void logWith(ILogger* logger, const char* tag, const char* format, ...)
{
    // A null logger means the process-wide one; if that is not set either, the message is dropped.
    ILogger* target = logger != nullptr ? logger : g_logger.load(std::memory_order_acquire);
    if (target == nullptr)
    {
        return;
    }
    va_list args;
    va_start(args, format);
    target->logv(ILogger::lError, tag, format, args);
    va_end(args);
}

// Kills the command's whole process group and reaps the shell.
void killAndReap(pid_t pid)
{
    (void)::kill(-pid, SIGKILL);
    (void)::kill(pid, SIGKILL);
    int status = 0;
    // Reaping keeps the killed shell from staying behind as a zombie; a wait interrupted by a
    // signal is repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {}
}

// Waits for the shell to end until the deadline; false (and the shell killed and reaped) when it does not.
bool reapBefore(pid_t pid, uint64_t startMs, uint64_t timeoutMs)
{
    while (true)
    {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // An error other than EINTR means there is no such child left to wait for, so it counts as
        // ended too. The exit status is not passed on.
        if (done == pid || (done < 0 && errno != EINTR))
        {
            return true;
        }
        // Measured from the start of the command, not of this wait, so time spent reading output
        // has already used up part of the limit.
        if (getTickMs() - startMs >= timeoutMs)
        {
            killAndReap(pid);
            return false;
        }
        const timespec pause = {0, 2 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}
} // namespace

std::string getFullFileName(const std::string& path)
{
    // Scans back to the last separator: for "a/b.txt" it stops at pos 2 and returns "b.txt". A
    // trailing separator gives an empty name. The loop ends before index 0, so "/etc" comes back
    // whole.
    for (size_t pos = path.size(); pos > 1; --pos)
    {
        if (isSeparator(path[pos - 1]))
        {
            return path.substr(pos);
        }
    }
    return path;
}

std::string getFileBaseName(const std::string& path)
{
    std::string name = getFullFileName(path);
    const size_t dot = name.rfind('.');
    // Only the last dot counts, and not a leading one: "a.tar.gz" becomes "a.tar" and ".profile"
    // stays as it is.
    if (dot != std::string::npos && dot > 0)
    {
        name.erase(dot);
    }
    return name;
}

std::string getFileExtension(const std::string& path)
{
    const std::string name = getFullFileName(path);
    const size_t dot = name.rfind('.');
    // A name with no dot, or with its only dot in front, has no extension; the result carries no
    // dot, so "a.txt" gives "txt".
    if (dot == std::string::npos || dot == 0)
    {
        return std::string();
    }
    return name.substr(dot + 1);
}

std::string getFileParentDirName(const std::string& path)
{
    if (path.find_first_of("/\\") == std::string::npos)
    {
        return std::string();
    }
    const std::vector<std::string> components = tokenize(path, "/\\", true);
    return components.size() < 2 ? std::string() : components[1];
}

std::string getSystemAppStorageDirectory(const char* name)
{
    std::string directory("/etc");
    if (name != nullptr && *name != 0)
    {
        directory.append("/").append(name);
    }
    return directory;
}

std::vector<std::string> getDirectorySubdirectories(const char* path, bool)
{
    return listDirectory(path, [](const char*, const struct stat& info) { return S_ISDIR(info.st_mode); });
}

// extensions is an array ended by a null pointer, its entries written without the dot and compared
// case-sensitively; a null array accepts every regular file.
std::vector<std::string> getDirectoryFiles(const char* path, const char** extensions, bool)
{
    return listDirectory(path, [extensions](const char* name, const struct stat& info) {
        if (!S_ISREG(info.st_mode))
        {
            return false;
        }
        if (extensions == nullptr)
        {
            return true;
        }
        // A leading dot counts here, unlike in getFileExtension: ".profile" has the extension
        // "profile". A name without a dot has the empty extension and matches only an empty entry.
        const char* dot = std::strrchr(name, '.');
        const char* extension = dot != nullptr ? dot + 1 : "";
        for (const char** wanted = extensions; *wanted != nullptr; ++wanted)
        {
            if (std::strcmp(*wanted, extension) == 0)
            {
                return true;
            }
        }
        return false;
    });
}

int recursiveDelete(const char* path)
{
    if (path == nullptr || *path == 0)
    {
        return 0;
    }
    // A trailing separator would make the system resolve a link in the last place, so drop it.
    std::string top;
    try
    {
        top = path;
    }
    catch (...)
    {
        return 0;
    }
    // Stops at one character so that "/" does not turn into an empty path.
    while (top.size() > 1 && top.back() == '/')
    {
        top.pop_back();
    }
    struct stat info = {};
    if (::lstat(top.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
    {
        (void)::unlink(top.c_str()); // the link goes, never what it points to
        return 1;
    }
    return deleteTreeAt(AT_FDCWD, top.c_str());
}

int deleteFile(const char* path)
{
    return path != nullptr ? ::unlink(path) : -1;
}

int deleteDir(const char* path)
{
    return path != nullptr ? ::rmdir(path) : -1;
}

// Creates every missing level from the top down; levels that exist are fine. The mode is still
// narrowed by the process's umask.
bool makePath(const char* path, int mode)
{
    if (path == nullptr || *path == 0)
    {
        return false;
    }
    try
    {
        std::string levels(path);
        for (char& c : levels)
        {
            if (c == '\\')
            {
                c = '/';
            }
        }
        auto makeLevel = [mode](const std::string& level) {
            // errno is looked at only after mkdir has failed. EEXIST also comes back when a file
            // has the name, so true does not prove that the path is a directory.
            return ::mkdir(level.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST;
        };
        // Starts at 1 so that the leading separator of an absolute path does not ask for an empty
        // level: "/a/b" makes "/a" in the loop and "/a/b" after it.
        for (size_t pos = 1; pos < levels.size(); ++pos)
        {
            if (levels[pos] == '/' && !makeLevel(levels.substr(0, pos)))
            {
                return false;
            }
        }
        return makeLevel(levels);
    }
    catch (...)
    {
        return false;
    }
}

std::string getTempDirectory()
{
    // Tried in this order; the first variable with a non-empty value wins, and "/tmp" is used when
    // none has one. The directory is not checked for existence.
    static const char* const kNames[] = {"TMP", "TEMP", "TMPDIR", "USERPROFILE"};
    try
    {
        for (const char* name : kNames)
        {
            std::string value = getEnvString(name, "");
            if (!value.empty())
            {
                rtrim(value, "/\\");
                return value;
            }
        }
        return std::string("/tmp");
    }
    catch (...)
    {
        return std::string();
    }
}

std::string makeTempFile(const char* directory, const char* prefix, const char* /*suffix*/)
{
    try
    {
        std::string dir = directory != nullptr && *directory != 0 ? std::string(directory) : getTempDirectory();
        if (dir.empty())
        {
            dir = "/tmp";
        }
        std::string pattern = dir + "/" + (prefix != nullptr ? prefix : "") + "XXXXXX";
        // mkostemp replaces the six X in place and creates the file, so pattern then holds the
        // real name. The file stays on disk, empty and closed; removing it is up to the caller.
        const int fd = ::mkostemp(&pattern[0], O_CLOEXEC);
        if (fd < 0)
        {
            return std::string();
        }
        ::close(fd);
        return pattern;
    }
    catch (...)
    {
        return std::string();
    }
}

std::string readTextFile(const char* path)
{
    if (path == nullptr || *path == 0)
    {
        return std::string();
    }
    FilePtr file(std::fopen(path, "rbe"));
    if (!file)
    {
        return std::string();
    }
    const int fd = fileno(file.get());
    // Waits for an exclusive lock even though it only reads, so readers take turns as well. flock
    // is advisory: it holds off only those who also ask for it.
    if (flockRetrying(fd, LOCK_EX) != 0)
    {
        return std::string();
    }
    std::string text;
    try
    {
        // The size is measured under the lock. A file that cannot seek, or gives fewer bytes than
        // measured, yields an empty text.
        if (fseeko(file.get(), 0, SEEK_END) == 0)
        {
            const off_t size = ftello(file.get());
            if (size >= 0 && fseeko(file.get(), 0, SEEK_SET) == 0)
            {
                std::string content(static_cast<size_t>(size), '\0');
                if (size == 0 || std::fread(&content[0], 1, content.size(), file.get()) == content.size())
                {
                    // Copying through c_str ends the text at the first zero byte: a file holding
                    // "ab", a zero byte and "cd" gives "ab".
                    text.assign(content.c_str());
                }
            }
        }
    }
    catch (...)
    {
        text.clear();
    }
    (void)flockRetrying(fd, LOCK_UN);
    return text;
}

FILE* fileOpen(const char* path, const char* mode, FileLockMode_t lockMode)
{
    if (path == nullptr || mode == nullptr)
    {
        return nullptr;
    }
    FILE* file = nullptr;
    try
    {
        // Close-on-exec, so that a file held open (and locked) here never passes to a child process.
        // The flag goes right after the access letter, ahead of any ",ccs=" part.
        std::string closeOnExec(mode);
        if (!closeOnExec.empty())
        {
            // For example "rb" becomes "reb".
            closeOnExec.insert(1, "e");
        }
        file = std::fopen(path, closeOnExec.c_str());
    }
    catch (...)
    {
        return nullptr;
    }
    if (file == nullptr)
    {
        return nullptr;
    }
    // The lock is waited for, so opening can block as long as another holder keeps a conflicting
    // one. Without the lock no file is returned.
    if (!fileLock(file, lockMode))
    {
        fileUnlock(file);
        std::fclose(file);
        return nullptr;
    }
    return file;
}

void fileClose(FILE* file)
{
    if (file == nullptr)
    {
        return;
    }
    fileUnlock(file);
    std::fclose(file);
}

bool fileLock(FILE* file, FileLockMode_t lockMode)
{
    if (file == nullptr)
    {
        return false;
    }
    switch (lockMode)
    {
    case flmShared:
        return flockRetrying(fileno(file), LOCK_SH) == 0;
    case flmExclusive:
        return flockRetrying(fileno(file), LOCK_EX) == 0;
    // Any other mode asks for no lock, and that counts as success.
    default:
        return true;
    }
}

void fileUnlock(FILE* file)
{
    if (file != nullptr)
    {
        (void)flockRetrying(fileno(file), LOCK_UN);
    }
}

FILE* createPrivateFile(const char* path)
{
    if (path == nullptr || *path == 0)
    {
        // Failures are told through null and errno, so a bad argument sets errno just as a failed
        // open does.
        errno = EINVAL;
        return nullptr;
    }
    // The mode 0600 applies only to a file created here. An existing one is emptied, and a link in
    // the last place makes the open fail.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
    {
        return nullptr;
    }
    // A file that existed keeps its mode through the truncation: narrow it (it is ours, we could open it).
    struct stat info = {};
    if (::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0 && info.st_uid == ::geteuid())
    {
        (void)::fchmod(fd, 0600);
    }
    FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr)
    {
        // close may change errno, so the reason fdopen failed is kept across it.
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return file;
}

// Gives a directory named after the effective user id, for example "/tmp/vocade-1000", with access
// for that user only. Empty if none could be made.
std::string getUserTempDirectory()
{
    const std::string root = getTempDirectory() + "/vocade-" + std::to_string(static_cast<unsigned long>(::geteuid()));
    (void)::mkdir(root.c_str(), 0700);
    struct stat info = {};
    // The mkdir result is ignored because the directory usually exists already; this test decides.
    // It uses lstat so that a link under that name is not accepted in place of a real directory.
    if (::lstat(root.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid())
    {
        if ((info.st_mode & 077) != 0)
        {
            (void)::chmod(root.c_str(), 0700);
        }
        return root;
    }
    // The name is taken by someone else (or is not a directory): a fresh one of our own instead.
    std::string pattern = root + "-XXXXXX";
    // Each call that gets here makes a new directory with a new name, so a caller that needs the
    // same one again must keep the result.
    if (::mkdtemp(&pattern[0]) != nullptr)
    {
        Log::w(kTag, "'%s' is not a directory of this user; using '%s'", root.c_str(), pattern.c_str());
        return pattern;
    }
    Log::e(kTag, "cannot create a private directory under '%s'", getTempDirectory().c_str());
    return std::string();
}

// Changes path in place to a usable directory, or to an empty string when none can be had, which
// callers must check. The subdirectory is added to a value from the environment and to the
// temporary directory, but not to a plain path.
void ensureDirectoryIsAvailable(std::string& path, const char* subdirectory)
{
    try
    {
        const std::string sub(subdirectory != nullptr ? subdirectory : "");
        if (!path.empty())
        {
            if (path[0] == '$')
            {
                // Everything after the '$' is taken as the variable's name, separators included.
                const char* value = std::getenv(path.c_str() + 1);
                if (value != nullptr)
                {
                    // No separator is inserted, so subdirectory must bring its own: "/var" and
                    // "/rec" give "/var/rec".
                    path = std::string(value) + sub;
                    (void)makePath(path.c_str(), 0700);
                }
            }
            (void)makePath(path.c_str(), 0700);
            struct stat info = {};
            // This test, not the result of makePath, decides whether the path is usable. Clearing
            // path sends it on to the temporary directory below.
            if (::stat(path.c_str(), &info) != 0)
            {
                Log::e(kTag, "directory '%s' does not exist", path.c_str());
                path.clear();
            }
            else if (!S_ISDIR(info.st_mode))
            {
                Log::f(kTag, "directory '%s' is not a directory", path.c_str());
                path.clear();
            }
        }
        if (path.empty())
        {
            // Per user: the engine's files (recorded speech among them) are no one else's to read.
            const std::string root = getUserTempDirectory();
            path = root.empty() ? std::string() : root + sub;
            if (!path.empty())
            {
                (void)makePath(path.c_str(), 0700);
            }
        }
    }
    catch (...)
    {
        path.clear();
    }
}

std::string replaceEnvPlaceHolders(const char* text)
{
    static const std::string kOpen("$@{");
    if (text == nullptr)
    {
        return std::string();
    }
    try
    {
        const std::string source(text);
        std::string result;
        size_t pos = 0;
        while (true)
        {
            const size_t open = source.find(kOpen, pos);
            const size_t close = open == std::string::npos ? open : source.find('}', open + kOpen.size());
            // No further complete placeholder: the rest is copied as it stands, including an
            // opening without its closing brace.
            if (close == std::string::npos)
            {
                result.append(source, pos, std::string::npos);
                break;
            }
            // With "a$@{X}b", open is 1 and close is 5, so the name is the one character at 4,
            // "X", and the scan goes on at 6. An unset variable leaves nothing in its place.
            const std::string name = source.substr(open + kOpen.size(), close - open - kOpen.size());
            result.append(source, pos, open - pos);
            // The value goes in as it is and the scan goes on in the source after the placeholder,
            // so a value that names itself cannot make the expansion endless.
            result.append(getEnvString(name.c_str(), ""));
            pos = close + 1;
        }
        return result;
    }
    catch (...)
    {
        return std::string();
    }
}

// Runs command through the shell and returns its standard output. An empty result can mean
// failure, time-out or a command that printed nothing, and the exit status is not reported. Part
// of an output is never returned. A timeoutMs of 0 times out at once.
std::string getOutputOfSystemCmd(ILogger* logger, const char* tag, const char* command, uint64_t timeoutMs)
{
    const char* logTag = tag != nullptr ? tag : kTag;
    if (command == nullptr)
    {
        return std::string();
    }
    const uint64_t startMs = getTickMs();

    int fds[2];
    // Both ends close on exec, so children started by other threads meanwhile do not inherit them.
    // The copy made on standard output by dup2 stays open in the command.
    if (::pipe2(fds, O_CLOEXEC) != 0)
    {
        logWith(logger, logTag, "popen() failed with error %d for '%s'", errno, command);
        return std::string();
    }
    FdGuard readEnd(fds[0]);
    FdGuard writeEnd(fds[1]);

    // The shell runs in a process group of its own so that a time-out can stop everything it started.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    // The command gets standard input, output and error only, never a socket or file the process holds.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // Group 0 means a new group whose id is the shell's pid, which is why killAndReap can signal
    // -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    // A child inherits the signal mask of the thread that starts it; an empty mask keeps signals
    // blocked here from being blocked in the command.
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    sigset_t defaultSignals;
    sigemptyset(&defaultSignals);
    // An ignored SIGPIPE would stay ignored across exec, and a writer in a pipeline would then not
    // be ended when its reader goes away.
    sigaddset(&defaultSignals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaultSignals);
    // The attributes set above take effect only through these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    char shell[] = "/bin/sh";
    char dashC[] = "-c";
    std::string commandCopy;
    int spawnError = 0;
    pid_t pid = -1;
    try
    {
        // argv needs writable characters, hence the copy and the two arrays.
        commandCopy = command;
        char* argv[] = {shell, dashC, &commandCopy[0], nullptr};
        spawnError = posix_spawn(&pid, shell, &actions, &attributes, argv, environ);
    }
    catch (...)
    {
        spawnError = ENOMEM;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0)
    {
        logWith(logger, logTag, "popen() failed with error %d for '%s'", spawnError, command);
        return std::string();
    }
    // The parent's copy must go before reading starts: while it is open the pipe still has a
    // writer, and read would never report the end.
    writeEnd.reset();

    // Non-blocking, so a read that finds nothing returns to the loop and its deadline instead of
    // hanging.
    const int flags = ::fcntl(readEnd.get(), F_GETFL);
    (void)::fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK);

    std::string output;
    char buffer[8192];
    while (true)
    {
        const uint64_t elapsedMs = getTickMs() - startMs;
        // Checked before every wait and after every chunk, so a command that prints without end is
        // stopped as well.
        if (elapsedMs >= timeoutMs)
        {
            logWith(logger, logTag, "command '%s' timed out", command);
            killAndReap(pid);
            return std::string();
        }
        const uint64_t remainingMs = timeoutMs - elapsedMs;
        pollfd waitFor = {readEnd.get(), POLLIN, 0};
        // Waits for what is left, at most a second: with a limit of 2500 ms and 1800 ms gone it
        // waits up to 700 ms. The cap also keeps a huge limit within the range of int.
        const int ready = ::poll(&waitFor, 1, static_cast<int>(remainingMs < kMaxPollMs ? remainingMs : kMaxPollMs));
        if (ready < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            logWith(logger, logTag, "select() failed on pipe for command '%s'", command);
            killAndReap(pid);
            return std::string();
        }
        if (ready == 0)
        {
            continue;
        }
        // A hang-up alone is no error: it falls through to read, which then reports the end. Data
        // still waiting is read before an error counts.
        if ((waitFor.revents & (POLLERR | POLLNVAL)) != 0 && (waitFor.revents & POLLIN) == 0)
        {
            logWith(logger, logTag, "pipe exception for command '%s'", command);
            killAndReap(pid);
            return std::string();
        }
        const ssize_t count = ::read(readEnd.get(), buffer, sizeof(buffer));
        if (count > 0)
        {
            try
            {
                output.append(buffer, static_cast<size_t>(count));
            }
            catch (...)
            {
                killAndReap(pid);
                return std::string();
            }
            continue;
        }
        // A background process that inherited standard output keeps the pipe open, so the end may
        // come later than the shell's own.
        if (count == 0)
        {
            break; // every writer has closed: the output is complete
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        {
            continue; // nothing yet: not the end of the output
        }
        logWith(logger, logTag, "pipe exception for command '%s'", command);
        killAndReap(pid);
        return std::string();
    }
    readEnd.reset();
    // The end of the output is not the end of the shell, which may close its output and go on
    // working.
    if (!reapBefore(pid, startMs, timeoutMs))
    {
        logWith(logger, logTag, "command '%s' timed out", command);
        return std::string();
    }
    return output;
}
} // namespace Utils

namespace Utils {
namespace {
// '%' is not in the set, so it is escaped itself; that is what lets textOfDirectoryName tell an
// escape from plain text.
bool keepsInDirectoryName(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '{' || c == '}' ||
           c == '-' || c == '_' || c == '.';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    return -1;
}
} // namespace

// Writes each byte outside the kept set as '%' and two hex digits: "a/b" becomes "a%2Fb". It works
// on bytes, so a multi-byte character becomes several escapes, and the name can grow to three
// times the text.
std::string directoryNameOf(const std::string& text)
{
    static const char* const kDigits = "0123456789ABCDEF";
    std::string name;
    name.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++)
    {
        const auto c = static_cast<unsigned char>(text[i]);
        // A dot in front is escaped, so the result is never "." or ".." and never a hidden name:
        // ".." becomes "%2E.".
        if (keepsInDirectoryName(c) && !(i == 0 && c == '.'))
        {
            name.push_back(static_cast<char>(c));
        }
        else
        {
            name.push_back('%');
            name.push_back(kDigits[c >> 4]);
            name.push_back(kDigits[c & 0x0f]);
        }
    }
    return name;
}

// Reverses directoryNameOf. On a malformed escape it returns false and leaves text untouched,
// because the result is built in a local first.
bool textOfDirectoryName(const std::string& name, std::string& text)
{
    std::string decoded;
    decoded.reserve(name.size());
    for (size_t i = 0; i < name.size(); i++)
    {
        if (name[i] != '%')
        {
            decoded.push_back(name[i]);
            continue;
        }
        // Both digits must be there: "a%2" has its '%' at 1, and 1 + 2 reaches the size 3, so it
        // is refused.
        if (i + 2 >= name.size())
        {
            return false;
        }
        const int high = hexValue(name[i + 1]);
        const int low = hexValue(name[i + 2]);
        if (high < 0 || low < 0)
        {
            return false;
        }
        // "2F" gives 2 * 16 + 15 = 47, the code of '/'. Lower-case digits are accepted too, so two
        // different names can decode to the same text.
        decoded.push_back(static_cast<char>((high << 4) | low));
        // Skips the two digits; the loop's own step skips the '%'.
        i += 2;
    }
    text = std::move(decoded);
    return true;
}
} // namespace Utils
