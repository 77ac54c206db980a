#pragma once

#include "audio/codecs/IDecoder.h"
#include "audio/codecs/IEncoder.h"

// Raw 16-bit PCM at the internal format, little-endian on the wire (the host order here). The
// implementation format is the internal one, so these never convert.
class PcmEncoder : public IEncoder
{
public:
    PcmEncoder();
    ~PcmEncoder() override;

    bool start() override;
    void stop() override;
    size_t extract(uint8_t* out, size_t* samples) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;
    double getSmoothingTxMs() override;

protected:
    size_t largestPacketBytes() override;
    const char* logTag() override
    {
        return "PcmEncoder";
    }
};

class PcmDecoder : public IDecoder
{
public:
    PcmDecoder();
    ~PcmDecoder() override;

    bool start() override;
    void stop() override;
    // Copies whole samples only (an odd last byte is ignored), at most capacity of them.
    int32_t decode(const uint8_t* payload, size_t length, short* pcm, size_t capacity) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;
};
