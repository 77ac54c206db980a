// Mission generation: chooses the certificate and key for the generator, from a store file the caller
// names or from the engine policy.
#include "engine/Engine.h"

#include "runtime/ILogger.h"
#include "security/CertStore.h"
#include "security/MissionGenerator.h"

#include <openssl/crypto.h>

#include <string>

namespace {

const char* const kTag = "Engine";

// A key text wiped when it goes: the copies made here must not linger in freed memory.
struct KeyText
{
    std::string text;
    KeyText() = default;
    KeyText(const KeyText&) = delete;
    KeyText& operator=(const KeyText&) = delete;
    ~KeyText()
    {
        if (!text.empty())
        {
            OPENSSL_cleanse(&text[0], text.size());
        }
    }
};

bool isEmpty(const char* text)
{
    return text == nullptr || text[0] == 0;
}

} // namespace

std::string Engine::generateMission(const char* passPhrase, int32_t audioGroupCount, const char* relayHost,
                                    const char* missionName, const char* certStoreFile, const char* certStorePassword,
                                    const char* certStoreElement) const
{
    std::string certificate;
    KeyText key;
    if (!isEmpty(certStoreFile))
    {
        CertStore store;
        if (store.load(certStoreFile, certStorePassword != nullptr ? certStorePassword : ""))
        {
            std::string id = certStoreElement != nullptr ? certStoreElement : "";
            if (id.empty() && !store.getIdOfElementWithTag("-enginedefault", id))
            {
                id.clear();
            }
            // References inside the file resolve among its own elements, never in the process-wide store.
            if (!id.empty() && !store.loadElementResolvedInStore(id.c_str(), certificate, key.text))
            {
                certificate.clear();
            }
        }
    }
    else
    {
        certificate = m_policy.security.certificate.certificate;
        key.text = m_policy.security.certificate.key;
    }
    if (certificate.empty() || key.text.empty())
    {
        Log::e(kTag, "no certificate and/or key available for mission generation");
        return std::string();
    }
    MissionGenerator generator;
    return generator.generateMission(passPhrase, audioGroupCount, relayHost, missionName, certificate.c_str(),
                                     key.text.c_str());
}
