/*
 * Carries captured PCM from the device to the subscribers. notifyTargets copies it into a pooled
 * buffer and queues a task; processCapturedBuffer then runs detection and gain, offers the PCM to
 * the subscribers, and encodes it if at least one of them wants it. Registration edits the same
 * encoder list that this walk reads, so m_dispatching marks the time in which emptied entries are
 * parked in m_retired instead of being deleted. An encoder is started before it enters the list
 * and stopped before its entry is destroyed.
 */
#include "audio/AudioInput.h"

#include "engine/Engine.h"
#include "media/RtpPayloadManager.h"
#include "runtime/ILogger.h"
#include "runtime/ReferencedBuffer.h"
#include "runtime/TaskExecutor.h"

#include <algorithm>
#include <limits>

namespace {
const char* const kTag = "AudioInput";
} // namespace

AudioInput::AudioInput()
{
    m_descriptor.channels = 1;
    m_descriptor.direction = ConfigurationObjects::AudioDeviceDescriptor::dirInput;
}

AudioInput::~AudioInput()
{
    // In a destructor the virtual call resolves to this class's own version, so a subclass
    // override does not run here.
    unregisterAllNotificationTargets();
}

void AudioInput::setEngine(Engine* engine)
{
    m_engine = engine;
}

void AudioInput::setVad(AudioUtils::Vad* vad)
{
    m_vad = vad;
}

AudioUtils::Vad* AudioInput::getVad()
{
    return m_vad;
}

size_t AudioInput::registerNotificationTarget(IAudioCapturedNotification* target, bool* added, bool* failed)
{
    bool addedValue = false;
    bool failedValue = false;
    // All entries are searched before the target is asked for its format, which keeps a target in
    // at most one entry even if its wishes have changed since it registered.
    for (const auto& entry : m_cachedEncoders)
    {
        if (std::find(entry->subscribers.begin(), entry->subscribers.end(), target) != entry->subscribers.end())
        {
            Log::f(kTag, "found %p already subscribed!", static_cast<void*>(target));
            if (added != nullptr)
            {
                *added = false;
            }
            if (failed != nullptr)
            {
                *failed = false;
            }
            return getSubscriberCount();
        }
    }

    addedValue = true;
    const uint32_t key = target->onAudioCaptureQueryEncoderKey();
    const int framingMs = target->onAudioCaptureQueryEncoderFramingSize();
    const int blockCount = target->onAudioCaptureQueryEncoderBlockCount();
    const bool allowDtx = target->onAudioCaptureQueryEncoderAllowDtx();
    // Framing is set to 0 when a block count applies, so it cannot split a match: requests for 2
    // blocks with framings of 20 and 40 both become framing 0 and share an encoder.
    const uint32_t framing = blockCount < 1 ? static_cast<uint32_t>(framingMs) : 0;

    _CachedEncoder_t* entry = nullptr;
    // The DTX choice is not compared. The subscriber that causes the encoder to be made settles it
    // for those who join later.
    for (const auto& candidate : m_cachedEncoders)
    {
        if (candidate->key == key && candidate->framing == framing && candidate->blockCount == blockCount)
        {
            entry = candidate.get();
            break;
        }
    }
    if (entry == nullptr)
    {
        std::unique_ptr<_CachedEncoder_t> created(new _CachedEncoder_t());
        created->key = key;
        created->framing = framing;
        created->blockCount = blockCount;
        RtpPayloadManager* map = m_engine != nullptr ? m_engine->getRtpPayloadManager() : nullptr;
        if (map != nullptr)
        {
            created->encoder = map->getEncoderByKey(key, allowDtx);
        }
        if (created->encoder)
        {
            // The setter gets 16 bits, so a framing of 70000 is passed as 65535. The entry keeps
            // the unclamped value, which later requests are matched against.
            created->encoder->setFramingMs(static_cast<uint16_t>(std::min<uint32_t>(framing, UINT16_MAX)));
            // Below 1 the framing applies; a negative count must not wrap into a huge one.
            created->encoder->setBlockCount(static_cast<uint16_t>(std::clamp(blockCount, 0, int(UINT16_MAX))));
            // A codec that cannot start would take subscribers and send nothing: count it as none.
            if (!created->encoder->start())
            {
                created->encoder.reset();
            }
        }
        if (!created->encoder)
        {
            // Here added only says that the target was not registered before; failed is what tells
            // the caller that nothing was registered. The new entry never reached the list and is
            // destroyed on return.
            Log::e(kTag, "cannot create encoder %u / %d", key, static_cast<int>(framing));
            if (added != nullptr)
            {
                *added = addedValue;
            }
            if (failed != nullptr)
            {
                *failed = true;
            }
            return getSubscriberCount();
        }
        Log::d(kTag, "added encoder %u / %d / %p", key, static_cast<int>(framing),
               static_cast<void*>(created->encoder.get()));
        // The raw pointer is taken before the move empties created. It stays valid because the
        // move passes on ownership and leaves the entry where it is.
        entry = created.get();
        m_cachedEncoders.push_back(std::move(created));
        m_cachedEncoderCount = m_cachedEncoders.size();
    }

    entry->subscribers.push_back(target);
    entry->subscriberCount = entry->subscribers.size();
    IEncoder& encoder = *entry->encoder;
    // These values are read back from the encoder, not from the request, so a target that joins an
    // existing entry learns what that encoder really uses.
    target->onAudioCaptureProvidedInfo(encoder.getPayloadType(), encoder.getRtpTsMultiplier(), encoder.getFramingMs(),
                                       encoder.getBlockCount(), encoder.getSmoothingTxMs());
    ++m_subscriberCount;
    if (added != nullptr)
    {
        *added = addedValue;
    }
    if (failed != nullptr)
    {
        *failed = failedValue;
    }
    return getSubscriberCount();
}

size_t AudioInput::unregisterNotificationTarget(IAudioCapturedNotification* target, bool* removed)
{
    if (removed != nullptr)
    {
        *removed = false;
    }
    for (auto it = m_cachedEncoders.begin(); it != m_cachedEncoders.end(); ++it)
    {
        _CachedEncoder_t& entry = **it;
        auto found = std::find(entry.subscribers.begin(), entry.subscribers.end(), target);
        if (found == entry.subscribers.end())
        {
            continue;
        }
        entry.subscribers.erase(found);
        entry.subscriberCount = entry.subscribers.size();
        --m_subscriberCount;
        if (removed != nullptr)
        {
            *removed = true;
        }
        if (entry.subscribers.empty())
        {
            Log::d(kTag, "deleting encoder %p", static_cast<void*>(entry.encoder.get()));
            // The entry is moved out before its slot is erased, so it outlives the erase and
            // retireEntry can decide when it dies. The iterator is invalid after this, which the
            // break below allows for.
            std::unique_ptr<_CachedEncoder_t> gone = std::move(*it);
            m_cachedEncoders.erase(it);
            m_cachedEncoderCount = m_cachedEncoders.size();
            retireEntry(std::move(gone));
        }
        break;
    }
    return getSubscriberCount();
}

void AudioInput::unregisterAllNotificationTargets()
{
    std::vector<std::unique_ptr<_CachedEncoder_t>> entries;
    // The list and the counts are emptied before the first encoder is stopped. Clearing each
    // entry's subscribers as well ends the inner loop of a walk that still holds a pointer to that
    // entry.
    entries.swap(m_cachedEncoders);
    m_cachedEncoderCount = 0;
    m_subscriberCount = 0;
    for (auto& entry : entries)
    {
        entry->subscribers.clear();
        entry->subscriberCount = 0;
        retireEntry(std::move(entry));
    }
}

size_t AudioInput::flushEncoderOf(IAudioCapturedNotification* target)
{
    // A walk in progress is already using m_encodedOutput and the encoders, so a flush from inside
    // a callback is refused.
    if (m_dispatching)
    {
        return 0;
    }
    for (const auto& entry : m_cachedEncoders)
    {
        if (entry->subscribers.size() != 1 || entry->subscribers.front() != target)
        {
            continue;
        }
        if (!entry->encoder->flush())
        {
            return 0;
        }
        // The callback may unregister the target and so erase the list slot that entry refers to.
        // The encoder itself stays put in m_retired, so the loop uses this pointer, and the method
        // returns without resuming the search.
        IEncoder* encoder = entry->encoder.get();
        // As in the capture task: an entry the target empties from inside its callback lives until the end.
        m_dispatching = true;
        size_t packets = 0;
        while (true)
        {
            size_t samples = 0;
            const size_t bytes = encoder->extract(m_encodedOutput, &samples);
            if (bytes == 0)
            {
                break;
            }
            // Packets go straight to target, not through the subscriber list, so the target must
            // stay valid until the loop ends, even if it unregisters meanwhile.
            target->onEncodedAudioCaptured(m_encodedOutput, bytes, samples, AudioUtils::Vad::VadResult_t::vrNotUsed);
            ++packets;
        }
        m_dispatching = false;
        Log::d(kTag, "flushed encoder %p: %zu packets", static_cast<void*>(encoder), packets);
        // Filled only if the target left during the loop; its encoder is stopped here, after the
        // last extract.
        for (auto& retired : m_retired)
        {
            retired->encoder->stop();
        }
        m_retired.clear();
        return packets;
    }
    return 0;
}

// Takes ownership in both cases. A parked entry is stopped and destroyed by whichever loop set
// m_dispatching.
void AudioInput::retireEntry(std::unique_ptr<_CachedEncoder_t> entry)
{
    if (m_dispatching)
    {
        m_retired.push_back(std::move(entry));
        return;
    }
    entry->encoder->stop();
    entry.reset();
}

bool AudioInput::start()
{
    const std::string description = m_descriptor.toString();
    Log::d(kTag, "starting: %s", description.c_str());
    if (m_denoise)
    {
        Log::w(kTag, "denoising is not available for: %s", description.c_str());
    }
    // The conversion runs from device to internal format, for example from 48000 Hz down to 16000
    // Hz. With equal formats no resampler is created.
    if (getSamplingRate() != m_internalRate || getChannels() != m_internalChannels)
    {
        createResampler(getSamplingRate(), getChannels(), static_cast<int>(m_internalRate),
                        static_cast<int>(m_internalChannels));
    }
    return true;
}

void AudioInput::stop()
{}

void AudioInput::notifyTargets(const short* pcm, size_t count)
{
    Engine* engine = m_engine;
    if (engine == nullptr)
    {
        return;
    }
    // The copy lets the device reuse pcm as soon as this call returns, while the task reads its
    // own buffer later.
    ReferencedBuffer* buffer = engine->allocateInputAudioReferencedBuffer(pcm, count);
    if (buffer == nullptr)
    {
        return;
    }
    // Taken before submitting, because the task may run and release its reference on the other
    // thread before submitFunction returns. A missing or refusing queue means both references are
    // given back below.
    __add_a_reference();
    TaskExecutor* queue = engine->getTaskExecutor();
    if (queue == nullptr || !queue->submitFunction("notifyTargets", &AudioInput::runCaptureTask,
                                                   &AudioInput::dropCaptureTask, this, buffer))
    {
        buffer->__release_a_reference();
        __release_a_reference();
    }
}

void AudioInput::runCaptureTask(void* input, void* buffer)
{
    auto* self = static_cast<AudioInput*>(input);
    auto* captured = static_cast<ReferencedBuffer*>(buffer);
    self->processCapturedBuffer(captured);
    captured->__release_a_reference();
    // Must come last: this may be the final reference, and self must not be touched afterwards.
    self->__release_a_reference();
}

// Makes the same two releases as runCaptureTask without processing, so a discarded task holds on
// to neither the buffer nor the input.
void AudioInput::dropCaptureTask(void* input, void* buffer)
{
    static_cast<ReferencedBuffer*>(buffer)->__release_a_reference();
    static_cast<AudioInput*>(input)->__release_a_reference();
}

void AudioInput::processCapturedBuffer(ReferencedBuffer* buffer)
{
    // The length is in bytes: 640 bytes are 320 samples of 2 bytes.
    size_t count = buffer->data().length() / sizeof(short);
    if (count == 0)
    {
        return;
    }
    short* pcm = reinterpret_cast<short*>(buffer->data().data());

    // Detection comes before gain control, so it judges the signal as captured. The one result
    // goes along with everything this buffer yields.
    const AudioUtils::Vad::VadResult_t vad =
        m_vad != nullptr ? m_vad->process(pcm, count) : AudioUtils::Vad::VadResult_t::vrNotUsed;

    if (AudioUtils::Agc* agc = getAgc())
    {
        agc->feed(pcm, count);
        // Gain control writes back into the same buffer and may return fewer samples than it was
        // fed. With 0 the subscribers are not called at all this time.
        count = agc->extract(pcm, count);
        if (count == 0)
        {
            return;
        }
    }

    // Walked by index: a subscriber may register or unregister from inside its callback; entries
    // emptied meanwhile are kept alive in m_retired until the walk is over.
    m_dispatching = true;
    bool wanted = false;
    for (size_t e = 0; e < m_cachedEncoders.size(); ++e)
    {
        _CachedEncoder_t* entry = m_cachedEncoders[e].get();
        for (size_t s = 0; s < entry->subscribers.size(); ++s)
        {
            // No early exit on the first yes, since each subscriber is to see the PCM. One yes is
            // enough to encode for all entries, including those whose subscribers declined.
            if (entry->subscribers[s]->onAudioCapturePreEncode(pcm, count, vad))
            {
                wanted = true;
            }
        }
    }

    if (wanted)
    {
        for (size_t e = 0; e < m_cachedEncoders.size(); ++e)
        {
            _CachedEncoder_t* entry = m_cachedEncoders[e].get();
            // One feed may complete no packet or several, so extract is repeated until it gives 0
            // bytes. The shared output is overwritten by the next extract, so a subscriber must
            // use or copy a packet during its callback.
            entry->encoder->feed(pcm, count, vad);
            while (true)
            {
                size_t samples = 0;
                const size_t bytes = entry->encoder->extract(m_encodedOutput, &samples);
                if (bytes == 0)
                {
                    break;
                }
                for (size_t s = 0; s < entry->subscribers.size(); ++s)
                {
                    entry->subscribers[s]->onEncodedAudioCaptured(m_encodedOutput, bytes, samples, vad);
                }
            }
        }
    }
    m_dispatching = false;

    // The walk holds no entry pointers any more, so parked encoders can now be stopped and freed.
    for (auto& entry : m_retired)
    {
        entry->encoder->stop();
    }
    m_retired.clear();
}
