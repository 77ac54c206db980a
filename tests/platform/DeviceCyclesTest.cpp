/*
 * Takes one microphone and two speakers through eight cycles of opening, running and closing.
 * Device calls within the cycles are made in tasks on the engine's executor, while the test thread
 * submits them and waits for the source's poll count to grow. At the end no audio queue may be
 * left and the reference counts checked must be back at the test's own.
 */
#include "audio/IOSMicrophone.h"
#include "audio/IOSSpeaker.h"
#include "engine/Engine.h"
#include "platform/AudioQueue.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>

// The platform devices opened and closed again and again while their queue threads capture and the
// engine mixes, on the virtual device's real clock with 5 ms buffers: a run for the thread checker.
namespace {
// One instance feeds both speakers, so polls adds up the requests of the two.
class CountingSource final : public IAudioSource
{
public:
    void getSourceAudioTraits(bool* muted, int* leftVolume, int* rightVolume, int* gain) override
    {
        *muted = false;
        *leftVolume = 50; // not plain: the mixer goes through its scratch
        *rightVolume = 100;
        *gain = 0;
    }
    size_t pollSourceAudio(short* destination, size_t maxSamples, bool) override
    {
        for (size_t i = 0; i < maxSamples; ++i)
        {
            destination[i] = static_cast<short>(i);
        }
        ++polls;
        return maxSamples;
    }
    std::atomic<int> polls{0};
};

// Returns a configured but unopened device holding one reference, which the caller must release.
template <typename Device> Device* makeDevice(Engine& engine, int rate, int channels)
{
    auto* device = new Device;
    device->__add_a_reference();
    device->setEngine(&engine);
    // The engine side is 16 kHz stereo. A device at 8 kHz mono or 48 kHz stereo therefore needs
    // conversion, and one at 16 kHz stereo does not.
    device->m_internalRate = 16000;
    device->m_internalChannels = 2;
    device->setSamplingRate(rate);
    device->setChannels(channels);
    device->setMsPerBuffer(5);
    return device;
}

TEST(DeviceCycles, OpenAndCloseWhileCapturingAndMixing)
{
    Engine engine;
    TaskExecutor* queue = engine.getTaskExecutor();
    // One device with a conversion each way, one without.
    IOSMicrophone* microphone = makeDevice<IOSMicrophone>(engine, 8000, 1);
    IOSSpeaker* speaker = makeDevice<IOSSpeaker>(engine, 48000, 2);
    IOSSpeaker* plainSpeaker = makeDevice<IOSSpeaker>(engine, 16000, 2);
    CountingSource source;
    for (int cycle = 0; cycle < 8; ++cycle)
    {
        ASSERT_TRUE(queue->submitAndWait("open", [&] {
            EXPECT_TRUE(microphone->start());
            // The speakers get no start() here; registering the source has to be enough to bring
            // the polls awaited below.
            speaker->registerSource(&source);
            plainSpeaker->registerSource(&source);
        }));
        // Taken afresh in each cycle, so polls from earlier cycles cannot satisfy the wait.
        const int polled = source.polls;
        ASSERT_TRUE(eventually([&] { return source.polls > polled + 6; }));
        ASSERT_TRUE(queue->submitAndWait("close", [&] {
            microphone->stop();
            speaker->unregisterSource(&source);
            plainSpeaker->unregisterSource(&source);
            // Even cycles close the speakers with stop(), odd ones with stopDevice(), so both ways
            // are followed by a reopening.
            if (cycle % 2 == 0)
            {
                speaker->stop();
                plainSpeaker->stop();
            }
            else
            {
                speaker->stopDevice();
                plainSpeaker->stopDevice();
            }
        }));
        EXPECT_FALSE(microphone->isOpen());
        EXPECT_FALSE(speaker->isOpen());
    }
    // An empty task, waited for so that work queued by the last close is done before the counts
    // are read.
    ASSERT_TRUE(queue->submitAndWait("drain", [] {}));
    EXPECT_EQ(platform::AudioQueue::liveQueueCount(), 0);
    // The one left is the reference taken in makeDevice; a higher count would mean something still
    // holds the device.
    EXPECT_EQ(speaker->getRefCount(), 1);
    EXPECT_EQ(microphone->getRefCount(), 1);
    microphone->__release_a_reference();
    speaker->__release_a_reference();
    plainSpeaker->__release_a_reference();
}
} // namespace
