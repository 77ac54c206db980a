/*
 * Passes PCM pushed by the host to the capture targets and reports start, stop and destroy to the
 * host through one control function. That function has to be set before start can succeed.
 */
#include "audio/ApplicationMicrophone.h"

#include "runtime/ILogger.h"

namespace {
const char* const TAG = "ApplicationMicrophone";
}

ApplicationMicrophone::~ApplicationMicrophone()
{
    Log::d(TAG, "stop %d", getDeviceId());
    // Same order as in stop(): the capture side ends before the host is told.
    AudioInput::stop();
    control(VOCADE_AUDIO_DEVICE_CTL_STOP);
    // DESTROY comes last and only when both ids are at least 1.
    if (getDeviceId() >= 1 && getInstanceId() >= 1)
    {
        control(VOCADE_AUDIO_DEVICE_CTL_DESTROY);
    }
}

int32_t ApplicationMicrophone::control(VocadeAudioDeviceCtlOp_t op)
{
    if (m_ctlFunction == nullptr)
    {
        // Differs from 0, the answer start() takes as success.
        return -1;
    }
    return m_ctlFunction(static_cast<int16_t>(getDeviceId()), static_cast<int16_t>(getInstanceId()), op, 0);
}

void ApplicationMicrophone::setDeviceCtlFunc(VocadeAudioDeviceCtlFunc_t function)
{
    Log::d(TAG, "setDeviceCtlFunc");
    m_ctlFunction = function;
}

int ApplicationMicrophone::readFrom(const short* pcm, size_t count)
{
    notifyTargets(pcm, count);
    return static_cast<int>(count);
}

bool ApplicationMicrophone::start()
{
    Log::d(TAG, "start %d", getDeviceId());
    if (m_ctlFunction == nullptr)
    {
        return false;
    }
    AudioInput::start();
    return control(VOCADE_AUDIO_DEVICE_CTL_START) == 0;
}

void ApplicationMicrophone::stop()
{
    Log::d(TAG, "stop %d", getDeviceId());
    AudioInput::stop();
    control(VOCADE_AUDIO_DEVICE_CTL_STOP);
}
