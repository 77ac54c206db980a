#pragma once

#include "security/OpenSslHolders.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Crypto {

// Incremental SHA-256: open, add any number of times, finalize, then read the digest.
// One object belongs to one thread at a time.
class Digester
{
public:
    Digester() = default;
    Digester(const Digester&) = delete;
    Digester& operator=(const Digester&) = delete;
    virtual ~Digester() = default;

    // Starts a new digest, dropping any earlier one. Library failures are logged (tag "Crypto").
    bool open();
    bool add(const void* data, size_t length);
    bool finalize();

    // 32 after a successful finalize, else 0.
    uint32_t getDigestSize() const
    {
        return m_digestSize;
    }
    // The digest bytes, null before finalize.
    const uint8_t* getDigest() const
    {
        return m_digest.get();
    }
    // 64 upper-case hexadecimal characters after finalize, empty before.
    const std::string& getDigestHexString() const
    {
        return m_digestHex;
    }

    // Frees the context and the digest bytes; the text stays until the object goes.
    void close();

private:
    MdCtxPtr m_context;
    std::unique_ptr<uint8_t[]> m_digest;
    uint32_t m_digestSize = 0;
    std::string m_digestHex;
};

} // namespace Crypto
