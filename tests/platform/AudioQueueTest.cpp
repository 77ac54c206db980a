/*
 * Runs AudioQueue against real time through its factories, its buffer calls and both kinds of
 * stop. A buffer is allocated from the queue, filled, enqueued and later handed to a shared
 * callback, which counts it and normally enqueues it again, so that a few buffers keep the queue
 * going. The test thread polls the counters while callbacks arrive on another thread, hence the
 * atomics. Each recorder is declared before its queue, so the queue is destroyed before the object
 * its callback points to.
 */
#include "platform/AudioQueue.h"
#include "runtime/ProcessUtils.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

using namespace platform;

namespace {
struct Recorder
{
    std::atomic<int> callbacks{0};
    std::atomic<bool> allSilent{true};
    std::atomic<bool> requeue{true};
    std::atomic<bool> onOwnThread{true};
    // Taken while the test constructs the recorder, so it holds the test's thread; a callback
    // arriving on that thread clears onOwnThread.
    std::thread::id creator = std::this_thread::get_id();

    static void onBuffer(void* user, AudioQueue* queue, AudioQueueBuffer* buffer)
    {
        auto* self = static_cast<Recorder*>(user);
        if (std::this_thread::get_id() == self->creator)
        {
            self->onOwnThread = false;
        }
        // Only input buffers are checked for silence. Output buffers hold what the test wrote,
        // such as 0x55.
        if (queue->direction() == AudioDirection::input)
        {
            for (uint32_t i = 0; i < buffer->sizeBytes; ++i)
            {
                if (buffer->data[i] != 0)
                {
                    self->allSilent = false;
                }
            }
        }
        // Counted after the silence check, so a test that has seen the count also sees the verdict
        // on that buffer.
        self->callbacks++;
        if (self->requeue)
        {
            queue->enqueueBuffer(buffer);
        }
    }
};

TEST(AudioQueue, OutputIsConsumedAtRealTimePace)
{
    Recorder recorder;
    std::unique_ptr<AudioQueue> queue;
    ASSERT_EQ(AudioQueue::newOutput(PcmFormat{8000, 1}, Recorder::onBuffer, &recorder, queue), asOk);
    AudioQueueBuffer* buffer = nullptr;
    ASSERT_EQ(queue->allocateBuffer(320, &buffer), asOk); // 20 ms at 8 kHz mono
    std::memset(buffer->data, 0x55, 320);
    // The allocated size is only the capacity; sizeBytes says how much of it is filled.
    buffer->sizeBytes = 320;
    ASSERT_EQ(queue->enqueueBuffer(buffer), asOk);

    // Read before start(), so the measured time cannot come out shorter than the playing time. The
    // bound of 180 leaves 20 ms of slack.
    const uint64_t started = Utils::getTickMs();
    ASSERT_EQ(queue->start(), asOk);
    EXPECT_TRUE(queue->isRunning());
    ASSERT_TRUE(eventually([&] { return recorder.callbacks >= 10; }));
    const uint64_t elapsed = Utils::getTickMs() - started;
    // Ten 20 ms buffers cannot be played in less than about 200 ms.
    EXPECT_GE(elapsed, 180u);
    EXPECT_TRUE(recorder.onOwnThread);

    ASSERT_EQ(queue->stop(true), asOk);
    EXPECT_FALSE(queue->isRunning());
    // After an immediate stop the count must stand still. The 60 ms sleep is three buffer lengths,
    // enough for a queue still running to show itself.
    const int atStop = recorder.callbacks;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(recorder.callbacks, atStop);
}

TEST(AudioQueue, InputDeliversSilence)
{
    Recorder recorder;
    std::unique_ptr<AudioQueue> queue;
    ASSERT_EQ(AudioQueue::newInput(PcmFormat{16000, 2}, Recorder::onBuffer, &recorder, queue), asOk);
    for (int i = 0; i < 3; ++i)
    {
        AudioQueueBuffer* buffer = nullptr;
        ASSERT_EQ(queue->allocateBuffer(640, &buffer), asOk);
        // Filled with non-zero bytes, so silence found in the callback must come from the queue.
        std::memset(buffer->data, 0x7f, 640);
        ASSERT_EQ(queue->enqueueBuffer(buffer), asOk);
    }
    ASSERT_EQ(queue->start(), asOk);
    // Three buffers can give six callbacks only if requeued ones are delivered again.
    ASSERT_TRUE(eventually([&] { return recorder.callbacks >= 6; }));
    queue.reset(); // disposing stops it
    EXPECT_TRUE(recorder.allSilent);
}

TEST(AudioQueue, DrainingStopPlaysWhatIsQueuedThenEnds)
{
    Recorder recorder;
    // Each buffer is to come back once, which makes the final count exact.
    recorder.requeue = false;
    std::unique_ptr<AudioQueue> queue;
    ASSERT_EQ(AudioQueue::newOutput(PcmFormat{8000, 1}, Recorder::onBuffer, &recorder, queue), asOk);
    for (int i = 0; i < 3; ++i)
    {
        AudioQueueBuffer* buffer = nullptr;
        // 80 bytes are 40 mono frames of 16 bits, or 5 ms at 8 kHz.
        ASSERT_EQ(queue->allocateBuffer(80, &buffer), asOk);
        buffer->sizeBytes = 80;
        ASSERT_EQ(queue->enqueueBuffer(buffer), asOk);
    }
    ASSERT_EQ(queue->start(), asOk);
    ASSERT_EQ(queue->stop(false), asOk);
    // A draining stop may return with buffers still to be played, so the end is awaited through
    // isRunning().
    ASSERT_TRUE(eventually([&] { return !queue->isRunning(); }));
    EXPECT_EQ(recorder.callbacks, 3);
}

TEST(AudioQueue, RefusesBadArguments)
{
    Recorder recorder;
    std::unique_ptr<AudioQueue> queue;
    EXPECT_EQ(AudioQueue::newOutput(PcmFormat{8000, 1}, nullptr, nullptr, queue), asInvalidParameter);
    EXPECT_EQ(queue, nullptr);
    EXPECT_EQ(AudioQueue::newOutput(PcmFormat{0, 1}, Recorder::onBuffer, &recorder, queue), asInvalidParameter);
    EXPECT_EQ(AudioQueue::newInput(PcmFormat{8000, 0}, Recorder::onBuffer, &recorder, queue), asInvalidParameter);

    ASSERT_EQ(AudioQueue::newOutput(PcmFormat{8000, 1}, Recorder::onBuffer, &recorder, queue), asOk);
    AudioQueueBuffer* buffer = nullptr;
    EXPECT_EQ(queue->allocateBuffer(0, &buffer), asInvalidParameter);
    ASSERT_EQ(queue->allocateBuffer(16, &buffer), asOk);
    // One byte more than the capacity of 16.
    buffer->sizeBytes = 17;
    EXPECT_EQ(queue->enqueueBuffer(buffer), asInvalidParameter);

    // A buffer the queue did not allocate gets a status of its own, distinct from that for a bad
    // size.
    AudioQueueBuffer stranger;
    EXPECT_EQ(queue->enqueueBuffer(&stranger), asInvalidBuffer);
    EXPECT_EQ(queue->freeBuffer(&stranger), asInvalidBuffer);
    EXPECT_EQ(queue->freeBuffer(buffer), asOk);
    // Once freed, the pointer is as foreign to the queue as stranger is.
    EXPECT_EQ(queue->enqueueBuffer(buffer), asInvalidBuffer);
}
} // namespace
