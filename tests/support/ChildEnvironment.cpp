#include "support/ChildEnvironment.h"

#include <cstring>

extern char** environ;

ChildEnvironment::ChildEnvironment(const std::string& tempDirectory)
{
    // Every name the engine looks at for its temporary directory, so none of them points elsewhere.
    static const char* const kNames[] = {"TMP=", "TEMP=", "TMPDIR="};
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    {
        bool replaced = false;
        for (const char* name : kNames)
        {
            replaced = replaced || std::strncmp(*entry, name, std::strlen(name)) == 0;
        }
        if (!replaced)
        {
            m_entries.emplace_back(*entry);
        }
    }
    m_entries.push_back("TMPDIR=" + tempDirectory);
    for (std::string& entry : m_entries)
    {
        m_pointers.push_back(entry.data());
    }
    m_pointers.push_back(nullptr);
}
