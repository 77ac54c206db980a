#pragma once

#include <string>

// A private temporary directory for one test, removed with everything in it when the object goes.
class ScratchDirectory
{
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const
    {
        return m_path;
    }
    // Writes the bytes to a file of that name inside the directory and returns its full path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string m_path;
};
