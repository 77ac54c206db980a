/*
 * Plays and records PCM through alsa-lib with one thread per started queue. Owners put buffers
 * into m_pending; the thread's run() loop calls transfer() to move frames between the front buffer
 * and the device, returns finished buffers through deliver(), and sleeps in poll() when nothing
 * can move. An eventfd wakes it for new buffers and stops. m_lock guards the buffers and state
 * flags and is released before the callback, so the owner may call back into the queue. The device
 * is opened at creation but configured in start(), when the buffer sizes are known.
 */
#include "platform/AudioQueueBackends.h"

#include "runtime/ILogger.h"
#include "runtime/Platform.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// alsa/error.h declares this one outside its extern "C" block; bind to the C symbol by name.
extern "C" snd_local_error_handler_t
vocadeSndLibErrorSetLocal(snd_local_error_handler_t handler) __asm__("snd_lib_error_set_local");

namespace platform {
namespace {
const char* const kTag = "AudioQueueAlsa";

// alsa-lib prints its errors on standard error; while one of these lives, the calling thread's go to
// our log at debug level instead, and the host's process-wide handler stays as it was.
class AlsaErrorsToLog
{
public:
    // Scopes nest, as when PcmCloser runs inside openChecked(). Each puts back the handler it
    // found, so they have to end in reverse order and on the thread that made them.
    AlsaErrorsToLog() : m_previous(vocadeSndLibErrorSetLocal(&AlsaErrorsToLog::handle))
    {}
    ~AlsaErrorsToLog()
    {
        vocadeSndLibErrorSetLocal(m_previous);
    }
    AlsaErrorsToLog(const AlsaErrorsToLog&) = delete;
    AlsaErrorsToLog& operator=(const AlsaErrorsToLog&) = delete;

private:
    static void handle(const char* file, int line, const char* function, int err, const char* format, va_list args)
    {
        ILogger* logger = g_logger.load(std::memory_order_acquire);
        if (logger == nullptr || !logger->wouldLog(ILogger::lDebug))
        {
            return;
        }
        // Longer messages are cut to 511 characters and the terminator.
        char text[512];
        std::vsnprintf(text, sizeof(text), format, args);
        logger->d(kTag, "alsa-lib %s:%d (%s): %s%s%s", file, line, function, text, err != 0 ? ": " : "",
                  err != 0 ? snd_strerror(err) : "");
    }

    const snd_local_error_handler_t m_previous;
};

struct PcmCloser
{
    void operator()(snd_pcm_t* pcm) const
    {
        AlsaErrorsToLog quiet;
        snd_pcm_close(pcm);
    }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsDeleter
{
    void operator()(snd_pcm_hw_params_t* params) const
    {
        snd_pcm_hw_params_free(params);
    }
};
struct SwParamsDeleter
{
    void operator()(snd_pcm_sw_params_t* params) const
    {
        snd_pcm_sw_params_free(params);
    }
};

// Owners hold a pointer to header, and that address identifies the buffer. Each one is allocated
// separately, so the address stays the same when m_buffers grows.
struct OwnedBuffer
{
    AudioQueueBuffer header;
    std::unique_ptr<uint8_t[]> storage;
};

class AlsaAudioQueue final : public AudioQueue
{
public:
    AlsaAudioQueue(AudioDirection direction, const PcmFormat& format, AudioQueueCallback callback, void* userData,
                   snd_config_t* localConfiguration, std::atomic<uint64_t>& xruns)
        : AudioQueue(direction, format, callback, userData), m_localConfiguration(localConfiguration), m_xruns(xruns),
          m_eventFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {}

    ~AlsaAudioQueue() override
    {
        // The thread uses the eventfd, the PCM and the buffers, so the stop comes before the
        // descriptor is closed and the members are destroyed.
        stop(true);
        joinEnded();
        if (m_eventFd >= 0)
        {
            close(m_eventFd);
        }
    }

    // Opens `name` checked against the queue's format; the PCM in use is closed only once it has.
    AudioStatus openDevice(const char* name)
    {
        if (m_eventFd < 0)
        {
            return -errno;
        }
        PcmHandle pcm;
        const AudioStatus status = openChecked(name, pcm);
        if (status != asOk)
        {
            return status;
        }
        m_pcm = std::move(pcm);
        m_pcmName = name;
        return asOk;
    }

    AudioStatus allocateBuffer(uint32_t capacityBytes, AudioQueueBuffer** out) override
    {
        if (out == nullptr || capacityBytes == 0)
        {
            return asInvalidParameter;
        }
        auto buffer = std::make_unique<OwnedBuffer>();
        buffer->storage.reset(new uint8_t[capacityBytes]());
        buffer->header.data = buffer->storage.get();
        buffer->header.capacityBytes = capacityBytes;
        std::lock_guard<std::mutex> guard(m_lock);
        *out = &buffer->header;
        m_buffers.push_back(std::move(buffer));
        return asOk;
    }

    AudioStatus freeBuffer(AudioQueueBuffer* buffer) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto owned = findLocked(buffer);
        if (owned == m_buffers.end())
        {
            return asInvalidBuffer;
        }
        // Freeing the front buffer partway through resets the offset. Otherwise, with 200 bytes of
        // it already written, the next buffer would lose its first 200 bytes.
        if (!m_pending.empty() && m_pending.front() == buffer)
        {
            m_offsetBytes = 0;
        }
        // A buffer may have been enqueued more than once, so all of its entries go before its
        // memory does.
        m_pending.erase(std::remove(m_pending.begin(), m_pending.end(), buffer), m_pending.end());
        m_buffers.erase(owned);
        return asOk;
    }

    AudioStatus enqueueBuffer(AudioQueueBuffer* buffer) override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // The lookup compares addresses only, so null or a pointer this queue does not own is
            // refused before sizeBytes is read through it.
            if (findLocked(buffer) == m_buffers.end())
            {
                return asInvalidBuffer;
            }
            if (direction() == AudioDirection::output && buffer->sizeBytes > buffer->capacityBytes)
            {
                return asInvalidParameter;
            }
            m_pending.push_back(buffer);
        }
        // Called after m_lock is released, so the woken thread does not run straight into it.
        // Before start() there is no thread to wake, and the buffer waits in m_pending.
        wakeThread();
        return asOk;
    }

    AudioStatus start() override
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // A std::thread stays joinable after its function has returned, so this branch also
        // collects a thread that drained or failed by itself before a new one is made.
        if (m_thread.joinable())
        {
            if (!m_draining && !m_stopNow && m_running)
            {
                return asOk;
            }
            // A stop that has not finished yet (a drain, one from the callback, a failed device).
            m_stopNow = true;
            // Joined without m_lock, because the old thread takes that lock on its way out and the
            // join would never return. A thread cannot join itself, so a restart has to come from
            // outside the queue's own callback.
            std::thread old = std::move(m_thread);
            lock.unlock();
            wakeThread();
            old.join();
            lock.lock();
        }
        // Only buffers allocated by now shape the period and ring; with none, configure() uses its
        // minimum.
        uint32_t largest = 0;
        for (const auto& buffer : m_buffers)
        {
            largest = std::max(largest, buffer->header.capacityBytes);
        }
        const AudioStatus status = configure(largest);
        if (status != asOk)
        {
            return status;
        }
        // Clears wakes left from before this run. The eventfd is non-blocking, so the read returns
        // at once when there are none.
        uint64_t drained = 0;
        (void)!read(m_eventFd, &drained, sizeof(drained));
        m_stopNow = false;
        m_draining = false;
        m_running = true;
        // Buffers that an immediate stop left in m_pending are still there, and the front one
        // starts again from its first byte.
        m_offsetBytes = 0;
        m_thread = std::thread([this] { run(); });
        return asOk;
    }

    AudioStatus stop(bool immediate) override
    {
        std::thread worker;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!m_thread.joinable())
            {
                m_running = false;
                return asOk;
            }
            // A stop that is not immediate only sets the flag and returns; the thread ends by
            // itself once m_pending is empty. When an immediate stop has already been asked for,
            // this one is treated as immediate too.
            if (!immediate && !m_stopNow)
            {
                m_draining = true;
            }
            else
            {
                m_stopNow = true;
                m_running = false;
                // Moving the thread out under m_lock means that of several concurrent stops just
                // one joins it.
                if (m_thread.get_id() != std::this_thread::get_id())
                {
                    worker = std::move(m_thread);
                }
                // From its own callback the thread ends when the callback returns.
            }
        }
        wakeThread();
        if (worker.joinable())
        {
            // Joined without m_lock, which the thread needs in order to finish. After the join no
            // callback can run.
            worker.join();
        }
        return asOk;
    }

    AudioStatus flush() override
    {
        return asOk;
    }

    bool isRunning() const override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_running;
    }

    AudioStatus setCurrentDevice(const char* hardwareId) override
    {
        if (hardwareId == nullptr || hardwareId[0] == '\0')
        {
            return asInvalidParameter;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        // A thread that has drained or failed also counts as running here until stop(true) has
        // collected it.
        if (m_thread.joinable())
        {
            return asQueueRunning;
        }
        return openDevice(hardwareId);
    }

private:
    snd_pcm_stream_t stream() const
    {
        return direction() == AudioDirection::output ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
    }

    AudioStatus openChecked(const char* name, PcmHandle& out) const
    {
        AlsaErrorsToLog quiet;
        snd_pcm_t* raw = nullptr;
        // With a local configuration the name is looked up there, otherwise in alsa-lib's global
        // one. Non-blocking mode makes transfers return -EAGAIN instead of waiting, so the thread
        // waits in its own poll(), where the eventfd can reach it.
        int err = m_localConfiguration != nullptr
                      ? snd_pcm_open_lconf(&raw, name, stream(), SND_PCM_NONBLOCK, m_localConfiguration)
                      : snd_pcm_open(&raw, name, stream(), SND_PCM_NONBLOCK);
        if (err < 0)
        {
            Log::d(kTag, "cannot open '%s': %s", name, snd_strerror(err));
            return err;
        }
        PcmHandle pcm(raw);
        std::unique_ptr<snd_pcm_hw_params_t, HwParamsDeleter> hw;
        // Only tests whether the device can carry the format: hw is dropped on return, and
        // configure() narrows a fresh one at each start.
        err = restrictToFormat(pcm.get(), hw);
        if (err < 0)
        {
            Log::d(kTag, "'%s' cannot carry %u Hz, %u channels: %s", name, format().sampleRate, format().channels,
                   snd_strerror(err));
            return err;
        }
        out = std::move(pcm);
        return asOk;
    }

    // Narrows the configuration space to the queue's format; an exact rate, since a near one would
    // shift the pitch.
    int restrictToFormat(snd_pcm_t* pcm, std::unique_ptr<snd_pcm_hw_params_t, HwParamsDeleter>& hw) const
    {
        snd_pcm_hw_params_t* raw = nullptr;
        int err = snd_pcm_hw_params_malloc(&raw);
        if (err < 0)
        {
            return err;
        }
        hw.reset(raw);
        if ((err = snd_pcm_hw_params_any(pcm, raw)) < 0 ||
            (err = snd_pcm_hw_params_set_access(pcm, raw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
            (err = snd_pcm_hw_params_set_format(pcm, raw, SND_PCM_FORMAT_S16_LE)) < 0 ||
            (err = snd_pcm_hw_params_set_channels(pcm, raw, format().channels)) < 0 ||
            (err = snd_pcm_hw_params_set_rate(pcm, raw, format().sampleRate, 0)) < 0)
        {
            return err;
        }
        return 0;
    }

    // Period near one buffer, ring near two; playback starts once the ring is full.
    AudioStatus configure(uint32_t bufferBytes)
    {
        // Called with m_lock held and no queue thread running. err carries the first failure past
        // the remaining steps to the single place that logs it.
        AlsaErrorsToLog quiet;
        snd_pcm_t* pcm = m_pcm.get();
        if (pcm == nullptr)
        {
            return -ENODEV;
        }
        // Ends whatever state the last run left, since ALSA does not take new hardware parameters
        // while a stream is running.
        snd_pcm_drop(pcm);
        std::unique_ptr<snd_pcm_hw_params_t, HwParamsDeleter> hw;
        int err = restrictToFormat(pcm, hw);
        // Mono buffers of 320 bytes give a period of 160 frames, which is 20 ms at 8000 Hz, and a
        // ring of 320. The floor of 16 frames covers very small buffers and the case of none.
        snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(bufferBytes / format().bytesPerFrame(), 16);
        snd_pcm_uframes_t ring = period * 2;
        if (err >= 0)
        {
            err = snd_pcm_hw_params_set_period_size_near(pcm, hw.get(), &period, nullptr);
        }
        if (err >= 0)
        {
            // The device may have settled on a longer period. If 160 became 256, the ring asked
            // for grows from 320 to 512 and still holds two periods.
            ring = std::max(ring, period * 2);
            err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw.get(), &ring);
        }
        if (err >= 0)
        {
            err = snd_pcm_hw_params(pcm, hw.get());
        }
        if (err >= 0)
        {
            // Reads back the sizes really in force, because the thresholds below have to match
            // them and not the wishes above.
            snd_pcm_hw_params_get_period_size(hw.get(), &period, nullptr);
            snd_pcm_hw_params_get_buffer_size(hw.get(), &ring);
            snd_pcm_sw_params_t* rawSw = nullptr;
            err = snd_pcm_sw_params_malloc(&rawSw);
            std::unique_ptr<snd_pcm_sw_params_t, SwParamsDeleter> sw(rawSw);
            // avail_min lets poll() report the device once a whole period can move instead of
            // waking for a few frames. A start threshold of the whole ring gives playback its
            // longest reserve before an underrun; capture needs just one frame.
            if (err >= 0 && (err = snd_pcm_sw_params_current(pcm, rawSw)) >= 0 &&
                (err = snd_pcm_sw_params_set_avail_min(pcm, rawSw, period)) >= 0 &&
                (err = snd_pcm_sw_params_set_start_threshold(pcm, rawSw,
                                                             direction() == AudioDirection::output ? ring : 1)) >= 0)
            {
                err = snd_pcm_sw_params(pcm, rawSw);
            }
        }
        if (err >= 0)
        {
            err = snd_pcm_prepare(pcm);
        }
        if (err >= 0 && direction() == AudioDirection::input)
        {
            // poll() does not wake for a capture that is only prepared.
            err = snd_pcm_start(pcm);
        }
        if (err < 0)
        {
            Log::e(kTag, "cannot set up '%s' for %u Hz, %u channels: %s", m_pcmName.c_str(), format().sampleRate,
                   format().channels, snd_strerror(err));
            return err;
        }
        Log::d(kTag, "'%s' runs %u Hz, %u channels, period %lu, ring %lu frames", m_pcmName.c_str(),
               format().sampleRate, format().channels, static_cast<unsigned long>(period),
               static_cast<unsigned long>(ring));
        return asOk;
    }

    // The caller holds m_lock. An unknown pointer gives end().
    std::vector<std::unique_ptr<OwnedBuffer>>::iterator findLocked(AudioQueueBuffer* buffer)
    {
        return std::find_if(m_buffers.begin(), m_buffers.end(),
                            [buffer](const std::unique_ptr<OwnedBuffer>& b) { return &b->header == buffer; });
    }

    // An eventfd adds up its writes, so several wakes merge into one and a wake sent before the
    // thread reaches poll() is not lost.
    void wakeThread()
    {
        const uint64_t one = 1;
        (void)!write(m_eventFd, &one, sizeof(one));
    }

    void joinEnded()
    {
        std::thread worker;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            worker = std::move(m_thread);
        }
        if (worker.joinable() && worker.get_id() != std::this_thread::get_id())
        {
            worker.join();
        }
        else if (worker.joinable())
        {
            worker.detach();
        }
    }

    enum class Step
    {
        idle,     // nothing to transfer: wait for an enqueue or a stop
        waitPcm,  // the device has no room or no data yet
        again,    // progress made: try again at once
        finished, // the queue ends (stopped, drained or failed)
    };

    // One transfer into or out of the front buffer; hands the buffer back when it is done. Runs on the
    // queue's thread.
    Step transfer(snd_pcm_t* pcm)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // Tested before the queue, so an immediate stop leaves pending buffers where they are,
        // without a callback.
        if (m_stopNow)
        {
            return Step::finished;
        }
        if (m_pending.empty())
        {
            return m_draining ? Step::finished : Step::idle;
        }
        AudioQueueBuffer* buffer = m_pending.front();
        const uint32_t frameBytes = format().bytesPerFrame();
        // Counts whole frames only: 1003 bytes of stereo at 4 bytes a frame make 1000. An output
        // buffer holding less than one frame skips the transfer and goes straight back to its
        // owner.
        const uint32_t totalBytes =
            (direction() == AudioDirection::output ? buffer->sizeBytes : buffer->capacityBytes) / frameBytes *
            frameBytes;
        if (m_offsetBytes < totalBytes)
        {
            // m_lock stays held during the transfer, which keeps freeBuffer() from releasing the
            // memory in use. Non-blocking mode keeps that time short.
            const snd_pcm_uframes_t frames = (totalBytes - m_offsetBytes) / frameBytes;
            const snd_pcm_sframes_t done = direction() == AudioDirection::output
                                               ? snd_pcm_writei(pcm, buffer->data + m_offsetBytes, frames)
                                               : snd_pcm_readi(pcm, buffer->data + m_offsetBytes, frames);
            if (done == -EAGAIN || done == 0)
            {
                return Step::waitPcm;
            }
            if (done == -EPIPE || done == -ESTRPIPE)
            {
                // Released first because fail() takes m_lock itself and the mutex is not
                // recursive. m_offsetBytes is unchanged, so after a recovery the transfer resumes
                // at the same frame.
                lock.unlock();
                return recover(pcm, static_cast<int>(done)) ? Step::again : fail(static_cast<int>(done));
            }
            if (done < 0)
            {
                lock.unlock();
                return fail(static_cast<int>(done));
            }
            // The device may take less than offered: with 100 of 160 mono frames done the offset
            // moves by 200 bytes, and the other 60 frames follow when poll() reports room or data.
            m_offsetBytes += static_cast<uint32_t>(done) * frameBytes;
            if (m_offsetBytes < totalBytes)
            {
                return Step::waitPcm;
            }
        }
        // Leaves the queue before the callback, so the owner can enqueue or free it from inside.
        // After deliver() the buffer is not touched again here.
        m_pending.pop_front();
        m_offsetBytes = 0;
        if (direction() == AudioDirection::input)
        {
            buffer->sizeBytes = totalBytes;
        }
        lock.unlock();
        deliver(buffer);
        return Step::again;
    }

    // An xrun: prepare again (resuming first after a suspend), then go on with the rest of the buffer.
    bool recover(snd_pcm_t* pcm, int err)
    {
        const uint64_t count = m_xruns.fetch_add(1, std::memory_order_relaxed) + 1;
        Log::d(kTag, "%s %s on '%s' (%llu so far)", direction() == AudioDirection::output ? "playback" : "capture",
               err == -EPIPE ? (direction() == AudioDirection::output ? "underrun" : "overrun") : "suspend",
               m_pcmName.c_str(), static_cast<unsigned long long>(count));
        // snd_pcm_recover() leaves the stream prepared, not running. Capture is therefore started
        // by hand, while playback starts again once the ring has refilled to the start threshold.
        err = snd_pcm_recover(pcm, err, 1);
        if (err >= 0 && direction() == AudioDirection::input)
        {
            err = snd_pcm_start(pcm);
        }
        return err >= 0;
    }

    Step fail(int err)
    {
        Log::e(kTag, "audio device '%s' failed: %s", m_pcmName.c_str(), snd_strerror(err));
        std::lock_guard<std::mutex> guard(m_lock);
        // A false m_running keeps run() from draining a broken device and makes the next start()
        // collect this thread instead of reporting the queue as already running.
        m_running = false;
        return Step::finished;
    }

    void run()
    {
        PlatformSetThreadName(direction() == AudioDirection::output ? "audioQueueOut" : "audioQueueIn");
        AlsaErrorsToLog quiet;
        snd_pcm_t* const pcm = m_pcm.get();
        const int count = std::max(snd_pcm_poll_descriptors_count(pcm), 0);
        std::vector<pollfd> fds(static_cast<size_t>(count) + 1);
        // The eventfd comes first and the PCM's descriptors follow, so poll() can watch the
        // eventfd alone by being given a count of 1.
        fds[0] = pollfd{m_eventFd, POLLIN, 0};
        const int pcmFds = snd_pcm_poll_descriptors(pcm, fds.data() + 1, static_cast<unsigned>(count));
        bool drained = false;
        for (;;)
        {
            const Step step = transfer(pcm);
            if (step == Step::again)
            {
                continue;
            }
            if (step == Step::finished)
            {
                std::lock_guard<std::mutex> guard(m_lock);
                // An immediate stop or a device failure during a drain cancels it, and the ring is
                // then dropped instead of played out.
                drained = m_draining && !m_stopNow && m_running;
                break;
            }
            // While idle the PCM is left out, because a playback device with room would report
            // ready at once and the loop would spin.
            const nfds_t watched = step == Step::waitPcm ? static_cast<nfds_t>(pcmFds) + 1 : 1;
            for (pollfd& fd : fds)
            {
                fd.revents = 0;
            }
            if (poll(fds.data(), watched, -1) < 0 && errno != EINTR)
            {
                fail(-errno);
                break;
            }
            if (fds[0].revents != 0)
            {
                // Resets the counter; otherwise the descriptor would stay readable and each later
                // poll() would return immediately.
                uint64_t ignored = 0;
                (void)!read(m_eventFd, &ignored, sizeof(ignored));
            }
            if (watched > 1)
            {
                unsigned short revents = 0;
                // The raw events of a PCM's descriptors need not match its direction, so alsa-lib
                // translates them. Only a disconnect ends the queue here; an xrun shows up as the
                // error code of the next transfer.
                snd_pcm_poll_descriptors_revents(pcm, fds.data() + 1, static_cast<unsigned>(pcmFds), &revents);
                if ((revents & POLLERR) != 0 && snd_pcm_state(pcm) == SND_PCM_STATE_DISCONNECTED)
                {
                    fail(-ENODEV);
                    break;
                }
            }
        }
        if (drained && direction() == AudioDirection::output)
        {
            // In non-blocking mode snd_pcm_drain() would not wait, so the PCM blocks while the
            // ring plays out. m_lock is free meanwhile, and isRunning() stays true until the end;
            // an immediate stop that comes now waits for the drain in its join.
            snd_pcm_nonblock(pcm, 0);
            snd_pcm_drain(pcm);
            snd_pcm_nonblock(pcm, 1);
        }
        else
        {
            // Also the way out for a drained capture, whose buffers have all been filled and
            // handed back by then.
            snd_pcm_drop(pcm);
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_running = false;
    }

    // Null selects alsa-lib's global configuration.
    snd_config_t* const m_localConfiguration;
    // The back end's counter, shared by its queues, so the back end has to outlive them.
    std::atomic<uint64_t>& m_xruns;
    const int m_eventFd;
    // Touched by callers only while no thread runs, by the thread only while it runs.
    PcmHandle m_pcm;
    std::string m_pcmName;

    mutable std::mutex m_lock;
    std::vector<std::unique_ptr<OwnedBuffer>> m_buffers;
    // Points to headers owned by m_buffers, oldest first, so an entry has to go before its buffer
    // is freed.
    std::deque<AudioQueueBuffer*> m_pending;
    // Bytes of the front buffer already written or read.
    uint32_t m_offsetBytes = 0;
    std::thread m_thread;
    // True from start() until an immediate stop, a failure or the end of the thread; a drain in
    // progress still counts as running.
    bool m_running = false;
    bool m_stopNow = false;
    bool m_draining = false;
};
} // namespace

AlsaAudioBackend::AlsaAudioBackend(snd_config_t* localConfiguration) : m_localConfiguration(localConfiguration)
{}

AudioStatus AlsaAudioBackend::createQueue(AudioDirection direction, const PcmFormat& format,
                                          AudioQueueCallback callback, void* userData, std::unique_ptr<AudioQueue>& out)
{
    auto queue = std::make_unique<AlsaAudioQueue>(direction, format, callback, userData, m_localConfiguration, m_xruns);
    // Opening the device here makes a missing or unsuitable one fail the creation instead of a
    // later start(). No lock is needed, as nobody else knows the queue yet.
    const AudioStatus status = queue->openDevice("default");
    if (status != asOk)
    {
        return status;
    }
    out = std::move(queue);
    return asOk;
}
} // namespace platform
