#pragma once

#include "audio/AudioEntity.h"

#include <cstddef>
#include <cstdint>

// The base of every decoder: one payload in, PCM in the engine's internal format out. A decoder whose
// library works at another format converts the decoded samples in place in the caller's area.
// Calling order: made by the factory, started, decode per payload, stopped, destroyed; a decoder whose
// start answers false is stopped and discarded. No lock: one user at a time. Nothing here throws.
class IDecoder : public AudioEntity
{
public:
    // Result of the last decode.
    enum DecodeStatus_t : uint32_t
    {
        dsOk = 0,
        // The codec library failed on the payload.
        dsCodecFailed = 1,
        // The conversion to the internal format produced nothing.
        dsConversionEmpty = 2
    };

    IDecoder();
    ~IDecoder() override;

    // Decodes one payload into pcm, writing at most capacity samples; answers the samples written in
    // the internal format, 0 or less when nothing was decoded (see getDecodeStatus).
    virtual int32_t decode(const uint8_t* payload, size_t length, short* pcm, size_t capacity) = 0;
    virtual int getImplementationSamplingRate() = 0;
    virtual int getImplementationChannels() = 0;

    // Nothing: a decoder keeps no stream state of its own between payloads beyond its library's.
    void reset() override;

    uint32_t getDecodeStatus() const
    {
        return m_decodeStatus;
    }
    void setPayloadType(uint16_t payloadType)
    {
        m_payloadType = payloadType;
    }
    uint16_t getPayloadType() const
    {
        return m_payloadType;
    }

protected:
    // Creates the conversion from the implementation format to the internal one when they differ.
    void setUpConversion();
    // The most implementation-format samples whose conversion still fits capacity samples (at most
    // capacity itself, since they are decoded into the same area first).
    size_t implementationSamplesFitting(size_t capacity);
    // Converts count decoded samples in place within capacity; 0 sets the status to dsConversionEmpty.
    int32_t finishDecode(short* pcm, size_t count, size_t capacity);
    // The same for samples decoded into an area of the decoder's own: converted (or copied) into pcm.
    int32_t finishDecodeFrom(const short* decoded, size_t count, short* pcm, size_t capacity);

    uint16_t m_payloadType = 0;
    uint32_t m_decodeStatus = dsOk;
};
