/*
 * Answers a device's requests for audio by mixing the registered sources. pollIntoV2 stores each
 * request in a reusable record and queues it; runMixTask unpacks the record and direct_pollIntoV2
 * fills the buffer and reports it through onAudioPolled. Whether a request is run, dropped or
 * refused, its record returns to the free list and its device reference is released. The source
 * list also drives the device's life: its first entry opens the device, and removals stamp the
 * idle time that performHousekeeping checks.
 */
#include "audio/AudioOutput.h"

#include "audio/AudioUtils.h"
#include "engine/Engine.h"
#include "runtime/ILogger.h"
#include "runtime/ProcessUtils.h"
#include "runtime/TaskExecutor.h"

#include <algorithm>
#include <cstring>

namespace {
const char* const kTag = "AudioOutput";
} // namespace

AudioOutput::AudioOutput()
{
    m_descriptor.channels = 2;
    m_descriptor.direction = ConfigurationObjects::AudioDeviceDescriptor::dirOutput;
}

AudioOutput::~AudioOutput() = default;

void AudioOutput::setEngine(Engine* engine)
{
    m_engine = engine;
}

Engine* AudioOutput::getEngine()
{
    return m_engine;
}

void AudioOutput::setTickMsSource(std::function<uint64_t()> clock)
{
    m_clockMs = std::move(clock);
}

uint64_t AudioOutput::nowMs() const
{
    return m_clockMs ? m_clockMs() : Utils::getTickMs();
}

void AudioOutput::registerSource(IAudioSource* source)
{
    if (source == nullptr || std::find(m_sources.begin(), m_sources.end(), source) != m_sources.end())
    {
        return;
    }
    m_sources.push_back(source);
    // Also true when a source comes back before housekeeping has closed the device, so startDevice
    // can be called on a device that is still open.
    if (m_sources.size() == 1)
    {
        if (getSamplingRate() != m_internalRate || getChannels() != m_internalChannels)
        {
            createResampler(static_cast<int>(m_internalRate), static_cast<int>(m_internalChannels), getSamplingRate(),
                            getChannels());
        }
        startDevice();
    }
}

void AudioOutput::unregisterSource(IAudioSource* source)
{
    auto found = std::find(m_sources.begin(), m_sources.end(), source);
    if (found == m_sources.end())
    {
        return;
    }
    // Stamped on every removal, but housekeeping ignores it while sources remain, so the stamp
    // that counts is that of the last one to leave.
    m_idleSinceMs = static_cast<int64_t>(nowMs());
    m_sources.erase(found);
}

void AudioOutput::onAudioPolled(size_t /*count*/, void* /*context1*/, void* /*context2*/)
{
    Log::f(kTag, "override onAudioPolled!");
}

bool AudioOutput::start()
{
    return true;
}

void AudioOutput::stop()
{
    if (!m_sources.empty())
    {
        Log::w(kTag, "stopping an audio output device that has registered sources");
    }
    closeDevice();
}

void AudioOutput::mute()
{
    Log::f(kTag, "cannot call mute on this device!");
}

void AudioOutput::unmute()
{
    Log::f(kTag, "cannot call unmute on this device!");
}

void AudioOutput::performHousekeeping()
{
    if (m_idleSinceMs == 0 || !m_sources.empty())
    {
        return;
    }
    // With a stamp of 10000 the device is still open at 15000 and closes at the first check from
    // 15001 on. The signed difference turns negative if the clock steps back, which keeps the
    // device open.
    const int64_t idleMs = static_cast<int64_t>(nowMs()) - m_idleSinceMs;
    if (idleMs > static_cast<int64_t>(kIdleCloseMs))
    {
        Log::d(kTag, "stopping audio output device %d due to inactivity", getDeviceId());
        closeDevice();
    }
}

void AudioOutput::cancelQueuedMixes()
{
    TaskExecutor* queue = m_engine != nullptr ? m_engine->getTaskExecutor() : nullptr;
    if (queue != nullptr)
    {
        queue->cancelLambda(taskKey());
    }
}

void AudioOutput::closeDevice()
{
    cancelQueuedMixes();
    stopDevice();
    cancelQueuedMixes();
    // 0 means that no idle time is running, so housekeeping does not close the device a second
    // time.
    m_idleSinceMs = 0;
}

// m_polls owns the records and the free list only links them. As each is allocated on its own,
// growing the vector leaves pointers already handed out valid.
AudioOutput::_PendingPoll_t* AudioOutput::takePoll()
{
    std::lock_guard<std::mutex> guard(m_pollLock);
    _PendingPoll_t* poll = m_freePolls;
    if (poll != nullptr)
    {
        m_freePolls = poll->next;
        poll->next = nullptr;
        return poll;
    }
    // Grows to the number of device buffers in flight, then stays.
    m_polls.push_back(std::make_unique<_PendingPoll_t>());
    return m_polls.back().get();
}

void AudioOutput::givePoll(_PendingPoll_t* poll)
{
    std::lock_guard<std::mutex> guard(m_pollLock);
    poll->next = m_freePolls;
    m_freePolls = poll;
}

void AudioOutput::pollIntoV2(short* dst, size_t count, void* context1, void* context2)
{
    // Taken before submitting, since the task may finish and release it before submitFunction
    // returns.
    __add_a_reference();
    _PendingPoll_t* poll = takePoll();
    poll->dst = dst;
    poll->count = count;
    poll->context1 = context1;
    poll->context2 = context2;
    TaskExecutor* queue = m_engine != nullptr ? m_engine->getTaskExecutor() : nullptr;
    // Urgent: the device waits for this buffer, and a backlog of packet intake must not make it late.
    if (queue != nullptr && queue->submitFunction("pollIntoV2", &AudioOutput::runMixTask, &AudioOutput::dropMixTask,
                                                  this, poll, TaskExecutor::sfUrgent, taskKey()))
    {
        return;
    }
    givePoll(poll);
    // The device must never wait for a buffer that will not come: answer silence at once.
    Log::e(kTag, "pollIntoV2 submission failure");
    if (dst != nullptr && count != 0)
    {
        std::memset(dst, 0, count * sizeof(short));
    }
    // On this path the callback runs on the device's thread, not on "engineMainQ", so an override
    // has to work from both.
    onAudioPolled(count, context1, context2);
    __release_a_reference();
}

void AudioOutput::runMixTask(void* device, void* poll)
{
    auto* self = static_cast<AudioOutput*>(device);
    auto* pending = static_cast<_PendingPoll_t*>(poll);
    short* const dst = pending->dst;
    const size_t count = pending->count;
    void* const context1 = pending->context1;
    void* const context2 = pending->context2;
    // The fields are copied out first because the device thread may refill the record as soon as
    // it is given back. Returning it before the mix lets a poll made during onAudioPolled reuse
    // it.
    self->givePoll(pending);
    self->direct_pollIntoV2(dst, count, context1, context2);
    self->__release_a_reference();
}

// Leaves dst untouched and does not call onAudioPolled, since the device may already have freed
// that buffer.
void AudioOutput::dropMixTask(void* device, void* poll)
{
    auto* self = static_cast<AudioOutput*>(device);
    self->givePoll(static_cast<_PendingPoll_t*>(poll));
    self->__release_a_reference();
}

size_t AudioOutput::direct_pollIntoV2(short* dst, size_t count, void* context1, void* context2)
{
    if (count != 0)
    {
        // Needed even though sources overwrite dst: a muted first source writes nothing here, yet
        // its samples count as produced, so the tail clearing further down would not cover them.
        std::memset(dst, 0, count * sizeof(short));
    }
    size_t produced = 0;
    bool first = true;
    for (IAudioSource* source : m_sources)
    {
        bool muted = false;
        int left = 100;
        int right = 100;
        int gain = 0;
        source->getSourceAudioTraits(&muted, &left, &right, &gain);
        const bool plain = !muted && left == 100 && right == 100 && gain == 0;

        size_t got;
        if (plain)
        {
            // The first source writes straight into dst and later ones are told to mix onto it,
            // which spares the scratch copy. The result is capped at count, so the offsets below
            // stay inside the buffer.
            got = std::min(source->pollSourceAudio(dst, count, !first), count);
        }
        else
        {
            // Gain and volume are applied in scratch, because in dst they would also change the
            // sources already mixed there.
            if (m_scratch.capacity() < count)
            {
                m_scratch.append(nullptr, count);
            }
            short* scratch = m_scratch.data();
            // A muted source is still polled so that its playout advances.
            got = std::min(source->pollSourceAudio(scratch, count, false), count);
            if (got > 0 && !muted)
            {
                if (gain != 0)
                {
                    AudioUtils::applyGain(scratch, got, 1, gain);
                }
                if (left != 100 || right != 100)
                {
                    if (m_internalChannels == 2)
                    {
                        // applyVolume gets frames here, not samples: 320 stereo samples are 160
                        // frames.
                        AudioUtils::applyVolume(scratch, got / 2, 2, left, right);
                    }
                    else
                    {
                        AudioUtils::applyVolume(scratch, got, 1, left, right);
                    }
                }
                if (first)
                {
                    std::memcpy(dst, scratch, got * sizeof(short));
                }
                else
                {
                    AudioUtils::mixAudio(scratch, dst, got);
                }
            }
        }
        if (first)
        {
            if (got < count)
            {
                // Gives later sources silence to mix onto where the first one fell short.
                std::memset(dst + got, 0, (count - got) * sizeof(short));
            }
            produced = got;
            first = false;
        }
        else
        {
            // The longest source decides: 160 samples from the first and 240 from the second make
            // 240, and of a count of 320 the last 80 are cleared below.
            produced = std::max(produced, got);
        }
    }
    if (produced < count)
    {
        std::memset(dst + produced, 0, (count - produced) * sizeof(short));
    }

    if (AudioUtils::Agc* agc = getAgc())
    {
        agc->feed(dst, count);
        // Gain control may hand back fewer samples than it was fed. onAudioPolled is called even
        // with 0, so the device gets an answer to each mix.
        count = agc->extract(dst, count);
    }
    onAudioPolled(count, context1, context2);
    return count;
}
