#pragma once

#include "vocade/VocadeEngine.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// --record-wav: a host speaker in the engine's internal format (16000 Hz stereo by default) that the
// group plays into. A thread reads one 20 ms buffer every 20 ms while the speaker runs; at the end the
// samples are written as a 16-bit PCM WAVE file.
class HostRecorder
{
public:
    using RegisterFn = int (*)(const char*, VocadeAudioDeviceCtlFunc_t);
    using ReadFn = int (*)(int16_t, int16_t, int16_t*, size_t);

    HostRecorder(RegisterFn registerDevice, ReadFn read, int rate, int channels);
    ~HostRecorder();
    HostRecorder(const HostRecorder&) = delete;
    HostRecorder& operator=(const HostRecorder&) = delete;

    // Registers the speaker; its device id (the group's "outputId"), or a value below 1 on failure.
    int registerSpeaker();
    void start();
    enum class Outcome
    {
        written,
        nothingHeard, // no file written: one already there stays as it was
        failed,       // errno says why; one already there stays as it was
    };
    // Stops reading and writes what was heard to the file, replacing it whole or not at all.
    Outcome finish(const std::string& path);

private:
    static int32_t control(int16_t deviceId, int16_t instanceId, VocadeAudioDeviceCtlOp_t op, uintptr_t param);
    void readLoop();

    RegisterFn m_register;
    ReadFn m_read;
    int m_rate;
    int m_channels;
    int m_deviceId = 0;
    std::atomic<bool> m_running{false};
    std::thread m_reader;
    std::vector<int16_t> m_samples;
};

// Writes interleaved 16-bit samples as a canonical PCM WAVE file (little-endian host): first under a
// temporary name beside it, then renamed, so that a file already there is replaced only by a whole one.
bool writeWaveFile(const std::string& path, int rate, int channels, const std::vector<int16_t>& samples);
