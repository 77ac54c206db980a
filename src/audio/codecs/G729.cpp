/*
 * Packs 10 ms frames of 8000 Hz mono into G.729 packets and unpacks them through bcg729, whose
 * per-stream history lives in a channel. start makes the channel and stop frees it; in between,
 * consecutive frames must pass through that one channel in order, because each is coded relative
 * to earlier ones. The encoder draws on the base class's queue, while the decoder writes to the
 * caller's area and has finishDecode convert it there.
 */
#include "audio/codecs/G729.h"

#include "runtime/ILogger.h"

#include <cstdint>

// bcg729's headers declare C functions without saying so.
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include <algorithm>

namespace {
const char* const kEncoderTag = "G729Encoder";
const char* const kDecoderTag = "G729Decoder";
constexpr int kG729Rate = 8000;
} // namespace

G729Encoder::G729Encoder()
{
    setFramingMs(20);
    setRtpTsMultiplier(8);
}

G729Encoder::~G729Encoder()
{
    // Frees a channel that was not stopped; after an explicit stop the pointer is null and this
    // does nothing.
    stop();
}

bool G729Encoder::start()
{
    // A second start without a stop keeps the running channel and its history.
    if (m_channel == nullptr)
    {
        // The 0 leaves the library's voice-activity detection off.
        m_channel = initBcg729EncoderChannel(0);
        if (m_channel == nullptr)
        {
            Log::e(kEncoderTag, "failed to create encoder");
            return false;
        }
    }
    return IEncoder::start();
}

void G729Encoder::stop()
{
    if (m_channel != nullptr)
    {
        closeBcg729EncoderChannel(m_channel);
        m_channel = nullptr;
        Log::d(kEncoderTag, "{%p} encoder destroyed", static_cast<void*>(this));
    }
}

size_t G729Encoder::largestPacketBytes()
{
    // 20 ms gives 2 frames and 20 bytes; 25 ms also gives 2, as the division drops the rest.
    return m_framingMs / 10u * kFrameBytes;
}

size_t G729Encoder::extract(uint8_t* out, size_t* samples)
{
    *samples = 0;
    if (m_channel == nullptr || !canMakePackets())
    {
        return 0;
    }
    // Through the converted queue, so that what a rate converter holds back at first is sent later.
    const size_t frames = m_framingMs / 10u;
    const size_t needed = frames * kFrameSamples;
    const short* pcm = takeImplementationSamples(needed);
    if (pcm == nullptr)
    {
        return 0;
    }
    size_t written = 0;
    for (size_t i = 0; i < frames; ++i)
    {
        uint8_t length = 0;
        bcg729Encoder(m_channel, pcm + i * kFrameSamples, out + written, &length);
        // Advances by the length the library reports, so the next frame starts right behind this
        // one.
        written += length;
    }
    consumeImplementationSamples(needed);
    *samples = needed;
    return written;
}

int G729Encoder::getImplementationSamplingRate()
{
    return kG729Rate;
}

int G729Encoder::getImplementationChannels()
{
    return 1;
}

double G729Encoder::getSmoothingTxMs()
{
    return m_framingMs;
}

G729Decoder::G729Decoder() = default;

G729Decoder::~G729Decoder()
{
    stop();
}

bool G729Decoder::start()
{
    if (m_channel == nullptr)
    {
        m_channel = initBcg729DecoderChannel();
        if (m_channel == nullptr)
        {
            Log::e(kDecoderTag, "failed to create decoder");
            return false;
        }
    }
    setUpConversion();
    return true;
}

void G729Decoder::stop()
{
    if (m_channel != nullptr)
    {
        closeBcg729DecoderChannel(m_channel);
        m_channel = nullptr;
        Log::d(kDecoderTag, "{%p} decoder destroyed", static_cast<void*>(this));
    }
}

int32_t G729Decoder::decode(const uint8_t* payload, size_t length, short* pcm, size_t capacity)
{
    m_decodeStatus = dsOk;
    if (m_channel == nullptr || payload == nullptr || pcm == nullptr || length < G729Encoder::kFrameBytes)
    {
        return 0;
    }
    // Whole frames on both sides: 25 payload bytes hold 2, room for 100 unconverted samples holds
    // 1, so 1 is decoded.
    const size_t frames = std::min(length / G729Encoder::kFrameBytes,
                                   implementationSamplesFitting(capacity) / G729Encoder::kFrameSamples);
    for (size_t i = 0; i < frames; ++i)
    {
        // The three zeros say that the frame arrived, is no silence descriptor and is no
        // comfort-noise payload.
        bcg729Decoder(m_channel, payload + i * G729Encoder::kFrameBytes, G729Encoder::kFrameBytes, 0, 0, 0,
                      pcm + i * G729Encoder::kFrameSamples);
    }
    if (frames == 0)
    {
        return 0;
    }
    return finishDecode(pcm, frames * G729Encoder::kFrameSamples, capacity);
}

int G729Decoder::getImplementationSamplingRate()
{
    return kG729Rate;
}

int G729Decoder::getImplementationChannels()
{
    return 1;
}
