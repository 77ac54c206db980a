#include "audio/ApplicationMicrophone.h"
#include "audio/ApplicationSpeaker.h"

#include "EngineTestPolicy.h"
#include "audio/IAudioSource.h"
#include "runtime/TaskExecutor.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"
#include "support/ScratchDirectory.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct CtlCall
{
    int16_t device;
    int16_t instance;
    int op;
    bool operator==(const CtlCall& other) const
    {
        return device == other.device && instance == other.instance && op == other.op;
    }
};

std::ostream& operator<<(std::ostream& os, const CtlCall& call)
{
    return os << "(" << call.device << "," << call.instance << "," << call.op << ")";
}

std::mutex g_callLock;
std::vector<CtlCall> g_calls;
std::atomic<int32_t> g_startAnswer{0};

int32_t recordingHostCtl(int16_t device, int16_t instance, VocadeAudioDeviceCtlOp_t op, uintptr_t param)
{
    EXPECT_EQ(param, 0u);
    {
        std::lock_guard<std::mutex> guard(g_callLock);
        g_calls.push_back({device, instance, static_cast<int>(op)});
    }
    if (op == VOCADE_AUDIO_DEVICE_CTL_CREATE)
    {
        return 7;
    }
    return op == VOCADE_AUDIO_DEVICE_CTL_START ? g_startAnswer.load() : 0;
}

std::vector<CtlCall> takeCalls()
{
    std::lock_guard<std::mutex> guard(g_callLock);
    std::vector<CtlCall> calls;
    calls.swap(g_calls);
    return calls;
}

struct OpCase
{
    const char* name;
    bool speaker;
    bool withCallback;
    int16_t instanceId;
    int32_t startAnswer;
    bool started;
    bool running; // speakers only
    std::vector<int> ops;
};

class HostDeviceOps : public ::testing::TestWithParam<OpCase>
{
};

// Start, stop, then the last reference: the host sees exactly these operations for device 5.
TEST_P(HostDeviceOps, FollowTheCallbackRules)
{
    const OpCase& c = GetParam();
    takeCalls();
    g_startAnswer = c.startAnswer;
    if (c.speaker)
    {
        auto* speaker = new ApplicationSpeaker();
        speaker->__add_a_reference();
        speaker->setDeviceId(5);
        speaker->setInstanceId(c.instanceId);
        if (c.withCallback)
        {
            speaker->setDeviceCtlFunc(&recordingHostCtl);
        }
        EXPECT_EQ(speaker->startDevice(), c.started);
        EXPECT_EQ(speaker->isRunning(), c.running);
        speaker->stopDevice();
        EXPECT_FALSE(speaker->isRunning());
        speaker->__release_a_reference();
    }
    else
    {
        auto* microphone = new ApplicationMicrophone();
        microphone->__add_a_reference();
        microphone->setDeviceId(5);
        microphone->setInstanceId(c.instanceId);
        if (c.withCallback)
        {
            microphone->setDeviceCtlFunc(&recordingHostCtl);
        }
        EXPECT_EQ(microphone->start(), c.started);
        microphone->stop();
        microphone->__release_a_reference();
    }
    std::vector<CtlCall> expected;
    for (int op : c.ops)
    {
        expected.push_back({5, c.instanceId, op});
    }
    EXPECT_EQ(takeCalls(), expected);
    g_startAnswer = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostDeviceOps,
    ::testing::Values(OpCase{"Microphone", false, true, 2, 0, true, false, {3, 4, 4, 2}},
                      OpCase{"MicrophoneWithoutCallback", false, false, 2, 0, false, false, {}},
                      OpCase{"MicrophoneStartRefused", false, true, 2, 1, false, false, {3, 4, 4, 2}},
                      OpCase{"MicrophoneInstanceZero", false, true, 0, 0, true, false, {3, 4, 4}},
                      OpCase{"Speaker", true, true, 2, 0, true, true, {3, 4, 4, 2}},
                      OpCase{"SpeakerWithoutCallback", true, false, 2, 0, false, false, {}},
                      OpCase{"SpeakerStartRefusedStillRuns", true, true, 2, 1, false, true, {3, 4, 4, 2}},
                      OpCase{"SpeakerInstanceZero", true, true, 0, 0, true, true, {3, 4, 4}}),
    [](const ::testing::TestParamInfo<OpCase>& info) { return std::string(info.param.name); });

// A talker that always has audio: every sample is its value.
class ConstantSource : public IAudioSource
{
public:
    explicit ConstantSource(short value) : m_value(value)
    {}
    void getSourceAudioTraits(bool* muted, int* left, int* right, int* gain) override
    {
        *muted = false;
        *left = 100;
        *right = 100;
        *gain = 0;
    }
    size_t pollSourceAudio(short* destination, size_t maxSamples, bool) override
    {
        std::fill(destination, destination + maxSamples, m_value);
        return maxSamples;
    }

private:
    short m_value;
};

// A started engine with a host speaker (internal format 16000 Hz stereo) made from the registry the way
// a receiving group makes it; host reads go through the engine's read call, as the C call does.
// Holds the engine's queue with a task that waits until released (at the latest when the blocker goes).
class QueueBlocker
{
public:
    explicit QueueBlocker(TaskExecutor* queue)
    {
        queue->submit("blocker", [this] {
            std::unique_lock<std::mutex> guard(m_lock);
            m_blocked = true;
            m_changed.notify_all();
            m_changed.wait(guard, [this] { return m_released; });
            m_done = true;
            m_changed.notify_all();
        });
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [this] { return m_blocked; });
    }
    // Released, and waits until the task no longer touches the blocker.
    ~QueueBlocker()
    {
        release();
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [this] { return m_done; });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_released = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_blocked = false;
    bool m_released = false;
    bool m_done = false;
};

class HostSpeaker : public ::testing::Test
{
protected:
    void SetUp() override
    {
        nlohmann::json policy = testEnginePolicy(scratch.path());
        policy["audio"] = {{"internalRate", 16000}, {"internalChannels", 2}};
        engine.performInitialization();
        ASSERT_TRUE(engine.setPolicy(policy.dump().c_str()));
        engine.start();
        const nlohmann::json descriptor = {{"samplingRate", 16000}, {"channels", 2}, {"direction", 2}};
        deviceId = static_cast<int16_t>(engine.audioDeviceRegister(descriptor.dump().c_str(), &recordingHostCtl));
        ASSERT_GT(deviceId, 0);
        onEngineQueue(engine, [&] { speaker = engine.createAudioOutput(deviceId); });
        ASSERT_NE(speaker, nullptr);
        speaker->__add_a_reference();
    }
    void TearDown() override
    {
        if (speaker != nullptr)
        {
            onEngineQueue(engine, [&] {
                speaker->unregisterSource(&source);
                engine.destroyAudioOutput(speaker);
            });
            speaker->__release_a_reference();
        }
        engine.stop();
        engine.performCleanup();
        g_startAnswer = 0;
        takeCalls();
    }
    void addSource()
    {
        onEngineQueue(engine, [&] { speaker->registerSource(&source); });
    }
    int read(int16_t* buffer, size_t count)
    {
        return engine.audioDeviceReadBuffer(deviceId, 7, buffer, count);
    }

    ScratchDirectory scratch;
    CapturedLog log;
    Engine engine;
    int16_t deviceId = 0;
    AudioOutput* speaker = nullptr;
    ConstantSource source{1234};
};

TEST_F(HostSpeaker, AStoppedSpeakerReadsNothingAtOnceAndARunningOneMixes)
{
    std::vector<int16_t> buffer(640, -1);
    EXPECT_EQ(read(buffer.data(), buffer.size()), 0);
    EXPECT_EQ(buffer[0], -1);

    // The host refuses to start, yet the speaker runs: reads still mix.
    g_startAnswer = 1;
    addSource();
    ASSERT_EQ(read(buffer.data(), buffer.size()), 640);
    EXPECT_EQ(buffer.front(), 1234);
    EXPECT_EQ(buffer.back(), 1234);

    onEngineQueue(engine, [&] { speaker->stop(); });
    EXPECT_EQ(read(buffer.data(), buffer.size()), 0);
}

// A read released by a stop returns at once; its mix, still queued behind a busy engine, later goes
// into the speaker's own area and never into the host's buffer, which the host has already freed.
TEST_F(HostSpeaker, AReleasedReadsBufferIsNeverWrittenAfterwards)
{
    addSource();
    QueueBlocker blocker(engine.getTaskExecutor());
    auto buffer = std::make_unique<int16_t[]>(640);
    std::fill(buffer.get(), buffer.get() + 640, -1);
    std::atomic<int> result{-100};
    std::thread host([&] { result = read(buffer.get(), 640); });
    // The read waits for its mix, queued behind the blocker; a stop releases it.
    EXPECT_TRUE(eventually([&] { return engine.getTaskExecutor()->getStatistics().depth() > 0; }));
    static_cast<ApplicationSpeaker*>(speaker)->stopDevice();
    host.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(buffer[0], -1);
    buffer.reset(); // freed: a late write would be a use after free
    blocker.release();
    drainEngine(engine);
}

// A read's mix is answered while the engine's queue holds a backlog of packet intake: the mix runs
// ahead of every intake task queued before it, so however long the backlog the read gets its mix.
TEST_F(HostSpeaker, AReadIsMixedAheadOfAnIntakeBacklog)
{
    // Notes how much of the backlog had run when the mix polled it.
    struct WatchingSource : ConstantSource
    {
        explicit WatchingSource(const std::atomic<uint64_t>& ran) : ConstantSource(1234), intake(ran)
        {}
        size_t pollSourceAudio(short* destination, size_t maxSamples, bool mix) override
        {
            if (polls++ == 0)
            {
                intakeAtFirstPoll = intake.load();
            }
            return ConstantSource::pollSourceAudio(destination, maxSamples, mix);
        }
        const std::atomic<uint64_t>& intake;
        std::atomic<uint64_t> polls{0};
        std::atomic<uint64_t> intakeAtFirstPoll{~0ull};
    };
    std::atomic<uint64_t> intakeRan{0};
    WatchingSource watching(intakeRan);
    onEngineQueue(engine, [&] { speaker->registerSource(&watching); });
    TaskExecutor* queue = engine.getTaskExecutor();
    QueueBlocker blocker(queue);
    // Intake is queued as ordinary tasks; each takes a little time, together far more than a read waits.
    constexpr uint64_t kBacklog = 2000;
    for (uint64_t i = 0; i < kBacklog; ++i)
    {
        ASSERT_TRUE(queue->submit("onPacketReceived", [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++intakeRan;
        }));
    }
    std::vector<int16_t> buffer(640, -1);
    std::atomic<int> result{-100};
    std::thread host([&] { result = read(buffer.data(), buffer.size()); });
    ASSERT_TRUE(eventually([&] { return queue->getQueuedTaskCount() == kBacklog + 1; }));
    blocker.release();
    host.join();
    EXPECT_EQ(result.load(), 640);
    EXPECT_EQ(buffer.front(), 1234);
    EXPECT_EQ(watching.intakeAtFirstPoll.load(), 0u);
    drainEngine(engine);
    EXPECT_EQ(intakeRan.load(), kBacklog);
    onEngineQueue(engine, [&] { speaker->unregisterSource(&watching); });
}

// Host threads keep reading while the engine starts and stops the speaker: every read answers a whole
// mix or nothing. A read that lands between the source's removal and the speaker's stop (one engine
// task, but the host does not wait for it) gets a whole mix of no source, which is silence.
TEST_F(HostSpeaker, HostThreadsReadWhileTheEngineStartsAndStopsTheSpeaker)
{
    std::atomic<bool> reading{true};
    std::atomic<int> mixes{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> hosts;
    for (int h = 0; h < 2; ++h)
    {
        hosts.emplace_back([&] {
            std::vector<int16_t> buffer(320);
            while (reading.load())
            {
                const int got = read(buffer.data(), buffer.size());
                if (got == 0)
                {
                    std::this_thread::yield();
                    continue;
                }
                const bool whole = got == 320 && std::all_of(buffer.begin(), buffer.end(),
                                                             [&](int16_t v) { return v == buffer.front(); });
                if (whole && buffer.front() == 1234)
                {
                    ++mixes;
                }
                else if (!whole || buffer.front() != 0)
                {
                    ++bad;
                }
            }
        });
    }
    for (int cycle = 0; cycle < 20; ++cycle)
    {
        addSource();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        onEngineQueue(engine, [&] {
            speaker->unregisterSource(&source);
            speaker->stop();
        });
    }
    addSource();
    EXPECT_TRUE(eventually([&] { return mixes.load() > 0; }));
    reading = false;
    for (std::thread& host : hosts)
    {
        host.join();
    }
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
