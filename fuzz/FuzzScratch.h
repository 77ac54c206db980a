#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// A private directory under the temporary directory (TMPDIR, else /tmp) for a target's files. A target's
// state lives for the whole run and is never destroyed, so the directories are removed when the fuzzer
// exits instead, with everything in them.
inline std::string fuzzScratchDirectory(const char* name)
{
    static std::vector<std::string>* made = new std::vector<std::string>();
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    std::string pattern = ((error ? std::filesystem::path("/tmp") : base) / (std::string(name) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
    {
        std::abort();
    }
    if (made->empty())
    {
        std::atexit([] {
            for (const std::string& directory : *made)
            {
                std::error_code ignored;
                std::filesystem::remove_all(directory, ignored);
            }
        });
    }
    made->push_back(pattern);
    return pattern;
}
