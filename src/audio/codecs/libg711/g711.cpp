/*
 * Converts 16-bit samples to and from 8-bit logarithmic codes made of a sign, a 3-bit segment and
 * a 4-bit step. The per-sample functions do the arithmetic, the table builders run them over each
 * possible input, and the bulk functions only look results up. A builder has to run before the
 * bulk function that reads its table, which holds zeros until then.
 */
#include "audio/codecs/libg711/g711.h"

uint8_t linear_to_ulaw[65536];
uint8_t linear_to_alaw[65536];
int16_t ulaw_to_linear[256];
int16_t alaw_to_linear[256];

namespace {

constexpr int kSignBit = 0x80;
constexpr int kSegmentMask = 0x70;
constexpr int kSegmentShift = 4;
constexpr int kStepMask = 0x0F;

// µ-law works on a 14-bit magnitude, biased by 33 so that every segment starts at a power of two.
constexpr int kUlawClip = 8159;
constexpr int kUlawBias = 0x84;
constexpr int kUlawSegmentEnds[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};

// A-law works on a 13-bit magnitude; its first two segments share one step size.
constexpr int kAlawSegmentEnds[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};

int segmentOf(int magnitude, const int (&ends)[8])
{
    int segment = 0;
    while (segment < 8 && magnitude > ends[segment])
    {
        ++segment;
    }
    return segment;
}

} // namespace

uint8_t linear2ulaw(int pcm)
{
    int magnitude = pcm >> 2;
    int mask = 0xFF;
    if (magnitude < 0)
    {
        magnitude = -magnitude;
        mask = 0x7F;
    }
    if (magnitude > kUlawClip)
    {
        magnitude = kUlawClip;
    }
    magnitude += kUlawBias >> 2;
    const int segment = segmentOf(magnitude, kUlawSegmentEnds);
    // The clip value plus the bias is 8192, one past the last segment end, so clipped samples land
    // here and get the largest code of their sign.
    if (segment >= 8)
    {
        return static_cast<uint8_t>(0x7F ^ mask);
    }
    // Sample 1000 gives magnitude 250, biased 283: segment 3, step (283 >> 4) & 15 = 1, code 0x31,
    // returned as 0xCE. For -1000 the other mask gives 0x4E.
    const int code = (segment << kSegmentShift) | ((magnitude >> (segment + 1)) & kStepMask);
    return static_cast<uint8_t>(code ^ mask);
}

uint8_t linear2alaw(int pcm)
{
    int magnitude = pcm >> 3;
    int mask = 0xD5;
    if (magnitude < 0)
    {
        // The shift rounds down, so -8 to -1 all become -1. The extra -1 maps them to magnitude 0,
        // mirroring samples 0 to 7, and keeps -32768 at 4095, inside the last segment.
        magnitude = -magnitude - 1;
        mask = 0x55;
    }
    const int segment = segmentOf(magnitude, kAlawSegmentEnds);
    if (segment >= 8)
    {
        return static_cast<uint8_t>(0x7F ^ mask);
    }
    const int step = segment < 2 ? (magnitude >> 1) & kStepMask : (magnitude >> segment) & kStepMask;
    return static_cast<uint8_t>(((segment << kSegmentShift) | step) ^ mask);
}

int16_t ulaw2linear(uint8_t code)
{
    const int inverted = ~code & 0xFF;
    // The bias includes half a step, which puts the result mid-interval: 0xCE gives 140 << 3 =
    // 1120, and less 132 that is 988.
    int value = ((inverted & kStepMask) << 3) + kUlawBias;
    value <<= (inverted & kSegmentMask) >> kSegmentShift;
    return static_cast<int16_t>((inverted & kSignBit) ? kUlawBias - value : value - kUlawBias);
}

int16_t alaw2linear(uint8_t code)
{
    const int toggled = code ^ 0x55;
    int value = (toggled & kStepMask) << 4;
    const int segment = (toggled & kSegmentMask) >> kSegmentShift;
    if (segment == 0)
    {
        value += 8;
    }
    else
    {
        // 0x108 is the leading one that the code leaves out plus half a step: 0xFA, the code of
        // sample 1000, gives (240 + 264) << 1 = 1008.
        value = (value + 0x108) << (segment - 1);
    }
    return static_cast<int16_t>((toggled & kSignBit) ? value : -value);
}

void pcm16_ulaw_tableinit()
{
    for (int pattern = 0; pattern < 65536; ++pattern)
    {
        linear_to_ulaw[pattern] = linear2ulaw(static_cast<int16_t>(static_cast<uint16_t>(pattern)));
    }
}

void pcm16_alaw_tableinit()
{
    for (int pattern = 0; pattern < 65536; ++pattern)
    {
        linear_to_alaw[pattern] = linear2alaw(static_cast<int16_t>(static_cast<uint16_t>(pattern)));
    }
}

void ulaw_pcm16_tableinit()
{
    for (int code = 0; code < 256; ++code)
    {
        ulaw_to_linear[code] = ulaw2linear(static_cast<uint8_t>(code));
    }
}

void alaw_pcm16_tableinit()
{
    for (int code = 0; code < 256; ++code)
    {
        alaw_to_linear[code] = alaw2linear(static_cast<uint8_t>(code));
    }
}

void pcm16_to_ulaw(int count, const int16_t* pcm, uint8_t* out)
{
    for (int i = 0; i < count; ++i)
    {
        out[i] = linear_to_ulaw[static_cast<uint16_t>(pcm[i])];
    }
}

void pcm16_to_alaw(int count, const int16_t* pcm, uint8_t* out)
{
    for (int i = 0; i < count; ++i)
    {
        out[i] = linear_to_alaw[static_cast<uint16_t>(pcm[i])];
    }
}

void ulaw_to_pcm16(int count, const uint8_t* codes, int16_t* out)
{
    // out must not start at the same memory as codes: the first sample written would cover
    // codes[1] before it is read.
    for (int i = 0; i < count; ++i)
    {
        out[i] = ulaw_to_linear[codes[i]];
    }
}

void alaw_to_pcm16(int count, const uint8_t* codes, int16_t* out)
{
    for (int i = 0; i < count; ++i)
    {
        out[i] = alaw_to_linear[codes[i]];
    }
}
