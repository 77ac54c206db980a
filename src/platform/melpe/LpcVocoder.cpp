/*
 * Models speech frame by frame as a pulse or noise source driving a tenth-order all-pole filter,
 * and plays such a model back. analyze keeps a sliding history and takes from it the level, the
 * spectrum (autocorrelation, Levinson-Durbin, then LSFs) and the pitch. synthesize turns the LSFs
 * back into filters and glides from the previous frame's values to the new ones. State between
 * frames sits in the caller's Analyzer or Synthesizer, which must be initialised once and then
 * given the frames in time order.
 */
#include "platform/melpe/LpcVocoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace LpcVocoder {
namespace {

constexpr float kPi = 3.14159265358979f;
// Longer than a frame: the window covers the 180 new samples and the 60 before them.
constexpr int kWindow = 240;
constexpr float kMinSpacingHz = 60.0f;
constexpr float kLowestHz = 50.0f;
constexpr float kHighestHz = 3950.0f;
// Normalised pitch correlation above which a frame counts as voiced.
constexpr float kVoicingThreshold = 0.55f;
// A frame quieter than this (dB of RMS, 16-bit scale) is not analysed for pitch.
constexpr float kQuietDb = 20.0f;

float hamming(int n, int size)
{
    return 0.54f - 0.46f * std::cos(2.0f * kPi * static_cast<float>(n) / static_cast<float>(size - 1));
}

// Levinson-Durbin: predictor from autocorrelation. False when the recursion breaks down.
bool levinson(const double r[kOrder + 1], float a[kOrder + 1])
{
    double coefficients[kOrder + 1] = {1.0};
    double previous[kOrder + 1];
    double error = r[0];
    if (error <= 0.0)
    {
        return false;
    }
    // Each round raises the predictor by one order: acc is what the predictor of order i - 1
    // leaves unexplained at lag i, and k is the reflection coefficient that cancels it.
    for (int i = 1; i <= kOrder; ++i)
    {
        double acc = r[i];
        for (int j = 1; j < i; ++j)
        {
            acc += coefficients[j] * r[i - j];
        }
        const double k = -acc / error;
        // Reflection coefficients below 1 in magnitude are the condition for a stable synthesis
        // filter; they also keep error positive for the next round's division.
        if (std::fabs(k) >= 1.0)
        {
            return false;
        }
        // The update combines coefficients from both ends of the array, so it has to read from an
        // untouched copy.
        std::memcpy(previous, coefficients, sizeof(previous));
        for (int j = 1; j < i; ++j)
        {
            coefficients[j] = previous[j] + k * previous[i - j];
        }
        coefficients[i] = k;
        error *= 1.0 - k * k;
    }
    for (int i = 0; i <= kOrder; ++i)
    {
        a[i] = static_cast<float>(coefficients[i]);
    }
    return true;
}

// Value at angle w of a symmetric polynomial of degree 10 (coefficients c[0..10]), after removing
// the linear phase: 2 sum c[k] cos((5 - k) w) + c[5].
double symmetricAt(const double c[kOrder + 1], double w)
{
    double value = c[5];
    for (int k = 0; k < 5; ++k)
    {
        value += 2.0 * c[k] * std::cos((5 - k) * w);
    }
    return value;
}

// The five roots in (0, pi) of a symmetric degree-10 polynomial, ascending; false when fewer are found.
bool rootsOf(const double c[kOrder + 1], double roots[5])
{
    // One step is 4000 / 512, about 7.8 Hz. Two roots within one step cancel each other's sign
    // change and go unseen, which leaves fewer than five and makes the result false.
    constexpr int kGrid = 512;
    int found = 0;
    double wPrev = 0.0;
    double vPrev = symmetricAt(c, 0.0);
    for (int g = 1; g <= kGrid && found < 5; ++g)
    {
        const double w = kPi * static_cast<double>(g) / kGrid;
        const double v = symmetricAt(c, w);
        if ((vPrev < 0.0) != (v < 0.0))
        {
            double lo = wPrev;
            double hi = w;
            double vLo = vPrev;
            // Twenty halvings narrow the 7.8 Hz step to about 0.00001 Hz.
            for (int it = 0; it < 20; ++it)
            {
                const double mid = 0.5 * (lo + hi);
                const double vMid = symmetricAt(c, mid);
                // A sign change in the lower half means the root lies there; otherwise the lower
                // end moves up and takes its value along, so the bracket always holds the root.
                if ((vLo < 0.0) != (vMid < 0.0))
                {
                    hi = mid;
                }
                else
                {
                    lo = mid;
                    vLo = vMid;
                }
            }
            roots[found++] = 0.5 * (lo + hi);
        }
        wPrev = w;
        vPrev = v;
    }
    return found == 5;
}

float hzOfRadians(double w)
{
    return static_cast<float>(w * kRate / (2.0 * kPi));
}

double radiansOfHz(float hz)
{
    return 2.0 * kPi * static_cast<double>(hz) / kRate;
}

// Product of (1 - 2 cos(w) z^-1 + z^-2) over five frequencies: 11 coefficients.
void productOf(const double w[5], double out[kOrder + 1])
{
    double poly[kOrder + 1] = {1.0};
    int degree = 0;
    for (int i = 0; i < 5; ++i)
    {
        // One quadratic is multiplied in per round, so the degree runs 0, 2, up to 10. In the last
        // round k reaches 8 and next[k + 2] ends exactly at index kOrder.
        const double c = -2.0 * std::cos(w[i]);
        double next[kOrder + 1] = {0.0};
        for (int k = 0; k <= degree; ++k)
        {
            next[k] += poly[k];
            next[k + 1] += c * poly[k];
            next[k + 2] += poly[k];
        }
        degree += 2;
        std::memcpy(poly, next, sizeof(poly));
    }
    std::memcpy(out, poly, sizeof(poly));
}

// A linear congruential step: the unsigned wrap-around serves as the modulus of 2^32.
uint32_t nextRandom(uint32_t& seed)
{
    seed = seed * 1664525u + 1013904223u;
    return seed;
}

// Uniform noise of unit power.
float noiseSample(uint32_t& seed)
{
    // The shift drops the low bits, the least random ones of such a generator, and leaves 24,
    // which a float holds exactly. A uniform value of width 1 has variance 1/12, hence the scaling
    // by sqrt(12).
    const float u = static_cast<float>(nextRandom(seed) >> 8) / 16777216.0f; // [0, 1)
    return (u - 0.5f) * 3.4641016f;                                          // sqrt(12)
}

// Normalised correlation of the last kFrame low-passed samples with those `lag` earlier.
float correlationAt(const float* x, int lag)
{
    double xy = 0.0;
    double xx = 0.0;
    double yy = 0.0;
    // At the longest lag, 160, the earliest sample read is 400 - 180 - 160 = 60, so the history
    // suffices. Dividing by both energies below makes the result independent of loudness.
    for (int n = kHistory - kFrame; n < kHistory; ++n)
    {
        const double a = x[n];
        const double b = x[n - lag];
        xy += a * b;
        xx += a * a;
        yy += b * b;
    }
    if (xx <= 0.0 || yy <= 0.0)
    {
        return 0.0f;
    }
    return static_cast<float>(xy / std::sqrt(xx * yy));
}

// Takes the lag with the highest correlation, tries a third and then a half of it, and refines the
// winner to a fraction of a sample. Only the entries from minLag to maxLag are filled, so a lag's
// neighbours may be read only when it lies strictly between the two.
void estimatePitch(const float* x, Frame& frame)
{
    const int minLag = static_cast<int>(kMinPeriod);
    const int maxLag = static_cast<int>(kMaxPeriod);
    float correlations[kHistory];
    int best = minLag;
    for (int lag = minLag; lag <= maxLag; ++lag)
    {
        correlations[lag] = correlationAt(x, lag);
        if (correlations[lag] > correlations[best])
        {
            best = lag;
        }
    }
    const float peak = correlations[best];
    // A multiple of the period correlates nearly as well as the period itself: prefer the shortest lag
    // near a whole fraction of the best one that still correlates almost as well.
    for (int divisor = 3; divisor >= 2; --divisor)
    {
        // With a best lag of 150 the first round looks at 48 to 52, and the second, at 73 to 77,
        // only runs if the first finds nothing fit. For a best lag of 45 the centre is 15, the
        // range below minLag is empty and local stays 0.
        const int centre = static_cast<int>(std::lround(static_cast<float>(best) / divisor));
        int local = 0;
        for (int lag = std::max(minLag, centre - 2); lag <= std::min(maxLag, centre + 2); ++lag)
        {
            if (local == 0 || correlations[lag] > correlations[local])
            {
                local = lag;
            }
        }
        // The candidate must be a local peak as well as strong enough; otherwise it could be just
        // the slope of another peak.
        if (local != 0 && local > minLag && local < maxLag && correlations[local] >= 0.9f * peak &&
            correlations[local] >= correlations[local - 1] && correlations[local] >= correlations[local + 1])
        {
            best = local;
            break;
        }
    }
    float period = static_cast<float>(best);
    if (best > minLag && best < maxLag)
    {
        // Parabolic refinement around the peak.
        const float l = correlations[best - 1];
        const float c = correlations[best];
        const float r = correlations[best + 1];
        const float denominator = l - 2.0f * c + r;
        // Only a curve that bends downwards has a peak. With l = 0.8, c = 0.9 and r = 0.85 the
        // shift is 0.5 * -0.05 / -0.15, about 0.17 towards the higher neighbour.
        if (denominator < 0.0f)
        {
            period += std::clamp(0.5f * (l - r) / denominator, -0.5f, 0.5f);
        }
    }
    // Judged at the lag finally chosen, whose correlation may be up to a tenth below the peak.
    frame.voiced = correlations[best] >= kVoicingThreshold;
    frame.periodSamples = std::clamp(period, kMinPeriod, kMaxPeriod);
}

// Energy of the synthesis filter's impulse response: the power gain for white or sparse excitation.
float filterPowerGain(const float a[kOrder + 1])
{
    float memory[kOrder] = {0.0f};
    float energy = 0.0f;
    // Feeds a unit impulse through the same recursion as synthesize and sums the squares over 160
    // samples, 20 ms; any decay after that is left out.
    for (int n = 0; n < 160; ++n)
    {
        float y = n == 0 ? 1.0f : 0.0f;
        for (int k = 1; k <= kOrder; ++k)
        {
            y -= a[k] * memory[k - 1];
        }
        for (int k = kOrder - 1; k > 0; --k)
        {
            memory[k] = memory[k - 1];
        }
        memory[0] = y;
        energy += y * y;
    }
    return std::max(energy, 1e-6f);
}

// Negative levels give exactly 0, which synthesize compares against to detect silence; 0 dB gives
// 1 and 20 dB gives 10.
float amplitudeOfDb(float db)
{
    return db < 0.0f ? 0.0f : std::pow(10.0f, db / 20.0f);
}

} // namespace

// These are the LSFs of the flat predictor A(z) = 1: the roots of its sum and difference
// polynomials lie at multiples of 4000 / 11, about 364 Hz.
void neutralLsf(float lsfHz[kOrder])
{
    for (int i = 0; i < kOrder; ++i)
    {
        lsfHz[i] = 4000.0f * static_cast<float>(i + 1) / (kOrder + 1);
    }
}

void stabilizeLsf(float lsfHz[kOrder])
{
    // Must come before the sort, because a NaN breaks the ordering std::sort relies on.
    for (int i = 0; i < kOrder; ++i)
    {
        if (!std::isfinite(lsfHz[i]))
        {
            lsfHz[i] = 4000.0f * static_cast<float>(i + 1) / (kOrder + 1);
        }
    }
    std::sort(lsfHz, lsfHz + kOrder);
    // Forward pass lifts each above its lower neighbour, backward pass keeps the top inside the band;
    // the range leaves room for every spacing, so both hold at the end.
    float floor = kLowestHz;
    for (int i = 0; i < kOrder; ++i)
    {
        lsfHz[i] = std::max(lsfHz[i], floor);
        floor = lsfHz[i] + kMinSpacingHz;
    }
    float ceiling = kHighestHz;
    for (int i = kOrder - 1; i >= 0; --i)
    {
        lsfHz[i] = std::min(lsfHz[i], ceiling);
        ceiling = lsfHz[i] - kMinSpacingHz;
    }
}

bool lpcToLsf(const float a[kOrder + 1], float lsfHz[kOrder])
{
    // P(z) = A(z) + z^-11 A(1/z), Q(z) = A(z) - z^-11 A(1/z); without their roots at -1 and 1 both are
    // symmetric of degree 10 and their roots interlace on the unit circle.
    double p[kOrder + 2];
    double q[kOrder + 2];
    for (int k = 0; k <= kOrder + 1; ++k)
    {
        // A has no coefficient beyond its order, so that place counts as zero; mirrored is A read
        // backwards and one step late, a[11 - k].
        const double ak = k <= kOrder ? a[k] : 0.0;
        const double mirrored = k >= 1 ? a[kOrder + 1 - k] : 0.0;
        p[k] = ak + mirrored;
        q[k] = ak - mirrored;
    }
    double pr[kOrder + 1];
    double qr[kOrder + 1];
    pr[0] = p[0];
    qr[0] = q[0];
    // Synthetic division: pr takes the factor 1 + z^-1 out of P, and qr takes 1 - z^-1 out of Q.
    for (int k = 1; k <= kOrder; ++k)
    {
        pr[k] = p[k] - pr[k - 1];
        qr[k] = q[k] + qr[k - 1];
    }
    double pRoots[5];
    double qRoots[5];
    if (!rootsOf(pr, pRoots) || !rootsOf(qr, qRoots))
    {
        return false;
    }
    // For a stable predictor the lowest root belongs to P, so P fills the even places and Q the
    // odd ones.
    for (int i = 0; i < 5; ++i)
    {
        lsfHz[2 * i] = hzOfRadians(pRoots[i]);
        lsfHz[2 * i + 1] = hzOfRadians(qRoots[i]);
    }
    // The roots interlace only when A is stable, so an unsorted result means the predictor cannot
    // be used.
    return std::is_sorted(lsfHz, lsfHz + kOrder);
}

// Inverse of lpcToLsf: even entries rebuild P', odd ones Q'. The filter is stable only for
// ascending input inside the band, and a[0] comes out as 1 because both products start with 1.
void lsfToLpc(const float lsfHz[kOrder], float a[kOrder + 1])
{
    double pw[5];
    double qw[5];
    for (int i = 0; i < 5; ++i)
    {
        pw[i] = radiansOfHz(lsfHz[2 * i]);
        qw[i] = radiansOfHz(lsfHz[2 * i + 1]);
    }
    double pr[kOrder + 1];
    double qr[kOrder + 1];
    productOf(pw, pr);
    productOf(qw, qr);
    // P = P'(1 + z^-1), Q = Q'(1 - z^-1), A = (P + Q) / 2.
    for (int k = 0; k <= kOrder; ++k)
    {
        const double p = pr[k] + (k >= 1 ? pr[k - 1] : 0.0);
        const double q = qr[k] - (k >= 1 ? qr[k - 1] : 0.0);
        a[k] = static_cast<float>(0.5 * (p + q));
    }
}

void initAnalyzer(Analyzer& analyzer)
{
    // Zero bytes are a valid empty history. The LSFs need a real starting value, since they stand
    // in if the very first frame cannot be analysed.
    std::memset(&analyzer, 0, sizeof(analyzer));
    neutralLsf(analyzer.lastLsfHz);
}

void analyze(Analyzer& analyzer, const int16_t* pcm, Frame& frame)
{
    // The 220 samples kept overlap their new place, hence memmove. Both buffers shift together, so
    // one index refers to the same input sample in each.
    std::memmove(analyzer.history, analyzer.history + kFrame, (kHistory - kFrame) * sizeof(float));
    std::memmove(analyzer.lowpassed, analyzer.lowpassed + kFrame, (kHistory - kFrame) * sizeof(float));
    // Second-order Butterworth low-pass at 900 Hz for the pitch search.
    constexpr float K = 0.36731f; // tan(pi 900 / 8000)
    constexpr float norm = 1.0f / (1.0f + 1.41421356f * K + K * K);
    constexpr float b0 = K * K * norm;
    constexpr float a1 = 2.0f * (K * K - 1.0f) * norm;
    constexpr float a2 = (1.0f - 1.41421356f * K + K * K) * norm;
    double energy = 0.0;
    for (int n = 0; n < kFrame; ++n)
    {
        // DC blocker, then the low-pass.
        const float x = pcm[n];
        // A constant input decays to nothing here, so an offset in the recording counts neither
        // towards the level nor in the prediction.
        const float y = x - analyzer.dcX + 0.995f * analyzer.dcY;
        analyzer.dcX = x;
        analyzer.dcY = y;
        analyzer.history[kHistory - kFrame + n] = y;
        energy += static_cast<double>(y) * y;
        // s[0] and s[1] hold the last two inputs, s[2] and s[3] the last two outputs. The older
        // slot of each pair has to be filled before the newer one is overwritten.
        float* s = analyzer.lowpass;
        const float lp = b0 * (y + 2.0f * s[0] + s[1]) - a1 * s[2] - a2 * s[3];
        s[1] = s[0];
        s[0] = y;
        s[3] = s[2];
        s[2] = lp;
        analyzer.lowpassed[kHistory - kFrame + n] = lp;
    }
    const double rms = std::sqrt(energy / kFrame);
    // The floor avoids the logarithm of zero and lies well below kQuietDb, so such a frame skips
    // the pitch search.
    frame.levelDb = rms > 1e-3 ? static_cast<float>(20.0 * std::log10(rms)) : -60.0f;

    // Order-10 prediction over a Hamming-windowed 240 samples ending with this frame.
    float windowed[kWindow];
    for (int n = 0; n < kWindow; ++n)
    {
        windowed[n] = analyzer.history[kHistory - kWindow + n] * hamming(n, kWindow);
    }
    double r[kOrder + 1];
    for (int k = 0; k <= kOrder; ++k)
    {
        double acc = 0.0;
        for (int n = k; n < kWindow; ++n)
        {
            acc += static_cast<double>(windowed[n]) * windowed[n - k];
        }
        // A Gaussian lag window (about 80 Hz) widens sharp peaks; the white-noise floor conditions the
        // recursion.
        const double lag = 2.0 * kPi * 80.0 * k / kRate;
        // The factor is 1 at k = 0 and falls to exp(-0.197), about 0.82, at k = 10.
        r[k] = acc * std::exp(-0.5 * lag * lag);
    }
    // The added constant keeps r[0] positive for all-zero input, for which levinson then yields
    // the flat predictor instead of failing.
    r[0] = r[0] * 1.0001 + 1e-3;
    float a[kOrder + 1];
    bool valid = levinson(r, a);
    if (valid)
    {
        // Scaling a[k] by 0.994^k pulls every pole inwards by that factor and widens each
        // resonance by about 15 Hz; a[10] is multiplied by roughly 0.94.
        float expansion = 1.0f;
        for (int k = 1; k <= kOrder; ++k)
        {
            expansion *= 0.994f;
            a[k] *= expansion;
        }
        valid = lpcToLsf(a, frame.lsfHz);
    }
    if (!valid)
    {
        // Replaces all ten values, because lpcToLsf may have filled them before it refused the
        // result.
        std::memcpy(frame.lsfHz, analyzer.lastLsfHz, sizeof(frame.lsfHz));
    }
    stabilizeLsf(frame.lsfHz);
    std::memcpy(analyzer.lastLsfHz, frame.lsfHz, sizeof(frame.lsfHz));

    // What a quiet frame reports; the period stays within its limits even though none was
    // measured.
    frame.voiced = false;
    frame.periodSamples = kMaxPeriod;
    if (frame.levelDb >= kQuietDb)
    {
        estimatePitch(analyzer.lowpassed, frame);
    }
}

void initSynthesizer(Synthesizer& synthesizer)
{
    std::memset(&synthesizer, 0, sizeof(synthesizer));
    neutralLsf(synthesizer.lsfHz);
    synthesizer.period = 80.0f;
    // A fixed seed makes the output repeatable: the same frames after an init give the same
    // samples.
    synthesizer.noiseSeed = 0x2545F491u;
    // The first frame's ramp starts from this value, so it must be neutral rather than zero.
    synthesizer.correction = 1.0f;
}

void synthesize(Synthesizer& synthesizer, const Frame& frame, int16_t* out)
{
    constexpr int kSubframes = 4;
    constexpr int kSubframe = kFrame / kSubframes;
    const float targetAmplitude = amplitudeOfDb(frame.levelDb);
    // Both ends must be silent. A frame that has just dropped to silence still runs through the
    // loop and fades: from an amplitude of 1000 its subframes use 750, 500, 250 and 0.
    if (targetAmplitude == 0.0f && synthesizer.amplitude == 0.0f)
    {
        // Silence stays exactly silent, and the filter starts afresh.
        std::memset(out, 0, kFrame * sizeof(int16_t));
        std::memset(synthesizer.memory, 0, sizeof(synthesizer.memory));
        // The next frame interpolates from these values even though nothing was played.
        std::memcpy(synthesizer.lsfHz, frame.lsfHz, sizeof(frame.lsfHz));
        synthesizer.voiced = frame.voiced;
        synthesizer.period = frame.periodSamples;
        synthesizer.correction = 1.0f;
        return;
    }
    float samples[kFrame];
    double targetEnergy = 0.0;
    for (int s = 0; s < kSubframes; ++s)
    {
        const float weight = static_cast<float>(s + 1) / kSubframes;
        float lsf[kOrder];
        for (int i = 0; i < kOrder; ++i)
        {
            // A blend of two ordered, spaced sets is itself ordered and spaced, so each
            // intermediate filter is stable as well. Blending the predictor coefficients directly
            // would not ensure that.
            lsf[i] = synthesizer.lsfHz[i] + weight * (frame.lsfHz[i] - synthesizer.lsfHz[i]);
        }
        float a[kOrder + 1];
        lsfToLpc(lsf, a);
        const float amplitude = synthesizer.amplitude + weight * (targetAmplitude - synthesizer.amplitude);
        targetEnergy += static_cast<double>(amplitude) * amplitude * kSubframe;
        // The excitation has unit power, so dividing by the filter's gain makes the output's RMS
        // come out near amplitude.
        const float scale = amplitude / std::sqrt(filterPowerGain(a));
        const bool voiced = frame.voiced;
        float period = frame.periodSamples;
        // The previous period means something only if that frame was voiced; otherwise the pitch
        // starts directly at this frame's value.
        if (voiced && synthesizer.voiced)
        {
            period = synthesizer.period + weight * (frame.periodSamples - synthesizer.period);
        }
        period = std::clamp(period, kMinPeriod, kMaxPeriod);
        for (int n = 0; n < kSubframe; ++n)
        {
            float excitation = 0.0f;
            if (voiced)
            {
                synthesizer.pulsePhase += 1.0f;
                if (synthesizer.pulsePhase >= period)
                {
                    // Subtracting instead of zeroing keeps the fraction: a steady period of 80.5
                    // gives gaps of 81 and 80 in turn. One pulse of sqrt(period) per period has
                    // the same unit mean power as the noise.
                    synthesizer.pulsePhase -= period;
                    excitation = std::sqrt(period);
                }
            }
            else
            {
                excitation = noiseSample(synthesizer.noiseSeed);
            }
            float y = excitation * scale;
            for (int k = 1; k <= kOrder; ++k)
            {
                y -= a[k] * synthesizer.memory[k - 1];
            }
            for (int k = kOrder - 1; k > 0; --k)
            {
                synthesizer.memory[k] = synthesizer.memory[k - 1];
            }
            synthesizer.memory[0] = y;
            samples[s * kSubframe + n] = y;
        }
    }
    // Restore the level: pulses fall unevenly into short frames, so the frame's output is brought to its
    // target, ramping the correction from the previous frame's to avoid steps.
    double energy = 0.0;
    for (float y : samples)
    {
        energy += static_cast<double>(y) * y;
    }
    // Stays 1 when there is nothing to scale, which also avoids dividing by zero. Samples with a
    // quarter of the target energy give a factor of 2; the limits bound the change for extreme
    // ratios.
    float correction = 1.0f;
    if (energy > 0.0 && targetEnergy > 0.0)
    {
        correction = std::clamp(static_cast<float>(std::sqrt(targetEnergy / energy)), 0.25f, 4.0f);
    }
    for (int n = 0; n < kFrame; ++n)
    {
        const float ramp = static_cast<float>(n + 1) / kFrame;
        // Applied to the output only: the filter memory keeps the uncorrected samples, so the gain
        // does not feed back into later ones. The full correction is reached at the last sample.
        const float factor = synthesizer.correction + ramp * (correction - synthesizer.correction);
        const float value = samples[n] * factor;
        out[n] = static_cast<int16_t>(std::lround(std::clamp(value, -32768.0f, 32767.0f)));
    }
    // Stored only now, because the subframes and the ramp above still read the previous frame's
    // values.
    synthesizer.correction = correction;
    std::memcpy(synthesizer.lsfHz, frame.lsfHz, sizeof(frame.lsfHz));
    synthesizer.amplitude = targetAmplitude;
    synthesizer.voiced = frame.voiced;
    synthesizer.period = frame.periodSamples;
}

} // namespace LpcVocoder
