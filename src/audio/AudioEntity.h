#pragma once

#include "audio/Agc.h"
#include "audio/IAudioEntityNotification.h"
#include "audio/Resampler.h"
#include "config/DeviceDescriptors.h"

#include <cstdint>
#include <memory>

// The base of everything that handles a stream of 16-bit PCM: capture and playout devices, encoders and
// decoders. It carries the device (or codec) format in its descriptor, the engine's internal format,
// buffering parameters, a usage count, and the two optional processing stages a subclass applies: a
// conversion between the two formats and an automatic gain control.
//
// Not thread-safe. The entity is configured on one thread before it is shared; the usage count is
// changed under the engine's device-registry mutex or on "engineMainQ"; the conversion and the AGC are
// used by one thread at a time (capture conversion on the platform audio thread, the AGC and playout
// conversion on "engineMainQ").
class AudioEntity
{
public:
    AudioEntity();
    AudioEntity(const AudioEntity&) = delete;
    AudioEntity& operator=(const AudioEntity&) = delete;
    virtual ~AudioEntity();

    virtual void addUsage();
    virtual void removeUsage();
    virtual int getUsageCount();

    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual void pause();
    virtual void resume();
    virtual void mute();
    virtual void unmute();
    virtual void reset();

    virtual int getDefaultBufferCount();
    virtual int getDefaultBufferMs();

    virtual void setBoostPercentage(int percentage);
    virtual int getBoostPercentage();
    // Device format: channels (2 = interleaved left, right) and sampling rate in Hz.
    virtual void setChannels(int channels);
    virtual int getChannels();
    virtual void setSamplingRate(int rate);
    virtual int getSamplingRate();
    // A value below 1 stores getDefaultBufferMs().
    virtual void setMsPerBuffer(int ms);
    virtual int getMsPerBuffer();
    // A value below 1 stores getDefaultBufferCount().
    virtual void setBufferCount(int count);
    virtual int getBufferCount();
    virtual void setDirection(ConfigurationObjects::AudioDeviceDescriptor::Direction_t direction);
    virtual ConfigurationObjects::AudioDeviceDescriptor::Direction_t getDirection();
    virtual void setBaseId(uint64_t baseId);
    virtual uint64_t getBaseId();
    virtual void setDeviceId(int deviceId);
    virtual int getDeviceId();
    virtual void setInstanceId(int instanceId);
    virtual int getInstanceId();
    // Null stores an empty id: the system's default device.
    virtual void setHardwareId(const char* hardwareId);
    virtual const char* getHardwareId();
    virtual void setDenoise(bool denoise);
    virtual bool getDenoise();

    // Replaces the conversion with one from (inRate, inChannels) to (outRate, outChannels) and an output
    // area of one buffer of the output format: set the milliseconds per buffer first.
    virtual void createResampler(int inRate, int inChannels, int outRate, int outChannels);
    virtual void cleanupResampler();
    // Replaces the AGC; when the AGC refuses the settings the entity runs without one.
    virtual void createAgc(int rate, int channels, AudioUtils::Agc::AgcMode_t mode, int minLevel, int maxLevel,
                           int compressionGainDb, bool enableLimiter, int targetLevelDb);
    virtual void cleanupAgc();

    // The processing stages, for the subclass and its owner; null when absent.
    AudioUtils::Resampler* getResampler() const
    {
        return m_resampler.get();
    }
    short* getResamplerOutput() const
    {
        return m_resamplerOutput.get();
    }
    // Samples; passed to every Resampler::process call on this entity.
    uint64_t getResamplerOutputCapacity() const
    {
        return m_resamplerOutputCapacity;
    }
    AudioUtils::Agc* getAgc() const
    {
        return m_agc.get();
    }
    const ConfigurationObjects::AudioDeviceDescriptor& getDescriptor() const
    {
        return m_descriptor;
    }

protected:
    ConfigurationObjects::AudioDeviceDescriptor m_descriptor;
    int32_t m_instanceId = 0;
    std::unique_ptr<AudioUtils::Resampler> m_resampler;
    std::unique_ptr<short[]> m_resamplerOutput;
    uint64_t m_resamplerOutputCapacity = 0;
    uint64_t m_msPerBuffer = 0;
    uint64_t m_bufferCount = 0;

public:
    // Written directly by the engine, the codec factories and the owning group; read by subclasses.
    // Samples (all channels) in one buffer at the device and at the internal format, set when a platform
    // device opens.
    uint64_t m_deviceBufferSamples = 0;
    uint64_t m_internalBufferSamples = 0;
    // The engine's internal format: rate in Hz and channel count.
    int64_t m_internalRate = 0;
    int64_t m_internalChannels = 0;

protected:
    int32_t m_usageCount = 0;
    std::unique_ptr<AudioUtils::Agc> m_agc;
    bool m_denoise = false;
    uint64_t m_baseId = 0;

public:
    // Who receives this device's events; not owned. Set by the owner after creation.
    IAudioEntityNotification* m_notificationTarget = nullptr;
};
