#pragma once

#include "audio/codecs/IDecoder.h"
#include "audio/codecs/IEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

// Helpers shared by the codec tests: setting a codec up as the payload map's factory does, running
// PCM through an encoder and payloads through a decoder, and comparing signals.
namespace CodecTest {

// What the factory does after creating a codec: the engine-side format and the internal format are
// both the engine's internal format.
inline void setUpAsFactory(AudioEntity& codec, int rate, int channels)
{
    codec.setSamplingRate(rate);
    codec.setChannels(channels);
    codec.m_internalRate = rate;
    codec.m_internalChannels = channels;
}

struct Packet
{
    std::vector<uint8_t> bytes;
    size_t samples = 0;
};

// Feeds pcm in chunks of `chunk` samples, extracting after each feed until extract answers 0, as
// capture fan-out does. Guard bytes behind the 4096-byte area must stay untouched.
inline std::vector<Packet> encodeAll(IEncoder& encoder, const std::vector<short>& pcm, size_t chunk,
                                     bool* guardIntact = nullptr)
{
    std::vector<Packet> packets;
    std::vector<uint8_t> area(IEncoder::kMaxEncodedBytes + 64, 0xA5);
    for (size_t at = 0; at < pcm.size(); at += chunk)
    {
        const size_t count = std::min(chunk, pcm.size() - at);
        encoder.feed(pcm.data() + at, count, AudioUtils::Vad::VadResult_t{});
        for (;;)
        {
            size_t samples = 0;
            const size_t bytes = encoder.extract(area.data(), &samples);
            if (bytes == 0)
            {
                break;
            }
            packets.push_back({std::vector<uint8_t>(area.begin(), area.begin() + static_cast<long>(bytes)), samples});
        }
    }
    if (guardIntact != nullptr)
    {
        *guardIntact =
            std::all_of(area.begin() + IEncoder::kMaxEncodedBytes, area.end(), [](uint8_t b) { return b == 0xA5; });
    }
    return packets;
}

// Decodes every packet with a capacity of 40000 samples (what the RTP packet offers) and appends the
// results.
inline std::vector<short> decodeAll(IDecoder& decoder, const std::vector<Packet>& packets, size_t capacity = 40000)
{
    std::vector<short> out;
    std::vector<short> area(capacity);
    for (const Packet& packet : packets)
    {
        const int32_t n = decoder.decode(packet.bytes.data(), packet.bytes.size(), area.data(), capacity);
        if (n > 0)
        {
            out.insert(out.end(), area.begin(), area.begin() + n);
        }
    }
    return out;
}

// Every `channels`-th sample starting at channel 0.
inline std::vector<short> firstChannel(const std::vector<short>& pcm, int channels)
{
    std::vector<short> out;
    for (size_t i = 0; i < pcm.size(); i += static_cast<size_t>(channels))
    {
        out.push_back(pcm[i]);
    }
    return out;
}

struct Alignment
{
    long lag = 0;
    double correlation = 0.0;
};

// Finds the delay of out against in (-maxLag..maxLag samples; negative when a codec dropped input, so
// that out runs early) at which their normalised correlation is largest, over in's samples from `skip`.
inline Alignment align(const std::vector<short>& in, const std::vector<short>& out, long maxLag, size_t skip = 0)
{
    Alignment best;
    best.correlation = -2.0;
    for (long lag = -maxLag; lag <= maxLag; ++lag)
    {
        double sxy = 0.0, sxx = 0.0, syy = 0.0;
        for (size_t i = skip; i < in.size(); ++i)
        {
            const long j = static_cast<long>(i) + lag;
            if (j < 0 || j >= static_cast<long>(out.size()))
            {
                continue;
            }
            const double x = in[i];
            const double y = out[static_cast<size_t>(j)];
            sxy += x * y;
            sxx += x * x;
            syy += y * y;
        }
        if (sxx > 0.0 && syy > 0.0)
        {
            const double c = sxy / std::sqrt(sxx * syy);
            if (c > best.correlation)
            {
                best = {lag, c};
            }
        }
    }
    return best;
}

// Level of out relative to in, in dB, over the aligned overlap from in's sample `skip`.
inline double levelDb(const std::vector<short>& in, const std::vector<short>& out, long lag, size_t skip = 0)
{
    double si = 0.0, so = 0.0;
    for (size_t i = skip; i < in.size(); ++i)
    {
        const long j = static_cast<long>(i) + lag;
        if (j < 0 || j >= static_cast<long>(out.size()))
        {
            continue;
        }
        si += static_cast<double>(in[i]) * in[i];
        const double y = out[static_cast<size_t>(j)];
        so += y * y;
    }
    return 10.0 * std::log10(so / std::max(si, 1.0));
}

// True when the program is on the PATH.
inline bool haveTool(const char* name)
{
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A file under the temporary directory, removed when the object goes.
class TempFile
{
public:
    explicit TempFile(const char* suffix)
    {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/vocade-codec-XXXXXX" + suffix;
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        const int fd = ::mkstemps(name.data(), static_cast<int>(std::string(suffix).size()));
        if (fd >= 0)
        {
            ::close(fd);
        }
        m_path = name.data();
    }
    ~TempFile()
    {
        std::remove(m_path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const
    {
        return m_path;
    }

private:
    std::string m_path;
};

inline void writeFile(const std::string& path, const void* data, size_t bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
}

inline std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The samples of a raw little-endian 16-bit file.
inline std::vector<short> readSamples(const std::string& path)
{
    const auto bytes = readFile(path);
    std::vector<short> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
    {
        out[i] = static_cast<short>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return out;
}

} // namespace CodecTest
