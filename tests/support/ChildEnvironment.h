#pragma once

#include <string>
#include <vector>

// The environment for a child process whose engine must keep its files (data directory, timelines) in
// the test's own directory: this process's environment with the temporary-directory variables pointing
// there. Tests running side by side, or runs before this one, then share no engine files.
class ChildEnvironment
{
public:
    explicit ChildEnvironment(const std::string& tempDirectory);
    // A null-terminated array for execve or posix_spawn, valid while this object lives.
    char* const* get() const
    {
        return m_pointers.data();
    }

private:
    std::vector<std::string> m_entries;
    std::vector<char*> m_pointers;
};
