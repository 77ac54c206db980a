#include "audio/CachedAudioResource.h"

bool CachedAudioResource::load(const char*)
{
    return false;
}

bool CachedAudioResource::loadRaw(const char*, int, int)
{
    return false;
}

bool CachedAudioResource::ensureFormatMatches(int, int)
{
    return false;
}
