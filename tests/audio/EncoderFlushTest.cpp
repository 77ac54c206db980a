// A transmission keeps its end: after the last captured buffer, flush pads what an encoder holds (its
// cache, its converter's delayed tail) with silence, so that the packets that follow carry every sample
// of the clip. It keeps its start too: what a converter gives back short at first goes out with the next
// packet. Every codec of the payload map, at several framings and internal formats.
#include "CodecTestSupport.h"
#include "config/CodecModules.h"
#include "config/Document.h"
#include "config/TxAudio.h"
#include "media/RtpPayloadManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <vector>

namespace {

using ConfigurationObjects::TxAudio;

// leadInMs of silence, then a loud 440 Hz tone (every channel alike) to the given length in ms.
std::vector<short> clipOf(int rate, int channels, int ms, int leadInMs)
{
    const size_t frames = static_cast<size_t>(rate) * static_cast<size_t>(ms) / 1000;
    const size_t leadIn = static_cast<size_t>(rate) * static_cast<size_t>(leadInMs) / 1000;
    std::vector<short> pcm(frames * static_cast<size_t>(channels), 0);
    for (size_t frame = leadIn; frame < frames; ++frame)
    {
        const auto value =
            static_cast<short>(8000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(frame) / rate));
        for (int c = 0; c < channels; ++c)
        {
            pcm[frame * static_cast<size_t>(channels) + static_cast<size_t>(c)] = value;
        }
    }
    return pcm;
}

// How long the tone sounds, in ms: from the first to the last sample above a tenth of its peak.
double soundMs(const std::vector<short>& pcm, int rate, int channels)
{
    size_t first = pcm.size();
    size_t last = 0;
    for (size_t i = 0; i < pcm.size(); ++i)
    {
        if (std::abs(static_cast<int>(pcm[i])) > 800)
        {
            first = std::min(first, i);
            last = i;
        }
    }
    if (first >= last)
    {
        return 0.0;
    }
    return static_cast<double>(last - first) / static_cast<double>(channels) * 1000.0 / rate;
}

struct FlushRow
{
    TxAudio::TxCodec_t codec;
    uint16_t framingMs;
    uint16_t blockCount;
    int rate = 16000; // the internal format
    int channels = 2;
    // How much shorter the decoded tone may sound than the clip's: what the codec smears at its edges
    // (and, at short framings, what the decoder's own converter still holds after the last packet).
    double smearMs = 3.0;
    // The same at the start alone; below 0, smearMs.
    double onsetMs = -1.0;
};

void PrintTo(const FlushRow& row, std::ostream* os)
{
    *os << "codec " << static_cast<int>(row.codec) << " framing " << row.framingMs << " blocks " << row.blockCount;
}

class EncoderFlush : public ::testing::TestWithParam<FlushRow>
{
protected:
    void SetUp() override
    {
        nlohmann::json parsed;
        std::vector<ConfigurationObjects::RtpMapEntry> entries;
        ASSERT_TRUE(ConfigurationObjects::Detail::parseText(RtpPayloadManager::defaultMapText(), parsed));
        ASSERT_TRUE(ConfigurationObjects::Detail::readValue(parsed, entries));
        map.updateMap(entries);
    }

    std::unique_ptr<IEncoder> startedEncoder(const FlushRow& row)
    {
        std::unique_ptr<IEncoder> encoder = map.getEncoderByKey(map.keyOfCoderCode(row.codec), false);
        if (encoder)
        {
            CodecTest::setUpAsFactory(*encoder, row.rate, row.channels);
            encoder->setFramingMs(row.framingMs);
            encoder->setBlockCount(row.blockCount);
            EXPECT_TRUE(encoder->start());
        }
        return encoder;
    }

    std::unique_ptr<IDecoder> decoderOf(IEncoder& encoder, const FlushRow& row)
    {
        std::unique_ptr<IDecoder> decoder = map.getDecoderByPayloadType(encoder.getPayloadType());
        if (decoder)
        {
            CodecTest::setUpAsFactory(*decoder, row.rate, row.channels);
            EXPECT_TRUE(decoder->start());
        }
        return decoder;
    }

    // Flushes the encoder and appends the packets that come out.
    static bool flushInto(IEncoder& encoder, std::vector<CodecTest::Packet>& packets)
    {
        if (!encoder.flush())
        {
            return false;
        }
        std::vector<uint8_t> area(IEncoder::kMaxEncodedBytes);
        for (;;)
        {
            size_t samples = 0;
            const size_t bytes = encoder.extract(area.data(), &samples);
            if (bytes == 0)
            {
                return true;
            }
            packets.push_back({std::vector<uint8_t>(area.begin(), area.begin() + static_cast<long>(bytes)), samples});
        }
    }

    RtpPayloadManager map;
};

TEST_P(EncoderFlush, TheClipsEndComesOutAfterAFlush)
{
    const FlushRow row = GetParam();
    std::unique_ptr<IEncoder> encoder = startedEncoder(row);
    ASSERT_NE(encoder, nullptr);

    // 1.037 s: ends inside a packet at every framing; fed in 50 ms buffers as a microphone would. What the
    // encoder may lose as it starts up falls on the first 100 ms of silence.
    const std::vector<short> clip = clipOf(row.rate, row.channels, 1037, 100);
    const double clipMs = soundMs(clip, row.rate, row.channels);
    const size_t buffer = static_cast<size_t>(row.rate / 20 * row.channels);
    std::vector<CodecTest::Packet> packets = CodecTest::encodeAll(*encoder, clip, buffer);
    std::unique_ptr<IDecoder> decoder = decoderOf(*encoder, row);
    ASSERT_NE(decoder, nullptr);
    const double unflushedMs = soundMs(CodecTest::decodeAll(*decoder, packets), row.rate, row.channels);
    EXPECT_LT(unflushedMs, clipMs - 5.0) << "the encoder held nothing back";

    ASSERT_TRUE(flushInto(*encoder, packets));
    EXPECT_FALSE(encoder->flush()) << "a second flush has nothing to give back";
    const std::vector<short> heard = CodecTest::decodeAll(*decoderOf(*encoder, row), packets);
    // The whole tone comes out, give or take what the codec smears at its edges.
    const double heardMs = soundMs(heard, row.rate, row.channels);
    EXPECT_GE(heardMs, clipMs - row.smearMs);
    EXPECT_GT(heardMs, unflushedMs + 5.0);
    // The padding is what the converter held and a packet or two of silence, not more.
    const size_t packetMs = std::max<size_t>(encoder->getFramingMs(), 10);
    EXPECT_LE(heard.size(), clip.size() + 4 * packetMs * static_cast<size_t>(row.rate / 1000 * row.channels));
}

// A tone from the very first sample: none of it is lost while the encoder starts up.
TEST_P(EncoderFlush, TheClipsStartComesOut)
{
    const FlushRow row = GetParam();
    std::unique_ptr<IEncoder> encoder = startedEncoder(row);
    ASSERT_NE(encoder, nullptr);
    const std::vector<short> clip = clipOf(row.rate, row.channels, 517, 0);
    const double clipMs = soundMs(clip, row.rate, row.channels);
    std::vector<CodecTest::Packet> packets =
        CodecTest::encodeAll(*encoder, clip, static_cast<size_t>(row.rate / 20 * row.channels));
    ASSERT_TRUE(flushInto(*encoder, packets));
    const std::vector<short> heard = CodecTest::decodeAll(*decoderOf(*encoder, row), packets);
    EXPECT_GE(soundMs(heard, row.rate, row.channels), clipMs - (row.onsetMs < 0.0 ? row.smearMs : row.onsetMs));
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, EncoderFlush,
    ::testing::Values(FlushRow{TxAudio::ctG711ulaw, 20, 0}, FlushRow{TxAudio::ctG711ulaw, 60, 0},
                      FlushRow{TxAudio::ctG711alaw, 10, 0, 16000, 2, 6.0}, FlushRow{TxAudio::ctPcm, 20, 0},
                      FlushRow{TxAudio::ctG711ulaw, 20, 0, 8000, 1}, FlushRow{TxAudio::ctOpus8000, 20, 0, 48000, 1},
                      FlushRow{TxAudio::ctGsm610, 20, 0}, FlushRow{TxAudio::ctGsm610, 60, 0},
                      FlushRow{TxAudio::ctG729a, 10, 0, 16000, 2, 16.0, 20.0},
                      FlushRow{TxAudio::ctG729a, 40, 0, 16000, 2, 6.0}, FlushRow{TxAudio::ctAmrNb12200, 20, 0},
                      FlushRow{TxAudio::ctOpus8000, 20, 0}, FlushRow{TxAudio::ctOpus16000, 60, 0},
                      FlushRow{TxAudio::ctSpxNb8000, 20, 0, 16000, 2, 6.0}, FlushRow{TxAudio::ctSpxNb8000, 60, 0},
                      FlushRow{TxAudio::ctC23200, 0, 4, 8000, 1, 10.0}, FlushRow{TxAudio::ctMelpe2400, 0, 1},
                      // A vocoder at 600 bit/s builds its voice up over its first frames.
                      FlushRow{TxAudio::ctMelpe600, 0, 2, 16000, 2, 30.0, 50.0}));

} // namespace
