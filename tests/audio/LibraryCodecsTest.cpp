// The five library-backed codecs against their bare libraries, in round trips, on sizes and on bad
// payloads. Codecs are set up as the payload map's factory does.
#include "audio/codecs/AmrNb.h"
#include "audio/codecs/G729.h"
#include "audio/codecs/Gsm.h"
#include "audio/codecs/OpusCodec.h"
#include "audio/codecs/SpeexNb.h"

#include "CodecTestSupport.h"
#include "Signals.h"
#include "support/CapturingLogger.h"

#include <gsm.h>
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
#include <opus/opus.h>
#include <speex/speex.h>
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

// Fills the output area in the AMR-NB refusal test, where any other value afterwards means that
// the decoder wrote something.
constexpr short kGuardSample = 0x2D2D;

enum class Kind
{
    Opus,
    Speex,
    AmrNb,
    Gsm,
    G729
};

// How a codec's encoder treats a conversion that comes back short: none comes back short (the
// conversion only changes the channels), or it queues the converted samples until a frame is whole.
enum class ShortConversion
{
    Exact,
    Queue
};

// One codec setting with its input format and the limits for the round trip. The sign of
// correlation picks the check: a positive value is the floor for the waveform, a negative one the
// negated floor for the energy envelope, so -0.85 asks for an envelope correlation above 0.85.
struct Row
{
    std::string name;
    Kind kind;
    // Bit rate (Opus, Speex) or AMR-NB mode.
    int mode;
    // Packet length in milliseconds.
    uint16_t framing;
    int rate;
    int channels;
    // Round-trip floors: correlation, and the accepted level range in dB.
    double correlation;
    double minDb;
    double maxDb;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures instead
// of the raw bytes of the struct.
void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

// mode has a different meaning per codec: a bit rate for Opus and Speex, an enumerator value for
// AMR-NB, and nothing for GSM and G.729, which ignore it.
std::unique_ptr<IEncoder> makeEncoder(const Row& row)
{
    switch (row.kind)
    {
    case Kind::Opus:
        return std::make_unique<OpusCodecEncoder>(row.mode);
    case Kind::Speex:
        return std::make_unique<SpeexNbEncoder>(false, false, row.mode);
    case Kind::AmrNb:
        return std::make_unique<AmrNbEncoder>(false, static_cast<AmrNbEncoder::Rate>(row.mode));
    case Kind::Gsm:
        return std::make_unique<GsmEncoder>();
    case Kind::G729:
        return std::make_unique<G729Encoder>();
    }
    // Reached only with a value outside the enumerators; each case above returns.
    return nullptr;
}

std::unique_ptr<IDecoder> makeDecoder(Kind kind)
{
    switch (kind)
    {
    case Kind::Opus:
        return std::make_unique<OpusCodecDecoder>();
    case Kind::Speex:
        return std::make_unique<SpeexNbDecoder>();
    case Kind::AmrNb:
        return std::make_unique<AmrNbDecoder>();
    case Kind::Gsm:
        return std::make_unique<GsmDecoder>();
    case Kind::G729:
        return std::make_unique<G729Decoder>();
    }
    return nullptr;
}

// Makes an encoder ready for input: factory set-up, then the row's framing, then start(). The
// framing is set first so that start() already finds it. Tests that want an unusual framing do
// these steps by hand.
std::unique_ptr<IEncoder> startedEncoder(const Row& row)
{
    auto encoder = makeEncoder(row);
    CodecTest::setUpAsFactory(*encoder, row.rate, row.channels);
    encoder->setFramingMs(row.framing);
    encoder->setBlockCount(0);
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(encoder->start());
    return encoder;
}

std::unique_ptr<IDecoder> startedDecoder(Kind kind, int rate, int channels)
{
    auto decoder = makeDecoder(kind);
    CodecTest::setUpAsFactory(*decoder, rate, channels);
    EXPECT_TRUE(decoder->start());
    return decoder;
}

// The bare library, driven with the same settings and calls, one packet at a time.
class Reference
{
public:
    // Creates the encoder and decoder of one library only; the handles of the others stay null,
    // and the destructor goes by that. implRate is the rate the library runs at, which matters for
    // Opus alone, as the other four work at 8000 Hz.
    Reference(const Row& row, int implRate) : m_row(row), m_implRate(implRate)
    {
        switch (row.kind)
        {
        case Kind::Opus: {
            int error = 0;
            m_opusEnc = opus_encoder_create(implRate, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
            opus_encoder_ctl(m_opusEnc, OPUS_SET_APPLICATION(OPUS_APPLICATION_RESTRICTED_LOWDELAY));
            opus_encoder_ctl(m_opusEnc, OPUS_SET_BITRATE(row.mode));
            // The frame-size constants follow each other in 20 ms steps, so framing / 20 - 1 is
            // the offset from the 20 ms one: 0 for 20 ms, 1 for 40 ms and 2 for 60 ms.
            opus_encoder_ctl(m_opusEnc, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_20_MS + row.framing / 20 - 1 +
                                                                       (row.framing >= 40 ? 0 : 0)));
            opus_encoder_ctl(m_opusEnc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
            m_opusDec = opus_decoder_create(implRate, 1, &error);
            break;
        }
        case Kind::Speex: {
            // One bit buffer serves both directions: encode() resets it and decode() loads it
            // anew, so nothing carries over between the two.
            speex_bits_init(&m_bits);
            m_speexEnc = speex_encoder_init(&speex_nb_mode);
            spx_int32_t rate = 8000, bitRate = row.mode, off = 0;
            // Variable bit rate and discontinuous transmission are switched off, since either
            // would make the packet sizes depend on the signal.
            speex_encoder_ctl(m_speexEnc, SPEEX_SET_SAMPLING_RATE, &rate);
            speex_encoder_ctl(m_speexEnc, SPEEX_SET_BITRATE, &bitRate);
            speex_encoder_ctl(m_speexEnc, SPEEX_SET_VBR, &off);
            speex_encoder_ctl(m_speexEnc, SPEEX_SET_DTX, &off);
            m_speexDec = speex_decoder_init(&speex_nb_mode);
            spx_int32_t on = 1;
            speex_decoder_ctl(m_speexDec, SPEEX_SET_SAMPLING_RATE, &rate);
            // The enhancer changes the decoded samples, so it must be set as in the codec for the
            // output to match exactly.
            speex_decoder_ctl(m_speexDec, SPEEX_SET_ENH, &on);
            break;
        }
        case Kind::AmrNb:
            // The 0 turns discontinuous transmission off, so that each frame is coded as speech.
            m_amrEnc = Encoder_Interface_init(0);
            m_amrDec = Decoder_Interface_init();
            break;
        case Kind::Gsm:
            m_gsmEnc = gsm_create();
            m_gsmDec = gsm_create();
            break;
        case Kind::G729:
            m_g729Enc = initBcg729EncoderChannel(0);
            m_g729Dec = initBcg729DecoderChannel();
            break;
        }
    }
    ~Reference()
    {
        // Encoder and decoder of a library are created together, so the encoder's pointer stands
        // for both.
        if (m_opusEnc != nullptr)
        {
            opus_encoder_destroy(m_opusEnc);
            opus_decoder_destroy(m_opusDec);
        }
        if (m_speexEnc != nullptr)
        {
            speex_encoder_destroy(m_speexEnc);
            speex_decoder_destroy(m_speexDec);
            // The bit buffer is set up by speex_bits_init() for Speex alone, so it is destroyed
            // only in this branch.
            speex_bits_destroy(&m_bits);
        }
        if (m_amrEnc != nullptr)
        {
            Encoder_Interface_exit(m_amrEnc);
            Decoder_Interface_exit(m_amrDec);
        }
        if (m_gsmEnc != nullptr)
        {
            gsm_destroy(m_gsmEnc);
            gsm_destroy(m_gsmDec);
        }
        if (m_g729Enc != nullptr)
        {
            closeBcg729EncoderChannel(m_g729Enc);
            closeBcg729DecoderChannel(m_g729Dec);
        }
    }
    // The handles are raw pointers, and a copy would destroy them a second time.
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;

    // Implementation samples one packet encodes.
    size_t packetSamples() const
    {
        // The rate is divided first, giving samples per millisecond: 8 * 20 is 160 at 8000 Hz, and
        // 16 * 60 is 960 at 16000 Hz.
        return static_cast<size_t>(m_implRate / 1000) * m_row.framing;
    }

    // Encodes exactly packetSamples() mono samples, so the caller must have that many ready. The
    // pointer is not const because speex_encode_int() and gsm_encode() take it that way. Library
    // state carries on from packet to packet, so packets must come in order.
    std::vector<uint8_t> encode(short* pcm)
    {
        std::vector<uint8_t> out(4096);
        size_t bytes = 0;
        switch (m_row.kind)
        {
        case Kind::Opus:
            // A negative result is an Opus error code; it becomes an empty payload instead of a
            // huge size.
            bytes = static_cast<size_t>(
                std::max(0, opus_encode(m_opusEnc, pcm, static_cast<int>(packetSamples()), out.data(), 2048)));
            break;
        case Kind::Speex:
            // Reset once per packet, not per frame: the frames of a packet follow each other bit
            // by bit without padding, and only speex_bits_write() fills up the last byte.
            speex_bits_reset(&m_bits);
            for (size_t i = 0; i < packetSamples() / 160; ++i)
            {
                speex_encode_int(m_speexEnc, pcm + 160 * i, &m_bits);
            }
            bytes = static_cast<size_t>(speex_bits_write(&m_bits, reinterpret_cast<char*>(out.data()), 512));
            break;
        case Kind::AmrNb:
            // The payload starts with the mode-request byte, so the library writes the frame one
            // byte further on. At mode 7 that makes 1 + 32 = 33 bytes.
            out[0] = 0xF0;
            bytes = 1 + static_cast<size_t>(
                            Encoder_Interface_Encode(m_amrEnc, static_cast<Mode>(m_row.mode), pcm, out.data() + 1, 0));
            break;
        case Kind::Gsm:
            // 160 samples become 33 bytes: a 60 ms packet has 480 samples, three frames and 99
            // bytes.
            for (size_t i = 0; i < packetSamples() / 160; ++i)
            {
                gsm_encode(m_gsmEnc, pcm + 160 * i, out.data() + 33 * i);
            }
            bytes = packetSamples() / 160 * 33;
            break;
        case Kind::G729:
            // A frame is 80 samples, or 10 ms. The library reports each frame's length, and the
            // sum is where the next frame goes: two frames of 10 bytes make 20 for 20 ms.
            for (size_t i = 0; i < packetSamples() / 80; ++i)
            {
                uint8_t length = 0;
                bcg729Encoder(m_g729Enc, pcm + 80 * i, out.data() + bytes, &length);
                bytes += length;
            }
            break;
        }
        out.resize(bytes);
        return out;
    }

    // Takes the payload by value, because gsm_decode() wants a pointer to non-const bytes. The
    // result is mono at the implementation rate, cut to the samples that were decoded.
    std::vector<short> decode(std::vector<uint8_t> payload)
    {
        // Scratch room well above one packet; the resize at the end leaves the real length.
        std::vector<short> out(40000);
        size_t samples = 0;
        switch (m_row.kind)
        {
        case Kind::Opus:
            samples = static_cast<size_t>(
                std::max(0, opus_decode(m_opusDec, payload.data(), static_cast<opus_int32>(payload.size()), out.data(),
                                        40000, 0)));
            break;
        case Kind::Speex:
            speex_bits_read_from(&m_bits, reinterpret_cast<const char*>(payload.data()),
                                 static_cast<int>(payload.size()));
            // The number of frames is not known beforehand, so decoding goes on until the library
            // reports the end or an error, or the bits are used up. A frame is counted before the
            // remaining bits are checked, so the last one is kept.
            while (speex_decode_int(m_speexDec, &m_bits, out.data() + samples) == 0)
            {
                samples += 160;
                if (speex_bits_remaining(&m_bits) <= 0)
                {
                    break;
                }
            }
            break;
        case Kind::AmrNb:
            // Skips the mode-request byte; the library expects the frame header first. One call
            // gives one frame of 160 samples.
            Decoder_Interface_Decode(m_amrDec, payload.data() + 1, out.data(), 0);
            samples = 160;
            break;
        case Kind::Gsm:
            // Whole frames only; a rest shorter than 33 bytes is left alone.
            for (size_t i = 0; i + 33 <= payload.size(); i += 33)
            {
                gsm_decode(m_gsmDec, payload.data() + i, out.data() + samples);
                samples += 160;
            }
            break;
        case Kind::G729:
            // Ten bytes give 80 samples. The zeros after the length say that the frame is neither
            // erased nor a silence or comfort-noise frame.
            for (size_t i = 0; i + 10 <= payload.size(); i += 10)
            {
                bcg729Decoder(m_g729Dec, payload.data() + i, 10, 0, 0, 0, out.data() + samples);
                samples += 80;
            }
            break;
        }
        out.resize(samples);
        return out;
    }

private:
    // A copy, so the reference does not depend on the lifetime of the caller's row.
    Row m_row;
    int m_implRate;
    OpusEncoder* m_opusEnc = nullptr;
    OpusDecoder* m_opusDec = nullptr;
    SpeexBits m_bits{};
    void* m_speexEnc = nullptr;
    void* m_speexDec = nullptr;
    void* m_amrEnc = nullptr;
    void* m_amrDec = nullptr;
    gsm m_gsmEnc = nullptr;
    gsm m_gsmDec = nullptr;
    bcg729EncoderChannelContextStruct* m_g729Enc = nullptr;
    bcg729DecoderChannelContextStruct* m_g729Dec = nullptr;
};

ShortConversion shortConversionOf(Kind kind)
{
    switch (kind)
    {
    case Kind::Speex:
    case Kind::Gsm:
    case Kind::AmrNb:
    case Kind::G729:
        return ShortConversion::Queue;
    // Opus runs at the internal rate, see implRateOf(), so its conversion only changes the
    // channels and the sample count comes out exact.
    case Kind::Opus:
        break;
    }
    return ShortConversion::Exact;
}

// The rate the library works at. Opus takes the row's own rate; the other four are fixed at 8000
// Hz and need a rate conversion for 16000 Hz rows.
int implRateOf(const Row& row)
{
    return row.kind == Kind::Opus ? row.rate : 8000;
}

// Correlation of two series, from -1 to 1, whatever their scale. Both must have the same length,
// as y is read with x's indices. Empty or constant series give 0 / 0, a NaN, and the caller's
// greater-than check then fails.
double pearson(const std::vector<double>& x, const std::vector<double>& y)
{
    double mx = 0, my = 0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        mx += x[i] / static_cast<double>(x.size());
        my += y[i] / static_cast<double>(y.size());
    }
    double sxy = 0, sxx = 0, syy = 0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
    }
    return sxy / std::sqrt(sxx * syy);
}

class LibraryCodec : public ::testing::TestWithParam<Row>
{
};

// Our payloads equal the bare library's for the same frames; at another internal format the reference
// converts the input once, in the same packet-sized steps, with a Resampler of its own, so a sample
// lost or converted twice shows. Decoding likewise.
TEST_P(LibraryCodec, MatchesTheBareLibrary)
{
    const Row row = GetParam();
    const auto speech = TestSignals::speechLike(row.rate, row.channels, 0.6, 16000.0);
    auto encoder = startedEncoder(row);
    // Samples of one packet over all channels: at 16000 Hz stereo and 20 ms it is 160 * 2 * 2 =
    // 640. Dividing the framing by 10 is exact because the rows use multiples of 10.
    const size_t step = static_cast<size_t>(row.rate / 100) * row.channels * (row.framing / 10);
    bool guardIntact = false;
    // guardIntact starts as false, so the check below passes only if encodeAll() sets it.
    const auto ours = CodecTest::encodeAll(*encoder, speech, step, &guardIntact);
    EXPECT_TRUE(guardIntact);

    const int implRate = implRateOf(row);
    Reference reference(row, implRate);
    const bool converts = row.rate != implRate || row.channels != 1;
    // One converter for the whole signal, because it carries filter history from step to step. A
    // fresh one per step would give other samples at the joins.
    AudioUtils::Resampler down(row.rate, row.channels, implRate, 1);
    std::vector<short> queue;
    std::vector<std::vector<uint8_t>> expected;
    std::vector<short> converted(40000);
    for (size_t at = 0; at + step <= speech.size(); at += step)
    {
        size_t count = step;
        if (converts)
        {
            // The room offered is one packet, and the count that comes back may be smaller while
            // the filter fills.
            count = down.process(speech.data() + at, step, converted.data(), reference.packetSamples());
        }
        else
        {
            std::copy(speech.begin() + static_cast<long>(at), speech.begin() + static_cast<long>(at + step),
                      converted.begin());
        }
        const ShortConversion mode = shortConversionOf(row.kind);
        if (mode == ShortConversion::Queue)
        {
            queue.insert(queue.end(), converted.begin(), converted.begin() + static_cast<long>(count));
            // Whatever is short of a packet waits for the next step. If the first conversion gave
            // 150 samples and the second 160, the first step would make no packet, and the second
            // one packet of 160 with 150 left over.
            while (queue.size() >= reference.packetSamples())
            {
                expected.push_back(reference.encode(queue.data()));
                queue.erase(queue.begin(), queue.begin() + static_cast<long>(reference.packetSamples()));
            }
        }
        else if (count >= reference.packetSamples())
        {
            expected.push_back(reference.encode(converted.data()));
        }
    }
    // Compared first, because the loop below indexes expected with ours' positions.
    ASSERT_EQ(ours.size(), expected.size());
    // Keeps the comparison from passing on next to nothing. 0.6 s hold ten packets of 60 ms, the
    // longest framing here, and 8 leaves room for samples still waiting after a conversion.
    ASSERT_GE(ours.size(), 8u);
    for (size_t i = 0; i < ours.size(); ++i)
    {
        ASSERT_EQ(ours[i].bytes, expected[i]) << "packet " << i;
    }

    auto decoder = startedDecoder(row.kind, row.rate, row.channels);
    AudioUtils::Resampler up(implRate, 1, row.rate, row.channels);
    std::vector<short> area(40000);
    for (size_t i = 0; i < ours.size(); ++i)
    {
        // Both decoders get the same bytes and keep their state over the packets, so a difference
        // in one packet can also show in those that follow.
        const int32_t n = decoder->decode(ours[i].bytes.data(), ours[i].bytes.size(), area.data(), area.size());
        auto bare = reference.decode(ours[i].bytes);
        if (converts)
        {
            std::vector<short> out(40000);
            // process() returns how many samples it wrote, and the resize drops the unused rest,
            // so that the sizes can be compared.
            out.resize(up.process(bare.data(), bare.size(), out.data(), out.size()));
            bare = out;
        }
        // A negative result counts as 0, since the cast to size_t would make it a huge number.
        ASSERT_EQ(static_cast<size_t>(std::max(n, 0)), bare.size()) << "packet " << i;
        ASSERT_TRUE(std::equal(bare.begin(), bare.end(), area.begin())) << "packet " << i;
    }
}

// A speech-like signal survives the trip with its waveform and level, delays aligned.
TEST_P(LibraryCodec, RoundTripKeepsTheSignal)
{
    const Row row = GetParam();
    // The envelope check needs more syllables than the waveform check.
    const double seconds = row.correlation > 0.0 ? 0.6 : 1.0;
    const auto speech = TestSignals::speechLike(row.rate, row.channels, seconds, 12000.0);
    auto encoder = startedEncoder(row);
    // Feeds 20 ms at a time whatever the framing is, 640 samples at 16000 Hz stereo, so the
    // encoder has to collect several calls for a 40 or 60 ms packet.
    const auto packets = CodecTest::encodeAll(*encoder, speech, static_cast<size_t>(row.rate / 50) * row.channels);
    auto decoder = startedDecoder(row.kind, row.rate, row.channels);
    const auto decoded = CodecTest::decodeAll(*decoder, packets);
    const auto in = CodecTest::firstChannel(speech, row.channels);
    const auto out = CodecTest::firstChannel(decoded, row.channels);
    // 100 ms, or 1600 samples at 16000 Hz. The envelope loop starts there, and align() and
    // levelDb() get the same value, to keep the codec's start-up out of the figures.
    const size_t skip = static_cast<size_t>(row.rate / 10);
    const auto aligned = CodecTest::align(in, out, row.rate / 20, skip);
    const double level = CodecTest::levelDb(in, out, aligned.lag, skip);
    if (row.correlation > 0.0)
    {
        EXPECT_GT(aligned.correlation, row.correlation) << "lag " << aligned.lag;
    }
    else
    {
        // No waveform kept: the 20 ms energy envelope follows the input's.
        const size_t block = static_cast<size_t>(row.rate / 50);
        std::vector<double> envIn, envOut;
        for (size_t at = skip; at + block <= in.size(); at += block)
        {
            // The lag moves the position in the output against the input and may be negative,
            // hence the signed arithmetic.
            const long from = static_cast<long>(at) + aligned.lag;
            if (from < 0 || from + static_cast<long>(block) > static_cast<long>(out.size()))
            {
                // A block that falls outside the decoded signal is left out of both series, which
                // keeps them equally long for pearson().
                continue;
            }
            envIn.push_back(TestSignals::rms(in.data() + at, block));
            envOut.push_back(TestSignals::rms(out.data() + from, block));
        }
        const double envelope = pearson(envIn, envOut);
        // The row's value is negative here, so the minus restores the floor: -0.85 becomes 0.85.
        EXPECT_GT(envelope, -row.correlation);
    }
    // The level is held from both sides, since correlation ignores scale: output at a tenth of the
    // volume would still correlate perfectly.
    EXPECT_GT(level, row.minDb);
    EXPECT_LT(level, row.maxDb);
}

// Builds the parameter list for two input formats. 8000 Hz mono is what the 8000 Hz codecs work
// in, so nothing is converted; 16000 Hz stereo makes them change rate and channels, and Opus the
// channels only. That gives 12 rows per format and two more for Opus.
std::vector<Row> rows()
{
    std::vector<Row> out;
    for (auto [rate, channels, suffix] :
         {std::tuple<int, int, const char*>{8000, 1, "8k"}, std::tuple<int, int, const char*>{16000, 2, "16kStereo"}})
    {
        const std::string s = suffix;
        // Floors sit under a first measurement with this signal (harmonics of 120-160 Hz, which the CELP
        // codecs' input high-pass filters reshape; their waveform correlation stays near 0.8).
        if (rate == 8000)
        {
            // Opus works at the internal rate; 16000 Hz mono is its plain case.
            out.push_back({"Opus6000_20_16kMono", Kind::Opus, 6000, 20, 16000, 1, 0.85, -3, 3});
            // Added in the 8000 Hz pass only: these rows do not depend on the loop's format, and a
            // second pass would repeat their names, which GoogleTest does not accept.
            out.push_back({"Opus16000_40_16kMono", Kind::Opus, 16000, 40, 16000, 1, 0.95, -3, 3});
        }
        out.push_back({"Opus6000_20_" + s, Kind::Opus, 6000, 20, rate, channels, 0.85, -3, 3});
        out.push_back({"Opus24000_60_" + s, Kind::Opus, 24000, 60, rate, channels, 0.95, -3, 3});
        // 2150 bit/s keeps no waveform: its 20 ms energy envelope is checked instead.
        out.push_back({"Speex2150_20_" + s, Kind::Speex, 2150, 20, rate, channels, -0.85, -3, 3});
        out.push_back({"Speex3950_20_" + s, Kind::Speex, 3950, 20, rate, channels, 0.70, -3, 3});
        out.push_back({"Speex8000_20_" + s, Kind::Speex, 8000, 20, rate, channels, 0.72, -3, 3});
        out.push_back({"Speex24600_40_" + s, Kind::Speex, 24600, 40, rate, channels, 0.74, -3, 3});
        // Mode 0 is the lowest AMR-NB rate and 7 the highest. Their upper level limit is 7 dB
        // instead of 3.
        out.push_back({"AmrNb4750_" + s, Kind::AmrNb, 0, 20, rate, channels, 0.73, -3, 7});
        out.push_back({"AmrNb12200_" + s, Kind::AmrNb, 7, 20, rate, channels, 0.74, -3, 7});
        out.push_back({"Gsm_20_" + s, Kind::Gsm, 0, 20, rate, channels, 0.95, -3, 3});
        out.push_back({"Gsm_60_" + s, Kind::Gsm, 0, 60, rate, channels, 0.95, -3, 3});
        out.push_back({"G729_20_" + s, Kind::G729, 0, 20, rate, channels, 0.74, -3, 3});
        out.push_back({"G729_30_" + s, Kind::G729, 0, 30, rate, channels, 0.74, -3, 3});
    }
    return out;
}

// The row's name becomes part of the test's name, so it may hold only letters, digits and
// underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(Codecs, LibraryCodec, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// A row for tests that only need an encoder. The name stays empty and the limits 0, as
// makeEncoder() and startedEncoder() do not read them.
Row plain(Kind kind, int mode, uint16_t framing, int rate = 8000, int channels = 1)
{
    return Row{"", kind, mode, framing, rate, channels, 0, 0, 0};
}

TEST(LibraryCodecSizes, PayloadSizesPerModeAndFraming)
{
    const auto speech = TestSignals::speechLike(8000, 1, 0.5, 12000.0);
    const int speexRates[] = {2150, 3950, 5950, 8000, 11000, 15000, 18200, 24600};
    // The bits of 20 ms rounded up to whole bytes: 2150 bit/s give 43 bits and so 6 bytes, 8000
    // give 160 bits and 20 bytes, 24600 give 492 bits and 62 bytes.
    const size_t speexBytes[] = {6, 10, 15, 20, 28, 38, 46, 62};
    for (int i = 0; i < 8; ++i)
    {
        auto encoder = startedEncoder(plain(Kind::Speex, speexRates[i], 20));
        for (const auto& packet : CodecTest::encodeAll(*encoder, speech, 160))
        {
            ASSERT_EQ(packet.bytes.size(), speexBytes[i]) << speexRates[i];
            ASSERT_EQ(packet.samples, 160u);
        }
    }
    // Mode-request byte, frame header and the speech bits in whole bytes: mode 0 has 95 bits, so
    // 12 + 2 = 14; mode 7 has 244 bits, so 31 + 2 = 33.
    const size_t amrBytes[] = {14, 15, 17, 19, 21, 22, 28, 33};
    for (int mode = 0; mode < 8; ++mode)
    {
        auto encoder = startedEncoder(plain(Kind::AmrNb, mode, 20));
        const auto packets = CodecTest::encodeAll(*encoder, speech, 160);
        // 0.5 s in 20 ms packets. The input needs no conversion, so no sample is held back and the
        // number is exact.
        ASSERT_EQ(packets.size(), 25u);
        for (const auto& packet : packets)
        {
            ASSERT_EQ(packet.bytes.size(), amrBytes[mode]) << mode;
            ASSERT_EQ(packet.bytes[0], 0xF0);
            // The frame type sits in bits 3 to 6 of the frame header: for mode 7 the byte 0x3C
            // shifted right by 3 gives 7.
            ASSERT_EQ((packet.bytes[1] >> 3) & 0x0F, mode);
            ASSERT_EQ(packet.samples, 160u);
        }
    }
    // At 100 ms, GSM packs five frames into 165 bytes and G.729 ten frames into 100 bytes; both
    // report 800 samples. The input still comes in steps of 160, so the encoders must collect it.
    for (uint16_t framing : {20, 40, 100})
    {
        auto gsm = startedEncoder(plain(Kind::Gsm, 0, framing));
        for (const auto& packet : CodecTest::encodeAll(*gsm, speech, 160))
        {
            ASSERT_EQ(packet.bytes.size(), framing / 20u * 33u);
            ASSERT_EQ(packet.samples, framing / 20u * 160u);
        }
        auto g729 = startedEncoder(plain(Kind::G729, 0, framing));
        for (const auto& packet : CodecTest::encodeAll(*g729, speech, 160))
        {
            ASSERT_EQ(packet.bytes.size(), framing / 10u * 10u);
            ASSERT_EQ(packet.samples, framing / 10u * 80u);
        }
    }
}

TEST(LibraryCodecSizes, OpusPacketsCarryTheFramingAndTheBitRate)
{
    // 2.4 s are a whole number of packets for all four framings, 20 of them at 120 ms, which is
    // enough for a steady average.
    const auto speech = TestSignals::speechLike(16000, 1, 2.4, 12000.0);
    for (int bitRate : {8000, 16000, 32000})
    {
        for (uint16_t framing : {20, 40, 60, 120})
        {
            auto encoder = startedEncoder(plain(Kind::Opus, bitRate, framing, 16000, 1));
            // The RTP clock of Opus is 48000 Hz whatever the input rate, so a millisecond is 48
            // ticks.
            EXPECT_EQ(encoder->getRtpTsMultiplier(), 48);
            const auto packets = CodecTest::encodeAll(*encoder, speech, 320);
            ASSERT_FALSE(packets.empty());
            double total = 0;
            for (const auto& packet : packets)
            {
                // Asks the library how much audio the packet holds, counted at 48000 Hz: 960
                // samples for 20 ms. The encoder's own figure below counts at the internal 16000
                // Hz, 320 for the same packet.
                ASSERT_EQ(opus_packet_get_nb_samples(packet.bytes.data(), static_cast<opus_int32>(packet.bytes.size()),
                                                     48000),
                          framing * 48);
                ASSERT_EQ(packet.samples, framing * 16u);
                total += static_cast<double>(packet.bytes.size());
            }
            // Bits per second times milliseconds, divided by 8 * 1000, gives bytes: 16000 bit/s
            // and 20 ms make 40. Single packets may vary in size, so only the average is held, to
            // 15 percent.
            const double expected = bitRate * framing / 8000.0;
            EXPECT_NEAR(total / static_cast<double>(packets.size()), expected, expected * 0.15)
                << bitRate << " bit/s, " << framing << " ms";
        }
    }
}

TEST(LibraryCodecEdges, OpusFraming)
{
    CapturedLog log;
    OpusCodecEncoder encoder(16000);
    CodecTest::setUpAsFactory(encoder, 16000, 2);
    // Three kinds of unsupported value: too short, none, and one between two supported lengths.
    // All end up at 60 ms.
    for (uint16_t asked : {10, 0, 50})
    {
        log.clear();
        encoder.setFramingMs(asked);
        EXPECT_EQ(encoder.getFramingMs(), 60);
        EXPECT_EQ(encoder.getMsPerBuffer(), 60);
        EXPECT_TRUE(
            log.contains("framing rate of " + std::to_string(asked) + "ms is not supported by Opus - selected 60ms",
                         ILogger::lWarning));
    }
    // A supported value still takes effect after the refused ones.
    encoder.setFramingMs(40);
    EXPECT_EQ(encoder.getFramingMs(), 40);
    ASSERT_TRUE(encoder.start());
    const auto speech = TestSignals::speechLike(16000, 2, 0.2, 8000.0);
    const auto packets = CodecTest::encodeAll(encoder, speech, 640);
    // 0.2 s of stereo at 16000 Hz are 6400 samples in ten steps of 640; two steps make one 40 ms
    // packet, hence five.
    ASSERT_EQ(packets.size(), 5u);
    EXPECT_EQ(
        opus_packet_get_nb_samples(packets[0].bytes.data(), static_cast<opus_int32>(packets[0].bytes.size()), 48000),
        40 * 48);
    // Counts both channels: 40 ms * 16 * 2 is 1280. The packet itself is mono, but the report is
    // in samples of the internal format.
    EXPECT_EQ(packets[0].samples, 1280u);

    OpusCodecEncoder twenty(16000);
    CodecTest::setUpAsFactory(twenty, 16000, 2);
    twenty.setFramingMs(20);
    ASSERT_TRUE(twenty.start());
    const auto small = CodecTest::encodeAll(twenty, speech, 640);
    // Here each step of 640 samples is a packet of its own.
    ASSERT_EQ(small.size(), 10u);
    EXPECT_EQ(small[0].samples, 640u);
}

TEST(LibraryCodecEdges, OpusWithoutBitRateFailsToStart)
{
    CapturedLog log;
    OpusCodecEncoder encoder(0);
    CodecTest::setUpAsFactory(encoder, 16000, 2);
    encoder.setFramingMs(20);
    // The library refuses a bit rate of 0, and start() has to pass that on instead of going on
    // with the library's default.
    EXPECT_FALSE(encoder.start());
    EXPECT_TRUE(log.contains("OPUS_SET_BITRATE failed", ILogger::lError));
    // Without library state nothing is kept or made.
    const auto speech = TestSignals::speechLike(16000, 2, 0.1, 8000.0);
    EXPECT_TRUE(CodecTest::encodeAll(encoder, speech, 640).empty());
    EXPECT_EQ(encoder.getCachedSampleCount(), 0u);
    // Called twice after a start that failed, so stop() has to cope with library state that is not
    // there.
    encoder.stop();
    encoder.stop();
}

TEST(LibraryCodecEdges, FramingRules)
{
    const auto speech = TestSignals::speechLike(16000, 2, 0.5, 8000.0);
    struct Case
    {
        Kind kind;
        uint16_t asked;
        uint16_t framing;
        // Samples per packet as the encoder reports them, at 8000 Hz mono although the input is
        // 16000 Hz stereo: 40 ms give 320.
        size_t reported;
        size_t bytes; // 0: not checked
    };
    const Case cases[] = {
        {Kind::Speex, 50, 20, 160, 0}, {Kind::Speex, 40, 40, 320, 0}, {Kind::Gsm, 50, 20, 160, 33},
        {Kind::Gsm, 40, 40, 320, 66},  {Kind::AmrNb, 60, 20, 160, 0}, {Kind::AmrNb, 0, 20, 160, 0},
        {Kind::G729, 20, 20, 160, 20}, {Kind::G729, 30, 30, 240, 30},
    };
    for (const Case& c : cases)
    {
        // The 7 is the AMR-NB mode; GSM and G.729 ignore it. The framing of 20 is not used by
        // makeEncoder(), as the value under test is set two lines further on.
        auto encoder = makeEncoder(plain(c.kind, c.kind == Kind::Speex ? 8000 : 7, 20));
        CodecTest::setUpAsFactory(*encoder, 16000, 2);
        encoder->setFramingMs(c.asked);
        // The table shows the rule: Speex and GSM need a multiple of their 20 ms frame and fall
        // back to 20 for 50, AMR-NB stays at 20 whatever is asked, and G.729 takes 30 because its
        // frame is 10 ms.
        EXPECT_EQ(encoder->getFramingMs(), c.framing);
        EXPECT_DOUBLE_EQ(encoder->getSmoothingTxMs(), c.framing);
        ASSERT_TRUE(encoder->start());
        const auto packets = CodecTest::encodeAll(*encoder, speech, 640);
        ASSERT_FALSE(packets.empty());
        for (const auto& packet : packets)
        {
            EXPECT_EQ(packet.samples, c.reported);
            if (c.bytes != 0)
            {
                EXPECT_EQ(packet.bytes.size(), c.bytes);
            }
        }
    }
}

// Framing 0 makes no packet, and packets larger than the codec may write are refused: nothing is kept
// (so the cache cannot grow while capture runs) and the refusal is logged once.
TEST(LibraryCodecEdges, RefusedFramingsKeepNothing)
{
    struct Case
    {
        Kind kind;
        int mode;
        uint16_t framing;
    };
    // The large ones exceed a payload's room: 40000 ms of GSM are 2000 frames and 66000 bytes,
    // 65500 ms of G.729 are 65500 bytes, and 180 ms of Speex at 24600 bit/s are nine frames of 492
    // bits, 554 bytes.
    const Case cases[] = {{Kind::Speex, 8000, 0},    {Kind::Gsm, 0, 0},      {Kind::G729, 0, 0},
                          {Kind::Gsm, 0, 40000},     {Kind::G729, 0, 65500}, {Kind::Speex, 24600, 180},
                          {Kind::Speex, 24600, 1000}};
    const auto speech = TestSignals::speechLike(16000, 2, 0.3, 8000.0);
    for (const Case& c : cases)
    {
        // New for each case, so that the count of log lines starts at zero.
        CapturedLog log;
        auto encoder = makeEncoder(plain(c.kind, c.mode, 20));
        CodecTest::setUpAsFactory(*encoder, 16000, 2);
        encoder->setFramingMs(c.framing);
        // The start still succeeds with such a framing; the refusal comes only with the input.
        ASSERT_TRUE(encoder->start());
        // Several rounds of many calls each, so a cache that grew or a line logged per call would
        // show.
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_TRUE(CodecTest::encodeAll(*encoder, speech, 640).empty());
            EXPECT_EQ(encoder->getCachedSampleCount(), 0u);
        }
        EXPECT_EQ(log.count("input discarded", ILogger::lError), 1u) << static_cast<int>(c.kind) << " " << c.framing;
    }
    // The largest that fit are made.
    auto speex = makeEncoder(plain(Kind::Speex, 24600, 20));
    CodecTest::setUpAsFactory(*speex, 8000, 1);
    speex->setFramingMs(160);
    ASSERT_TRUE(speex->start());
    const auto mono = TestSignals::speechLike(8000, 1, 0.5, 8000.0);
    const auto packets = CodecTest::encodeAll(*speex, mono, 160);
    ASSERT_FALSE(packets.empty());
    // 160 ms are eight frames of 492 bits, 3936 bits in all, which fill exactly 492 bytes.
    EXPECT_EQ(packets[0].bytes.size(), 492u);
}

TEST(LibraryCodecEdges, DecoderPayloadRules)
{
    short area[2000];
    auto gsm = startedDecoder(Kind::Gsm, 8000, 1);
    GsmEncoder gsmEncoder;
    CodecTest::setUpAsFactory(gsmEncoder, 8000, 1);
    gsmEncoder.setFramingMs(40);
    ASSERT_TRUE(gsmEncoder.start());
    const auto speech = TestSignals::speechLike(8000, 1, 0.1, 8000.0);
    auto packets = CodecTest::encodeAll(gsmEncoder, speech, 320);
    ASSERT_FALSE(packets.empty());
    std::vector<uint8_t> seventy = packets[0].bytes;
    // A 40 ms packet is two frames, 66 bytes; the four bytes added are too few for a third and
    // must be ignored, leaving 320 samples.
    seventy.resize(70, 0xEE);
    EXPECT_EQ(gsm->decode(seventy.data(), seventy.size(), area, 2000), 320);
    // One byte short of a frame, so nothing is decoded.
    EXPECT_EQ(gsm->decode(seventy.data(), 32, area, 2000), 0);
    // A bad magic nibble in frame 2: frame 1 is kept, status 1.
    seventy[33] = static_cast<uint8_t>((seventy[33] & 0x0F) | 0x30);
    EXPECT_EQ(gsm->decode(seventy.data(), seventy.size(), area, 2000), 160);
    EXPECT_EQ(gsm->getDecodeStatus(), 1u);
    GsmDecoder unstarted;
    // A decoder that was not started has no library state and must answer with no samples and
    // status 1.
    EXPECT_EQ(unstarted.decode(seventy.data(), 66, area, 2000), 0);
    EXPECT_EQ(unstarted.getDecodeStatus(), 1u);

    auto g729 = startedDecoder(Kind::G729, 8000, 1);
    std::vector<uint8_t> g729Payload(25, 0x11);
    EXPECT_EQ(g729->decode(g729Payload.data(), 9, area, 2000), 0);
    // Two frames of ten bytes make 160 samples and the last five bytes are dropped; the 9 bytes
    // above are less than one frame.
    EXPECT_EQ(g729->decode(g729Payload.data(), 25, area, 2000), 160);

    AmrNbEncoder amrEncoder(false, AmrNbEncoder::r12200);
    CodecTest::setUpAsFactory(amrEncoder, 8000, 1);
    ASSERT_TRUE(amrEncoder.start());
    const auto amrPackets = CodecTest::encodeAll(amrEncoder, speech, 160);
    ASSERT_GE(amrPackets.size(), 2u);
    // Two decoders, because each carries state from frame to frame. One gets the packets with the
    // mode-request byte and the other without it, and equal output shows that both layouts are
    // recognised.
    auto withHeader = startedDecoder(Kind::AmrNb, 8000, 1);
    auto withoutHeader = startedDecoder(Kind::AmrNb, 8000, 1);
    short other[160];
    for (const auto& packet : amrPackets)
    {
        ASSERT_EQ(withHeader->decode(packet.bytes.data(), packet.bytes.size(), area, 160), 160);
        ASSERT_EQ(withoutHeader->decode(packet.bytes.data() + 1, packet.bytes.size() - 1, other, 160), 160);
        ASSERT_TRUE(std::equal(area, area + 160, other));
    }
}

// Bad payloads write nothing past the caller's area: the guard samples behind it stay untouched.
TEST(LibraryCodecEdges, BadPayloadsStayWithinTheArea)
{
    constexpr short kGuard = 0x5B5B;
    // A fixed seed, so that a failure comes back with the same bytes on the next run.
    std::mt19937 random(1234);
    for (Kind kind : {Kind::Opus, Kind::Speex, Kind::AmrNb, Kind::Gsm, Kind::G729})
    {
        for (auto [rate, channels] : {std::pair<int, int>{8000, 1}, std::pair<int, int>{16000, 2}})
        {
            if (kind == Kind::Opus && rate == 8000)
            {
                // Opus gets 16000 Hz in place of 8000, so it runs in mono and in stereo at that
                // rate. rate is a copy, so the list itself does not change.
                rate = 16000;
            }
            auto decoder = startedDecoder(kind, rate, channels);
            std::vector<std::vector<uint8_t>> payloads;
            // An empty payload, passed below as a null pointer with length 0.
            payloads.emplace_back();
            for (size_t length : {size_t{1}, size_t{4096}, size_t{31744}})
            {
                std::vector<uint8_t> bytes(length);
                for (auto& b : bytes)
                {
                    b = static_cast<uint8_t>(random());
                }
                payloads.push_back(bytes);
            }
            payloads.push_back(std::vector<uint8_t>(100, 0));
            for (const auto& payload : payloads)
            {
                // No room at all, less than one 20 ms frame (160 samples at 8000 Hz), and more
                // than enough.
                for (size_t capacity : {size_t{0}, size_t{100}, size_t{40000}})
                {
                    // The 64 samples behind the capacity are the guard; the decoder is told only
                    // about the capacity.
                    std::vector<short> area(capacity + 64, kGuard);
                    const int32_t n = decoder->decode(payload.empty() ? nullptr : payload.data(), payload.size(),
                                                      area.data(), capacity);
                    EXPECT_LE(n, static_cast<int32_t>(capacity));
                    EXPECT_LE(decoder->getDecodeStatus(), 2u);
                    for (size_t i = capacity; i < area.size(); ++i)
                    {
                        ASSERT_EQ(area[i], kGuard)
                            << static_cast<int>(kind) << " length " << payload.size() << " capacity " << capacity;
                    }
                    if (payload.empty() || capacity == 0)
                    {
                        EXPECT_EQ(n, 0);
                    }
                }
            }
        }
    }
}

// Everything written to the process's stderr while it lives (the codec libraries write there directly).
class StderrCapture
{
public:
    StderrCapture()
    {
        // Flushed first, so that text buffered before the capture goes to the real stderr and not
        // into the file.
        std::fflush(stderr);
        m_file = std::tmpfile();
        // Keeps the real stderr under another descriptor. The redirection works on the descriptor
        // itself, so it also catches C libraries that write with fprintf().
        m_saved = ::dup(STDERR_FILENO);
        if (m_file != nullptr && m_saved >= 0)
        {
            ::dup2(::fileno(m_file), STDERR_FILENO);
        }
    }
    ~StderrCapture()
    {
        restore();
        if (m_file != nullptr)
        {
            std::fclose(m_file);
        }
    }
    std::string text()
    {
        // Ends the capture: what is written to stderr after this call is no longer collected.
        restore();
        std::string out;
        if (m_file != nullptr)
        {
            // The redirected writes moved the shared file position to the end, so reading has to
            // start over from the front.
            std::rewind(m_file);
            char chunk[512];
            size_t n = 0;
            while ((n = std::fread(chunk, 1, sizeof(chunk), m_file)) > 0)
            {
                out.append(chunk, n);
            }
        }
        return out;
    }

private:
    void restore()
    {
        if (m_saved >= 0)
        {
            // Flushed while stderr still points to the file; otherwise the buffered rest would
            // come out on the real stderr and be missing from the text.
            std::fflush(stderr);
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
            // Marks the descriptor as closed, so the destructor can call this again after text()
            // without closing it twice.
            m_saved = -1;
        }
    }
    FILE* m_file = nullptr;
    int m_saved = -1;
};

// Bits written most significant first, then zero-padded to whole bytes.
std::vector<uint8_t> bitsOf(const std::string& ones)
{
    // Rounded up to whole bytes: 9 characters need (9 + 7) / 8 = 2.
    std::vector<uint8_t> bytes((ones.size() + 7) / 8, 0);
    for (size_t i = 0; i < ones.size(); ++i)
    {
        if (ones[i] == '1')
        {
            // Character 0 sets 0x80 and character 7 sets 0x01, so "1001" becomes 0x90.
            bytes[i / 8] = static_cast<uint8_t>(bytes[i / 8] | (0x80 >> (i % 8)));
        }
    }
    return bytes;
}

// Corrupt input is refused before it reaches a library that would complain on stderr, behind the host's log.
TEST(LibraryCodecEdges, CorruptPayloadsWriteNothingToStderr)
{
    const std::string layer = "1001" + std::string(32, '0'); // a wideband layer of submode 1
    struct Case
    {
        const char* name;
        std::vector<uint8_t> payload;
    };
    // A leading 1 announces a wideband layer with a three-bit submode, and a leading 0 a
    // narrowband frame with a four-bit mode. 1001 and 1010 are 9 and 10, above the last speech
    // mode 8. 1101 is a user message, here with size 0 and five bits to skip, so the check has to
    // step over it to reach the invalid mode behind it.
    std::vector<Case> speex = {
        {"longer than the bit buffer", std::vector<uint8_t>(4096, 0x5A)},
        {"three wideband layers", bitsOf(layer + layer + "1" + std::string(40, '0'))},
        {"a wideband layer of no submode", bitsOf("1111" + std::string(40, '0'))},
        {"a wideband layer of submode 0 (the library reads it again and again)", bitsOf("10000"
                                                                                        "1000" +
                                                                                        std::string(40, '0'))},
        {"an invalid mode", bitsOf("0" + std::string("1001") + std::string(40, '0'))},
        {"a user message then an invalid mode", bitsOf("0"
                                                       "1101"
                                                       "0000"
                                                       "00000"
                                                       "0"
                                                       "1010" +
                                                       std::string(40, '0'))},
    };
    CapturedLog log;
    StderrCapture captured;
    // One decoder for all the cases, so that the good frame at the end also shows that the refused
    // payloads did not upset its state.
    auto decoder = startedDecoder(Kind::Speex, 8000, 1);
    std::vector<short> area(4000);
    for (const Case& c : speex)
    {
        EXPECT_EQ(decoder->decode(c.payload.data(), c.payload.size(), area.data(), area.size()), 0) << c.name;
        EXPECT_EQ(decoder->getDecodeStatus(), 1u) << c.name;
    }
    // A good frame after them still decodes.
    std::vector<short> pcm = TestSignals::speechLike(8000, 1, 0.02, 12000);
    SpeexBits bits;
    speex_bits_init(&bits);
    void* encoder = speex_encoder_init(&speex_nb_mode);
    speex_encode_int(encoder, pcm.data(), &bits);
    std::vector<char> frame(200);
    // speex_bits_write() returns the number of bytes written, and the decoder must get just those.
    frame.resize(static_cast<size_t>(speex_bits_write(&bits, frame.data(), static_cast<int>(frame.size()))));
    speex_encoder_destroy(encoder);
    speex_bits_destroy(&bits);
    EXPECT_EQ(decoder->decode(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), area.data(), area.size()),
              160);

    // Random bytes of every size reach no codec's complaint either.
    std::mt19937 random(99);
    for (Kind kind : {Kind::Opus, Kind::Speex, Kind::AmrNb, Kind::Gsm, Kind::G729})
    {
        // Again one decoder per codec over 120 payloads. The results are not looked at; only the
        // silence on stderr counts.
        auto each = startedDecoder(kind, 16000, 1);
        for (size_t length : {size_t{1}, size_t{7}, size_t{33}, size_t{200}, size_t{4096}, size_t{31744}})
        {
            for (int round = 0; round < 20; ++round)
            {
                std::vector<uint8_t> bytes(length);
                for (auto& b : bytes)
                {
                    b = static_cast<uint8_t>(random());
                }
                each->decode(bytes.data(), bytes.size(), area.data(), area.size());
            }
        }
    }
    EXPECT_EQ(captured.text(), "");
}

TEST(LibraryCodecEdges, AmrNbRefusesShortAndSpeechlessFrames)
{
    // Bytes behind the frame header, indexed by frame type: 0 to 7 are the speech modes, 8 is the
    // silence descriptor. The zeros stand for types without data.
    const int frameBytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 0, 0, 0, 0, 0, 0, 0};
    auto decoder = startedDecoder(Kind::AmrNb, 16000, 2);
    // One 20 ms frame at 16000 Hz stereo is 640 samples; the 16 behind it are a guard.
    short area[640 + 16];
    for (int type = 0; type < 16; ++type)
    {
        std::vector<uint8_t> payload(1 + 1 + 31, 0x55);
        payload[0] = 0xF0;
        // Puts the type into bits 3 to 6 and sets the quality bit 0x04, so the frame is not marked
        // as damaged. Type 7 gives 0x3C.
        payload[1] = static_cast<uint8_t>((type << 3) | 0x04);
        // Types 9 to 14 are refused even though the payload is long enough.
        if (type >= 9 && type <= 14)
        {
            EXPECT_EQ(decoder->decode(payload.data(), payload.size(), area, 640), 0) << type;
            EXPECT_EQ(decoder->getDecodeStatus(), 1u) << type;
            continue;
        }
        // Type 15 carries no data, so there is no byte to cut off and only the full-length check
        // below applies to it.
        if (frameBytes[type] > 0)
        {
            std::fill(area, area + 656, kGuardSample);
            // One byte less than the frame needs: type 0 takes 2 + 12 = 14 bytes and gets 13. The
            // area must stay untouched, the guard included.
            EXPECT_EQ(decoder->decode(payload.data(), 2 + static_cast<size_t>(frameBytes[type]) - 1, area, 640), 0)
                << type;
            EXPECT_EQ(decoder->getDecodeStatus(), 1u) << type;
            EXPECT_TRUE(std::all_of(area, area + 656, [](short v) { return v == kGuardSample; })) << type;
        }
        decoder->decode(payload.data(), 2 + static_cast<size_t>(frameBytes[type]), area, 640);
        // With the last byte there the frame is accepted. The bits are a made-up pattern, so only
        // the status is checked and not the sound.
        EXPECT_NE(decoder->getDecodeStatus(), 1u) << type;
    }
    // Only the mode-request byte.
    const uint8_t header = 0xF0;
    EXPECT_EQ(decoder->decode(&header, 1, area, 640), 0);
    EXPECT_EQ(decoder->getDecodeStatus(), 1u);
}

// Our GSM payloads as a .gsm file decode with untoast exactly as with our decoder; AMR-NB payloads as
// an .amr file likewise with sox.
TEST(LibraryCodecInterop, OutsideDecodersAgree)
{
    const auto speech = TestSignals::speechLike(8000, 1, 1.0, 12000.0);
    // The comparison is made only where the tool is installed.
    if (CodecTest::haveTool("untoast"))
    {
        auto encoder = startedEncoder(plain(Kind::Gsm, 0, 20));
        const auto packets = CodecTest::encodeAll(*encoder, speech, 160);
        std::vector<uint8_t> file;
        for (const auto& packet : packets)
        {
            // Such a file has no header, just one 33-byte frame after the other, so the payloads
            // can be joined as they are.
            file.insert(file.end(), packet.bytes.begin(), packet.bytes.end());
        }
        auto decoder = startedDecoder(Kind::Gsm, 8000, 1);
        const auto ours = CodecTest::decodeAll(*decoder, packets);
        CodecTest::TempFile gsmFile(".gsm");
        CodecTest::writeFile(gsmFile.path(), file.data(), file.size());
        // -l: 16-bit linear output, -c: to standard output.
        CodecTest::TempFile out(".raw");
        const std::string command = "untoast -l -c " + gsmFile.path() + " > " + out.path() + " 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        // Sample for sample: both sides decode the same frames from a fresh state, so no tolerance
        // is needed.
        EXPECT_EQ(CodecTest::readSamples(out.path()), ours);
    }
    // sox can be built without AMR-NB, so having the program is not enough; grep gives 0 only if
    // the format's help lists it.
    if (CodecTest::haveTool("sox") && std::system("sox --help-format amr-nb 2>/dev/null | grep -q 'Reads'") == 0)
    {
        auto encoder = startedEncoder(plain(Kind::AmrNb, 7, 20));
        const auto packets = CodecTest::encodeAll(*encoder, speech, 160);
        std::string header = "#!AMR\n";
        std::vector<uint8_t> file(header.begin(), header.end());
        for (const auto& packet : packets)
        {
            // The file format has the frame header and data but no mode-request byte, so each
            // packet goes in from its second byte on.
            file.insert(file.end(), packet.bytes.begin() + 1, packet.bytes.end());
        }
        auto decoder = startedDecoder(Kind::AmrNb, 8000, 1);
        const auto ours = CodecTest::decodeAll(*decoder, packets);
        CodecTest::TempFile amrFile(".amr");
        CodecTest::writeFile(amrFile.path(), file.data(), file.size());
        CodecTest::TempFile out(".raw");
        // Raw 16-bit signed little-endian output without a header, so the file holds nothing but
        // samples.
        const std::string command =
            "sox -t amr-nb " + amrFile.path() + " -t raw -e signed-integer -b 16 -L " + out.path() + " 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        EXPECT_EQ(CodecTest::readSamples(out.path()), ours);
    }
    else
    {
        // Comes after the untoast part, so a missing sox does not keep that comparison from
        // running.
        GTEST_SKIP() << "sox without AMR-NB";
    }
}

} // namespace
