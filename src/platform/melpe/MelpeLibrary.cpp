// The frame formats of our vocoder. Every frame is a fixed sequence of fields, most significant bit
// first; spare bits at the end are zero. Per 22.5 ms analysis frame the parameters are: ten LSFs
// (uniform scalar quantisers, one range per frequency), a level (index 0 is silence, then 2.6 dB steps
// from 12 dB), a voiced flag and a pitch (127 steps on a log scale from 50 to 400 Hz).
//
// 2400 bit/s, 1 frame in 56 bits: pitch 7 (0 for unvoiced), level 5, LSFs 44.
// 1200 bit/s, 3 frames in 88 bits: voicing 3, pitch 7 (mean of the voiced frames) and three 3-bit
//   offsets in 2-step units, levels 3 x 5, the third frame's LSFs 44, and for the first two frames a
//   3-bit position between the previous packet's last LSFs and this one's; 4 spare bits.
// 600 bit/s, 4 frames in 56 bits: voicing 4, pitch 7 (one for the packet), the fourth frame's level 5
//   and three 3-bit level corrections against a line from the previous packet's last level, the fourth
//   frame's LSFs 28, and a 3-bit pattern of positions for the first three frames.
#include "platform/melpe/MelpeLibrary.h"

#include "platform/melpe/LpcVocoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using LpcVocoder::Frame;
using LpcVocoder::kOrder;

constexpr uint32_t kEncoderMagic = 0x4D4C5045; // set by init, checked by every call
// Differs from the encoder's value, so a block of the other kind is refused.
constexpr uint32_t kDecoderMagic = 0x4D4C5044;
// The 600 bit/s packet holds the most frames; the frame arrays of encode and decode are sized by
// it.
constexpr int kMaxFrames = 4;

struct EncoderBlock
{
    uint32_t magic;
    LpcVocoder::Analyzer analyzer;
    // The decoder's view of the previous packet's last frame, which the joint formats build on.
    float previousLsfHz[kOrder];
    // A level index, not dB. Only the 600 bit/s format predicts from it, but each format updates
    // it, so the rate may change from one packet to the next.
    int previousLevel;
};

struct DecoderBlock
{
    uint32_t magic;
    LpcVocoder::Synthesizer synthesizer;
    float previousLsfHz[kOrder];
    int previousLevel;
};

// Quantiser ranges of each frequency in Hz.
constexpr float kLsfLow[kOrder] = {100, 200, 400, 650, 900, 1200, 1500, 1900, 2300, 2700};
// Neighbouring ranges overlap, so quantised values can cross or coincide; that is why decoded sets
// go through stabilizeLsf.
constexpr float kLsfHigh[kOrder] = {900, 1400, 1900, 2300, 2700, 3000, 3300, 3500, 3700, 3900};
constexpr int kLsfBitsFull[kOrder] = {4, 5, 5, 5, 5, 4, 4, 4, 4, 4}; // 44
// Two bits leave four values: the last frequency can only be 2700, 3100, 3500 or 3900 Hz.
constexpr int kLsfBitsLow[kOrder] = {3, 3, 3, 3, 3, 3, 3, 3, 2, 2};  // 28

constexpr float kLevelFloorDb = 12.0f;
constexpr float kLevelStepDb = 2.6f;
// The top index, 31, stands for 12 + 30 * 2.6 = 90 dB, just under the 90.3 dB of 16-bit full
// scale.
constexpr int kLevelCount = 32;

// Positions of the first three frames of a 600 bit/s packet between the previous and the fourth LSFs.
constexpr float kPatterns[8][3] = {{0.25f, 0.5f, 0.75f}, {0.0f, 0.0f, 0.0f},  {0.0f, 0.0f, 0.5f},
                                   {0.0f, 0.5f, 1.0f},   {0.5f, 1.0f, 1.0f},  {1.0f, 1.0f, 1.0f},
                                   {0.0f, 0.33f, 0.67f}, {0.33f, 0.67f, 1.0f}};

// Packs fields across byte boundaries. The constructor clears the buffer, and put depends on that
// because it only ever sets ones; unused bits at the end therefore stay zero.
class BitWriter
{
public:
    BitWriter(uint8_t* out, size_t bytes) : m_out(out), m_bytes(bytes)
    {
        std::memset(out, 0, bytes);
    }
    void put(unsigned value, int bits)
    {
        // Takes just the low bits of value, highest first: 5 written in 3 bits at the start of the
        // buffer gives 0xA0. Bits past the end are dropped, though the position still advances.
        for (int b = bits - 1; b >= 0; --b, ++m_at)
        {
            if ((value >> b) & 1u && m_at / 8 < m_bytes)
            {
                m_out[m_at / 8] = static_cast<uint8_t>(m_out[m_at / 8] | (0x80u >> (m_at % 8)));
            }
        }
    }

private:
    uint8_t* m_out;
    size_t m_bytes;
    size_t m_at = 0;
};

// Counterpart of BitWriter: fields must be read in the order and with the widths they were
// written. Past the end it delivers zeros instead of reading further.
class BitReader
{
public:
    BitReader(const uint8_t* in, size_t bytes) : m_in(in), m_bytes(bytes)
    {}
    unsigned get(int bits)
    {
        unsigned value = 0;
        for (int b = 0; b < bits; ++b, ++m_at)
        {
            const unsigned bit = m_at / 8 < m_bytes ? (m_in[m_at / 8] >> (7 - m_at % 8)) & 1u : 0u;
            value = (value << 1) | bit;
        }
        return value;
    }

private:
    const uint8_t* m_in;
    size_t m_bytes;
    size_t m_at = 0;
};

int levelIndex(float db)
{
    if (db < kLevelFloorDb)
    {
        return 0;
    }
    // For 20 dB, 8 / 2.6 rounds to 3 and the index is 4, which levelDbOf turns back into 19.8 dB.
    // The lower limit of 1 keeps 0 for silence.
    return std::clamp(1 + static_cast<int>(std::lround((db - kLevelFloorDb) / kLevelStepDb)), 1, kLevelCount - 1);
}

float levelDbOf(int index)
{
    // The negative value makes the synthesizer's amplitude exactly zero, so index 0 is true
    // silence and not merely a low level.
    return index <= 0 ? -1.0f : kLevelFloorDb + static_cast<float>(index - 1) * kLevelStepDb;
}

int pitchIndex(float period)
{
    const float hz = static_cast<float>(LpcVocoder::kRate) / period;
    // Three octaves are spread over 126 steps, 42 per octave. A period of 80 samples is 100 Hz,
    // one octave above 50, and gives index 43. Index 0 is left free to mean unvoiced.
    const int index = 1 + static_cast<int>(std::lround(std::log2(hz / 50.0f) / 3.0f * 126.0f));
    return std::clamp(index, 1, 127);
}

float periodOf(int index)
{
    // The clamp also takes in 0 and sums of base and offset outside 1 to 127, so the period lies
    // between 20 and 160 samples for any index.
    const float hz = 50.0f * std::exp2(static_cast<float>(std::clamp(index, 1, 127) - 1) * 3.0f / 126.0f);
    return static_cast<float>(LpcVocoder::kRate) / hz;
}

// Writes the ten indices and also returns in decoded what the receiver will rebuild from them.
// readLsf must keep the same formula and the same stabilising step, or the two sides would
// interpolate from different spectra.
void quantizeLsf(const float lsfHz[kOrder], const int* bits, BitWriter& writer, float decoded[kOrder])
{
    for (int i = 0; i < kOrder; ++i)
    {
        const int levels = (1 << bits[i]) - 1;
        const float position = (lsfHz[i] - kLsfLow[i]) / (kLsfHigh[i] - kLsfLow[i]);
        // The first frequency with 4 bits has 15 steps from 100 to 900 Hz: 500 Hz sits at 7.5,
        // rounds to 8 and decodes as about 526.7 Hz. Values outside the range take its nearest
        // end.
        const int index = std::clamp(static_cast<int>(std::lround(position * levels)), 0, levels);
        writer.put(static_cast<unsigned>(index), bits[i]);
        decoded[i] = kLsfLow[i] + (kLsfHigh[i] - kLsfLow[i]) * static_cast<float>(index) / levels;
    }
    LpcVocoder::stabilizeLsf(decoded);
}

void readLsf(BitReader& reader, const int* bits, float decoded[kOrder])
{
    for (int i = 0; i < kOrder; ++i)
    {
        const int levels = (1 << bits[i]) - 1;
        const unsigned index = reader.get(bits[i]);
        decoded[i] = kLsfLow[i] + (kLsfHigh[i] - kLsfLow[i]) * static_cast<float>(index) / levels;
    }
    LpcVocoder::stabilizeLsf(decoded);
}

// Weight 0 gives from and weight 1 gives to. Encoder and decoder share this function, so a
// candidate tried by the encoder is the spectrum the decoder will build.
void interpolateLsf(const float from[kOrder], const float to[kOrder], float weight, float out[kOrder])
{
    for (int i = 0; i < kOrder; ++i)
    {
        out[i] = from[i] + weight * (to[i] - from[i]);
    }
    LpcVocoder::stabilizeLsf(out);
}

// Squared Hz without a root, since the result is only compared with others of its kind.
float lsfDistance(const float a[kOrder], const float b[kOrder])
{
    float sum = 0.0f;
    for (int i = 0; i < kOrder; ++i)
    {
        const float d = a[i] - b[i];
        sum += d * d;
    }
    return sum;
}

// Mean pitch index of the voiced frames; 0 when none is voiced.
int meanPitchIndex(const Frame* frames, int count)
{
    float sum = 0.0f;
    int voiced = 0;
    for (int f = 0; f < count; ++f)
    {
        if (frames[f].voiced)
        {
            sum += static_cast<float>(pitchIndex(frames[f].periodSamples));
            ++voiced;
        }
    }
    // Indices are logarithmic, so this averages pitch in octaves rather than in Hz. Indices 40 and
    // 43 average 41.5, which rounds to 42.
    return voiced == 0 ? 0 : std::clamp(static_cast<int>(std::lround(sum / voiced)), 1, 127);
}

void encode2400(EncoderBlock& block, const Frame& frame, uint8_t* out)
{
    BitWriter writer(out, 7);
    writer.put(frame.voiced ? static_cast<unsigned>(pitchIndex(frame.periodSamples)) : 0u, 7);
    const int level = levelIndex(frame.levelDb);
    writer.put(static_cast<unsigned>(level), 5);
    // Quantises straight into the state: this format predicts nothing from it, but a following
    // packet at a lower rate will.
    quantizeLsf(frame.lsfHz, kLsfBitsFull, writer, block.previousLsfHz);
    block.previousLevel = level;
}

void decode2400(DecoderBlock& block, const uint8_t* in, Frame* frames)
{
    BitReader reader(in, 7);
    const unsigned pitch = reader.get(7);
    // Index 0 is never produced for a voiced frame, so it can carry the unvoiced flag; periodOf
    // still returns a usable period for it.
    frames[0].voiced = pitch != 0;
    frames[0].periodSamples = periodOf(static_cast<int>(pitch));
    block.previousLevel = static_cast<int>(reader.get(5));
    frames[0].levelDb = levelDbOf(block.previousLevel);
    readLsf(reader, kLsfBitsFull, frames[0].lsfHz);
    std::memcpy(block.previousLsfHz, frames[0].lsfHz, sizeof(block.previousLsfHz));
}

void encode1200(EncoderBlock& block, const Frame* frames, uint8_t* out)
{
    BitWriter writer(out, 11);
    for (int f = 0; f < 3; ++f)
    {
        writer.put(frames[f].voiced ? 1u : 0u, 1);
    }
    const int base = meanPitchIndex(frames, 3);
    writer.put(static_cast<unsigned>(base), 7);
    for (int f = 0; f < 3; ++f)
    {
        int offset = 0;
        if (frames[f].voiced && base != 0)
        {
            // With a base of 42, indices 40 and 43 give offsets -1 and 1 and decode as 40 and 44.
            // The reach is 8 steps below the base to 6 above; adding 4 makes the stored value
            // unsigned. Unvoiced frames store a neutral 4.
            offset =
                std::clamp(static_cast<int>(std::lround((pitchIndex(frames[f].periodSamples) - base) / 2.0f)), -4, 3);
        }
        writer.put(static_cast<unsigned>(offset + 4), 3);
    }
    int lastLevel = 0;
    for (int f = 0; f < 3; ++f)
    {
        lastLevel = levelIndex(frames[f].levelDb);
        writer.put(static_cast<unsigned>(lastLevel), 5);
    }
    float previous[kOrder];
    std::memcpy(previous, block.previousLsfHz, sizeof(previous));
    float last[kOrder];
    // The third frame is quantised before the other two are matched, because the decoder
    // interpolates towards its quantised form, not towards the measured one.
    quantizeLsf(frames[2].lsfHz, kLsfBitsFull, writer, last);
    for (int f = 0; f < 2; ++f)
    {
        int best = 0;
        float bestDistance = 0.0f;
        // Tries all eight weights, 0/7 to 7/7, against the measured spectrum. The strict
        // comparison keeps the lowest weight on a tie.
        for (int w = 0; w < 8; ++w)
        {
            float candidate[kOrder];
            interpolateLsf(previous, last, static_cast<float>(w) / 7.0f, candidate);
            const float distance = lsfDistance(candidate, frames[f].lsfHz);
            if (w == 0 || distance < bestDistance)
            {
                best = w;
                bestDistance = distance;
            }
        }
        writer.put(static_cast<unsigned>(best), 3);
    }
    // Replaced only after both searches, which still need the previous packet's spectrum.
    std::memcpy(block.previousLsfHz, last, sizeof(last));
    block.previousLevel = lastLevel;
}

void decode1200(DecoderBlock& block, const uint8_t* in, Frame* frames)
{
    BitReader reader(in, 11);
    for (int f = 0; f < 3; ++f)
    {
        frames[f].voiced = reader.get(1) != 0;
    }
    const int base = static_cast<int>(reader.get(7));
    for (int f = 0; f < 3; ++f)
    {
        const int offset = static_cast<int>(reader.get(3)) - 4;
        // The sum may leave the index range near its ends; periodOf clamps it.
        frames[f].periodSamples = periodOf(base + 2 * offset);
        // A voiced flag without a pitch cannot be voiced.
        frames[f].voiced = frames[f].voiced && base != 0;
    }
    for (int f = 0; f < 3; ++f)
    {
        // Overwritten three times, so it ends at the third frame's level, the same value the
        // encoder keeps.
        block.previousLevel = static_cast<int>(reader.get(5));
        frames[f].levelDb = levelDbOf(block.previousLevel);
    }
    float last[kOrder];
    readLsf(reader, kLsfBitsFull, last);
    for (int f = 0; f < 2; ++f)
    {
        // The two 3-bit positions follow the LSF field, so they can be read only after it. The
        // previous spectrum stays unchanged until both frames are built.
        interpolateLsf(block.previousLsfHz, last, static_cast<float>(reader.get(3)) / 7.0f, frames[f].lsfHz);
    }
    std::memcpy(frames[2].lsfHz, last, sizeof(last));
    std::memcpy(block.previousLsfHz, last, sizeof(last));
}

// Level of frame f (0..2) of a 600 bit/s packet: on the line from the previous packet's last level to
// the fourth frame's, plus a correction of -4..3 steps.
int predictedLevel(int previous, int last, int f)
{
    // Works in level indices. From 10 to 20 the three predictions are 13, 15 and 18, as 2.5 and
    // 7.5 round away from zero. Both sides must round alike or the corrections would be applied to
    // different values.
    return previous + static_cast<int>(std::lround(static_cast<float>((last - previous) * (f + 1)) / 4.0f));
}

void encode600(EncoderBlock& block, const Frame* frames, uint8_t* out)
{
    BitWriter writer(out, 7);
    for (int f = 0; f < 4; ++f)
    {
        writer.put(frames[f].voiced ? 1u : 0u, 1);
    }
    writer.put(static_cast<unsigned>(meanPitchIndex(frames, 4)), 7);
    // The fourth level goes out ahead of the corrections because the decoder needs it to draw the
    // line they refer to.
    const int last = levelIndex(frames[3].levelDb);
    writer.put(static_cast<unsigned>(last), 5);
    for (int f = 0; f < 3; ++f)
    {
        const int predicted = predictedLevel(block.previousLevel, last, f);
        const int wanted = levelIndex(frames[f].levelDb);
        // With a prediction of 13, a wanted 16 is stored as 7 and decoded exactly, while a wanted
        // 20 is limited to +3 and also decodes as 16.
        writer.put(static_cast<unsigned>(std::clamp(wanted - predicted, -4, 3) + 4), 3);
    }
    float previous[kOrder];
    std::memcpy(previous, block.previousLsfHz, sizeof(previous));
    float lastLsf[kOrder];
    quantizeLsf(frames[3].lsfHz, kLsfBitsLow, writer, lastLsf);
    int best = 0;
    float bestDistance = 0.0f;
    // One pattern places all three frames, so their distances are summed and the best compromise
    // wins, even if another pattern would suit a single frame better.
    for (int p = 0; p < 8; ++p)
    {
        float distance = 0.0f;
        for (int f = 0; f < 3; ++f)
        {
            float candidate[kOrder];
            interpolateLsf(previous, lastLsf, kPatterns[p][f], candidate);
            distance += lsfDistance(candidate, frames[f].lsfHz);
        }
        if (p == 0 || distance < bestDistance)
        {
            best = p;
            bestDistance = distance;
        }
    }
    writer.put(static_cast<unsigned>(best), 3);
    std::memcpy(block.previousLsfHz, lastLsf, sizeof(lastLsf));
    // The transmitted index itself is kept, so the limited corrections of the first three frames
    // do not carry over into the next packet.
    block.previousLevel = last;
}

void decode600(DecoderBlock& block, const uint8_t* in, Frame* frames)
{
    BitReader reader(in, 7);
    // The flags come before the pitch in the packet and are held back until the pitch shows
    // whether they can apply.
    bool voiced[4];
    for (bool& v : voiced)
    {
        v = reader.get(1) != 0;
    }
    const int pitch = static_cast<int>(reader.get(7));
    const int last = static_cast<int>(reader.get(5));
    for (int f = 0; f < 4; ++f)
    {
        frames[f].voiced = voiced[f] && pitch != 0;
        frames[f].periodSamples = periodOf(pitch);
    }
    for (int f = 0; f < 3; ++f)
    {
        const int correction = static_cast<int>(reader.get(3)) - 4;
        // Prediction plus correction can fall outside the table, for example 0 - 4 or 31 + 3, so
        // the sum is brought back to 0..31.
        frames[f].levelDb =
            levelDbOf(std::clamp(predictedLevel(block.previousLevel, last, f) + correction, 0, kLevelCount - 1));
    }
    frames[3].levelDb = levelDbOf(last);
    float lastLsf[kOrder];
    readLsf(reader, kLsfBitsLow, lastLsf);
    const unsigned pattern = reader.get(3);
    for (int f = 0; f < 3; ++f)
    {
        // Three bits cannot exceed 7, so pattern always indexes one of the eight rows.
        interpolateLsf(block.previousLsfHz, lastLsf, kPatterns[pattern][f], frames[f].lsfHz);
    }
    std::memcpy(frames[3].lsfHz, lastLsf, sizeof(lastLsf));
    std::memcpy(block.previousLsfHz, lastLsf, sizeof(lastLsf));
    block.previousLevel = last;
}

// Zero marks an unsupported rate; encode and decode use that as their check, and samplesOfRate
// passes it on as 0 samples.
int framesOfRate(int32_t rate)
{
    switch (rate)
    {
    case 600:
        return 4;
    case 1200:
        return 3;
    case 2400:
        return 1;
    default:
        return 0;
    }
}

} // namespace

namespace MelpeFrames {
int32_t samplesOfRate(int32_t rate)
{
    return framesOfRate(rate) * LpcVocoder::kFrame;
}

// Must agree with the buffer sizes given to BitWriter and BitReader in the format functions; an
// unsupported rate gives 0.
int32_t bytesOfRate(int32_t rate)
{
    switch (rate)
    {
    case 600:
    case 2400:
        return 7;
    case 1200:
        return 11;
    default:
        return 0;
    }
}
} // namespace MelpeFrames

extern "C" {

// The caller allocates the block itself, so it learns the size here first and then passes memory
// aligned for an EncoderBlock to the init function.
int32_t E_IF_melpe_queryBlockSize(uint32_t* size)
{
    if (size == nullptr)
    {
        return -1;
    }
    *size = sizeof(EncoderBlock);
    return 0;
}

int32_t D_IF_melpe_queryBlockSize(uint32_t* size)
{
    if (size == nullptr)
    {
        return -1;
    }
    *size = sizeof(DecoderBlock);
    return 0;
}

int32_t E_IF_melpe_init(void* block)
{
    if (block == nullptr)
    {
        return -1;
    }
    auto* encoder = static_cast<EncoderBlock*>(block);
    // Clears the whole block, so the previous level starts as silence. The decoder's init begins
    // with the same level and the same neutral LSFs, so the first joint packet is predicted from
    // equal values on both sides.
    std::memset(encoder, 0, sizeof(EncoderBlock));
    encoder->magic = kEncoderMagic;
    LpcVocoder::initAnalyzer(encoder->analyzer);
    LpcVocoder::neutralLsf(encoder->previousLsfHz);
    return 0;
}

int32_t D_IF_melpe_init(void* block)
{
    if (block == nullptr)
    {
        return -1;
    }
    auto* decoder = static_cast<DecoderBlock*>(block);
    // Also the way to restart a stream: filter memory, pulse phase and the previous packet's
    // values all go back to their start.
    std::memset(decoder, 0, sizeof(DecoderBlock));
    decoder->magic = kDecoderMagic;
    LpcVocoder::initSynthesizer(decoder->synthesizer);
    LpcVocoder::neutralLsf(decoder->previousLsfHz);
    return 0;
}

int32_t E_IF_melpe_encode(void* block, const int16_t* pcm, int32_t mode, int16_t rate, uint8_t* out)
{
    auto* encoder = static_cast<EncoderBlock*>(block);
    const int frameCount = framesOfRate(rate);
    // The null test comes first because the magic is read through the pointer. All checks precede
    // the analysis, so a refused call leaves the state untouched.
    if (encoder == nullptr || encoder->magic != kEncoderMagic || pcm == nullptr || out == nullptr || mode != 0 ||
        frameCount == 0)
    {
        return -1;
    }
    Frame frames[kMaxFrames];
    for (int f = 0; f < frameCount; ++f)
    {
        // Frames must be analysed in time order, as each shifts the analyzer's history. The input
        // has to hold samplesOfRate(rate) samples: 720, 540 or 180.
        LpcVocoder::analyze(encoder->analyzer, pcm + f * LpcVocoder::kFrame, frames[f]);
    }
    switch (rate)
    {
    case 600:
        encode600(*encoder, frames, out);
        break;
    case 1200:
        encode1200(*encoder, frames, out);
        break;
    // Only 2400 can get here, since other rates were refused above.
    default:
        encode2400(*encoder, frames[0], out);
        break;
    }
    return MelpeFrames::bytesOfRate(rate);
}

int32_t D_IF_melpe_decode(void* block, int16_t* pcm, int32_t mode, int32_t samples, int16_t rate, const uint8_t* frame)
{
    auto* decoder = static_cast<DecoderBlock*>(block);
    const int frameCount = framesOfRate(rate);
    // samples is the room in pcm and may exceed what the packet needs. The packet's length is not
    // passed in, so frame must point to at least bytesOfRate(rate) bytes.
    if (decoder == nullptr || decoder->magic != kDecoderMagic || pcm == nullptr || frame == nullptr || mode != 0 ||
        frameCount == 0 || samples < MelpeFrames::samplesOfRate(rate))
    {
        return -1;
    }
    Frame frames[kMaxFrames];
    // The whole packet is unpacked before any sound is made, because the earlier frames of a joint
    // packet depend on its last one.
    switch (rate)
    {
    case 600:
        decode600(*decoder, frame, frames);
        break;
    case 1200:
        decode1200(*decoder, frame, frames);
        break;
    default:
        decode2400(*decoder, frame, frames);
        break;
    }
    for (int f = 0; f < frameCount; ++f)
    {
        // Each format's LSFs have already been through stabilizeLsf, as synthesize requires.
        LpcVocoder::synthesize(decoder->synthesizer, frames[f], pcm + f * LpcVocoder::kFrame);
    }
    return MelpeFrames::samplesOfRate(rate);
}
}
