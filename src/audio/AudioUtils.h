#pragma once

// The audio processing shared by devices, codecs, groups and inbound processors: gain control, voice
// activity detection, the transmit gate, sample-rate and channel conversion, and the free functions
// below. All of it works on 16-bit signed PCM; stereo is always interleaved left, right.
#include "audio/Agc.h"
#include "audio/AudioGate.h"
#include "audio/Resampler.h"
#include "audio/Vad.h"

#include <cstddef>
#include <string>
#include <vector>

namespace AudioUtils {
enum AudioDeviceType_t : int
{
    adtInput = 0,
    adtOutput = 1
};

struct _AudioDeviceInfo_t
{
    std::string hardwareId;
    std::string name;
    std::string manufacturer;
    std::string model;
    std::string serialNumber;
    bool isDefault = false;
    std::string type;
    std::string extra;
};

// Samples (all channels) in ms milliseconds of audio; 0 for a rate or channel count below 1.
size_t getBufferSamplesCountFor(int rate, int channels, size_t ms);

// Multiplies frames x channels samples by 1 + gainPercent / 100, saturating. Nothing for gain 0.
void applyGain(short* pcm, size_t frames, int channels, int gainPercent);

// Scales left and right samples by their percentages (stereo) or every sample by their integer mean
// (any other channel count), saturating. (0, 0) silences, (100, 100) leaves the buffer as it is.
void applyVolume(short* pcm, size_t frames, int channels, int leftPercent, int rightPercent);

// dst[i] += src[i] for count samples, saturated to the 16-bit range.
void mixAudio(const short* src, short* dst, size_t count);
// The same as mixAudio, under the name bridging uses.
void mixMonoAudio(const short* src, short* dst, size_t count);

// Writes count samples of quiet noise within -65..65 (comfort noise); the channel count does not
// change how many. Uses the C library's rand().
void createWhiteNoise(short* out, size_t count, int channels);

// Appends this platform's devices of one direction: the system default device, with an empty hardware
// id. Always true.
bool getAudioDeviceList(AudioDeviceType_t type, std::vector<_AudioDeviceInfo_t>& list);
} // namespace AudioUtils
