#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class ILogger;

// File-name, directory, temporary-file, locked-file, environment-placeholder and command helpers.
// Stateless and callable from any thread; they never throw. Failure is an empty text, false, 0 or -1.
// A path separator is "/" or "\" wherever these functions split or scan a path.
namespace Utils {
// Advisory lock kinds (the flock values); any other value takes no lock.
enum FileLockMode_t : int
{
    flmNone = 0,
    flmShared = 1,
    flmExclusive = 2
};

// The text after the last separator (a separator at position 0 alone does not count).
std::string getFullFileName(const std::string& path);
// The file name without the part from its last "." (a leading "." does not count).
std::string getFileBaseName(const std::string& path);
// The text after the file name's last "." (a leading "." does not count); empty when none.
std::string getFileExtension(const std::string& path);
// The name of the file's immediate parent directory; empty when the path has no separator.
std::string getFileParentDirName(const std::string& path);
// "/etc", then "/" and the name when one is given.
std::string getSystemAppStorageDirectory(const char* name);

// Names (not paths) of the entries stat reports as directories, "." and ".." included, in reading order.
std::vector<std::string> getDirectorySubdirectories(const char* path, bool unused);
// Names of the regular files, in reading order; with an extension list (null-terminated, compared
// exactly) only the files with one of those extensions. The flag has no effect.
std::vector<std::string> getDirectoryFiles(const char* path, const char** extensions, bool unused);
// Deletes the directory and everything under it without ever following a symbolic link (a link is
// removed as a link). Returns the number of entries it tried to delete, the directory included.
int recursiveDelete(const char* path);
// unlink / rmdir: 0 or -1.
int deleteFile(const char* path);
int deleteDir(const char* path);
// Creates every level of the path ("\" counts as "/") with the mode; existing levels are accepted.
bool makePath(const char* path, int mode);
// TMP, TEMP, TMPDIR or USERPROFILE (the first one set and non-empty), else "/tmp"; no trailing separator.
std::string getTempDirectory();
// Creates a unique empty file "<directory>/<prefix>XXXXXX" and returns its path; suffix is unused.
std::string makeTempFile(const char* directory, const char* prefix, const char* suffix);
// The whole file's text (up to its first NUL), read under an exclusive lock (waits for it);
// empty when the file cannot be opened, locked or read whole.
std::string readTextFile(const char* path);
// fopen, then for shared/exclusive a waiting lock; null when either fails.
FILE* fileOpen(const char* path, const char* mode, FileLockMode_t lockMode);
// Unlocks and closes; null is ignored.
void fileClose(FILE* file);
bool fileLock(FILE* file, FileLockMode_t lockMode);
void fileUnlock(FILE* file);
// Makes path name a usable directory (levels it creates are owner-only, 0700): "$NAME" takes the
// variable's value plus subdirectory; a path that is empty, cannot be created or is not a directory falls
// back to this user's temporary directory plus subdirectory. Logs with tag "Utils".
void ensureDirectoryIsAvailable(std::string& path, const char* subdirectory);
// "<temporary directory>/vocade-<effective uid>", created owner-only; when that name is not a directory
// of this user, a fresh "<that name>-XXXXXX" instead. Empty when neither can be made.
std::string getUserTempDirectory();
// Creates or truncates a file for writing ("wb") that only its owner may read (0600, also when it
// existed); never follows a symbolic link. Null with errno set on failure.
FILE* createPrivateFile(const char* path);

// A directory name that stands for any text (a group id, say): every byte outside letters, digits and
// "{}-_.", and a leading ".", is written "%" and two upper-case hex digits. GUID texts come out unchanged;
// the name never holds a separator nor starts with ".", so it cannot leave the directory it is put in.
// An empty text gives an empty name.
std::string directoryNameOf(const std::string& text);
// The text a directoryNameOf name stands for; false (text unchanged) for a "%" without two hex digits.
bool textOfDirectoryName(const std::string& name, std::string& text);

// The text with every "$@{NAME}" replaced by the variable's value (nothing when unset). Inserted values
// are not scanned again, so a value holding a placeholder is taken as it is. Null gives an empty text.
std::string replaceEnvPlaceHolders(const char* text);
// Runs command through the shell and returns its standard output once it has ended. When the call
// reaches timeoutMs the command (with its process group) is killed and reaped and the result is an
// empty text; so is any failure. Errors are logged at error level with tag through logger (g_logger
// when null).
std::string getOutputOfSystemCmd(ILogger* logger, const char* tag, const char* command, uint64_t timeoutMs);
} // namespace Utils
