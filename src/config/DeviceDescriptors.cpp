/*
 * Renders device descriptors as one line of key=value pairs for people to read, and fills a
 * network interface document with example values. Both renderers format into a fixed stack buffer,
 * so an overlong descriptor loses its tail instead of growing the line.
 */
#include "config/DeviceDescriptors.h"

#include <cstdio>

namespace ConfigurationObjects {
namespace {
// The printable lines are cut to what fits this buffer, terminator included.
constexpr size_t LINE_BUFFER_SIZE = 2048;
} // namespace

std::string AudioDeviceDescriptor::toString() const
{
    char line[LINE_BUFFER_SIZE];
    // The arguments follow the format string, not the order in fields(): isPresent comes before
    // extra here. A new field needs the same position in both the format and the arguments. extra
    // stands last, so it is the first to be cut.
    std::snprintf(line, sizeof(line),
                  "deviceId=%d, samplingRate=%d, channels=%d, direction=%d, boostPercentage=%d, isAdad=%d, name=%s, "
                  "manufacturer=%s, model=%s, hardwareId=%s, serialNumber=%s, isDefault=%d, type=%s, present=%d, "
                  "extra=%s",
                  deviceId, samplingRate, channels, static_cast<int>(direction), boostPercentage, isAdad ? 1 : 0,
                  name.c_str(), manufacturer.c_str(), model.c_str(), hardwareId.c_str(), serialNumber.c_str(),
                  isDefault ? 1 : 0, type.c_str(), isPresent ? 1 : 0, extra.c_str());
    return line;
}

std::string NetworkDeviceDescriptor::toString() const
{
    char line[LINE_BUFFER_SIZE];
    std::snprintf(line, sizeof(line),
                  "deviceId=%d, name=%s, manufacturer=%s, model=%s, hardwareId=%s, serialNumber=%s, type=%s, extra=%s",
                  deviceId, name.c_str(), manufacturer.c_str(), model.c_str(), hardwareId.c_str(), serialNumber.c_str(),
                  type.c_str(), extra.c_str());
    return line;
}

void NetworkInterfaceDevice::initForDocumenting()
{
    // Comes before the assignments, since a reset after them would wipe the example values.
    Detail::resetDocument(*this);
    name = "en0";
    friendlyName = "Wi-Fi";
    description = "A wi-fi adapter";
    family = 1;
    address = "127.0.0.1";
    available = true;
    isLoopback = true;
    supportsMulticast = false;
    hardwareAddress = "DE:AD:BE:EF:01:02:03";
}
} // namespace ConfigurationObjects
