/*
 * Codes 20 ms GSM frames through libgsm, with one state object per encoder or decoder carrying the
 * history from frame to frame. start creates the state and stop destroys it; without it extract
 * answers 0 and decode reports dsCodecFailed. Format conversion belongs to the base classes:
 * before encoding by way of their sample queue, after decoding in place in the caller's area.
 */
#include "audio/codecs/Gsm.h"

#include "runtime/ILogger.h"

#include <gsm.h>

#include <algorithm>

namespace {
const char* const kEncoderTag = "GsmEncoder";
const char* const kDecoderTag = "GsmDecoder";
constexpr int kGsmRate = 8000;
} // namespace

GsmEncoder::GsmEncoder()
{
    IEncoder::setFramingMs(20);
    setRtpTsMultiplier(8);
}

GsmEncoder::~GsmEncoder()
{
    stop();
}

void GsmEncoder::setFramingMs(uint16_t ms)
{
    // 40 stays 40 and 30 becomes 20. 0 passes as a multiple of 20, and canMakePackets then refuses
    // it because it makes no packet.
    IEncoder::setFramingMs(ms % 20 == 0 ? ms : 20);
}

bool GsmEncoder::start()
{
    if (m_state == nullptr)
    {
        m_state = gsm_create();
        if (m_state == nullptr)
        {
            Log::e(kEncoderTag, "failed to create encoder");
            return false;
        }
    }
    return IEncoder::start();
}

void GsmEncoder::stop()
{
    if (m_state != nullptr)
    {
        gsm_destroy(m_state);
        // Cleared so that the destructor's stop does not destroy the state twice, and so that
        // isReady turns false.
        m_state = nullptr;
        Log::d(kEncoderTag, "{%p} encoder destroyed", static_cast<void*>(this));
    }
}

size_t GsmEncoder::largestPacketBytes()
{
    return m_framingMs / 20u * kFrameBytes;
}

size_t GsmEncoder::extract(uint8_t* out, size_t* samples)
{
    *samples = 0;
    if (m_state == nullptr || !canMakePackets())
    {
        return 0;
    }
    // At 40 ms: 2 frames, 320 samples in, 66 bytes out.
    const size_t frames = m_framingMs / 20u;
    const size_t needed = frames * kFrameSamples;
    const short* pcm = takeImplementationSamples(needed);
    if (pcm == nullptr)
    {
        return 0;
    }
    for (size_t i = 0; i < frames; ++i)
    {
        // libgsm only reads the samples; its pointer is not const for historical reasons.
        gsm_encode(m_state, const_cast<gsm_signal*>(pcm + i * kFrameSamples), out + i * kFrameBytes);
    }
    // The samples leave the queue once the whole packet is encoded, because pcm points to its
    // front.
    consumeImplementationSamples(needed);
    *samples = needed;
    return frames * kFrameBytes;
}

int GsmEncoder::getImplementationSamplingRate()
{
    return kGsmRate;
}

int GsmEncoder::getImplementationChannels()
{
    return 1;
}

double GsmEncoder::getSmoothingTxMs()
{
    return m_framingMs;
}

GsmDecoder::GsmDecoder() = default;

GsmDecoder::~GsmDecoder()
{
    stop();
}

bool GsmDecoder::start()
{
    if (m_state == nullptr)
    {
        m_state = gsm_create();
        if (m_state == nullptr)
        {
            Log::e(kDecoderTag, "failed to create decoder");
            return false;
        }
    }
    setUpConversion();
    return true;
}

void GsmDecoder::stop()
{
    if (m_state != nullptr)
    {
        gsm_destroy(m_state);
        m_state = nullptr;
        Log::d(kDecoderTag, "{%p} decoder destroyed", static_cast<void*>(this));
    }
}

int32_t GsmDecoder::decode(const uint8_t* payload, size_t length, short* pcm, size_t capacity)
{
    m_decodeStatus = dsOk;
    if (m_state == nullptr)
    {
        // Unlike a null or short payload, which answers 0 with dsOk, a missing state counts as a
        // codec failure.
        m_decodeStatus = dsCodecFailed;
        return 0;
    }
    if (payload == nullptr || pcm == nullptr || length < GsmEncoder::kFrameBytes)
    {
        return 0;
    }
    const size_t frames =
        std::min(length / GsmEncoder::kFrameBytes, implementationSamplesFitting(capacity) / GsmEncoder::kFrameSamples);
    size_t decoded = 0;
    while (decoded < frames)
    {
        // libgsm only reads the frame; its pointer is not const for historical reasons.
        gsm_byte* frame = const_cast<gsm_byte*>(payload + decoded * GsmEncoder::kFrameBytes);
        if (gsm_decode(m_state, frame, pcm + decoded * GsmEncoder::kFrameSamples) != 0)
        {
            // Frames before the refused one are still converted below, so a positive result can
            // come with dsCodecFailed.
            m_decodeStatus = dsCodecFailed;
            break;
        }
        ++decoded;
    }
    // Returning here keeps a dsCodecFailed set above from being replaced by finishDecode's
    // dsConversionEmpty.
    if (decoded == 0)
    {
        return 0;
    }
    const int32_t result = finishDecode(pcm, decoded * GsmEncoder::kFrameSamples, capacity);
    return result;
}

int GsmDecoder::getImplementationSamplingRate()
{
    return kGsmRate;
}

int GsmDecoder::getImplementationChannels()
{
    return 1;
}
