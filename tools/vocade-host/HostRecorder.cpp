/*
 * Records what the engine plays by registering a speaker device with it and saving the samples as
 * a WAVE file. registerSpeaker obtains the device id, the thread begun by start pulls buffers from
 * that device into m_samples, and finish stops the thread and hands the samples to writeWaveFile.
 * m_samples has no lock, so finish may look at it only after the join. registerSpeaker has to come
 * before start, because the thread reads m_deviceId without synchronisation.
 */
#include "HostRecorder.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
// The one instance the control function hands out; the engine passes it back on every read.
constexpr int16_t kInstanceId = 1;
constexpr int kReadMs = 20;

void put32(std::vector<uint8_t>& out, uint32_t value)
{
    // Lowest byte first, as WAVE requires: 16000 (0x3E80) becomes 80 3E 00 00.
    for (int i = 0; i < 4; ++i)
    {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

void put16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}
} // namespace

bool writeWaveFile(const std::string& path, int rate, int channels, const std::vector<int16_t>& samples)
{
    const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * sizeof(int16_t));
    std::vector<uint8_t> header;
    header.insert(header.end(), {'R', 'I', 'F', 'F'});
    // The size leaves out the first 8 of the 44 header bytes: 640 samples are 1280 data bytes,
    // giving 1316.
    put32(header, 36 + dataBytes);
    header.insert(header.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(header, 16);
    put16(header, 1);
    put16(header, static_cast<uint16_t>(channels));
    put32(header, static_cast<uint32_t>(rate));
    put32(header, static_cast<uint32_t>(rate * channels * 2));
    put16(header, static_cast<uint16_t>(channels * 2));
    put16(header, 16);
    header.insert(header.end(), {'d', 'a', 't', 'a'});
    put32(header, dataBytes);
    // One recording per process: the process id keeps two hosts writing beside each other apart.
    const std::string temporary = path + ".partial-" + std::to_string(::getpid());
    // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link.
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor < 0)
    {
        return false;
    }
    FILE* file = ::fdopen(descriptor, "wb");
    if (file == nullptr)
    {
        // The cleanup calls may change errno, which the caller reports.
        const int error = errno;
        ::close(descriptor);
        std::remove(temporary.c_str());
        errno = error;
        return false;
    }
    bool ok = std::fwrite(header.data(), 1, header.size(), file) == header.size();
    ok =
        ok && (samples.empty() || std::fwrite(samples.data(), sizeof(int16_t), samples.size(), file) == samples.size());
    // fclose stands first so that the file is closed even after a failed write; it also flushes,
    // so a full disk may only show here, before the rename.
    ok = std::fclose(file) == 0 && ok;
    ok = ok && std::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok)
    {
        const int error = errno;
        std::remove(temporary.c_str());
        errno = error;
    }
    return ok;
}

HostRecorder::HostRecorder(RegisterFn registerDevice, ReadFn read, int rate, int channels)
    : m_register(registerDevice), m_read(read), m_rate(rate), m_channels(channels)
{}

HostRecorder::~HostRecorder()
{
    // Covers exits that skip finish: destroying a joinable std::thread would terminate the
    // process.
    m_running = false;
    if (m_reader.joinable())
    {
        m_reader.join();
    }
}

int32_t HostRecorder::control(int16_t, int16_t, VocadeAudioDeviceCtlOp_t op, uintptr_t)
{
    return op == VOCADE_AUDIO_DEVICE_CTL_CREATE ? kInstanceId : 0;
}

int HostRecorder::registerSpeaker()
{
    const std::string descriptor = "{\"samplingRate\":" + std::to_string(m_rate) +
                                   ",\"channels\":" + std::to_string(m_channels) +
                                   ",\"direction\":2,\"name\":\"vocade-host recorder\"}";
    m_deviceId = m_register(descriptor.c_str(), &HostRecorder::control);
    return m_deviceId;
}

void HostRecorder::start()
{
    // Set before the thread exists, or readLoop could see false and end at once.
    m_running = true;
    m_reader = std::thread([this] { readLoop(); });
}

void HostRecorder::readLoop()
{
    // Samples over all channels: 16000 Hz stereo gives 16 * 20 * 2 = 640.
    const size_t count = static_cast<size_t>(m_rate / 1000 * kReadMs * m_channels);
    std::vector<int16_t> buffer(count);
    auto next = std::chrono::steady_clock::now();
    while (m_running.load())
    {
        // Stepping from the previous deadline, not from now, keeps the time spent reading from
        // adding up.
        next += std::chrono::milliseconds(kReadMs);
        const int got = m_read(static_cast<int16_t>(m_deviceId), kInstanceId, buffer.data(), buffer.size());
        if (got > 0)
        {
            m_samples.insert(m_samples.end(), buffer.begin(), buffer.begin() + got);
        }
        std::this_thread::sleep_until(next);
    }
}

HostRecorder::Outcome HostRecorder::finish(const std::string& path)
{
    m_running = false;
    if (m_reader.joinable())
    {
        m_reader.join();
    }
    if (m_samples.empty())
    {
        return Outcome::nothingHeard;
    }
    return writeWaveFile(path, m_rate, m_channels, m_samples) ? Outcome::written : Outcome::failed;
}
