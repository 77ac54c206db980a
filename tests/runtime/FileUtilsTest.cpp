/*
 * Runs the Utils helpers for files, directories, environment variables and shell commands against
 * the real file system and real processes. The file tests work in a new directory under /tmp that
 * the fixture removes afterwards, and ScopedEnv changes variables for one scope only. Where a rule
 * involves another process, such as waiting for its lock or ending a command that takes too long,
 * the test starts one and checks its exit status or its entry under /proc, so the tests need
 * Linux.
 */
#include "runtime/FileUtils.h"

#include "runtime/ProcessUtils.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

// Sets environment variables for the scope of a test and puts the old values back.
class ScopedEnv
{
public:
    ~ScopedEnv()
    {
        // Goes from the newest entry to the oldest: if a name was set twice, its first entry holds
        // the original value and must be applied last.
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it)
        {
            if (it->wasSet)
            {
                setenv(it->name.c_str(), it->value.c_str(), 1);
            }
            else
            {
                unsetenv(it->name.c_str());
            }
        }
    }

    void set(const char* name, const char* value) // null unsets
    {
        const char* old = std::getenv(name);
        // Copies the old value before the variable changes, because setenv() may invalidate the
        // pointer getenv() returned. wasSet keeps an unset variable apart from an empty one.
        m_saved.push_back({name, old != nullptr, old != nullptr ? old : ""});
        if (value != nullptr)
        {
            setenv(name, value, 1);
        }
        else
        {
            unsetenv(name);
        }
    }

private:
    struct Saved
    {
        std::string name;
        bool wasSet;
        std::string value;
    };
    std::vector<Saved> m_saved;
};

class FileUtilsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp() replaces the six X characters in place, so the pattern has to be a writable
        // array.
        char pattern[] = "/tmp/vocade-fileutils-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_dir = pattern;
    }

    void TearDown() override
    {
        // Taking an error code keeps a failed clean-up from throwing out of TearDown().
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    std::string path(const std::string& relative) const
    {
        return m_dir + "/" + relative;
    }

    void writeFile(const std::string& relative, const std::string& content) const
    {
        // The temporary stream is closed at the end of the statement, so the content is in the
        // file when this returns. An existing file is replaced.
        std::ofstream(path(relative), std::ios::binary) << content;
    }

    std::string m_dir;
};

// Follows links, so a link to a directory counts as one.
bool isDirectory(const std::string& path)
{
    struct stat info = {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Looks at the entry itself, so a link whose target is missing still exists. The deletion tests
// need this to tell a link from what it points to.
bool exists(const std::string& path)
{
    struct stat info = {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Alive and not a zombie.
bool processIsRunning(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
    {
        // No stat entry means that the process has ended and has been reaped.
        return false;
    }
    // The state letter comes two characters after the parenthesis that closes the command name, as
    // in 123 (sleep) S. The name may contain a parenthesis itself, so the last one is searched
    // for.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Returns 0 when the file is missing or holds no number, so callers have to check for a value
// above 0.
pid_t readPid(const std::string& file)
{
    std::ifstream in(file);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

struct NameCase
{
    const char* path;
    const char* fullName;
    const char* baseName;
    const char* extension;
    const char* parent;
};

TEST(FileNames, Splitting)
{
    // Both kinds of slash separate names, and the parent is just the nearest directory. Only the
    // last dot starts an extension, so archive.tar.gz gives archive.tar and gz, and the leading
    // dot of .profile starts none. A separator at the very beginning is not split off: /c.txt
    // keeps its slash.
    const NameCase cases[] = {
        {"a/b\\c.txt", "c.txt", "c", "txt", "b"},
        {"/c.txt", "/c.txt", "/c", "txt", ""},
        {"dir/", "", "", "", ""},
        {"x/archive.tar.gz", "archive.tar.gz", "archive.tar", "gz", "x"},
        {".profile", ".profile", ".profile", "", ""},
        {"home/.profile", ".profile", ".profile", "", "home"},
        {"/var/log/x.txt", "x.txt", "x", "txt", "log"},
        {"x.txt", "x.txt", "x", "txt", ""},
        {"C:\\data\\rec\\take.wav", "take.wav", "take", "wav", "rec"},
        {"", "", "", "", ""},
    };
    for (const NameCase& c : cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.fullName, Utils::getFullFileName(c.path));
        EXPECT_EQ(c.baseName, Utils::getFileBaseName(c.path));
        EXPECT_EQ(c.extension, Utils::getFileExtension(c.path));
        EXPECT_EQ(c.parent, Utils::getFileParentDirName(c.path));
    }
    EXPECT_EQ("/etc", Utils::getSystemAppStorageDirectory(nullptr));
    EXPECT_EQ("/etc/vocade", Utils::getSystemAppStorageDirectory("vocade"));
}

TEST_F(FileUtilsTest, ListsFilesAndSubdirectories)
{
    writeFile("one.wav", "1");
    writeFile("two.wav", "2");
    writeFile("three.txt", "3");
    writeFile("noext", "4");
    // The directory name ends in .wav so that the listing has to tell it from a file by its type
    // and not by its extension.
    ASSERT_EQ(0, ::mkdir(path("sub.wav").c_str(), 0755));
    ASSERT_EQ(0, ::symlink("missing-target", path("dangling.wav").c_str())); // stat fails: skipped

    // The system returns directory entries in no fixed order, so longer results are sorted before
    // they are compared.
    auto sorted = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    };
    const char* wav[] = {"wav", nullptr};
    EXPECT_EQ((std::vector<std::string>{"one.wav", "two.wav"}),
              sorted(Utils::getDirectoryFiles(m_dir.c_str(), wav, false)));
    // A list that holds only the closing null matches nothing, whereas a null pointer in place of
    // the list, used below, matches every file.
    const char* none[] = {nullptr};
    EXPECT_TRUE(Utils::getDirectoryFiles(m_dir.c_str(), none, false).empty());
    // An empty extension stands for names that have none.
    const char* noExtension[] = {"", nullptr};
    EXPECT_EQ((std::vector<std::string>{"noext"}), Utils::getDirectoryFiles(m_dir.c_str(), noExtension, false));
    EXPECT_EQ((std::vector<std::string>{"noext", "one.wav", "three.txt", "two.wav"}),
              sorted(Utils::getDirectoryFiles(m_dir.c_str(), nullptr, false)));
    // The entries . and .. are part of the result, so a caller that descends into subdirectories
    // has to skip them.
    EXPECT_EQ((std::vector<std::string>{".", "..", "sub.wav"}),
              sorted(Utils::getDirectorySubdirectories(m_dir.c_str(), false)));

    // A missing directory, an empty path and a name of 1100 characters all give an empty list, so
    // a caller cannot tell them from an empty directory.
    EXPECT_TRUE(Utils::getDirectoryFiles(path("missing").c_str(), nullptr, false).empty());
    EXPECT_TRUE(Utils::getDirectorySubdirectories("", false).empty());
    EXPECT_TRUE(Utils::getDirectorySubdirectories(std::string(1100, 'a').c_str(), false).empty());
}

// The result counts entries, with a link counting as one whatever it points to. The file outside
// the tree is the witness: it must still be there after each deletion through a link.
TEST_F(FileUtilsTest, RecursiveDeleteNeverFollowsLinks)
{
    // Outside the tree: must survive.
    ASSERT_EQ(0, ::mkdir(path("outside").c_str(), 0755));
    writeFile("outside/keep.txt", "keep");

    ASSERT_EQ(0, ::mkdir(path("tree").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(path("tree/a").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(path("tree/a/b").c_str(), 0755));
    writeFile("tree/f1", "x");
    writeFile("tree/a/f2", "x");
    writeFile("tree/a/b/f3", "x");
    ASSERT_EQ(0, ::symlink(path("outside").c_str(), path("tree/a/dirlink").c_str()));
    ASSERT_EQ(0, ::symlink(path("outside/keep.txt").c_str(), path("tree/filelink").c_str()));

    // tree, f1, filelink, a, f2, dirlink, b, f3
    EXPECT_EQ(8, Utils::recursiveDelete(path("tree").c_str()));
    EXPECT_FALSE(exists(path("tree")));
    EXPECT_TRUE(exists(path("outside/keep.txt")));

    // A link given as the top is removed as a link.
    ASSERT_EQ(0, ::symlink(path("outside").c_str(), path("toplink").c_str()));
    EXPECT_EQ(1, Utils::recursiveDelete(path("toplink").c_str()));
    EXPECT_FALSE(exists(path("toplink")));
    EXPECT_TRUE(exists(path("outside/keep.txt")));

    // Nor when the path names it with trailing separators, which would make the system resolve it.
    ASSERT_EQ(0, ::symlink(path("outside").c_str(), path("slashlink").c_str()));
    EXPECT_EQ(1, Utils::recursiveDelete((path("slashlink") + "//").c_str()));
    EXPECT_FALSE(exists(path("slashlink")));
    EXPECT_TRUE(exists(path("outside/keep.txt")));

    // A real directory given with a trailing separator is deleted as usual.
    ASSERT_EQ(0, ::mkdir(path("plain").c_str(), 0755));
    writeFile("plain/f", "x");
    EXPECT_EQ(2, Utils::recursiveDelete((path("plain") + "/").c_str()));
    EXPECT_FALSE(exists(path("plain")));

    // A path that does not exist also gives 1, so the result alone does not show that something
    // was removed.
    EXPECT_EQ(1, Utils::recursiveDelete(path("missing").c_str()));
    EXPECT_EQ(0, Utils::deleteFile(path("outside/keep.txt").c_str()));
    // The first call removed the file, so the second one fails and reports -1.
    EXPECT_EQ(-1, Utils::deleteFile(path("outside/keep.txt").c_str()));
    EXPECT_EQ(0, Utils::deleteDir(path("outside").c_str()));
    EXPECT_EQ(-1, Utils::deleteDir(path("outside").c_str()));
}

TEST_F(FileUtilsTest, MakePathCreatesEveryLevel)
{
    // Mixes both separators to show that each of them starts a new level.
    const std::string target = m_dir + "\\a\\b/c";
    EXPECT_TRUE(Utils::makePath(target.c_str(), 0755));
    EXPECT_TRUE(isDirectory(path("a/b/c")));
    EXPECT_TRUE(Utils::makePath(target.c_str(), 0755)); // existing levels are accepted

    writeFile("file", "in the way");
    // A regular file stands where a directory is needed, so the call fails and creates nothing
    // below it.
    EXPECT_FALSE(Utils::makePath(path("file/below/deeper").c_str(), 0755));
    EXPECT_FALSE(exists(path("file/below")));
    EXPECT_FALSE(Utils::makePath("", 0755));
}

struct TempDirCase
{
    const char* tmp;
    const char* temp;
    const char* tmpdir;
    const char* userprofile;
    const char* expected;
};

TEST(TempDirectory, FromTheEnvironment)
{
    // An empty TMP is passed over for TEMP, which wins over TMPDIR, which in turn wins over
    // USERPROFILE, and /tmp is the last resort. Trailing separators of either kind are cut, so ///
    // leaves an empty string.
    const TempDirCase cases[] = {
        {"/var/tmp//", nullptr, nullptr, nullptr, "/var/tmp"},
        {"", "/b", "/c", nullptr, "/b"},
        {nullptr, nullptr, "/c\\", "/d", "/c"},
        {nullptr, nullptr, nullptr, "/d", "/d"},
        {nullptr, nullptr, nullptr, nullptr, "/tmp"},
        {"///", nullptr, nullptr, nullptr, ""},
    };
    for (const TempDirCase& c : cases)
    {
        // Lives inside the loop, so each row's variables are put back before the next row sets its
        // own.
        ScopedEnv env;
        env.set("TMP", c.tmp);
        env.set("TEMP", c.temp);
        env.set("TMPDIR", c.tmpdir);
        env.set("USERPROFILE", c.userprofile);
        EXPECT_EQ(c.expected, Utils::getTempDirectory());
    }
}

TEST_F(FileUtilsTest, MakeTempFileCreatesUniqueFiles)
{
    const std::string first = Utils::makeTempFile(m_dir.c_str(), "rec-", ".wav");
    const std::string second = Utils::makeTempFile(m_dir.c_str(), "rec-", ".wav");
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, second);
    EXPECT_EQ(0u, first.rfind(m_dir + "/rec-", 0));
    EXPECT_TRUE(exists(first));
    EXPECT_TRUE(exists(second));

    // An empty name is the sign of failure, here because the directory is missing.
    EXPECT_EQ("", Utils::makeTempFile(path("missing").c_str(), "x", nullptr));

    ScopedEnv env;
    env.set("TMP", m_dir.c_str());
    // A null directory stands for the temporary directory, which TMP now points to the test's own.
    const std::string defaulted = Utils::makeTempFile(nullptr, "d", nullptr);
    EXPECT_EQ(0u, defaulted.rfind(m_dir + "/d", 0)) << defaulted;
}

TEST_F(FileUtilsTest, ReadTextFile)
{
    writeFile("plain.txt", "line 1\nline 2\n");
    EXPECT_EQ("line 1\nline 2\n", Utils::readTextFile(path("plain.txt").c_str()));
    // The explicit length of 12 keeps the part after the NUL byte, at which a plain literal would
    // end. Reading the file gives only the text before that byte.
    writeFile("nul.bin", std::string("before\0after", 12));
    EXPECT_EQ("before", Utils::readTextFile(path("nul.bin").c_str()));
    writeFile("empty", "");
    EXPECT_EQ("", Utils::readTextFile(path("empty").c_str()));
    // A missing file, a directory and a null path all read as empty text, the same as an empty
    // file.
    EXPECT_EQ("", Utils::readTextFile(path("missing").c_str()));
    EXPECT_EQ("", Utils::readTextFile(m_dir.c_str())); // a directory cannot be read whole
    EXPECT_EQ("", Utils::readTextFile(nullptr));
}

// Another process holds the exclusive lock while it rewrites the file; the reader must wait for it
// and see only the finished content.
TEST_F(FileUtilsTest, ReadTextFileWaitsForALockHeldByAnotherProcess)
{
    const std::string file = path("locked.txt");
    writeFile("locked.txt", "old content");
    // Built before fork(), so the child has nothing to allocate. Its length shows whether the
    // reader got the whole new content.
    const std::string fresh(4096, 'n');

    int ready[2];
    // Through this pipe the child reports that it holds the lock and has emptied the file.
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Only async-signal-safe calls in the child.
        const int fd = ::open(file.c_str(), O_RDWR);
        // Each step that can fail has its own exit code, so the status checked at the end tells
        // which one it was.
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::ftruncate(fd, 0) != 0)
        {
            _exit(1);
        }
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1)
        {
            _exit(2);
        }
        // Holds the lock for 300 milliseconds before the content is written, long enough for the
        // parent to begin its read meanwhile.
        const timespec pause = {0, 300 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
        if (::write(fd, fresh.data(), fresh.size()) != static_cast<ssize_t>(fresh.size()))
        {
            _exit(3);
        }
        ::flock(fd, LOCK_UN);
        _exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child has the lock. The parent has closed its own write end, so if the
    // child exits early this returns 0 and the test fails instead of hanging.
    ASSERT_EQ(1, ::read(ready[0], &byte, 1));
    ::close(ready[0]);

    // The child holds the lock over an emptied file for its whole pause: a read that did not wait for
    // the lock finds the file empty.
    const std::string text = Utils::readTextFile(file.c_str());

    int status = 0;
    // Reaps the child and makes sure that it wrote everything before the text is judged.
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(fresh, text);
}

TEST_F(FileUtilsTest, FileOpenTakesTheLockAsked)
{
    writeFile("store", "data");
    const std::string file = path("store");
    // Locks are held per open file, so a second open in this process stands in for another process.
    auto canLock = [&file](int operation) {
        const int fd = ::open(file.c_str(), O_RDONLY);
        // LOCK_NB makes the probe fail at once. A waiting probe would never return, as the lock in
        // its way is held by this same thread. Closing the descriptor drops a lock the probe did
        // get.
        const bool locked = ::flock(fd, operation | LOCK_NB) == 0;
        ::close(fd);
        return locked;
    };
    struct Case
    {
        Utils::FileLockMode_t mode;
        bool sharedPossible;
        bool exclusivePossible;
    };
    // A shared lock lets other readers in but no writer, and an exclusive one lets nobody in. An
    // unknown mode, here 7, opens the file without a lock, like flmNone.
    const Case cases[] = {
        {Utils::flmShared, true, false},
        {Utils::flmExclusive, false, false},
        {Utils::flmNone, true, true},
        {static_cast<Utils::FileLockMode_t>(7), true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.mode));
        FILE* opened = Utils::fileOpen(file.c_str(), "rb", c.mode);
        ASSERT_NE(nullptr, opened);
        EXPECT_EQ(c.sharedPossible, canLock(LOCK_SH));
        EXPECT_EQ(c.exclusivePossible, canLock(LOCK_EX));
        Utils::fileClose(opened);
        // An exclusive lock is possible only when nobody holds one, so this shows that closing the
        // file released it.
        EXPECT_TRUE(canLock(LOCK_EX));
    }
    EXPECT_EQ(nullptr, Utils::fileOpen(path("missing").c_str(), "rb", Utils::flmExclusive));
    EXPECT_FALSE(Utils::fileLock(nullptr, Utils::flmShared));
    // Neither this call nor the next needs a null check by the caller.
    Utils::fileUnlock(nullptr);
    Utils::fileClose(nullptr);
}

TEST_F(FileUtilsTest, EnsureDirectoryFromAPlaceholder)
{
    ScopedEnv env;
    env.set("VOCADE_TEST_DATA_ROOT", path("root").c_str());
    // The directory is named by a variable here, and so the subdirectory is appended to its value.
    // The result is written back into dir.
    std::string dir = "$VOCADE_TEST_DATA_ROOT";
    Utils::ensureDirectoryIsAvailable(dir, "/engine/timelines");
    EXPECT_EQ(path("root") + "/engine/timelines", dir);
    EXPECT_TRUE(isDirectory(dir));
}

// Looks at a link itself rather than its target. A missing path gives 0, which equals none of the
// modes the tests expect.
mode_t modeOf(const std::string& path)
{
    struct stat info = {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// What the engine stores (recorded speech among it) is its user's alone: directories it makes are 0700
// and its files 0600, whatever the umask; the default directory is per user.
TEST_F(FileUtilsTest, EngineDirectoriesAndFilesAreOwnerOnly)
{
    // With a umask of 0 nothing is masked, so the 0700 and 0600 below must come from the modes the
    // helpers set themselves.
    const mode_t previous = ::umask(0);
    ScopedEnv env;
    env.set("TMP", path("tmp").c_str());
    ASSERT_EQ(0, ::mkdir(path("tmp").c_str(), 0777));
    std::string fallback;
    Utils::ensureDirectoryIsAvailable(fallback, "/app/engine");
    // The name ends in the effective user id, so for user 1000 the directory is vocade-1000.
    const std::string user = path("tmp") + "/vocade-" + std::to_string(::geteuid());
    EXPECT_EQ(user + "/app/engine", fallback);
    // The call creates all three levels, and an intermediate one must be as closed as the last.
    for (const std::string& level : {user, user + "/app", user + "/app/engine"})
    {
        EXPECT_EQ(0700u, modeOf(level)) << level;
    }
    // A per-user directory left open is narrowed; one that is a link elsewhere is not used.
    ASSERT_EQ(0, ::chmod(user.c_str(), 0755));
    EXPECT_EQ(user, Utils::getUserTempDirectory());
    EXPECT_EQ(0700u, modeOf(user));
    ASSERT_EQ(0, ::mkdir(path("elsewhere").c_str(), 0700));
    // The directory has to go first, because the link made next takes its name.
    ASSERT_GT(std::filesystem::remove_all(user), 0u);
    ASSERT_EQ(0, ::symlink(path("elsewhere").c_str(), user.c_str()));
    {
        CapturedLog log;
        const std::string fresh = Utils::getUserTempDirectory();
        // The link is left alone, and a new directory is made whose name begins with the usual one
        // and a dash.
        EXPECT_EQ(0u, fresh.rfind(user + "-", 0)) << fresh;
        EXPECT_EQ(0700u, modeOf(fresh));
        EXPECT_TRUE(log.contains("is not a directory of this user", ILogger::lWarning));
    }

    // A given directory stays as given, its new levels owner-only.
    std::string given = path("given/data");
    Utils::ensureDirectoryIsAvailable(given, "/app/engine");
    // The subdirectory is not added to a path given directly, unlike the empty path above.
    EXPECT_EQ(path("given/data"), given);
    EXPECT_EQ(0700u, modeOf(given));

    // Files: new ones 0600, an existing wider one narrowed, a link never followed.
    FILE* file = Utils::createPrivateFile(path("new.bin").c_str());
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(1u, std::fwrite("x", 1, 1, file));
    std::fclose(file);
    EXPECT_EQ(0600u, modeOf(path("new.bin")));
    // The file exists with a wider mode beforehand, so a mode that applied only to new files would
    // not be enough.
    writeFile("wide.bin", "old");
    ASSERT_EQ(0, ::chmod(path("wide.bin").c_str(), 0644));
    file = Utils::createPrivateFile(path("wide.bin").c_str());
    ASSERT_NE(nullptr, file);
    std::fclose(file);
    EXPECT_EQ(0600u, modeOf(path("wide.bin")));
    ASSERT_EQ(0, ::symlink(path("wide.bin").c_str(), path("link.bin").c_str()));
    EXPECT_EQ(nullptr, Utils::createPrivateFile(path("link.bin").c_str()));
    EXPECT_EQ(nullptr, Utils::createPrivateFile(""));
    ::umask(previous);
}

TEST_F(FileUtilsTest, EnsureDirectoryFallsBackToTheTemporaryDirectory)
{
    ScopedEnv env;
    env.set("TMP", path("tmp").c_str());
    ASSERT_EQ(0, ::mkdir(path("tmp").c_str(), 0755));
    writeFile("regular", "not a directory");

    // The fallback is this user's own directory under the temporary one.
    const std::string user = path("tmp") + "/vocade-" + std::to_string(::geteuid());
    {
        CapturedLog log;
        // The path exists but is a regular file, which is logged as fatal. The caller's string is
        // changed to the fallback directory.
        std::string dir = path("regular");
        Utils::ensureDirectoryIsAvailable(dir, "/sub");
        EXPECT_EQ(user + "/sub", dir);
        EXPECT_TRUE(isDirectory(dir));
        EXPECT_TRUE(log.contains("directory '" + path("regular") + "' is not a directory", ILogger::lFatal));
    }
    {
        CapturedLog log;
        // This path cannot be created, since its parent is a regular file. It is logged as an
        // error and not as fatal.
        std::string dir = path("regular/below");
        Utils::ensureDirectoryIsAvailable(dir, "/other");
        EXPECT_EQ(user + "/other", dir);
        EXPECT_TRUE(log.contains("directory '" + path("regular/below") + "' does not exist", ILogger::lError));
    }
    {
        std::string dir;
        // With no path and no subdirectory the result is the user's temporary directory itself.
        Utils::ensureDirectoryIsAvailable(dir, nullptr);
        EXPECT_EQ(user, dir);
    }
    {
        // A path given directly is created as it stands, without the subdirectory.
        CapturedLog log;
        std::string dir = path("given/deep");
        Utils::ensureDirectoryIsAvailable(dir, "/sub");
        EXPECT_EQ(path("given/deep"), dir);
        EXPECT_TRUE(isDirectory(dir));
        // Creating a given directory that was missing is the normal case and logs nothing.
        EXPECT_TRUE(log.lines().empty());
    }
}

struct PlaceholderCase
{
    const char* text;
    const char* expected;
};

TEST(EnvPlaceholders, AreReplaced)
{
    ScopedEnv env;
    env.set("VOCADE_T_HOME", "/h");
    env.set("VOCADE_T_UNSET", nullptr);
    env.set("VOCADE_T_SELF", "a$@{VOCADE_T_SELF}b");
    // This variable and the next name each other, so replacing until no placeholder is left would
    // never end.
    env.set("VOCADE_T_PING", "$@{VOCADE_T_PONG}");
    env.set("VOCADE_T_PONG", "$@{VOCADE_T_PING}");
    env.set("VOCADE_T_EMPTY", "");
    // An unset variable and an empty one both leave nothing in their place. A placeholder without
    // its closing brace is copied as it is, even after one that was replaced.
    const PlaceholderCase cases[] = {
        {"$@{VOCADE_T_HOME}/x", "/h/x"},
        {"$@{VOCADE_T_UNSET}/x", "/x"},
        {"$@{VOCADE_T_HOME/x", "$@{VOCADE_T_HOME/x"},
        {"$@{VOCADE_T_HOME}:$@{VOCADE_T_HOME}", "/h:/h"},
        {"[$@{VOCADE_T_EMPTY}]", "[]"},
        {"$@{VOCADE_T_HOME}$@{", "/h$@{"},
        {"no placeholders", "no placeholders"},
        {"", ""},
        // Values that name themselves, directly or in a ring, are inserted once as they stand.
        {"$@{VOCADE_T_SELF}", "a$@{VOCADE_T_SELF}b"},
        {"<$@{VOCADE_T_PING}>", "<$@{VOCADE_T_PONG}>"},
    };
    for (const PlaceholderCase& c : cases)
    {
        EXPECT_EQ(c.expected, Utils::replaceEnvPlaceHolders(c.text)) << c.text;
    }
    EXPECT_EQ("", Utils::replaceEnvPlaceHolders(nullptr));
}

TEST(SystemCommand, ReturnsTheOutput)
{
    CapturingLogger log;
    EXPECT_EQ("first\nsecond\n", Utils::getOutputOfSystemCmd(&log, "T", "echo first; echo second", 10000));
    // A pause in the output is not its end.
    EXPECT_EQ("part one, part two", Utils::getOutputOfSystemCmd(&log, "T",
                                                                "printf 'part one'; sleep 0.3; "
                                                                "printf ', part two'",
                                                                10000));
    EXPECT_EQ("", Utils::getOutputOfSystemCmd(&log, "T", "true", 10000));
    // A command that prints nothing gives the same empty text as one that timed out, but logs no
    // error.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ("", Utils::getOutputOfSystemCmd(&log, "T", nullptr, 10000));
}

TEST_F(FileUtilsTest, SystemCommandTimeOutBoundsTheCall)
{
    CapturingLogger log;
    // The process ids go through files because the output of a command that times out is not
    // returned.
    const std::string shellPid = path("shell.pid");
    const std::string childPid = path("child.pid");
    // The shell waits for a child that would mark its file after a minute.
    const std::string ranOut = path("ran-out");
    // The shell writes its own id from $$ and that of the background child from $!. The wait at
    // the end keeps it running, so both processes are alive when the 500 milliseconds are up.
    const std::string command = "echo $$ > " + shellPid + "; (sleep 60; echo > " + ranOut + ") & echo $! > " +
                                childPid + "; echo started; wait";

    const uint64_t start = Utils::getTickMs();
    const std::string output = Utils::getOutputOfSystemCmd(&log, "CmdTag", command.c_str(), 500);
    const uint64_t took = Utils::getTickMs() - start;

    EXPECT_EQ("", output); // what came before the time-out is not passed off as the whole output
    // Shows that the call did not give up early. The bound is a little under 500 to allow for
    // timer differences.
    EXPECT_GE(took, 450u);
    EXPECT_FALSE(exists(ranOut)) << "the call waited for the command";
    EXPECT_EQ(1u, log.count("command '" + command + "' timed out", ILogger::lError));
    EXPECT_EQ("CmdTag", log.lines().at(0).tag);

    // The shell has been reaped and what it started has been killed.
    const pid_t shell = readPid(shellPid);
    const pid_t sleeper = readPid(childPid);
    ASSERT_GT(shell, 0);
    ASSERT_GT(sleeper, 0);
    // Checked at once, because the call itself waits for the shell it started.
    EXPECT_FALSE(processIsRunning(shell));
    // The sleeper is a child of the shell and not of this process, so its end may be seen a little
    // later.
    EXPECT_TRUE(eventually([&] { return !processIsRunning(sleeper); }));
}

// The command gets standard input, output and error only: no socket or file the process holds open.
TEST_F(FileUtilsTest, SystemCommandInheritsNoOtherDescriptors)
{
    writeFile("held", "held open");
    // Opened without O_CLOEXEC, so a plain fork and exec would pass it on to the command.
    const int inheritable = ::open(path("held").c_str(), O_RDONLY);
    // A number below 3 would be one of the standard descriptors, which the command has anyway.
    ASSERT_GE(inheritable, 3);
    FILE* store = Utils::fileOpen(path("held").c_str(), "rb", Utils::flmShared);
    ASSERT_NE(nullptr, store);
    // Files opened through fileOpen() are marked to close on exec, so no other program started by
    // this process inherits them either.
    EXPECT_NE(0, ::fcntl(fileno(store), F_GETFD) & FD_CLOEXEC);

    CapturingLogger log;
    // The shell looks up each number under its own /proc entry and prints those that are open.
    // Descriptor 1 is included as a control: it must be reported, or the probe itself would not
    // work.
    const std::string command = "for fd in 1 " + std::to_string(inheritable) + " " + std::to_string(fileno(store)) +
                                "; do [ -e /proc/$$/fd/$fd ] && echo open $fd; done; true";
    const std::string output = Utils::getOutputOfSystemCmd(&log, "T", command.c_str(), 10000);
    // Both files stay open until the command has finished, otherwise there would be nothing to
    // inherit.
    Utils::fileClose(store);
    ::close(inheritable);
    EXPECT_EQ("open 1\n", output);
}

TEST(SystemCommand, LogsThroughTheProcessLoggerWhenNoneIsGiven)
{
    CapturedLog log;
    // The command needs 5 seconds but gets 100 milliseconds, so the time-out is certain to have
    // something to log.
    EXPECT_EQ("", Utils::getOutputOfSystemCmd(nullptr, "T", "sleep 5", 100));
    EXPECT_TRUE(log.contains("command 'sleep 5' timed out", ILogger::lError));
}
} // namespace
