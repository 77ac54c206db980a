/*
 * Converts 16-bit PCM between sample rates and between mono and stereo. process takes one of two
 * ways: at equal rates convertChannels only folds or widens the samples; otherwise convertRate
 * runs libsamplerate on a mono float copy and widens the result if needed. The converter keeps
 * filter history in m_state from call to call, so the blocks of one stream must arrive in order on
 * one object. m_framesIn and m_framesOut follow that stream and let heldOutputFrames tell how much
 * is still inside.
 */
#include "audio/Resampler.h"

#include <samplerate.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace AudioUtils {
namespace {
bool validChannels(int channels)
{
    return channels == 1 || channels == 2;
}
} // namespace

Resampler::Resampler(int inRate, int inChannels, int outRate, int outChannels)
    : m_inRate(inRate), m_inChannels(inChannels), m_outChannels(outChannels), m_outRate(outRate)
{
    if (inRate < 1 || outRate < 1 || !validChannels(inChannels) || !validChannels(outChannels))
    {
        return;
    }
    // Kept in double: a float ratio drifts the stream by a few samples an hour at 44100/48000.
    m_ratio = static_cast<double>(outRate) / static_cast<double>(inRate);
    if (inRate != outRate)
    {
        int error = 0;
        // One channel is enough because stereo is folded to mono before and widened after. If
        // src_new fails, m_state is null and convertRate answers 0.
        m_state = src_new(SRC_SINC_BEST_QUALITY, 1, &error);
    }
}

Resampler::~Resampler()
{
    if (m_state != nullptr)
    {
        src_delete(m_state);
    }
}

size_t Resampler::process(const short* in, size_t count, short* out, size_t outCapacity)
{
    if (in == nullptr || out == nullptr || count == 0 || outCapacity == 0 || m_ratio <= 0.0)
    {
        return 0;
    }
    if (m_inRate == m_outRate)
    {
        return convertChannels(in, count, out, outCapacity);
    }
    return convertRate(in, count, out, outCapacity);
}

size_t Resampler::heldOutputFrames() const
{
    if (m_state == nullptr)
    {
        return 0;
    }
    // From 16000 to 48000 Hz, 160 frames in make 480 due; if 400 have come out, 80 are held.
    const double due = std::ceil(static_cast<double>(m_framesIn) * m_ratio);
    const double held = due - static_cast<double>(m_framesOut);
    return held > 0.0 ? static_cast<size_t>(held) : 0;
}

size_t Resampler::convertChannels(const short* in, size_t count, short* out, size_t outCapacity) const
{
    if (m_inChannels == 2 && m_outChannels == 1)
    {
        // Forward: sample i is written after samples 2i and 2i + 1 were read, so in place is safe.
        const size_t frames = std::min(count / 2, outCapacity);
        for (size_t i = 0; i < frames; ++i)
        {
            // Summed as int: 30000 + 30000 would not fit a short, while the average does.
            out[i] = static_cast<short>((static_cast<int>(in[2 * i]) + static_cast<int>(in[2 * i + 1])) / 2);
        }
        return frames;
    }
    if (m_inChannels == 1 && m_outChannels == 2)
    {
        // From the end, so that a decoder may widen its samples where they lie.
        const size_t frames = std::min(count, outCapacity / 2);
        // With three samples in place, in[2] goes to 5 and 4, in[1] to 3 and 2, in[0] to 1 and 0,
        // so no sample is overwritten before it was read.
        for (size_t i = frames; i > 0; --i)
        {
            const short sample = in[i - 1];
            out[2 * (i - 1) + 1] = sample;
            out[2 * (i - 1)] = sample;
        }
        return frames * 2;
    }
    // Equal rates with equal channel counts end here: nothing is copied and the answer is 0.
    return 0;
}

size_t Resampler::convertRate(const short* in, size_t count, short* out, size_t outCapacity)
{
    if (m_state == nullptr || count > static_cast<size_t>(INT_MAX / 2))
    {
        return 0;
    }
    const size_t inFrames = count / static_cast<size_t>(m_inChannels);
    if (inFrames == 0)
    {
        return 0;
    }
    if (m_inArea.capacity() < count)
    {
        m_inArea.append(nullptr, count);
    }
    float* const mono = m_inArea.data();
    src_short_to_float_array(in, mono, static_cast<int>(count));
    if (m_inChannels == 2)
    {
        for (size_t i = 0; i < inFrames; ++i)
        {
            mono[i] = (mono[2 * i] + mono[2 * i + 1]) * 0.5f;
        }
    }

    // Room for everything this input can yield, so the converter always takes all of it; stereo output
    // is widened in the same area.
    const size_t roomFrames = static_cast<size_t>(std::ceil(static_cast<double>(inFrames) * m_ratio)) + 64;
    // 160 frames at ratio 3 give 480 + 64 = 544 frames of room, or 1088 floats for stereo.
    const size_t roomSamples = roomFrames * static_cast<size_t>(m_outChannels);
    if (m_outArea.capacity() < roomSamples)
    {
        m_outArea.append(nullptr, roomSamples);
    }
    float* const produced = m_outArea.data();

    SRC_DATA data{};
    data.data_in = mono;
    data.input_frames = static_cast<long>(inFrames);
    data.data_out = produced;
    data.output_frames = static_cast<long>(roomFrames);
    // More blocks may follow, so the converter keeps its tail for the next call instead of
    // flushing it.
    data.end_of_input = 0;
    data.src_ratio = m_ratio;
    size_t frames = 0;
    for (;;)
    {
        if (src_process(m_state, &data) != 0)
        {
            return 0;
        }
        frames += static_cast<size_t>(data.output_frames_gen);
        data.data_in += data.input_frames_used;
        data.input_frames -= data.input_frames_used;
        data.data_out += data.output_frames_gen;
        data.output_frames -= data.output_frames_gen;
        // The last condition ends the loop when a pass neither took nor gave anything, which could
        // otherwise repeat forever.
        if (data.input_frames <= 0 || data.output_frames <= 0 ||
            (data.input_frames_used == 0 && data.output_frames_gen == 0))
        {
            break;
        }
    }
    m_framesIn += inFrames - static_cast<size_t>(std::max(data.input_frames, 0L));
    // Counted before the cut to outCapacity: frames cut off there have left the converter and are
    // not held.
    m_framesOut += frames;
    if (frames == 0)
    {
        return 0;
    }
    frames = std::min(frames, outCapacity / static_cast<size_t>(m_outChannels));
    if (m_outChannels == 2)
    {
        for (size_t i = frames; i > 0; --i)
        {
            const float sample = produced[i - 1];
            produced[2 * (i - 1) + 1] = sample;
            produced[2 * (i - 1)] = sample;
        }
    }
    const size_t samples = frames * static_cast<size_t>(m_outChannels);
    // Clips values outside the 16-bit range, which the filter can produce near full scale.
    src_float_to_short_array(produced, out, static_cast<int>(samples));
    return samples;
}
} // namespace AudioUtils
