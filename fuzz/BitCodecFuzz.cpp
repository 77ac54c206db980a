// Outside payloads through the Codec 2 and MELPe decoders, with and without a conversion to the
// internal format, into an area of exactly the capacity the input names; and arbitrary pulls from the
// bit unpacker. Nothing may be written past an area, and no result may exceed what was asked for.
#include "audio/codecs/Codec2.h"
#include "audio/codecs/Melpe.h"
#include "audio/codecs/Wireline.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {
const int32_t kCodec2Rates[] = {3200, 2400, 1600, 1400, 1300, 1200, 700, 450};
const int32_t kMelpeRates[] = {600, 1200, 2400};

void unpack(const uint8_t* data, size_t size)
{
    // The first half is the bit string, the second the sequence of pulls.
    const size_t half = size / 2;
    WirelineBitUnpacker unpacker;
    unpacker.assign(data, half);
    for (size_t i = half; i < size; ++i)
    {
        const size_t before = unpacker.bitsPulled();
        if (data[i] & 0x80)
        {
            const size_t bits = data[i] & 0x7F;
            std::vector<uint8_t> out((bits + 7) / 8);
            const bool pulled = unpacker.pullBlock(out.data(), bits);
            if (pulled != (before + bits <= half * 8) || unpacker.bitsPulled() != (pulled ? before + bits : before))
            {
                std::abort();
            }
        }
        else
        {
            const unsigned count = 1 + (data[i] & 7);
            const uint8_t value = unpacker.pullBits(count);
            if ((value & (0xFF >> count)) != 0)
            {
                std::abort();
            }
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
    {
        return 0;
    }
    // Byte 0: bit 7 unpacker only; bit 6 MELPe, else Codec 2; bit 5 internal format 16000 Hz stereo,
    // else 8000 Hz mono; low bits the rate. Bytes 1-2: capacity. The rest: the payload, given twice so
    // that a converter's delay is passed.
    if (data[0] & 0x80)
    {
        unpack(data + 1, size - 1);
        return 0;
    }
    const bool melpe = (data[0] & 0x40) != 0;
    const bool converts = (data[0] & 0x20) != 0;
    std::unique_ptr<IDecoder> decoder;
    if (melpe)
    {
        decoder = std::make_unique<MelpeDecoder>(kMelpeRates[(data[0] & 0x1F) % 3]);
    }
    else
    {
        decoder = std::make_unique<Codec2Decoder>(kCodec2Rates[data[0] & 7]);
    }
    const size_t capacity = static_cast<size_t>(data[1] | (data[2] << 8)) % 40001;
    const int rate = converts ? 16000 : 8000;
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
        std::vector<short> area(capacity);
        const int32_t result = decoder->decode(payload, size - 3, area.data(), capacity);
        if (result < 0 || static_cast<size_t>(result) > capacity)
        {
            std::abort();
        }
    }
    return 0;
}
