// Each codec per 20 ms frame, encode (feed and extract) plus decode through our classes, beside the bare
// library calls on the same frames in the same run. Arg 0: the codec's own format (8000 Hz mono; Opus
// 16000 Hz mono); arg 1: internal format 16000 Hz stereo, where the bare side adds src_process both
// ways. G.711's bare side is a plain table loop. Heap allocations per frame once warm are counted
// through a replaced operator new.
#include "CountingAllocator.h"
#include "audio/codecs/AmrNb.h"
#include "audio/codecs/G711.h"
#include "audio/codecs/G729.h"
#include "audio/codecs/Gsm.h"
#include "audio/codecs/OpusCodec.h"
#include "audio/codecs/SpeexNb.h"
#include "audio/codecs/libg711/g711.h"

#include <benchmark/benchmark.h>
#include <gsm.h>
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
#include <opus/opus.h>
#include <samplerate.h>
#include <speex/speex.h>
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {
// Compares six speech codecs, each behind common encoder and decoder interfaces and as plain
// library calls, one 20 ms frame per iteration. The enum value selects the codec on both sides,
// and both read the same generated signal, so settings in makeEncoder and in Bare have to stay in
// step. BM_Ours configures both wrappers, starts them and pushes frames through feed, extract and
// decode. BM_Bare holds one Bare object whose frame() does the coding and, if asked, the
// resampling around it. Both run 200 untimed frames first.
enum Kind
{
    kG711,
    kOpus,
    kSpeex,
    kAmrNb,
    kGsm,
    kG729
};

// 100 frames of 20 ms are 2 s, in which each tone and the envelope complete whole cycles (140 Hz:
// 280, 4 Hz: 8). Going from frame 99 back to frame 0 therefore causes no jump.
constexpr size_t kFrames = 100;

// The rate the codec itself works at, used for the unconverted input and for the conversion ratios
// in Bare::frame.
int nativeRate(Kind kind)
{
    return kind == kOpus ? 16000 : 8000;
}

// Voice-band tones under a slow envelope.
std::vector<short> makeInput(int rate, int channels)
{
    // rate / 50 is the sample count of 20 ms per channel. 16000 Hz stereo gives 640 shorts a frame
    // and 64000 in all.
    std::vector<short> pcm(static_cast<size_t>(rate / 50 * channels) * kFrames);
    for (size_t i = 0; i < pcm.size() / channels; ++i)
    {
        const double t = static_cast<double>(i) / rate;
        const double v =
            std::sin(2 * M_PI * 140 * t) + 0.5 * std::sin(2 * M_PI * 700 * t) + 0.25 * std::sin(2 * M_PI * 2100 * t);
        for (int c = 0; c < channels; ++c)
        {
            // The peak stays below 3500 (2000 * 1.75 * 1.0), well inside a short. Both channels
            // carry the same sample.
            pcm[i * channels + c] = static_cast<short>(2000.0 * v * (0.6 + 0.4 * std::sin(2 * M_PI * 4 * t)));
        }
    }
    return pcm;
}

std::unique_ptr<IEncoder> makeEncoder(Kind kind)
{
    switch (kind)
    {
    case kG711:
        // Mu-law, like the table loop in Bare::frame; changing one side alone would compare
        // different work.
        return std::make_unique<G711Encoder>(G711Base::tUlaw);
    case kOpus:
        return std::make_unique<OpusCodecEncoder>(16000);
    case kSpeex:
        return std::make_unique<SpeexNbEncoder>(false, false, 8000);
    case kAmrNb:
        // The 12.2 kbit/s mode, matched by MR122 on the bare side.
        return std::make_unique<AmrNbEncoder>(false, AmrNbEncoder::r12200);
    case kGsm:
        return std::make_unique<GsmEncoder>();
    case kG729:
        return std::make_unique<G729Encoder>();
    }
    // Reached only for a value outside the enum, since each enumerator returns above.
    return nullptr;
}

std::unique_ptr<IDecoder> makeDecoder(Kind kind)
{
    switch (kind)
    {
    case kG711:
        return std::make_unique<G711Decoder>(G711Base::tUlaw);
    case kOpus:
        return std::make_unique<OpusCodecDecoder>();
    case kSpeex:
        return std::make_unique<SpeexNbDecoder>();
    case kAmrNb:
        return std::make_unique<AmrNbDecoder>();
    case kGsm:
        return std::make_unique<GsmDecoder>();
    case kG729:
        return std::make_unique<G729Decoder>();
    }
    return nullptr;
}

void buildTables()
{
    static const bool built = [] {
        pcm16_alaw_tableinit();
        pcm16_ulaw_tableinit();
        alaw_pcm16_tableinit();
        ulaw_pcm16_tableinit();
        return true;
    }();
    (void)built;
}

void BM_Ours(benchmark::State& state, Kind kind)
{
    buildTables();
    const bool internal16kStereo = state.range(0) != 0;
    const int rate = internal16kStereo ? 16000 : nativeRate(kind);
    const int channels = internal16kStereo ? 2 : 1;
    auto encoder = makeEncoder(kind);
    auto decoder = makeDecoder(kind);
    // The casts give the braced list one element type, so encoder and decoder get identical
    // settings. This is done before start().
    for (AudioEntity* codec : {static_cast<AudioEntity*>(encoder.get()), static_cast<AudioEntity*>(decoder.get())})
    {
        codec->setSamplingRate(rate);
        codec->setChannels(channels);
        codec->m_internalRate = rate;
        codec->m_internalChannels = channels;
    }
    // Matches the 20 ms that each step feeds.
    encoder->setFramingMs(20);
    encoder->start();
    decoder->start();
    const std::vector<short> in = makeInput(rate, channels);
    const size_t frame = static_cast<size_t>(rate / 50 * channels);
    std::vector<uint8_t> out(IEncoder::kMaxEncodedBytes);
    std::vector<short> pcm(40000);
    auto step = [&](size_t index) {
        // The index wraps over the 100 prepared frames: at 640 shorts a frame, index 101 reads
        // from offset 640.
        encoder->feed(in.data() + (index % kFrames) * frame, frame, AudioUtils::Vad::VadResult_t{});
        size_t samples = 0;
        // Takes packets until 0 bytes come back, so a step copes with none or several.
        while (const size_t bytes = encoder->extract(out.data(), &samples))
        {
            benchmark::DoNotOptimize(decoder->decode(out.data(), bytes, pcm.data(), pcm.size()));
        }
    };
    // 200 steps, or 4 s of audio, let buffers reach their working size before the allocation
    // counter is read.
    for (size_t i = 0; i < 2 * kFrames; ++i)
    {
        step(i);
    }
    const uint64_t before = g_allocations.load();
    // Starting again at 0 continues the signal, as the warm-up ended on frame 99.
    size_t index = 0;
    for (auto _ : state)
    {
        step(index++);
    }
    // One iteration is one frame, so dividing by the iterations gives the figure per frame.
    state.counters["allocs_per_frame"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
    encoder->stop();
    decoder->stop();
}

// The bare library on 20 ms at its own format, with an optional libsamplerate conversion each way.
class Bare
{
public:
    // Creates only the states of the chosen codec. The other handles stay null, which is how the
    // destructor knows what to release.
    explicit Bare(Kind kind, bool convert) : m_kind(kind), m_convert(convert)
    {
        int error = 0;
        switch (kind)
        {
        case kOpus:
            m_opusEnc = opus_encoder_create(16000, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
            // 16000 bit/s over 20 ms is 320 bits, about 40 bytes a frame.
            opus_encoder_ctl(m_opusEnc, OPUS_SET_BITRATE(16000));
            opus_encoder_ctl(m_opusEnc, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_20_MS));
            opus_encoder_ctl(m_opusEnc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
            m_opusDec = opus_decoder_create(16000, 1, &error);
            break;
        case kSpeex: {
            // The bit buffer is initialised for Speex only, and destroyed only together with the
            // Speex states.
            speex_bits_init(&m_bits);
            m_speexEnc = speex_encoder_init(&speex_nb_mode);
            m_speexDec = speex_decoder_init(&speex_nb_mode);
            // speex_encoder_ctl and speex_decoder_ctl take the address of a value, hence the
            // variables. The braces around this case keep later labels from jumping over their
            // initialisation.
            spx_int32_t bitRate = 8000, on = 1;
            speex_encoder_ctl(m_speexEnc, SPEEX_SET_BITRATE, &bitRate);
            speex_decoder_ctl(m_speexDec, SPEEX_SET_ENH, &on);
            break;
        }
        case kAmrNb:
            // The 0 turns discontinuous transmission off, so each frame is coded as speech.
            m_amrEnc = Encoder_Interface_init(0);
            m_amrDec = Decoder_Interface_init();
            break;
        case kGsm:
            // Two states, because a gsm handle carries history from frame to frame and encoding
            // must not disturb decoding.
            m_gsmEnc = gsm_create();
            m_gsmDec = gsm_create();
            break;
        case kG729:
            // The 0 turns voice activity detection off, so each 10 ms frame yields a full 10
            // bytes.
            m_g729Enc = initBcg729EncoderChannel(0);
            m_g729Dec = initBcg729DecoderChannel();
            break;
        case kG711:
            break;
        }
        if (convert)
        {
            // One mono converter per direction. They keep filter history between calls, so they
            // live as long as the object instead of being made for each frame.
            m_down = src_new(SRC_SINC_BEST_QUALITY, 1, &error);
            m_up = src_new(SRC_SINC_BEST_QUALITY, 1, &error);
        }
    }
    // The encoder handle stands for the pair, since the constructor creates both together.
    ~Bare()
    {
        if (m_opusEnc != nullptr)
        {
            opus_encoder_destroy(m_opusEnc);
            opus_decoder_destroy(m_opusDec);
        }
        if (m_speexEnc != nullptr)
        {
            speex_encoder_destroy(m_speexEnc);
            speex_decoder_destroy(m_speexDec);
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
        if (m_down != nullptr)
        {
            src_delete(m_down);
            src_delete(m_up);
        }
    }

    // One 20 ms frame of 16000 Hz stereo (when converting) or of the codec's own format.
    void frame(const short* in, size_t count)
    {
        const int implRate = nativeRate(m_kind);
        // 160 samples at 8000 Hz, 320 for Opus at 16000 Hz.
        const size_t implFrame = static_cast<size_t>(implRate / 50);
        const short* pcm = in;
        if (m_convert)
        {
            // Stereo 16000 Hz to mono at the codec's rate, as the conversion does it.
            const size_t frames = count / 2;
            // Converts count values, both channels; frames is only half of that.
            src_short_to_float_array(in, m_floatIn, static_cast<int>(count));
            for (size_t i = 0; i < frames; ++i)
            {
                // Averaging in place works because the loop ascends: position i is written after
                // the pair at 2i and 2i + 1 has been read, and later pairs lie further up.
                m_floatIn[i] = (m_floatIn[2 * i] + m_floatIn[2 * i + 1]) * 0.5f;
            }
            // Zeroed, so end_of_input stays 0 and the converter treats the frames as one
            // continuous stream.
            SRC_DATA data{};
            data.data_in = m_floatIn;
            data.input_frames = static_cast<long>(frames);
            data.data_out = m_floatOut;
            data.output_frames = static_cast<long>(sizeof(m_floatOut) / sizeof(float));
            // 0.5 for an 8000 Hz codec: 320 frames in, 160 out.
            data.src_ratio = static_cast<double>(implRate) / 16000.0;
            src_process(m_down, &data);
            src_float_to_short_array(m_floatOut, m_implIn, static_cast<int>(data.output_frames_gen));
            // The sinc filter holds samples back at the beginning, so early calls can yield less
            // than a codec frame. Those are skipped, because the codecs below read implFrame
            // samples.
            if (static_cast<size_t>(data.output_frames_gen) < implFrame)
            {
                return;
            }
            pcm = m_implIn;
        }
        size_t decoded = implFrame;
        switch (m_kind)
        {
        case kG711:
            for (size_t i = 0; i < implFrame; ++i)
            {
                // The table is indexed by the sample's 16-bit pattern. Through uint16_t a sample
                // of -1 becomes index 65535; without the cast it would be a negative index.
                m_bytes[i] = linear_to_ulaw[static_cast<uint16_t>(pcm[i])];
            }
            for (size_t i = 0; i < implFrame; ++i)
            {
                m_implOut[i] = ulaw_to_linear[m_bytes[i]];
            }
            break;
        case kOpus: {
            const int bytes = opus_encode(m_opusEnc, pcm, static_cast<int>(implFrame), m_bytes, 2048);
            decoded = static_cast<size_t>(std::max(0, opus_decode(m_opusDec, m_bytes, bytes, m_implOut, 40000, 0)));
            break;
        }
        case kSpeex: {
            // Without the reset this frame's bits would be added to those left from the previous
            // one.
            speex_bits_reset(&m_bits);
            speex_encode_int(m_speexEnc, const_cast<short*>(pcm), &m_bits);
            const int bytes = speex_bits_write(&m_bits, reinterpret_cast<char*>(m_bytes), 512);
            // Loads the packed bytes back into the same bit buffer, replacing its content, so the
            // decoder works from what would be transmitted.
            speex_bits_read_from(&m_bits, reinterpret_cast<char*>(m_bytes), bytes);
            speex_decode_int(m_speexDec, &m_bits, m_implOut);
            break;
        }
        case kAmrNb:
            // One byte is kept in front of the frame; encoder and decoder both work from m_bytes +
            // 1.
            m_bytes[0] = 0xF0;
            Encoder_Interface_Encode(m_amrEnc, MR122, pcm, m_bytes + 1, 0);
            Decoder_Interface_Decode(m_amrDec, m_bytes + 1, m_implOut, 0);
            break;
        case kGsm:
            gsm_encode(m_gsmEnc, const_cast<short*>(pcm), m_bytes);
            gsm_decode(m_gsmDec, m_bytes, m_implOut);
            break;
        case kG729:
            // A G.729 frame is 10 ms: 80 samples to 10 bytes. The 20 ms block is thus two frames,
            // at sample offsets 0 and 80 and byte offsets 0 and 10.
            for (int i = 0; i < 2; ++i)
            {
                uint8_t length = 0;
                bcg729Encoder(m_g729Enc, pcm + 80 * i, m_bytes + 10 * i, &length);
            }
            for (int i = 0; i < 2; ++i)
            {
                // The three zeros mark a received, ordinary speech frame: no erasure, no silence
                // description.
                bcg729Decoder(m_g729Dec, m_bytes + 10 * i, 10, 0, 0, 0, m_implOut + 80 * i);
            }
            break;
        }
        // Keeps the compiler from dropping the decoding whose output is otherwise unread when
        // nothing is converted.
        benchmark::DoNotOptimize(m_implOut);
        if (m_convert)
        {
            src_short_to_float_array(m_implOut, m_floatIn, static_cast<int>(decoded));
            SRC_DATA data{};
            data.data_in = m_floatIn;
            data.input_frames = static_cast<long>(decoded);
            data.data_out = m_floatOut;
            // Half the buffer, because the loop below widens the result to stereo in the same
            // array: at most 4096 frames become 8192 values.
            data.output_frames = static_cast<long>(sizeof(m_floatOut) / sizeof(float) / 2);
            data.src_ratio = 16000.0 / implRate;
            src_process(m_up, &data);
            // Runs from the end downwards so that no value is overwritten before it is read. Going
            // upwards, frame 0 would write position 1 before frame 1 had been read. The signed
            // index also makes an empty result skip the loop.
            for (long i = data.output_frames_gen - 1; i >= 0; --i)
            {
                m_floatOut[2 * i] = m_floatOut[i];
                m_floatOut[2 * i + 1] = m_floatOut[i];
            }
            src_float_to_short_array(m_floatOut, m_pcmOut, static_cast<int>(2 * data.output_frames_gen));
            benchmark::DoNotOptimize(m_pcmOut);
        }
    }

private:
    Kind m_kind;
    bool m_convert;
    OpusEncoder* m_opusEnc = nullptr;
    OpusDecoder* m_opusDec = nullptr;
    // Used for both writing and reading Speex frames, and valid only when the Speex states exist.
    SpeexBits m_bits{};
    void* m_speexEnc = nullptr;
    void* m_speexDec = nullptr;
    void* m_amrEnc = nullptr;
    void* m_amrDec = nullptr;
    gsm m_gsmEnc = nullptr;
    gsm m_gsmDec = nullptr;
    bcg729EncoderChannelContextStruct* m_g729Enc = nullptr;
    bcg729DecoderChannelContextStruct* m_g729Dec = nullptr;
    SRC_STATE* m_down = nullptr;
    SRC_STATE* m_up = nullptr;
    // Fixed work areas inside the object, so frame() itself needs no vectors. The largest input
    // here is 640 shorts, and 320 frames after conversion back.
    float m_floatIn[4096];
    float m_floatOut[8192];
    short m_implIn[4096];
    short m_implOut[4096];
    short m_pcmOut[8192];
    uint8_t m_bytes[4096];
};

// Follows BM_Ours step for step with the same input, so the two rows of a codec can be compared
// directly.
void BM_Bare(benchmark::State& state, Kind kind)
{
    buildTables();
    const bool internal16kStereo = state.range(0) != 0;
    const int rate = internal16kStereo ? 16000 : nativeRate(kind);
    const int channels = internal16kStereo ? 2 : 1;
    // Opus converts only channels at 16000 Hz; its bare side then averages them itself.
    auto bare = std::make_unique<Bare>(kind, internal16kStereo && kind != kOpus);
    const std::vector<short> in = makeInput(rate, channels);
    const size_t frame = static_cast<size_t>(rate / 50 * channels);
    // Used only for Opus with stereo input, where its first half is filled.
    std::vector<short> mono(frame);
    auto step = [&](size_t index) {
        const short* pcm = in.data() + (index % kFrames) * frame;
        if (kind == kOpus && channels == 2)
        {
            for (size_t i = 0; i < frame / 2; ++i)
            {
                // The sum is computed as int, so two large samples cannot overflow before the
                // division: 30000 + 30000 is 60000, halved to 30000.
                mono[i] = static_cast<short>((pcm[2 * i] + pcm[2 * i + 1]) / 2);
            }
            // 320 mono samples, one 20 ms Opus frame. The object was made without conversion, so
            // frame() passes them straight to the encoder.
            bare->frame(mono.data(), frame / 2);
            return;
        }
        bare->frame(pcm, frame);
    };
    // As many untimed steps as in BM_Ours; they also take the converters past the early calls that
    // yield too few samples.
    for (size_t i = 0; i < 2 * kFrames; ++i)
    {
        step(i);
    }
    size_t index = 0;
    for (auto _ : state)
    {
        step(index++);
    }
}

// Registers four runs per codec: wrapper and bare, each with argument 0 and 1. The parameter
// serves as both the name in the report and the Kind passed on. The semicolons are part of the
// macro, so its uses have none.
#define CODEC_BENCH(kind)                                                                                              \
    BENCHMARK_CAPTURE(BM_Ours, kind, kind)->Arg(0)->Arg(1);                                                            \
    BENCHMARK_CAPTURE(BM_Bare, kind, kind)->Arg(0)->Arg(1);

CODEC_BENCH(kG711)
CODEC_BENCH(kOpus)
CODEC_BENCH(kSpeex)
CODEC_BENCH(kAmrNb)
CODEC_BENCH(kGsm)
CODEC_BENCH(kG729)
} // namespace

BENCHMARK_MAIN();
