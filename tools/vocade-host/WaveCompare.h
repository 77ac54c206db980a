#pragma once
// Reading 16-bit PCM WAVE files and telling how much of a clip a recording carries: shared by the sample
// host (its transmit-file check and --compare) and the tests that run it.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace WaveCompare {

// A WAVE file's format and its samples mixed down to one channel.
struct Pcm
{
    int rate = 0;
    int channels = 0;
    std::vector<float> mono;
};

inline uint32_t le32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline uint16_t le16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Reads a 16-bit PCM WAVE file (1 or 2 channels). On failure answers false with error saying why, in
// words that complete "'<path>' ...".
inline bool readWave(const std::string& path, Pcm& out, std::string& error, bool withSamples = true)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        error = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    {
        error = "is not a WAVE file (no RIFF/WAVE header)";
        return false;
    }
    bool haveFormat = false;
    size_t dataAt = 0;
    size_t dataBytes = 0;
    for (size_t at = 12; at + 8 <= bytes.size();)
    {
        const uint32_t size = le32(bytes.data() + at + 4);
        const size_t body = at + 8;
        const size_t available = bytes.size() - body;
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16 && available >= 16)
        {
            const uint16_t format = le16(bytes.data() + body);
            out.channels = le16(bytes.data() + body + 2);
            out.rate = static_cast<int>(le32(bytes.data() + body + 4));
            const uint16_t bits = le16(bytes.data() + body + 14);
            if ((format != 1 && format != 0xFFFE) || bits != 16)
            {
                error = "is not 16-bit PCM (format " + std::to_string(format) + ", " + std::to_string(bits) + " bits)";
                return false;
            }
            if (out.channels < 1 || out.channels > 2 || out.rate < 8000 || out.rate > 48000)
            {
                error = "has " + std::to_string(out.channels) + " channels at " + std::to_string(out.rate) +
                        " Hz (1 or 2 channels at 8000 to 48000 Hz)";
                return false;
            }
            haveFormat = true;
        }
        else if (std::memcmp(bytes.data() + at, "data", 4) == 0)
        {
            dataAt = body;
            dataBytes = std::min<size_t>(size, available);
            break;
        }
        at = body + size + (size & 1u);
    }
    if (!haveFormat)
    {
        error = "is not a WAVE file (no format chunk)";
        return false;
    }
    const size_t frames = dataBytes / 2 / static_cast<size_t>(out.channels);
    if (frames == 0)
    {
        error = "holds no samples";
        return false;
    }
    if (!withSamples)
    {
        return true;
    }
    out.mono.resize(frames);
    for (size_t f = 0; f < frames; ++f)
    {
        float sum = 0.0f;
        for (int c = 0; c < out.channels; ++c)
        {
            const size_t at = dataAt + (f * static_cast<size_t>(out.channels) + static_cast<size_t>(c)) * 2;
            sum += static_cast<float>(static_cast<int16_t>(le16(bytes.data() + at)));
        }
        out.mono[f] = sum / static_cast<float>(out.channels);
    }
    return true;
}

// Linear interpolation to another rate: enough for comparing envelopes and voice-band correlation.
inline std::vector<float> toRate(const std::vector<float>& in, int from, int to)
{
    if (from == to || from <= 0 || to <= 0 || in.empty())
    {
        return in;
    }
    const size_t count = static_cast<size_t>(static_cast<double>(in.size()) * to / from);
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i)
    {
        const double at = static_cast<double>(i) * from / to;
        const size_t k = std::min(static_cast<size_t>(at), in.size() - 1);
        const size_t next = std::min(k + 1, in.size() - 1);
        const double frac = at - static_cast<double>(k);
        out[i] = static_cast<float>(in[k] * (1.0 - frac) + in[next] * frac);
    }
    return out;
}

inline double correlation(const float* a, const float* b, size_t n)
{
    double ab = 0.0;
    double aa = 0.0;
    double bb = 0.0;
    for (size_t i = 0; i < n; ++i)
    {
        ab += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    return aa > 0.0 && bb > 0.0 ? ab / std::sqrt(aa * bb) : 0.0;
}

struct Result
{
    double clipSeconds = 0.0;
    // The clip's length times the share of its voiced windows found in the recording.
    double heardSeconds = 0.0;
    // The median over the clip's 100 ms blocks that were heard of how well each matches where it was found:
    // how faithful what was heard is, whatever share of the clip that was.
    double correlation = 0.0;
    size_t voicedWindows = 0;
    size_t heardWindows = 0;
    long lag = 0; // samples of the recording before the clip starts in it; negative when it began later
};

// compare, with the recording searched as if lead samples of silence came before it, so that the clip's
// place may lie up to that much before the recording's start. Silence matches no voiced window, and the
// windows that fall before the recording's start are not searched: what was not recorded is never heard.
inline Result compareWithLead(const std::vector<float>& clip, std::vector<float> heard, int rate, size_t lead)
{
    Result result;
    const size_t window = static_cast<size_t>(std::max(rate / 100, 1));
    result.clipSeconds = static_cast<double>(clip.size()) / rate;
    const size_t windows = clip.size() / window;
    if (windows == 0)
    {
        return result;
    }
    heard.insert(heard.begin(), lead, 0.0f);
    if (heard.size() < lead + clip.size())
    {
        heard.resize(lead + clip.size(), 0.0f);
    }
    auto envelope = [window](const std::vector<float>& x) {
        std::vector<float> e(x.size() / window);
        for (size_t i = 0; i < e.size(); ++i)
        {
            double sum = 0.0;
            for (size_t j = 0; j < window; ++j)
            {
                sum += static_cast<double>(x[i * window + j]) * x[i * window + j];
            }
            e[i] = static_cast<float>(std::sqrt(sum / window));
        }
        return e;
    };
    const std::vector<float> e1 = envelope(clip);
    const std::vector<float> e2 = envelope(heard);
    long coarse = 0;
    double best = -2.0;
    for (size_t lag = 0; lag + e1.size() <= e2.size(); ++lag)
    {
        const double c = correlation(e1.data(), e2.data() + lag, e1.size());
        if (c > best)
        {
            best = c;
            coarse = static_cast<long>(lag * window);
        }
    }
    best = -2.0;
    result.lag = coarse;
    for (long lag = std::max(0L, coarse - static_cast<long>(2 * window)); lag <= coarse + static_cast<long>(2 * window);
         ++lag)
    {
        if (static_cast<size_t>(lag) + clip.size() > heard.size())
        {
            break;
        }
        const double c = correlation(clip.data(), heard.data() + lag, clip.size());
        if (c > best)
        {
            best = c;
            result.lag = lag;
        }
    }

    // Each voiced window is looked for near where the one before it was found (starting where the whole
    // clip lines up), closest first: a playout that stretched or shifted the stream a little still counts.
    const float loudest = *std::max_element(e1.begin(), e1.end());
    const long slack = static_cast<long>(window) * 4;
    // Where the clip's first 300 ms lie, within 320 ms of where the whole clip does (a gap in the playout
    // later on moves the whole clip's best place past its beginning): the walk starts there. Of a recording
    // that began after the clip, the first 300 ms it holds.
    long start = result.lag;
    {
        const size_t skip =
            static_cast<long>(lead) > result.lag ? std::min(clip.size(), lead - static_cast<size_t>(result.lag)) : 0;
        const size_t head = std::min(clip.size() - skip, window * 30);
        double bestHead = -2.0;
        const long reach = static_cast<long>(window) * 32;
        for (long lag = std::max(0L, result.lag - reach); lag <= result.lag + reach; ++lag)
        {
            if (static_cast<size_t>(lag) + skip + head > heard.size())
            {
                break;
            }
            const double c = correlation(clip.data() + skip, heard.data() + lag + skip, head);
            if (c > bestHead)
            {
                bestHead = c;
                start = lag;
            }
        }
    }
    long local = start;
    long latest = start;
    const long earliest = static_cast<long>(window) * 2;
    std::vector<long> lags(windows, start);
    std::vector<bool> voiced(windows, false);
    std::vector<bool> found(windows, false);
    for (size_t w = 0; w < windows; ++w)
    {
        lags[w] = local;
        if (loudest <= 0.0f || e1[w] < loudest * 0.05f)
        {
            continue;
        }
        ++result.voicedWindows;
        voiced[w] = true;
        // Before the recording began nothing was recorded: not searched, so that a voiced window never
        // matches some later part of the same voice.
        if (local + static_cast<long>(w * window) < static_cast<long>(lead))
        {
            continue;
        }
        // Window w of the clip matches the recording at lag + its place (level and shape).
        auto matches = [&](size_t which, long lag, double least) {
            const long at = lag + static_cast<long>(which * window);
            if (which >= windows || at < 0 || static_cast<size_t>(at) + window > heard.size())
            {
                return false;
            }
            double level = 0.0;
            for (size_t i = 0; i < window; ++i)
            {
                level += static_cast<double>(heard[static_cast<size_t>(at) + i]) * heard[static_cast<size_t>(at) + i];
            }
            const double ratio = std::sqrt(level / window) / std::max(e1[which], 1.0f);
            return ratio >= 0.4 && ratio <= 2.5 &&
                   correlation(clip.data() + which * window, heard.data() + at, window) >= least;
        };
        bool here = false;
        for (long distance = 0; distance <= slack && !here; ++distance)
        {
            for (const long shift : {distance, -distance})
            {
                // The place may move back only a little behind the latest yet (a playout that caught up a
                // few ms), never step by step into what came before: a lost end is not found there.
                if (local + shift >= latest - earliest && matches(w, local + shift, 0.9))
                {
                    local += shift;
                    here = true;
                    break;
                }
            }
        }
        // A playout that ran dry meanwhile puts the rest later: found there when this window and the two
        // after it all match at the new place (later only, so a lost end is never found in what came before).
        // Before anything was found, where the clip begins may lie that far earlier too.
        auto confirmed = [&](long lag) {
            return matches(w, lag, 0.9) && (w + 1 >= windows || matches(w + 1, lag, 0.9)) &&
                   (w + 2 >= windows || matches(w + 2, lag, 0.9));
        };
        for (long distance = slack + 1; !here && distance <= slack * 8; ++distance)
        {
            for (const long shift : {distance, -distance})
            {
                if ((shift > 0 || result.heardWindows == 0) && confirmed(local + shift))
                {
                    local += shift;
                    here = true;
                    break;
                }
            }
        }
        if (here)
        {
            found[w] = true;
            ++result.heardWindows;
            latest = std::max(latest, local);
        }
    }
    // The correlation that counts: the median over the clip's 100 ms blocks of the best match within
    // 20 ms of where the walk above found that part of the clip (a playout that slipped a few
    // milliseconds somewhere does not spoil the rest, as one correlation over the whole clip would).
    // Only blocks with most of their voiced windows heard count: a recording that stopped early says how
    // faithful its part was, and how much it holds is told apart.
    std::vector<double> blocks;
    const size_t block = window * 10;
    for (size_t start = 0; start + block <= clip.size(); start += block)
    {
        const size_t first = start / window;
        const size_t voicedHere =
            static_cast<size_t>(std::count(voiced.begin() + first, voiced.begin() + first + 10, true));
        const size_t heardHere =
            static_cast<size_t>(std::count(found.begin() + first, found.begin() + first + 10, true));
        if (voicedHere == 0 || heardHere * 2 < voicedHere)
        {
            continue;
        }
        double bestBlock = -1.0;
        const long around = lags[start / window];
        for (long shift = -2 * static_cast<long>(window); shift <= 2 * static_cast<long>(window); ++shift)
        {
            const long at = around + static_cast<long>(start) + shift;
            if (at < 0 || static_cast<size_t>(at) + block > heard.size())
            {
                continue;
            }
            bestBlock = std::max(bestBlock, correlation(clip.data() + start, heard.data() + at, block));
        }
        blocks.push_back(bestBlock);
    }
    if (!blocks.empty())
    {
        std::sort(blocks.begin(), blocks.end());
        result.correlation = std::max(blocks[blocks.size() / 2], 0.0);
    }
    result.lag -= static_cast<long>(lead);
    if (result.voicedWindows > 0)
    {
        result.heardSeconds =
            result.clipSeconds * static_cast<double>(result.heardWindows) / static_cast<double>(result.voicedWindows);
    }
    return result;
}

// How much of clip (mono, at rate) the recording heard (mono, same rate) carries. A 10 ms window of the
// clip is voiced when its level is within 26 dB of the loudest window; it counts as heard when the
// recording has a window within 40 ms of the expected place of about its level (0.4 to 2.5 times) that
// matches it (correlation 0.9 or more), or, after a gap in the playout, up to 320 ms later together with
// the two windows after it; the place never moves back more than 20 ms, so a lost end is never found in
// what came before it. A recording that lacks some of the clip is searched again as one that began up to
// half a second after the clip did (its first part never recorded), and the search that finds more counts:
// a recording cut short is not lined up with the clip's later part unless that finds more.
inline Result compare(const std::vector<float>& clip, const std::vector<float>& heard, int rate)
{
    Result result = compareWithLead(clip, heard, rate, 0);
    if (result.heardWindows < result.voicedWindows)
    {
        const size_t lead = std::min(clip.size(), static_cast<size_t>(std::max(rate / 2, 1)));
        Result late = compareWithLead(clip, heard, rate, lead);
        if (late.heardWindows > result.heardWindows)
        {
            result = late;
        }
    }
    return result;
}

} // namespace WaveCompare
