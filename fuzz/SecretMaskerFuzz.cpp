// The secret masker on arbitrary text: never crashes, and the readers find no secret in what it returns.
// A text that parses as JSON is read as the document readers read it, escapes decoded: its masked form
// must read too, with the mask as the string value of every secret key ("key", "certificateKey",
// "privateKeyPem", "password", "cryptoPassword", "advertKey") and as the body of every private-key block
// in any string, member names included. Any other text, wrapped around a key block with a plain and with
// an escaped label, must not hand out that block's body.
#include "config/Document.h"
#include "engine/SecretMasker.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const std::string kMask = "****";
const std::string kBody = "SECRETKEYBODY";

bool isSecretName(const std::string& name)
{
    for (const char* secret : {"key", "certificateKey", "privateKeyPem", "password", "cryptoPassword", "advertKey"})
    {
        if (name == secret)
        {
            return true;
        }
    }
    return false;
}

// Whether a decoded string holds a private-key block whose body is anything but the mask (running to the end
// marker or to the end of the string).
bool holdsKeyBody(const std::string& text)
{
    static const std::string begin = "-----BEGIN ";
    for (size_t marker = text.find(begin); marker != std::string::npos; marker = text.find(begin, marker + 1))
    {
        const size_t labelEnd = text.find("-----", marker + begin.size());
        if (labelEnd == std::string::npos)
        {
            return false;
        }
        if (text.substr(marker + begin.size(), labelEnd - marker - begin.size()).find("PRIVATE KEY") ==
            std::string::npos)
        {
            continue;
        }
        const size_t body = labelEnd + 5;
        const size_t after = body + kMask.size();
        if (text.compare(body, kMask.size(), kMask) != 0 ||
            (after != text.size() && text.compare(after, 8, "-----END") != 0))
        {
            return true;
        }
    }
    return false;
}

bool holdsSecret(const nlohmann::json& value)
{
    if (value.is_string())
    {
        return holdsKeyBody(value.get_ref<const std::string&>());
    }
    if (value.is_array())
    {
        for (const nlohmann::json& element : value)
        {
            if (holdsSecret(element))
            {
                return true;
            }
        }
    }
    if (value.is_object())
    {
        for (const auto& member : value.items())
        {
            if (holdsKeyBody(member.key()) ||
                (isSecretName(member.key()) && member.value().is_string() && member.value() != kMask) ||
                holdsSecret(member.value()))
            {
                return true;
            }
        }
    }
    return false;
}

void check(const std::string& text, bool wrapped, const std::string& input)
{
    const std::string masked = Utils::maskSecrets(text);
    // A text above the bound is told by its length alone.
    if (text.size() > Utils::kMaxMaskedTextBytes)
    {
        if (masked.find(kBody) != std::string::npos)
        {
            std::abort();
        }
        return;
    }
    const nlohmann::json read = nlohmann::json::parse(text, nullptr, false);
    if (!read.is_discarded())
    {
        // A document nested deeper than the readers keep is not shown at all.
        if (!ConfigurationObjects::Detail::nestsWithin(read, ConfigurationObjects::Detail::maxKeptValueDepth))
        {
            return;
        }
        const nlohmann::json shown = nlohmann::json::parse(masked, nullptr, false);
        if (shown.is_discarded() || holdsSecret(shown))
        {
            std::abort();
        }
        return;
    }
    // Not a document: masked where it stands, so the body shows only where the input itself has it.
    if (wrapped && input.find(kBody) == std::string::npos && masked.find(kBody) != std::string::npos)
    {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    check(input, false, input);
    // Wrapped around a key block so every run has a secret to hide, its label plain and escaped.
    for (const char* label : {"PRIVATE KEY", "PRIVATE\\u0020KEY"})
    {
        const std::string block = std::string("-----BEGIN ") + label + "-----" + kBody + "-----END PRIVATE KEY-----";
        check(input + block + input, true, input);
    }
    return 0;
}
