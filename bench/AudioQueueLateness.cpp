// How late the virtual audio device hands back its buffers: an output queue of three 10 ms buffers
// (8000 Hz mono), each enqueued again from its callback, against a bare clock_nanosleep(TIMER_ABSTIME)
// loop on a thread of its own in the same run; median and 99th percentile lateness, and their ratios.
// Then, when an snd-aloop card ("Loopback") is present, the round trip of a click through an ALSA
// output queue and an input queue on it, beside bare snd_pcm_writei/snd_pcm_readi on the same card.
// Usage: AudioQueueLateness [buffers]
#include "platform/AudioQueueBackends.h"

#include <alsa/asoundlib.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {
// Measures how late periodic audio callbacks arrive, and how long a click takes to travel through
// a loopback sound card. Both lateness runs return raw CLOCK_MONOTONIC timestamps plus the due
// time of event 0; summarise turns those into percentiles and print sets them against the sleep
// loop. The round trips work the same way: a click is stamped just before it is handed over and
// again when a captured buffer contains it, with -1 for no measurement. Callbacks reach their
// run's state through the user pointer, so that state must outlive the queue.
constexpr int64_t kIntervalNs = 10000000;

int64_t nowNs()
{
    // The monotonic clock is the one clock_nanosleep sleeps on below, so due times and readings
    // can be subtracted, and setting the wall clock does not shift them.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Percentiles
{
    double medianUs = 0;
    double p99Us = 0;
};

// Event k is due at firstDue + k intervals.
Percentiles summarise(const std::vector<int64_t>& times, int64_t firstDue, int64_t intervalNs)
{
    std::vector<double> late;
    for (size_t k = 0; k < times.size(); ++k)
    {
        // An event ahead of its due time counts as 0 rather than negative. With firstDue
        // 1000000000 and 10 ms intervals, event 2 is due at 1020000000; seen at 1020150000 it is
        // 150 us late.
        late.push_back(
            static_cast<double>(std::max<int64_t>(times[k] - firstDue - static_cast<int64_t>(k) * intervalNs, 0)) /
            1000.0);
    }
    std::sort(late.begin(), late.end());
    Percentiles p;
    // With 500 values the median is element 250 and the 99th percentile element 495 of the sorted
    // list. An empty list leaves both at 0.
    if (!late.empty())
    {
        p.medianUs = late[late.size() / 2];
        p.p99Us = late[std::min(late.size() - 1, late.size() * 99 / 100)];
    }
    return p;
}

std::vector<int64_t> runSleepLoop(size_t events, int64_t& firstDue)
{
    std::vector<int64_t> times;
    times.reserve(events);
    // Set before the thread starts, because the worker reads it through the captured reference.
    firstDue = nowNs() + kIntervalNs;
    std::thread worker([&] {
        const int64_t start = firstDue;
        for (size_t k = 0; k < events; ++k)
        {
            // Each due time is counted from the start, not from the previous wake-up, so one late
            // event does not push back those after it.
            const int64_t due = start + static_cast<int64_t>(k) * kIntervalNs;
            timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
            // A signal can end the sleep early with EINTR. Since the time is absolute, the same ts
            // can be used again without lengthening the wait.
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR)
            {}
            times.push_back(nowNs());
        }
    });
    // After the join no other thread touches times, so it needs no lock.
    worker.join();
    return times;
}

// State shared by onBuffer and the waiting runVirtualQueue. The lock guards times and finished;
// wanted is set before the queue exists and not changed afterwards.
struct QueueRun
{
    std::vector<int64_t> times;
    size_t wanted = 0;
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
};

// Stamps the buffer and hands it back until wanted times are collected. After that buffers are no
// longer enqueued, and the first surplus callback wakes the waiting thread.
void onBuffer(void* user, platform::AudioQueue* queue, platform::AudioQueueBuffer* buffer)
{
    auto* run = static_cast<QueueRun*>(user);
    std::lock_guard<std::mutex> guard(run->lock);
    if (run->times.size() < run->wanted)
    {
        run->times.push_back(nowNs());
        queue->enqueueBuffer(buffer);
    }
    else if (!run->finished)
    {
        run->finished = true;
        run->done.notify_all();
    }
}

std::vector<int64_t> runVirtualQueue(size_t events, int64_t& firstDue)
{
    // Declared ahead of the queue, so the queue is destroyed first and its callback's user pointer
    // stays valid for the queue's whole life.
    QueueRun run;
    run.wanted = events;
    run.times.reserve(events);
    std::unique_ptr<platform::AudioQueue> queue;
    platform::virtualAudioBackend().createQueue(platform::AudioDirection::output, platform::PcmFormat{8000, 1},
                                                onBuffer, &run, queue);
    for (int i = 0; i < 3; ++i)
    {
        platform::AudioQueueBuffer* buffer = nullptr;
        // 160 bytes are 80 samples of 16 bits, which is 10 ms at 8000 Hz mono.
        queue->allocateBuffer(160, &buffer);
        buffer->sizeBytes = 160;
        queue->enqueueBuffer(buffer);
    }
    // The first buffer is played 10 ms after the start.
    firstDue = nowNs() + kIntervalNs;
    queue->start();
    {
        std::unique_lock<std::mutex> lock(run.lock);
        // The predicate covers both a spurious wake-up and a finish that came before the wait
        // began.
        run.done.wait(lock, [&] { return run.finished; });
    }
    // The lock has been released by now; holding it across the stop could block a callback that is
    // waiting for it in onBuffer.
    queue->stop(true);
    std::lock_guard<std::mutex> guard(run.lock);
    return run.times;
}

void print(const char* name, const Percentiles& p, const Percentiles& baseline)
{
    // A baseline of 0 gives a ratio of 0.00 instead of a division by zero.
    std::printf("%-40s median %9.1f us  p99 %9.1f us   median x%.2f  p99 x%.2f\n", name, p.medianUs, p.p99Us,
                baseline.medianUs > 0 ? p.medianUs / baseline.medianUs : 0.0,
                baseline.p99Us > 0 ? p.p99Us / baseline.p99Us : 0.0);
}

// --- Round trip through snd-aloop: what is played on hw:Loopback,0 is captured on hw:Loopback,1. ---
constexpr unsigned kRate = 48000;
constexpr snd_pcm_uframes_t kPeriod = 480; // 10 ms

bool isClick(const int16_t* samples, size_t count)
{
    // The streams carry zeros apart from the click of 30000, so a threshold of 8000 leaves room
    // for a changed level on either side. Both signs count.
    for (size_t i = 0; i < count; ++i)
    {
        if (samples[i] > 8000 || samples[i] < -8000)
        {
            return true;
        }
    }
    return false;
}

// Bare alsa-lib: blocking writes of silence with one click, blocking reads until the click comes back.
double bareRoundTripMs()
{
    snd_pcm_t* out = nullptr;
    snd_pcm_t* in = nullptr;
    if (snd_pcm_open(&out, "hw:Loopback,0", SND_PCM_STREAM_PLAYBACK, 0) < 0)
    {
        return -1;
    }
    if (snd_pcm_open(&in, "hw:Loopback,1", SND_PCM_STREAM_CAPTURE, 0) < 0)
    {
        snd_pcm_close(out);
        return -1;
    }
    double result = -1;
    // The last argument is the latency in microseconds: 20 ms, or 960 frames at 48000 Hz, the
    // length of the two silent periods written first. The 0 before it forbids software resampling.
    if (snd_pcm_set_params(out, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kRate, 0, 20000) >= 0 &&
        snd_pcm_set_params(in, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kRate, 0, 20000) >= 0)
    {
        std::vector<int16_t> silence(kPeriod, 0);
        std::vector<int16_t> click(kPeriod, 0);
        click[0] = 30000;
        std::vector<int16_t> captured(kPeriod);
        // Capture runs before anything is played, so the click cannot pass unrecorded.
        snd_pcm_start(in);
        snd_pcm_writei(out, silence.data(), kPeriod);
        snd_pcm_writei(out, silence.data(), kPeriod);
        // Taken before the write, so time spent blocked waiting for room in the playback buffer is
        // part of the result.
        const int64_t sent = nowNs();
        snd_pcm_writei(out, click.data(), kPeriod);
        // One period is written for each one read, so playback does not run dry while the click is
        // awaited. 200 periods of 10 ms give up after about 2 s, leaving -1.
        for (int i = 0; i < 200; ++i)
        {
            snd_pcm_writei(out, silence.data(), kPeriod);
            if (snd_pcm_readi(in, captured.data(), kPeriod) > 0 && isClick(captured.data(), kPeriod))
            {
                result = static_cast<double>(nowNs() - sent) / 1e6;
                break;
            }
        }
    }
    snd_pcm_close(in);
    snd_pcm_close(out);
    return result;
}

// Atomics, because the two queue callbacks and the polling function may run on different threads.
struct LoopRun
{
    std::atomic<int> outBuffers{0};
    std::atomic<bool> clickSent{false};
    std::atomic<int64_t> sentAt{0};
    std::atomic<int64_t> heardAt{0};
};

void onLoopOutput(void* user, platform::AudioQueue* queue, platform::AudioQueueBuffer* buffer)
{
    auto* run = static_cast<LoopRun*>(user);
    auto* samples = reinterpret_cast<int16_t*>(buffer->data);
    std::memset(samples, 0, buffer->capacityBytes);
    // With three buffers circulating, a fourth call means one of them has already been through
    // this callback before, so the click goes into a running stream. The exchange keeps it to a
    // single click.
    if (++run->outBuffers == 4 && !run->clickSent.exchange(true))
    {
        samples[0] = 30000;
        // Stored before the buffer is enqueued, so sentAt is set by the time the click can be
        // heard.
        run->sentAt = nowNs();
    }
    buffer->sizeBytes = buffer->capacityBytes;
    queue->enqueueBuffer(buffer);
}

void onLoopInput(void* user, platform::AudioQueue* queue, platform::AudioQueueBuffer* buffer)
{
    auto* run = static_cast<LoopRun*>(user);
    // Only the first buffer with the click is stamped; later ones leave heardAt alone. sizeBytes
    // is halved to get 16-bit samples.
    if (run->clickSent && run->heardAt == 0 &&
        isClick(reinterpret_cast<const int16_t*>(buffer->data), buffer->sizeBytes / 2))
    {
        run->heardAt = nowNs();
    }
    queue->enqueueBuffer(buffer);
}

double queueRoundTripMs()
{
    // The backend and run come before the queues, so the queues are destroyed first on each return
    // path.
    platform::AlsaAudioBackend alsa;
    LoopRun run;
    std::unique_ptr<platform::AudioQueue> out;
    std::unique_ptr<platform::AudioQueue> in;
    const platform::PcmFormat format{kRate, 1};
    if (alsa.createQueue(platform::AudioDirection::output, format, onLoopOutput, &run, out) != platform::asOk ||
        alsa.createQueue(platform::AudioDirection::input, format, onLoopInput, &run, in) != platform::asOk ||
        out->setCurrentDevice("hw:Loopback,0") != platform::asOk ||
        in->setCurrentDevice("hw:Loopback,1") != platform::asOk)
    {
        return -1;
    }
    for (int i = 0; i < 3; ++i)
    {
        platform::AudioQueueBuffer* buffer = nullptr;
        // 480 samples of 2 bytes, 960 bytes or 10 ms per buffer. Output buffers get their size
        // here; input buffers are enqueued without one.
        out->allocateBuffer(kPeriod * 2, &buffer);
        buffer->sizeBytes = kPeriod * 2;
        out->enqueueBuffer(buffer);
        in->allocateBuffer(kPeriod * 2, &buffer);
        in->enqueueBuffer(buffer);
    }
    in->start();
    out->start();
    // Polls every 10 ms for at most about 2 s. The polling step does not blur the result, since
    // heardAt is stamped in the callback.
    for (int i = 0; i < 200 && run.heardAt == 0; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    out->stop(true);
    in->stop(true);
    return run.heardAt != 0 ? static_cast<double>(run.heardAt - run.sentAt) / 1e6 : -1;
}
} // namespace

int main(int argc, char** argv)
{
    // At least 2 events: an argument that is not a number becomes 0 in atoi and is raised to 2.
    const size_t events = argc > 1 ? static_cast<size_t>(std::max(2, std::atoi(argv[1]))) : 500;
    std::printf("%zu buffers of 10 ms; lateness against buffer k due k + 1 intervals after the start\n", events);
    int64_t loopDue = 0;
    int64_t queueDue = 0;
    const std::vector<int64_t> loopTimes = runSleepLoop(events, loopDue);
    const std::vector<int64_t> queueTimes = runVirtualQueue(events, queueDue);
    const Percentiles baseline = summarise(loopTimes, loopDue, kIntervalNs);
    const Percentiles virtualQueue = summarise(queueTimes, queueDue, kIntervalNs);
    // The loop is compared with itself, so its row shows x1.00 unless a value is 0.
    print("clock_nanosleep(TIMER_ABSTIME) loop", baseline, baseline);
    print("virtual audio queue callbacks", virtualQueue, baseline);

    if (snd_card_get_index("Loopback") < 0)
    {
        std::printf("ALSA round trip: skipped, no snd-aloop card (modprobe snd-aloop)\n");
        return 0;
    }
    const double bare = bareRoundTripMs();
    const double queued = queueRoundTripMs();
    // A bare result of -1 or 0 prints the ratio as 0.00.
    std::printf("ALSA click round trip: bare writei/readi %.2f ms, audio queues %.2f ms, x%.2f\n", bare, queued,
                bare > 0 ? queued / bare : 0.0);
    return 0;
}
