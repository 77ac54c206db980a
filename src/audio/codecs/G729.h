#pragma once

#include "audio/codecs/IDecoder.h"
#include "audio/codecs/IEncoder.h"

#include <cstdint>

struct bcg729EncoderChannelContextStruct_struct;
struct bcg729DecoderChannelContextStruct_struct;

// G.729 Annex A at 8000 Hz mono: 80 samples (10 ms) into 10 bytes, framing / 10 frames per packet.
class G729Encoder : public IEncoder
{
public:
    G729Encoder();
    ~G729Encoder() override;

    bool start() override;
    void stop() override;
    // Reports framing / 10 x 80 samples.
    size_t extract(uint8_t* out, size_t* samples) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;
    double getSmoothingTxMs() override;

    static constexpr size_t kFrameBytes = 10;
    static constexpr size_t kFrameSamples = 80;

protected:
    size_t largestPacketBytes() override;
    const char* logTag() override
    {
        return "G729Encoder";
    }
    bool isReady() override
    {
        return m_channel != nullptr;
    }

private:
    bcg729EncoderChannelContextStruct_struct* m_channel = nullptr;
};

class G729Decoder : public IDecoder
{
public:
    G729Decoder();
    ~G729Decoder() override;

    bool start() override;
    void stop() override;
    // Whole 10-byte frames while they fit the capacity once converted; trailing bytes are ignored.
    int32_t decode(const uint8_t* payload, size_t length, short* pcm, size_t capacity) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;

private:
    bcg729DecoderChannelContextStruct_struct* m_channel = nullptr;
};
