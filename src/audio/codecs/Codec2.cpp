/*
 * Encodes and decodes Codec 2 speech, packing several frames into one packet as a continuous run
 * of bits. The encoder's start fixes the frame sizes, the block count and the framing for the
 * packets that follow; extract then takes one packet's worth of samples straight from the cache.
 * The decoder reverses the packing, decodes into the caller's area and leaves the conversion to
 * the base class. The bit rate must match on both sides, since the payload does not carry it.
 */
#include "audio/codecs/Codec2.h"

#include "runtime/ILogger.h"

#include <codec2/codec2.h>

#include <algorithm>

namespace {
const char* const kEncoderTag = "Codec2Encoder";
const char* const kDecoderTag = "Codec2Decoder";
constexpr int kCodec2Rate = 8000;

struct RateRow
{
    int32_t bitRate;
    int mode;
    int ms;
};
// At 8000 Hz a frame holds 8 samples per millisecond: 160 for the 20 ms rows, 320 for the 40 ms
// rows.
constexpr RateRow kRates[] = {{3200, CODEC2_MODE_3200, 20}, {2400, CODEC2_MODE_2400, 20}, {1600, CODEC2_MODE_1600, 40},
                              {1400, CODEC2_MODE_1400, 40}, {1300, CODEC2_MODE_1300, 40}, {1200, CODEC2_MODE_1200, 40},
                              {700, CODEC2_MODE_700C, 40},  {450, CODEC2_MODE_450, 40}};

const RateRow& rowOf(int32_t bitRate)
{
    for (const RateRow& row : kRates)
    {
        if (row.bitRate == bitRate)
        {
            return row;
        }
    }
    // The fallback goes by position, so the 2400 bit/s row has to stay second in the table.
    return kRates[1];
}

// Rounds up to whole bytes: 52 bits take 7 bytes, 208 bits take 26.
size_t bytesOfBits(size_t bits)
{
    return (bits + 7) / 8;
}
} // namespace

int Codec2Shared::modeOfRate(int32_t bitRate)
{
    return rowOf(bitRate).mode;
}

int Codec2Shared::msOfRate(int32_t bitRate)
{
    return rowOf(bitRate).ms;
}

Codec2Encoder::Codec2Encoder(int32_t bitRate) : m_bitRate(bitRate)
{
    // The framing is unknown until start has settled the block count; 0 stands in until then.
    IEncoder::setFramingMs(0);
    setBlockCount(4);
    setRtpTsMultiplier(8);
}

Codec2Encoder::~Codec2Encoder()
{
    stop();
}

void Codec2Encoder::setFramingMs(uint16_t ms)
{
    // No conversion ever runs here, so the base's rebuilding of one is not needed.
    m_framingMs = ms;
    setMsPerBuffer(ms);
}

bool Codec2Encoder::start()
{
    if (m_state != nullptr)
    {
        return true;
    }
    // extract hands the cached samples to the library unconverted, so the cache itself must hold
    // 8000 Hz mono.
    if (m_internalRate != kCodec2Rate || m_internalChannels != 1)
    {
        // Nothing would ever be sent under a transmission the user believes runs: refuse instead.
        Log::f(kEncoderTag, "codec2 is not yet working with a resampler");
        return false;
    }
    m_state = codec2_create(Codec2Shared::modeOfRate(m_bitRate));
    if (m_state == nullptr)
    {
        Log::e(kEncoderTag, "failed to create encoder");
        return false;
    }
    m_samplesPerFrame = codec2_samples_per_frame(m_state);
    m_bitsPerFrame = codec2_bits_per_frame(m_state);
    // Room for one encoded frame, padded to whole bytes by the library; extract reuses it for each
    // frame of a packet.
    m_frame = std::make_unique<uint8_t[]>(static_cast<size_t>(std::max(1, codec2_bytes_per_frame(m_state))));
    if (m_blockCount == 0)
    {
        Log::w(kEncoderTag, "{%p} codec2 encoder block count is invalid, defaulting to 1", static_cast<void*>(this));
        m_blockCount = 1;
    }
    // Packet sizes and the packer's room are computed from this copy, so a block count changed
    // while running takes effect only after a stop and a new start.
    m_framesPerPacket = m_blockCount;
    // The room is given in bits: four frames of 52 bits at 1300 bit/s make 208.
    m_packer.allocate(static_cast<size_t>(m_framesPerPacket) * static_cast<size_t>(m_bitsPerFrame));
    Log::d(kEncoderTag, "{%p} created encoder r=%d, ns=%d, nb=%d, sbptx=%u", static_cast<void*>(this),
           static_cast<int>(m_bitRate), static_cast<int>(m_samplesPerFrame), static_cast<int>(m_bitsPerFrame),
           static_cast<unsigned>(m_framesPerPacket));
    // Four frames of 20 ms give 80 ms. The product is limited first because a large block count
    // times 40 would not fit 16 bits.
    setFramingMs(static_cast<uint16_t>(
        std::min<long>(UINT16_MAX, static_cast<long>(m_framesPerPacket) * Codec2Shared::msOfRate(m_bitRate))));
    return true;
}

void Codec2Encoder::stop()
{
    if (m_state != nullptr)
    {
        codec2_destroy(m_state);
        m_state = nullptr;
        Log::d(kEncoderTag, "{%p} encoder destroyed", static_cast<void*>(this));
    }
}

size_t Codec2Encoder::packetSamples()
{
    // A negative size would turn into a huge one in the cast, hence the floor of 0. Before the
    // first start the frame count is 0 and so is the result.
    return static_cast<size_t>(m_framesPerPacket) * static_cast<size_t>(std::max(0, m_samplesPerFrame));
}

size_t Codec2Encoder::largestPacketBytes()
{
    return bytesOfBits(static_cast<size_t>(m_framesPerPacket) * static_cast<size_t>(std::max(0, m_bitsPerFrame)));
}

size_t Codec2Encoder::extract(uint8_t* out, size_t* samples)
{
    *samples = 0;
    const size_t needed = packetSamples();
    if (m_state == nullptr || out == nullptr || !canMakePackets() || m_cache.length() < needed)
    {
        return 0;
    }
    // The packer still holds the previous packet's bits.
    m_packer.reset();
    for (size_t i = 0; i < m_framesPerPacket; ++i)
    {
        // The library only reads the samples; its pointer is not const.
        codec2_encode(m_state, m_frame.get(), m_cache.data() + i * static_cast<size_t>(m_samplesPerFrame));
        // Only the frame's own bits are appended, without the library's padding: four 28-bit
        // frames take 14 bytes, not 16.
        m_packer.appendBlock(m_frame.get(), static_cast<size_t>(m_bitsPerFrame));
    }
    const size_t bytes = m_packer.length();
    std::copy(m_packer.data(), m_packer.data() + bytes, out);
    // The samples leave the cache only after the whole packet is encoded, because the loop reads
    // them in place.
    shiftCache(needed);
    *samples = needed;
    return bytes;
}

int Codec2Encoder::getImplementationSamplingRate()
{
    return kCodec2Rate;
}

int Codec2Encoder::getImplementationChannels()
{
    return 1;
}

double Codec2Encoder::getSmoothingTxMs()
{
    return m_framingMs;
}

Codec2Decoder::Codec2Decoder(int32_t bitRate) : m_bitRate(bitRate)
{}

Codec2Decoder::~Codec2Decoder()
{
    stop();
}

bool Codec2Decoder::start()
{
    if (m_state == nullptr)
    {
        m_state = codec2_create(Codec2Shared::modeOfRate(m_bitRate));
        if (m_state == nullptr)
        {
            Log::e(kDecoderTag, "failed to create decoder");
            return false;
        }
        m_samplesPerFrame = codec2_samples_per_frame(m_state);
        m_bitsPerFrame = codec2_bits_per_frame(m_state);
        m_frame = std::make_unique<uint8_t[]>(static_cast<size_t>(std::max(1, codec2_bytes_per_frame(m_state))));
        Log::d(kDecoderTag, "{%p} created decoder r=%d, ns=%d, nb=%d", static_cast<void*>(this),
               static_cast<int>(m_bitRate), static_cast<int>(m_samplesPerFrame), static_cast<int>(m_bitsPerFrame));
    }
    // Runs on every start, also when the codec already exists.
    setUpConversion();
    return true;
}

void Codec2Decoder::stop()
{
    if (m_state != nullptr)
    {
        codec2_destroy(m_state);
        m_state = nullptr;
        Log::d(kDecoderTag, "{%p} decoder destroyed", static_cast<void*>(this));
    }
}

int32_t Codec2Decoder::decode(const uint8_t* payload, size_t length, short* pcm, size_t capacity)
{
    m_decodeStatus = dsOk;
    // The two size tests also keep the divisions below from dividing by zero.
    if (m_state == nullptr || payload == nullptr || pcm == nullptr || m_bitsPerFrame <= 0 || m_samplesPerFrame <= 0)
    {
        return 0;
    }
    const size_t frameBits = static_cast<size_t>(m_bitsPerFrame);
    const size_t frameSamples = static_cast<size_t>(m_samplesPerFrame);
    // Both payload and room limit the count. At 1300 bit/s, 27 bytes are 216 bits and hold 4
    // frames of 52 with 8 bits left over; if only 960 samples fit, 960 / 320 allows 3 and the
    // fourth frame is dropped.
    const size_t frames = std::min(length * 8 / frameBits, implementationSamplesFitting(capacity) / frameSamples);
    if (frames == 0)
    {
        return 0;
    }
    m_unpacker.assign(payload, length);
    for (size_t i = 0; i < frames; ++i)
    {
        // Frames need not start on a byte boundary, so each is first moved to the start of
        // m_frame, where the library expects it.
        m_unpacker.pullBlock(m_frame.get(), frameBits);
        codec2_decode(m_state, pcm + i * frameSamples, m_frame.get());
    }
    // pcm holds 8000 Hz mono at this point, and any conversion works on that same area.
    return finishDecode(pcm, frames * frameSamples, capacity);
}

int Codec2Decoder::getImplementationSamplingRate()
{
    return kCodec2Rate;
}

int Codec2Decoder::getImplementationChannels()
{
    return 1;
}
