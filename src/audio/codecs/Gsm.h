#pragma once

#include "audio/codecs/IDecoder.h"
#include "audio/codecs/IEncoder.h"

#include <cstdint>

struct gsm_state;

// GSM 06.10 full rate at 8000 Hz mono: 160 samples into 33 bytes, packets of a multiple of 20 ms
// (0 included; anything else becomes 20).
class GsmEncoder : public IEncoder
{
public:
    GsmEncoder();
    ~GsmEncoder() override;

    bool start() override;
    void stop() override;
    // framing / 20 frames of 33 bytes; reports framing / 20 x 160 samples.
    size_t extract(uint8_t* out, size_t* samples) override;
    void setFramingMs(uint16_t ms) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;
    double getSmoothingTxMs() override;

    static constexpr size_t kFrameBytes = 33;
    static constexpr size_t kFrameSamples = 160;

protected:
    size_t largestPacketBytes() override;
    const char* logTag() override
    {
        return "GsmEncoder";
    }
    bool isReady() override
    {
        return m_state != nullptr;
    }

private:
    gsm_state* m_state = nullptr;
};

class GsmDecoder : public IDecoder
{
public:
    GsmDecoder();
    ~GsmDecoder() override;

    bool start() override;
    void stop() override;
    // Whole 33-byte frames while they fit the capacity once converted; trailing bytes are ignored. A
    // frame the library refuses sets status 1 and ends decoding; the frames before it are kept.
    int32_t decode(const uint8_t* payload, size_t length, short* pcm, size_t capacity) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;

private:
    gsm_state* m_state = nullptr;
};
