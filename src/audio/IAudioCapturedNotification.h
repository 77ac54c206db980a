#pragma once

#include "audio/Vad.h"

#include <cstddef>
#include <cstdint>

// A subscriber of captured audio (a transmitting group, a file recording). Every call comes on
// "engineMainQ" from the AudioInput it is registered with.
class IAudioCapturedNotification
{
public:
    virtual ~IAudioCapturedNotification() = default;

    // Every captured buffer in the internal format, after voice detection and gain control; answers true
    // when the subscriber wants this buffer encoded. The pointer is valid only during the call.
    virtual bool onAudioCapturePreEncode(const short* pcm, size_t count, AudioUtils::Vad::VadResult_t vad) = 0;
    // One packet of the subscriber's (shared) encoder; samples is the count the encoder reports for it.
    virtual void onEncodedAudioCaptured(const uint8_t* data, size_t bytes, size_t samples,
                                        AudioUtils::Vad::VadResult_t vad) = 0;
    // Payload-map key of the wanted codec; 0 means none.
    virtual uint32_t onAudioCaptureQueryEncoderKey() = 0;
    // Milliseconds per packet.
    virtual int onAudioCaptureQueryEncoderFramingSize() = 0;
    // Codec frames per packet; below 1 the framing applies.
    virtual int onAudioCaptureQueryEncoderBlockCount() = 0;
    // Whether the encoder may use discontinuous transmission; only the subscriber whose registration
    // creates the encoder decides it.
    virtual bool onAudioCaptureQueryEncoderAllowDtx() = 0;
    // Once at registration: what the shared encoder produces.
    virtual void onAudioCaptureProvidedInfo(uint16_t payloadType, uint16_t rtpTsMultiplier, uint16_t framingMs,
                                            uint16_t blockCount, double smoothingTxMs) = 0;
};
