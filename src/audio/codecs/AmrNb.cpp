/*
 * Wraps the opencore-amrnb encoder and decoder as 20 ms packets of 160 samples, each led by a
 * mode-request byte. The encoder takes its samples from the base class's converted queue; the
 * decoder checks a payload against its frame type, decodes into its own frame and lets the base
 * class deliver the result. In both, start creates the library state and stop destroys it, and
 * without that state no packet is made or decoded.
 */
#include "audio/codecs/AmrNb.h"

#include "runtime/ILogger.h"

#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>

namespace {
const char* const kEncoderTag = "AmrNbEncoder";
const char* const kDecoderTag = "AmrNbDecoder";
constexpr int kAmrNbRate = 8000;
constexpr uint8_t kNoModeRequest = 0xF0;
// Bytes after the type-and-quality byte for each frame type; -1 for the types that carry nothing the
// decoder can use (9 to 14). 8 is a comfort-noise frame, 15 no data.
constexpr int kFrameBytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, -1, -1, -1, -1, -1, -1, 0};
// The type-and-quality byte and the largest frame (12200 bit/s).
constexpr size_t kLargestFrameBytes = 1 + 31;
} // namespace

AmrNbEncoder::AmrNbEncoder(bool dtx, Rate rate) : m_rate(rate), m_dtx(dtx)
{
    IEncoder::setFramingMs(20);
    setRtpTsMultiplier(8);
}

AmrNbEncoder::~AmrNbEncoder()
{
    stop();
}

void AmrNbEncoder::setFramingMs(uint16_t /*ms*/)
{
    IEncoder::setFramingMs(20);
}

bool AmrNbEncoder::start()
{
    if (m_state == nullptr)
    {
        // Discontinuous transmission is fixed when the state is created, whereas the bit rate is
        // handed over again with each frame.
        m_state = Encoder_Interface_init(m_dtx ? 1 : 0);
        if (m_state == nullptr)
        {
            Log::e(kEncoderTag, "failed to create encoder");
            return false;
        }
    }
    return IEncoder::start();
}

void AmrNbEncoder::stop()
{
    if (m_state != nullptr)
    {
        Encoder_Interface_exit(m_state);
        m_state = nullptr;
        Log::d(kEncoderTag, "{%p} encoder destroyed", static_cast<void*>(this));
    }
}

// The mode-request byte comes on top of the frame: 1 + 32 = 33 bytes at 12200 bit/s.
size_t AmrNbEncoder::largestPacketBytes()
{
    return 1 + kLargestFrameBytes;
}

size_t AmrNbEncoder::extract(uint8_t* out, size_t* samples)
{
    *samples = 0;
    if (m_state == nullptr || !canMakePackets())
    {
        return 0;
    }
    // Through the converted queue, so that what a rate converter holds back at first is sent later.
    const short* pcm = takeImplementationSamples(AmrNbDecoder::kFrameSamples);
    if (pcm == nullptr)
    {
        return 0;
    }
    out[0] = kNoModeRequest;
    // The library writes its type-and-quality byte and the speech bits from out + 1 and counts
    // only those, hence the 1 added to the answer below.
    const int bytes = Encoder_Interface_Encode(m_state, static_cast<Mode>(m_rate), pcm, out + 1, 0);
    // The samples are used up even when the encoder answers nothing, so a failed frame is skipped
    // and not tried again.
    consumeImplementationSamples(AmrNbDecoder::kFrameSamples);
    if (bytes <= 0)
    {
        return 0;
    }
    *samples = AmrNbDecoder::kFrameSamples;
    return 1 + static_cast<size_t>(bytes);
}

int AmrNbEncoder::getImplementationSamplingRate()
{
    return kAmrNbRate;
}

int AmrNbEncoder::getImplementationChannels()
{
    return 1;
}

double AmrNbEncoder::getSmoothingTxMs()
{
    return m_framingMs;
}

AmrNbDecoder::AmrNbDecoder() = default;

AmrNbDecoder::~AmrNbDecoder()
{
    stop();
}

bool AmrNbDecoder::start()
{
    if (m_state == nullptr)
    {
        m_state = Decoder_Interface_init();
        if (m_state == nullptr)
        {
            Log::e(kDecoderTag, "failed to create decoder");
            return false;
        }
    }
    // Runs on every start, also when the decoder already exists.
    setUpConversion();
    return true;
}

void AmrNbDecoder::stop()
{
    if (m_state != nullptr)
    {
        Decoder_Interface_exit(m_state);
        m_state = nullptr;
        Log::d(kDecoderTag, "{%p} decoder destroyed", static_cast<void*>(this));
    }
}

int32_t AmrNbDecoder::decode(const uint8_t* payload, size_t length, short* pcm, size_t capacity)
{
    m_decodeStatus = dsOk;
    if (m_state == nullptr || payload == nullptr || length == 0 || pcm == nullptr || capacity == 0)
    {
        return 0;
    }
    // The byte cannot be mistaken for the start of a usable frame: read as a type-and-quality
    // byte, 0xF0 gives (0xF0 >> 3) & 0x0F = 14, a type without speech.
    if (payload[0] == kNoModeRequest)
    {
        ++payload;
        --length;
    }
    // The library reads what the frame type announces, with no length of its own: check it here.
    const int frameBytes = length > 0 ? kFrameBytes[(payload[0] >> 3) & 0x0F] : -1;
    // For example 0x3C is type 7 and needs 1 + 31 = 32 bytes, while type 15 needs only its own
    // byte. A payload of nothing but 0xF0 has length 0 by now and fails through the -1.
    if (frameBytes < 0 || length < 1 + static_cast<size_t>(frameBytes))
    {
        m_decodeStatus = dsCodecFailed;
        return 0;
    }
    // The library always writes 160 samples and knows no capacity, so they go to m_frame first;
    // pcm may be smaller.
    Decoder_Interface_Decode(m_state, payload, m_frame, 0);
    return finishDecodeFrom(m_frame, kFrameSamples, pcm, capacity);
}

int AmrNbDecoder::getImplementationSamplingRate()
{
    return kAmrNbRate;
}

int AmrNbDecoder::getImplementationChannels()
{
    return 1;
}
