#pragma once

#include "audio/AudioRecordingBuffer.h"
#include "audio/IAudioCapturedNotification.h"

#include <cstddef>
#include <cstdint>
#include <string>

class AudioInput;
class Engine;

// A file recording the host asked for: subscribes to a microphone like a transmitting group, keeps the
// newest stretch of captured audio (at most kMaxRecordingMs) in a rolling buffer and writes it as a
// 16-bit PCM WAVE file when it stops.
//
// Threads: everything on "engineMainQ" (start, stop, the capture callbacks, destruction).
class Recording : public IAudioCapturedNotification
{
public:
    static constexpr size_t kMaxRecordingMs = 60000;

    // Holds one reference on the input until destruction.
    Recording(Engine* engine, AudioInput* input, const char* path, size_t maxMs);
    ~Recording() override;
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // False (with an error line) for an empty path, a length above kMaxRecordingMs or a refused
    // subscription.
    bool start();
    // Unsubscribes (also after a start whose microphone would not start) and writes the file once; later calls write
    // nothing. False only when the file could not be written (no partial file is left). A recording that never started
    // writes no file.
    bool stop();

    bool onAudioCapturePreEncode(const short* pcm, size_t count, AudioUtils::Vad::VadResult_t vad) override;
    void onEncodedAudioCaptured(const uint8_t* data, size_t bytes, size_t samples,
                                AudioUtils::Vad::VadResult_t vad) override;
    uint32_t onAudioCaptureQueryEncoderKey() override;
    int onAudioCaptureQueryEncoderFramingSize() override;
    int onAudioCaptureQueryEncoderBlockCount() override;
    bool onAudioCaptureQueryEncoderAllowDtx() override;
    void onAudioCaptureProvidedInfo(uint16_t payloadType, uint16_t rtpTsMultiplier, uint16_t framingMs,
                                    uint16_t blockCount, double smoothingTxMs) override;

    const std::string& getFilePath() const
    {
        return m_filePath;
    }
    // For tests and diagnostics.
    const AudioRecordingBuffer& getBuffer() const
    {
        return m_buffer;
    }

private:
    Engine* m_engine;
    AudioInput* m_input;
    std::string m_filePath;
    uint64_t m_maxMs;
    AudioRecordingBuffer m_buffer;
    bool m_started = false;
    bool m_subscribed = false; // a subscription was asked for, whether or not the microphone started
};
