#pragma once

#include "platform/AudioQueue.h"
#include "platform/AudioQueueClock.h"

#include <atomic>
#include <functional>

typedef struct _snd_config snd_config_t;

namespace platform {
// Plays output into nothing and records silence, both at the pace of its clock. An output buffer
// comes back once its duration has passed on the clock, an input buffer once its capacity's
// duration has; a queue left without buffers idles, and pacing restarts from the next enqueue.
class VirtualAudioBackend final : public IAudioBackend
{
public:
    // The clock must outlive every queue created here.
    explicit VirtualAudioBackend(IAudioQueueClock& clock);
    AudioStatus createQueue(AudioDirection direction, const PcmFormat& format, AudioQueueCallback callback,
                            void* userData, std::unique_ptr<AudioQueue>& out) override;

private:
    IAudioQueueClock& m_clock;
};

// Sound cards through alsa-lib. Hardware ids are PCM names (as `aplay -L` lists them); a queue
// opens "default" when created, and setCurrentDevice opens the named PCM before closing the old
// one. Each name is checked at open against the queue's format (S16_LE interleaved, exactly its
// rate and channels). start() sets a period near the largest buffer and a ring near two periods.
// One thread per queue ("audioQueueOut", "audioQueueIn") drives the non-blocking PCM; output
// buffers come back once in the ring, input buffers once full. Statuses are alsa-lib's negative
// error codes.
class AlsaAudioBackend final : public IAudioBackend
{
public:
    // With a local configuration, PCM names resolve in it alone (it must outlive the queues); without
    // one, in the system's.
    explicit AlsaAudioBackend(snd_config_t* localConfiguration = nullptr);
    AudioStatus createQueue(AudioDirection direction, const PcmFormat& format, AudioQueueCallback callback,
                            void* userData, std::unique_ptr<AudioQueue>& out) override;

    // Buffers lost to an under- or overrun and recovered, over every queue of this back end.
    uint64_t xrunCount() const
    {
        return m_xruns.load(std::memory_order_relaxed);
    }

private:
    snd_config_t* const m_localConfiguration;
    std::atomic<uint64_t> m_xruns{0};
};

// Chooses per queue creation: the hardware back end when the probe finds a sound card, the virtual
// one otherwise; logs an info line when the choice changes.
class SystemAudioBackend final : public IAudioBackend
{
public:
    SystemAudioBackend(std::function<bool()> cardProbe, IAudioBackend& hardware, IAudioBackend& fallback);
    AudioStatus createQueue(AudioDirection direction, const PcmFormat& format, AudioQueueCallback callback,
                            void* userData, std::unique_ptr<AudioQueue>& out) override;

private:
    const std::function<bool()> m_cardProbe;
    IAudioBackend& m_hardware;
    IAudioBackend& m_fallback;
    // 0 not chosen yet, 1 hardware, 2 fallback.
    std::atomic<int> m_lastChoice{0};
};

// True when alsa-lib finds at least one sound card.
bool alsaCardPresent();
} // namespace platform
