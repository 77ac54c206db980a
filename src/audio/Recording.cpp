/*
 * Collects microphone samples in memory and turns them into a WAVE file on stop. start subscribes
 * to the input through the engine and then gives the buffer the engine's internal format and its
 * length; onAudioCapturePreEncode appends to it; stop unsubscribes, writes the file and unloads
 * the buffer. Two flags keep this in step: m_subscribed says there is a subscription to undo,
 * m_started that there may be audio to save. The encoder-related callbacks only satisfy the
 * interface, as the file is made from the unencoded samples.
 */
#include "audio/Recording.h"

#include "audio/AudioInput.h"
#include "config/TxAudio.h"
#include "engine/Engine.h"
#include "media/RtpPayloadManager.h"
#include "runtime/ILogger.h"
#include "security/RiffUtils.h"

namespace {
const char* const TAG = "Recording";
}

Recording::Recording(Engine* engine, AudioInput* input, const char* path, size_t maxMs)
    : m_engine(engine), m_input(input), m_filePath(path != nullptr ? path : ""), m_maxMs(maxMs)
{
    if (m_input != nullptr)
    {
        m_input->__add_a_reference();
    }
    // Embedded: this reference is the one that keeps it; nobody else ever takes one.
    m_buffer.__add_a_reference();
}

Recording::~Recording()
{
    // Saves a recording that is still running. It still needs m_input to unsubscribe, so it comes
    // before the release.
    stop();
    if (m_input != nullptr)
    {
        m_input->__release_a_reference();
    }
}

bool Recording::start()
{
    if (m_filePath.empty())
    {
        Log::e(TAG, "no file name specified for recording");
        return false;
    }
    if (m_maxMs > kMaxRecordingMs)
    {
        Log::e(TAG, "no more than 60 seconds of recording is allowed");
        return false;
    }
    if (m_engine == nullptr)
    {
        Log::e(TAG, "subscribeToAudioInput failed");
        return false;
    }
    // A microphone that would not start keeps its subscribers: stop unsubscribes whatever the outcome.
    m_subscribed = true;
    if (!m_engine->subscribeToAudioInput(m_input, this))
    {
        Log::e(TAG, "subscribeToAudioInput failed");
        return false;
    }
    const ConfigurationObjects::EnginePolicyAudio& audio = m_engine->getPolicy().audio;
    m_buffer.setSamplingRate(static_cast<int32_t>(audio.internalRate));
    m_buffer.setChannels(static_cast<int32_t>(audio.internalChannels));
    m_buffer.fixSize(static_cast<size_t>(m_maxMs));
    m_started = true;
    Log::d(TAG, "started recording to '%s'", m_filePath.c_str());
    return true;
}

bool Recording::stop()
{
    // Unsubscribing first means no capture callback writes to the buffer while it is saved.
    // m_engine is not null here, because start sets the flag only after checking it.
    if (m_subscribed)
    {
        m_subscribed = false;
        m_engine->unsubscribeFromAudioInput(m_input, this);
    }
    if (!m_started)
    {
        return true;
    }
    m_started = false;
    // Nothing was loaded, so there is no file to write, and that does not count as a failure.
    if (!m_buffer.isLoaded())
    {
        return true;
    }
    m_buffer.finalize();
    bool written = false;
    {
        // The lock covers the whole write, since the samples are read in place through getSamples.
        m_buffer.lock();
        written =
            RiffUtils::writePcm16BitWaveFile(m_filePath, static_cast<uint16_t>(m_buffer.getChannels()),
                                             static_cast<uint32_t>(m_buffer.getSamplingRate()), m_buffer.getSamples(),
                                             static_cast<size_t>(m_buffer.getSampleCount()), nullptr, nullptr);
        m_buffer.unlock();
    }
    m_buffer.unload();
    if (!written)
    {
        Log::e(TAG, "cannot write recording to '%s'", m_filePath.c_str());
        return false;
    }
    Log::d(TAG, "ended recording to '%s'", m_filePath.c_str());
    return true;
}

bool Recording::onAudioCapturePreEncode(const short* pcm, size_t count, AudioUtils::Vad::VadResult_t)
{
    Log::d(TAG, "received %zu samples", count);
    m_buffer.write(pcm, count);
    // The samples are already stored, so the recording does not ask for this buffer to be encoded.
    return false;
}

void Recording::onEncodedAudioCaptured(const uint8_t*, size_t, size_t, AudioUtils::Vad::VadResult_t)
{}

uint32_t Recording::onAudioCaptureQueryEncoderKey()
{
    RtpPayloadManager* payloads = m_engine != nullptr ? m_engine->getRtpPayloadManager() : nullptr;
    return payloads != nullptr ? payloads->keyOfCoderCode(ConfigurationObjects::TxAudio::ctPcm) : 0;
}

int Recording::onAudioCaptureQueryEncoderFramingSize()
{
    return 20;
}

int Recording::onAudioCaptureQueryEncoderBlockCount()
{
    // Below 1, so the 20 ms framing applies.
    return 0;
}

bool Recording::onAudioCaptureQueryEncoderAllowDtx()
{
    return false;
}

void Recording::onAudioCaptureProvidedInfo(uint16_t, uint16_t, uint16_t, uint16_t, double)
{}
