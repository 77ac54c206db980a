/*
 * Reads a whole sound file into memory and brings it to the rate and channel count asked for. load
 * takes WAVE files and loadRaw headerless ones; ensureFormatMatches then resamples what is held.
 * New samples are built in a local vector and swapped in once complete, so a failed step leaves
 * the earlier samples alone. Lengths are in samples over all channels, and m_sampleCount is the
 * one to go by, since the vector can be longer.
 */
#include "audio/CachedAudioResource.h"

#include "audio/AudioUtils.h"
#include "audio/Resampler.h"
#include "runtime/ILogger.h"
#include "security/RiffUtils.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

const char* const TAG = "CachedAudioResource";

struct FileCloser
{
    // unique_ptr calls this for non-null pointers only, so each early return in loadRaw closes an
    // open file and a failed fopen closes nothing.
    void operator()(FILE* file) const
    {
        std::fclose(file);
    }
};

// A clip this large would take a burst of memory the engine never gives a single file.
bool fileTooLarge(const char* path)
{
    struct stat info
    {
    };
    if (::stat(path, &info) != 0)
    {
        return false; // the reader reports what is wrong with it
    }
    // A file of exactly 64 MiB (67108864 bytes) still passes.
    if (static_cast<uint64_t>(info.st_size) > CachedAudioResource::kMaxClipBytes)
    {
        Log::e(TAG, "file '%s' is larger than %llu bytes - refused", path,
               static_cast<unsigned long long>(CachedAudioResource::kMaxClipBytes));
        return true;
    }
    return false;
}

} // namespace

bool CachedAudioResource::load(const char* path)
{
    if (path == nullptr || fileTooLarge(path))
    {
        return false;
    }
    uint16_t channels = 0;
    uint32_t rate = 0;
    std::vector<short> samples;
    size_t count = 0;
    if (!RiffUtils::readPcm16BitWaveFile(path, &channels, &rate, &samples, &count, nullptr, nullptr, false, nullptr,
                                         nullptr))
    {
        return false;
    }
    m_channels = channels;
    m_samplingRate = static_cast<int32_t>(rate);
    // Makes the vector's length equal to the count the reader reported, so getSampleCount does not
    // promise more than is held.
    samples.resize(count);
    m_samples.swap(samples);
    m_sampleCount = count;
    return true;
}

bool CachedAudioResource::loadRaw(const char* path, int rate, int channels)
{
    m_samplingRate = rate;
    m_channels = channels;
    const char* name = path != nullptr ? path : "";
    std::unique_ptr<FILE, FileCloser> file(std::fopen(name, "rb"));
    if (!file)
    {
        Log::e(TAG, "cannot open file '%s'", name);
        return false;
    }
    if (std::fseek(file.get(), 0, SEEK_END) != 0)
    {
        Log::e(TAG, "fseek(SEEK_END) failed for file '%s'", name);
        return false;
    }
    const long size = std::ftell(file.get());
    // ftell gives -1 on failure and 0 for an empty file; both must end here, before the size is
    // cast to unsigned.
    if (size < 1)
    {
        Log::e(TAG, "ftell() failed or returned 0 for file '%s'", name);
        return false;
    }
    if (static_cast<uint64_t>(size) > kMaxClipBytes)
    {
        Log::e(TAG, "file '%s' is larger than %llu bytes - refused", name,
               static_cast<unsigned long long>(kMaxClipBytes));
        return false;
    }
    // Rounds down: 5 bytes count as 2 samples, and a single byte as none, which is refused below.
    const uint64_t count = static_cast<uint64_t>(size) / 2;
    if (std::fseek(file.get(), 0, SEEK_SET) != 0)
    {
        Log::e(TAG, "fseek(SEEK_SET) failed for file '%s'", name);
        return false;
    }
    if (count == 0)
    {
        Log::e(TAG, "no samples in file '%s'", name);
        return false;
    }
    // Two spare samples, zeroed, so an odd trailing byte lands inside the array.
    std::vector<short> area(static_cast<size_t>(count) + 2, 0);
    if (std::fread(area.data(), 1, static_cast<size_t>(size), file.get()) != static_cast<size_t>(size))
    {
        Log::e(TAG, "cannot read from file '%s'", name);
        return false;
    }
    // The spare entries stay in the vector, so it is two longer than the clip.
    m_samples.swap(area);
    m_sampleCount = count;
    return true;
}

bool CachedAudioResource::ensureFormatMatches(int rate, int channels, const std::atomic<bool>* keepGoing)
{
    if (rate == m_samplingRate && channels == m_channels)
    {
        return true;
    }
    Log::w(TAG, "CachedAudioResource has incurred a performance hit by resampling source audio file");
    if (m_samplingRate < 1 || m_channels < 1 || rate < 1 || channels < 1)
    {
        return false;
    }
    // Samples a second over all channels, also the step of the loop below. For 44100 Hz stereo it
    // is 88200, so 100000 samples last 1133 ms and need room for 18128 samples at 16000 Hz mono.
    const uint64_t heldFrameRate = static_cast<uint64_t>(m_samplingRate) * static_cast<uint64_t>(m_channels);
    const uint64_t durationMs = m_sampleCount * 1000 / heldFrameRate;
    const size_t room = AudioUtils::getBufferSamplesCountFor(rate, channels, static_cast<size_t>(durationMs));
    // Conversion can enlarge a clip: 8000 Hz mono to 48000 Hz stereo takes twelve times the
    // samples. The limit is therefore checked again before the output is allocated.
    if (static_cast<uint64_t>(room) * sizeof(short) > kMaxClipBytes)
    {
        Log::e(TAG, "converted clip of %llu ms would be larger than %llu bytes - refused",
               static_cast<unsigned long long>(durationMs), static_cast<unsigned long long>(kMaxClipBytes));
        return false;
    }
    if (room == 0)
    {
        return false;
    }
    // Whole input frames of the duration, converted a second at a time so the converter's work areas
    // stay the size of one second whatever the clip's length.
    const uint64_t inputCount =
        (heldFrameRate * durationMs / 1000) / static_cast<uint64_t>(m_channels) * static_cast<uint64_t>(m_channels);
    AudioUtils::Resampler converter(m_samplingRate, m_channels, rate, channels);
    std::vector<short> output(room);
    size_t produced = 0;
    const short* const held = m_samples.data();
    // The step is a multiple of the channel count, so no chunk splits a frame. In the example
    // above inputCount is 99930, giving chunks of 88200 and 11730; the 70 samples beyond the last
    // whole millisecond are left out.
    for (uint64_t offset = 0; offset < inputCount && produced < room; offset += heldFrameRate)
    {
        if (keepGoing != nullptr && !keepGoing->load())
        {
            return false;
        }
        const uint64_t chunk = std::min<uint64_t>(heldFrameRate, inputCount - offset);
        produced +=
            converter.process(held + offset, static_cast<size_t>(chunk), output.data() + produced, room - produced);
    }
    // The converter holds the clip's last few milliseconds back: silence behind them brings them out.
    const size_t heldFrames = converter.heldOutputFrames();
    if (heldFrames > 0 && produced > 0)
    {
        const size_t tail = heldFrames * static_cast<size_t>(channels);
        // The held output frames expressed in input frames, plus 64: 40 frames held from 44100 Hz
        // to 16000 Hz take 110 + 64 = 174 frames of silence.
        const uint64_t silenceFrames =
            static_cast<uint64_t>(heldFrames) * static_cast<uint64_t>(m_samplingRate) / static_cast<uint64_t>(rate) +
            64;
        const std::vector<short> silence(static_cast<size_t>(silenceFrames) * static_cast<size_t>(m_channels), 0);
        std::vector<short> flushed(tail + static_cast<size_t>(silenceFrames) * static_cast<size_t>(channels) * 8 + 64);
        const size_t got = converter.process(silence.data(), silence.size(), flushed.data(), flushed.size());
        // Keeping no more than the held frames stops the added silence from lengthening the clip.
        const size_t kept = std::min(got, tail);
        // Room that was not filled is cut off first, so the tail follows the last converted sample
        // without a gap.
        output.resize(produced);
        output.insert(output.end(), flushed.begin(), flushed.begin() + static_cast<std::ptrdiff_t>(kept));
        produced += kept;
    }
    if (produced == 0)
    {
        return false;
    }
    output.resize(produced);
    // Samples, count and format change together here, after the last point of failure; the returns
    // above leave the clip and its format matching each other.
    m_samples.swap(output);
    m_sampleCount = produced;
    m_samplingRate = rate;
    m_channels = channels;
    return true;
}
