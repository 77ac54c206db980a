// Microphones and speakers: which instance a user gets, how it is configured, shared, started and closed.
// Everything here runs on "engineMainQ"; the device lock is taken only to choose a registry entry and
// around changes of the speaker map, never while a device is made or the host is called.

#include "engine/Engine.h"

#include "audio/ApplicationMicrophone.h"
#include "audio/ApplicationSpeaker.h"
#include "audio/AudioInput.h"
#include "audio/AudioOutput.h"
#include "audio/AudioUtils.h"
#include "audio/CachedAudioResource.h"
#include "audio/FileMicrophone.h"
#include "audio/IOSMicrophone.h"
#include "audio/IOSSpeaker.h"
#include "runtime/ILogger.h"

#include <strings.h>

namespace {

const char* const TAG = "Engine";

using Direction = ConfigurationObjects::AudioDeviceDescriptor;

// Host devices registered without a control function cannot make an instance.
int32_t createHostInstance(VocadeAudioDeviceCtlFunc_t function, int16_t deviceId)
{
    // Zero falls below the lowest instance id the callers accept, which is 1, so a missing
    // function takes the same path as a refusal by the host.
    if (function == nullptr)
    {
        return 0;
    }
    return function(deviceId, 0, VOCADE_AUDIO_DEVICE_CTL_CREATE, 0);
}

// Makes the entity's object go away when nothing else has taken a reference.
template <typename T> void discardUnshared(T* object)
{
    // The count goes up by one and straight back down, so the release finds no other holder. This
    // suits an object on which no reference has been taken yet.
    object->__add_a_reference();
    object->__release_a_reference();
}

} // namespace

// Finds the registry entry for a request in two passes: the exact id first, then a default device
// of the wanted direction. An unknown id, or one of the wrong direction, is logged but is not a
// failure as long as a default exists. For example, id 7 registered as an input but requested as
// an output ends up at the default output. A non-null result carries a reference that the caller
// must release; null means neither pass matched.
Engine::RegistryAudioDevice* Engine::pickAudioDevice(const char* call, int16_t deviceId, uint32_t direction)
{
    const char* kind = direction == Direction::dirOutput ? "an output" : "an input";
    std::lock_guard<std::recursive_mutex> guard(m_deviceLock);
    // Id 0 means no particular device was asked for, so it goes straight to the search for a
    // default without logging an error.
    if (deviceId != 0)
    {
        auto it = m_audioDevices.find(deviceId);
        if (it == m_audioDevices.end())
        {
            Log::e(TAG, "{%p} %s could not find device id of %d in the registry, trying default",
                   static_cast<void*>(this), call, static_cast<int>(deviceId));
        }
        else
        {
            RegistryAudioDevice* entry = it->second;
            // Taken before the direction is checked; a match hands this reference to the caller,
            // and a mismatch gives it back below.
            entry->__add_a_reference();
            Log::d(TAG, "{%p} %s using requested device id %d", static_cast<void*>(this), call,
                   static_cast<int>(deviceId));
            if (entry->descriptor.direction == direction)
            {
                return entry;
            }
            Log::e(TAG, "{%p} deviceId %d passed to %s is not %s device, trying default", static_cast<void*>(this),
                   static_cast<int>(deviceId), call, kind);
            entry->__release_a_reference();
        }
    }
    // The first default entry met in map order wins if several of one direction are marked as
    // default.
    for (auto& item : m_audioDevices)
    {
        RegistryAudioDevice* entry = item.second;
        if (entry->descriptor.direction == direction && entry->descriptor.isDefault)
        {
            entry->__add_a_reference();
            Log::d(TAG, "{%p} %s defaulting to device id %d", static_cast<void*>(this), call,
                   static_cast<int>(entry->descriptor.deviceId));
            return entry;
        }
    }
    Log::e(TAG, "{%p} %s could not find a device id of %d in the registry", static_cast<void*>(this), call,
           static_cast<int>(deviceId));
    return nullptr;
}

// Hands out one shared speaker per requested device id. The map owns a reference to the speaker,
// while the usage count records how many callers have it, so each successful call needs its own
// destroyAudioOutput. Null comes back when audio is disabled, when no registry entry fits, or when
// the host makes no instance.
AudioOutput* Engine::createAudioOutput(int16_t deviceId)
{
    const ConfigurationObjects::EnginePolicyAudio& audio = m_policy.audio;
    if (!audio.enabled)
    {
        return nullptr;
    }
    // The key also contains the instance id, which is known only after creation, so an existing
    // speaker is found by scanning on the device id alone.
    for (auto& item : m_speakers)
    {
        if (std::get<1>(item.first) == deviceId)
        {
            item.second->addUsage();
            Log::d(TAG, "{%p} using already-created speaker for device id %d", static_cast<void*>(this),
                   static_cast<int>(deviceId));
            return item.second;
        }
    }

    RegistryAudioDevice* entry = pickAudioDevice("createAudioOutput", deviceId, Direction::dirOutput);
    if (entry == nullptr)
    {
        return nullptr;
    }
    // The descriptor is copied, not referenced, because the entry is released two lines further on
    // and may not outlive that. Everything below works from these copies, without the device lock.
    const ConfigurationObjects::AudioDeviceDescriptor d = entry->descriptor;
    const VocadeAudioDeviceCtlFunc_t ctlFunction = entry->ctlFunction;
    entry->__release_a_reference();
    Log::d(TAG, "{%p} createAudioOutput using device id %d, h/w=\"%s\"", static_cast<void*>(this),
           static_cast<int>(d.deviceId), d.hardwareId.c_str());

    AudioOutput* speaker = nullptr;
    int32_t instanceId = 0;
    if (d.isAdad)
    {
        auto* hostSpeaker = new ApplicationSpeaker();
        instanceId = createHostInstance(ctlFunction, deviceId);
        // Usable instance ids start at 1. Zero or a negative value is a failure, and the speaker
        // object just made has to be dropped because no map holds it yet.
        if (instanceId < 1)
        {
            discardUnshared(hostSpeaker);
            Log::e(TAG, "{%p} createAudioOutput registered device id %d could not create an instance",
                   static_cast<void*>(this), static_cast<int>(deviceId));
            return nullptr;
        }
        hostSpeaker->setDeviceCtlFunc(ctlFunction);
        speaker = hostSpeaker;
    }
    else
    {
        speaker = new IOSSpeaker();
    }

    speaker->setEngine(this);
    speaker->setDeviceId(deviceId);
    speaker->setInstanceId(instanceId);
    speaker->setDirection(Direction::dirOutput);
    // Two formats are kept apart here: the internal rate and channels come from the policy, while
    // the sampling rate and channels set below come from the device's descriptor. Gain control is
    // created with the internal pair.
    speaker->m_internalRate = audio.internalRate;
    speaker->m_internalChannels = audio.internalChannels;
    speaker->setHardwareId(d.hardwareId.c_str());
    speaker->setSamplingRate(d.samplingRate);
    speaker->setChannels(d.channels);
    speaker->setBoostPercentage(d.boostPercentage);
    speaker->setBufferCount(0);
    speaker->setMsPerBuffer(0);
    speaker->setDenoise(audio.denoiseOutput);
    if (audio.outputAgc.enabled)
    {
        Log::d(TAG, "{%p} createAudioOutput using AGC for device id %d", static_cast<void*>(this),
               static_cast<int>(deviceId));
        const ConfigurationObjects::Agc& agc = audio.outputAgc;
        speaker->createAgc(audio.internalRate, audio.internalChannels, AudioUtils::Agc::amAdaptiveDigital, agc.minLevel,
                           agc.maxLevel, agc.compressionGainDb, agc.enableLimiter, agc.targetLevelDb);
    }
    else
    {
        Log::d(TAG, "{%p} createAudioOutput not using AGC for device id %d", static_cast<void*>(this),
               static_cast<int>(deviceId));
    }

    // The reference belongs to the map and the usage to the caller. Two calls for device 5 leave
    // one map reference and a usage count of 2: the first destroyAudioOutput only lowers the count
    // to 1, and the second stops the speaker, removes it and releases it.
    speaker->__add_a_reference();
    speaker->addUsage();
    std::lock_guard<std::recursive_mutex> guard(m_deviceLock);
    // Filed under the requested id, not the id of the entry that was picked. A request for 0 that
    // fell back to a default is therefore found again by the next request for 0.
    m_speakers[AudioInstanceKey(0, deviceId, static_cast<int16_t>(instanceId))] = speaker;
    return speaker;
}

// Gives back one usage; only the last one stops the speaker and takes it out of the map.
void Engine::destroyAudioOutput(AudioOutput* output)
{
    if (output == nullptr)
    {
        return;
    }
    output->removeUsage();
    if (output->getUsageCount() > 0)
    {
        return;
    }
    // Stopped while the map still holds its reference, so the object is certain to exist during
    // the call.
    output->stop();
    bool filed = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_deviceLock);
        for (auto it = m_speakers.begin(); it != m_speakers.end(); ++it)
        {
            if (it->second == output)
            {
                m_speakers.erase(it);
                filed = true;
                break;
            }
        }
    }
    // Only the map's reference is given back, so a speaker that was not found there is not
    // released. The release comes after the lock scope, which keeps any destruction out of it.
    if (filed)
    {
        output->__release_a_reference();
    }
}

// Follows the same sharing scheme as createAudioOutput, with voice detection as an extra stage.
// Each successful call must be matched by one destroyAudioInput.
AudioInput* Engine::createAudioInput(int16_t deviceId)
{
    const ConfigurationObjects::EnginePolicyAudio& audio = m_policy.audio;
    if (!audio.enabled)
    {
        return nullptr;
    }
    for (auto& item : m_microphones)
    {
        // The first part of the key is 0 for device microphones and the base id for file
        // microphones. A file microphone with base id 3 is filed as (3, 0, 0), and without this
        // test a request for device 0 would match it.
        if (std::get<0>(item.first) == 0 && std::get<1>(item.first) == deviceId)
        {
            item.second->addUsage();
            Log::d(TAG, "{%p} using already-created microphone for device id %d", static_cast<void*>(this),
                   static_cast<int>(deviceId));
            return item.second;
        }
    }

    RegistryAudioDevice* entry = pickAudioDevice("createAudioInput", deviceId, Direction::dirInput);
    if (entry == nullptr)
    {
        return nullptr;
    }
    const ConfigurationObjects::AudioDeviceDescriptor d = entry->descriptor;
    const VocadeAudioDeviceCtlFunc_t ctlFunction = entry->ctlFunction;
    entry->__release_a_reference();
    Log::d(TAG, "{%p} createAudioInput using device id %d, h/w=\"%s\"", static_cast<void*>(this),
           static_cast<int>(d.deviceId), d.hardwareId.c_str());

    AudioInput* microphone = nullptr;
    int32_t instanceId = 0;
    if (d.isAdad)
    {
        auto* hostMicrophone = new ApplicationMicrophone();
        instanceId = createHostInstance(ctlFunction, deviceId);
        // The same threshold as for speakers: anything below 1 means there is no host instance to
        // attach to.
        if (instanceId < 1)
        {
            discardUnshared(hostMicrophone);
            Log::e(TAG, "{%p} createAudioInput using device id %d could not create an instance",
                   static_cast<void*>(this), static_cast<int>(deviceId));
            return nullptr;
        }
        hostMicrophone->setDeviceCtlFunc(ctlFunction);
        microphone = hostMicrophone;
    }
    else
    {
        microphone = new IOSMicrophone();
    }

    microphone->setEngine(this);
    microphone->setDeviceId(deviceId);
    microphone->setInstanceId(instanceId);
    microphone->setDirection(Direction::dirInput);
    microphone->m_internalRate = audio.internalRate;
    microphone->m_internalChannels = audio.internalChannels;
    microphone->setHardwareId(d.hardwareId.c_str());
    microphone->setSamplingRate(d.samplingRate);
    microphone->setChannels(d.channels);
    microphone->setBoostPercentage(d.boostPercentage);
    microphone->setBufferCount(0);
    microphone->setMsPerBuffer(0);
    microphone->setDenoise(audio.denoiseInput);
    if (audio.vad.enabled)
    {
        Log::d(TAG, "{%p} createAudioInput using VAD for device id %d mode=%d", static_cast<void*>(this),
               static_cast<int>(deviceId), static_cast<int>(audio.vad.mode));
        auto* vad = new AudioUtils::Vad();
        // This reference is held on the microphone's behalf and is given back in
        // destroyAudioInput, so the two places must change together.
        vad->__add_a_reference();
        vad->initialize(audio.internalRate, static_cast<AudioUtils::Vad::AggressiveMode_t>(audio.vad.mode));
        microphone->setVad(vad);
    }
    else
    {
        Log::d(TAG, "{%p} createAudioInput not using VAD for device id %d", static_cast<void*>(this),
               static_cast<int>(deviceId));
    }
    if (audio.inputAgc.enabled)
    {
        Log::d(TAG, "{%p} createAudioInput using AGC for device id %d", static_cast<void*>(this),
               static_cast<int>(deviceId));
        const ConfigurationObjects::Agc& agc = audio.inputAgc;
        microphone->createAgc(audio.internalRate, audio.internalChannels, AudioUtils::Agc::amAdaptiveDigital,
                              agc.minLevel, agc.maxLevel, agc.compressionGainDb, agc.enableLimiter, agc.targetLevelDb);
    }
    else
    {
        Log::d(TAG, "{%p} createAudioInput not using AGC for device id %d", static_cast<void*>(this),
               static_cast<int>(deviceId));
    }

    microphone->__add_a_reference();
    microphone->addUsage();
    m_microphones[AudioInstanceKey(0, deviceId, static_cast<int16_t>(instanceId))] = microphone;
    return microphone;
}

// Makes a microphone that reads from a file. These are never shared: each call gets a new object
// and a new base id, even for the same path.
AudioInput* Engine::createAudioInput(const char* uri, int repeatCount)
{
    static const char kPrefix[] = "file://";
    // Null is replaced first because strncasecmp needs a valid string.
    const char* path = uri != nullptr ? uri : "";
    if (strncasecmp(path, kPrefix, sizeof(kPrefix) - 1) == 0)
    {
        path += sizeof(kPrefix) - 1;
    }
    const ConfigurationObjects::EnginePolicyAudio& audio = m_policy.audio;
    auto* microphone = new FileMicrophone();
    microphone->setEngine(this);
    microphone->setFilePath(path);
    microphone->setBaseId(++m_fileMicrophoneCounter);
    microphone->m_internalRate = audio.internalRate;
    microphone->m_internalChannels = audio.internalChannels;
    // There is no device descriptor here, so the internal format also serves as the sampling
    // format.
    microphone->setSamplingRate(audio.internalRate);
    microphone->setChannels(audio.internalChannels);
    microphone->setBufferCount(0);
    microphone->setMsPerBuffer(0);
    // Negative means repeat without end. It is handled apart because the cast below would turn -1
    // into 4294967295 repeats.
    if (repeatCount < 0)
    {
        microphone->setEndlessRepeat(true);
    }
    else
    {
        microphone->setRepeatCount(static_cast<uint32_t>(repeatCount));
    }
    microphone->__add_a_reference();
    microphone->addUsage();
    m_microphones[AudioInstanceKey(microphone->getBaseId(), 0, 0)] = microphone;
    return microphone;
}

// Gives back one usage of a device or file microphone; the last one stops it, detaches its voice
// detector and drops the map's reference.
void Engine::destroyAudioInput(AudioInput* input)
{
    if (input == nullptr)
    {
        return;
    }
    input->removeUsage();
    if (input->getUsageCount() > 0)
    {
        return;
    }
    input->stop();
    if (AudioUtils::Vad* vad = input->getVad())
    {
        // The pointer is cleared before the release, so the microphone is never left pointing at a
        // detector that may be gone.
        input->setVad(nullptr);
        vad->__release_a_reference();
    }
    for (auto it = m_microphones.begin(); it != m_microphones.end(); ++it)
    {
        if (it->second == input)
        {
            m_microphones.erase(it);
            // An entry still waiting in m_delayedAudioInputs has its own reference, so the object
            // then survives until that entry is dropped. The loop must end here because the
            // iterator is no longer valid after the erase.
            input->__release_a_reference();
            return;
        }
    }
}

// Registers a target and starts the microphone for the first one. A false result after
// registration, caused by a failed start, leaves the target registered; the false results before
// that point do not add it.
bool Engine::subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target)
{
    if (input == nullptr || target == nullptr)
    {
        return false;
    }
    if (target->onAudioCaptureQueryEncoderKey() == 0)
    {
        Log::e(TAG, "subscribeToAudioInput: encoder type for target is invalid");
        return false;
    }
    bool added = false;
    bool failed = false;
    const size_t subscribers = input->registerNotificationTarget(target, &added, &failed);
    if (failed)
    {
        Log::e(TAG, "registerNotificationTarget failed - input subscription abandoned");
        return false;
    }
    // A target that was already registered changes nothing and succeeds. Only a new target that is
    // also the sole one goes on to the start below.
    if (!added || subscribers > 1)
    {
        // A microphone whose start failed for an earlier subscriber is not running: the newcomer would
        // otherwise go on as if it were (a transmission of silence). It is tried once more.
        if (added && !input->isCapturing() && !input->start())
        {
            Log::e(TAG, "subscribeToAudioInput: the microphone does not start");
            return false;
        }
        return true;
    }
    // A closure may still be pending from the previous last subscriber. It is cancelled along with
    // its reference, otherwise checkOnDelayedAudioInputs would stop the microphone under the new
    // subscriber.
    for (auto it = m_delayedAudioInputs.begin(); it != m_delayedAudioInputs.end(); ++it)
    {
        if (it->input == input)
        {
            m_delayedAudioInputs.erase(it);
            input->__release_a_reference();
            break;
        }
    }
    if (input->start())
    {
        return true;
    }
    // With a delay configured, a failed start is followed by the same deferred stop as a normal
    // unsubscription.
    if (m_policy.internals.delayedMicrophoneClosureSecs > 0)
    {
        addDelayedAudioInput("subscribeToAudioInput", input);
    }
    return false;
}

// Removes a target and closes the microphone once none is left, either at once or after the
// configured delay. A new subscriber within that delay cancels the closure.
void Engine::unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target)
{
    if (input == nullptr || target == nullptr)
    {
        return;
    }
    bool removed = false;
    if (input->unregisterNotificationTarget(target, &removed) > 0)
    {
        return;
    }
    if (m_policy.internals.delayedMicrophoneClosureSecs < 1)
    {
        Log::d(TAG, "unsubscribeFromAudioInput closing microphone");
        input->stop();
        return;
    }
    addDelayedAudioInput("unsubscribeFromAudioInput", input);
}

// Schedules a stop, keeping at most one entry per microphone. A repeated request moves the
// deadline of the existing entry and takes no second reference, so entries and references stay one
// to one.
void Engine::addDelayedAudioInput(const char* who, AudioInput* input)
{
    if (input == nullptr)
    {
        return;
    }
    const int32_t delaySecs = m_policy.internals.delayedMicrophoneClosureSecs;
    // The delay is clamped before the cast because a negative number would become a huge unsigned
    // one. With 5 seconds and a current time of 100000, the deadline is 105000.
    const uint64_t deadline = nowMs() + static_cast<uint64_t>(delaySecs > 0 ? delaySecs : 0) * 1000;
    const char* caller = who != nullptr ? who : "";
    for (DelayedAudioInput& delayed : m_delayedAudioInputs)
    {
        if (delayed.input == input)
        {
            delayed.deadlineMs = deadline;
            Log::d(TAG, "%s delaying microphone closure of %p for %d seconds (already previously delayed)", caller,
                   static_cast<void*>(input), static_cast<int>(delaySecs));
            return;
        }
    }
    Log::d(TAG, "%s delaying microphone closure of %p for %d seconds", caller, static_cast<void*>(input),
           static_cast<int>(delaySecs));
    // Keeps the microphone alive until its deferred stop, even if destroyAudioInput drops the
    // map's reference in the meantime.
    input->__add_a_reference();
    m_delayedAudioInputs.push_back(DelayedAudioInput{input, deadline});
}

// Stops the microphones whose delay has run out. The time passed in must come from the same clock
// as nowMs(), which set the deadlines.
void Engine::checkOnDelayedAudioInputs(uint64_t now)
{
    for (auto it = m_delayedAudioInputs.begin(); it != m_delayedAudioInputs.end();)
    {
        // A deadline equal to the current time counts as due: 105000 is kept at 104999 and stopped
        // at 105000.
        if (it->deadlineMs > now)
        {
            ++it;
            continue;
        }
        // The pointer is copied out because the erase destroys the entry. The erase also yields
        // the next position, so this branch must not advance the iterator itself.
        AudioInput* input = it->input;
        it = m_delayedAudioInputs.erase(it);
        Log::d(TAG, "checkOnDelayedAudioInputs stopping %p", static_cast<void*>(input));
        input->stop();
        input->__release_a_reference();
    }
}

// Stops the waiting microphones at once, whatever their deadlines.
void Engine::stopAllDelayedAudioInputs()
{
    std::vector<DelayedAudioInput> delayed;
    // The member list is empty before the first stop, so an entry added during the loop would go
    // to the member and not disturb the list being walked.
    delayed.swap(m_delayedAudioInputs);
    for (DelayedAudioInput& item : delayed)
    {
        Log::d(TAG, "stopAllDelayedAudioInputs stopping %p", static_cast<void*>(item.input));
        item.input->stop();
        item.input->__release_a_reference();
    }
}

// Stops the devices but leaves them in their maps with usages and references untouched; callers
// still have to give back what they created.
void Engine::audioSystemShutdown()
{
    if (!m_policy.audio.enabled)
    {
        return;
    }
    Log::d(TAG, "audioSystemShutdown starting");
    Log::d(TAG, "shutting down speakers ..........");
    // A copy: stopping a device never changes the maps, but the copy keeps that from mattering.
    std::vector<AudioOutput*> speakers;
    {
        std::lock_guard<std::recursive_mutex> guard(m_deviceLock);
        for (auto& item : m_speakers)
        {
            speakers.push_back(item.second);
        }
    }
    for (AudioOutput* speaker : speakers)
    {
        Log::d(TAG, "{%p} shutting down speaker device %d", static_cast<void*>(this), speaker->getDeviceId());
        speaker->stop();
    }
    Log::d(TAG, "shutting down microphones ..........");
    for (auto& item : m_microphones)
    {
        Log::d(TAG, "{%p} shutting down microphone device %d", static_cast<void*>(this), item.second->getDeviceId());
        item.second->stop();
    }
    Log::d(TAG, "audioSystemShutdown done");
}

// A speaker's housekeeping must not lead to destroyAudioOutput for that same speaker, since
// erasing its entry would invalidate this loop's iterator.
void Engine::housekeepSpeakers()
{
    for (auto& item : m_speakers)
    {
        item.second->performHousekeeping();
    }
}

// Returns a loaded resource from the cache, loading it on first use. The caller owns one reference
// and must release it. The key is the exact text, so two spellings of one location are loaded and
// kept separately.
CachedAudioResource* Engine::getAudioResource(const char* uri)
{
    const std::string text = uri != nullptr ? uri : "";
    auto it = m_audioResources.find(text);
    if (it != m_audioResources.end())
    {
        it->second->__add_a_reference();
        return it->second;
    }
    auto* resource = new CachedAudioResource();
    resource->__add_a_reference();
    // A failed load is not cached, so the next request for the same text tries again.
    if (!resource->load(text.c_str()))
    {
        Log::w(TAG, "getAudioResource could not load '%s'", text.c_str());
        resource->__release_a_reference();
        return nullptr;
    }
    m_audioResources[text] = resource;
    // The first reference stays with the cache, and this second one goes to the caller.
    resource->__add_a_reference();
    return resource;
}

// Drops only the cache's own references. A resource that a caller still holds lives on, but a
// later request for it loads a new copy.
void Engine::releaseCachedAudioResources()
{
    for (auto& item : m_audioResources)
    {
        item.second->__release_a_reference();
    }
    m_audioResources.clear();
}

// No preparation happens here, as devices are made on demand by the create methods.
int Engine::audioSystemInit()
{
    return 0;
}

// The samples are ignored and the result is 0 for any input.
int Engine::onWriteAndroidMicrophoneAudio(const int16_t*, size_t)
{
    return 0;
}

// The buffer is left unwritten, so its contents afterwards are whatever the caller put there.
int Engine::onReadAndroidSpeakerAudio(int16_t*, size_t)
{
    return 0;
}
