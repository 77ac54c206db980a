// Certificate-store images from outside: arbitrary bytes, and a real store image damaged by the input.
// Neither may crash, and a damaged image must never open.
#include "runtime/FileUtils.h"
#include "security/CertStore.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
const char* const kPassword = "00";
std::vector<uint8_t> g_goodImage;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string path = Utils::makeTempFile(Utils::getTempDirectory().c_str(), "certstorefuzz", ".store");
    CertStore store;
    if (path.empty() || !store.create(path.c_str(), kPassword))
    {
        abort();
    }
    std::ifstream in(path, std::ios::binary);
    g_goodImage.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    unlink(path.c_str());
    CertStore check;
    if (g_goodImage.size() <= CertStore::kHeaderSize ||
        !check.setBuffer(g_goodImage.data(), g_goodImage.size(), kPassword))
    {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The input as a whole image.
    {
        CertStore store;
        if (store.setBuffer(data, size, kPassword) && size < CertStore::kHeaderSize)
        {
            abort();
        }
    }
    // The input as (offset, xor) pairs applied to the good image: any real change must fail the open.
    std::vector<uint8_t> image = g_goodImage;
    for (size_t i = 0; i + 2 < size; i += 3)
    {
        const size_t offset = ((static_cast<size_t>(data[i]) << 8) | data[i + 1]) % image.size();
        image[offset] ^= data[i + 2];
    }
    CertStore store;
    const bool opened = store.setBuffer(image.data(), image.size(), kPassword);
    if (opened && image != g_goodImage)
    {
        abort();
    }
    return 0;
}
