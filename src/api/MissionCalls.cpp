// The host's mission calls: the engine's mission generation, run on "apiCallQ" while the caller waits.
#include "api/ApiEntry.h"
#include "api/ApiState.h"

#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"

#include <openssl/crypto.h>

#include <memory>
#include <string>

namespace {

// The task's copies of the arguments; the pass phrase and the password are wiped when the task goes.
struct MissionRequest
{
    std::string passPhrase;
    int32_t audioGroupCount = 0;
    std::string relayHost;
    std::string missionName;
    std::string certStoreFile;
    std::string certStorePassword;
    std::string certStoreElement;
    std::string result;

    MissionRequest() = default;
    MissionRequest(const MissionRequest&) = delete;
    MissionRequest& operator=(const MissionRequest&) = delete;
    ~MissionRequest()
    {
        for (std::string* secret : {&passPhrase, &certStorePassword})
        {
            if (!secret->empty())
            {
                OPENSSL_cleanse(&(*secret)[0], secret->size());
            }
        }
    }
};

const char* generateMission(const char* callName, const char* passPhrase, int32_t audioGroupCount,
                            const char* relayHost, const char* missionName, const char* certStoreFile,
                            const char* certStorePassword, const char* certStoreElement)
{
    Log::d(kApiTag, "%s()", callName);
    Log::d(kApiTag, "internal_GenerateMissionUsingCertStore()");
    std::string& text = threadReturnText();
    text.clear();
    // The entry path's drain without its warning: shutdown frees the call queue only once this returns.
    const DrainEntry entry(g_callDrain);
    if (!entry || !isLibraryInitialized() || g_unloading.load())
    {
        if (g_apiCallTaskExecutor.load() != nullptr && g_notificationTaskExecutor.load() == nullptr)
        {
            Log::w(kApiTag, "not initialized");
        }
        return text.c_str();
    }
    // On the engine's queue the wait could never end: "apiCallQ" may itself be waiting on that queue for a
    // start or a stop queued ahead of the mission.
    Engine* engine = g_pEngine.load();
    if (engine != nullptr && engine->isOnEngineThread())
    {
        Log::e(kApiTag, "%s must not be called on the engine's thread (the host timer or a device control function)",
               callName);
        return text.c_str();
    }
    TaskExecutor* queue = g_apiCallTaskExecutor.load();
    if (queue == nullptr)
    {
        return text.c_str();
    }

    // Shared with the task: a wait released by a stopping queue must not leave the task writing into it.
    auto request = std::make_shared<MissionRequest>();
    request->passPhrase = copyOrEmpty(passPhrase);
    request->audioGroupCount = audioGroupCount;
    request->relayHost = copyOrEmpty(relayHost);
    request->missionName = copyOrEmpty(missionName);
    request->certStoreFile = copyOrEmpty(certStoreFile);
    request->certStorePassword = copyOrEmpty(certStorePassword);
    request->certStoreElement = copyOrEmpty(certStoreElement);
    queue->submitAndWait("internal_GenerateMissionUsingCertStore", [request] {
        if (Engine* current = g_pEngine.load())
        {
            request->result = current->generateMission(
                request->passPhrase.c_str(), request->audioGroupCount, request->relayHost.c_str(),
                request->missionName.c_str(), request->certStoreFile.c_str(), request->certStorePassword.c_str(),
                request->certStoreElement.c_str());
        }
    });
    text = request->result;
    return text.c_str();
}

} // namespace

extern "C" VOCADE_API const char* vocadeGenerateMission(const char* passPhrase, int32_t audioGroupCount,
                                                        const char* relayHost, const char* missionName)
{
    return apiTextEntry({"vocadeGenerateMission", ApiGate::none}, [&]() -> const char* {
        return generateMission("vocadeGenerateMission", passPhrase, audioGroupCount, relayHost, missionName, nullptr,
                               nullptr, nullptr);
    });
}

extern "C" VOCADE_API const char* vocadeGenerateMissionUsingCertStore(const char* passPhrase, int32_t audioGroupCount,
                                                                      const char* relayHost, const char* missionName,
                                                                      const char* certStoreFile,
                                                                      const char* certStorePassword,
                                                                      const char* certStoreElement)
{
    return apiTextEntry({"vocadeGenerateMissionUsingCertStore", ApiGate::none}, [&]() -> const char* {
        return generateMission("vocadeGenerateMissionUsingCertStore", passPhrase, audioGroupCount, relayHost,
                               missionName, certStoreFile, certStorePassword, certStoreElement);
    });
}
