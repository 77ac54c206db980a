/*
 * Checks the state AudioEntity keeps for its subclasses: the device descriptor, buffering figures,
 * usage count, resampler with its output area, and AGC. Small subclasses replace start and stop
 * with bodies that do nothing, so entities can live on the stack without a device. Setters are
 * called and read back through getters, the descriptor or public members. In the conversion test
 * order matters: the buffer length is set before the resampler is created, because the output area
 * is sized from it.
 */
#include "audio/AudioEntity.h"

#include "Signals.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using ConfigurationObjects::AudioDeviceDescriptor;

namespace {
class TestEntity : public AudioEntity
{
public:
    bool start() override
    {
        return true;
    }
    void stop() override
    {}
};

// A subclass with its own default buffering, to show the setters ask the subclass.
class ShortBufferEntity : public TestEntity
{
public:
    // The 20 ms here and the count of 8 below differ from the 50 and 3 of a plain entity. A setter
    // that used the base figures instead of calling these virtual methods would fail the buffering
    // table.
    int getDefaultBufferMs() override
    {
        return 20;
    }
    int getDefaultBufferCount() override
    {
        return 8;
    }
};

class Recorder : public IAudioEntityNotification
{
public:
    // Keeps just the latest event; another call overwrites both fields. The entity pointer is
    // stored as it comes and is not owned.
    void onAudioEntityNotification(AudioEntity* entity, NotificationEvent_t event) override
    {
        lastEntity = entity;
        lastEvent = event;
    }
    AudioEntity* lastEntity = nullptr;
    NotificationEvent_t lastEvent = neNone;
};

TEST(AudioEntity, Defaults)
{
    TestEntity entity;
    EXPECT_EQ(entity.getSamplingRate(), 16000);
    EXPECT_EQ(entity.getChannels(), 2);
    EXPECT_EQ(entity.getDirection(), AudioDeviceDescriptor::dirUnknown);
    EXPECT_EQ(entity.getBoostPercentage(), 0);
    EXPECT_STREQ(entity.getHardwareId(), "");
    EXPECT_EQ(entity.getDeviceId(), 0);
    EXPECT_EQ(entity.getInstanceId(), 0);
    EXPECT_EQ(entity.getBaseId(), 0u);
    // Both figures stay 0 until a setter runs. The defaults of 50 ms and 3 buffers checked below
    // are applied by the setters, not at construction.
    EXPECT_EQ(entity.getMsPerBuffer(), 0);
    EXPECT_EQ(entity.getBufferCount(), 0);
    EXPECT_EQ(entity.getDefaultBufferMs(), 50);
    EXPECT_EQ(entity.getDefaultBufferCount(), 3);
    EXPECT_EQ(entity.getUsageCount(), 0);
    EXPECT_FALSE(entity.getDenoise());
    // Unlike the 16000 Hz and two channels reported above, the internal format starts at zero; the
    // conversion test fills it in by hand.
    EXPECT_EQ(entity.m_internalRate, 0);
    EXPECT_EQ(entity.m_internalChannels, 0);
    EXPECT_EQ(entity.m_deviceBufferSamples, 0u);
    EXPECT_EQ(entity.m_internalBufferSamples, 0u);
    EXPECT_EQ(entity.m_notificationTarget, nullptr);
    EXPECT_EQ(entity.getResampler(), nullptr);
    EXPECT_EQ(entity.getResamplerOutput(), nullptr);
    EXPECT_EQ(entity.getResamplerOutputCapacity(), 0u);
    EXPECT_EQ(entity.getAgc(), nullptr);
    // The descriptor's other members stay cleared.
    EXPECT_TRUE(entity.getDescriptor().name.empty());
    EXPECT_FALSE(entity.getDescriptor().isDefault);
}

TEST(AudioEntity, BufferingSettersFallBackToTheSubclassDefaults)
{
    struct Case
    {
        int value;
        int ms;    // stored by setMsPerBuffer(value)
        int count; // stored by setBufferCount(value)
        int shortMs;
        int shortCount;
    };
    // Zero and negative values select the default, while positive ones are stored unchanged, even
    // 1. For example -20 gives 50 ms and 3 buffers on the plain entity, but 20 ms and 8 buffers on
    // the short one.
    const Case cases[] = {{0, 50, 3, 20, 8}, {-20, 50, 3, 20, 8}, {20, 20, 20, 20, 20}, {1, 1, 1, 1, 1}};
    for (const Case& c : cases)
    {
        TestEntity entity;
        entity.setMsPerBuffer(c.value);
        entity.setBufferCount(c.value);
        EXPECT_EQ(entity.getMsPerBuffer(), c.ms) << c.value;
        EXPECT_EQ(entity.getBufferCount(), c.count) << c.value;
        ShortBufferEntity shorter;
        shorter.setMsPerBuffer(c.value);
        shorter.setBufferCount(c.value);
        EXPECT_EQ(shorter.getMsPerBuffer(), c.shortMs) << c.value;
        EXPECT_EQ(shorter.getBufferCount(), c.shortCount) << c.value;
    }
}

TEST(AudioEntity, SettersWriteTheDescriptor)
{
    TestEntity entity;
    entity.setSamplingRate(8000);
    entity.setChannels(1);
    entity.setBoostPercentage(40);
    entity.setDirection(AudioDeviceDescriptor::dirInput);
    entity.setDeviceId(7);
    entity.setInstanceId(3);
    // This is 2^40, which needs more than 32 bits: cut to 32 it would read back as 0.
    entity.setBaseId(0x10000000000ull);
    entity.setHardwareId("hw:1,0");
    entity.setDenoise(true);
    const AudioDeviceDescriptor& d = entity.getDescriptor();
    EXPECT_EQ(d.samplingRate, 8000);
    EXPECT_EQ(d.channels, 1);
    EXPECT_EQ(d.boostPercentage, 40);
    EXPECT_EQ(d.direction, AudioDeviceDescriptor::dirInput);
    EXPECT_EQ(d.deviceId, 7);
    EXPECT_EQ(d.hardwareId, "hw:1,0");
    EXPECT_EQ(entity.getInstanceId(), 3);
    EXPECT_EQ(entity.getBaseId(), 0x10000000000ull);
    EXPECT_TRUE(entity.getDenoise());
    // The text is matched as one run, so the order of these fields counts too, and the direction
    // is printed as its number.
    EXPECT_NE(d.toString().find("samplingRate=8000, channels=1, direction=1, boostPercentage=40"), std::string::npos);
    // A null id has to clear the earlier one. It needs its own handling, since a std::string must
    // not be built from a null pointer.
    entity.setHardwareId(nullptr);
    EXPECT_STREQ(entity.getHardwareId(), "");
}

TEST(AudioEntity, UsageCounts)
{
    TestEntity entity;
    entity.addUsage();
    entity.addUsage();
    // Two adds and one removal leave 1, which a simple in-use flag could not show.
    entity.removeUsage();
    EXPECT_EQ(entity.getUsageCount(), 1);
    entity.removeUsage();
    EXPECT_EQ(entity.getUsageCount(), 0);
}

TEST(AudioEntity, ConversionHoldsOneBufferOfTheOutputFormat)
{
    TestEntity entity;
    entity.m_internalRate = 16000;
    entity.m_internalChannels = 2;
    entity.setMsPerBuffer(0);  // 50 ms
    entity.cleanupResampler(); // nothing to clean: harmless
    // Arguments are input rate and channels, then output rate and channels. The area holds 50 ms
    // of output: 8000 x 0.05 x 1 = 400 samples.
    entity.createResampler(16000, 2, 8000, 1);
    ASSERT_NE(entity.getResampler(), nullptr);
    ASSERT_NE(entity.getResamplerOutput(), nullptr);
    EXPECT_EQ(entity.getResamplerOutputCapacity(), 400u);

    // A second conversion replaces the first and its area.
    entity.createResampler(8000, 1, 16000, 2);
    ASSERT_NE(entity.getResampler(), nullptr);
    EXPECT_EQ(entity.getResampler()->getInRate(), 8000);
    EXPECT_EQ(entity.getResampler()->getOutChannels(), 2);
    // Capacity counts samples over both channels, not frames: 16000 x 0.05 x 2 = 1600.
    EXPECT_EQ(entity.getResamplerOutputCapacity(), 1600u);
    // The whole area is usable (ASan checks): 50 ms in, steady state fills at most the capacity.
    const std::vector<short> in = TestSignals::sine(440.0, 8000, 1, 0.05, 5000.0);
    for (int i = 0; i < 4; ++i)
    {
        const size_t produced = entity.getResampler()->process(in.data(), in.size(), entity.getResamplerOutput(),
                                                               entity.getResamplerOutputCapacity());
        EXPECT_LE(produced, 1600u);
        // The first call is exempt from the lower bound, as a resampler may give less output until
        // its filter has filled.
        if (i > 0)
        {
            EXPECT_GE(produced, 1500u);
        }
    }

    entity.cleanupResampler();
    EXPECT_EQ(entity.getResampler(), nullptr);
    EXPECT_EQ(entity.getResamplerOutput(), nullptr);
    EXPECT_EQ(entity.getResamplerOutputCapacity(), 0u);
    // Cleaning up twice in a row must also be harmless.
    entity.cleanupResampler();
}

TEST(AudioEntity, RefusedAgcLeavesTheEntityWithout)
{
    TestEntity entity;
    entity.createAgc(16000, 2, AudioUtils::Agc::amAdaptiveDigital, 0, 255, 25, false, 3);
    ASSERT_NE(entity.getAgc(), nullptr);
    // A refused setting drops the AGC that was there.
    entity.createAgc(22050, 2, AudioUtils::Agc::amAdaptiveDigital, 0, 255, 25, false, 3);
    EXPECT_EQ(entity.getAgc(), nullptr);
    // Here the last argument is refused, not the rate. No AGC is left from before, so this shows
    // that a refusal creates none either.
    entity.createAgc(16000, 2, AudioUtils::Agc::amAdaptiveDigital, 0, 255, 25, false, 99);
    EXPECT_EQ(entity.getAgc(), nullptr);
    // A refusal has no lasting effect: the next accepted format gets an AGC again.
    entity.createAgc(48000, 1, AudioUtils::Agc::amAdaptiveDigital, 0, 255, 25, false, 3);
    EXPECT_NE(entity.getAgc(), nullptr);
    entity.cleanupAgc();
    EXPECT_EQ(entity.getAgc(), nullptr);
}

TEST(AudioEntity, NotificationTargetReceivesEvents)
{
    // Pins the numeric values, so inserting or reordering enumerators fails here.
    EXPECT_EQ(IAudioEntityNotification::neNone, 0);
    EXPECT_EQ(IAudioEntityNotification::neStartFailed, 1);
    EXPECT_EQ(IAudioEntityNotification::neStarted, 2);
    EXPECT_EQ(IAudioEntityNotification::neStopped, 3);
    EXPECT_EQ(IAudioEntityNotification::nePlaybackCompleted, 4);
    TestEntity entity;
    Recorder recorder;
    entity.m_notificationTarget = &recorder;
    // The test raises the event itself, through the pointer stored in the entity.
    entity.m_notificationTarget->onAudioEntityNotification(&entity, IAudioEntityNotification::nePlaybackCompleted);
    EXPECT_EQ(recorder.lastEntity, &entity);
    EXPECT_EQ(recorder.lastEvent, IAudioEntityNotification::nePlaybackCompleted);
}
} // namespace
