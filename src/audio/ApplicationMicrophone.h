#pragma once

#include "audio/AudioInput.h"
#include "vocade/VocadeEngine.h"

#include <cstddef>

// A microphone fed by the host application: the host writes captured PCM in the internal format through
// the C interface and the engine hands it to readFrom on "engineMainQ". The host's control function
// opens and closes the instance on the host's side.
//
// Threads: everything on "engineMainQ"; the destructor wherever the last reference goes.
class ApplicationMicrophone : public AudioInput
{
public:
    ApplicationMicrophone() = default;
    // Stops, then tells the host to stop and (for a real instance) to destroy it.
    ~ApplicationMicrophone() override;

    void setDeviceCtlFunc(VocadeAudioDeviceCtlFunc_t function);
    VocadeAudioDeviceCtlFunc_t getDeviceCtlFunc() const
    {
        return m_ctlFunction;
    }
    // Hands count samples in the internal format to the capture path unchanged; answers count.
    int readFrom(const short* pcm, size_t count);

    // False without a control function; otherwise true when the host's start answers 0.
    bool start() override;
    void stop() override;

private:
    int32_t control(VocadeAudioDeviceCtlOp_t op);

    VocadeAudioDeviceCtlFunc_t m_ctlFunction = nullptr;
};
