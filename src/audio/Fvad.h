#pragma once

// The voice activity detector's C interface, as libfvad publishes it. When libfvad is installed its
// own header and library are used; otherwise FvadAdapter.cpp provides these calls over the same
// detector exported by webrtc-audio-processing.
#ifdef VOCADE_HAVE_LIBFVAD
#include <fvad.h>
#else
#include <cstddef>
#include <cstdint>

extern "C" {
typedef struct Fvad Fvad;

// A new detector in mode 0 at 8000 Hz; null when out of memory.
Fvad* fvad_new(void);
void fvad_free(Fvad* inst);
// Back to mode 0 and 8000 Hz with a fresh history.
void fvad_reset(Fvad* inst);
// Mode 0 (least aggressive) to 3; -1 for any other value, which leaves the mode as it was.
int fvad_set_mode(Fvad* inst, int mode);
// 8000, 16000, 32000 or 48000 Hz; -1 for any other rate, which leaves the rate as it was.
int fvad_set_sample_rate(Fvad* inst, int sample_rate);
// 1 voice, 0 no voice, -1 for a frame that is not 10, 20 or 30 ms long at the current rate.
int fvad_process(Fvad* inst, const int16_t* frame, size_t length);
}
#endif
