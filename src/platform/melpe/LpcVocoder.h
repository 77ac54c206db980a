#pragma once

#include <cstdint>

// The analysis and synthesis of our narrowband LPC vocoder: 22.5 ms frames (180 samples at 8000 Hz),
// order-10 linear prediction carried as LSFs (unit-circle roots of its sum and difference
// polynomials), a pitch of 50 to 400 Hz with a voiced flag, and a level. Plain structures only: their
// owners allocate and free them.
namespace LpcVocoder {

constexpr int kOrder = 10;
constexpr int kFrame = 180;
constexpr int kRate = 8000;
// Input kept for analysis: a 240-sample LPC window and the longest pitch lag behind a whole frame.
constexpr int kHistory = 400;
constexpr float kMinPeriod = 20.0f;  // 400 Hz
constexpr float kMaxPeriod = 160.0f; // 50 Hz

// What one frame's analysis yields.
struct Frame
{
    float lsfHz[kOrder]; // ascending
    float levelDb;       // 20 log10 of the frame's RMS (16-bit scale); very low for silence
    bool voiced;
    float periodSamples; // pitch period when voiced
};

struct Analyzer
{
    float history[kHistory];
    float lowpassed[kHistory];
    float dcX;
    float dcY;
    float lowpass[4];
    float lastLsfHz[kOrder];
};

struct Synthesizer
{
    float lsfHz[kOrder];
    float amplitude;
    float period;
    bool voiced;
    float memory[kOrder];
    float pulsePhase;
    uint32_t noiseSeed;
    float correction;
};

void initAnalyzer(Analyzer& analyzer);
// Analyses kFrame samples, which follow the ones analysed before.
void analyze(Analyzer& analyzer, const int16_t* pcm, Frame& frame);

void initSynthesizer(Synthesizer& synthesizer);
// Synthesises kFrame samples for a frame's parameters (its LSFs already made valid with
// stabilizeLsf), interpolating from the previous frame's; levelDb below 0 means silence.
void synthesize(Synthesizer& synthesizer, const Frame& frame, int16_t* out);

// Sorts the frequencies and spaces them so that the synthesis filter is stable whatever their values.
void stabilizeLsf(float lsfHz[kOrder]);
// Evenly spread frequencies: the starting point of both sides.
void neutralLsf(float lsfHz[kOrder]);

// Predictor conversions (a[0] = 1). lpcToLsf answers false when it cannot find every frequency.
bool lpcToLsf(const float a[kOrder + 1], float lsfHz[kOrder]);
void lsfToLpc(const float lsfHz[kOrder], float a[kOrder + 1]);

} // namespace LpcVocoder
