#pragma once

// The standard arrival trace (data/standard_trace.csv, written by data/make_standard_trace.py) and a
// driver that plays it through one inbound processor on a stepped clock: PCM packets of 20 ms at
// 16000 Hz stereo whose samples carry their packet index, a 20 ms poll every 20 ms. Shared by the
// trace-driven test and the benchmarks.
#include "engine/Engine.h"
#include "media/InboundRtpProcessor.h"
#include "media/RtpUtils.h"
#include "support/TestArtifacts.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace StandardTrace {

constexpr size_t kPacketSamples = 640;
constexpr uint64_t kFrameMs = 20;
constexpr double kSamplesPerMs = 32.0; // 16000 Hz stereo

struct Row
{
    uint32_t index;
    int64_t sendMs;
    int64_t arrivalMs; // -1: lost
};

struct Trace
{
    std::vector<Row> rows; // by arrival
    uint32_t sent = 0;
};

inline std::string defaultPath()
{
    // From the build, not __FILE__: a compiler cache may compile with paths relative to the build.
    return std::string(besideTestProgram(VOCADE_MEDIA_TEST_DATA_DIR)) + "/standard_trace.csv";
}

inline bool load(const std::string& path, Trace& out)
{
    std::ifstream in(path);
    if (!in)
    {
        return false;
    }
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line))
    {
        Row row{};
        long long index = 0, send = 0, arrival = 0;
        if (std::sscanf(line.c_str(), "%lld,%lld,%lld", &index, &send, &arrival) != 3 || index < 0)
        {
            return false;
        }
        row.index = static_cast<uint32_t>(index);
        row.sendMs = send;
        row.arrivalMs = arrival;
        out.sent = std::max(out.sent, row.index + 1);
        if (arrival >= 0)
        {
            out.rows.push_back(row);
        }
    }
    std::stable_sort(out.rows.begin(), out.rows.end(),
                     [](const Row& a, const Row& b) { return a.arrivalMs < b.arrivalMs; });
    return !out.rows.empty();
}

// One trace packet as a datagram: sequence and timestamp start near their wrap, so both wrap mid-trace.
inline void buildDatagram(uint32_t index, uint16_t sequenceBase, uint32_t timestampBase, uint32_t ssrc,
                          std::vector<uint8_t>& out)
{
    out.assign(12 + kPacketSamples * sizeof(int16_t), 0);
    out[0] = 0x80;
    out[1] = static_cast<uint8_t>(99 | (index == 0 ? 0x80 : 0));
    RtpUtils::writeU16(&out[2], static_cast<uint16_t>(sequenceBase + index));
    RtpUtils::writeU32(&out[4], timestampBase + index * 320u);
    RtpUtils::writeU32(&out[8], ssrc);
    const int16_t value = static_cast<int16_t>(index);
    for (size_t i = 0; i < kPacketSamples; ++i)
    {
        std::memcpy(&out[12 + i * sizeof(int16_t)], &value, sizeof(value));
    }
}

struct Outcome
{
    std::vector<uint8_t> codes;             // per arrival row
    std::vector<size_t> playedSamples;      // per packet
    std::vector<double> playStartMs;        // per packet, -1 when never played
    std::vector<int64_t> acceptedArrivalMs; // per packet, -1 when never accepted
    bool orderKept = true;                  // first plays in ascending packet order
    bool playedInOnePiece = true;           // no packet's samples resumed after another packet played
    size_t delivered = 0;
    size_t trimmed = 0;
    size_t peakQueuedPackets = 0;
    double meanAddedDelayMs = 0;
    double p95AddedDelayMs = 0;
    double lateLoss = 0; // share of the sent audio never played
};

inline double percentile(std::vector<double> values, double share)
{
    if (values.empty())
    {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())));
    return values[at];
}

// Plays the trace through the processor; clock is the processor's clock variable (ms).
inline Outcome run(InboundRtpProcessor& processor, const Trace& trace, uint64_t& clock, uint64_t startMs,
                   uint16_t sequenceBase = 64000, uint32_t timestampBase = 0xFFFF0000u)
{
    Outcome out;
    out.playedSamples.assign(trace.sent, 0);
    out.playStartMs.assign(trace.sent, -1.0);
    out.acceptedArrivalMs.assign(trace.sent, -1);
    std::vector<uint8_t> datagram;
    std::vector<short> buffer(kPacketSamples);
    size_t next = 0;
    int64_t lastPlayed = -1;
    int64_t highestFirstPlay = -1;
    const int64_t end = trace.rows.back().arrivalMs + 2000;
    for (int64_t t = 0; t <= end; t += static_cast<int64_t>(kFrameMs))
    {
        while (next < trace.rows.size() && trace.rows[next].arrivalMs <= t)
        {
            const Row& row = trace.rows[next++];
            clock = startMs + static_cast<uint64_t>(row.arrivalMs);
            buildDatagram(row.index, sequenceBase, timestampBase, processor.getSsrc(), datagram);
            bool accepted = false;
            const uint8_t code = processor.process(datagram.data(), datagram.size(), &accepted, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
            out.codes.push_back(code);
            if (accepted && out.acceptedArrivalMs[row.index] < 0)
            {
                out.acceptedArrivalMs[row.index] = row.arrivalMs;
            }
            out.peakQueuedPackets = std::max(out.peakQueuedPackets, processor.getSnapshot().queuedPackets);
        }
        clock = startMs + static_cast<uint64_t>(t);
        const size_t got = processor.pollSourceAudio(buffer.data(), buffer.size(), false);
        out.delivered += got;
        for (size_t i = 0; i < got; ++i)
        {
            const int64_t index = static_cast<uint16_t>(buffer[i]);
            if (index >= static_cast<int64_t>(trace.sent))
            {
                out.playedInOnePiece = false;
                continue;
            }
            if (index != lastPlayed)
            {
                if (out.playedSamples[index] > 0)
                {
                    out.playedInOnePiece = false;
                }
                else
                {
                    out.playStartMs[index] = static_cast<double>(t) + static_cast<double>(i) / kSamplesPerMs;
                    if (index < highestFirstPlay)
                    {
                        out.orderKept = false;
                    }
                    highestFirstPlay = std::max(highestFirstPlay, index);
                }
                lastPlayed = index;
            }
            ++out.playedSamples[index];
        }
    }
    out.trimmed = processor.getSnapshot().totalTrimmed;
    std::vector<double> delays;
    for (uint32_t i = 0; i < trace.sent; ++i)
    {
        if (out.playStartMs[i] >= 0 && out.acceptedArrivalMs[i] >= 0)
        {
            delays.push_back(out.playStartMs[i] - static_cast<double>(out.acceptedArrivalMs[i]));
        }
    }
    double sum = 0;
    for (double d : delays)
    {
        sum += d;
    }
    out.meanAddedDelayMs = delays.empty() ? 0 : sum / static_cast<double>(delays.size());
    out.p95AddedDelayMs = percentile(delays, 0.95);
    out.lateLoss = 1.0 - static_cast<double>(out.delivered) / static_cast<double>(trace.sent * kPacketSamples);
    return out;
}

// A fixed-delay buffer of delayMs after the send time (on the sender's clock shifted by the trace's
// smallest delay): packets arriving after their slot are lost. Mean added delay and late-loss.
struct FixedDelayOutcome
{
    double meanAddedDelayMs = 0;
    double lateLoss = 0;
};

inline FixedDelayOutcome fixedDelay(const Trace& trace, double delayMs)
{
    std::vector<bool> played(trace.sent, false);
    double sum = 0;
    size_t count = 0;
    for (const Row& row : trace.rows)
    {
        const double slot = static_cast<double>(row.sendMs) + delayMs;
        if (static_cast<double>(row.arrivalMs) <= slot && !played[row.index])
        {
            played[row.index] = true;
            sum += slot - static_cast<double>(row.arrivalMs);
            ++count;
        }
    }
    FixedDelayOutcome out;
    out.meanAddedDelayMs = count == 0 ? 0 : sum / static_cast<double>(count);
    out.lateLoss = 1.0 - static_cast<double>(count) / static_cast<double>(trace.sent);
    return out;
}

// The network delay (arrival - send) of each arrival.
inline std::vector<double> arrivalDelays(const Trace& trace)
{
    std::vector<double> delays;
    for (const Row& row : trace.rows)
    {
        delays.push_back(static_cast<double>(row.arrivalMs - row.sendMs));
    }
    return delays;
}

} // namespace StandardTrace
