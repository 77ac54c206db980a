#pragma once

#include "audio/codecs/IDecoder.h"
#include "audio/codecs/IEncoder.h"

#include <cstdint>

// AMR-NB at 8000 Hz mono, one 20 ms frame per packet as an RFC 4867 octet-aligned payload: the
// mode-request byte 0xF0 (no request), then the frame with its type-and-quality byte.
class AmrNbEncoder : public IEncoder
{
public:
    // The eight modes, 4750 to 12200 bit/s.
    enum Rate : int
    {
        r4750 = 0,
        r5150 = 1,
        r5900 = 2,
        r6700 = 3,
        r7400 = 4,
        r7950 = 5,
        r10200 = 6,
        r12200 = 7
    };

    AmrNbEncoder(bool dtx, Rate rate);
    ~AmrNbEncoder() override;

    bool start() override;
    void stop() override;
    // Reports 160 samples per packet.
    size_t extract(uint8_t* out, size_t* samples) override;
    // Always 20 ms, whatever is asked.
    void setFramingMs(uint16_t ms) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;
    double getSmoothingTxMs() override;

protected:
    size_t largestPacketBytes() override;
    const char* logTag() override
    {
        return "AmrNbEncoder";
    }
    bool isReady() override
    {
        return m_state != nullptr;
    }

private:
    void* m_state = nullptr;
    Rate m_rate;
    bool m_dtx;
};

class AmrNbDecoder : public IDecoder
{
public:
    AmrNbDecoder();
    ~AmrNbDecoder() override;

    bool start() override;
    void stop() override;
    // One frame, with or without the leading 0xF0. A payload shorter than its frame type announces, or
    // of a type that carries no speech (9 to 14), decodes nothing and sets status 1.
    int32_t decode(const uint8_t* payload, size_t length, short* pcm, size_t capacity) override;
    int getImplementationSamplingRate() override;
    int getImplementationChannels() override;

    static constexpr size_t kFrameSamples = 160;

private:
    void* m_state = nullptr;
    short m_frame[kFrameSamples] = {};
};
