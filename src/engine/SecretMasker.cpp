#include "engine/SecretMasker.h"

#include <cstring>

namespace Utils {
namespace {

const char* const kMask = "****";
const char* const kSecretKeys[] = {"key", "certificateKey", "privateKeyPem", "password", "cryptoPassword", "advertKey"};

bool isSecretKey(const std::string& text, size_t begin, size_t end)
{
    const size_t length = end - begin;
    for (const char* name : kSecretKeys)
    {
        if (std::strlen(name) == length && text.compare(begin, length, name) == 0)
        {
            return true;
        }
    }
    return false;
}

// Index one past the closing quote of the string whose opening quote is at open, or text.size()
// when it is not closed.
size_t endOfString(const std::string& text, size_t open)
{
    size_t i = open + 1;
    while (i < text.size())
    {
        if (text[i] == '\\')
        {
            i += 2;
            continue;
        }
        if (text[i] == '"')
        {
            return i + 1;
        }
        ++i;
    }
    return text.size();
}

size_t skipSpace(const std::string& text, size_t i)
{
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    {
        ++i;
    }
    return i;
}

// Masks the string values of secret keys, walking string tokens so that a key name inside a value
// is not taken for a key.
std::string maskSecretValues(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size())
    {
        if (text[i] != '"')
        {
            out += text[i++];
            continue;
        }
        const size_t keyEnd = endOfString(text, i);
        out.append(text, i, keyEnd - i);
        const bool closed = keyEnd <= text.size() && keyEnd > i + 1 && text[keyEnd - 1] == '"';
        size_t next = skipSpace(text, keyEnd);
        if (!closed || next >= text.size() || text[next] != ':' || !isSecretKey(text, i + 1, keyEnd - 1))
        {
            i = keyEnd;
            continue;
        }
        next = skipSpace(text, next + 1);
        out.append(text, keyEnd, next - keyEnd);
        if (next < text.size() && text[next] == '"')
        {
            const size_t valueEnd = endOfString(text, next);
            out += '"';
            out += kMask;
            if (valueEnd > next + 1 && text[valueEnd - 1] == '"' && valueEnd - 1 > next)
            {
                out += '"';
            }
            i = valueEnd;
        }
        else
        {
            i = next;
        }
    }
    return out;
}

// Masks what lies between "-----BEGIN <label> PRIVATE KEY-----" and the next "-----END"; without an
// end marker, everything after the begin marker.
std::string maskPrivateKeyBlocks(const std::string& text)
{
    static const std::string begin = "-----BEGIN ";
    static const std::string dashes = "-----";
    static const std::string end = "-----END";
    std::string out;
    size_t pos = 0;
    while (pos < text.size())
    {
        const size_t marker = text.find(begin, pos);
        if (marker == std::string::npos)
        {
            break;
        }
        const size_t labelEnd = text.find(dashes, marker + begin.size());
        if (labelEnd == std::string::npos)
        {
            break;
        }
        const std::string label = text.substr(marker + begin.size(), labelEnd - marker - begin.size());
        if (label.find("PRIVATE KEY") == std::string::npos)
        {
            // Skip only up to this label's end: its closing dashes may open the next block, a key.
            out.append(text, pos, labelEnd - pos);
            pos = labelEnd;
            continue;
        }
        const size_t bodyStart = labelEnd + dashes.size();
        out.append(text, pos, bodyStart - pos);
        out += kMask;
        const size_t endMarker = text.find(end, bodyStart);
        if (endMarker == std::string::npos)
        {
            return out;
        }
        pos = endMarker;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

} // namespace

std::string maskSecrets(const std::string& text)
{
    return maskPrivateKeyBlocks(maskSecretValues(text));
}

} // namespace Utils
