/*
 * Does simple arithmetic on the caller's 16-bit PCM and keeps no state of its own. Gain, volume
 * and mixing compute in a wider type and clamp the result back to the sample range, so loud audio
 * flattens at the limits instead of wrapping round. Null sample buffers are skipped without an
 * error.
 */
#include "audio/AudioUtils.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace AudioUtils {
namespace {
inline short saturate(float value)
{
    // Clamped before the cast, because converting an out-of-range float to short is undefined. The
    // cast cuts the fraction off towards zero: 100.9 gives 100.
    return static_cast<short>(std::min(32767.0f, std::max(-32768.0f, value)));
}

inline short saturate(int value)
{
    return static_cast<short>(std::min(32767, std::max(-32768, value)));
}

void scale(short* pcm, size_t count, float factor)
{
    for (size_t i = 0; i < count; ++i)
    {
        pcm[i] = saturate(static_cast<float>(pcm[i]) * factor);
    }
}
} // namespace

size_t getBufferSamplesCountFor(int rate, int channels, size_t ms)
{
    if (rate < 1 || channels < 1)
    {
        return 0;
    }
    // Whole numbers: a float product can land just below an exact count and lose a sample.
    return static_cast<size_t>(static_cast<uint64_t>(rate) * static_cast<uint64_t>(channels) * ms / 1000);
}

void applyGain(short* pcm, size_t frames, int channels, int gainPercent)
{
    if (pcm == nullptr || gainPercent == 0 || channels < 1)
    {
        return;
    }
    // A gain of 50 makes the factor 1.5: 20000 becomes 30000, while 30000 would be 45000 and stops
    // at 32767.
    scale(pcm, frames * static_cast<size_t>(channels), 1.0f + static_cast<float>(gainPercent) * 0.01f);
}

void applyVolume(short* pcm, size_t frames, int channels, int leftPercent, int rightPercent)
{
    if (pcm == nullptr || channels < 1)
    {
        return;
    }
    const size_t count = frames * static_cast<size_t>(channels);
    if (leftPercent == 0 && rightPercent == 0)
    {
        std::fill(pcm, pcm + count, static_cast<short>(0));
        return;
    }
    if (leftPercent == 100 && rightPercent == 100)
    {
        return;
    }
    if (channels == 2)
    {
        const float left = static_cast<float>(leftPercent) * 0.01f;
        const float right = static_cast<float>(rightPercent) * 0.01f;
        for (size_t i = 0; i + 1 < count; i += 2)
        {
            pcm[i] = saturate(static_cast<float>(pcm[i]) * left);
            pcm[i + 1] = saturate(static_cast<float>(pcm[i + 1]) * right);
        }
        return;
    }
    // The mean is in whole percent: 100 and 51 give 75.
    scale(pcm, count, static_cast<float>((leftPercent + rightPercent) / 2) * 0.01f);
}

void mixAudio(const short* src, short* dst, size_t count)
{
    if (src == nullptr || dst == nullptr)
    {
        return;
    }
    for (size_t i = 0; i < count; ++i)
    {
        // The sum of two shorts always fits an int, so it is exact before clamping: 30000 + 10000
        // ends as 32767.
        dst[i] = saturate(static_cast<int>(dst[i]) + static_cast<int>(src[i]));
    }
}

void mixMonoAudio(const short* src, short* dst, size_t count)
{
    mixAudio(src, dst, count);
}

void createWhiteNoise(short* out, size_t count, int /*channels*/)
{
    if (out == nullptr)
    {
        return;
    }
    for (size_t i = 0; i < count; ++i)
    {
        // Remainders of 0 to 16382 divided by 250 give 0 to 65. The draw below negates for 51 of
        // its 100 outcomes, so both signs are about equally likely.
        short value = static_cast<short>((rand() % 16383) / 250);
        if ((rand() % 100) <= 50)
        {
            value = static_cast<short>(-value);
        }
        out[i] = value;
    }
}

bool getAudioDeviceList(AudioDeviceType_t type, std::vector<_AudioDeviceInfo_t>& list)
{
    _AudioDeviceInfo_t info;
    info.name = (type == adtInput) ? "ios_default_input" : "ios_default_output";
    info.isDefault = true;
    list.push_back(info);
    return true;
}
} // namespace AudioUtils
