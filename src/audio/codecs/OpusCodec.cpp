/*
 * Wraps libopus as a mono encoder and decoder running at the engine's internal rate. On the
 * sending side setFramingMs() picks the packet length, start() creates and configures the encoder,
 * and extract() converts cached samples, encodes one frame and drops those samples from the cache
 * once a packet exists. On the receiving side decode() limits the frame size to what fits the
 * caller's buffer and passes the result to finishDecode(). The library handles are owned here, and
 * a null handle means stopped.
 */
#include "audio/codecs/OpusCodec.h"

#include "runtime/ILogger.h"

#include <opus/opus.h>

#include <algorithm>
#include <climits>

namespace {
const char* const kEncoderTag = "OpusCodecEncoder";
const char* const kDecoderTag = "OpusCodecDecoder";
// The capacity the RTP packet offers for decoded samples.
constexpr size_t kMaxDecodedSamples = 40000;

// Answers 0 for a length not listed, which no Opus frame size constant equals, so callers can test
// for it.
int32_t frameDurationFor(uint16_t ms)
{
    switch (ms)
    {
    case 20:
        return OPUS_FRAMESIZE_20_MS;
    case 40:
        return OPUS_FRAMESIZE_40_MS;
    case 60:
        return OPUS_FRAMESIZE_60_MS;
    case 80:
        return OPUS_FRAMESIZE_80_MS;
    case 100:
        return OPUS_FRAMESIZE_100_MS;
    case 120:
        return OPUS_FRAMESIZE_120_MS;
    default:
        return 0;
    }
}
} // namespace

OpusCodecEncoder::OpusCodecEncoder(int32_t bitRate) : m_bitRate(bitRate), m_frameDuration(OPUS_FRAMESIZE_60_MS)
{
    // 48 ticks per millisecond make the 48000 Hz RTP clock, whatever the internal rate is.
    setRtpTsMultiplier(48);
}

OpusCodecEncoder::~OpusCodecEncoder()
{
    stop();
}

void OpusCodecEncoder::setFramingMs(uint16_t ms)
{
    const int32_t duration = frameDurationFor(ms);
    // The framing in ms sizes the input in extract() and m_frameDuration configures the encoder,
    // so the two are set together: 30 ms, for example, becomes 60 in both.
    if (duration == 0)
    {
        Log::w(kEncoderTag, "framing rate of %ums is not supported by Opus - selected 60ms", static_cast<unsigned>(ms));
        IEncoder::setFramingMs(60);
        m_frameDuration = OPUS_FRAMESIZE_60_MS;
        return;
    }
    IEncoder::setFramingMs(ms);
    m_frameDuration = duration;
}

bool OpusCodecEncoder::start()
{
    // An existing encoder keeps its bit rate and frame duration; changing them takes a stop()
    // first.
    if (m_encoder != nullptr)
    {
        return IEncoder::start();
    }
    int error = OPUS_OK;
    m_encoder =
        opus_encoder_create(static_cast<opus_int32>(m_internalRate), 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    // Opus accepts 8000, 12000, 16000, 24000 and 48000 Hz; any other internal rate ends up here.
    if (error != OPUS_OK || m_encoder == nullptr)
    {
        Log::e(kEncoderTag, "failed to create encoder err=%d, (%s)", error, opus_strerror(error));
        if (m_encoder != nullptr)
        {
            opus_encoder_destroy(m_encoder);
            m_encoder = nullptr;
        }
        return false;
    }
    error = opus_encoder_ctl(m_encoder, OPUS_SET_APPLICATION(OPUS_APPLICATION_RESTRICTED_LOWDELAY));
    // Not a reason to stop, since the same application was already given at creation.
    if (error != OPUS_OK)
    {
        Log::f(kEncoderTag, "OPUS_SET_APPLICATION failed, err=%d, (%s)", error, opus_strerror(error));
    }
    error = opus_encoder_ctl(m_encoder, OPUS_SET_BITRATE(m_bitRate));
    // Unlike the other settings, a refused bit rate ends the start; the handle is released and
    // nulled so that isReady() answers false.
    if (error != OPUS_OK)
    {
        Log::e(kEncoderTag, "failed to create encoder - OPUS_SET_BITRATE failed err=%d, (%s)", error,
               opus_strerror(error));
        opus_encoder_destroy(m_encoder);
        m_encoder = nullptr;
        return false;
    }
    error = opus_encoder_ctl(m_encoder, OPUS_SET_EXPERT_FRAME_DURATION(m_frameDuration));
    if (error != OPUS_OK)
    {
        Log::e(kEncoderTag, "opus_encoder_ctl(OPUS_SET_EXPERT_FRAME_DURATION) failed - defaulting to 60ms");
        // Both values fall back together, so extract() goes on supplying frames of the length the
        // encoder is set to.
        IEncoder::setFramingMs(60);
        m_frameDuration = OPUS_FRAMESIZE_60_MS;
        opus_encoder_ctl(m_encoder, OPUS_SET_EXPERT_FRAME_DURATION(m_frameDuration));
    }
    error = opus_encoder_ctl(m_encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    if (error != OPUS_OK)
    {
        Log::w(kEncoderTag, "opus_encoder_ctl(OPUS_SET_SIGNAL) failed err=%d, (%s)", error, opus_strerror(error));
    }
    return IEncoder::start();
}

void OpusCodecEncoder::stop()
{
    if (m_encoder != nullptr)
    {
        opus_encoder_destroy(m_encoder);
        m_encoder = nullptr;
        Log::d(kEncoderTag, "{%p} encoder destroyed", static_cast<void*>(this));
    }
}

size_t OpusCodecEncoder::largestPacketBytes()
{
    return kMaxPacketBytes;
}

size_t OpusCodecEncoder::extract(uint8_t* out, size_t* samples)
{
    *samples = 0;
    const size_t needed = packetSamples();
    if (m_encoder == nullptr || !canMakePackets() || m_cache.length() < needed)
    {
        return 0;
    }
    // Samples of one mono frame, as opus_encode() counts them: 16000 Hz and 60 ms give 16 * 60 =
    // 960.
    const size_t frame = static_cast<size_t>(m_internalRate / 1000) * m_framingMs;
    const short* converted = nullptr;
    // The test for 0 is separate because an unsigned count is never below 0; a rate under 1000 Hz
    // or a framing of 0 leads to it.
    if (convertFromCache(needed, &converted) < frame || frame == 0)
    {
        return 0;
    }
    // The limit passed is the full kMaxPacketBytes, so out must have room for 2048 bytes whatever
    // the bit rate.
    const opus_int32 result =
        opus_encode(m_encoder, converted, static_cast<int>(frame), out, static_cast<opus_int32>(kMaxPacketBytes));
    if (result < 0)
    {
        reset();
        Log::w(kEncoderTag, "encoder error %d", result);
        return 0;
    }
    if (result == 0)
    {
        Log::w(kEncoderTag, "encoder error %d", result);
        return 0;
    }
    // Reached after a successful encode, so a result of 0 above leaves the samples unshifted.
    shiftCache(needed);
    *samples = needed;
    return static_cast<size_t>(result);
}

int OpusCodecEncoder::getImplementationSamplingRate()
{
    return static_cast<int>(m_internalRate);
}

int OpusCodecEncoder::getImplementationChannels()
{
    return 1;
}

double OpusCodecEncoder::getSmoothingTxMs()
{
    return m_framingMs;
}

OpusCodecDecoder::OpusCodecDecoder() = default;

OpusCodecDecoder::~OpusCodecDecoder()
{
    stop();
}

bool OpusCodecDecoder::start()
{
    if (m_decoder == nullptr)
    {
        int error = OPUS_OK;
        m_decoder = opus_decoder_create(static_cast<opus_int32>(m_internalRate), 1, &error);
        if (error != OPUS_OK || m_decoder == nullptr)
        {
            Log::e(kDecoderTag, "failed to create decoder");
            if (m_decoder != nullptr)
            {
                opus_decoder_destroy(m_decoder);
                m_decoder = nullptr;
            }
            return false;
        }
    }
    // Done on every successful start, also when the decoder already exists.
    setUpConversion();
    return true;
}

void OpusCodecDecoder::stop()
{
    if (m_decoder != nullptr)
    {
        opus_decoder_destroy(m_decoder);
        m_decoder = nullptr;
        Log::d(kDecoderTag, "{%p} decoder destroyed", static_cast<void*>(this));
    }
}

int32_t OpusCodecDecoder::decode(const uint8_t* payload, size_t length, short* pcm, size_t capacity)
{
    m_decodeStatus = dsOk;
    // Opus treats a null or empty payload as a lost packet and would synthesise audio for it, so
    // such input is turned away with the status still dsOk.
    if (m_decoder == nullptr || payload == nullptr || length == 0 || pcm == nullptr)
    {
        return 0;
    }
    // At 48000 Hz the longest Opus packet, 120 ms, is 5760 samples, well below the fixed limit.
    const size_t frames = std::min(implementationSamplesFitting(capacity), kMaxDecodedSamples);
    if (frames == 0)
    {
        return 0;
    }
    // The length is clamped before the cast so that it cannot turn negative; the final 0 asks for
    // no forward error correction.
    const int result = opus_decode(m_decoder, payload, static_cast<opus_int32>(std::min<size_t>(length, INT_MAX)), pcm,
                                   static_cast<int>(frames), 0);
    // The status separates this from the early returns of 0 above, and a negative Opus error code
    // is passed on to the caller.
    if (result <= 0)
    {
        m_decodeStatus = dsCodecFailed;
        return result;
    }
    return finishDecode(pcm, static_cast<size_t>(result), capacity);
}

int OpusCodecDecoder::getImplementationSamplingRate()
{
    return static_cast<int>(m_internalRate);
}

int OpusCodecDecoder::getImplementationChannels()
{
    return 1;
}
