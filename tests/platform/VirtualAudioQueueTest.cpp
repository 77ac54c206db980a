/*
 * Tests the virtual audio device on a clock that moves only when a test advances it, so callback
 * times can be compared exactly. A test makes a queue with buffers already enqueued, starts it,
 * advances the clock and then waits for the queue's thread to catch up before it checks the
 * recorder. The last tests use backends that only count and answer, to show which one a request
 * for a queue reaches.
 */
#include "platform/AudioQueueBackends.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

using namespace platform;

namespace {
// Nanoseconds in a millisecond; the clock reports nanoseconds.
constexpr int64_t kMs = 1000000;

// Records every buffer handed back, with the clock's time at that moment.
struct VirtualQueueRecorder
{
    explicit VirtualQueueRecorder(IAudioQueueClock& clock) : clock(clock)
    {}

    static void onBuffer(void* user, AudioQueue* queue, AudioQueueBuffer* buffer)
    {
        auto* self = static_cast<VirtualQueueRecorder*>(user);
        {
            std::lock_guard<std::mutex> guard(self->lock);
            self->times.push_back(self->clock.nowNanos() / kMs);
            bool silent = true;
            for (uint32_t i = 0; i < buffer->sizeBytes; ++i)
            {
                silent = silent && buffer->data[i] == 0;
            }
            self->sizes.push_back(buffer->sizeBytes);
            self->allSilent = self->allSilent && silent;
        }
        // Raised only after the lists are written, so a test that has seen the count finds the
        // matching entries.
        const int count = ++self->callbacks;
        // Equality makes the stop happen once: with stopAt at 2, the third callback after a
        // restart runs on normally.
        if (count == self->stopAt)
        {
            queue->stop(true);
        }
        if (self->requeue)
        {
            queue->enqueueBuffer(buffer);
        }
    }

    // Returns a copy made under the lock, so a test can compare it while callbacks may still be
    // adding entries.
    std::vector<int64_t> timesMs()
    {
        std::lock_guard<std::mutex> guard(lock);
        return times;
    }

    IAudioQueueClock& clock;
    std::mutex lock;
    std::vector<int64_t> times;
    std::vector<uint32_t> sizes;
    bool allSilent = true;
    std::atomic<int> callbacks{0};
    std::atomic<bool> requeue{true};
    // The count is at least 1 when compared, so -1 means no stop from the callback.
    int stopAt = -1;
};

class VirtualAudioQueueTest : public ::testing::Test
{
protected:
    // Three buffers of `ms` each, enqueued (output ones full).
    std::unique_ptr<AudioQueue> makeQueue(AudioDirection direction, PcmFormat format, uint32_t ms, int buffers = 3)
    {
        std::unique_ptr<AudioQueue> queue;
        EXPECT_EQ(backend.createQueue(direction, format, VirtualQueueRecorder::onBuffer, &recorder, queue), asOk);
        // For 50 ms at 8000 Hz mono this is 8 * 50 * 2 = 800 bytes. The division comes first and
        // drops any remainder, so rates should be multiples of 1000.
        const uint32_t bytes = format.sampleRate / 1000 * ms * format.bytesPerFrame();
        for (int i = 0; i < buffers; ++i)
        {
            AudioQueueBuffer* buffer = nullptr;
            EXPECT_EQ(queue->allocateBuffer(bytes, &buffer), asOk);
            std::memset(buffer->data, 0x7f, bytes);
            // Input buffers start out empty; the size seen in the callback is the queue's doing.
            buffer->sizeBytes = direction == AudioDirection::output ? bytes : 0;
            EXPECT_EQ(queue->enqueueBuffer(buffer), asOk);
        }
        return queue;
    }

    // Declared first because the backend and the recorder both refer to it. Queues are locals of
    // the tests and go before all three.
    ManualAudioQueueClock clock;
    VirtualAudioBackend backend{clock};
    VirtualQueueRecorder recorder{clock};
};

TEST_F(VirtualAudioQueueTest, OutputBuffersComeBackOnePerBufferDurationOfClockTime)
{
    auto queue = makeQueue(AudioDirection::output, PcmFormat{8000, 1}, 50);
    ASSERT_EQ(queue->start(), asOk);
    struct Step
    {
        int64_t advanceMs;
        int expectedCallbacks;
    };
    // The clock passes through 25, 50, 100, 149, 150 and 250 ms. At 149 the third buffer is still
    // 1 ms short, and the last step covers two buffers at once.
    const Step steps[] = {{25, 0}, {25, 1}, {50, 2}, {49, 2}, {1, 3}, {100, 5}};
    for (const Step& step : steps)
    {
        clock.advanceMs(step.advanceMs);
        // Waits out the lag of the queue's thread; the exact comparison after it catches a
        // callback too many.
        ASSERT_TRUE(eventually([&] { return recorder.callbacks >= step.expectedCallbacks; }));
        EXPECT_EQ(recorder.callbacks, step.expectedCallbacks) << "at " << clock.nowNanos() / kMs << " ms";
    }
    // The last two were due at 200 and 250, but the clock already stood at 250 when they were
    // handed back.
    EXPECT_EQ(recorder.timesMs(), (std::vector<int64_t>{50, 100, 150, 250, 250}));
}

TEST_F(VirtualAudioQueueTest, StarvedOutputRestartsPacingAtTheNextEnqueue)
{
    recorder.requeue = false;
    // Only one buffer is queued and none is requeued, so the queue runs dry at 50 ms. The second
    // buffer is held back for later.
    auto queue = makeQueue(AudioDirection::output, PcmFormat{8000, 1}, 50, 1);
    AudioQueueBuffer* buffer = nullptr;
    ASSERT_EQ(queue->allocateBuffer(800, &buffer), asOk);
    buffer->sizeBytes = 800;
    ASSERT_EQ(queue->start(), asOk);
    clock.advanceMs(50);
    ASSERT_TRUE(eventually([&] { return recorder.callbacks == 1; }));

    clock.advanceMs(200); // nothing to play: the device idles
    ASSERT_EQ(queue->enqueueBuffer(buffer), asOk);
    // Brings the clock to 290, 10 ms before the buffer enqueued at 250 is due.
    clock.advanceMs(40);
    clock.advanceMs(10);
    ASSERT_TRUE(eventually([&] { return recorder.callbacks == 2; }));
    // Played from the enqueue at 250, not at once as if the idle time had been played.
    EXPECT_EQ(recorder.timesMs(), (std::vector<int64_t>{50, 300}));
}

TEST_F(VirtualAudioQueueTest, InputIsSilenceOfWholeBuffersAtPace)
{
    auto queue = makeQueue(AudioDirection::input, PcmFormat{16000, 2}, 50);
    ASSERT_EQ(queue->start(), asOk);
    for (int i = 1; i <= 4; ++i)
    {
        clock.advanceMs(50);
        // Waiting at every step gives each buffer its own time; a single advance of 200 ms could
        // stamp them all with 200.
        ASSERT_TRUE(eventually([&] { return recorder.callbacks >= i; }));
    }
    // The queue goes first because sizes and allSilent are then read without the lock.
    queue.reset();
    EXPECT_EQ(recorder.timesMs(), (std::vector<int64_t>{50, 100, 150, 200}));
    // 16 frames per ms * 50 ms * 4 bytes per stereo frame = 3200.
    EXPECT_EQ(recorder.sizes, (std::vector<uint32_t>(4, 3200)));
    EXPECT_TRUE(recorder.allSilent);
}

TEST_F(VirtualAudioQueueTest, EveryHardwareIdIsRefusedAndTheQueueStillWorks)
{
    auto queue = makeQueue(AudioDirection::output, PcmFormat{16000, 2}, 50);
    const struct
    {
        const char* id;
        AudioStatus expected;
    } cases[] = {{"default", asUnknownDevice},
                 {"hw:0,0", asUnknownDevice},
                 {"", asInvalidParameter},
                 {nullptr, asInvalidParameter}};
    for (const auto& c : cases)
    {
        // A null id is replaced in the message, since streaming a null char pointer is undefined.
        EXPECT_EQ(queue->setCurrentDevice(c.id), c.expected) << (c.id ? c.id : "(null)");
    }
    ASSERT_EQ(queue->start(), asOk);
    // The same id gave asUnknownDevice before the start, so the running state takes precedence
    // over the id.
    EXPECT_EQ(queue->setCurrentDevice("default"), asQueueRunning);
    clock.advanceMs(50);
    EXPECT_TRUE(eventually([&] { return recorder.callbacks == 1; }));
}

TEST_F(VirtualAudioQueueTest, NoCallbackAfterAnImmediateStop)
{
    for (const bool fromCallback : {false, true})
    {
        SCOPED_TRACE(fromCallback ? "stopped from its callback" : "stopped from outside");
        // The recorder serves both rounds, so its count starts over before the next queue exists.
        recorder.callbacks = 0;
        recorder.stopAt = fromCallback ? 2 : -1;
        auto queue = makeQueue(AudioDirection::output, PcmFormat{8000, 1}, 10);
        ASSERT_EQ(queue->start(), asOk);
        clock.advanceMs(20);
        ASSERT_TRUE(eventually([&] { return recorder.callbacks >= 2; }));
        if (!fromCallback)
        {
            ASSERT_EQ(queue->stop(true), asOk);
        }
        // The stop from the callback happens on the queue's thread, so the test has to wait for it
        // to show.
        ASSERT_TRUE(eventually([&] { return !queue->isRunning(); }));
        // Time for ten more buffers, had the queue gone on.
        clock.advanceMs(100);
        EXPECT_EQ(recorder.callbacks, 2);
        // It starts again after either kind of stop.
        ASSERT_EQ(queue->start(), asOk);
        clock.advanceMs(10);
        EXPECT_TRUE(eventually([&] { return recorder.callbacks == 3; }));
    }
}

// Counts what it is asked to create; fails with a status of its own.
class CountingBackend : public IAudioBackend
{
public:
    explicit CountingBackend(AudioStatus answer) : answer(answer)
    {}
    AudioStatus createQueue(AudioDirection, const PcmFormat&, AudioQueueCallback, void*,
                            std::unique_ptr<AudioQueue>&) override
    {
        ++created;
        // Leaves the queue pointer untouched; the status alone tells the test which backend was
        // asked.
        return answer;
    }
    const AudioStatus answer;
    int created = 0;
};

TEST(SystemAudioBackend, TakesTheCardWhenThereIsOneAndLogsEachChange)
{
    CapturedLog log;
    CountingBackend hardware(-1001);
    CountingBackend fallback(-1002);
    bool card = false;
    // The probe reads card by reference, so each step can plug or unplug the card for the same
    // backend object.
    SystemAudioBackend system([&card] { return card; }, hardware, fallback);
    // The line counts are running totals. The first choice is logged too, a repeated one adds
    // nothing, and going back to the virtual device logs a second line for it.
    const struct
    {
        bool card;
        AudioStatus expected;
        size_t hardwareLines;
        size_t virtualLines;
    } steps[] = {
        {false, -1002, 0, 1}, {false, -1002, 0, 1}, {true, -1001, 1, 1}, {true, -1001, 1, 1}, {false, -1002, 1, 2}};
    for (const auto& step : steps)
    {
        card = step.card;
        std::unique_ptr<AudioQueue> queue;
        EXPECT_EQ(
            system.createQueue(AudioDirection::output, PcmFormat{}, VirtualQueueRecorder::onBuffer, nullptr, queue),
            step.expected);
        EXPECT_EQ(log.count("audio queues use ALSA", ILogger::lInfo), step.hardwareLines);
        EXPECT_EQ(log.count("audio queues use the virtual device", ILogger::lInfo), step.virtualLines);
    }
    EXPECT_EQ(hardware.created, 2);
    EXPECT_EQ(fallback.created, 3);
}

TEST(SystemAudioBackend, InstalledBackendOverridesTheDefault)
{
    CountingBackend installed(-1003);
    installAudioBackend(&installed);
    std::unique_ptr<AudioQueue> queue;
    EXPECT_EQ(AudioQueue::newInput(PcmFormat{}, VirtualQueueRecorder::onBuffer, nullptr, queue), -1003);
    // Null brings back the default, before the installed backend goes out of scope.
    installAudioBackend(nullptr);
    // The queue is never started, so the callback is not run with its null user pointer.
    EXPECT_EQ(AudioQueue::newInput(PcmFormat{}, VirtualQueueRecorder::onBuffer, nullptr, queue), asOk);
    EXPECT_EQ(installed.created, 1);
}
} // namespace
