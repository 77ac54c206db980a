/*
 * Holds the format, ids and buffering settings shared by audio devices and codecs, and owns the
 * optional resampler and AGC. Most setters only store a value: changing the rate or channels does
 * not rebuild a stage that already exists. A subclass supplies start and stop, and whoever
 * configures the entity calls createResampler and createAgc once the settings they depend on are
 * in place. Either stage may be absent, so its getter can return null.
 */
#include "audio/AudioEntity.h"

#include "audio/AudioUtils.h"

AudioEntity::AudioEntity()
{
    // Clearing comes first so that it cannot wipe the defaults set below.
    m_descriptor.clear();
    m_descriptor.samplingRate = 16000;
    m_descriptor.channels = 2;
    m_descriptor.direction = ConfigurationObjects::AudioDeviceDescriptor::dirUnknown;
}

AudioEntity::~AudioEntity()
{
    cleanupResampler();
    cleanupAgc();
}

void AudioEntity::addUsage()
{
    ++m_usageCount;
}

// Reaching zero triggers nothing here and there is no lower bound, so each call must match an
// earlier addUsage.
void AudioEntity::removeUsage()
{
    --m_usageCount;
}

int AudioEntity::getUsageCount()
{
    return m_usageCount;
}

// This and the four methods below do nothing in the base; a subclass overrides those it has a use
// for.
void AudioEntity::pause()
{}

void AudioEntity::resume()
{}

void AudioEntity::mute()
{}

void AudioEntity::unmute()
{}

void AudioEntity::reset()
{}

int AudioEntity::getDefaultBufferCount()
{
    return 3;
}

int AudioEntity::getDefaultBufferMs()
{
    return 50;
}

void AudioEntity::setBoostPercentage(int percentage)
{
    m_descriptor.boostPercentage = percentage;
}

int AudioEntity::getBoostPercentage()
{
    return m_descriptor.boostPercentage;
}

void AudioEntity::setChannels(int channels)
{
    m_descriptor.channels = channels;
}

int AudioEntity::getChannels()
{
    return m_descriptor.channels;
}

void AudioEntity::setSamplingRate(int rate)
{
    m_descriptor.samplingRate = rate;
}

int AudioEntity::getSamplingRate()
{
    return m_descriptor.samplingRate;
}

void AudioEntity::setMsPerBuffer(int ms)
{
    // The test comes before the cast, so a negative value never turns into a huge unsigned one: -1
    // stores 50 and 20 stores 20. The default comes from a virtual call, so a subclass can change
    // it.
    m_msPerBuffer = static_cast<uint64_t>(ms < 1 ? getDefaultBufferMs() : ms);
}

int AudioEntity::getMsPerBuffer()
{
    return static_cast<int>(m_msPerBuffer);
}

void AudioEntity::setBufferCount(int count)
{
    m_bufferCount = static_cast<uint64_t>(count < 1 ? getDefaultBufferCount() : count);
}

int AudioEntity::getBufferCount()
{
    return static_cast<int>(m_bufferCount);
}

void AudioEntity::setDirection(ConfigurationObjects::AudioDeviceDescriptor::Direction_t direction)
{
    m_descriptor.direction = direction;
}

ConfigurationObjects::AudioDeviceDescriptor::Direction_t AudioEntity::getDirection()
{
    return m_descriptor.direction;
}

void AudioEntity::setBaseId(uint64_t baseId)
{
    m_baseId = baseId;
}

uint64_t AudioEntity::getBaseId()
{
    return m_baseId;
}

void AudioEntity::setDeviceId(int deviceId)
{
    m_descriptor.deviceId = deviceId;
}

int AudioEntity::getDeviceId()
{
    return m_descriptor.deviceId;
}

void AudioEntity::setInstanceId(int instanceId)
{
    m_instanceId = instanceId;
}

int AudioEntity::getInstanceId()
{
    return m_instanceId;
}

void AudioEntity::setHardwareId(const char* hardwareId)
{
    m_descriptor.hardwareId = hardwareId != nullptr ? hardwareId : "";
}

const char* AudioEntity::getHardwareId()
{
    // Points into the descriptor's own string: copy it if it must outlive the next setHardwareId
    // or the entity.
    return m_descriptor.hardwareId.c_str();
}

void AudioEntity::setDenoise(bool denoise)
{
    m_denoise = denoise;
}

bool AudioEntity::getDenoise()
{
    return m_denoise;
}

void AudioEntity::createResampler(int inRate, int inChannels, int outRate, int outChannels)
{
    cleanupResampler();
    m_resampler = std::make_unique<AudioUtils::Resampler>(inRate, inChannels, outRate, outChannels);
    // Computed once, from the m_msPerBuffer of this moment. The field starts at 0, and a later
    // setMsPerBuffer does not resize the area.
    m_resamplerOutputCapacity = AudioUtils::getBufferSamplesCountFor(outRate, outChannels, m_msPerBuffer);
    m_resamplerOutput = std::make_unique<short[]>(static_cast<size_t>(m_resamplerOutputCapacity));
}

void AudioEntity::cleanupResampler()
{
    m_resampler.reset();
    m_resamplerOutput.reset();
    // Reset together with the area, so the capacity never describes memory that is gone.
    m_resamplerOutputCapacity = 0;
}

void AudioEntity::createAgc(int rate, int channels, AudioUtils::Agc::AgcMode_t mode, int minLevel, int maxLevel,
                            int compressionGainDb, bool enableLimiter, int targetLevelDb)
{
    // The old AGC goes before the new settings are tried, so a refusal leaves none rather than the
    // previous one. Processed samples still queued in it are lost, unlike when Agc::initialize is
    // called again on the same object.
    cleanupAgc();
    auto agc = std::make_unique<AudioUtils::Agc>();
    if (agc->initialize(rate, channels, mode, minLevel, maxLevel, compressionGainDb, enableLimiter, targetLevelDb))
    {
        // Stored only after initialize succeeds, so a non-null m_agc has accepted its settings.
        m_agc = std::move(agc);
    }
}

void AudioEntity::cleanupAgc()
{
    m_agc.reset();
}
