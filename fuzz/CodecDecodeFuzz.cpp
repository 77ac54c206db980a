// Outside payloads through every decoder, with and without a conversion to the internal format, into
// an area of exactly the capacity the input names: nothing may be written past it, the result may not
// exceed it and the status is 0, 1 or 2.
#include "audio/codecs/AmrNb.h"
#include "audio/codecs/G711.h"
#include "audio/codecs/G729.h"
#include "audio/codecs/Gsm.h"
#include "audio/codecs/OpusCodec.h"
#include "audio/codecs/Pcm.h"
#include "audio/codecs/SpeexNb.h"
#include "audio/codecs/libg711/g711.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pcm16_alaw_tableinit();
    pcm16_ulaw_tableinit();
    alaw_pcm16_tableinit();
    ulaw_pcm16_tableinit();
    return 0;
}

namespace {
std::unique_ptr<IDecoder> makeDecoder(int which)
{
    switch (which)
    {
    case 0:
        return std::make_unique<PcmDecoder>();
    case 1:
        return std::make_unique<G711Decoder>(G711Base::tUlaw);
    case 2:
        return std::make_unique<G711Decoder>(G711Base::tAlaw);
    case 3:
        return std::make_unique<OpusCodecDecoder>();
    case 4:
        return std::make_unique<SpeexNbDecoder>();
    case 5:
        return std::make_unique<AmrNbDecoder>();
    case 6:
        return std::make_unique<GsmDecoder>();
    default:
        return std::make_unique<G729Decoder>();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
    {
        return 0;
    }
    // Byte 0: decoder (low 3 bits) and internal format (bit 3: 16000 Hz stereo, else the codec's own
    // format, which for Opus is 16000 Hz mono); bytes 1-2: capacity; the rest: the payload, given twice
    // so that a converter's delay is passed.
    const int which = data[0] & 7;
    const bool converts = (data[0] & 8) != 0;
    const size_t capacity = static_cast<size_t>(data[1] | (data[2] << 8)) % 40001;
    auto decoder = makeDecoder(which);
    const int rate = converts || which == 3 ? 16000 : 8000;
    const int channels = converts ? 2 : 1;
    decoder->setSamplingRate(rate);
    decoder->setChannels(channels);
    decoder->m_internalRate = rate;
    decoder->m_internalChannels = channels;
    if (!decoder->start())
    {
        std::abort();
    }
    const uint8_t* payload = size > 3 ? data + 3 : nullptr;
    for (int round = 0; round < 2; ++round)
    {
        // Its own allocation, so that AddressSanitizer sees a write past the end.
        std::vector<short> area(capacity);
        const int32_t result = decoder->decode(payload, size - 3, area.data(), capacity);
        if (result > static_cast<int32_t>(capacity) || decoder->getDecodeStatus() > 2)
        {
            std::abort();
        }
    }
    decoder->stop();
    return 0;
}
