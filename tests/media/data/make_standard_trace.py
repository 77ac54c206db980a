#!/usr/bin/env python3
"""Writes the standard arrival trace of the inbound RTP tests and benchmarks.

60 s of 20 ms packets from one talker: a base network delay with jitter, delay spikes, reordering,
duplicates, loss, and a 500 ms stall after which the held-back packets arrive in one burst.
One row per arrival: seq (0-based packet index), send_ms, arrival_ms; a lost packet has one row with
arrival_ms -1, a duplicated packet two rows. Rows are sorted by arrival (lost rows at their send time).
Deterministic: the same seed always writes the same file.

Usage: make_standard_trace.py > standard_trace.csv
"""
import random
import sys

SEED = 30
PACKETS = 3000  # 60 s of 20 ms packets
FRAME_MS = 20
BASE_DELAY_MS = 40
JITTER_SIGMA_MS = 6.0
SPIKE_EVERY = 400  # packets between delay spikes
SPIKE_PEAK_MS = 160
SPIKE_LENGTH = 8  # packets over which a spike decays
REORDER_SHARE = 0.02  # packets held 25..45 ms extra, so later ones overtake them
DUPLICATE_SHARE = 0.01
LOSS_SHARE = 0.01
STALL_START_MS = 30000
STALL_MS = 500


def main():
    rng = random.Random(SEED)
    rows = []
    for seq in range(PACKETS):
        send = seq * FRAME_MS
        if rng.random() < LOSS_SHARE:
            rows.append((send, seq, send, -1))
            continue
        delay = BASE_DELAY_MS + max(-BASE_DELAY_MS + 5, rng.gauss(0.0, JITTER_SIGMA_MS))
        into_spike = seq % SPIKE_EVERY
        if seq >= SPIKE_EVERY and into_spike < SPIKE_LENGTH:
            delay += SPIKE_PEAK_MS * (SPIKE_LENGTH - into_spike) / SPIKE_LENGTH
        if rng.random() < REORDER_SHARE:
            delay += rng.uniform(25.0, 45.0)
        arrival = int(round(send + delay))
        # The stall: nothing arrives inside it; what would have arrives when it ends.
        if STALL_START_MS <= arrival < STALL_START_MS + STALL_MS:
            arrival = STALL_START_MS + STALL_MS
        rows.append((arrival, seq, send, arrival))
        if rng.random() < DUPLICATE_SHARE:
            again = arrival + rng.randint(1, 30)
            rows.append((again, seq, send, again))
    rows.sort(key=lambda row: (row[0], row[1]))
    out = sys.stdout
    out.write("seq,send_ms,arrival_ms\n")
    for _, seq, send, arrival in rows:
        out.write("%d,%d,%d\n" % (seq, send, arrival))


if __name__ == "__main__":
    main()
