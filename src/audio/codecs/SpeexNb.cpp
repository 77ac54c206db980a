#include "audio/codecs/SpeexNb.h"

#include "runtime/ILogger.h"

#include <speex/speex.h>

#include <algorithm>
#include <climits>

namespace {
const char* const kEncoderTag = "SpeexNbEncoder";
const char* const kDecoderTag = "SpeexNbDecoder";
constexpr int kSpeexNbRate = 8000;
constexpr size_t kFrameSamples = 160;

// Bits a wideband layer takes in a narrowband stream, by its submode, as the library skips them: -1 for a
// submode no encoder writes, and 0 for submode 0, whose skip moves the library's cursor back over the
// layer's own four bits (so the same layer is read again, and a third "layer" follows).
constexpr int kWidebandLayerBits[8] = {0, 36, 112, 192, 352, -1, -1, -1};

// The library writes to stderr ("notification: ...") when it meets a corrupt frame, behind the host's
// log. This walks the next frame's headers on a copy of the cursor as the library will, and answers false
// for exactly those frames (an invalid wideband layer, a third one, an invalid mode), so they never reach
// it. Frames the library ends quietly (too few bits, a terminator) are left to it.
bool nextFrameIsDecodable(SpeexBits probe)
{
    for (;;)
    {
        if (speex_bits_remaining(&probe) < 5)
        {
            return true;
        }
        for (int layer = 0; layer < 3 && speex_bits_unpack_unsigned(&probe, 1) != 0; ++layer)
        {
            if (layer == 2)
            {
                return false;
            }
            const int skip = kWidebandLayerBits[speex_bits_unpack_unsigned(&probe, 3)];
            if (skip < 0)
            {
                return false;
            }
            speex_bits_advance(&probe, skip - 4);
            if (layer == 0 && speex_bits_remaining(&probe) < 5)
            {
                return true;
            }
        }
        if (speex_bits_remaining(&probe) < 4)
        {
            return true;
        }
        const unsigned mode = speex_bits_unpack_unsigned(&probe, 4);
        if (mode == 15 || mode <= 8)
        {
            return true;
        }
        if (mode == 14)
        {
            // An in-band request: its id tells its length.
            const unsigned id = speex_bits_unpack_unsigned(&probe, 4);
            const int length = id < 2 ? 1 : id < 8 ? 4 : id < 10 ? 8 : id < 12 ? 16 : id < 14 ? 32 : 64;
            speex_bits_advance(&probe, length);
        }
        else if (mode == 13)
        {
            // A user in-band message: 4 bits of size, then 5 + 8 x size bits.
            const unsigned size = speex_bits_unpack_unsigned(&probe, 4);
            speex_bits_advance(&probe, static_cast<int>(5 + 8 * size));
        }
        else
        {
            return false;
        }
    }
}
} // namespace

SpeexNbEncoder::SpeexNbEncoder(bool dtx, bool vbr, int32_t bitRate) : m_bitRate(bitRate), m_vbr(vbr), m_dtx(dtx)
{
    IEncoder::setFramingMs(20);
    setRtpTsMultiplier(8);
}

SpeexNbEncoder::~SpeexNbEncoder()
{
    stop();
}

void SpeexNbEncoder::setFramingMs(uint16_t ms)
{
    IEncoder::setFramingMs(ms % 20 == 0 ? ms : 20);
}

bool SpeexNbEncoder::start()
{
    if (m_state == nullptr)
    {
        speex_bits_init(&m_bits);
        m_bitsInitialised = true;
        m_state = speex_encoder_init(&speex_nb_mode);
        if (m_state == nullptr)
        {
            Log::e(kEncoderTag, "failed to create encoder");
            speex_bits_destroy(&m_bits);
            m_bitsInitialised = false;
            return false;
        }
        spx_int32_t rate = kSpeexNbRate;
        spx_int32_t bitRate = m_bitRate;
        spx_int32_t vbr = m_vbr ? 1 : 0;
        spx_int32_t dtx = m_dtx ? 1 : 0;
        speex_encoder_ctl(m_state, SPEEX_SET_SAMPLING_RATE, &rate);
        speex_encoder_ctl(m_state, SPEEX_SET_BITRATE, &bitRate);
        speex_encoder_ctl(m_state, SPEEX_SET_VBR, &vbr);
        speex_encoder_ctl(m_state, SPEEX_SET_DTX, &dtx);
        spx_int32_t complexity = 0;
        speex_encoder_ctl(m_state, SPEEX_GET_SAMPLING_RATE, &rate);
        speex_encoder_ctl(m_state, SPEEX_GET_BITRATE, &bitRate);
        speex_encoder_ctl(m_state, SPEEX_GET_VBR, &vbr);
        speex_encoder_ctl(m_state, SPEEX_GET_DTX, &dtx);
        speex_encoder_ctl(m_state, SPEEX_GET_COMPLEXITY, &complexity);
        m_effectiveBitRate = bitRate;
        Log::d(kEncoderTag, "{%p} created encoder sr=%d, br=%d, vbr=%d, dtx=%d, cx=%d", static_cast<void*>(this),
               static_cast<int>(rate), static_cast<int>(bitRate), static_cast<int>(vbr), static_cast<int>(dtx),
               static_cast<int>(complexity));
    }
    return IEncoder::start();
}

void SpeexNbEncoder::stop()
{
    if (m_state != nullptr)
    {
        speex_encoder_destroy(m_state);
        m_state = nullptr;
        Log::d(kEncoderTag, "{%p} encoder destroyed", static_cast<void*>(this));
    }
    if (m_bitsInitialised)
    {
        speex_bits_destroy(&m_bits);
        m_bitsInitialised = false;
    }
}

size_t SpeexNbEncoder::largestPacketBytes()
{
    // A constant bit rate fixes the size; with VBR it is checked again per packet.
    const int32_t bitRate = m_effectiveBitRate > 0 ? m_effectiveBitRate : std::max<int32_t>(m_bitRate, 0);
    return (static_cast<size_t>(bitRate) * m_framingMs + 7999) / 8000;
}

size_t SpeexNbEncoder::extract(uint8_t* out, size_t* samples)
{
    *samples = 0;
    if (m_state == nullptr || !canMakePackets())
    {
        return 0;
    }
    const size_t frames = m_framingMs / 20u;
    const size_t needed = frames * kFrameSamples;
    const short* pcm = takeImplementationSamples(needed);
    if (pcm == nullptr)
    {
        return 0;
    }
    speex_bits_reset(&m_bits);
    for (size_t i = 0; i < frames; ++i)
    {
        // The encoder reads the frame only; its pointer is not const for historical reasons.
        speex_encode_int(m_state, const_cast<spx_int16_t*>(pcm + i * kFrameSamples), &m_bits);
    }
    consumeImplementationSamples(needed);
    if (static_cast<size_t>(speex_bits_nbytes(&m_bits)) > kMaxPacketBytes)
    {
        // A variable bit rate can overshoot the nominal size: the frames are dropped, not sent cut short.
        logRefusalOnce("packet exceeds the largest payload");
        return 0;
    }
    const int written = speex_bits_write(&m_bits, reinterpret_cast<char*>(out), static_cast<int>(kMaxPacketBytes));
    *samples = needed;
    return written > 0 ? static_cast<size_t>(written) : 0;
}

int SpeexNbEncoder::getImplementationSamplingRate()
{
    return kSpeexNbRate;
}

int SpeexNbEncoder::getImplementationChannels()
{
    return 1;
}

double SpeexNbEncoder::getSmoothingTxMs()
{
    return m_framingMs;
}

SpeexNbDecoder::SpeexNbDecoder() = default;

SpeexNbDecoder::~SpeexNbDecoder()
{
    stop();
}

bool SpeexNbDecoder::start()
{
    if (m_state == nullptr)
    {
        speex_bits_init(&m_bits);
        m_bitsInitialised = true;
        m_state = speex_decoder_init(&speex_nb_mode);
        if (m_state == nullptr)
        {
            Log::e(kDecoderTag, "failed to create decoder");
            speex_bits_destroy(&m_bits);
            m_bitsInitialised = false;
            return false;
        }
        spx_int32_t rate = kSpeexNbRate;
        spx_int32_t enhance = 1;
        speex_decoder_ctl(m_state, SPEEX_SET_SAMPLING_RATE, &rate);
        speex_decoder_ctl(m_state, SPEEX_SET_ENH, &enhance);
    }
    setUpConversion();
    return true;
}

void SpeexNbDecoder::stop()
{
    if (m_state != nullptr)
    {
        speex_decoder_destroy(m_state);
        m_state = nullptr;
        Log::d(kDecoderTag, "{%p} decoder destroyed", static_cast<void*>(this));
    }
    if (m_bitsInitialised)
    {
        speex_bits_destroy(&m_bits);
        m_bitsInitialised = false;
    }
}

int32_t SpeexNbDecoder::decode(const uint8_t* payload, size_t length, short* pcm, size_t capacity)
{
    m_decodeStatus = dsOk;
    if (m_state == nullptr || payload == nullptr || length == 0 || pcm == nullptr)
    {
        return 0;
    }
    const size_t maxFrames = implementationSamplesFitting(capacity) / kFrameSamples;
    if (maxFrames == 0)
    {
        return 0;
    }
    // Longer than the bit buffer holds is no narrowband packet; the library would also say so on stderr.
    if (length > static_cast<size_t>(std::max(0, m_bits.buf_size)))
    {
        m_decodeStatus = dsCodecFailed;
        return 0;
    }
    speex_bits_read_from(&m_bits, reinterpret_cast<const char*>(payload), static_cast<int>(length));
    if (speex_bits_remaining(&m_bits) <= 0)
    {
        return 0;
    }
    size_t frames = 0;
    while (frames < maxFrames)
    {
        if (!nextFrameIsDecodable(m_bits))
        {
            if (frames == 0)
            {
                m_decodeStatus = dsCodecFailed;
            }
            break;
        }
        if (speex_decode_int(m_state, &m_bits, pcm + frames * kFrameSamples) != 0)
        {
            break;
        }
        ++frames;
        if (speex_bits_remaining(&m_bits) <= 0)
        {
            break;
        }
    }
    if (frames == 0)
    {
        return 0;
    }
    return finishDecode(pcm, frames * kFrameSamples, capacity);
}

int SpeexNbDecoder::getImplementationSamplingRate()
{
    return kSpeexNbRate;
}

int SpeexNbDecoder::getImplementationChannels()
{
    return 1;
}
