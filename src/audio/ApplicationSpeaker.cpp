/*
 * Turns the engine's asynchronous mixing into a blocking read for the host. readInto numbers the
 * read, requests a mix into m_area with that number as context, and waits on m_mixDone until
 * onAudioPolled reports the same number. Stopping clears m_running and wakes the waiting read,
 * which then returns 0. Start, stop and destroy reach the host through the control function, which
 * must be set before startDevice.
 */
#include "audio/ApplicationSpeaker.h"

#include "runtime/ILogger.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {
const char* const TAG = "ApplicationSpeaker";
}

// Sized for the largest read; readInto caps its count to match, so the area is never reallocated
// while a mix may be writing to it.
ApplicationSpeaker::ApplicationSpeaker() : m_area(new short[kMaxReadSamples]())
{}

ApplicationSpeaker::~ApplicationSpeaker()
{
    Log::d(TAG, "stop %d", getDeviceId());
    {
        // Cleared under the lock so that a read cannot test the flag, miss the change and then
        // sleep through the notification.
        std::lock_guard<std::mutex> guard(m_mixLock);
        m_running = false;
    }
    m_mixDone.notify_all();
    control(VOCADE_AUDIO_DEVICE_CTL_STOP);
    if (getDeviceId() >= 1 && getInstanceId() >= 1)
    {
        control(VOCADE_AUDIO_DEVICE_CTL_DESTROY);
    }
}

int32_t ApplicationSpeaker::control(VocadeAudioDeviceCtlOp_t op)
{
    if (m_ctlFunction == nullptr)
    {
        return -1;
    }
    return m_ctlFunction(static_cast<int16_t>(getDeviceId()), static_cast<int16_t>(getInstanceId()), op, 0);
}

void ApplicationSpeaker::setDeviceCtlFunc(VocadeAudioDeviceCtlFunc_t function)
{
    Log::d(TAG, "setDeviceCtlFunc");
    m_ctlFunction = function;
}

bool ApplicationSpeaker::startDevice()
{
    Log::d(TAG, "start %d", getDeviceId());
    if (m_ctlFunction == nullptr)
    {
        return false;
    }
    AudioOutput::start();
    // Set before the host is told to start, so a read made as soon as the host starts is not
    // turned away with 0.
    m_running = true;
    return control(VOCADE_AUDIO_DEVICE_CTL_START) == 0;
}

void ApplicationSpeaker::stopDevice()
{
    Log::d(TAG, "stop %d", getDeviceId());
    {
        std::lock_guard<std::mutex> guard(m_mixLock);
        m_running = false;
    }
    m_mixDone.notify_all();
    control(VOCADE_AUDIO_DEVICE_CTL_STOP);
}

int ApplicationSpeaker::readInto(short* dst, size_t count)
{
    if (dst == nullptr || count == 0)
    {
        return 0;
    }
    count = std::min(count, kMaxReadSamples);
    std::lock_guard<std::mutex> reading(m_readLock);
    if (!m_running.load())
    {
        return 0;
    }
    uint64_t number = 0;
    {
        std::lock_guard<std::mutex> guard(m_mixLock);
        // From here on a mix carrying an earlier number is ignored by onAudioPolled.
        number = ++m_readNumber;
    }
    m_polledCount = 0;
    // The number travels in the context pointer, which is never dereferenced. m_mixLock is not
    // held here because onAudioPolled takes it.
    pollIntoV2(m_area.get(), count, reinterpret_cast<void*>(static_cast<uintptr_t>(number)), nullptr);

    std::unique_lock<std::mutex> lock(m_mixLock);
    // At most 10 waits of 100 ms. Each wait releases the lock so that the mix can report, and
    // tests its condition first, so a mix finished before the wait began is not missed.
    for (uint64_t waited = 0; waited < kReadTimeoutMs; waited += kReadStepMs)
    {
        m_mixDone.wait_for(lock, std::chrono::milliseconds(kReadStepMs),
                           [&] { return !m_running.load() || m_finishedNumber == number; });
        if (!m_running.load())
        {
            m_polledCount = 0;
            return 0;
        }
        if (m_finishedNumber == number)
        {
            // Later mixes belong to later reads, which wait for this lock: the area holds ours.
            const size_t got = std::min(m_finishedCount, count);
            std::memcpy(dst, m_area.get(), got * sizeof(short));
            return static_cast<int>(got);
        }
    }
    Log::w(TAG, "no mix within %llu ms for device %d", static_cast<unsigned long long>(kReadTimeoutMs), getDeviceId());
    m_polledCount = 0;
    return 0;
}

void ApplicationSpeaker::onAudioPolled(size_t count, void* context1, void*)
{
    const auto number = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context1));
    {
        std::lock_guard<std::mutex> guard(m_mixLock);
        // If read 7 timed out and read 8 is waiting, the late mix 7 stops here. If no new read has
        // begun, mix 7 is recorded, but read 8 will not accept its number.
        if (number != m_readNumber)
        {
            return; // the mix of a read that already gave up
        }
        m_finishedNumber = number;
        m_finishedCount = count;
        m_polledCount = count;
    }
    m_mixDone.notify_all();
}
