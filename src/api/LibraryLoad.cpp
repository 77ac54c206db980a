// The library's load and unload handlers: the platform layer comes up before anything else
// runs and goes down last.
#include "audio/codecs/libg711/g711.h"
#include "runtime/Platform.h"

namespace {
__attribute__((constructor)) void vocadeLibraryLoaded()
{
    if (!PlatformInit())
    {
        PlatformAbort();
    }
    // The G.711 tables are read without a lock by every codec, so they are filled before any exists.
    pcm16_alaw_tableinit();
    pcm16_ulaw_tableinit();
    alaw_pcm16_tableinit();
    ulaw_pcm16_tableinit();
}

__attribute__((destructor)) void vocadeLibraryUnloaded()
{
    PlatformDeinit();
}
} // namespace
