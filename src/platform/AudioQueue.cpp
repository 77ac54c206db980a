/*
 * Creates audio queues through a replaceable back end and counts those alive. newOutput() and
 * newInput() check the callback and format, then ask the back end set by installAudioBackend(),
 * else the one set by installDefaultAudioBackend(), else the system one, which picks ALSA or the
 * virtual device at each creation. Back ends are held as plain pointers, and a change affects only
 * later creations.
 */
#include "platform/AudioQueue.h"

#include "platform/AudioQueueBackends.h"
#include "runtime/ILogger.h"

#include <alsa/asoundlib.h>

#include <atomic>

namespace platform {
namespace {
const char* const kTag = "AudioQueue";

std::atomic<int> g_liveQueues{0};
std::atomic<IAudioBackend*> g_backend{nullptr};
std::atomic<IAudioBackend*> g_defaultBackend{nullptr};

// Built on first use. alsa is declared first because backend refers to it, and statics are
// destroyed in reverse order, so the reference holds to the end.
IAudioBackend& systemAudioBackend()
{
    static AlsaAudioBackend alsa;
    static SystemAudioBackend backend(alsaCardPresent, alsa, virtualAudioBackend());
    return backend;
}

AudioStatus createOnBackend(AudioDirection direction, const PcmFormat& format, AudioQueueCallback callback,
                            void* userData, std::unique_ptr<AudioQueue>& out)
{
    // Disposes a queue the caller still holds before a new one is made, so rejected parameters
    // leave out empty as well.
    out.reset();
    if (callback == nullptr || !format.isValid())
    {
        return asInvalidParameter;
    }
    IAudioBackend* backend = g_backend.load(std::memory_order_acquire);
    if (backend == nullptr)
    {
        backend = g_defaultBackend.load(std::memory_order_acquire);
    }
    if (backend == nullptr)
    {
        backend = &systemAudioBackend();
    }
    const AudioStatus status = backend->createQueue(direction, format, callback, userData, out);
    if (status != asOk)
    {
        out.reset();
    }
    return status;
}
} // namespace

AudioQueue::AudioQueue(AudioDirection direction, const PcmFormat& format, AudioQueueCallback callback, void* userData)
    : m_direction(direction), m_format(format), m_callback(callback), m_userData(userData)
{
    // Relaxed order is enough because the count guards no other data.
    g_liveQueues.fetch_add(1, std::memory_order_relaxed);
}

AudioQueue::~AudioQueue()
{
    g_liveQueues.fetch_sub(1, std::memory_order_relaxed);
}

AudioStatus AudioQueue::setCurrentDevice(const char* hardwareId)
{
    return hardwareId == nullptr || hardwareId[0] == '\0' ? asInvalidParameter : asUnknownDevice;
}

AudioStatus AudioQueue::newOutput(const PcmFormat& format, AudioQueueCallback callback, void* userData,
                                  std::unique_ptr<AudioQueue>& out)
{
    return createOnBackend(AudioDirection::output, format, callback, userData, out);
}

AudioStatus AudioQueue::newInput(const PcmFormat& format, AudioQueueCallback callback, void* userData,
                                 std::unique_ptr<AudioQueue>& out)
{
    return createOnBackend(AudioDirection::input, format, callback, userData, out);
}

int AudioQueue::liveQueueCount()
{
    return g_liveQueues.load(std::memory_order_relaxed);
}

void installAudioBackend(IAudioBackend* backend)
{
    // Pairs with the acquire loads, so a thread that sees the pointer also sees the back end as it
    // was set up before the install.
    g_backend.store(backend, std::memory_order_release);
}

IAudioBackend* installedAudioBackend()
{
    return g_backend.load(std::memory_order_acquire);
}

void installDefaultAudioBackend(IAudioBackend* backend)
{
    g_defaultBackend.store(backend, std::memory_order_release);
}

IAudioBackend& virtualAudioBackend()
{
    static MonotonicAudioQueueClock clock;
    static VirtualAudioBackend backend(clock);
    return backend;
}

SystemAudioBackend::SystemAudioBackend(std::function<bool()> cardProbe, IAudioBackend& hardware,
                                       IAudioBackend& fallback)
    : m_cardProbe(std::move(cardProbe)), m_hardware(hardware), m_fallback(fallback)
{}

AudioStatus SystemAudioBackend::createQueue(AudioDirection direction, const PcmFormat& format,
                                            AudioQueueCallback callback, void* userData,
                                            std::unique_ptr<AudioQueue>& out)
{
    // Probed at each creation, so a card plugged in later serves the next queue. An empty probe
    // counts as no card.
    const bool card = m_cardProbe && m_cardProbe();
    const int choice = card ? 1 : 2;
    // exchange() stores the choice and returns the previous one, so a line is logged on a change
    // instead of for every queue.
    if (m_lastChoice.exchange(choice, std::memory_order_acq_rel) != choice)
    {
        Log::i(kTag,
               card ? "sound card found: audio queues use ALSA" : "no sound card: audio queues use the virtual device");
    }
    return (card ? m_hardware : m_fallback).createQueue(direction, format, callback, userData, out);
}

bool alsaCardPresent()
{
    // Starting from -1 asks for the first card. With no cards the call still succeeds and leaves
    // -1, hence the second test.
    int card = -1;
    return snd_card_next(&card) == 0 && card >= 0;
}
} // namespace platform
