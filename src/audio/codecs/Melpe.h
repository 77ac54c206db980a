#pragma once

#include "audio/codecs/IDecoder.h"
#include "audio/codecs/IEncoder.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// The MELPe rate table: frame duration, PCM samples (8000 Hz mono) and encoded bytes of one frame at
// 600, 1200 and 2400 bit/s; 0 for any other rate.
class MelpeShared
{
public:
    static double frameMsOfRate(int32_t bitRate);
    static int32_t samplesOfRate(int32_t bitRate);
    static int32_t bytesOfRate(int32_t bitRate);
    // Logs once per process, at the first start of either side, what the vocoder library is.
    static void announceLibrary();
};

// MELPe frames at 8000 Hz mono through src/platform/melpe. A packet is block count frames back to
// back. A rate off the table makes start answer false.
class MelpeEncoder : public IEncoder
{
public:
    explicit MelpeEncoder(int32_t bitRate);
    ~MelpeEncoder() override;

    bool start() override;
    void stop() override;
    // Block count frames once block count x the rate's samples (converted once each, in order) are
    // cached; reports the engine-side samples a packet stands for.
    size_t extract(uint8_t* out, size_t* samples) override;
    // Before start: the stored value; start derives the framing from the block count.
    void setFramingMs(uint16_t ms) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;
    // Block count x the frame duration (22.5 ms at 2400 bit/s with one frame).
    double getSmoothingTxMs() override;

    int32_t getBitRate() const
    {
        return m_bitRate;
    }

protected:
    // Engine-side samples of one packet: block count x channels x rate x frame samples / 8000.
    size_t packetSamples() override;
    size_t largestPacketBytes() override;
    const char* logTag() override
    {
        return "MelpeEncoder";
    }
    bool isReady() override
    {
        return m_block != nullptr;
    }

private:
    int32_t m_bitRate;
    std::unique_ptr<std::max_align_t[]> m_block;
    uint16_t m_framesPerPacket = 0;
};

class MelpeDecoder : public IDecoder
{
public:
    explicit MelpeDecoder(int32_t bitRate);
    ~MelpeDecoder() override;

    bool start() override;
    void stop() override;
    // length / frame bytes whole frames (trailing bytes ignored) while their converted samples fit
    // capacity.
    int32_t decode(const uint8_t* payload, size_t length, short* pcm, size_t capacity) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;

private:
    int32_t m_bitRate;
    std::unique_ptr<std::max_align_t[]> m_block;
};
