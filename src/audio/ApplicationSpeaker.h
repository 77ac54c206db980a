#pragma once

#include "audio/AudioOutput.h"
#include "vocade/VocadeEngine.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

// A speaker read by the host application: a read blocks the host's thread until the engine has mixed
// one buffer in the internal format. The host's control function opens and closes the instance on the
// host's side.
//
// Each read is numbered and its mix goes into the speaker's own area, tagged with that number; the read
// copies out only its own finished mix. So a read that gave up (stopped speaker, or no mix within
// kReadTimeoutMs) never has a late mix write into the host's buffer after it returned.
//
// Threads: readInto on host threads, one read at a time per speaker; startDevice, stopDevice and the
// mixes on "engineMainQ"; the destructor wherever the last reference goes.
class ApplicationSpeaker : public AudioOutput
{
public:
    // The most samples one read takes (the C interface's limit).
    static constexpr size_t kMaxReadSamples = 32767;
    // How long a read waits for its mix, in steps that re-check the running flag.
    static constexpr uint64_t kReadTimeoutMs = 1000;
    static constexpr uint64_t kReadStepMs = 100;

    ApplicationSpeaker();
    // Releases a waiting read, then tells the host to stop and (for a real instance) to destroy it.
    ~ApplicationSpeaker() override;

    void setDeviceCtlFunc(VocadeAudioDeviceCtlFunc_t function);
    VocadeAudioDeviceCtlFunc_t getDeviceCtlFunc() const
    {
        return m_ctlFunction;
    }
    // On the host's thread: up to count mixed samples in the internal format into dst; answers how many
    // (0 when stopped, released by stopDevice, or without a mix within kReadTimeoutMs).
    int readInto(short* dst, size_t count);

    // False without a control function; the speaker runs (reads mix) whenever a function is set, and the
    // answer is true when the host's start answers 0.
    bool startDevice() override;
    void stopDevice() override;
    void onAudioPolled(size_t count, void* context1, void* context2) override;

    bool isRunning() const
    {
        return m_running.load();
    }

private:
    int32_t control(VocadeAudioDeviceCtlOp_t op);

    VocadeAudioDeviceCtlFunc_t m_ctlFunction = nullptr;
    std::atomic<uint64_t> m_polledCount{0};
    std::atomic<bool> m_running{false};

    std::mutex m_readLock; // one read at a time
    std::mutex m_mixLock;  // the members below
    std::condition_variable m_mixDone;
    uint64_t m_readNumber = 0;     // the read now waiting, 0 for none
    uint64_t m_finishedNumber = 0; // the read whose mix is in the area
    size_t m_finishedCount = 0;
    std::unique_ptr<short[]> m_area; // written only by the mixes on "engineMainQ"
};
