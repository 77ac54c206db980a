#include "engine/Engine.h"

// Microphones and speakers. The device classes arrive with the capture and playout code; until then
// no instance can be made and every call answers as for a policy with audio off.

AudioOutput* Engine::createAudioOutput(int16_t)
{
    return nullptr;
}

void Engine::destroyAudioOutput(AudioOutput*)
{}

AudioInput* Engine::createAudioInput(int16_t)
{
    return nullptr;
}

AudioInput* Engine::createAudioInput(const char*, int)
{
    return nullptr;
}

void Engine::destroyAudioInput(AudioInput*)
{}

bool Engine::subscribeToAudioInput(AudioInput*, IAudioCapturedNotification*)
{
    return false;
}

void Engine::unsubscribeFromAudioInput(AudioInput*, IAudioCapturedNotification*)
{}

void Engine::addDelayedAudioInput(const char*, AudioInput*)
{}

CachedAudioResource* Engine::getAudioResource(const char*)
{
    return nullptr;
}
