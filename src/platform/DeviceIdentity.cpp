/*
 * Turns the machine id kept in a system file into a GUID-shaped identifier. The first candidate
 * file whose first line is not blank supplies the id, which goes through a keyed hash whose digest
 * is formatted as text. An empty string signals failure all the way from reading to hashing;
 * getDeviceId answers it with a random value and keeps whichever result it got for the life of the
 * process.
 */
#include "platform/DeviceIdentity.h"

#include "runtime/ILogger.h"
#include "runtime/TextUtils.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <fstream>
#include <mutex>

namespace {
const char* const TAG = "DeviceIdentity";

// Fixed for the application, so one machine always gets the same identifier while the machine id
// itself cannot be recovered from it.
const char kApplicationKey[] = "vocade-device-identity-v1";

std::string readMachineId(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths)
    {
        std::ifstream file(path);
        std::string line;
        if (file && std::getline(file, line))
        {
            // Strips the carriage return of a CRLF file too, since one extra byte would change the
            // whole hash. The cast keeps isspace defined for bytes above 127.
            while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())) != 0)
            {
                line.pop_back();
            }
            if (!line.empty())
            {
                return line;
            }
        }
    }
    return std::string();
}

std::string identityFromMachineId(const std::string& machineId)
{
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // The key length leaves out the terminating zero. A GUID takes 16 bytes, so a shorter digest
    // counts as failure.
    if (HMAC(EVP_sha256(), kApplicationKey, static_cast<int>(sizeof(kApplicationKey) - 1),
             reinterpret_cast<const unsigned char*>(machineId.data()), machineId.size(), digest,
             &digestLength) == nullptr ||
        digestLength < 16)
    {
        return std::string();
    }
    std::string text;
    Utils::stringFromGuid(digest, &text);
    return text;
}
} // namespace

namespace Platform {
std::string deviceIdFromMachineIdFiles(const std::vector<std::string>& paths)
{
    const std::string machineId = readMachineId(paths);
    return machineId.empty() ? std::string() : identityFromMachineId(machineId);
}

std::string getDeviceId()
{
    static std::once_flag once;
    static std::string identity;
    // Concurrent first callers wait here until identity is written; after that it is only read.
    std::call_once(once, [] {
        identity = deviceIdFromMachineIdFiles({"/etc/machine-id", "/var/lib/dbus/machine-id"});
        if (identity.empty())
        {
            identity = Utils::makeUuidString();
            Log::w(TAG, "no machine id available - using a device identifier for this process only");
        }
    });
    return identity;
}
} // namespace Platform
