// The library's load and unload routines and the process-wide state they create and tear down.
#include "api/ApiState.h"

#include "audio/codecs/libg711/g711.h"

#include "engine/ArgumentLogger.h"
#include "engine/Engine.h"
#include "runtime/ConsoleLogger.h"
#include "runtime/Platform.h"
#include "runtime/ProcessUtils.h"
#include "security/CertStore.h"
#include "security/CryptoInit.h"

#include <cstdlib>
#include <mutex>

namespace {

bool certStoreLoadCertificatePemIntoString(const std::string& id, std::string& text)
{
    GlobalVars* globals = g_globalVars.load();
    return globals != nullptr && globals->certStore->loadCertificatePemIntoString(id.c_str(), text);
}

bool certStoreLoadPrivateKeyPemIntoString(const std::string& id, std::string& text)
{
    GlobalVars* globals = g_globalVars.load();
    return globals != nullptr && globals->certStore->loadPrivateKeyPemIntoString(id.c_str(), text);
}

// Never destroyed: the unload routine may run after the process's static objects are gone.
std::mutex& loadLock()
{
    static auto* lock = new std::mutex();
    return *lock;
}

} // namespace

void readLoggingEnvironment(ILogger& logger)
{
    char value[2048];
    if (Utils::copyEnvVar("VOCADE_LOG_LEVEL", value, sizeof(value)) && value[0] != '\0')
    {
        const int level = std::atoi(value);
        if (level >= 0 && level <= 4)
        {
            logger.setMaxLevel(static_cast<ILogger::Level>(level));
        }
    }
    if (Utils::copyEnvVar("VOCADE_LOG_SYSLOG", value, sizeof(value)))
    {
        logger.setSyslogEnabled(value[0] == 'Y' || value[0] == 'y');
    }
    if (Utils::copyEnvVar("VOCADE_LOG_ARGS_CLASSES", value, sizeof(value)) && value[0] != '\0')
    {
        ArgumentLogger::setClassList(value);
    }
}

bool LibraryInit()
{
    std::lock_guard<std::mutex> guard(loadLock());
    if (g_libraryInitCalled.load())
    {
        return true;
    }
    g_libraryInitCalled.store(true);
    g_unloading.store(false);
    g_globalVars.store(new GlobalVars());
    if (!PlatformInit())
    {
        delete g_globalVars.exchange(nullptr);
        return false;
    }
    auto* logger = new ConsoleLogger("com.corvaxa.vocade");
    g_logger.store(logger);
    logger->enable();
    logger->setSyslogEnabled(true);
    readLoggingEnvironment(*logger);
    Crypto::initialize(&certStoreLoadCertificatePemIntoString, &certStoreLoadPrivateKeyPemIntoString);
    g_moduleAllowsNotifications.store(true);
    g_appAllowsNotifications.store(true);
    // The G.711 tables are read without a lock by every codec, so they are filled before any exists.
    pcm16_alaw_tableinit();
    pcm16_ulaw_tableinit();
    alaw_pcm16_tableinit();
    ulaw_pcm16_tableinit();
    Engine::setStopNoticeHook(&notifyInterfaceThatEngineHasStopped);
    return true;
}

void OnUnload()
{
    if (!g_libraryInitCalled.load())
    {
        return;
    }
    g_unloading.store(true);
    _internal_vocadeStop(true);
    vocadeShutdown();
    g_libraryInitCalled.store(false);
    Engine::setStopNoticeHook(nullptr);
    if (GlobalVars* globals = g_globalVars.load())
    {
        globals->certStore->clear();
    }
    Crypto::deinitialize();
    ILogger* logger = g_logger.exchange(nullptr);
    delete logger;
    PlatformDeinit();
    discardHeldLogLines();
    delete g_globalVars.exchange(nullptr);
}

namespace {
__attribute__((constructor)) void OnLoad()
{
    if (!LibraryInit())
    {
        PlatformAbort();
    }
}

// Runs at dlclose and at process exit: no library thread may outlive the library's code.
__attribute__((destructor)) void OnUnloadAtExit()
{
    OnUnload();
}
} // namespace
