/* A host written in C: loads the library with dlopen and drives a whole lifecycle twice. */
#include "TestPair.h"
#include "vocade/VocadeEngine.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Guards the counters and buffers that engine callbacks write while the test thread reads them. No
   counter is ever set back to zero, so each wait asks for a running total that includes earlier
   stages. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_started = 0;
static int g_stopped = 0;
/* Describes the latest start only, since every start event overwrites it. It is 1 for a non-NULL
   empty text and 0 for anything else. */
static int g_startedTextEmpty = 0;
static pthread_t g_callbackThread;

static void onStarted(const char* text)
{
    pthread_mutex_lock(&g_lock);
    g_started++;
    g_startedTextEmpty = text != NULL && text[0] == '\0';
    /* Stored in the same lock hold as the counter, so a reader that has seen the new count also
       sees the thread that raised it. */
    g_callbackThread = pthread_self();
    pthread_mutex_unlock(&g_lock);
}

static void onStopped(const char* text)
{
    pthread_mutex_lock(&g_lock);
    /* Adds the outcome of the comparison, so a stop event with a NULL or non-empty text is not
       counted and the wait for it in main runs out. A start is counted whatever its text, which is
       checked separately. */
    g_stopped += text != NULL && text[0] == '\0';
    pthread_mutex_unlock(&g_lock);
}

/* Polls every 5 ms for at least a minute: only a failing check waits that long, and a starved machine may
 * take many seconds over what comes. */
#define PATIENT_POLLS 12000

/* Returns 1 once the counter has reached the value and 0 when the polls run out. The comparison is
   "at least", so events that arrive in a burst between two polls cannot be missed. */
static int waitFor(int* counter, int value)
{
    for (int i = 0; i < PATIENT_POLLS; i++)
    {
        pthread_mutex_lock(&g_lock);
        const int now = *counter;
        pthread_mutex_unlock(&g_lock);
        if (now >= value)
        {
            return 1;
        }
        /* Sleeps with the lock released; a callback could not raise the counter otherwise. */
        usleep(5000);
    }
    return 0;
}

/* Leaves the calling function with 1, so it fits only functions whose int result means failure
   when non-zero. It must not be used while g_lock is held, because the return would skip the
   unlock and the callbacks would block; that is why shared values are copied to locals first. A
   failure also skips the stop, shutdown and dlclose that follow. */
#define CHECK(cond)                                                                                                    \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(cond))                                                                                                   \
        {                                                                                                              \
            fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);                                         \
            return 1;                                                                                                  \
        }                                                                                                              \
    } while (0)

static char g_lines[64][512];
static int g_lineCount = 0;
static char g_refreshed[4096];
static int g_refreshCount = 0;
static int g_timerRead = 0;
static int g_timerListOk = 0;
static int g_timerRuns = 0;

static void onLogLine(int32_t level, const char* tag, const char* line)
{
    (void)tag;
    pthread_mutex_lock(&g_lock);
    /* Keeps lines whose level is numerically at or below the error level. Once 64 are stored,
       later ones are dropped rather than overwriting those a check may still look for. */
    if (level <= VOCADE_LOG_LEVEL_ERROR && g_lineCount < 64)
    {
        /* The size is that of one row, 512 bytes, so a longer line is cut to 511 characters and
           stays terminated. */
        snprintf(g_lines[g_lineCount++], sizeof(g_lines[0]), "%s", line);
    }
    pthread_mutex_unlock(&g_lock);
}

/* Waits for a kept line that contains the text. It searches everything stored since the hook was
   set, because the lines are not cleared between calls. */
static int sawLine(const char* text)
{
    for (int i = 0; i < PATIENT_POLLS; i++)
    {
        pthread_mutex_lock(&g_lock);
        int found = 0;
        /* Stops at the first match, so a later line that does not match cannot reset the result. */
        for (int j = 0; j < g_lineCount && !found; j++)
        {
            found = strstr(g_lines[j], text) != NULL;
        }
        pthread_mutex_unlock(&g_lock);
        if (found)
        {
            return 1;
        }
        usleep(5000);
    }
    return 0;
}

static void onRefreshed(const char* list)
{
    pthread_mutex_lock(&g_lock);
    /* Copies the text so that the test thread can search it later under the lock; anything beyond
       4095 characters is cut off. */
    snprintf(g_refreshed, sizeof(g_refreshed), "%s", list);
    g_refreshCount++;
    pthread_mutex_unlock(&g_lock);
}

static int32_t hostDevice(int16_t deviceId, int16_t instanceId, VocadeAudioDeviceCtlOp_t op, uintptr_t param)
{
    (void)deviceId;
    (void)instanceId;
    (void)param;
    /* Answers 1 to the create operation and 0 to every other one. The reads and writes on this
       device below pass 1 as their second argument. */
    return op == VOCADE_AUDIO_DEVICE_CTL_CREATE ? 1 : 0;
}

typedef int (*VoidFn)(void);
typedef const char* (*TextFn)(void);
/* Kept at file scope because the timer callback has no parameter through which the test could hand
   it a function pointer. audioDevices sets it before registering the timer. */
static TextFn g_getAudioDevices;
typedef int (*ReadFn)(int16_t, int16_t, int16_t*, size_t);
static ReadFn g_read;

/* Runs on the engine's own thread: the list is built in place and a read, which would wait for that
 * thread, is refused. */
static void onTimer(uint32_t phase, uint64_t tick)
{
    (void)tick;
    if (phase != 2)
    {
        return;
    }
    int16_t samples[160];
    /* Both library calls are made before g_lock is taken, so the lock is never held while the
       engine runs. */
    const char* list = g_getAudioDevices();
    const int read = g_read(3, 1, samples, 160);
    pthread_mutex_lock(&g_lock);
    /* Only the first run is recorded, and the run counter rises in the same lock hold. Once
       waitFor sees a run, both results are in place and later ticks leave them alone. */
    if (g_timerRuns == 0)
    {
        g_timerListOk = strncmp(list, "{\"list\":[", 9) == 0;
        g_timerRead = read;
    }
    g_timerRuns++;
    pthread_mutex_unlock(&g_lock);
}

typedef int (*HookFn)(VocadeLoggingHook_t);
typedef int (*RegisterDeviceFn)(const char*, VocadeAudioDeviceCtlFunc_t);
typedef int (*UnregisterDeviceFn)(int16_t);
typedef int (*WriteFn)(int16_t, int16_t, const int16_t*, size_t);
typedef int (*TimerFn)(uint32_t, VocadeHighResolutionTimerCallback_t);

/* The audio device calls, on a library loaded once more. */
static int audioDevices(const char* path, const char* policy, const char* identity)
{
    /* RTLD_NOW makes an unresolved symbol fail here instead of at a later call. RTLD_LOCAL keeps
       the library's names out of the global scope, so each function is fetched through dlsym. */
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    CHECK(library != NULL);
    int (*initialize)(const char*, const char*, const char*) =
        (int (*)(const char*, const char*, const char*))dlsym(library, "vocadeInitialize");
    int (*start)(void) = (int (*)(void))dlsym(library, "vocadeStart");
    int (*stop)(void) = (int (*)(void))dlsym(library, "vocadeStop");
    int (*shutdown)(void) = (int (*)(void))dlsym(library, "vocadeShutdown");
    int (*registerEvents)(const VocadeEvents_t*) =
        (int (*)(const VocadeEvents_t*))dlsym(library, "vocadeRegisterEventCallbacks");
    HookFn hook = (HookFn)dlsym(library, "vocadeSetLoggingOutputOverride");
    RegisterDeviceFn registerDevice = (RegisterDeviceFn)dlsym(library, "vocadeAudioDeviceRegister");
    UnregisterDeviceFn unregisterDevice = (UnregisterDeviceFn)dlsym(library, "vocadeAudioDeviceUnregister");
    WriteFn write = (WriteFn)dlsym(library, "vocadeAudioDeviceWriteBuffer");
    VoidFn refresh = (VoidFn)dlsym(library, "vocadeRefreshAudioDevices");
    TimerFn timer = (TimerFn)dlsym(library, "vocadeRegisterForHighResolutionTimerNative");
    VoidFn untimer = (VoidFn)dlsym(library, "vocadeUnregisterFromHighResolutionTimerNative");
    g_getAudioDevices = (TextFn)dlsym(library, "vocadeGetAudioDevices");
    g_read = (ReadFn)dlsym(library, "vocadeAudioDeviceReadBuffer");
    /* dlsym gives NULL for a name it cannot find, so one check before the first call covers them
       all. */
    CHECK(initialize && start && stop && shutdown && registerEvents && hook && registerDevice && unregisterDevice &&
          write && refresh && timer && untimer && g_getAudioDevices && g_read);

    CHECK(strcmp(g_getAudioDevices(), "") == 0);
    CHECK(registerDevice("{}", hostDevice) == VOCADE_RESULT_NOT_INITIALIZED);
    VocadeEvents_t events;
    memset(&events, 0, sizeof(events));
    events.onEngineStarted = onStarted;
    events.onEngineStopped = onStopped;
    events.onEngineAudioDevicesRefreshed = onRefreshed;
    CHECK(registerEvents(&events) == VOCADE_RESULT_OK);
    /* The hook has to be in place before the refused descriptors below, because sawLine can only
       find what onLogLine has collected. */
    CHECK(hook(onLogLine) == VOCADE_RESULT_OK);
    CHECK(initialize(policy, identity, "") == VOCADE_RESULT_OK);

    /* Accepted before the start; the platform's input and output took ids 1 and 2. */
    CHECK(registerDevice("{\"samplingRate\":8000,\"channels\":1,\"direction\":1,\"isPresent\":true}", hostDevice) == 3);
    /* Each row but the last spoils one field of an otherwise accepted descriptor, so the logged
       message can be tied to that field. The values 0 and 3 lie just outside the 1 and 2 accepted
       for channels and direction. */
    static const struct
    {
        const char* text;
        const char* message;
    } bad[] = {
        {"{\"samplingRate\":44100,\"channels\":1,\"direction\":1}", "invalid sampling rate"},
        {"{\"samplingRate\":8000,\"channels\":0,\"direction\":1}", "invalid channel count"},
        {"{\"samplingRate\":8000,\"channels\":3,\"direction\":1}", "invalid channel count"},
        {"{\"samplingRate\":8000,\"channels\":1,\"direction\":0}", "invalid direction"},
        {"{\"samplingRate\":8000,\"channels\":1,\"direction\":3}", "invalid direction"},
        {"not json", "cannot parse audio device descriptor JSON configuration"},
    };
    for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
    {
        /* Every refusal gives the same result code, although the engine is initialised by now, so
           only the logged message tells the reasons apart. */
        CHECK(registerDevice(bad[i].text, hostDevice) == VOCADE_RESULT_NOT_INITIALIZED);
        CHECK(sawLine(bad[i].message));
    }
    /* Getting 4 right after 3 shows that the refused descriptors used up no id. The 77 in the text
       is ignored, which the list confirms below. */
    CHECK(registerDevice("{\"samplingRate\":16000,\"channels\":2,\"direction\":2,\"deviceId\":77}", hostDevice) == 4);
    const char* list = g_getAudioDevices();
    CHECK(strncmp(list, "{\"list\":[{", 10) == 0);
    CHECK(strstr(list, "\"deviceId\":4") != NULL);
    CHECK(strstr(list, "\"deviceId\":77") == NULL);
    /* The searches for exact key and value pairs depend on the list being printed without spaces. */
    CHECK(strchr(list, ' ') == NULL);

    /* A platform id stays (an error line), an unknown id does nothing. */
    CHECK(unregisterDevice(1) == VOCADE_RESULT_OK);
    CHECK(sawLine("audioDeviceUnregister attempted to unregister a non-adad device 1"));
    CHECK(unregisterDevice(999) == VOCADE_RESULT_OK);
    CHECK(unregisterDevice(4) == VOCADE_RESULT_OK);
    list = g_getAudioDevices();
    /* The comma after the number keeps id 1 from matching an id such as 10. */
    CHECK(strstr(list, "\"deviceId\":1,") != NULL);
    CHECK(strstr(list, "\"deviceId\":4") == NULL);

    int16_t samples[160];
    memset(samples, 0, sizeof(samples));
    CHECK(refresh() == VOCADE_RESULT_NOT_STARTED);
    CHECK(g_read(3, 1, samples, 160) == -5);
    /* The buffer holds only 160 samples, so the count of 40000 has to be refused before anything
       is copied into it. */
    CHECK(g_read(3, 1, samples, 40000) == VOCADE_RESULT_INVALID_PARAMETERS);
    CHECK(write(3, 1, NULL, 160) == VOCADE_RESULT_INVALID_PARAMETERS);
    /* Unlike the read and the refresh, a write is accepted before the engine has started. */
    CHECK(write(3, 1, samples, 160) == VOCADE_RESULT_OK);

    CHECK(start() == VOCADE_RESULT_OK);
    CHECK(refresh() == VOCADE_RESULT_OK);
    /* The result of refresh only says that the request was taken; the list itself arrives through
       onRefreshed. */
    CHECK(waitFor(&g_refreshCount, 1));
    pthread_mutex_lock(&g_lock);
    /* The inner search finds device 3 and the outer one starts from there, so a flag of an earlier
       entry does not count. The first test also keeps a NULL from reaching strstr. The device was
       registered as present, yet the refreshed list has to show false. */
    const int hostAbsent = strstr(g_refreshed, "\"deviceId\":3,") != NULL &&
                           strstr(strstr(g_refreshed, "\"deviceId\":3,"), "\"isPresent\":false") != NULL;
    pthread_mutex_unlock(&g_lock);
    CHECK(hostAbsent);

    CHECK(timer(5, onTimer) == VOCADE_RESULT_OK);
    CHECK(waitFor(&g_timerRuns, 1));
    CHECK(untimer() == VOCADE_RESULT_OK);
    pthread_mutex_lock(&g_lock);
    const int timerRead = g_timerRead;
    const int timerListOk = g_timerListOk;
    pthread_mutex_unlock(&g_lock);
    CHECK(timerListOk);
    CHECK(timerRead == VOCADE_RESULT_GENERAL_FAILURE);

    CHECK(stop() == VOCADE_RESULT_OK);
    CHECK(shutdown() == VOCADE_RESULT_OK);
    /* After shutdown the library answers as it did before initialisation: an empty list and a
       refused registration. */
    CHECK(strcmp(g_getAudioDevices(), "") == 0);
    CHECK(registerDevice("{}", hostDevice) == VOCADE_RESULT_NOT_INITIALIZED);
    CHECK(hook(NULL) == VOCADE_RESULT_OK);
    CHECK(dlclose(library) == 0);
    return 0;
}

/* Group events in arrival order, one letter each: C created, J joined, N connected, L left, D disconnected,
 * X deleted, F create failed. */
static char g_groupTrail[64];
/* Serves both as the next free position in the trail and as the counter that waitFor polls. */
static int g_groupEvents = 0;
typedef int (*IdFn)(const char*);
static IdFn g_joinGroup;

static void groupEvent(char letter)
{
    pthread_mutex_lock(&g_lock);
    /* Leaves the last byte of the trail untouched. Static storage starts as zeros, so the text is
       terminated after every letter and strcmp can read it at any time. */
    if (g_groupEvents < (int)sizeof(g_groupTrail) - 1)
    {
        g_groupTrail[g_groupEvents++] = letter;
    }
    pthread_mutex_unlock(&g_lock);
}

static void onGroupCreated(const char* id, const char* detail)
{
    (void)detail;
    /* Recorded before the join is requested, so C stands ahead of J even if the joined event comes
       at once. groupEvent has also released the lock by the time the library is called. */
    groupEvent('C');
    /* The host's order: join once the group exists. */
    g_joinGroup(id);
}
static void onGroupCreateFailed(const char* id, const char* detail)
{
    (void)id;
    (void)detail;
    groupEvent('F');
}
static void onGroupJoined(const char* id, const char* detail)
{
    (void)id;
    (void)detail;
    groupEvent('J');
}
static void onGroupConnected(const char* id, const char* detail)
{
    (void)id;
    (void)detail;
    groupEvent('N');
}
static void onGroupLeft(const char* id, const char* detail)
{
    (void)id;
    (void)detail;
    groupEvent('L');
}
static void onGroupDisconnected(const char* id, const char* detail)
{
    (void)id;
    (void)detail;
    groupEvent('D');
}
static void onGroupDeleted(const char* id, const char* detail)
{
    (void)id;
    (void)detail;
    groupEvent('X');
}

/* A loopback UDP port that binds now, from outside the kernel's ephemeral range: a fixed port inside that
   range can be held by any socket on the machine that sent before binding, and the group's bind then fails. */
static int freeLoopbackPort(void)
{
    /* Used when the range file is missing or unusable, as on a system without /proc. */
    int low = 32768;
    int high = 60999;
    FILE* range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (range != NULL)
    {
        /* A partial read may already have changed low, so both values are put back together. The
           bounds also keep the port arithmetic below within 1 to 65535. */
        if (fscanf(range, "%d %d", &low, &high) != 2 || low < 1 || high < low || high > 65535)
        {
            low = 32768;
            high = 60999;
        }
        fclose(range);
    }
    /* Takes up to 16384 ports just below the range, but none under 1025. With low at 32768 this
       gives 16384 to 32767; with low at 10000 it gives 1025 to 9999. */
    int first = low - 16384 > 1025 ? low - 16384 : 1025;
    int count = low - first;
    /* Too few ports are left below, so the block above the range is used. For a range of 2000 to
       50000 the lower block has 975 ports, so first becomes 50001 and count 15535, which ends at
       65535. If high is 65535 the count is 0 and the loop does not run. */
    if (count < 1024)
    {
        first = high + 1;
        count = 65536 - first;
    }
    /* Mixes time and process id so that runs started in the same second begin at different ports.
       The arithmetic is unsigned, so overflow wraps in a defined way. */
    const unsigned seed = (unsigned)time(NULL) ^ ((unsigned)getpid() * 2654435761u);
    for (int i = 0; i < count; i++)
    {
        /* Walks the block from the seeded place and goes round at its end: with first and count
           both 16384, port 32767 is followed by 16384. */
        const int port = first + (int)((seed + (unsigned)i) % (unsigned)count);
        struct sockaddr_in address;
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_port = htons((unsigned short)port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        const int bound = fd >= 0 && bind(fd, (struct sockaddr*)&address, sizeof(address)) == 0;
        if (fd >= 0)
        {
            /* Closed before the port is returned, since the group has to bind the same one. */
            close(fd);
        }
        if (bound)
        {
            return port;
        }
    }
    return 0;
}

/* A unicast loopback group: created, joined on its creation, left and deleted. */
static int loopbackGroup(const char* path, const char* policy, const char* identity)
{
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    CHECK(library != NULL);
    int (*initialize)(const char*, const char*, const char*) =
        (int (*)(const char*, const char*, const char*))dlsym(library, "vocadeInitialize");
    VoidFn start = (VoidFn)dlsym(library, "vocadeStart");
    VoidFn stop = (VoidFn)dlsym(library, "vocadeStop");
    VoidFn shutdown = (VoidFn)dlsym(library, "vocadeShutdown");
    int (*registerEvents)(const VocadeEvents_t*) =
        (int (*)(const VocadeEvents_t*))dlsym(library, "vocadeRegisterEventCallbacks");
    IdFn createGroup = (IdFn)dlsym(library, "vocadeCreateGroup");
    IdFn leaveGroup = (IdFn)dlsym(library, "vocadeLeaveGroup");
    IdFn deleteGroup = (IdFn)dlsym(library, "vocadeDeleteGroup");
    /* Has to be set before the engine can report a created group, because onGroupCreated calls
       through it. It is fetched from this load, as pointers from an earlier handle do not outlive
       its dlclose. */
    g_joinGroup = (IdFn)dlsym(library, "vocadeJoinGroup");
    CHECK(initialize && start && stop && shutdown && registerEvents && createGroup && leaveGroup && deleteGroup &&
          g_joinGroup);

    VocadeEvents_t events;
    memset(&events, 0, sizeof(events));
    events.onEngineStarted = onStarted;
    events.onEngineStopped = onStopped;
    events.onGroupCreated = onGroupCreated;
    events.onGroupCreateFailed = onGroupCreateFailed;
    events.onGroupJoined = onGroupJoined;
    events.onGroupConnected = onGroupConnected;
    events.onGroupLeft = onGroupLeft;
    events.onGroupDisconnected = onGroupDisconnected;
    events.onGroupDeleted = onGroupDeleted;
    CHECK(registerEvents(&events) == VOCADE_RESULT_OK);
    CHECK(createGroup("{}") == VOCADE_RESULT_NOT_INITIALIZED);
    CHECK(initialize(policy, identity, "") == VOCADE_RESULT_OK);
    /* The same text was answered with "not initialized" a moment ago, so the engine's state
       decides the result here, not the content. */
    CHECK(createGroup("{}") == VOCADE_RESULT_NOT_STARTED);
    CHECK(start() == VOCADE_RESULT_OK);
    const int port = freeLoopbackPort();
    CHECK(port > 0);
    char group[512];
    /* Receive and transmit name the same loopback address and port, so the group sends to itself
       and needs no peer. */
    snprintf(group, sizeof(group),
             "{\"id\":\"c-host-group\",\"type\":1,\"interfaceName\":\"lo\","
             "\"rx\":{\"address\":\"127.0.0.1\",\"port\":%d},\"tx\":{\"address\":\"127.0.0.1\",\"port\":%d},"
             "\"txAudio\":{\"encoder\":1},\"audio\":{\"enabled\":false}}",
             port, port);
    CHECK(createGroup(group) == VOCADE_RESULT_OK);
    /* Waits for C, J and N. The later totals of 5 and 7 add L and D for the leave, then D and X
       for the deletion, which is why D stands twice in the expected trail. */
    CHECK(waitFor(&g_groupEvents, 3));
    CHECK(leaveGroup("c-host-group") == VOCADE_RESULT_OK);
    CHECK(waitFor(&g_groupEvents, 5));
    CHECK(deleteGroup("c-host-group") == VOCADE_RESULT_OK);
    CHECK(waitFor(&g_groupEvents, 7));
    pthread_mutex_lock(&g_lock);
    const int inOrder = strcmp(g_groupTrail, "CJNLDDX") == 0;
    pthread_mutex_unlock(&g_lock);
    if (!inOrder)
    {
        fprintf(stderr, "group events: %s\n", g_groupTrail);
    }
    CHECK(inOrder);
    CHECK(stop() == VOCADE_RESULT_OK);
    CHECK(shutdown() == VOCADE_RESULT_OK);
    CHECK(dlclose(library) == 0);
    return 0;
}

typedef int (*InitializeFn)(const char*, const char*, const char*);
typedef int (*RegisterFn)(const VocadeEvents_t*);

int main(int argc, char** argv)
{
    CHECK(argc == 2);
    /* The watchdog is patient: by default it ends the process when the engine's queue keeps a probe waiting
     * 2 s, which one long task on a starved machine can take. */
    char* policy = testPolicyWithPair("{\"networking\":{\"defaultNic\":\"lo\"},"
                                      "\"internals\":{\"watchdog\":{\"hangDetectionMs\":30000,\"intervalMs\":61000}},");
    CHECK(policy != NULL);
    const char* identity = "{\"nodeId\":\"{0a0b0c0d-0000-4000-8000-000000000001}\",\"displayName\":\"c host\"}";
    for (int round = 0; round < 2; round++)
    {
        void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        CHECK(library != NULL);
        InitializeFn initialize = (InitializeFn)dlsym(library, "vocadeInitialize");
        VoidFn start = (VoidFn)dlsym(library, "vocadeStart");
        VoidFn stop = (VoidFn)dlsym(library, "vocadeStop");
        VoidFn shutdown = (VoidFn)dlsym(library, "vocadeShutdown");
        RegisterFn registerEvents = (RegisterFn)dlsym(library, "vocadeRegisterEventCallbacks");
        CHECK(initialize && start && stop && shutdown && registerEvents);

        VocadeEvents_t events;
        memset(&events, 0, sizeof(events));
        events.onEngineStarted = onStarted;
        events.onEngineStopped = onStopped;
        CHECK(registerEvents(&events) == VOCADE_RESULT_OK);

        /* Twice per load; the second initialisation keeps the registered table. */
        for (int cycle = 0; cycle < 2; cycle++)
        {
            /* Both loops share counters that keep rising: round 1, cycle 0 expects 1 * 2 + 0 + 1 =
               3 starts and stops. */
            const int expected = round * 2 + cycle + 1;
            CHECK(initialize(policy, identity, "") == VOCADE_RESULT_OK);
            CHECK(start() == VOCADE_RESULT_OK);
            CHECK(waitFor(&g_started, expected));
            pthread_mutex_lock(&g_lock);
            /* Start events have to come on a thread other than the caller's. pthread_equal is used
               because pthread_t need not be comparable with ==. */
            const int notMine = !pthread_equal(g_callbackThread, pthread_self());
            const int emptyText = g_startedTextEmpty;
            pthread_mutex_unlock(&g_lock);
            CHECK(notMine);
            CHECK(emptyText);
            CHECK(stop() == VOCADE_RESULT_OK);
            /* Waits for the stop event before shutting down, while the engine is still
               initialised. */
            CHECK(waitFor(&g_stopped, expected));
            CHECK(shutdown() == VOCADE_RESULT_OK);
        }
        CHECK(dlclose(library) == 0);
    }
    /* Each stage returns 0 on success, so a failed check inside it also ends main with a non-zero
       exit code. */
    CHECK(audioDevices(argv[1], policy, identity) == 0);
    CHECK(loopbackGroup(argv[1], policy, identity) == 0);
    free(policy);
    printf("c host: 4 lifecycles, the audio device calls and a loopback group\n");
    return 0;
}
