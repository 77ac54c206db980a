/*
 * Encodes and decodes fixed-size vocoder frames at 8000 Hz mono, with conversion to and from the
 * engine's own rate and channels around them. Both sides keep the library's state in a plain
 * memory block, and a non-null block means started. The encoder's start() fixes the frames per
 * packet, from which the framing, the converter's buffer and the packet sizes follow; extract()
 * then takes that many samples, encodes them frame by frame and consumes them. The decoder writes
 * whole frames into the caller's buffer and passes it to finishDecode().
 */
#include "audio/codecs/Melpe.h"

#include "platform/melpe/MelpeLibrary.h"
#include "runtime/ILogger.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace {
const char* const kEncoderTag = "MelpeEncoder";
const char* const kDecoderTag = "MelpeDecoder";
constexpr int kMelpeRate = 8000;

// A block of the size the library asks for, aligned for any of its members.
std::unique_ptr<std::max_align_t[]> newBlock(int32_t (*query)(uint32_t*), int32_t (*init)(void*))
{
    uint32_t size = 0;
    if (query(&size) != 0 || size == 0)
    {
        return nullptr;
    }
    // Rounds up to whole units: with 16-byte units, 100 bytes need (100 + 15) / 16 = 7 units, or
    // 112 bytes.
    const size_t units = (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    auto block = std::make_unique<std::max_align_t[]>(units);
    // On failure the unique_ptr frees the block on return, so the caller gets either an
    // initialised block or null.
    if (init(block.get()) != 0)
    {
        return nullptr;
    }
    return block;
}
} // namespace

// A double, because two of the durations end in half a millisecond. At 8 samples per ms, 22.5 ms
// is 180 samples.
double MelpeShared::frameMsOfRate(int32_t bitRate)
{
    switch (bitRate)
    {
    case 600:
        return 90.0;
    case 1200:
        return 67.5;
    case 2400:
        return 22.5;
    default:
        return 0.0;
    }
}

int32_t MelpeShared::samplesOfRate(int32_t bitRate)
{
    return MelpeFrames::samplesOfRate(bitRate);
}

int32_t MelpeShared::bytesOfRate(int32_t bitRate)
{
    return MelpeFrames::bytesOfRate(bitRate);
}

void MelpeShared::announceLibrary()
{
    static std::atomic<bool> announced{false};
    // exchange() returns the previous value, so when several threads start codecs together just
    // one of them sees false and logs.
    if (!announced.exchange(true))
    {
        Log::i("Melpe", "melpe codec: our own LPC vocoder with MELPe's frame sizes and bit rates; it does not "
                        "interoperate with MELPe devices");
    }
}

MelpeEncoder::MelpeEncoder(int32_t bitRate) : m_bitRate(bitRate)
{
    // Stays 0 until start() derives it, unless setFramingMs() stores a value first.
    m_framingMs = 0;
    setBlockCount(1);
    setMsPerBuffer(50);
    setRtpTsMultiplier(8);
}

MelpeEncoder::~MelpeEncoder()
{
    stop();
}

void MelpeEncoder::setFramingMs(uint16_t ms)
{
    // The conversion area is sized from the frames, not from the framing.
    m_framingMs = ms;
}

bool MelpeEncoder::start()
{
    // A repeated start keeps everything as it is: a new block count or internal rate takes effect
    // after stop() and another start().
    if (m_block != nullptr)
    {
        return true;
    }
    if (MelpeShared::samplesOfRate(m_bitRate) == 0)
    {
        Log::e(kEncoderTag, "{%p} melpe bit rate %d is not supported", static_cast<void*>(this),
               static_cast<int>(m_bitRate));
        return false;
    }
    MelpeShared::announceLibrary();
    m_block = newBlock(E_IF_melpe_queryBlockSize, E_IF_melpe_init);
    if (m_block == nullptr)
    {
        Log::e(kEncoderTag, "failed to create encoder");
        return false;
    }
    Log::d(kEncoderTag, "{%p} created encoder", static_cast<void*>(this));
    // Zero frames per packet would make extract() ask for no samples and produce empty packets.
    if (m_blockCount == 0)
    {
        Log::w(kEncoderTag, "{%p} melpe encoder block count is invalid, defaulting to 1", static_cast<void*>(this));
        m_blockCount = 1;
    }
    // A copy, so extract(), packetSamples() and largestPacketBytes() agree on one packet size even
    // if m_blockCount changes while running.
    m_framesPerPacket = m_blockCount;
    // Rounded down to whole milliseconds and capped to the field's range: one frame at 2400 bit/s
    // gives 22, three give 67. Packet sizes are therefore computed from samples, not from this
    // value.
    m_framingMs = static_cast<uint16_t>(
        std::min<double>(UINT16_MAX, std::floor(m_framesPerPacket * MelpeShared::frameMsOfRate(m_bitRate))));
    if (m_internalRate != kMelpeRate || m_internalChannels != 1)
    {
        createResampler(static_cast<int>(m_internalRate), static_cast<int>(m_internalChannels), kMelpeRate, 1);
        // One packet's frames, and room for the converter's uneven output.
        m_resamplerOutputCapacity =
            static_cast<uint64_t>(m_framesPerPacket) * static_cast<uint64_t>(MelpeShared::samplesOfRate(m_bitRate)) +
            64;
        m_resamplerOutput = std::make_unique<short[]>(static_cast<size_t>(m_resamplerOutputCapacity));
    }
    return true;
}

void MelpeEncoder::stop()
{
    if (m_block != nullptr)
    {
        // The block is plain memory, so freeing it is the whole teardown; the null pointer makes a
        // second stop() do nothing.
        m_block.reset();
        Log::d(kEncoderTag, "{%p} encoder destroyed", static_cast<void*>(this));
    }
}

size_t MelpeEncoder::packetSamples()
{
    // A negative value cast to uint64_t below would become a huge count.
    if (m_internalRate <= 0 || m_internalChannels <= 0)
    {
        return 0;
    }
    // In this order, in integers: 720 for one 2400 bit/s frame at 16000 Hz stereo.
    return static_cast<size_t>(static_cast<uint64_t>(m_framesPerPacket) * static_cast<uint64_t>(m_internalChannels) *
                               static_cast<uint64_t>(m_internalRate) *
                               static_cast<uint64_t>(MelpeShared::samplesOfRate(m_bitRate)) / kMelpeRate);
}

size_t MelpeEncoder::largestPacketBytes()
{
    return static_cast<size_t>(m_framesPerPacket) * static_cast<size_t>(MelpeShared::bytesOfRate(m_bitRate));
}

size_t MelpeEncoder::extract(uint8_t* out, size_t* samples)
{
    *samples = 0;
    if (m_block == nullptr || out == nullptr || !canMakePackets())
    {
        return 0;
    }
    const size_t frameSamples = static_cast<size_t>(MelpeShared::samplesOfRate(m_bitRate));
    const size_t frameBytes = static_cast<size_t>(MelpeShared::bytesOfRate(m_bitRate));
    // Counted in 8000 Hz mono samples, unlike the engine-side count reported through samples: one
    // 2400 bit/s frame needs 180 here and reports 720 at 16000 Hz stereo.
    const size_t needed = m_framesPerPacket * frameSamples;
    const short* pcm = takeImplementationSamples(needed);
    if (pcm == nullptr)
    {
        return 0;
    }
    // Input and output advance by different strides: at 2400 bit/s frame 1 starts at sample 180
    // and at byte frameBytes.
    for (size_t i = 0; i < m_framesPerPacket; ++i)
    {
        E_IF_melpe_encode(m_block.get(), pcm + i * frameSamples, 0, static_cast<int16_t>(m_bitRate),
                          out + i * frameBytes);
    }
    // Comes after the loop, which still reads the samples through pcm.
    consumeImplementationSamples(needed);
    *samples = packetSamples();
    return m_framesPerPacket * frameBytes;
}

int MelpeEncoder::getImplementationSamplingRate()
{
    return kMelpeRate;
}

int MelpeEncoder::getImplementationChannels()
{
    return 1;
}

double MelpeEncoder::getSmoothingTxMs()
{
    // Not rounded, so one frame at 2400 bit/s gives 22.5 here while m_framingMs holds 22.
    return m_blockCount * MelpeShared::frameMsOfRate(m_bitRate);
}

MelpeDecoder::MelpeDecoder(int32_t bitRate) : m_bitRate(bitRate)
{}

MelpeDecoder::~MelpeDecoder()
{
    stop();
}

bool MelpeDecoder::start()
{
    if (m_block == nullptr)
    {
        if (MelpeShared::samplesOfRate(m_bitRate) == 0)
        {
            Log::e(kDecoderTag, "{%p} melpe bit rate %d is not supported", static_cast<void*>(this),
                   static_cast<int>(m_bitRate));
            return false;
        }
        MelpeShared::announceLibrary();
        m_block = newBlock(D_IF_melpe_queryBlockSize, D_IF_melpe_init);
        if (m_block == nullptr)
        {
            Log::e(kDecoderTag, "failed to create decoder");
            return false;
        }
        Log::d(kDecoderTag, "{%p} created decoder", static_cast<void*>(this));
    }
    // Runs on a repeated start too, although the existing block is kept.
    setUpConversion();
    return true;
}

void MelpeDecoder::stop()
{
    if (m_block != nullptr)
    {
        m_block.reset();
        Log::d(kDecoderTag, "{%p} decoder destroyed", static_cast<void*>(this));
    }
}

int32_t MelpeDecoder::decode(const uint8_t* payload, size_t length, short* pcm, size_t capacity)
{
    m_decodeStatus = dsOk;
    const size_t frameBytes = static_cast<size_t>(MelpeShared::bytesOfRate(m_bitRate));
    const size_t frameSamples = static_cast<size_t>(MelpeShared::samplesOfRate(m_bitRate));
    // Also guards the divisions below: frameBytes is tested here, and a non-null block means
    // start() found a nonzero sample count for this rate.
    if (m_block == nullptr || payload == nullptr || pcm == nullptr || frameBytes == 0 || length < frameBytes)
    {
        return 0;
    }
    // The smaller of what the payload holds and what the buffer takes. At 2400 bit/s, a payload of
    // two and a half frames with room for 400 samples gives min(2, 400 / 180 = 2) = 2.
    const size_t frames = std::min(length / frameBytes, implementationSamplesFitting(capacity) / frameSamples);
    if (frames == 0)
    {
        return 0;
    }
    for (size_t i = 0; i < frames; ++i)
    {
        D_IF_melpe_decode(m_block.get(), pcm + i * frameSamples, 0, static_cast<int32_t>(frameSamples),
                          static_cast<int16_t>(m_bitRate), payload + i * frameBytes);
    }
    // The frames lie at the start of pcm, still 8000 Hz mono; the full capacity goes along because
    // the converted result may need more room than they do.
    return finishDecode(pcm, frames * frameSamples, capacity);
}

int MelpeDecoder::getImplementationSamplingRate()
{
    return kMelpeRate;
}

int MelpeDecoder::getImplementationChannels()
{
    return 1;
}
