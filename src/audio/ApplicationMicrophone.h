#pragma once

#include "audio/AudioInput.h"
#include "vocade/VocadeEngine.h"

#include <cstddef>

// A microphone fed by the host application: the host writes captured PCM through the C interface and
// the engine hands it to readFrom on "engineMainQ". The host's control function opens and closes the
// instance on the host's side.
//
// Until the host-device playout and capture paths are filled in, the device keeps its control function,
// refuses to start and never calls the host.
class ApplicationMicrophone : public AudioInput
{
public:
    ApplicationMicrophone() = default;
    ~ApplicationMicrophone() override = default;

    void setDeviceCtlFunc(VocadeAudioDeviceCtlFunc_t function);
    VocadeAudioDeviceCtlFunc_t getDeviceCtlFunc() const
    {
        return m_ctlFunction;
    }
    // Hands count samples in the internal format to the capture path; answers count.
    int readFrom(const short* pcm, size_t count);

    bool start() override;
    void stop() override;

private:
    VocadeAudioDeviceCtlFunc_t m_ctlFunction = nullptr;
};
