// The audio device registry: what devices exist, their ids, the device list, and the host's buffer traffic.

#include "engine/Engine.h"

#include "audio/ApplicationSpeaker.h"
#include "audio/AudioInput.h"
#include "audio/AudioOutput.h"
#include "audio/AudioUtils.h"
#include "config/Document.h"
#include "runtime/ILogger.h"
#include "runtime/ReferencedBuffer.h"

#include <nlohmann/json.hpp>

#include <cstring>

namespace {

const char* const TAG = "Engine";

// Ids travel as signed 16-bit values.
constexpr int32_t kMaxAudioDeviceId = 32767;

// Compares the seven identifying texts. It is a template because enumerated devices and the
// policy's named devices are different types, and hardwareId is a separate argument because a
// named device keeps that text in its id field.
template <typename Source>
bool sameTexts(const ConfigurationObjects::AudioDeviceDescriptor& d, const Source& s, const std::string& hardwareId)
{
    return d.name == s.name && d.manufacturer == s.manufacturer && d.model == s.model && d.hardwareId == hardwareId &&
           d.serialNumber == s.serialNumber && d.type == s.type && d.extra == s.extra;
}

} // namespace

// Starts one past the counter and tries at most 32767 candidates, so each id from 1 to 32767 is
// tested once before the search gives up. With the counter at 32767, the first candidate, 32768,
// becomes 1. A result of 0 means that every id is taken, which is why 0 is not handed out as an
// id; the counter then keeps its value.
int16_t Engine::chooseDeviceId(int32_t& counter, const std::function<bool(int16_t)>& taken)
{
    // Past the 16-bit range the choice wraps to 1, skipping ids in use.
    int32_t candidate = counter + 1;
    for (int32_t tries = 0; tries < kMaxAudioDeviceId; ++tries, ++candidate)
    {
        if (candidate < 1 || candidate > kMaxAudioDeviceId)
        {
            candidate = 1;
        }
        if (!taken(static_cast<int16_t>(candidate)))
        {
            // Storing the chosen id makes the next search start after it, so an id freed by
            // unregistering is not handed out again until the counter has wrapped round to it.
            counter = candidate;
            return static_cast<int16_t>(candidate);
        }
    }
    return 0;
}

int16_t Engine::takeAudioDeviceId()
{
    // The caller holds the device lock.
    return chooseDeviceId(m_audioDeviceIdCounter,
                          [this](int16_t id) { return m_audioDevices.find(id) != m_audioDevices.end(); });
}

// Parses and checks the host's descriptor first, then takes the device lock only to pick an id and
// store the entry. Returns the new id, which is 1 or more, or -2 on any failure.
int Engine::audioDeviceRegister(const char* descriptorJson, VocadeAudioDeviceCtlFunc_t ctlFunction)
{
    auto* entry = new RegistryAudioDevice();
    // This creation reference belongs to the function until the entry is in the map, so each
    // failure path has to release it.
    entry->__add_a_reference();
    entry->ctlFunction = ctlFunction;
    ConfigurationObjects::AudioDeviceDescriptor& d = entry->descriptor;

    const char* error = nullptr;
    nlohmann::json parsed;
    // The order matters: the descriptor is filled only from text that has already parsed as a JSON
    // object, so an array or a bare number is refused here.
    if (!ConfigurationObjects::Detail::parseText(descriptorJson, parsed) || !parsed.is_object() ||
        !d.deserialize(descriptorJson))
    {
        error = "cannot parse audio device descriptor JSON configuration";
    }
    else if (d.samplingRate != 8000 && d.samplingRate != 16000)
    {
        error = "audio device descriptor has an invalid sampling rate";
    }
    else if (d.channels != 1 && d.channels != 2)
    {
        error = "audio device descriptor has an invalid channel count";
    }
    else if (d.direction != ConfigurationObjects::AudioDeviceDescriptor::dirInput &&
             d.direction != ConfigurationObjects::AudioDeviceDescriptor::dirOutput)
    {
        error = "audio device descriptor has an invalid direction";
    }
    if (error != nullptr)
    {
        Log::e(TAG, "%s", error);
        entry->__release_a_reference();
        return -2;
    }

    // Held from choosing the id until the entry is stored; otherwise two registrations could both
    // find the same id free.
    std::lock_guard<std::recursive_mutex> guard(m_deviceLock);
    const int16_t id = takeAudioDeviceId();
    if (id == 0)
    {
        Log::e(TAG, "audioDeviceRegister has no free device id");
        entry->__release_a_reference();
        return -2;
    }
    // Overwrites whatever device id the host's JSON carried.
    d.deviceId = id;
    // audioDeviceUnregister removes only entries with this flag; those added by
    // mergeAudioDeviceRegistry have it false.
    d.isAdad = true;
    Log::d(TAG, "audioDeviceRegister returning an id of %d", static_cast<int>(id));
    // The registry takes over the creation reference.
    m_audioDevices[id] = entry;
    return id;
}

// Removes a host-registered device and drops the registry's reference. An unknown id, or a device
// that the host did not register, leaves the registry as it was, and the result is 0 in those
// cases too.
int Engine::audioDeviceUnregister(int16_t deviceId)
{
    std::lock_guard<std::recursive_mutex> guard(m_deviceLock);
    auto it = m_audioDevices.find(deviceId);
    if (it == m_audioDevices.end())
    {
        return 0;
    }
    if (!it->second->descriptor.isAdad)
    {
        Log::e(TAG, "audioDeviceUnregister attempted to unregister a non-adad device %d", static_cast<int>(deviceId));
        return 0;
    }
    // The pointer is saved first because erasing the element invalidates the iterator.
    RegistryAudioDevice* entry = it->second;
    m_audioDevices.erase(it);
    entry->__release_a_reference();
    return 0;
}

// Copies the samples into a counted buffer and queues it for deliverHostWrite, so the host may
// reuse its own memory once the call returns. A null pointer is accepted only together with a
// count of zero.
int Engine::audioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples, size_t sampleCount)
{
    if (samples == nullptr && sampleCount > 0)
    {
        return -1;
    }
    // The address travels ahead of the samples: two 16-bit values, device id then instance id.
    ReferencedBuffer* buffer = allocateInputAudioReferencedBuffer(nullptr, sampleCount + 2);
    if (buffer == nullptr)
    {
        return -1;
    }
    uint8_t* area = buffer->data().data();
    // For 160 samples the buffer holds 162 values, or 324 bytes: 4 bytes of address, then 320 of
    // audio. deliverHostWrite reads the same layout, so the two must change together.
    const int16_t address[2] = {deviceId, instanceId};
    std::memcpy(area, address, sizeof(address));
    // memcpy must not be given a null pointer even for zero bytes, and samples may be null here.
    if (sampleCount > 0)
    {
        std::memcpy(area + sizeof(address), samples, sampleCount * sizeof(int16_t));
    }
    // The queue pointer is loaded once, so the null test and the call use the same value.
    TaskExecutor* queue = m_queue.load();
    if (queue == nullptr || !queue->submitFunction("audioDeviceWriteBuffer", &Engine::deliverHostWrite,
                                                   &Engine::dropHostWrite, this, buffer))
    {
        // With no task queued, neither callback will run, so the reference is given back here.
        buffer->__release_a_reference();
    }
    return 0;
}

// The queued half of audioDeviceWriteBuffer. It reads the address back, finds the microphone and
// passes on the samples behind the address. When no microphone matches, the samples are discarded,
// but the buffer is still released.
void Engine::deliverHostWrite(void* engine, void* buffer)
{
    auto* held = static_cast<ReferencedBuffer*>(buffer);
    const uint8_t* area = held->data().data();
    int16_t address[2] = {0, 0};
    std::memcpy(address, area, sizeof(address));
    if (AudioInput* input = static_cast<Engine*>(engine)->getMicrophone(address[0], address[1]))
    {
        // Any microphone takes written samples as if it had captured them.
        const size_t count = held->data().length() / sizeof(int16_t) - 2;
        input->notifyTargets(reinterpret_cast<const short*>(area + sizeof(address)), count);
    }
    held->__release_a_reference();
}

// Handed to the queue alongside deliverHostWrite. It releases the buffer without delivering it, so
// the reference is not leaked when the samples go nowhere.
void Engine::dropHostWrite(void*, void* buffer)
{
    static_cast<ReferencedBuffer*>(buffer)->__release_a_reference();
}

// Fills the host's buffer from an application speaker. Returns what readInto reports, or -1 for
// bad arguments (a count of 32768 is already too large), -4 on the engine's own queue and -5 when
// no suitable speaker exists.
int Engine::audioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t sampleCount)
{
    // The count comes back through a signed 16-bit value.
    if (buffer == nullptr || sampleCount == 0 || sampleCount > static_cast<size_t>(kMaxAudioDeviceId))
    {
        return -1;
    }
    TaskExecutor* queue = m_queue.load();
    if (queue != nullptr && queue->isDispatcherThread())
    {
        Log::e(TAG, "audioDeviceReadBuffer called on the engine's own queue, which would wait for itself");
        return -4;
    }
    ApplicationSpeaker* speaker = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(m_deviceLock);
        // A missing speaker and a speaker of another class both give null here, since dynamic_cast
        // passes null through.
        speaker = dynamic_cast<ApplicationSpeaker*>(getSpeaker(deviceId, instanceId));
        if (speaker == nullptr)
        {
            return -5;
        }
        // Taken while the lock is held, so the speaker stays alive after the lock is released.
        // readInto then runs outside the lock and does not hold up other users of the registry.
        speaker->__add_a_reference();
    }
    const int count = speaker->readInto(reinterpret_cast<short*>(buffer), sampleCount);
    speaker->__release_a_reference();
    return count;
}

// Prefers the exact device and instance, then falls back to the first microphone found with the
// same device id. If only device 5, instance 1 exists, a request for device 5, instance 9 gets
// that one. Device id 0 has no fallback.
AudioInput* Engine::getMicrophone(int16_t deviceId, int16_t instanceId)
{
    auto exact = m_microphones.find(AudioInstanceKey(0, deviceId, instanceId));
    if (exact != m_microphones.end())
    {
        return exact->second;
    }
    if (deviceId == 0)
    {
        return nullptr;
    }
    for (auto& entry : m_microphones)
    {
        if (std::get<1>(entry.first) == deviceId)
        {
            return entry.second;
        }
    }
    return nullptr;
}

// Finds exact matches only, unlike getMicrophone. The result carries no added reference, so a
// caller that keeps it must hold the device lock until it has taken one, as audioDeviceReadBuffer
// does; the recursive mutex allows the second locking here.
AudioOutput* Engine::getSpeaker(int16_t deviceId, int16_t instanceId)
{
    std::lock_guard<std::recursive_mutex> guard(m_deviceLock);
    auto it = m_speakers.find(AudioInstanceKey(0, deviceId, instanceId));
    return it != m_speakers.end() ? it->second : nullptr;
}

void Engine::buildAudioDeviceRegistry(bool clearFirst)
{
    // With audio or hardware audio disabled the registry stays untouched, even when clearFirst is
    // set.
    if (!m_policy.audio.enabled || !m_policy.audio.hardwareEnabled)
    {
        return;
    }
    std::vector<AudioUtils::_AudioDeviceInfo_t> inputs;
    std::vector<AudioUtils::_AudioDeviceInfo_t> outputs;
    AudioUtils::getAudioDeviceList(AudioUtils::adtInput, inputs);
    AudioUtils::getAudioDeviceList(AudioUtils::adtOutput, outputs);
    // The system's devices are listed before locking, so a slow enumeration does not block others.
    // Clearing and merging share one lock, so no other holder sees the registry half rebuilt.
    std::lock_guard<std::recursive_mutex> guard(m_deviceLock);
    if (clearFirst)
    {
        clearAudioDeviceRegistry();
    }
    mergeAudioDeviceRegistry(inputs, outputs);
}

// Marks every entry absent, then marks again those that a source matches. An unmatched entry stays
// in the map, so a device that comes back with the same texts keeps its id. The caller must hold
// the device lock.
void Engine::mergeAudioDeviceRegistry(const std::vector<AudioUtils::_AudioDeviceInfo_t>& inputs,
                                      const std::vector<AudioUtils::_AudioDeviceInfo_t>& outputs)
{
    for (auto& entry : m_audioDevices)
    {
        entry.second->descriptor.isPresent = false;
    }

    // Marks the entry of the same direction and seven texts present, or adds one.
    auto merge = [this](uint32_t direction, const auto& source, const std::string& hardwareId) {
        for (auto& entry : m_audioDevices)
        {
            ConfigurationObjects::AudioDeviceDescriptor& d = entry.second->descriptor;
            // Direction is part of the match, so a headset listed as both input and output gets
            // two entries with two ids. Sources that agree in direction and all texts share one
            // entry.
            if (d.direction == direction && sameTexts(d, source, hardwareId))
            {
                d.isPresent = true;
                return;
            }
        }
        const int16_t id = takeAudioDeviceId();
        // Only this device is left out; the merge goes on with the rest.
        if (id == 0)
        {
            Log::e(TAG, "no free device id for audio device '%s'", source.name.c_str());
            return;
        }
        auto* added = new RegistryAudioDevice();
        added->__add_a_reference();
        ConfigurationObjects::AudioDeviceDescriptor& d = added->descriptor;
        d.deviceId = id;
        d.direction = static_cast<ConfigurationObjects::AudioDeviceDescriptor::Direction_t>(direction);
        d.name = source.name;
        d.manufacturer = source.manufacturer;
        d.model = source.model;
        d.hardwareId = hardwareId;
        d.serialNumber = source.serialNumber;
        d.type = source.type;
        d.extra = source.extra;
        d.isDefault = source.isDefault;
        d.isPresent = true;
        d.samplingRate = m_policy.audio.internalRate;
        d.channels = m_policy.audio.internalChannels;
        d.boostPercentage = 0;
        d.isAdad = false;
        m_audioDevices[id] = added;
    };

    using Direction = ConfigurationObjects::AudioDeviceDescriptor;
    for (const auto& device : inputs)
    {
        merge(Direction::dirInput, device, device.hardwareId);
    }
    // Named devices go through the same match after the enumerated ones, so one that repeats a
    // known device adds no second entry.
    for (const auto& named : m_policy.namedAudioDevices.inputs)
    {
        merge(Direction::dirInput, named, named.id);
    }
    for (const auto& device : outputs)
    {
        merge(Direction::dirOutput, device, device.hardwareId);
    }
    for (const auto& named : m_policy.namedAudioDevices.outputs)
    {
        merge(Direction::dirOutput, named, named.id);
    }
}

// Drops the registry's reference to each entry before emptying the map. It takes no lock itself,
// and the id counter is not reset, so devices added afterwards continue the numbering.
void Engine::clearAudioDeviceRegistry()
{
    for (auto& entry : m_audioDevices)
    {
        entry.second->__release_a_reference();
    }
    m_audioDevices.clear();
}

void Engine::releaseAudioDeviceRegistry()
{
    clearAudioDeviceRegistry();
}

// Rebuilds on the engine's queue without clearing, so known devices keep their ids, then hands the
// new list to the host.
void Engine::refreshAudioDevices()
{
    submit("refreshAudioDevices", [this] {
        Log::d(TAG, "refreshAudioDevices");
        buildAudioDeviceRegistry(false);
        std::string list;
        {
            std::lock_guard<std::recursive_mutex> guard(m_deviceLock);
            _internal_getAudioDevicesJson(list);
        }
        // Called after the inner scope has released its lock, so the handler does not run under
        // it.
        onEngineAudioDevicesRefreshed(list.c_str());
    });
}

// Builds the list on the engine's queue and waits for it, or builds it directly when already on
// that queue. Without a queue, out is left empty.
void Engine::getAudioDevicesJson(std::string& out)
{
    Log::d(TAG, "{%p} getAudioDevicesJson", static_cast<void*>(this));
    out.clear();
    TaskExecutor* queue = m_queue.load();
    if (queue == nullptr)
    {
        return;
    }
    if (queue->isDispatcherThread())
    {
        // A host callback on the engine's own queue: waiting for a task there would never end.
        std::lock_guard<std::recursive_mutex> guard(m_deviceLock);
        _internal_getAudioDevicesJson(out);
        return;
    }
    std::string built;
    // Capturing the local string by reference works only because this call waits for the task to
    // finish.
    queue->submitAndWait("getAudioDevicesJson", [this, &built] {
        std::lock_guard<std::recursive_mutex> guard(m_deviceLock);
        _internal_getAudioDevicesJson(built);
    });
    out = std::move(built);
}

// Lists every entry, absent ones included, so readers must look at isPresent. Callers hold the
// device lock while the map is walked.
void Engine::_internal_getAudioDevicesJson(std::string& out)
{
    ConfigurationObjects::ListOfAudioDeviceDescriptor list;
    list.list.reserve(m_audioDevices.size());
    for (const auto& entry : m_audioDevices)
    {
        list.list.push_back(entry.second->descriptor);
    }
    out = list.serialize(-1);
}
