#pragma once

#include "audio/codecs/IDecoder.h"
#include "audio/codecs/IEncoder.h"
#include "audio/codecs/Wireline.h"

#include <cstdint>
#include <memory>

struct CODEC2;

// The Codec 2 rate table: library mode and milliseconds per frame of each bit rate. A rate off the
// table runs the 2400 bit/s mode, whose frames last 20 ms.
class Codec2Shared
{
public:
    static int modeOfRate(int32_t bitRate);
    static int msOfRate(int32_t bitRate);
};

// Codec 2 at 8000 Hz mono. A packet is block count frames of the library's frame bits, most
// significant bit first, joined without padding; zero bits fill the last byte. The encoder only works
// when the engine's internal format is 8000 Hz mono: start answers false for any other.
class Codec2Encoder : public IEncoder
{
public:
    explicit Codec2Encoder(int32_t bitRate);
    ~Codec2Encoder() override;

    bool start() override;
    void stop() override;
    // Block count x samples per frame cached samples make one packet of
    // ceil(block count x bits per frame / 8) bytes.
    size_t extract(uint8_t* out, size_t* samples) override;
    // Before start: the stored value; start derives the framing from the block count.
    void setFramingMs(uint16_t ms) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;
    double getSmoothingTxMs() override;

    int32_t getBitRate() const
    {
        return m_bitRate;
    }
    int getSamplesPerFrame() const
    {
        return m_samplesPerFrame;
    }
    int getBitsPerFrame() const
    {
        return m_bitsPerFrame;
    }

protected:
    size_t packetSamples() override;
    size_t largestPacketBytes() override;
    const char* logTag() override
    {
        return "Codec2Encoder";
    }
    bool isReady() override
    {
        return m_state != nullptr;
    }

private:
    int32_t m_bitRate;
    CODEC2* m_state = nullptr;
    int32_t m_samplesPerFrame = 0;
    int32_t m_bitsPerFrame = 0;
    WirelineBitPacker m_packer;
    std::unique_ptr<uint8_t[]> m_frame;
    // The block count start settled on (the stored one may change afterwards).
    uint16_t m_framesPerPacket = 0;
};

class Codec2Decoder : public IDecoder
{
public:
    explicit Codec2Decoder(int32_t bitRate);
    ~Codec2Decoder() override;

    bool start() override;
    void stop() override;
    // Every whole frame of the payload whose converted samples fit capacity; trailing bits that do not
    // fill a frame are ignored.
    int32_t decode(const uint8_t* payload, size_t length, short* pcm, size_t capacity) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;

    int getSamplesPerFrame() const
    {
        return m_samplesPerFrame;
    }
    int getBitsPerFrame() const
    {
        return m_bitsPerFrame;
    }

private:
    int32_t m_bitRate;
    CODEC2* m_state = nullptr;
    int32_t m_samplesPerFrame = 0;
    int32_t m_bitsPerFrame = 0;
    WirelineBitUnpacker m_unpacker;
    std::unique_ptr<uint8_t[]> m_frame;
};
