/*
 * Maps 16-bit PCM to one-byte G.711 codes and back; each constructor picks the law once, as a
 * function pointer. Encoding draws 8000 Hz samples from the base class's queue, maps them and then
 * releases them, while decoding maps into the caller's area and has finishDecode convert there.
 * Neither direction holds library state, so stop has nothing to release.
 */
#include "audio/codecs/G711.h"

#include "audio/codecs/libg711/g711.h"

#include <algorithm>

namespace {
constexpr int kG711Rate = 8000;
constexpr int kChannels = 1;
} // namespace

G711Encoder::G711Encoder(G711Base::Type type) : m_code(type == G711Base::tAlaw ? pcm16_to_alaw : pcm16_to_ulaw)
{
    setFramingMs(20);
    setRtpTsMultiplier(8);
}

G711Encoder::~G711Encoder() = default;

bool G711Encoder::start()
{
    return IEncoder::start();
}

void G711Encoder::stop()
{}

size_t G711Encoder::largestPacketBytes()
{
    // One byte per sample makes the sample count the byte count too: 20 ms gives 2 x 80 = 160.
    return implementationPacketSamples();
}

size_t G711Encoder::extract(uint8_t* out, size_t* samples)
{
    *samples = 0;
    if (!canMakePackets())
    {
        return 0;
    }
    // Through the converted queue: a rate converter gives back less than a packet at first, and that
    // first part of the transmission must go out with the next packet, not be dropped.
    const size_t needed = implementationPacketSamples();
    const short* pcm = takeImplementationSamples(needed);
    if (pcm == nullptr)
    {
        return 0;
    }
    m_code(static_cast<int>(needed), pcm, out);
    // Released after encoding, since pcm points into the queue that this call shifts.
    consumeImplementationSamples(needed);
    *samples = needed;
    return needed;
}

int G711Encoder::getImplementationSamplingRate()
{
    return kG711Rate;
}

int G711Encoder::getImplementationChannels()
{
    return kChannels;
}

double G711Encoder::getSmoothingTxMs()
{
    return m_framingMs;
}

G711Decoder::G711Decoder(G711Base::Type type) : m_decode(type == G711Base::tAlaw ? alaw_to_pcm16 : ulaw_to_pcm16)
{}

G711Decoder::~G711Decoder() = default;

bool G711Decoder::start()
{
    setUpConversion();
    return true;
}

void G711Decoder::stop()
{}

int32_t G711Decoder::decode(const uint8_t* payload, size_t length, short* pcm, size_t capacity)
{
    m_decodeStatus = dsOk;
    if (payload == nullptr || pcm == nullptr)
    {
        return 0;
    }
    // One code becomes one sample, so the smaller of payload and room decides: 160 bytes with room
    // for 100 samples map 100.
    const size_t count = std::min(length, implementationSamplesFitting(capacity));
    if (count == 0)
    {
        return 0;
    }
    m_decode(static_cast<int>(count), payload, pcm);
    return finishDecode(pcm, count, capacity);
}

int G711Decoder::getImplementationSamplingRate()
{
    return kG711Rate;
}

int G711Decoder::getImplementationChannels()
{
    return kChannels;
}
