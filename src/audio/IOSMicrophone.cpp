/*
 * Captures from an input AudioQueue and passes the samples on through notifyTargets. start opens
 * the queue, starts it and then gives it its buffers; from there onQueueBuffer runs for a filled
 * buffer, converts it when the entity has a resampler, and enqueues the same buffer again. m_open
 * ties the two threads together: start sets it before the queue exists, and stop clears it before
 * closeQueue, so a late callback returns early.
 */
#include "audio/IOSMicrophone.h"

#include "audio/AudioUtils.h"
#include "audio/PlatformDeviceSupport.h"
#include "runtime/ILogger.h"

namespace {
const char* const kTag = "IOSMicrophone";
}

IOSMicrophone::IOSMicrophone() = default;

IOSMicrophone::~IOSMicrophone()
{
    // Closes the queue before the members that its callback reads go away.
    stop();
}

bool IOSMicrophone::start()
{
    if (m_open.load(std::memory_order_acquire))
    {
        return true;
    }
    AudioInput::start();
    // Raised before the queue can run: a callback that finds it false returns without enqueuing
    // its buffer, which would then be lost to capture.
    m_open.store(true, std::memory_order_release);
    const int ms = getMsPerBuffer();
    m_deviceBufferSamples = AudioUtils::getBufferSamplesCountFor(getSamplingRate(), getChannels(), ms);
    m_internalBufferSamples = AudioUtils::getBufferSamplesCountFor(static_cast<int>(m_internalRate),
                                                                   static_cast<int>(m_internalChannels), ms);
    m_streamDescription.sampleRate = static_cast<uint32_t>(getSamplingRate());
    m_streamDescription.channels = static_cast<uint32_t>(getChannels());

    platform::AudioStatus status = platform::AudioQueue::newInput(m_streamDescription, onQueueBuffer, this, m_queue);
    if (status != platform::asOk)
    {
        Log::f(kTag, "failed to open microphone, status=%d", static_cast<int>(status));
        m_open.store(false, std::memory_order_release);
        return false;
    }
    PlatformDeviceSupport::selectHardwareId(*m_queue, getHardwareId(), kTag, "microphone");
    status = m_queue->start();
    if (status != platform::asOk)
    {
        Log::f(kTag, "failed to start microphone, status=%d", static_cast<int>(status));
        closeQueue();
        m_open.store(false, std::memory_order_release);
        return false;
    }
    // Samples are 16 bits wide, so a device buffer of 960 samples takes 1920 bytes.
    const uint32_t bytes = static_cast<uint32_t>(2 * m_deviceBufferSamples);
    for (platform::AudioQueueBuffer*& buffer : m_buffers)
    {
        status = m_queue->allocateBuffer(bytes, &buffer);
        if (status == platform::asOk)
        {
            status = m_queue->enqueueBuffer(buffer);
        }
        if (status != platform::asOk)
        {
            Log::f(kTag, "failed to start microphone, status=%d", static_cast<int>(status));
            m_open.store(false, std::memory_order_release);
            closeQueue();
            return false;
        }
    }
    Log::d(kTag, "opened microphone {%p} rate=%d, channels=%d, bufferms=%d", static_cast<void*>(this),
           getSamplingRate(), getChannels(), ms);
    return true;
}

void IOSMicrophone::stop()
{
    AudioInput::stop();
    // The exchange lets one call close the queue; a further stop, the destructor's included, finds
    // false and leaves.
    if (!m_open.exchange(false, std::memory_order_acq_rel))
    {
        return;
    }
    closeQueue();
    Log::d(kTag, "closed microphone {%p}", static_cast<void*>(this));
}

void IOSMicrophone::closeQueue()
{
    if (!m_queue)
    {
        return;
    }
    m_queue->stop(true);
    m_queue->flush();
    for (platform::AudioQueueBuffer*& buffer : m_buffers)
    {
        // Entries are still null when start failed part way through its allocations.
        if (buffer != nullptr)
        {
            m_queue->freeBuffer(buffer);
            buffer = nullptr;
        }
    }
    m_queue.reset();
}

void IOSMicrophone::onQueueBuffer(void* device, platform::AudioQueue* queue, platform::AudioQueueBuffer* buffer)
{
    auto* self = static_cast<IOSMicrophone*>(device);
    if (!self->m_open.load(std::memory_order_acquire))
    {
        return; // closing: the buffer stays with the queue
    }
    const size_t count = buffer->sizeBytes / 2;
    if (count > 0)
    {
        const auto* samples = reinterpret_cast<const short*>(buffer->data);
        AudioUtils::Resampler* conversion = self->getResampler();
        if (conversion != nullptr)
        {
            const size_t converted = conversion->process(samples, count, self->getResamplerOutput(),
                                                         static_cast<size_t>(self->getResamplerOutputCapacity()));
            // The result can be 0 while the resampler is still filling its filter; then no target
            // is called, but the buffer still goes back to the queue.
            if (converted > 0)
            {
                self->notifyTargets(self->getResamplerOutput(), converted);
            }
        }
        else
        {
            self->notifyTargets(samples, count);
        }
    }
    // The buffers circulate: one that was not enqueued again would be missing from then on, and
    // after three the queue would have nothing to fill.
    queue->enqueueBuffer(buffer);
}
