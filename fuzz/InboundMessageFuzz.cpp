// Relay messages from arbitrary bytes: parse, then read every key a handler reads, as each width.
#include "net/relay/ProtocolUtils.h"
#include "runtime/BufferPool.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {
const char* const kKeys[] = {"result",
                             "clientToken",
                             "serverToken",
                             "sig",
                             "clientTs",
                             "serverTs",
                             "cryptoType",
                             "sessionId",
                             "lastCtr",
                             "address",
                             "port",
                             "streamingPwd",
                             "keepaliveIntervalSecs",
                             "bytesInIvField",
                             "material",
                             "capabilities"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A fresh pool each time, so the buffer holds exactly the input and ASan sees any read past it.
    BufferPool pool;
    ReferencedBuffer* buffer = pool.allocate(size > 0 ? data : reinterpret_cast<const uint8_t*>(""), size);
    {
        ProtocolUtils::InboundMessage message(buffer);
        if (message.parse())
        {
            for (const char* key : kKeys)
            {
                std::string text;
                uint16_t u16 = 0;
                uint32_t u32 = 0;
                uint64_t u64 = 0;
                message.get(key, text);
                message.get(key, u16);
                message.get(key, u32);
                message.get(key, u64);
            }
        }
    }
    buffer->__release_a_reference();
    return 0;
}
