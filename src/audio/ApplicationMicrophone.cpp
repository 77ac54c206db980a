#include "audio/ApplicationMicrophone.h"

#include "runtime/ILogger.h"

namespace {
const char* const TAG = "ApplicationMicrophone";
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
    return false;
}

void ApplicationMicrophone::stop()
{
    Log::d(TAG, "stop %d", getDeviceId());
    AudioInput::stop();
}
