#pragma once

#include "audio/AudioOutput.h"
#include "vocade/VocadeEngine.h"

#include <cstddef>

// A speaker read by the host application: the host's read blocks until the engine has mixed one buffer.
// The host's control function opens and closes the instance on the host's side.
//
// Until the host-device playout path is filled in, the device keeps its control function, refuses to
// open and every read answers 0 samples at once.
class ApplicationSpeaker : public AudioOutput
{
public:
    ApplicationSpeaker() = default;
    ~ApplicationSpeaker() override = default;

    void setDeviceCtlFunc(VocadeAudioDeviceCtlFunc_t function);
    VocadeAudioDeviceCtlFunc_t getDeviceCtlFunc() const
    {
        return m_ctlFunction;
    }
    // On the host's thread: up to count mixed samples in the internal format; answers how many.
    int readInto(short* dst, size_t count);

    bool startDevice() override;
    void stopDevice() override;

private:
    VocadeAudioDeviceCtlFunc_t m_ctlFunction = nullptr;
};
