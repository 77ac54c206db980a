#pragma once

#include "audio/codecs/IDecoder.h"
#include "audio/codecs/IEncoder.h"

// G.711 µ-law and A-law at 8000 Hz mono, one byte per sample, through the libg711 tables (which the
// library's load handler builds).
class G711Base
{
public:
    enum Type : int
    {
        tUlaw = 0,
        tAlaw = 1
    };
};

class G711Encoder : public IEncoder
{
public:
    explicit G711Encoder(G711Base::Type type);
    ~G711Encoder() override;

    bool start() override;
    void stop() override;
    // One byte per 8000 Hz sample; reports framing x 8 samples.
    size_t extract(uint8_t* out, size_t* samples) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;
    double getSmoothingTxMs() override;

protected:
    size_t largestPacketBytes() override;
    const char* logTag() override
    {
        return "G711Encoder";
    }

private:
    void (*m_code)(int count, const int16_t* pcm, uint8_t* out);
};

class G711Decoder : public IDecoder
{
public:
    explicit G711Decoder(G711Base::Type type);
    ~G711Decoder() override;

    bool start() override;
    void stop() override;
    // Maps at most as many bytes as fit capacity once converted.
    int32_t decode(const uint8_t* payload, size_t length, short* pcm, size_t capacity) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;

private:
    void (*m_decode)(int count, const uint8_t* codes, int16_t* out);
};
