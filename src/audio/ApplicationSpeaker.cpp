#include "audio/ApplicationSpeaker.h"

#include "runtime/ILogger.h"

namespace {
const char* const TAG = "ApplicationSpeaker";
}

void ApplicationSpeaker::setDeviceCtlFunc(VocadeAudioDeviceCtlFunc_t function)
{
    Log::d(TAG, "setDeviceCtlFunc");
    m_ctlFunction = function;
}

int ApplicationSpeaker::readInto(short*, size_t)
{
    return 0;
}

bool ApplicationSpeaker::startDevice()
{
    Log::d(TAG, "start %d", getDeviceId());
    return false;
}

void ApplicationSpeaker::stopDevice()
{
    Log::d(TAG, "stop %d", getDeviceId());
}
