// Certificate-store images from outside. Most inputs are the store's body (the JSON its elements live
// in), sealed here as the store seals it (salt, AES-256-CBC under the password's key, SHA-256 over the
// header and body), so that the body's decryption, element list, references and certificates are
// reached; an opened store is then read back through every reader. The first byte picks the shape:
//   0: the rest as a whole image, which may open only when its digest is right;
//   1: the rest as (offset, xor) pairs applied to a real store image: any change must fail the open;
//   else: the rest as a body, sealed, which must open exactly when it is a valid list of elements.
#include "runtime/FileUtils.h"
#include "runtime/TextUtils.h"
#include "security/CertStore.h"
#include "security/Digester.h"
#include "security/KeyDerivation.h"
#include "security/Transformer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
const char* const kPassword = "00";
// The key setting the store reads in place of its built-in constant: the seal below must use the same.
const char* const kKeyConstant = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
                                 "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
const uint8_t kSalt[CertStore::kSaltSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<uint8_t> g_goodImage;
std::unique_ptr<uint8_t[]> g_key; // the body key for kSalt, derived once

bool digest(const uint8_t* image, size_t size, uint8_t* out)
{
    Crypto::Digester digester;
    if (size < CertStore::kHeaderSize || !digester.open() || !digester.add(image, CertStore::kDigestOffset) ||
        (size > CertStore::kHeaderSize &&
         !digester.add(image + CertStore::kHeaderSize, size - CertStore::kHeaderSize)) ||
        !digester.finalize())
    {
        return false;
    }
    std::memcpy(out, digester.getDigest(), 32);
    return true;
}

bool digestMatches(const uint8_t* image, size_t size)
{
    uint8_t expected[32];
    return digest(image, size, expected) && std::memcmp(expected, image + CertStore::kDigestOffset, 32) == 0;
}

// The store's key: the key constant with bytes 11 and 12 swapped, the password text and the salt, as
// hexadecimal text through the password derivation.
std::unique_ptr<uint8_t[]> deriveKey()
{
    uint8_t constant[64];
    if (Utils::hexToBytesConstrained(kKeyConstant, 128, constant) != sizeof(constant))
    {
        abort();
    }
    std::swap(constant[11], constant[12]);
    const std::string text =
        Utils::bytesToHexString(constant, sizeof(constant)) + kPassword + Utils::bytesToHexString(kSalt, sizeof(kSalt));
    std::unique_ptr<uint8_t[]> key;
    if (!Crypto::aesKeyFromPasswordhexString(text.c_str(), key))
    {
        abort();
    }
    return key;
}

std::vector<uint8_t> seal(const uint8_t* body, size_t size)
{
    std::vector<uint8_t> image(CertStore::kHeaderSize + size + Crypto::Transformer::kMaxOverhead, 0);
    std::memcpy(image.data(), "Vocade CertStore", CertStore::kMagicSize);
    image[CertStore::kVersionOffset] = CertStore::kVersion;
    std::memcpy(image.data() + CertStore::kSaltOffset, kSalt, sizeof(kSalt));
    auto encryptor = Crypto::newEncryptor(Crypto::Transformer::aAes256Cbc, g_key.get(), 256);
    if (!encryptor)
    {
        abort();
    }
    const size_t length = size == 0 ? 0 : encryptor->transform(body, size, 0, image.data() + CertStore::kHeaderSize);
    image.resize(CertStore::kHeaderSize + length);
    if (!digest(image.data(), image.size(), image.data() + CertStore::kDigestOffset))
    {
        abort();
    }
    return image;
}

// An open store answers every reader, and what it describes it can hand out.
void readBack(CertStore& store)
{
    ConfigurationObjects::CertStoreDescriptor descriptor;
    if (!store.getDescriptor(descriptor, true))
    {
        abort();
    }
    for (const auto& element : descriptor.certificates)
    {
        std::string certificate;
        std::string key;
        if (!store.loadCertificatePemIntoString(element.id.c_str(), certificate) || certificate.empty())
        {
            abort();
        }
        if (!store.loadPrivateKeyPemIntoString(element.id.c_str(), key))
        {
            abort();
        }
        store.loadElementResolvedInStore(element.id.c_str(), certificate, key);
        std::string id;
        if (!element.tags.empty())
        {
            store.getIdOfElementWithTag(element.tags.c_str(), id);
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv(CertStore::kKeySetting, kKeyConstant, 1);
    g_key = deriveKey();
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
    // The seal must be the store's own: an empty list sealed here opens.
    const char* const empty = "{\"certificates\":[]}";
    const std::vector<uint8_t> sealed = seal(reinterpret_cast<const uint8_t*>(empty), std::strlen(empty));
    CertStore mine;
    if (!mine.setBuffer(sealed.data(), sealed.size(), kPassword))
    {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const uint8_t shape = data[0];
    ++data;
    --size;
    if (shape == 0)
    {
        CertStore store;
        if (store.setBuffer(data, size, kPassword))
        {
            if (!digestMatches(data, size))
            {
                abort();
            }
            readBack(store);
        }
        return 0;
    }
    if (shape == 1)
    {
        std::vector<uint8_t> image = g_goodImage;
        for (size_t i = 0; i + 2 < size; i += 3)
        {
            const size_t offset = ((static_cast<size_t>(data[i]) << 8) | data[i + 1]) % image.size();
            image[offset] ^= data[i + 2];
        }
        if (image == g_goodImage)
        {
            return 0; // unchanged: known to open
        }
        CertStore store;
        if (store.setBuffer(image.data(), image.size(), kPassword))
        {
            abort();
        }
        return 0;
    }
    const std::vector<uint8_t> image = seal(data, size);
    CertStore store;
    if (store.setBuffer(image.data(), image.size(), kPassword))
    {
        readBack(store);
    }
    return 0;
}
