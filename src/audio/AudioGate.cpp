/*
 * Judges whether audio buffers may pass. The constructor builds either a detector or a level
 * history, and the presence of the detector picks the path in process. The energy path keeps its
 * level, threshold and hang timer across calls, so a decision depends on earlier buffers until
 * restart clears them.
 */
#include "audio/AudioGate.h"

#include "audio/Vad.h"

#include <cmath>

namespace AudioUtils {
namespace {
constexpr size_t kBlockSamples = 80;
} // namespace

void AudioGate::VadRelease::operator()(Vad* vad) const
{
    vad->__release_a_reference();
}

AudioGate::AudioGate(bool useVad, unsigned windowMin, unsigned windowMax, double coefficient, unsigned hangMs,
                     TickNanosSource clock)
    : m_hangMs(hangMs), m_windowMin(windowMin), m_coefficient(coefficient),
      m_clock(clock ? std::move(clock) : systemTickNanos())
{
    if (useVad)
    {
        Vad* const detector = new Vad(m_clock);
        // VadRelease gives back one reference, so one is taken before the pointer becomes owned.
        detector->__add_a_reference();
        m_detector.reset(detector);
        m_detector->setHangTimeMs(hangMs);
        m_detector->initialize(8000, Vad::amQuality);
    }
    else
    {
        m_history = std::make_unique<Utils::RollingHistory<double>>(windowMax);
    }
    restart();
}

AudioGate::~AudioGate() = default;

void AudioGate::restart()
{
    m_open = false;
    m_hangRunning = false;
    m_level = 0.0;
    m_threshold = 0.0;
    if (m_history)
    {
        m_history->reset();
    }
    if (m_detector)
    {
        m_detector->reset();
    }
}

bool AudioGate::process(const short* pcm, size_t count)
{
    if (m_detector)
    {
        m_detector->process(pcm, count);
        m_open = m_detector->checkSpeaking();
        return m_open;
    }
    return processEnergy(pcm, count);
}

bool AudioGate::processEnergy(const short* pcm, size_t count)
{
    if (pcm == nullptr)
    {
        return m_open;
    }
    // A tail shorter than a block is neither measured nor carried over: 200 samples give 2 blocks
    // and leave 40 out.
    const size_t blocks = count / kBlockSamples;
    for (size_t b = 0; b < blocks; ++b)
    {
        const short* const block = pcm + b * kBlockSamples;
        double sumOfSquares = 0.0;
        for (size_t i = 0; i < kBlockSamples; ++i)
        {
            sumOfSquares += static_cast<double>(block[i]) * static_cast<double>(block[i]);
        }
        // 0.0125 is 1/80, so it must change together with kBlockSamples.
        m_level = std::sqrt(sumOfSquares * 0.0125);
        // The block counts in its own mean: with 100, 100, 100 held, a new 500 makes the mean 200,
        // and a coefficient of 1.5 puts the threshold at 300.
        m_history->add(m_level);
        const size_t held = m_history->count();
        if (held == 0 || held < m_windowMin)
        {
            continue;
        }
        double sum = 0.0;
        m_history->visit([&sum](double level) { sum += level; });
        m_threshold = m_coefficient * sum / static_cast<double>(held);
        // A level equal to the mean must not open the gate through rounding in the sum: ask for more
        // than a relative hair above the threshold.
        if (m_level > m_threshold + std::fabs(m_threshold) * 1e-9)
        {
            m_open = true;
            m_hangRunning = false;
            continue;
        }
        if (!m_open)
        {
            continue;
        }
        // The first quiet block only starts the timer, so even a hang of 0 needs a second one to
        // close. The order check below keeps a clock that steps back from wrapping the unsigned
        // difference.
        const uint64_t now = m_clock();
        if (!m_hangRunning)
        {
            m_hangStartNanos = now;
            m_hangRunning = true;
        }
        else if (now >= m_hangStartNanos && (now - m_hangStartNanos) / 1000000 >= m_hangMs)
        {
            m_open = false;
            m_hangRunning = false;
        }
    }
    return m_open;
}
} // namespace AudioUtils
