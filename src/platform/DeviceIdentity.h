#pragma once

#include <string>
#include <vector>

namespace Platform {
// The installation's stable, opaque device identifier as lower-case GUID text with braces: an
// HMAC-SHA256 of the machine id (/etc/machine-id, else /var/lib/dbus/machine-id) under a fixed
// application key, so the machine id itself is never shown. Without a readable machine id: a random
// GUID made once per process, with a warning. Any thread.
std::string getDeviceId();
// The same from the first of these files that holds a machine id; empty when none does. Not cached.
std::string deviceIdFromMachineIdFiles(const std::vector<std::string>& paths);
} // namespace Platform
