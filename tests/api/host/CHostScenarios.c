/* Hosts written in C that drive the library the way real hosts do, one scenario per run:
 *   vocade_c_host_scenarios <scenario>
 * The exit status is the verdict (0: every check held; otherwise the failing line). The test table in
 * CHostScenariosTest.cpp runs each scenario in a process of its own, so a crash, a hang or an exit()
 * made by the library's own threads is seen from outside. */
#define _GNU_SOURCE /* pthread_getname_np */
#include "TestPair.h"
#include "vocade/VocadeEngine.h"

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define CHECK(cond)                                                                                                    \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(cond))                                                                                                   \
        {                                                                                                              \
            fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);                                         \
            return 1;                                                                                                  \
        }                                                                                                              \
    } while (0)

/* The watchdog is patient: by default it ends the process when the engine's queue keeps a probe waiting
 * 2 s, which one long task on a starved machine can take. Made on first use, on the scenario's thread. */
static const char* policyText(void)
{
    static char* policy = NULL;
    if (policy == NULL)
    {
        policy = testPolicyWithPair("{\"networking\":{\"defaultNic\":\"lo\"},\"database\":{\"type\":0},"
                                    "\"internals\":{\"watchdog\":{\"hangDetectionMs\":30000,\"intervalMs\":61000}},");
    }
    return policy != NULL ? policy : "";
}
static const char* const kIdentity = "{\"nodeId\":\"{0a0b0c0d-0000-4000-8000-000000000057}\"}";

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

static int readCounter(const int* counter)
{
    pthread_mutex_lock(&g_lock);
    const int value = *counter;
    pthread_mutex_unlock(&g_lock);
    return value;
}

static void bump(int* counter)
{
    pthread_mutex_lock(&g_lock);
    (*counter)++;
    pthread_mutex_unlock(&g_lock);
}

/* Waits (generously) until the counter reaches value. */
static int waitFor(const int* counter, int value)
{
    for (int i = 0; i < 6000; i++)
    {
        if (readCounter(counter) >= value)
        {
            return 1;
        }
        usleep(5000);
    }
    return 0;
}

static int initializeAndStart(void)
{
    if (vocadeInitialize(policyText(), kIdentity, "") != VOCADE_RESULT_OK)
    {
        return 0;
    }
    return vocadeStart() == VOCADE_RESULT_OK;
}

/* ---- absurd sizes: a host that got its size argument wrong is answered -1, nothing is allocated ---- */

static int absurdSizes(void)
{
    CHECK(initializeAndStart());
    static const uint8_t bytes[16];
    static const int16_t samples[16];
    const size_t sizes[] = {SIZE_MAX,       (size_t)INT64_MAX,           (size_t)1 << 40, ((size_t)1 << 32) + 160,
                            (size_t)-1 - 1, VOCADE_MAX_PAYLOAD_BYTES + 1};
    for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++)
    {
        const size_t size = sizes[i];
        CHECK(vocadeSendGroupBlob("g", bytes, size, "{}") == VOCADE_RESULT_INVALID_PARAMETERS);
        CHECK(vocadeSendGroupRtp("g", bytes, size, "{}") == VOCADE_RESULT_INVALID_PARAMETERS);
        CHECK(vocadeSendGroupRaw("g", bytes, size, "{}") == VOCADE_RESULT_INVALID_PARAMETERS);
        CHECK(vocadeAudioDeviceWriteBuffer(1, 1, samples, size) == VOCADE_RESULT_INVALID_PARAMETERS);
        if (size > VOCADE_MAX_TIMELINE_PAYLOAD_BYTES)
        {
            CHECK(vocadeAddGroupTimelineEvent("g", "{}", bytes, size) == VOCADE_RESULT_INVALID_PARAMETERS);
            CHECK(vocadeUpdateGroupTimelineEvent("g", "{}", bytes, size) == VOCADE_RESULT_INVALID_PARAMETERS);
            CHECK(vocadeAddGroupTimelineEvent("g", "{}", NULL, size) == VOCADE_RESULT_INVALID_PARAMETERS);
        }
        if (size > VOCADE_MAX_CRYPTO_BYTES)
        {
            uint8_t out[64];
            CHECK(vocadeEncrypt(bytes, size, out, "00") == VOCADE_RESULT_INVALID_PARAMETERS);
            CHECK(vocadeDecrypt(bytes, size, out, "00") == VOCADE_RESULT_INVALID_PARAMETERS);
            CHECK(vocadeGenerateSignature(bytes, size, "{}")[0] == '\0');
            CHECK(vocadeVerifySignature(bytes, size, "{}") == VOCADE_RESULT_INVALID_PARAMETERS);
        }
        if (size > VOCADE_MAX_CERTSTORE_IMAGE_BYTES)
        {
            CHECK(vocadeSetCertStore(bytes, size, "") == VOCADE_RESULT_INVALID_PARAMETERS);
        }
        if (size > VOCADE_MAX_P12_BYTES)
        {
            CHECK(vocadeSetCertStoreCertificateP12("e", bytes, size, "", "") == VOCADE_RESULT_INVALID_PARAMETERS);
        }
    }
    /* The bounds themselves are accepted. */
    static uint8_t largest[VOCADE_MAX_PAYLOAD_BYTES];
    CHECK(vocadeSendGroupBlob("g", largest, sizeof(largest), "{}") == VOCADE_RESULT_OK);
    CHECK(vocadeAudioDeviceWriteBuffer(1, 1, samples, 0) == VOCADE_RESULT_INVALID_PARAMETERS);
    CHECK(vocadeShutdown() == VOCADE_RESULT_OK);
    return 0;
}

/* ---- exit(0) on a library thread ends the process promptly with status 0 ---- */

static void exitFromTimer(uint32_t phase, uint64_t tick)
{
    (void)phase;
    (void)tick;
    exit(0);
}

static int exitInTimerCallback(void)
{
    CHECK(initializeAndStart());
    CHECK(vocadeRegisterForHighResolutionTimerNative(5, &exitFromTimer) == VOCADE_RESULT_OK);
    for (;;)
    {
        pause();
    }
}

static void exitFromEvent(const char* text)
{
    (void)text;
    exit(0);
}

static int exitInEventCallback(void)
{
    VocadeEvents_t events;
    memset(&events, 0, sizeof(events));
    events.onEngineStarted = &exitFromEvent;
    CHECK(vocadeRegisterEventCallbacks(&events) == VOCADE_RESULT_OK);
    CHECK(initializeAndStart());
    for (;;)
    {
        pause();
    }
}

/* A host network device that ends the process from its first receive, on the transport's reader thread. */
static int32_t exitFromReceive(int16_t deviceId, VocadeNetworkDeviceCtlOp_t op, const char* parameters, uintptr_t a1,
                               uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5)
{
    (void)deviceId;
    (void)parameters;
    (void)a1;
    (void)a2;
    (void)a3;
    (void)a4;
    (void)a5;
    if (op == VOCADE_NETWORK_DEVICE_CTL_RECV)
    {
        exit(0);
    }
    return 0;
}

static int exitInNetworkDeviceControl(void)
{
    CHECK(vocadeInitialize(policyText(), kIdentity, "") == VOCADE_RESULT_OK);
    CHECK(vocadeNetworkDeviceRegister("{\"name\":\"HostLink\"}", &exitFromReceive) == 1);
    CHECK(vocadeStart() == VOCADE_RESULT_OK);
    CHECK(vocadeCreateGroup("{\"type\":2,\"id\":\"g\",\"appTransport\":{\"enabled\":true,\"id\":\"HostLink\"}}") ==
          VOCADE_RESULT_OK);
    CHECK(vocadeJoinGroup("g") == VOCADE_RESULT_OK);
    for (;;)
    {
        pause();
    }
}

/* ---- two sessions with the first one's timer left registered ---- */

static int g_firstTicks = 0;
static int g_secondTicks = 0;

static void firstTimer(uint32_t phase, uint64_t tick)
{
    (void)tick;
    if (phase == 2)
    {
        bump(&g_firstTicks);
    }
}

static void secondTimer(uint32_t phase, uint64_t tick)
{
    (void)tick;
    if (phase == 2)
    {
        bump(&g_secondTicks);
    }
}

static int timerAcrossSessions(void)
{
    CHECK(initializeAndStart());
    CHECK(vocadeRegisterForHighResolutionTimerNative(5, &firstTimer) == VOCADE_RESULT_OK);
    CHECK(waitFor(&g_firstTicks, 1));
    CHECK(vocadeShutdown() == VOCADE_RESULT_OK);
    const int afterShutdown = readCounter(&g_firstTicks);

    CHECK(initializeAndStart());
    CHECK(vocadeRegisterForHighResolutionTimerNative(5, &secondTimer) == VOCADE_RESULT_OK);
    CHECK(waitFor(&g_secondTicks, 20));
    CHECK(readCounter(&g_firstTicks) == afterShutdown);
    CHECK(vocadeShutdown() == VOCADE_RESULT_OK);
    return 0;
}

/* ---- shutdowns while another host thread keeps calling ---- */

static volatile int g_callerRuns = 1;
static int g_unexpectedAnswers = 0;

static void* keepCalling(void* unused)
{
    (void)unused;
    int16_t samples[160];
    memset(samples, 0, sizeof(samples));
    while (__atomic_load_n(&g_callerRuns, __ATOMIC_SEQ_CST))
    {
        const int answers[] = {vocadeEndGroupTx("ptt"), vocadeBeginGroupTx("ptt", 0, 0), vocadeSetMissionId(NULL),
                               vocadeAudioDeviceWriteBuffer(1, 1, samples, 160)};
        for (size_t i = 0; i < sizeof(answers) / sizeof(answers[0]); i++)
        {
            const int a = answers[i];
            if (a != VOCADE_RESULT_OK && a != VOCADE_RESULT_NOT_INITIALIZED && a != VOCADE_RESULT_NOT_STARTED)
            {
                bump(&g_unexpectedAnswers);
            }
        }
        vocadeLogMsg(VOCADE_LOG_LEVEL_ERROR, "host", "still calling");
        /* A host's pace, not a spin: under a sanitizer a spinning caller starves the sessions. */
        usleep(200);
    }
    return NULL;
}

/* The session the host is in: its number from just before vocadeInitialize until vocadeShutdown has
 * returned, 0 between sessions. Written by the main thread, read by the callbacks, under g_lock. */
enum
{
    kSessions = 26
};
static int g_session = 0;
static int g_hookLines = 0;
static int g_finalLines = 0;
static int g_started[kSessions + 1];
static int g_stopped[kSessions + 1];
/* Callbacks that broke a rule: made between sessions, on a thread other than "apiNotificationQ", or
 * a stop heard before the start of its session. */
static int g_outOfSession = 0;
static int g_offQueue = 0;
static int g_misordered = 0;

static void setSession(int session)
{
    pthread_mutex_lock(&g_lock);
    g_session = session;
    pthread_mutex_unlock(&g_lock);
}

/* The session a callback runs in, after checking where and when it runs. */
static int callbackSession(void)
{
    char name[32] = {0};
    /* Thread names are cut to 15 characters. */
    if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0 || strncmp(name, "apiNotificationQ", 15) != 0)
    {
        bump(&g_offQueue);
    }
    const int session = readCounter(&g_session);
    if (session == 0)
    {
        bump(&g_outOfSession);
    }
    return session;
}

static void countingHook(int32_t level, const char* tag, const char* line)
{
    (void)level;
    (void)tag;
    callbackSession();
    bump(&g_hookLines);
    if (strstr(line, "final session") != NULL)
    {
        bump(&g_finalLines);
    }
}

static void startedEvent(const char* text)
{
    (void)text;
    bump(&g_started[callbackSession()]);
}

static void stoppedEvent(const char* text)
{
    (void)text;
    const int session = callbackSession();
    if (readCounter(&g_started[session]) == 0)
    {
        bump(&g_misordered);
    }
    bump(&g_stopped[session]);
}

static int shutdownWhileCalling(void)
{
    VocadeEvents_t events;
    memset(&events, 0, sizeof(events));
    events.onEngineStarted = &startedEvent;
    events.onEngineStopped = &stoppedEvent;
    CHECK(vocadeRegisterEventCallbacks(&events) == VOCADE_RESULT_OK);
    CHECK(vocadeSetLoggingOutputOverride(&countingHook) == VOCADE_RESULT_OK);
    /* Errors only: the refused calls' warnings would flood the hook. */
    CHECK(vocadeSetLogLevel(VOCADE_LOG_LEVEL_ERROR) == VOCADE_RESULT_OK);
    pthread_t caller;
    CHECK(pthread_create(&caller, NULL, &keepCalling, NULL) == 0);
    for (int session = 1; session < kSessions; session++)
    {
        setSession(session);
        CHECK(initializeAndStart());
        CHECK(vocadeShutdown() == VOCADE_RESULT_OK);
        setSession(0);
        CHECK(vocadeEndGroupTx("ptt") == VOCADE_RESULT_NOT_INITIALIZED);
    }
    /* A last session long enough to hear its start and a line of its own. */
    setSession(kSessions);
    CHECK(initializeAndStart());
    vocadeLogMsg(VOCADE_LOG_LEVEL_ERROR, "host", "final session");
    CHECK(waitFor(&g_started[kSessions], 1));
    CHECK(waitFor(&g_finalLines, 1));
    CHECK(vocadeShutdown() == VOCADE_RESULT_OK);
    setSession(0);
    /* The caller goes on logging for a while: nothing reaches the host once the session has ended. */
    usleep(200000);
    __atomic_store_n(&g_callerRuns, 0, __ATOMIC_SEQ_CST);
    CHECK(pthread_join(caller, NULL) == 0);
    CHECK(readCounter(&g_unexpectedAnswers) == 0);
    CHECK(readCounter(&g_outOfSession) == 0);
    CHECK(readCounter(&g_offQueue) == 0);
    CHECK(readCounter(&g_misordered) == 0);
    for (int session = 1; session <= kSessions; session++)
    {
        CHECK(readCounter(&g_started[session]) <= 1);
        CHECK(readCounter(&g_stopped[session]) <= 1);
    }
    CHECK(readCounter(&g_started[0]) == 0 && readCounter(&g_stopped[0]) == 0);
    CHECK(readCounter(&g_hookLines) >= 1);
    CHECK(vocadeSetLoggingOutputOverride(NULL) == VOCADE_RESULT_OK);
    return 0;
}

/* ---- a platform change nested far beyond any sensible document ---- */

static int g_refusedDeepLines = 0;
static void deepHook(int32_t level, const char* tag, const char* line)
{
    (void)tag;
    if (level == VOCADE_LOG_LEVEL_ERROR && strstr(line, "nested deeper") != NULL)
    {
        bump(&g_refusedDeepLines);
    }
}

static int deepPlatformChanges(void)
{
    enum
    {
        kDepth = 200000
    };
    char* text = malloc(2 * kDepth + 8);
    CHECK(text != NULL);
    size_t at = 0;
    text[at++] = '[';
    for (int i = 0; i < kDepth; i++)
    {
        text[at++] = '[';
    }
    for (int i = 0; i < kDepth; i++)
    {
        text[at++] = ']';
    }
    text[at++] = ']';
    text[at] = '\0';
    CHECK(vocadeSetLoggingOutputOverride(&deepHook) == VOCADE_RESULT_OK);
    CHECK(initializeAndStart());
    CHECK(vocadePlatformNotifyChanges(text) == VOCADE_RESULT_OK);
    free(text);
    CHECK(waitFor(&g_refusedDeepLines, 1));
    CHECK(vocadeShutdown() == VOCADE_RESULT_OK);
    CHECK(vocadeSetLoggingOutputOverride(NULL) == VOCADE_RESULT_OK);
    return 0;
}

/* ---- no interface to use: the caller runs this where the only interface is a loopback that is down ---- */

static int noViableInterface(void)
{
    char* policy = testPolicyWithPair("{\"database\":{\"type\":0},");
    CHECK(policy != NULL);
    const int result = vocadeInitialize(policy, kIdentity, "");
    free(policy);
    CHECK(result == VOCADE_RESULT_GENERAL_FAILURE);
    /* Nothing was set up: the library is not initialised. */
    CHECK(vocadeStart() == VOCADE_RESULT_NOT_INITIALIZED);
    CHECK(vocadeShutdown() == VOCADE_RESULT_NOT_INITIALIZED);
    return 0;
}

struct Scenario
{
    const char* name;
    int (*run)(void);
};

static const struct Scenario kScenarios[] = {
    {"absurd-sizes", &absurdSizes},
    {"exit-in-timer-callback", &exitInTimerCallback},
    {"exit-in-event-callback", &exitInEventCallback},
    {"exit-in-network-device-control", &exitInNetworkDeviceControl},
    {"timer-across-sessions", &timerAcrossSessions},
    {"shutdown-while-calling", &shutdownWhileCalling},
    {"deep-platform-changes", &deepPlatformChanges},
    {"no-viable-interface", &noViableInterface},
};

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: %s <scenario>\n", argv[0]);
        return 2;
    }
    for (size_t i = 0; i < sizeof(kScenarios) / sizeof(kScenarios[0]); i++)
    {
        if (strcmp(kScenarios[i].name, argv[1]) == 0)
        {
            return kScenarios[i].run();
        }
    }
    fprintf(stderr, "unknown scenario '%s'\n", argv[1]);
    return 2;
}
