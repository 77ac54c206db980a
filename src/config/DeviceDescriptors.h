#pragma once

// Audio devices, host-supplied network devices and the host's network interfaces as JSON documents.

#include "config/ConfigurationObjectBase.h"
#include "config/Document.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {
// One audio device: read from the host when it registers a device of its own, kept in every entry of the engine's
// audio device registry and written inside ListOfAudioDeviceDescriptor.
class AudioDeviceDescriptor : public ConfigurationObjectBase,
                              public Deserializable<AudioDeviceDescriptor>,
                              public Clearable<AudioDeviceDescriptor>
{
public:
    enum Direction_t : uint32_t
    {
        dirUnknown = 0,
        dirInput = 1, // capture
        dirOutput = 2 // playout
    };

    int32_t deviceId = 0; // assigned by the engine when it enters the device in its registry
    int32_t samplingRate = 0;
    int32_t channels = 0;
    Direction_t direction = dirUnknown;
    int32_t boostPercentage = 0;
    bool isAdad = false; // registered by the host
    std::string name;
    std::string manufacturer;
    std::string model;
    std::string hardwareId; // selects the hardware in the platform audio layer
    std::string serialNumber;
    bool isDefault = false;
    std::string type;
    std::string extra;
    bool isPresent = false;

    // One printable line of at most 2047 characters.
    std::string toString() const override;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("deviceId", self.deviceId);
        v("samplingRate", self.samplingRate);
        v("channels", self.channels);
        v("direction", self.direction);
        v("boostPercentage", self.boostPercentage);
        v("isAdad", self.isAdad);
        v("name", self.name);
        v("manufacturer", self.manufacturer);
        v("model", self.model);
        v("hardwareId", self.hardwareId);
        v("serialNumber", self.serialNumber);
        v("isDefault", self.isDefault);
        v("type", self.type);
        v("extra", self.extra);
        v("isPresent", self.isPresent);
    }
};

// The audio devices the engine lists for the host, in ascending device id.
class ListOfAudioDeviceDescriptor : public ConfigurationObjectBase,
                                    public WriteOnlyDocument,
                                    public Serializable<ListOfAudioDeviceDescriptor>
{
public:
    std::vector<AudioDeviceDescriptor> list;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("list", self.list);
    }
};

// A network device through which the host carries a group's datagrams. Only ever read.
class NetworkDeviceDescriptor : public ConfigurationObjectBase,
                                public Deserializable<NetworkDeviceDescriptor>,
                                public Clearable<NetworkDeviceDescriptor>
{
public:
    int32_t deviceId = 0; // assigned by the engine at registration
    std::string name;
    std::string manufacturer;
    std::string model;
    std::string hardwareId;
    std::string serialNumber;
    std::string type;
    std::string extra;

    // One printable line of at most 2047 characters.
    std::string toString() const override;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("deviceId", self.deviceId);
        v("name", self.name);
        v("manufacturer", self.manufacturer);
        v("model", self.model);
        v("hardwareId", self.hardwareId);
        v("serialNumber", self.serialNumber);
        v("type", self.type);
        v("extra", self.extra);
    }
};

// One network interface of the host machine, as the C interface lists them.
class NetworkInterfaceDevice : public ConfigurationObjectBase, public WriteOnlyDocument
{
public:
    std::string name;
    std::string friendlyName;
    std::string description;
    int32_t family = -1; // the system's address family number of `address`
    std::string address;
    bool available = false; // up and running
    bool isLoopback = false;
    bool supportsMulticast = false;
    std::string hardwareAddress;

    void initForDocumenting() override;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("name", self.name);
        v("friendlyName", self.friendlyName);
        v("description", self.description);
        v("family", self.family);
        v("address", self.address);
        v("available", self.available);
        v("isLoopback", self.isLoopback);
        v("supportsMulticast", self.supportsMulticast);
        v("hardwareAddress", self.hardwareAddress);
    }
};

class ListOfNetworkInterfaceDevice : public ConfigurationObjectBase,
                                     public WriteOnlyDocument,
                                     public Serializable<ListOfNetworkInterfaceDevice>
{
public:
    std::vector<NetworkInterfaceDevice> list;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("list", self.list);
    }
};
} // namespace ConfigurationObjects
