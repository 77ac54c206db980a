/*
 * Runs 16-bit samples through libfvad and sums the per-frame verdicts into one answer for the
 * buffer. On top sits a speaking flag: voice sets it at once, and it falls when silence has lasted
 * the hang time, tested both as buffers arrive and when the flag is asked for.
 */
#include "audio/Vad.h"

#include "audio/Fvad.h"
#include "runtime/ProcessUtils.h"

namespace AudioUtils {
TickNanosSource systemTickNanos()
{
    return [] { return Utils::getTickNanos(); };
}

// An empty clock is replaced here because process and checkSpeaking call it without a test.
Vad::Vad(TickNanosSource clock) : m_instance(fvad_new()), m_clock(clock ? std::move(clock) : systemTickNanos())
{}

Vad::~Vad()
{
    if (m_instance != nullptr)
    {
        fvad_free(m_instance);
    }
}

void Vad::initialize(int rate, AggressiveMode_t mode)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // fvad_new answers null when memory runs out; process then finds no voice in anything.
    if (m_instance == nullptr)
    {
        return;
    }
    fvad_set_mode(m_instance, static_cast<int>(mode));
    // The frame length follows the rate the detector actually took.
    if (fvad_set_sample_rate(m_instance, rate) == 0)
    {
        m_rate = rate;
    }
}

// Reads m_rate without locking, so the caller holds m_lock. 48000 Hz gives 480 samples, 32000 Hz
// gives 320.
size_t Vad::frameSamples() const
{
    // 160 samples is 10 ms at 16000 Hz, 20 ms at 8000 Hz, and no length the detector takes above that.
    return m_rate >= 32000 ? static_cast<size_t>(m_rate / 100) : 160;
}

Vad::VadResult_t Vad::process(const short* pcm, size_t count)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const size_t frame = frameSamples();
    size_t voiced = 0;
    size_t silent = 0;
    if (pcm != nullptr && m_instance != nullptr && count >= frame)
    {
        const size_t frames = count / frame;
        for (size_t i = 0; i < frames; ++i)
        {
            const int result = fvad_process(m_instance, reinterpret_cast<const int16_t*>(pcm + i * frame), frame);
            if (result == 1)
            {
                ++voiced;
            }
            else if (result == 0)
            {
                ++silent;
            }
        }
    }
    // A frame the detector rejects (-1) counts for neither side, and a tie is no voice: 3 to 3, or
    // 0 to 0 for a buffer shorter than one frame.
    if (voiced > silent)
    {
        m_speaking = true;
        m_hangRunning = false;
        return vrVoice;
    }
    if (m_speaking)
    {
        if (!m_hangRunning)
        {
            // The first buffer without voice only notes the time, so even a hang time of 0 leaves
            // the flag set until the next test.
            m_hangStartNanos = m_clock();
            m_hangRunning = true;
        }
        else
        {
            runHangTest(m_clock());
        }
    }
    return vrNoVoice;
}

void Vad::runHangTest(uint64_t now)
{
    // The test against the start keeps the unsigned subtraction from wrapping. Milliseconds are
    // truncated: 14,999,999,999 ns is 14999 and does not yet end a hang of 15000.
    if (m_speaking && m_hangRunning && now >= m_hangStartNanos &&
        (now - m_hangStartNanos) / 1000000 >= static_cast<uint64_t>(m_hangMs))
    {
        m_speaking = false;
        m_hangRunning = false;
    }
}

void Vad::reset()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_instance != nullptr)
    {
        fvad_reset(m_instance);
    }
    // fvad_reset puts the detector back to 8000 Hz, so the frame length has to follow. The hang
    // time is kept.
    m_rate = 8000;
    m_speaking = false;
    m_hangRunning = false;
}

void Vad::setHangTimeMs(unsigned hangMs)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_hangMs = hangMs;
}

unsigned Vad::getHangTimeMs() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_hangMs;
}

bool Vad::checkSpeaking()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    runHangTest(m_clock());
    return m_speaking;
}
} // namespace AudioUtils
