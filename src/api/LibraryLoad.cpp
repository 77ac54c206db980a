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

#include <openssl/crypto.h>

#include <cstdlib>
#include <mutex>

extern "C" {
extern void* __dso_handle;
int __cxa_atexit(void (*function)(void*), void* argument, void* dso);
}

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

bool g_exitHandlerRegistered = false;

void OnUnloadAtExitHandler(void*)
{
    OnUnload();
}

// A mutex needs no destruction: usable even when the unload routine runs after static destruction.
std::mutex g_loadLock;

std::mutex& loadLock()
{
    return g_loadLock;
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
    // An exit() made on one of the library's threads leaves the other threads running (the unload does
    // nothing there), so the crypto library must not free itself under them at exit: it gets no exit
    // handler of its own, unless the host initialised it first. It is never torn down by the library,
    // which cannot know whether the host still uses it.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    Crypto::initialize(&certStoreLoadCertificatePemIntoString, &certStoreLoadPrivateKeyPemIntoString);
    // At exit() the unload runs from here, ahead of a crypto exit handler the host made and of the static
    // destructors: they run after it. Registered once per load; a dlclose runs it too, before the
    // library's own destructor (which then finds nothing to do).
    if (!g_exitHandlerRegistered)
    {
        // Tied to this library's image, so a dlclose runs it and drops it rather than leaving it to exit.
        g_exitHandlerRegistered = __cxa_atexit(&OnUnloadAtExitHandler, nullptr, &__dso_handle) == 0;
    }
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
    if (isOnLibraryThread())
    {
        // exit() called from a callback, the host timer or a device control function: stopping the
        // engine would wait on this very thread, and freeing what the other library threads still use
        // would pull it from under them. The process is ending; leave everything as it is.
        return;
    }
    _internal_vocadeStop(true);
    {
        const std::lock_guard<std::mutex> lifecycle(lifecycleLock());
        shutdownLocked();
    }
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
