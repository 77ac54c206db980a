// The host network device registry: links of the host's own that carry groups' datagrams.

#include "engine/Engine.h"

#include "config/Document.h"
#include "runtime/ILogger.h"

#include <nlohmann/json.hpp>

#include <strings.h>

namespace {
// Keeps the host's devices in a map from id to a reference-counted entry that holds the parsed
// descriptor and the control function. Registration parses the descriptor first and takes
// m_deviceLock only to pick an id and store the entry; unregistration and lookup by name take the
// same lock. The map owns one reference to each entry, given back on unregistration or by the
// registry's destructor.
const char* const TAG = "Engine";
} // namespace

Engine::NetworkDeviceRegistry::~NetworkDeviceRegistry()
{
    for (auto& entry : entries)
    {
        entry.second->__release_a_reference();
    }
}

int Engine::networkDeviceRegister(const char* descriptorJson, VocadeNetworkDeviceCtlFunc_t ctlFunction)
{
    auto* entry = new RegistryNetworkDevice();
    entry->__add_a_reference();
    entry->ctlFunction = ctlFunction;
    nlohmann::json parsed;
    // The separate parse is there for the is_object() test: text such as [] or 5 is valid JSON but
    // no descriptor, and is refused before deserialize() sees it.
    if (!ConfigurationObjects::Detail::parseText(descriptorJson, parsed) || !parsed.is_object() ||
        !entry->descriptor.deserialize(descriptorJson))
    {
        Log::e(TAG, "cannot parse network device descriptor JSON configuration");
        entry->__release_a_reference();
        return -2;
    }

    std::lock_guard<std::recursive_mutex> guard(m_deviceLock);
    std::map<int16_t, RegistryNetworkDevice*>& entries = m_networkDevices.entries;
    const int16_t id = chooseDeviceId(m_networkDevices.idCounter,
                                      [&entries](int16_t candidate) { return entries.count(candidate) != 0; });
    if (id == 0)
    {
        Log::e(TAG, "networkDeviceRegister has no free device id");
        entry->__release_a_reference();
        return -2;
    }
    // Set after parsing, so the chosen id replaces whatever the descriptor text left in this
    // field.
    entry->descriptor.deviceId = id;
    Log::d(TAG, "networkDeviceRegister returning an id of %d", static_cast<int>(id));
    // The registry takes over the creation reference.
    entries[id] = entry;
    return id;
}

int Engine::networkDeviceUnregister(int16_t deviceId)
{
    std::lock_guard<std::recursive_mutex> guard(m_deviceLock);
    auto it = m_networkDevices.entries.find(deviceId);
    if (it != m_networkDevices.entries.end())
    {
        RegistryNetworkDevice* entry = it->second;
        m_networkDevices.entries.erase(it);
        entry->__release_a_reference();
    }
    // An unknown id gives 0 as well, so the result does not tell whether a device was removed.
    return 0;
}

// Names match without regard to case, so "Link1" finds "link1". The two outputs are written only
// on a match; otherwise the caller's values stay.
bool Engine::findNetworkDevice(const char* name, int16_t& deviceId, VocadeNetworkDeviceCtlFunc_t& ctlFunction)
{
    if (name == nullptr || name[0] == '\0')
    {
        return false;
    }
    std::lock_guard<std::recursive_mutex> guard(m_deviceLock);
    // Ascending ids: of two devices with one name the older registration wins.
    for (const auto& entry : m_networkDevices.entries)
    {
        if (strcasecmp(entry.second->descriptor.name.c_str(), name) == 0)
        {
            deviceId = entry.first;
            ctlFunction = entry.second->ctlFunction;
            return true;
        }
    }
    return false;
}

bool Engine::isRegisteredTransportId(const char* name)
{
    int16_t deviceId = 0;
    VocadeNetworkDeviceCtlFunc_t ctlFunction = nullptr;
    return findNetworkDevice(name, deviceId, ctlFunction);
}
