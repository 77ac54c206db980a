// Outside text through the header-value reader, the GUID reader and placeholder expansion.
#include "runtime/FileUtils.h"
#include "runtime/TextUtils.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Only these variables, so the output bound below holds. Values that name themselves or each
    // other must not make expansion endless.
    clearenv();
    setenv("F", "$@{F}$@{F}", 1);
    setenv("G", "$@{F}x$@{G}", 1);
    setenv("H", "", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
    {
        return 0;
    }
    // First byte: the output size; the rest split at the first NUL into header and tag.
    const size_t outSize = data[0] % 40;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string header(rest.c_str());
    const std::string tag = header.size() < rest.size() ? std::string(rest.c_str() + header.size() + 1) : "max-age";

    // Exactly outSize bytes, so a write past the size is caught.
    std::vector<char> out(outSize);
    bool found = false;
    const size_t length = Utils::extractTaggedHeaderValue(header.c_str(), tag.c_str(),
                                                          outSize > 0 ? out.data() : nullptr, outSize, &found);
    if (outSize > 0 && (length >= outSize || out[length] != 0 || std::strlen(out.data()) != length))
    {
        std::abort();
    }
    if (outSize == 0 && length != 0)
    {
        std::abort();
    }

    uint8_t bytes[16];
    if (Utils::guidFromString(header.c_str(), bytes))
    {
        std::string text;
        uint8_t again[16];
        if (!Utils::stringFromGuid(bytes, &text) || !Utils::guidFromString(text.c_str(), again) ||
            std::memcmp(bytes, again, 16) != 0)
        {
            std::abort();
        }
    }

    // Each placeholder (4 characters at least) becomes at most one value of 11, so the output stays bounded.
    const std::string expanded = Utils::replaceEnvPlaceHolders(header.c_str());
    if (expanded.size() > header.size() * 3)
    {
        std::abort();
    }
    return 0;
}
