// Certificate-store images from outside: arbitrary bytes, and a real store image damaged by the input.
// Neither may crash, and a damaged image must never open.
#include "runtime/FileUtils.h"
#include "security/CertStore.h"
#include "security/Digester.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
const char* const kPassword = "00";
std::vector<uint8_t> g_goodImage;

bool digestMatches(const uint8_t* image, size_t size)
{
    if (size < CertStore::kHeaderSize)
    {
        return false;
    }
    Crypto::Digester digester;
    if (!digester.open() || !digester.add(image, CertStore::kDigestOffset) ||
        !digester.add(image + CertStore::kHeaderSize, size - CertStore::kHeaderSize) || !digester.finalize())
    {
        return false;
    }
    return std::memcmp(digester.getDigest(), image + CertStore::kDigestOffset, 32) == 0;
}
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
    // The input as a whole image: it may open only when its digest is right.
    {
        CertStore store;
        if (store.setBuffer(data, size, kPassword) && !digestMatches(data, size))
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
    if (image == g_goodImage)
    {
        return 0; // unchanged: known to open, and each open derives a key
    }
    CertStore store;
    if (store.setBuffer(image.data(), image.size(), kPassword))
    {
        abort();
    }
    return 0;
}
