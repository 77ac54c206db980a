#pragma once

#include <cstdint>

// ITU-T G.711 µ-law and A-law coding of 16-bit linear PCM.
//
// The bulk functions are one table lookup per sample. The four tables are process-wide and filled by
// the four *_tableinit functions, which the library's load handler calls once before any codec
// exists; afterwards they are only read, from any thread.

// Per-sample coding, computed (no table).
uint8_t linear2ulaw(int pcm);
uint8_t linear2alaw(int pcm);
int16_t ulaw2linear(uint8_t code);
int16_t alaw2linear(uint8_t code);

// Table builders: the linear-to-law tables hold one byte for each 16-bit pattern (indexed by the
// sample read as unsigned 16-bit); the law-to-linear tables one sample for each byte.
void pcm16_ulaw_tableinit();
void pcm16_alaw_tableinit();
void ulaw_pcm16_tableinit();
void alaw_pcm16_tableinit();

// Bulk coding through the tables: count samples in, count bytes out. A count of 0 or less does nothing.
void pcm16_to_ulaw(int count, const int16_t* pcm, uint8_t* out);
void pcm16_to_alaw(int count, const int16_t* pcm, uint8_t* out);
// Bulk decoding: count law bytes in, count samples out. A count of 0 or less does nothing.
void ulaw_to_pcm16(int count, const uint8_t* codes, int16_t* out);
void alaw_to_pcm16(int count, const uint8_t* codes, int16_t* out);

// The tables themselves, for readers that want a lookup of their own.
extern uint8_t linear_to_ulaw[65536];
extern uint8_t linear_to_alaw[65536];
extern int16_t ulaw_to_linear[256];
extern int16_t alaw_to_linear[256];
