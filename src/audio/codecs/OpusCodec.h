#pragma once

#include "audio/codecs/IDecoder.h"
#include "audio/codecs/IEncoder.h"

#include <cstdint>

struct OpusEncoder;
struct OpusDecoder;

// Opus at the internal rate, mono; packets of 20, 40, 60, 80, 100 or 120 ms (anything else becomes 60).
// The RTP clock runs at 48000 Hz.
class OpusCodecEncoder : public IEncoder
{
public:
    explicit OpusCodecEncoder(int32_t bitRate);
    ~OpusCodecEncoder() override;

    bool start() override;
    void stop() override;
    // One frame of framing ms; reports the engine-side samples consumed.
    size_t extract(uint8_t* out, size_t* samples) override;
    // Chooses the frame duration that the next start applies.
    void setFramingMs(uint16_t ms) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;
    double getSmoothingTxMs() override;

    // The largest payload one extract writes.
    static constexpr size_t kMaxPacketBytes = 2048;

protected:
    size_t largestPacketBytes() override;
    const char* logTag() override
    {
        return "OpusCodecEncoder";
    }
    bool isReady() override
    {
        return m_encoder != nullptr;
    }

private:
    OpusEncoder* m_encoder = nullptr;
    int32_t m_bitRate;
    int32_t m_frameDuration;
};

class OpusCodecDecoder : public IDecoder
{
public:
    OpusCodecDecoder();
    ~OpusCodecDecoder() override;

    bool start() override;
    void stop() override;
    // Never conceals: a null or empty payload or a capacity of 0 decodes nothing. The largest frame
    // accepted is what fits the capacity once converted.
    int32_t decode(const uint8_t* payload, size_t length, short* pcm, size_t capacity) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;

private:
    OpusDecoder* m_decoder = nullptr;
};
