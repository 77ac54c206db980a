/* A host written in C: loads the library with dlopen and drives a whole lifecycle twice. */
#include "vocade/VocadeEngine.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_started = 0;
static int g_stopped = 0;
static int g_startedTextEmpty = 0;
static pthread_t g_callbackThread;

static void onStarted(const char* text)
{
    pthread_mutex_lock(&g_lock);
    g_started++;
    g_startedTextEmpty = text != NULL && text[0] == '\0';
    g_callbackThread = pthread_self();
    pthread_mutex_unlock(&g_lock);
}

static void onStopped(const char* text)
{
    pthread_mutex_lock(&g_lock);
    g_stopped += text != NULL && text[0] == '\0';
    pthread_mutex_unlock(&g_lock);
}

static int waitFor(int* counter, int value)
{
    for (int i = 0; i < 2000; i++)
    {
        pthread_mutex_lock(&g_lock);
        const int now = *counter;
        pthread_mutex_unlock(&g_lock);
        if (now >= value)
        {
            return 1;
        }
        usleep(5000);
    }
    return 0;
}

#define CHECK(cond)                                                                                                   \
    do                                                                                                                \
    {                                                                                                                 \
        if (!(cond))                                                                                                  \
        {                                                                                                             \
            fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);                                        \
            return 1;                                                                                                 \
        }                                                                                                             \
    } while (0)

typedef int (*InitializeFn)(const char*, const char*, const char*);
typedef int (*VoidFn)(void);
typedef int (*RegisterFn)(const VocadeEvents_t*);

int main(int argc, char** argv)
{
    CHECK(argc == 2);
    const char* policy = "{\"networking\":{\"defaultNic\":\"lo\"},\"security\":{\"certificate\":"
                         "{\"certificate\":\"host-test-certificate\",\"key\":\"host-test-key\"}}}";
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
            const int expected = round * 2 + cycle + 1;
            CHECK(initialize(policy, identity, "") == VOCADE_RESULT_OK);
            CHECK(start() == VOCADE_RESULT_OK);
            CHECK(waitFor(&g_started, expected));
            pthread_mutex_lock(&g_lock);
            const int notMine = !pthread_equal(g_callbackThread, pthread_self());
            const int emptyText = g_startedTextEmpty;
            pthread_mutex_unlock(&g_lock);
            CHECK(notMine);
            CHECK(emptyText);
            CHECK(stop() == VOCADE_RESULT_OK);
            CHECK(waitFor(&g_stopped, expected));
            CHECK(shutdown() == VOCADE_RESULT_OK);
        }
        CHECK(dlclose(library) == 0);
    }
    printf("c host: 4 lifecycles\n");
    return 0;
}
