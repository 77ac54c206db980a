#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

// Test signals and measurements shared by the audio tests.
namespace TestSignals {
constexpr double kPi = 3.14159265358979323846;

// A sine of the given frequency and peak amplitude, interleaved into `channels` equal channels.
inline std::vector<short> sine(double hz, int rate, int channels, double seconds, double amplitude)
{
    const size_t frames = static_cast<size_t>(rate * seconds);
    std::vector<short> out(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; ++i)
    {
        const short v = static_cast<short>(std::lround(amplitude * std::sin(2.0 * kPi * hz * i / rate)));
        for (int c = 0; c < channels; ++c)
        {
            out[i * channels + c] = v;
        }
    }
    return out;
}

// Channel c of an interleaved buffer, from frame `from` on.
inline std::vector<short> channel(const std::vector<short>& pcm, int channels, int c, size_t from = 0)
{
    std::vector<short> out;
    for (size_t i = from * channels + c; i < pcm.size(); i += channels)
    {
        out.push_back(pcm[i]);
    }
    return out;
}

inline double rms(const short* pcm, size_t count)
{
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i)
    {
        sum += static_cast<double>(pcm[i]) * pcm[i];
    }
    return count == 0 ? 0.0 : std::sqrt(sum / count);
}

inline double rms(const std::vector<short>& pcm)
{
    return rms(pcm.data(), pcm.size());
}

inline double dbOf(double ratio)
{
    return 20.0 * std::log10(ratio);
}

// Frequency from sign changes of a mono signal.
inline double zeroCrossingHz(const std::vector<short>& mono, int rate)
{
    size_t crossings = 0;
    for (size_t i = 1; i < mono.size(); ++i)
    {
        if ((mono[i - 1] < 0) != (mono[i] < 0))
        {
            ++crossings;
        }
    }
    return crossings / 2.0 / (static_cast<double>(mono.size()) / rate);
}

// A speech-like sound: harmonics of a fundamental gliding between 120 and 160 Hz, shaped by three
// formant peaks that move slowly, under a syllable envelope of about four syllables a second.
// peak is the amplitude the loudest sample nears.
inline std::vector<short> speechLike(int rate, int channels, double seconds, double peak)
{
    const size_t frames = static_cast<size_t>(rate * seconds);
    std::vector<double> mono(frames);
    double phase = 0.0;
    double maxAbs = 0.0;
    for (size_t i = 0; i < frames; ++i)
    {
        const double t = static_cast<double>(i) / rate;
        const double f0 = 140.0 + 20.0 * std::sin(2.0 * kPi * 0.7 * t);
        phase += 2.0 * kPi * f0 / rate;
        const double formants[3] = {600.0 + 200.0 * std::sin(2.0 * kPi * 1.3 * t),
                                    1300.0 + 400.0 * std::sin(2.0 * kPi * 0.9 * t), 2500.0};
        double v = 0.0;
        for (int h = 1; h * f0 < std::min(3800.0, rate / 2.0 - 200.0); ++h)
        {
            const double f = h * f0;
            double gain = 0.0;
            for (double formant : formants)
            {
                const double d = (f - formant) / 150.0;
                gain += 1.0 / (1.0 + d * d);
            }
            v += gain / h * std::sin(h * phase);
        }
        // Syllables: a raised cosine that never quite closes.
        const double envelope = 0.55 + 0.45 * std::sin(2.0 * kPi * 4.0 * t);
        mono[i] = v * envelope;
        maxAbs = std::max(maxAbs, std::fabs(mono[i]));
    }
    std::vector<short> out(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; ++i)
    {
        const short s = static_cast<short>(std::lround(mono[i] / maxAbs * peak));
        for (int c = 0; c < channels; ++c)
        {
            out[i * channels + c] = s;
        }
    }
    return out;
}
} // namespace TestSignals
