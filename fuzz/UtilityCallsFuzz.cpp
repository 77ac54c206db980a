// The C interface's calls that take outside bytes: decryption, signature checks, certificate
// descriptors, host network device registration, and the descriptor of an arbitrary file. None may
// crash; an arbitrary file is never called verified, and a registration answers -2 or a device id.
#include "support/ScratchDirectory.h"
#include "support/TestCertificates.h"
#include "vocade/VocadeEngine.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int32_t hostLink(int16_t, VocadeNetworkDeviceCtlOp_t, const char*, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                 uintptr_t)
{
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vocadeSetLogLevel(VOCADE_LOG_LEVEL_FATAL);
    const std::string policy = R"({"networking":{"defaultNic":"lo"},"database":{"type":0},"security":{"certificate":)" +
                               TestCertificates::leafPairJson() + "}}";
    if (vocadeInitialize(policy.c_str(), "{}", "") != VOCADE_RESULT_OK)
    {
        std::abort();
    }
    // Shut down ahead of the crypto library's own exit handler, so the library's threads end while it
    // can still free their state.
    std::atexit([] { vocadeShutdown(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const uint8_t selector = data[0];
    const uint8_t* body = data + 1;
    const size_t length = size - 1;
    const std::string text(reinterpret_cast<const char*>(body), length);
    switch (selector % 5)
    {
    case 0: {
        std::vector<uint8_t> out(length + 32);
        const int n = vocadeDecrypt(body, length, out.data(), "00112233445566778899aabbccddeeff");
        if (n > static_cast<int>(length))
        {
            std::abort();
        }
        break;
    }
    case 1: {
        // The document is the first line, the signed bytes the rest.
        const size_t split = text.find('\n');
        const std::string document = text.substr(0, split);
        const std::string signedBytes = split == std::string::npos ? std::string() : text.substr(split + 1);
        const int result = vocadeVerifySignature(reinterpret_cast<const uint8_t*>(signedBytes.data()),
                                                 signedBytes.size(), document.c_str());
        if (result != 0 && result != VOCADE_RESULT_INVALID_PARAMETERS && result != VOCADE_RESULT_GENERAL_FAILURE)
        {
            std::abort();
        }
        break;
    }
    case 2: {
        const std::string list = vocadeGetArrayOfCertificateDescriptorsFromPem(text.c_str());
        if (!list.empty() && !nlohmann::json::accept(list))
        {
            std::abort();
        }
        break;
    }
    case 3: {
        const int id = vocadeNetworkDeviceRegister(text.c_str(), &hostLink);
        if (id != VOCADE_RESULT_NOT_INITIALIZED && id < 1)
        {
            std::abort();
        }
        if (id > 0)
        {
            vocadeNetworkDeviceUnregister(static_cast<int16_t>(id));
        }
        break;
    }
    default: {
        static const ScratchDirectory scratch;
        static const std::string path = scratch.path() + "/file";
        FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr)
        {
            return 0;
        }
        std::fwrite(body, 1, length, file);
        std::fclose(file);
        const nlohmann::json descriptor = nlohmann::json::parse(vocadeGetRiffDescriptor(path.c_str()), nullptr, false);
        if (!descriptor.is_object() || descriptor.value("verified", false))
        {
            std::abort();
        }
        break;
    }
    }
    return 0;
}
