/*
 * Plays the mixer's output through an AudioQueue. startDevice allocates the buffers and primes
 * each with a pollIntoV2 request; the mix comes back in onAudioPolled, which fills the queue
 * buffer and enqueues it, and when the queue hands the buffer back, onQueueBuffer asks for the
 * next mix. The queue and buffer pointers travel through the mixer as the two contexts. Since a
 * mix may come back after the device was closed or reopened, onAudioPolled checks both m_open and
 * the queue pointer before it touches the buffer.
 */
#include "audio/IOSSpeaker.h"

#include "audio/AudioUtils.h"
#include "audio/PlatformDeviceSupport.h"
#include "runtime/ILogger.h"

#include <algorithm>
#include <cstring>

namespace {
const char* const kTag = "IOSSpeaker";
}

IOSSpeaker::IOSSpeaker() = default;

IOSSpeaker::~IOSSpeaker()
{
    stopDevice();
}

bool IOSSpeaker::startDevice()
{
    if (m_open.load(std::memory_order_acquire))
    {
        return true;
    }
    AudioOutput::start();
    // Set before the priming mixes below, since onAudioPolled drops a mix while it is false.
    m_open.store(true, std::memory_order_release);
    const int ms = getMsPerBuffer();
    m_deviceBufferSamples = AudioUtils::getBufferSamplesCountFor(getSamplingRate(), getChannels(), ms);
    m_internalBufferSamples = AudioUtils::getBufferSamplesCountFor(static_cast<int>(m_internalRate),
                                                                   static_cast<int>(m_internalChannels), ms);
    m_streamDescription.sampleRate = static_cast<uint32_t>(getSamplingRate());
    m_streamDescription.channels = static_cast<uint32_t>(getChannels());

    platform::AudioStatus status = platform::AudioQueue::newOutput(m_streamDescription, onQueueBuffer, this, m_queue);
    if (status != platform::asOk)
    {
        Log::f(kTag, "failed to open speaker, status=%d", static_cast<int>(status));
        m_open.store(false, std::memory_order_release);
        return false;
    }
    PlatformDeviceSupport::selectHardwareId(*m_queue, getHardwareId(), kTag, "speaker");

    // With a conversion the mixer works in the internal format, one internal buffer per queue buffer.
    if (getResampler() != nullptr)
    {
        // With 320 internal samples per buffer this is 960 shorts, and the areas start at 0, 320
        // and 640.
        m_mixAreas = std::make_unique<short[]>(static_cast<size_t>(kQueueBuffers * m_internalBufferSamples));
    }
    const uint32_t bytes = static_cast<uint32_t>(2 * m_deviceBufferSamples);
    for (int i = 0; i < kQueueBuffers; ++i)
    {
        status = m_queue->allocateBuffer(bytes, &m_buffers[i]);
        if (status != platform::asOk)
        {
            // status keeps the failure, so priming and start are skipped and the cleanup below
            // frees what was allocated.
            break;
        }
        // userData carries the area to mixArea; null tells it to use the buffer's own data.
        m_buffers[i]->userData = m_mixAreas ? m_mixAreas.get() + i * m_internalBufferSamples : nullptr;
    }
    if (status == platform::asOk)
    {
        for (platform::AudioQueueBuffer* buffer : m_buffers)
        {
            buffer->sizeBytes = buffer->capacityBytes;
            pollIntoV2(mixArea(buffer), mixSamples(), m_queue.get(), buffer);
        }
        status = m_queue->start();
    }
    if (status != platform::asOk)
    {
        Log::f(kTag, "failed to start speaker, status=%d", static_cast<int>(status));
        m_open.store(false, std::memory_order_release);
        // The priming mixes would otherwise write into the buffers freed below.
        closeQueue();
        return false;
    }
    Log::d(kTag, "opened speaker {%p} rate=%d, channels=%d, bufferms=%d", static_cast<void*>(this), getSamplingRate(),
           getChannels(), ms);
    return true;
}

void IOSSpeaker::stopDevice()
{
    // Clearing the flag first makes callbacks that begin from here on return at once, so they ask
    // for no further mix while the queue is being closed.
    if (!m_open.exchange(false, std::memory_order_acq_rel))
    {
        return;
    }
    closeQueue();
    Log::d(kTag, "closed speaker {%p}", static_cast<void*>(this));
}

void IOSSpeaker::closeQueue()
{
    if (!m_queue)
    {
        return;
    }
    m_queue->stop(true);
    // No buffer comes back now; drop the mixes queued meanwhile before their buffers go.
    cancelQueuedMixes();
    m_queue->flush();
    for (platform::AudioQueueBuffer*& buffer : m_buffers)
    {
        if (buffer != nullptr)
        {
            m_queue->freeBuffer(buffer);
            buffer = nullptr;
        }
    }
    m_queue.reset();
    // Queued mixes write here, so the areas go only after those were cancelled above.
    m_mixAreas.reset();
}

short* IOSSpeaker::mixArea(platform::AudioQueueBuffer* buffer) const
{
    return buffer->userData != nullptr ? static_cast<short*>(buffer->userData) : reinterpret_cast<short*>(buffer->data);
}

size_t IOSSpeaker::mixSamples() const
{
    return static_cast<size_t>(m_mixAreas ? m_internalBufferSamples : m_deviceBufferSamples);
}

void IOSSpeaker::onQueueBuffer(void* device, platform::AudioQueue* queue, platform::AudioQueueBuffer* buffer)
{
    auto* self = static_cast<IOSSpeaker*>(device);
    if (!self->m_open.load(std::memory_order_acquire))
    {
        return;
    }
    self->pollIntoV2(self->mixArea(buffer), self->mixSamples(), queue, buffer);
}

void IOSSpeaker::onAudioPolled(size_t count, void* context1, void* context2)
{
    auto* queue = static_cast<platform::AudioQueue*>(context1);
    auto* buffer = static_cast<platform::AudioQueueBuffer*>(context2);
    if (!m_open.load(std::memory_order_acquire) || queue == nullptr || queue != m_queue.get() || buffer == nullptr)
    {
        return;
    }
    const size_t capacity = buffer->capacityBytes / 2;
    auto* samples = reinterpret_cast<short*>(buffer->data);
    // m_mixAreas decides, since only with it did the mixer write its samples apart from the queue
    // buffer.
    AudioUtils::Resampler* conversion = m_mixAreas ? getResampler() : nullptr;
    size_t produced = 0;
    if (conversion != nullptr)
    {
        // The mixer's count is limited to one area, as reading further would run into the next
        // buffer's area.
        const size_t converted =
            conversion->process(mixArea(buffer), std::min(count, mixSamples()), getResamplerOutput(),
                                static_cast<size_t>(getResamplerOutputCapacity()));
        // With 1920 capacity bytes there is room for 960 samples; of 970 converted ones the last
        // 10 are dropped.
        produced = std::min(converted, capacity);
        std::memcpy(samples, getResamplerOutput(), produced * 2);
    }
    else
    {
        produced = std::min(count, capacity);
    }
    // Reached when the mixer gave nothing or the conversion yields nothing yet. The buffer must
    // still go back filled, or the queue would run out of buffers to play.
    if (produced == 0)
    {
        Log::d(kTag, "creating white noise for speaker");
        produced = std::min(static_cast<size_t>(m_deviceBufferSamples), capacity);
        AudioUtils::createWhiteNoise(samples, produced, getChannels());
    }
    buffer->sizeBytes = static_cast<uint32_t>(produced * 2);
    queue->enqueueBuffer(buffer);
}
