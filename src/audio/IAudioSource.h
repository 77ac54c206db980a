#pragma once

#include <cstddef>

// Something the playout mixer of an AudioOutput polls: in practice the inbound processor of one
// received talker. Called on "engineMainQ" by the mixing task; a source synchronises its own state
// against its packet intake.
class IAudioSource
{
public:
    virtual ~IAudioSource() = default;

    // How the mixer must treat the next samples: volumes and gain in percent. 100, 100 and gain 0
    // leave the samples unchanged.
    virtual void getSourceAudioTraits(bool* muted, int* leftVolume, int* rightVolume, int* gain) = 0;

    // Delivers up to maxSamples samples (all channels) in the internal format and advances the source's
    // own playout. With mix false it writes them to destination; with mix true it adds them to what
    // destination holds, saturating. Answers how many samples it delivered.
    virtual size_t pollSourceAudio(short* destination, size_t maxSamples, bool mix) = 0;
};
