/*
 * Creates a uniquely named directory under the system's temporary path and deletes the whole tree
 * on destruction.
 */
#include "support/ScratchDirectory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

ScratchDirectory::ScratchDirectory()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vocade-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern then holds the real path.
    if (mkdtemp(pattern.data()) == nullptr)
    {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

ScratchDirectory::~ScratchDirectory()
{
    // With an error_code, a failed removal doesn't throw.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string ScratchDirectory::write(const std::string& name, const std::string& content) const
{
    const std::string file = m_path + "/" + name;
    std::ofstream out(file, std::ios::binary);
    out << content;
    return file;
}
