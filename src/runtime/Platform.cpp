/*
 * Process-wide runtime support for Linux: counted start and stop, thread names, aborting, host
 * notifications and calls into a host's network device callback. PlatformInit and PlatformDeinit
 * share one atomic counter, and the step back to zero closes the background audio queues that a
 * notification may have opened. The network device functions keep no state and only pack their
 * arguments for the callback. The background queues are plain globals without a lock, so
 * notifications and the last PlatformDeinit must not overlap.
 */
#include "runtime/Platform.h"

#include "platform/AudioQueue.h"
#include "runtime/ProcessUtils.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace {
std::atomic<int> g_initCount{0};
std::atomic<bool> g_breakOnAbort{false};

// Kept open and running while the host is in the background so that its audio stays active.
struct BackgroundQueue
{
    // May be set while opened is still false, during the steps of opening; opened turns true only
    // once the queue has started.
    std::unique_ptr<platform::AudioQueue> queue;
    bool opened = false;
};

BackgroundQueue g_backgroundSpeaker;
BackgroundQueue g_backgroundMicrophone;

constexpr size_t kMaxThreadNameLength = 15; // pthread_setname_np refuses longer names on Linux
// Set by PlatformSetThreadName: the threads the library starts.
thread_local bool t_libraryThread = false;

bool PlatformInit_Linux()
{
    return true;
}

void PlatformDeinit_Linux()
{}

void silentCallback(void*, platform::AudioQueue*, platform::AudioQueueBuffer*)
{}

// Also the clean-up path of a failed open, so it accepts a missing queue. The queue is stopped and
// flushed before it is destroyed.
void closeBackgroundQueue(BackgroundQueue& background)
{
    if (background.queue)
    {
        background.queue->stop(true);
        background.queue->flush();
        background.queue.reset();
    }
    background.opened = false;
}

// Does nothing when already open, so a repeated background notification keeps the running queue.
// After a failure opened stays false and the next notification tries again.
void openBackgroundQueue(BackgroundQueue& background, platform::AudioDirection direction, const char* deviceName)
{
    if (background.opened)
    {
        return;
    }
    const platform::PcmFormat format{8000, 1};
    // Linux does not suspend a background host's audio, and a sound card opened here would stay held.
    platform::IAudioBackend* backend = platform::installedAudioBackend();
    if (backend == nullptr)
    {
        backend = &platform::virtualAudioBackend();
    }
    platform::AudioStatus status = backend->createQueue(direction, format, silentCallback, nullptr, background.queue);
    if (status != platform::asOk)
    {
        std::printf("failed to open %s, status=%d", deviceName, static_cast<int>(status));
        std::fflush(stdout);
        closeBackgroundQueue(background);
        return;
    }
    status = background.queue->start();
    if (status != platform::asOk)
    {
        std::printf("failed to start %s, status=%d", deviceName, static_cast<int>(status));
        std::fflush(stdout);
        closeBackgroundQueue(background);
        return;
    }
    background.opened = true;
}
} // namespace

// Each call adds one to the count and needs its own PlatformDeinit. The random seed and the
// environment variable are handled on every call; the variable can switch breaking on abort on,
// but nothing here switches it off again.
bool PlatformInit()
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));

    char value[1024];
    if (Utils::copyEnvVar("VOCADE_PLATFORM_DEBUG_ON_ABORT", value, sizeof(value)) && value[0] == '1')
    {
        g_breakOnAbort.store(true);
    }

    if (g_initCount.fetch_add(1) == 0)
    {
        // Without this, writing to a socket or pipe whose other end has closed would end the
        // process instead of returning an error. The setting covers the whole process and
        // PlatformDeinit leaves it in place.
        signal(SIGPIPE, SIG_IGN);
    }
    return PlatformInit_Linux();
}

void PlatformDeinit()
{
    // fetch_sub returns the value before the subtraction, hence the extra minus one. After two
    // inits the first deinit gives 1 and closes nothing, and the second gives 0 and closes the
    // queues.
    const int remaining = g_initCount.fetch_sub(1) - 1;
    if (remaining < 0)
    {
        // One deinit too many: the count goes back to 0, so that the next PlatformInit still
        // counts as the first.
        g_initCount.store(0);
        return;
    }
    if (remaining == 0)
    {
        closeBackgroundQueue(g_backgroundSpeaker);
        closeBackgroundQueue(g_backgroundMicrophone);
        PlatformDeinit_Linux();
    }
}

void PlatformSetThreadName(const char* name)
{
    // Set even for a null name, and never cleared: the mark lasts as long as the thread.
    t_libraryThread = true;
    // The extra zeroed byte ends the text, since strncpy adds no terminator to a name it cuts.
    // "backgroundSpeaker" becomes "backgroundSpeak".
    char truncated[kMaxThreadNameLength + 1] = {};
    if (name != nullptr)
    {
        std::strncpy(truncated, name, kMaxThreadNameLength);
    }
    pthread_setname_np(pthread_self(), truncated);
}

bool PlatformIsLibraryThread()
{
    return t_libraryThread;
}

// Gives -1 without a usable buffer, else the pthread result: 0, or a positive error number. On
// Linux a buffer below 16 bytes is refused with ERANGE, even for a short name.
int PlatformGetThreadName(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
    {
        return -1;
    }
    std::memset(buffer, 0, size);
    return pthread_getname_np(pthread_self(), buffer, size);
}

void PlatformAbort()
{
    if (g_breakOnAbort.load())
    {
        // Stops in an attached debugger. When execution is resumed from there this function
        // returns, so callers cannot rely on it never coming back.
        raise(SIGTRAP);
        return;
    }
    std::abort();
}

// Compares the text itself, not the pointer; a null or unknown text is ignored.
void PlatformOnPlatformChangeNotification(const char* text)
{
    if (text == nullptr)
    {
        return;
    }
    if (std::strcmp(text, VOCADE_PLATFORM_CHANGE_APP_ENTERED_BACKGROUND_MODE) == 0)
    {
        openBackgroundQueue(g_backgroundSpeaker, platform::AudioDirection::output, "speaker");
        openBackgroundQueue(g_backgroundMicrophone, platform::AudioDirection::input, "microphone");
    }
    else if (std::strcmp(text, VOCADE_PLATFORM_CHANGE_APP_LEFT_BACKGROUND_MODE) == 0)
    {
        closeBackgroundQueue(g_backgroundMicrophone);
        closeBackgroundQueue(g_backgroundSpeaker);
    }
}

// The unused argument slots are passed as 0, and the callback's answer is handed back unchanged.
// Here and in the three functions below, -1 can also mean that no callback was given.
int32_t PlatformAppNetworkDeviceStart(int16_t deviceId, const char* parameters, VocadeNetworkDeviceCtlFunc_t callback)
{
    if (callback == nullptr)
    {
        return -1;
    }
    return callback(deviceId, VOCADE_NETWORK_DEVICE_CTL_START, parameters, 0, 0, 0, 0, 0);
}

int32_t PlatformAppNetworkDeviceStop(int16_t deviceId, const char* parameters, VocadeNetworkDeviceCtlFunc_t callback)
{
    if (callback == nullptr)
    {
        return -1;
    }
    return callback(deviceId, VOCADE_NETWORK_DEVICE_CTL_STOP, parameters, 0, 0, 0, 0, 0);
}

// The buffer's address travels as an integer and nothing is copied here, so bytes must stay valid
// during the call. A time-out of -1 still reads as -1 in a 64-bit word, not as 4294967295.
intptr_t PlatformAppNetworkDeviceSendVocadeDatagram(int16_t deviceId, const uint8_t* bytes, size_t size,
                                                    int32_t timeoutMs, const char* parameters,
                                                    VocadeNetworkDeviceCtlFunc_t callback)
{
    if (callback == nullptr)
    {
        return -1;
    }
    // The time-out is widened with its sign, as the host reads a machine word.
    return callback(deviceId, VOCADE_NETWORK_DEVICE_CTL_SEND, parameters, reinterpret_cast<uintptr_t>(bytes),
                    static_cast<uintptr_t>(size), static_cast<uintptr_t>(static_cast<intptr_t>(timeoutMs)), 0, 0);
}

// Same argument layout as the send call, but the address is that of the caller's buffer to fill,
// and the size is its capacity.
intptr_t PlatformAppNetworkDeviceRecvVocadeDatagram(int16_t deviceId, uint8_t* buffer, size_t capacity,
                                                    int32_t timeoutMs, const char* parameters,
                                                    VocadeNetworkDeviceCtlFunc_t callback)
{
    if (callback == nullptr)
    {
        return -1;
    }
    return callback(deviceId, VOCADE_NETWORK_DEVICE_CTL_RECV, parameters, reinterpret_cast<uintptr_t>(buffer),
                    static_cast<uintptr_t>(capacity), static_cast<uintptr_t>(static_cast<intptr_t>(timeoutMs)), 0, 0);
}

// This function and the five after it are empty: calling them has no effect on Linux.
void PlatformOnProcessStarted()
{}

void PlatformOnProcessEnded()
{}

void PlatformOnThreadStarted()
{}

void PlatformOnThreadEnded()
{}

void PlatformEnableAec()
{}

void PlatformDisableAec()
{}

int PlatformGetInitCount()
{
    return g_initCount.load();
}

// True only after the queue was both created and started; a failed attempt reads as closed.
bool PlatformIsBackgroundSpeakerOpen()
{
    return g_backgroundSpeaker.opened;
}

bool PlatformIsBackgroundMicrophoneOpen()
{
    return g_backgroundMicrophone.opened;
}
