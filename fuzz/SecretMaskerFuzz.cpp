// The secret masker on arbitrary text: never crashes, and what it returns never holds the body of a
// private-key block.
#include "engine/SecretMasker.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string body = "SECRETKEYBODY";
    // Wrap the input around a key block so every run has a secret to hide.
    const std::string text = input + "-----BEGIN PRIVATE KEY-----" + body + "-----END PRIVATE KEY-----" + input;
    const std::string masked = Utils::maskSecrets(text);
    if (input.find(body) == std::string::npos && masked.find(body) != std::string::npos)
    {
        std::abort();
    }
    return 0;
}
