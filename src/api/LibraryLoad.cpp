// The library's load and unload handlers: the platform layer comes up before anything else
// runs and goes down last.
#include "runtime/Platform.h"

namespace {
__attribute__((constructor)) void vocadeLibraryLoaded()
{
    if (!PlatformInit())
    {
        PlatformAbort();
    }
}

__attribute__((destructor)) void vocadeLibraryUnloaded()
{
    PlatformDeinit();
}
} // namespace
