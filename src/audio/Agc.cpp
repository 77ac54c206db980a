/*
 * Collects PCM into frames of 80 or 160 samples per channel, runs each frame through a WebRTC AGC
 * instance and queues the result until it is extracted. Stereo input is split into two collecting
 * buffers, one per instance, and joined again on output. Samples short of a whole frame wait for
 * the next feed. A null m_left marks the object as not initialised, and feed then copies its input
 * straight to the queue. The scratch buffer is shared by the steps of one feed and carries nothing
 * over to the next.
 */
#include "audio/Agc.h"

#include "audio/WebRtcAgc.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace AudioUtils {
namespace {
// Must be asked before a setting is cast to the library's 16-bit fields, since the cast would
// wrap: 40000 would arrive as -25536.
bool fitsInt16(int value)
{
    return value >= std::numeric_limits<int16_t>::min() && value <= std::numeric_limits<int16_t>::max();
}

// Hands the caller an instance it owns, ready for use, or nullptr with nothing left allocated.
void* createInstance(int rate, int mode, int minLevel, int maxLevel, const WebRtcAgcConfig& config)
{
    void* instance = WebRtcAgc_Create();
    if (instance == nullptr)
    {
        return nullptr;
    }
    // The order matters: the library accepts a configuration only for an initialised instance, and
    // the || skips set_config when Init has failed.
    if (WebRtcAgc_Init(instance, minLevel, maxLevel, static_cast<int16_t>(mode), static_cast<uint32_t>(rate)) != 0 ||
        WebRtcAgc_set_config(instance, config) != 0)
    {
        WebRtcAgc_Free(instance);
        return nullptr;
    }
    return instance;
}

// Only the capacity counts here, because callers write through data() and ignore the buffer's
// length. Growing may move the storage, so take data() after this call.
void ensureCapacity(SmartBuffer<short>& buffer, size_t count)
{
    if (buffer.capacity() < count)
    {
        buffer.append(nullptr, count);
    }
}
} // namespace

Agc::~Agc()
{
    release();
}

// Clearing the pointers makes a repeated call harmless and puts feed back into its pass-through
// state.
void Agc::release()
{
    if (m_left != nullptr)
    {
        WebRtcAgc_Free(m_left);
        m_left = nullptr;
    }
    if (m_right != nullptr)
    {
        WebRtcAgc_Free(m_right);
        m_right = nullptr;
    }
}

bool Agc::initialize(int rate, int channels, AgcMode_t mode, int minLevel, int maxLevel, int compressionGainDb,
                     bool enableLimiter, int targetLevelDb)
{
    // Going first, this leaves m_left null on every early return below, so a refused setup cannot
    // go on with the old instances.
    release();
    m_channels = channels;
    m_frameSize = rate == 8000 ? 80 : 160;
    // Partial frames collected in the old format must not be joined to samples of the new one.
    // m_output is left alone.
    m_leftInput.setLength(0);
    m_rightInput.setLength(0);
    // The library takes any rate here and then fails every frame: refuse up front so that the owner runs
    // without gain control instead of losing its audio.
    if ((rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) || (channels != 1 && channels != 2))
    {
        return false;
    }
    if (!fitsInt16(compressionGainDb) || !fitsInt16(targetLevelDb))
    {
        return false;
    }
    WebRtcAgcConfig config{};
    config.targetLevelDbfs = static_cast<int16_t>(targetLevelDb);
    config.compressionGaindB = static_cast<int16_t>(compressionGainDb);
    config.limiterEnable = enableLimiter ? 1 : 0;
    m_left = createInstance(rate, mode, minLevel, maxLevel, config);
    if (m_left == nullptr)
    {
        return false;
    }
    if (channels == 2)
    {
        m_right = createInstance(rate, mode, minLevel, maxLevel, config);
        if (m_right == nullptr)
        {
            // The left instance goes too: feed tests only m_left, so stereo must never be left
            // with one instance.
            release();
            return false;
        }
    }
    return true;
}

void Agc::feed(const short* pcm, size_t count)
{
    if (pcm == nullptr || count == 0)
    {
        return;
    }
    if (m_left == nullptr)
    {
        // Not initialised: nothing to process with, so the samples pass as they are.
        m_output.append(pcm, count);
        return;
    }
    const bool stereo = m_channels == 2;
    if (!stereo)
    {
        m_leftInput.append(pcm, count);
    }
    else
    {
        // Split through the scratch area: left samples in its first half, right in its second.
        const size_t half = count / 2;
        // Six samples L0 R0 L1 R1 L2 R2 give half = 3 and a split of L0 L1 L2 R0 R1 R2.
        ensureCapacity(m_scratch, 2 * half);
        short* const split = m_scratch.data();
        for (size_t i = 0; i < half; ++i)
        {
            split[i] = pcm[2 * i];
            split[half + i] = pcm[2 * i + 1];
        }
        m_leftInput.append(split, half);
        m_rightInput.append(split + half, half);
    }

    const size_t frame = m_frameSize;
    // With 50 samples waiting and 400 fed in mono at 16000 Hz, 450 / 160 gives 2 frames and 130
    // samples stay. In stereo both inputs grow and shrink by equal amounts, so the left length
    // speaks for both.
    const size_t frames = m_leftInput.length() / frame;
    if (frames == 0)
    {
        return;
    }
    // Scratch: processed left, processed right, interleaved pair.
    ensureCapacity(m_scratch, 4 * frame);
    // The split samples have already been copied to the inputs, so the area can be overwritten.
    // For 160-sample frames the parts start at 0, 160 and 320, and the last takes 320.
    short* const outLeft = m_scratch.data();
    short* const outRight = outLeft + frame;
    short* const joined = outRight + frame;
    bool failed = false;
    for (size_t k = 0; k < frames; ++k)
    {
        const short* const inLeft = m_leftInput.data() + k * frame;
        const short* const inRight = stereo ? m_rightInput.data() + k * frame : nullptr;
        if (!failed)
        {
            int32_t micLevel = 0;
            uint8_t saturation = 0;
            // The library expects arrays of pointers, one per frequency band. With a single band,
            // &inLeft and leftOut serve as arrays of one.
            int16_t* const leftOut[1] = {outLeft};
            failed = WebRtcAgc_Process(m_left, &inLeft, 1, frame, leftOut, 0, &micLevel, 0, &saturation) != 0;
            if (!failed && stereo)
            {
                int16_t* const rightOut[1] = {outRight};
                // A failure here also discards the left result, so a stereo frame goes out with
                // both channels processed or both as they came.
                failed = WebRtcAgc_Process(m_right, &inRight, 1, frame, rightOut, 0, &micLevel, 0, &saturation) != 0;
            }
        }
        // From a failed frame on, the rest of this call goes out unprocessed.
        const short* const left = failed ? inLeft : outLeft;
        if (!stereo)
        {
            m_output.append(left, frame);
            continue;
        }
        const short* const right = failed ? inRight : outRight;
        for (size_t i = 0; i < frame; ++i)
        {
            joined[2 * i] = left[i];
            joined[2 * i + 1] = right[i];
        }
        m_output.append(joined, 2 * frame);
    }
    // Dropped only after the loop, because inLeft and inRight are offsets from the unchanged front
    // of the inputs.
    dropFront(m_leftInput, frames * frame);
    if (stereo)
    {
        dropFront(m_rightInput, frames * frame);
    }
}

size_t Agc::extract(short* out, size_t count)
{
    if (out == nullptr)
    {
        return 0;
    }
    const size_t n = std::min(count, m_output.length());
    if (n == 0)
    {
        return 0;
    }
    std::memcpy(out, m_output.data(), n * sizeof(short));
    dropFront(m_output, n);
    return n;
}

// Dropping 160 of 450 moves 290 samples down by 160; the ranges overlap, hence memmove. A count at
// or above the length empties the buffer instead of wrapping the unsigned subtraction.
void Agc::dropFront(SmartBuffer<short>& buffer, size_t count)
{
    const size_t length = buffer.length();
    const size_t keep = count < length ? length - count : 0;
    if (keep > 0)
    {
        std::memmove(buffer.data(), buffer.data() + (length - keep), keep * sizeof(short));
    }
    buffer.setLength(keep);
}
} // namespace AudioUtils
