/*
 * Exercises a voice detector at two levels: Vad, which gives one verdict per buffer and keeps a
 * speaking flag, and the C-style fvad functions, which judge a single frame. Vad weighs the 10 ms
 * frames of a buffer and needs more than half of them voiced. Its speaking flag outlasts the voice
 * by a hang time read from a clock the test can supply. Detectors adapt to what they have heard,
 * so tests use a new one wherever earlier sound could sway the verdict.
 */
#include "audio/Vad.h"
#include "audio/Fvad.h"

#include "Signals.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using AudioUtils::Vad;
using namespace TestSignals;

namespace {
// The injected clock counts nanoseconds while hang times are given in milliseconds; this factor
// joins the two.
constexpr uint64_t kVadMsNs = 1000000;

// A detector with one reference, released at the end of the scope, reading the given clock.
struct ScopedVad
{
    explicit ScopedVad(AudioUtils::TickNanosSource clock = AudioUtils::systemTickNanos()) : vad(new Vad(clock))
    {
        vad->__add_a_reference();
    }
    ~ScopedVad()
    {
        vad->__release_a_reference();
    }
    Vad* operator->()
    {
        return vad;
    }
    // Held through one counted reference, so it is released and not deleted here.
    Vad* vad;
};

TEST(Vad, SpeechIsVoiceAndSilenceIsNotAtEveryRate)
{
    for (int rate : {8000, 16000, 32000, 48000})
    {
        SCOPED_TRACE(rate);
        const std::vector<short> speech = speechLike(rate, 1, 1.0, 12000.0);
        ScopedVad vad;
        vad->initialize(rate, Vad::amQuality);
        EXPECT_EQ(vad->process(speech.data(), speech.size()), Vad::vrVoice);

        // A new detector, because the speech just processed could still influence how the first
        // silent frames are judged.
        ScopedVad fresh;
        fresh->initialize(rate, Vad::amQuality);
        // A fifth of a second, which is twenty 10 ms frames.
        const std::vector<short> silence(static_cast<size_t>(rate / 5), 0);
        EXPECT_EQ(fresh->process(silence.data(), silence.size()), Vad::vrNoVoice);

        // Fed in 20 ms buffers as a microphone delivers them, speech is voice nearly throughout.
        ScopedVad stepped;
        stepped->initialize(rate, Vad::amAggressive);
        const size_t step = static_cast<size_t>(rate / 50);
        size_t buffers = 0;
        size_t voiced = 0;
        for (size_t at = 0; at + step <= speech.size(); at += step)
        {
            ++buffers;
            // Each buffer holds two 10 ms frames, and one voiced frame out of two is only a tie,
            // so both must be voiced to count.
            voiced += stepped->process(speech.data() + at, step) == Vad::vrVoice ? 1 : 0;
        }
        // One second makes 50 buffers and 50 * 8 / 10 is 40, so at least 41 must be voiced. The
        // margin leaves room for quiet moments between syllables.
        EXPECT_GT(voiced, buffers * 8 / 10);
    }
}

TEST(Vad, TooShortOrMissingBuffersAreNoVoice)
{
    const std::vector<short> speech = speechLike(16000, 1, 0.5, 12000.0);
    ScopedVad vad;
    vad->initialize(16000, Vad::amQuality);
    // One sample short of a 10 ms frame at 16000 Hz. The buffer is real speech, so the refusal
    // comes from its length and not its content.
    EXPECT_EQ(vad->process(speech.data(), 159), Vad::vrNoVoice);
    EXPECT_EQ(vad->process(nullptr, 1600), Vad::vrNoVoice);
    EXPECT_EQ(vad->process(speech.data(), 0), Vad::vrNoVoice);
    // At 48000 Hz a frame is 480 samples.
    ScopedVad high;
    high->initialize(48000, Vad::amQuality);
    const std::vector<short> speech48 = speechLike(48000, 1, 0.5, 12000.0);
    EXPECT_EQ(high->process(speech48.data(), 479), Vad::vrNoVoice);
}

TEST(Vad, ATieIsNotAMajority)
{
    // A second detector run frame by frame shows where speech turns into silence: one voice frame
    // followed by one silent frame, which the Vad must call no voice.
    const int rate = 16000;
    const size_t frame = 160;
    std::vector<short> signal = speechLike(rate, 1, 0.5, 12000.0);
    // 8000 samples of speech followed by 8000 zeros, which makes 100 frames with the change in the
    // middle.
    signal.resize(signal.size() + rate / 2, 0);

    Fvad* reference = fvad_new();
    ASSERT_NE(reference, nullptr);
    ASSERT_EQ(fvad_set_sample_rate(reference, rate), 0);
    // The comparison relies on mode 0 judging frames as Vad::amQuality does; with another mode the
    // frame found here might not be a tie for the Vad.
    ASSERT_EQ(fvad_set_mode(reference, 0), 0);
    std::vector<int> results;
    for (size_t at = 0; at + frame <= signal.size(); at += frame)
    {
        results.push_back(fvad_process(reference, signal.data() + at, frame));
    }
    fvad_free(reference);
    size_t k = 0;
    // Stops at the first voiced frame followed by a silent one. If there is none, k + 1 reaches
    // the size and the assertion below reports it.
    while (k + 1 < results.size() && !(results[k] == 1 && results[k + 1] == 0))
    {
        ++k;
    }
    ASSERT_LT(k + 1, results.size()) << "no voice-to-silence step";

    ScopedVad vad;
    vad->initialize(rate, Vad::amQuality);
    if (k > 0)
    {
        // Plays the earlier frames first, so the Vad's detector has the same history the reference
        // had at frame k. With k = 52 that is 52 * 160 = 8320 samples.
        vad->process(signal.data(), k * frame);
    }
    EXPECT_EQ(vad->process(signal.data() + k * frame, 2 * frame), Vad::vrNoVoice);
}

TEST(Vad, HangTimerRunsOnTheInjectedClock)
{
    uint64_t now = 1000 * kVadMsNs;
    // The lambda holds now by reference, so adding to now moves the detector's time without
    // sleeping. now is declared first and so outlives the detector.
    ScopedVad vad([&now] { return now; });
    vad->initialize(16000, Vad::amQuality);
    vad->setHangTimeMs(1000);
    const std::vector<short> speech = speechLike(16000, 1, 0.5, 12000.0);
    const std::vector<short> silence(8000, 0);

    EXPECT_FALSE(vad->checkSpeaking());
    ASSERT_EQ(vad->process(speech.data(), speech.size()), Vad::vrVoice);
    EXPECT_TRUE(vad->checkSpeaking());

    // The first silent buffer starts the hang; results never reflect the speaking flag.
    EXPECT_EQ(vad->process(silence.data(), silence.size()), Vad::vrNoVoice);
    // 999 ms into a hang of 1000 ms, so the flag must still be up although the verdict is already
    // no voice.
    now += 999 * kVadMsNs;
    EXPECT_EQ(vad->process(silence.data(), silence.size()), Vad::vrNoVoice);
    EXPECT_TRUE(vad->checkSpeaking());

    // Voice stops the hang; the next silence starts it again from its own time.
    ASSERT_EQ(vad->process(speech.data(), speech.size()), Vad::vrVoice);
    // The new hang starts at 1999 ms on this clock. The first one, begun at 1000 ms, would have
    // ended at 2000, so a flag still up at 2998 shows that the speech cancelled it.
    EXPECT_EQ(vad->process(silence.data(), silence.size()), Vad::vrNoVoice);
    now += 999 * kVadMsNs;
    EXPECT_TRUE(vad->checkSpeaking());
    // Exactly 1000 ms have now passed, and the hang ends on reaching its length, not after it. No
    // buffer is processed in between, so checkSpeaking() has to consult the clock itself.
    now += 1 * kVadMsNs;
    EXPECT_FALSE(vad->checkSpeaking());
    // Silence after the hang has run out must not raise the flag again.
    EXPECT_EQ(vad->process(silence.data(), silence.size()), Vad::vrNoVoice);
    EXPECT_FALSE(vad->checkSpeaking());
}

TEST(Vad, ResetClearsSpeaking)
{
    uint64_t now = 5 * kVadMsNs;
    ScopedVad vad([&now] { return now; });
    vad->initialize(16000, Vad::amQuality);
    const std::vector<short> speech = speechLike(16000, 1, 0.5, 12000.0);
    ASSERT_EQ(vad->process(speech.data(), speech.size()), Vad::vrVoice);
    vad->reset();
    // The clock has not moved, so the flag falls through reset() and not through an expired hang.
    EXPECT_FALSE(vad->checkSpeaking());
    // No hang time was set in this test, so this is the default in milliseconds.
    EXPECT_EQ(vad->getHangTimeMs(), 15000u);
}

// The adapter answers as libfvad does.
TEST(Fvad, RefusesWhatTheDetectorCannotDo)
{
    Fvad* vad = fvad_new();
    ASSERT_NE(vad, nullptr);
    for (int mode : {0, 1, 2, 3})
    {
        EXPECT_EQ(fvad_set_mode(vad, mode), 0) << mode;
    }
    for (int mode : {-1, 4, 100})
    {
        EXPECT_EQ(fvad_set_mode(vad, mode), -1) << mode;
    }
    // The order matters: 48000 comes last and is the rate the frame lengths below are based on.
    for (int rate : {8000, 16000, 32000, 48000})
    {
        EXPECT_EQ(fvad_set_sample_rate(vad, rate), 0) << rate;
    }
    for (int rate : {0, -8000, 11025, 22050, 44100, 96000})
    {
        EXPECT_EQ(fvad_set_sample_rate(vad, rate), -1) << rate;
    }
    // The rate stays 48000 after the refusals: 10, 20 and 30 ms frames only.
    const std::vector<short> zeros(2000, 0);
    for (size_t length : {480u, 960u, 1440u})
    {
        EXPECT_EQ(fvad_process(vad, zeros.data(), length), 0) << length;
    }
    // 160 would be a valid 10 ms frame at 16000 Hz, 479 and 481 miss 480 by one sample, and 1920
    // is 40 ms.
    for (size_t length : {0u, 160u, 479u, 481u, 1920u})
    {
        EXPECT_EQ(fvad_process(vad, zeros.data(), length), -1) << length;
    }
    EXPECT_EQ(fvad_process(vad, nullptr, 480), -1);
    // Reset goes back to 8000 Hz.
    fvad_reset(vad);
    // At 8000 Hz 240 samples are 30 ms and pass, while 480 are 60 ms and fail, though the same
    // length passed at 48000 Hz.
    EXPECT_EQ(fvad_process(vad, zeros.data(), 240), 0);
    EXPECT_EQ(fvad_process(vad, zeros.data(), 480), -1);
    fvad_free(vad);
    // Freeing null must do nothing, as with free().
    fvad_free(nullptr);
}
} // namespace
