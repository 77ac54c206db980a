#include "security/Random.h"

#include "runtime/ILogger.h"
#include "security/CryptoErrors.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace Crypto {

int randomBytes(void* buffer, size_t length)
{
    if (buffer == nullptr)
    {
        return length == 0 ? 1 : 0;
    }
    std::memset(buffer, 0, length);
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < length)
    {
        const size_t chunk = std::min<size_t>(length - done, INT_MAX);
        const int result = RAND_bytes(bytes + done, static_cast<int>(chunk));
        if (result != 1)
        {
            // Never hand out part of a random block: a caller that ignores the result then
            // sees zeros rather than bytes that look random but may not be.
            std::memset(buffer, 0, length);
            if (ERR_peek_last_error() == 0)
            {
                Log::e("Crypto", "RAND_bytes() failed");
            }
            reportLastOpenSslError();
            return result;
        }
        done += chunk;
    }
    return 1;
}

namespace {
template <typename T> T randomValue()
{
    T value = 0;
    randomBytes(&value, sizeof(value));
    return value;
}
} // namespace

uint16_t random16()
{
    return randomValue<uint16_t>();
}

uint32_t random32()
{
    return randomValue<uint32_t>();
}

uint64_t random64()
{
    return randomValue<uint64_t>();
}

} // namespace Crypto
