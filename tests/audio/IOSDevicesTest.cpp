/*
 * Runs the microphone and speaker devices on a virtual audio back end, with a probe in between
 * that records and can disturb what they do. A device gets its queue from ProbeBackend; the
 * ProbeQueue notes the calls and passes them to the virtual queue, whose buffers return through a
 * trampoline to the device's callback. Tests call the devices on "engineMainQ" through onEngine(),
 * advance the manual clock to make buffers come due, and wait with eventually(), reading the
 * probe's records under its lock. Each device holds one test reference from configure(), released
 * after the device is stopped.
 */
#include "audio/IOSMicrophone.h"
#include "audio/IOSSpeaker.h"
#include "engine/Engine.h"
#include "platform/AudioQueueBackends.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace platform;

namespace {
// A queue of the virtual device, seen from the test: what the device allocates, enqueues and selects;
// it can fail to start, and hand a buffer back while it is being stopped, as a late one would come.
class ProbeQueue final : public AudioQueue
{
public:
    ProbeQueue(AudioDirection direction, const PcmFormat& format, AudioQueueCallback callback, void* userData,
               IAudioBackend& inner)
        : AudioQueue(direction, format, callback, userData), m_deviceCallback(callback), m_deviceUser(userData)
    {
        // The inner queue gets the trampoline and this object instead of the device's callback and
        // user data. With the device's own pair it would hand the device the inner queue, and
        // buffers enqueued there would pass the probe unrecorded.
        inner.createQueue(direction, format, &ProbeQueue::trampoline, this, m_inner);
    }

    AudioStatus allocateBuffer(uint32_t capacityBytes, AudioQueueBuffer** out) override
    {
        std::lock_guard<std::mutex> guard(lock);
        allocatedBytes.push_back(capacityBytes);
        return m_inner->allocateBuffer(capacityBytes, out);
    }
    AudioStatus freeBuffer(AudioQueueBuffer* buffer) override
    {
        return m_inner->freeBuffer(buffer);
    }
    AudioStatus enqueueBuffer(AudioQueueBuffer* buffer) override
    {
        {
            // The lock covers the recording alone and is released before the inner call:
            // std::mutex is not recursive, so a callback that enqueued from inside that call would
            // otherwise block on it.
            std::lock_guard<std::mutex> guard(lock);
            const auto* samples = reinterpret_cast<const int16_t*>(buffer->data);
            // Copies the samples, since the buffer is filled anew on its next round. sizeBytes / 2
            // turns bytes into 16-bit samples: 3200 bytes give 1600 entries.
            enqueued.emplace_back(samples, samples + buffer->sizeBytes / 2);
            lastBuffer = buffer;
        }
        ++*enqueueTotal;
        return m_inner->enqueueBuffer(buffer);
    }
    AudioStatus start() override
    {
        // Counted before the outcome is known, so a start that failStart refuses counts too.
        ++starts;
        return failStart ? asBackendFailure : m_inner->start();
    }
    AudioStatus stop(bool immediate) override
    {
        AudioQueueBuffer* late = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            // Picked under the lock before the inner queue stops. It is null when the flag is off
            // or nothing was enqueued yet, and then no late buffer comes.
            late = lateBufferOnStop ? lastBuffer : nullptr;
        }
        const AudioStatus status = m_inner->stop(immediate);
        if (late != nullptr)
        {
            // Filled to its capacity, so the device is offered a whole buffer of non-zero samples
            // and has no empty one as a reason to ignore it.
            std::memset(late->data, 0x11, late->capacityBytes);
            late->sizeBytes = late->capacityBytes;
            // Called after the inner stop and without the lock: a device that did enqueue the
            // buffer again would enter enqueueBuffer(), which takes the same mutex.
            m_deviceCallback(m_deviceUser, this, late);
        }
        return status;
    }
    AudioStatus flush() override
    {
        return m_inner->flush();
    }
    bool isRunning() const override
    {
        return m_inner->isRunning();
    }
    AudioStatus setCurrentDevice(const char* hardwareId) override
    {
        std::lock_guard<std::mutex> guard(lock);
        // A std::string must not be built from a null pointer, so null is recorded as text.
        selected.push_back(hardwareId != nullptr ? hardwareId : "(null)");
        return m_inner->setCurrentDevice(hardwareId);
    }

    // Takes the lock itself, so a caller must not hold it already.
    size_t enqueueCount()
    {
        std::lock_guard<std::mutex> guard(lock);
        return enqueued.size();
    }

    // Guards the three vectors and lastBuffer, which a test reads while callbacks may still write
    // them. The plain flags are not covered; the back end sets them before the device gets the
    // queue.
    std::mutex lock;
    std::vector<uint32_t> allocatedBytes;
    std::vector<std::vector<int16_t>> enqueued;
    std::vector<std::string> selected;
    AudioQueueBuffer* lastBuffer = nullptr;
    std::atomic<int> starts{0};
    bool failStart = false;
    bool lateBufferOnStop = false;
    // Survives the queue: counts the enqueues of every queue of the back end.
    std::atomic<int>* enqueueTotal = nullptr;

private:
    // Receives the probe as its user data, drops the inner queue's pointer and passes the probe in
    // its place, together with the device's original user data.
    static void trampoline(void* self, AudioQueue*, AudioQueueBuffer* buffer)
    {
        auto* probe = static_cast<ProbeQueue*>(self);
        probe->m_deviceCallback(probe->m_deviceUser, probe, buffer);
    }

    const AudioQueueCallback m_deviceCallback;
    void* const m_deviceUser;
    std::unique_ptr<AudioQueue> m_inner;
};

// Wraps the queues of another back end in ProbeQueues. The failure and late-buffer flags are
// copied into a queue as it is created, so a test has to set them before the device opens; a later
// change reaches only later queues.
class ProbeBackend final : public IAudioBackend
{
public:
    explicit ProbeBackend(IAudioBackend& inner) : m_inner(inner)
    {}
    AudioStatus createQueue(AudioDirection direction, const PcmFormat& format, AudioQueueCallback callback,
                            void* userData, std::unique_ptr<AudioQueue>& out) override
    {
        // Counts attempts, including those that failCreate refuses; a refused one leaves last and
        // out as they were.
        ++created;
        if (failCreate)
        {
            return asBackendFailure;
        }
        auto queue = std::make_unique<ProbeQueue>(direction, format, callback, userData, m_inner);
        queue->failStart = failStart;
        queue->lateBufferOnStop = lateBufferOnStop;
        // The queue keeps a pointer to this counter, so the back end must outlive its queues.
        queue->enqueueTotal = &enqueues;
        // Not owned: the device receives the queue through out, and last is valid only until that
        // queue is destroyed.
        last = queue.get();
        out = std::move(queue);
        return asOk;
    }

    std::atomic<int> created{0};
    std::atomic<int> enqueues{0};
    bool failCreate = false;
    bool failStart = false;
    bool lateBufferOnStop = false;
    ProbeQueue* last = nullptr;

private:
    IAudioBackend& m_inner;
};

// Delivers a constant and records how many samples each poll asked for.
class ConstantSource final : public IAudioSource
{
public:
    explicit ConstantSource(int16_t value) : m_value(value)
    {}
    void getSourceAudioTraits(bool* muted, int* leftVolume, int* rightVolume, int* gain) override
    {
        *muted = false;
        *leftVolume = 100;
        *rightVolume = 100;
        *gain = 0;
    }
    size_t pollSourceAudio(short* destination, size_t maxSamples, bool mix) override
    {
        asked.push_back(maxSamples);
        for (size_t i = 0; i < maxSamples; ++i)
        {
            destination[i] = static_cast<short>(mix ? destination[i] + m_value : m_value);
        }
        return maxSamples;
    }
    std::vector<size_t> asked; // on "engineMainQ" only

private:
    const int16_t m_value;
};

class IOSDevicesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Installed before a test body creates its devices, so that their queues come from the
        // probe.
        installAudioBackend(&probe);
    }
    void TearDown() override
    {
        // Runs before the fixture's members are destroyed, so the pointer to the probe is
        // withdrawn while the probe still exists.
        installAudioBackend(nullptr);
    }

    // Takes the test's own reference and sets an internal format of 16000 Hz stereo beside the
    // device format from the arguments. Buffer count 0 and, unless given, 0 ms leave the choice to
    // the device; the tests then see three buffers of 50 ms.
    template <typename Device> Device* configure(Device* device, int rate, int channels, int ms = 0)
    {
        device->__add_a_reference();
        device->setEngine(&engine);
        device->m_internalRate = 16000;
        device->m_internalChannels = 2;
        device->setSamplingRate(rate);
        device->setChannels(channels);
        device->setBufferCount(0);
        device->setMsPerBuffer(ms);
        return device;
    }

    // Runs on "engineMainQ", where the engine calls the devices.
    template <typename F> void onEngine(F f)
    {
        // The lambdas write to test locals through references, so this relies on submitAndWait()
        // returning only after f has run. A failed ASSERT here leaves just this helper, not the
        // calling test.
        ASSERT_TRUE(engine.getTaskExecutor()->submitAndWait("test", f));
    }

    // The order matters: virtualDevice refers to clock and probe to virtualDevice. Members are
    // destroyed in reverse, so the engine goes first and the clock after the back ends.
    CapturedLog log;
    ManualAudioQueueClock clock;
    VirtualAudioBackend virtualDevice{clock};
    ProbeBackend probe{virtualDevice};
    Engine engine;
};

TEST_F(IOSDevicesTest, MicrophoneOpensOnceWithDefaultBuffersAndClosesSilently)
{
    IOSMicrophone* microphone = configure(new IOSMicrophone, 16000, 2);
    bool started = false;
    bool again = false;
    onEngine([&] { started = microphone->start(); });
    onEngine([&] { again = microphone->start(); });
    EXPECT_TRUE(started && again);
    EXPECT_TRUE(microphone->isOpen());
    EXPECT_EQ(probe.created, 1);
    ASSERT_NE(probe.last, nullptr);
    EXPECT_EQ(probe.last->starts, 1);
    // 16000 Hz times 2 channels times 50 ms is 1600 samples, or 3200 bytes in each of the three
    // buffers. Device and internal format are equal, so both sizes match and there is no
    // resampler.
    EXPECT_EQ(microphone->m_deviceBufferSamples, 1600u);
    EXPECT_EQ(microphone->m_internalBufferSamples, 1600u);
    EXPECT_EQ(probe.last->allocatedBytes, (std::vector<uint32_t>(3, 3200)));
    EXPECT_EQ(microphone->getResampler(), nullptr);
    EXPECT_TRUE(probe.last->selected.empty());
    EXPECT_FALSE(log.contains("hardware id"));
    EXPECT_TRUE(log.contains("opened microphone", ILogger::lDebug));

    // Filled buffers go round: each comes back and is enqueued again.
    clock.advanceMs(100);
    // Three buffers are enqueued at the start; 100 ms fill two of 50 ms each, and their return
    // makes five.
    EXPECT_TRUE(eventually([&] { return probe.last->enqueueCount() >= 5; }));

    onEngine([&] { microphone->stop(); });
    EXPECT_FALSE(microphone->isOpen());
    EXPECT_TRUE(log.contains("closed microphone", ILogger::lDebug));
    // stop() has destroyed the queue, so probe.last must not be used from here on.
    EXPECT_EQ(AudioQueue::liveQueueCount(), 0);
    microphone->__release_a_reference();
}

TEST_F(IOSDevicesTest, RefusedHardwareIdIsLoggedAndTheDefaultDeviceOpens)
{
    IOSMicrophone* microphone = configure(new IOSMicrophone, 16000, 2);
    IOSSpeaker* speaker = configure(new IOSSpeaker, 16000, 2);
    microphone->setHardwareId("hw:CARD=Headset,DEV=0");
    speaker->setHardwareId("hw:CARD=Headset,DEV=0");
    bool micOpen = false;
    bool speakerOpen = false;
    onEngine([&] { micOpen = microphone->start(); });
    onEngine([&] { speakerOpen = speaker->startDevice(); });
    EXPECT_TRUE(micOpen && speakerOpen);
    // One line from each device, hence two.
    EXPECT_EQ(log.count("using specified hardware id 'hw:CARD=Headset,DEV=0'", ILogger::lInfo), 2u);
    EXPECT_TRUE(log.contains("failed to set hardware id 'hw:CARD=Headset,DEV=0' for microphone, status=-54 - "
                             "using default",
                             ILogger::lError));
    EXPECT_TRUE(log.contains("failed to set hardware id 'hw:CARD=Headset,DEV=0' for speaker, status=-54 - using "
                             "default",
                             ILogger::lError));
    onEngine([&] {
        microphone->stop();
        speaker->stop();
    });
    microphone->__release_a_reference();
    speaker->__release_a_reference();
}

TEST_F(IOSDevicesTest, ClosedMicrophoneIgnoresALateBuffer)
{
    // Set before start(), because the queue takes over the flag when it is created.
    probe.lateBufferOnStop = true;
    IOSMicrophone* microphone = configure(new IOSMicrophone, 16000, 2);
    onEngine([&] { microphone->start(); });
    // Read from the back end's total, since the queue's own records are gone after stop().
    const int before = probe.enqueues;
    const int32_t references = microphone->getRefCount();
    onEngine([&] { microphone->stop(); }); // the queue hands a full buffer back while it stops
    EXPECT_FALSE(microphone->isOpen());
    // Not captured (a capture task would hold a reference) and not enqueued again.
    EXPECT_EQ(microphone->getRefCount(), references);
    EXPECT_EQ(probe.enqueues, before);
    microphone->__release_a_reference();
}

TEST_F(IOSDevicesTest, SpeakerFillsWithComfortNoiseWhileTheOutputAgcCollects)
{
    IOSSpeaker* speaker = configure(new IOSSpeaker, 16000, 2, 5);
    speaker->createAgc(16000, 2, AudioUtils::Agc::amFixedDigital, 0, 255, 9, true, 3);
    ASSERT_NE(speaker->getAgc(), nullptr);
    bool open = false;
    onEngine([&] { open = speaker->startDevice(); });
    ASSERT_TRUE(open);
    ProbeQueue* queue = probe.last;
    // The three priming mixes come back: 80 frames each, short of the AGC's 10 ms frame at first.
    ASSERT_TRUE(eventually([&] { return queue->enqueueCount() >= 3; }));
    std::vector<int16_t> first;
    {
        // Further buffers may be enqueued meanwhile and move the vector's storage, so the entry is
        // copied under the lock.
        std::lock_guard<std::mutex> guard(queue->lock);
        first = queue->enqueued.front();
    }
    // 5 ms at 16000 Hz are 80 frames, 160 samples in stereo. The next two checks tell quiet noise
    // from plain silence: no sample beyond 65 in size, and at least one that is not zero.
    EXPECT_EQ(first.size(), 160u);
    EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](int16_t s) { return std::abs(s) <= 65; }));
    EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](int16_t s) { return s != 0; }));
    EXPECT_TRUE(log.contains("creating white noise for speaker", ILogger::lDebug));
    onEngine([&] { speaker->stop(); });
    speaker->__release_a_reference();
}

// The mixer works in the internal format (16000 Hz stereo) and the queue plays the device's.
TEST_F(IOSDevicesTest, SpeakerMixesOneInternalBufferAndPlaysOneDeviceBufferPerQueueBuffer)
{
    const struct
    {
        int rate;
        int channels;
        // Samples in 50 ms over all channels: 48000 * 2 / 20 is 4800, and 8000 / 20 is 400.
        size_t deviceSamples;
    } formats[] = {{16000, 2, 1600}, {8000, 1, 400}, {48000, 2, 4800}};
    for (const auto& format : formats)
    {
        SCOPED_TRACE(std::to_string(format.rate) + " Hz, " + std::to_string(format.channels) + " channels");
        log.clear();
        IOSSpeaker* speaker = configure(new IOSSpeaker, format.rate, format.channels);
        ConstantSource source(1000);
        // Registering the first source opens the speaker; startDevice() is not called here.
        onEngine([&] { speaker->registerSource(&source); });
        ASSERT_TRUE(speaker->isOpen());
        ProbeQueue* queue = probe.last;
        EXPECT_EQ(queue->allocatedBytes, (std::vector<uint32_t>(3, static_cast<uint32_t>(2 * format.deviceSamples))));
        const int buffers = 12;
        // Each round waits for one more buffer before the clock moves on by one buffer length, so
        // mixing keeps pace with playback instead of the clock running ahead.
        for (int i = 0; i < buffers && queue->enqueueCount() < static_cast<size_t>(buffers); ++i)
        {
            ASSERT_TRUE(eventually([&] { return queue->enqueueCount() >= static_cast<size_t>(i + 1); }));
            clock.advanceMs(50);
        }
        ASSERT_TRUE(eventually([&] { return queue->enqueueCount() >= static_cast<size_t>(buffers); }));
        std::vector<std::vector<int16_t>> played;
        {
            std::lock_guard<std::mutex> guard(queue->lock);
            played = queue->enqueued;
        }
        std::vector<size_t> asked;
        onEngine([&] {
            // The source records on "engineMainQ", so the record is copied there too. It is
            // unregistered in the same task because it is a local of this loop round.
            asked = source.asked;
            speaker->unregisterSource(&source);
            speaker->stop();
        });
        // Every mix asks for one internal buffer: 50 ms of 16000 Hz stereo.
        ASSERT_FALSE(asked.empty());
        // The number is the same for all three device formats, which shows that the mix comes
        // before the conversion.
        EXPECT_TRUE(std::all_of(asked.begin(), asked.end(), [](size_t n) { return n == 1600; }));
        // Every queue buffer carries about 50 ms of the device format once the conversion has filled its
        // filter; the steady level is the source's.
        for (size_t i = 3; i < played.size(); ++i)
        {
            // The tolerance is 2 percent: 32 samples for 1600, 8 for 400 and 96 for 4800. The loop
            // starts at 3 to leave out the first three buffers, in which the filter may still be
            // filling.
            EXPECT_NEAR(static_cast<double>(played[i].size()), static_cast<double>(format.deviceSamples),
                        format.deviceSamples / 50.0)
                << "buffer " << i;
            EXPECT_NEAR(played[i][played[i].size() / 2], 1000, 30) << "buffer " << i;
        }
        EXPECT_FALSE(log.contains("creating white noise"));
        speaker->__release_a_reference();
    }
}

TEST_F(IOSDevicesTest, DeviceThatFailsToOpenOrStartStaysClosedWithNothingQueued)
{
    const struct
    {
        bool failCreate;
        bool failStart;
        const char* speakerLine;
        const char* microphoneLine;
    } cases[] = {{true, false, "failed to open speaker, status=-53", "failed to open microphone, status=-53"},
                 {false, true, "failed to start speaker, status=-53", "failed to start microphone, status=-53"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.speakerLine);
        log.clear();
        probe.failCreate = c.failCreate;
        probe.failStart = c.failStart;
        IOSSpeaker* speaker = configure(new IOSSpeaker, 48000, 2);
        IOSMicrophone* microphone = configure(new IOSMicrophone, 8000, 1);
        ConstantSource source(1000);
        // Starts as true, so the check for false passes only if start() really returned it.
        bool micOpened = true;
        onEngine([&] {
            speaker->registerSource(&source);
            micOpened = microphone->start();
        });
        onEngine([] {}); // anything the failed opening left queued would have run by now
        EXPECT_FALSE(speaker->isOpen());
        EXPECT_FALSE(microphone->isOpen());
        EXPECT_FALSE(micOpened);
        EXPECT_TRUE(log.contains(c.speakerLine, ILogger::lFatal));
        EXPECT_TRUE(log.contains(c.microphoneLine, ILogger::lFatal));
        onEngine([&] { EXPECT_TRUE(source.asked.empty()); });
        // Only the reference from configure() is left; one held by a failed opening or a waiting
        // task would show here.
        EXPECT_EQ(speaker->getRefCount(), 1);
        EXPECT_EQ(microphone->getRefCount(), 1);
        EXPECT_EQ(AudioQueue::liveQueueCount(), 0);
        onEngine([&] {
            speaker->unregisterSource(&source);
            speaker->stop();
            microphone->stop();
        });
        speaker->__release_a_reference();
        microphone->__release_a_reference();
    }
}
} // namespace
