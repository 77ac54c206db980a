#pragma once

#include <cstdint>

// Our stand-in for a MELPe codec library: the calls, bit rates and frame sizes of MELPe (600 bit/s: 720
// samples in 7 bytes; 1200: 540 in 11; 2400: 180 in 7; 8000 Hz mono), coded by an LPC vocoder of our
// own. It does not interoperate with MELPe devices. The caller allocates each state block with the size
// the query reports and frees it itself; a block serves one stream at a time. Failures answer a negative
// value: a null argument, a block that was never initialised, a rate off the table, a sample count
// below the rate's frame.
extern "C" {

// Size in bytes of an encoder (E_) or decoder (D_) state block.
int32_t E_IF_melpe_queryBlockSize(uint32_t* size);
int32_t D_IF_melpe_queryBlockSize(uint32_t* size);

// Initialises a block of at least the queried size (any content before); 0.
int32_t E_IF_melpe_init(void* block);
int32_t D_IF_melpe_init(void* block);

// Encodes one frame of the rate's samples into the rate's bytes; answers the bytes written. mode is
// reserved and must be 0.
int32_t E_IF_melpe_encode(void* block, const int16_t* pcm, int32_t mode, int16_t rate, uint8_t* out);

// Decodes one frame of the rate's bytes into the rate's samples (samples must be at least that many);
// answers the samples written. Any bits decode to a stable, bounded signal.
int32_t D_IF_melpe_decode(void* block, int16_t* pcm, int32_t mode, int32_t samples, int16_t rate, const uint8_t* frame);
}

namespace MelpeFrames {
// Samples and bytes of one frame at a rate; 0 for a rate off the table.
int32_t samplesOfRate(int32_t rate);
int32_t bytesOfRate(int32_t rate);
} // namespace MelpeFrames
