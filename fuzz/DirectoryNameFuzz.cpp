// Any text as a directory name: never a separator, never a leading ".", and it reads back to the text.
#include "runtime/FileUtils.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string name = Utils::directoryNameOf(text);
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos)
    {
        std::abort();
    }
    if (!name.empty() && name[0] == '.')
    {
        std::abort();
    }
    if (name.empty() != text.empty())
    {
        std::abort();
    }
    std::string back;
    if (!Utils::textOfDirectoryName(name, back) || back != text)
    {
        std::abort();
    }
    // Any name at all: decoding never reads past its end.
    std::string other;
    (void)Utils::textOfDirectoryName(text, other);
    return 0;
}
