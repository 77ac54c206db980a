#include "media/RtpPayloadManager.h"

namespace {
// ASCII letters only: codec names are ASCII, and the comparison must not depend on the locale.
bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
    {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i)
    {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
        {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z')
        {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y)
        {
            return false;
        }
    }
    return true;
}
} // namespace

uint32_t RtpPayloadManager::determineKey(ConfigurationObjects::TxAudio::TxCodec_t codec, const std::string& name) const
{
    if (codec != ConfigurationObjects::TxAudio::ctExternal)
    {
        for (const auto& [key, entry] : m_codecMap)
        {
            if (entry.codecNumber == codec)
            {
                if (key != 0)
                {
                    return key;
                }
                break;
            }
        }
    }
    return keyOfName(name);
}

uint32_t RtpPayloadManager::keyOfName(const std::string& name) const
{
    for (const auto& [key, entry] : m_codecMap)
    {
        if (equalsIgnoringCase(entry.name, name))
        {
            return key;
        }
    }
    return 0;
}
