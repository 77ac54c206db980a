#pragma once

#include "audio/codecs/IDecoder.h"
#include "audio/codecs/IEncoder.h"

#include <speex/speex_bits.h>

#include <cstdint>

// Speex narrowband at 8000 Hz mono: 160-sample frames, packets of a multiple of 20 ms (0 included;
// anything else becomes 20).
class SpeexNbEncoder : public IEncoder
{
public:
    SpeexNbEncoder(bool dtx, bool vbr, int32_t bitRate);
    ~SpeexNbEncoder() override;

    bool start() override;
    void stop() override;
    // framing / 20 frames in one payload of at most kMaxPacketBytes; reports framing / 20 x 160 samples.
    size_t extract(uint8_t* out, size_t* samples) override;
    void setFramingMs(uint16_t ms) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;
    double getSmoothingTxMs() override;

    // The largest payload written; a packet that would be larger is refused, never cut short.
    static constexpr size_t kMaxPacketBytes = 512;

protected:
    size_t largestPacketBytes() override;
    size_t maxPacketBytes() override
    {
        return kMaxPacketBytes;
    }
    const char* logTag() override
    {
        return "SpeexNbEncoder";
    }
    bool isReady() override
    {
        return m_state != nullptr;
    }

private:
    void* m_state = nullptr;
    SpeexBits m_bits{};
    bool m_bitsInitialised = false;
    int32_t m_bitRate;
    bool m_vbr;
    bool m_dtx;
    // What the library settled on, for the size of a packet.
    int32_t m_effectiveBitRate = 0;
};

class SpeexNbDecoder : public IDecoder
{
public:
    SpeexNbDecoder();
    ~SpeexNbDecoder() override;

    bool start() override;
    void stop() override;
    // Decodes frames until the payload ends or no further whole frame fits the capacity once converted.
    int32_t decode(const uint8_t* payload, size_t length, short* pcm, size_t capacity) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;

private:
    void* m_state = nullptr;
    SpeexBits m_bits{};
    bool m_bitsInitialised = false;
};
