#!/usr/bin/env python3
"""Writes talk.wav: 3 s of a synthetic, speech-like sound, 16-bit PCM, 16000 Hz stereo
(the engine's own format, so it plays without conversion; both channels alike).

Harmonics of a fundamental gliding between 120 and 160 Hz, shaped by three slowly moving formant peaks,
under a syllable envelope of about four syllables a second. Nothing recorded goes into it, so the clip
is ours to ship. Run: python3 assets/demo/make-talk-wav.py [OUTPUT]
"""
import math
import struct
import sys
import wave

RATE = 16000
SECONDS = 3.0
PEAK = 12000.0


def speech_like(rate, seconds):
    frames = int(rate * seconds)
    out = []
    phase = 0.0
    for i in range(frames):
        t = i / rate
        f0 = 140.0 + 20.0 * math.sin(2.0 * math.pi * 0.7 * t)
        phase += 2.0 * math.pi * f0 / rate
        formants = (600.0 + 200.0 * math.sin(2.0 * math.pi * 1.3 * t),
                    1300.0 + 400.0 * math.sin(2.0 * math.pi * 0.9 * t), 2500.0)
        v = 0.0
        h = 1
        while h * f0 < min(3800.0, rate / 2.0 - 200.0):
            f = h * f0
            gain = sum(1.0 / (1.0 + ((f - formant) / 150.0) ** 2) for formant in formants)
            v += gain / h * math.sin(h * phase)
            h += 1
        envelope = 0.55 + 0.45 * math.sin(2.0 * math.pi * 4.0 * t)
        out.append(v * envelope)
    peak = max(abs(v) for v in out)
    return [int(round(v / peak * PEAK)) for v in out]


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else __file__.rsplit("/", 1)[0] + "/talk.wav"
    samples = speech_like(RATE, SECONDS)
    with wave.open(path, "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(RATE)
        stereo = [s for sample in samples for s in (sample, sample)]
        out.writeframes(struct.pack("<%dh" % len(stereo), *stereo))


if __name__ == "__main__":
    main()
