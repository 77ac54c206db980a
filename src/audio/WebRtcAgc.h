#pragma once

// The legacy automatic gain control that webrtc-audio-processing exports without a header.
#include <cstddef>
#include <cstdint>

extern "C" {
typedef struct
{
    int16_t targetLevelDbfs;   // 0..31: target level below full scale, in dB
    int16_t compressionGaindB; // fixed compression gain in dB
    uint8_t limiterEnable;     // 0 or 1
} WebRtcAgcConfig;

void* WebRtcAgc_Create(void);
void WebRtcAgc_Free(void* agcInst);
// Any rate is taken here; WebRtcAgc_Process then fails at rates other than 8000, 16000, 32000, 48000.
int WebRtcAgc_Init(void* agcInst, int32_t minLevel, int32_t maxLevel, int16_t agcMode, uint32_t fs);
int WebRtcAgc_set_config(void* agcInst, WebRtcAgcConfig config);
// One band of 80 samples at 8000 Hz, 160 at the other rates. 0 on success, -1 on failure.
int WebRtcAgc_Process(void* agcInst, const int16_t* const* inNear, size_t numBands, size_t samples, int16_t* const* out,
                      int32_t inMicLevel, int32_t* outMicLevel, int16_t echo, uint8_t* saturationWarning);
}
