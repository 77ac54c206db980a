/*
 * Drives AlsaAudioBackend and its queues through playback, recording, restarts, device changes and
 * disposal. The fixture builds an ALSA configuration in memory and hands it to the backend, and
 * makeQueue puts three buffers into circulation with Stream::onBuffer as the callback. That
 * callback refills or stores each returned buffer and enqueues it again until the stream has had
 * enough. Played samples are read back from a file and compared with a counter that can be
 * computed independently. The last test uses a real sound card driver instead, because the null
 * device never runs dry.
 */
#include "platform/AudioQueueBackends.h"
#include "support/Eventually.h"
#include "support/ScratchDirectory.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

// Sound cards are not needed: PCMs come from a configuration of the test's own, over the null device
// and the file plugin, which writes what is played to a file and records from another.
namespace {
struct ConfigDeleter
{
    void operator()(snd_config_t* config) const
    {
        snd_config_delete(config);
    }
};
using Config = std::unique_ptr<snd_config_t, ConfigDeleter>;

// Parses the text into a configuration tree owned by the caller; null when any step fails.
Config loadConfig(const std::string& text)
{
    snd_config_t* top = nullptr;
    snd_input_t* input = nullptr;
    if (snd_config_top(&top) < 0)
    {
        return nullptr;
    }
    // Owned from here on, so the early return below and a failed load both free the tree.
    Config config(top);
    if (snd_input_buffer_open(&input, text.c_str(), static_cast<ssize_t>(text.size())) < 0)
    {
        return nullptr;
    }
    const int err = snd_config_load(top, input);
    snd_input_close(input);
    return err < 0 ? nullptr : std::move(config);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Output: fills each returned buffer with the next samples of a counter until `total` buffers have
// been handed over. Input: keeps the samples of every filled buffer.
struct Stream
{
    // A buffer that is not enqueued again leaves circulation, which is how a stream ends. Buffers
    // filled before the start count towards total: with total 40, three are filled up front and 37
    // here, and the callback count reaches 40 once the last one is back.
    static void onBuffer(void* user, AudioQueue* queue, AudioQueueBuffer* buffer)
    {
        auto* self = static_cast<Stream*>(user);
        ++self->callbacks;
        if (queue->direction() == AudioDirection::input)
        {
            // The test thread looks at captured while recording is still going on.
            std::lock_guard<std::mutex> guard(self->lock);
            const auto* samples = reinterpret_cast<const int16_t*>(buffer->data);
            self->captured.insert(self->captured.end(), samples, samples + buffer->sizeBytes / 2);
            // Whole buffers are appended and others may still be under way, so captured can end up
            // longer than wanted.
            if (self->captured.size() >= self->wanted)
            {
                return;
            }
        }
        else if (self->filled >= self->total)
        {
            return;
        }
        else
        {
            self->fill(buffer);
        }
        queue->enqueueBuffer(buffer);
    }

    // Changes filled and next without a lock, so the test thread calls it only before the start or
    // after all buffers have come back.
    void fill(AudioQueueBuffer* buffer)
    {
        auto* samples = reinterpret_cast<int16_t*>(buffer->data);
        const uint32_t count = buffer->capacityBytes / 2;
        for (uint32_t i = 0; i < count; ++i)
        {
            // 37 is odd, so the 16-bit values repeat only after 65536 samples, and a lost, doubled
            // or swapped buffer shows up. Sample 886 is 32782, which wraps to -32754. counter()
            // must use the same formula.
            samples[i] = static_cast<int16_t>(next++ * 37);
        }
        buffer->sizeBytes = count * 2;
        ++filled;
    }

    std::atomic<int> callbacks{0};
    int total = 0;
    int filled = 0;
    uint32_t next = 0;
    std::mutex lock;
    std::vector<int16_t> captured;
    // By default an input stream never stops enqueuing its buffers.
    size_t wanted = SIZE_MAX;
};

class AlsaAudioQueueTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        outPath = scratch.path() + "/played.raw";
        inPath = scratch.path() + "/recorded.raw";
        // "tofile" is the device whose output can be inspected, "mono" opens but cannot take a
        // stereo format, and "nocard" is well-formed but names a card that is not expected to
        // exist.
        const std::string pcms = "pcm.null { type null }\n"
                                 "pcm.tofile { type file slave.pcm null file \"" +
                                 outPath + "\" infile \"" + inPath +
                                 "\" format raw }\n"
                                 // Refuses two channels.
                                 "pcm.mono { type multi slaves.a { pcm null channels 1 } "
                                 "bindings.0 { slave a channel 0 } }\n"
                                 "pcm.nocard { type hw card 31 }\n";
        config = loadConfig(pcms + "pcm.default tofile\n");
        // The same PCMs without a "default" entry, for the test of failing creation.
        noDefault = loadConfig(pcms);
        ASSERT_TRUE(config && noDefault);
        std::ofstream(inPath, std::ios::binary).flush(); // capture through the file plugin needs its input
        snd_pcm_t* pcm = nullptr;
        // A trial opening, so that a machine whose alsa-lib cannot even provide the null device
        // skips the tests instead of failing them.
        if (snd_pcm_open_lconf(&pcm, "null", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK, config.get()) < 0)
        {
            GTEST_SKIP() << "alsa-lib cannot open its null device here";
        }
        snd_pcm_close(pcm);
        backend = std::make_unique<AlsaAudioBackend>(config.get());
    }

    // The queue keeps a plain pointer to the stream for its callback, so the stream must outlive
    // the queue; the tests declare it first. A null device leaves the queue on "default", which is
    // "tofile" here.
    std::unique_ptr<AudioQueue> makeQueue(AudioDirection direction, PcmFormat format, uint32_t bufferBytes,
                                          Stream& stream, const char* device = nullptr)
    {
        std::unique_ptr<AudioQueue> queue;
        EXPECT_EQ(backend->createQueue(direction, format, Stream::onBuffer, &stream, queue), asOk);
        if (!queue)
        {
            return queue;
        }
        if (device != nullptr)
        {
            EXPECT_EQ(queue->setCurrentDevice(device), asOk);
        }
        for (int i = 0; i < 3; ++i)
        {
            AudioQueueBuffer* buffer = nullptr;
            EXPECT_EQ(queue->allocateBuffer(bufferBytes, &buffer), asOk);
            // Output buffers need samples before they are enqueued; input buffers go in empty, to
            // be filled by the device.
            if (direction == AudioDirection::output)
            {
                stream.fill(buffer);
            }
            EXPECT_EQ(queue->enqueueBuffer(buffer), asOk);
        }
        return queue;
    }

    // Plays `total` buffers of a counter, drains and disposes the queue; returns the samples played.
    std::vector<int16_t> playCounter(std::unique_ptr<AudioQueue> queue, Stream& stream)
    {
        EXPECT_EQ(queue->start(), asOk);
        EXPECT_TRUE(eventually([&] { return stream.callbacks >= stream.total; }));
        // stop(false) lets the queued audio finish and may return before that, hence the wait for
        // isRunning() to turn false.
        EXPECT_EQ(queue->stop(false), asOk);
        EXPECT_TRUE(eventually([&] { return !queue->isRunning(); }));
        // Disposed before the file is read, so the queue can have no write outstanding.
        queue.reset();
        const std::string bytes = readFile(outPath);
        std::vector<int16_t> samples(bytes.size() / 2);
        // A missing or empty file gives no samples, which is the expected result when another
        // device was used.
        if (!samples.empty())
        {
            std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        }
        return samples;
    }

    static std::vector<int16_t> counter(size_t count)
    {
        std::vector<int16_t> samples(count);
        for (size_t i = 0; i < count; ++i)
        {
            samples[i] = static_cast<int16_t>(i * 37);
        }
        return samples;
    }

    ScratchDirectory scratch;
    std::string outPath;
    std::string inPath;
    // The backend is given raw pointers into these trees. It is declared after them and therefore
    // destroyed before them.
    Config config;
    Config noDefault;
    std::unique_ptr<AlsaAudioBackend> backend;
};

TEST_F(AlsaAudioQueueTest, PlayedBuffersReachTheDeviceByteForByteInOrder)
{
    Stream stream;
    stream.total = 40;
    auto queue = makeQueue(AudioDirection::output, PcmFormat{8000, 1}, 160, stream);
    ASSERT_TRUE(queue);
    // 160 bytes of mono 16-bit audio are 80 samples, so 40 buffers make 3200.
    EXPECT_EQ(playCounter(std::move(queue), stream), counter(40 * 80));
}

TEST_F(AlsaAudioQueueTest, RecordedSamplesComeBackInOrderAcrossBuffers)
{
    const std::vector<int16_t> ramp = counter(2000);
    // The temporary stream closes at the end of this statement, so the whole ramp is in the file
    // before recording starts.
    std::ofstream(inPath, std::ios::binary).write(reinterpret_cast<const char*>(ramp.data()), ramp.size() * 2);
    Stream stream;
    stream.wanted = ramp.size();
    // A buffer holds 320 samples over both channels: six give 1920, and the seventh takes the
    // total to 2240, past the 2000 wanted. Only the first 2000 are therefore compared.
    auto queue = makeQueue(AudioDirection::input, PcmFormat{16000, 2}, 640, stream);
    ASSERT_TRUE(queue);
    ASSERT_EQ(queue->start(), asOk);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> guard(stream.lock);
        return stream.captured.size() >= ramp.size();
    }));
    // With the queue gone no callback can run, so captured is read without the lock below.
    queue.reset();
    ASSERT_GE(stream.captured.size(), ramp.size());
    EXPECT_EQ(std::vector<int16_t>(stream.captured.begin(), stream.captured.begin() + ramp.size()), ramp);
}

TEST_F(AlsaAudioQueueTest, NullDeviceRunsThroughStopStartCyclesAndDisposalWhileRunning)
{
    const int before = AudioQueue::liveQueueCount();
    for (const AudioDirection direction : {AudioDirection::output, AudioDirection::input})
    {
        SCOPED_TRACE(direction == AudioDirection::output ? "output" : "input");
        Stream stream;
        // Keeps the output going for the whole test; input has no limit by default.
        stream.total = INT32_MAX;
        auto queue = makeQueue(direction, PcmFormat{48000, 2}, 1920, stream, "null");
        ASSERT_TRUE(queue);
        for (int cycle = 0; cycle < 3; ++cycle)
        {
            const int atStart = stream.callbacks;
            ASSERT_EQ(queue->start(), asOk);
            EXPECT_TRUE(queue->isRunning());
            // More than five further callbacks from three buffers means that buffers were enqueued
            // again and came round.
            ASSERT_TRUE(eventually([&] { return stream.callbacks > atStart + 5; }));
            ASSERT_EQ(queue->stop(true), asOk);
            EXPECT_FALSE(queue->isRunning());
            const int atStop = stream.callbacks;
            // The test enqueues nothing between stop and start, so new callbacks show that an
            // immediate stop did not lose the buffers.
            EXPECT_EQ(queue->start(), asOk);
            ASSERT_TRUE(eventually([&] { return stream.callbacks > atStop; }));
            ASSERT_EQ(queue->stop(true), asOk);
        }
        ASSERT_EQ(queue->start(), asOk);
        // Disposal without a stop, while callbacks are still arriving; the live count below shows
        // whether the queue really went away.
        queue.reset();
    }
    EXPECT_EQ(AudioQueue::liveQueueCount(), before);
}

TEST_F(AlsaAudioQueueTest, CreationFailsWithAStatusWithoutADefaultDevice)
{
    AlsaAudioBackend bare(noDefault.get());
    for (const AudioDirection direction : {AudioDirection::output, AudioDirection::input})
    {
        Stream stream;
        std::unique_ptr<AudioQueue> queue;
        // The default device is needed at creation, not just at start: the status is negative and
        // no queue is handed out.
        EXPECT_LT(bare.createQueue(direction, PcmFormat{16000, 2}, Stream::onBuffer, &stream, queue), 0);
        EXPECT_FALSE(queue);
    }
}

TEST_F(AlsaAudioQueueTest, RefusedDeviceKeepsTheOneInUse)
{
    const struct
    {
        const char* id;
        bool accepted;
    } cases[] = {{"nosuch", false}, {"nocard", false}, {"mono", false}, {"", false}, {"null", true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.id);
        // Removes the previous round's samples, which would otherwise be taken for this round's.
        std::remove(outPath.c_str());
        Stream stream;
        stream.total = 12;
        auto queue = makeQueue(AudioDirection::output, PcmFormat{8000, 2}, 320, stream);
        ASSERT_TRUE(queue);
        // The change is asked for with three filled buffers already enqueued, so a refusal must
        // keep them as well as the device. "mono" is refused because the queue's format has two
        // channels, which shows that the format is tried at this point and not at start.
        const AudioStatus status = queue->setCurrentDevice(c.id);
        EXPECT_EQ(status == asOk, c.accepted) << status;
        // Refused: the default ("tofile") still plays everything; accepted: nothing reaches the file.
        EXPECT_EQ(playCounter(std::move(queue), stream), c.accepted ? std::vector<int16_t>{} : counter(12 * 160));
    }
}

TEST_F(AlsaAudioQueueTest, DeviceCannotChangeWhileRunning)
{
    Stream stream;
    stream.total = INT32_MAX;
    auto queue = makeQueue(AudioDirection::output, PcmFormat{8000, 1}, 160, stream, "null");
    ASSERT_TRUE(queue);
    ASSERT_EQ(queue->start(), asOk);
    EXPECT_EQ(queue->setCurrentDevice("tofile"), asQueueRunning);
    ASSERT_EQ(queue->stop(true), asOk);
    // The same request succeeds once the queue is stopped, so the refusal above came from the
    // running state and not from the device.
    EXPECT_EQ(queue->setCurrentDevice("tofile"), asOk);
}
} // namespace

namespace {
// A paced card is needed to run dry; snd-aloop is one. Skipped without it.
TEST(AlsaAudioQueueOnCard, UnderrunIsRecoveredAndPlaybackGoesOn)
{
    if (snd_card_get_index("Loopback") < 0)
    {
        GTEST_SKIP() << "no snd-aloop card";
    }
    // Built without a configuration of the test's own, so that the real card can be reached by
    // name.
    AlsaAudioBackend alsa;
    Stream stream;
    // Three buffers are filled before the start and three in callbacks; after the sixth callback
    // none is in circulation.
    stream.total = 6;
    std::unique_ptr<AudioQueue> queue;
    ASSERT_EQ(alsa.createQueue(AudioDirection::output, PcmFormat{48000, 2}, Stream::onBuffer, &stream, queue), asOk);
    ASSERT_EQ(queue->setCurrentDevice("hw:Loopback,0"), asOk);
    std::vector<AudioQueueBuffer*> buffers(3);
    for (AudioQueueBuffer*& buffer : buffers)
    {
        ASSERT_EQ(queue->allocateBuffer(1920, &buffer), asOk);
        stream.fill(buffer);
        ASSERT_EQ(queue->enqueueBuffer(buffer), asOk);
    }
    ASSERT_EQ(queue->start(), asOk);
    // Six buffers, then none: the card runs dry.
    ASSERT_TRUE(eventually([&] { return stream.callbacks >= 6; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // a real card's ring (20 ms) drains
    // More audio after the underrun plays on.
    stream.total = 12;
    // One buffer alone carries the rest: this fill is the seventh, callbacks add the eighth to the
    // twelfth, and the twelfth callback retires it.
    stream.fill(buffers[0]);
    ASSERT_EQ(queue->enqueueBuffer(buffers[0]), asOk);
    ASSERT_TRUE(eventually([&] { return stream.callbacks >= 12; }));
    // At least one, not exactly one: with a single buffer in circulation the card may run dry
    // again.
    EXPECT_GE(alsa.xrunCount(), 1u);
    EXPECT_TRUE(queue->isRunning());
}
} // namespace
