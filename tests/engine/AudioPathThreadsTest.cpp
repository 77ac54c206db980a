// Capture and playout hand-overs between a device thread and "engineMainQ", for ThreadSanitizer.

#include "audio/AudioPathSupport.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Codec = ConfigurationObjects::TxAudio;

// Runs the body on a "device thread" until the returned stopper is called.
class DeviceThread
{
public:
    // The body is copied into the thread, but what it captured by reference is not, so those
    // objects must outlive stop().
    template <typename Body>
    explicit DeviceThread(Body body)
        : m_thread([this, body] {
              while (!m_stop.load())
              {
                  body();
                  // Counted after the body returns, so rounds() > 20 means at least 21 complete
                  // device callbacks.
                  ++m_rounds;
                  std::this_thread::sleep_for(std::chrono::microseconds(100));
              }
          })
    {}
    // A failed ASSERT leaves a test before its own stop(); joining here keeps std::thread from
    // being destroyed while joinable, which would terminate the process.
    ~DeviceThread()
    {
        stop();
    }
    void stop()
    {
        m_stop.store(true);
        // The tests call stop() and the destructor calls it again, so the second call must find
        // nothing to join.
        if (m_thread.joinable())
        {
            m_thread.join();
        }
    }
    int rounds() const
    {
        return m_rounds.load();
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_rounds{0};
    // Declared last: members are initialised in this order, and the thread reads m_stop and
    // m_rounds as soon as it runs.
    std::thread m_thread;
};

TEST(AudioPathThreads, CaptureWhileSubscribersComeAndGoAndTheQueueRestarts)
{
    CapturedLog log;
    AudioEngine audio;
    auto* input = new AudioInput();
    audio.configure(*input);
    std::vector<std::string> callsA;
    std::vector<std::string> callsB;
    RecordingSubscriber a("A", callsA, audio.keyOf(Codec::ctPcm), 20, 0);
    RecordingSubscriber b("B", callsB, audio.keyOf(Codec::ctPcm), 40, 0);
    const std::vector<short> pcm(640, 300);

    DeviceThread device([&] { input->notifyTargets(pcm.data(), pcm.size()); });
    for (int i = 0; i < 30; ++i)
    {
        audio.onQueue([&] {
            bool added = false;
            bool failed = false;
            input->registerNotificationTarget(&a, &added, &failed);
            input->registerNotificationTarget(&b, &added, &failed);
        });
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        audio.onQueue([&] {
            bool removed = false;
            // Even rounds drop a and odd rounds drop b, so the other one is still registered
            // across the restart below.
            input->unregisterNotificationTarget(i % 2 == 0 ? &a : &b, &removed);
        });
        // True for i = 9, 19 and 29: three restarts while the device keeps delivering.
        if (i % 10 == 9)
        {
            audio.queue().stop();
            audio.queue().start();
        }
        audio.onQueue([&] { input->unregisterAllNotificationTargets(); });
    }
    ASSERT_TRUE(eventually([&] { return device.rounds() > 20; }));
    device.stop();
    // Drained only after the device thread has ended, so it can queue no new capture before the
    // reference count is compared.
    audio.drain();
    EXPECT_EQ(input->getRefCount(), 1);
    input->__release_a_reference();
}

TEST(AudioPathThreads, PlayoutWhileTheDeviceIsStoppedAndClosedForIdleness)
{
    CapturedLog log;
    AudioEngine audio;
    auto* speaker = new TestSpeaker();
    audio.configure(*speaker);
    std::atomic<uint64_t> now{1000};
    speaker->setTickMsSource([&] { return now.load(); });
    ScriptedSource source(10, 160);
    std::vector<std::vector<short>> buffers(3, std::vector<short>(160));
    size_t next = 0;

    DeviceThread device([&] {
        speaker->pollIntoV2(buffers[next].data(), 160, nullptr, nullptr);
        next = (next + 1) % buffers.size();
    });
    for (int i = 0; i < 30; ++i)
    {
        audio.onQueue([&] { speaker->registerSource(&source); });
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Even rounds stop the speaker with its source still registered; odd rounds take the
        // source away and let 6000 ms pass before housekeeping runs.
        if (i % 2 == 0)
        {
            audio.onQueue([&] { speaker->stop(); });
            audio.onQueue([&] { speaker->unregisterSource(&source); });
        }
        else
        {
            audio.onQueue([&] { speaker->unregisterSource(&source); });
            now += 6000;
            audio.onQueue([&] { speaker->performHousekeeping(); });
        }
    }
    ASSERT_TRUE(eventually([&] { return device.rounds() > 20; }));
    device.stop();
    audio.drain();
    EXPECT_EQ(speaker->getRefCount(), 1);
    // One close a round: 15 by stop() and 15 by housekeeping.
    EXPECT_EQ(speaker->closes.load(), 30);
    speaker->__release_a_reference();
}

} // namespace
