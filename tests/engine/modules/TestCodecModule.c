/* An external codec module for the engine's tests. What it does is steered by its configuration text
 * and by compile-time switches, and it appends every module-level call to the file named by "log" so
 * that tests can read the order of calls even after the library has been closed. Its codec is raw
 * PCM: the encoder packs `packetSamples` fed samples (little-endian) per packet, the decoder unpacks
 * them. Counters and the last values fed are exported for tests that open the library themselves. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#pragma pack(push, 1)
typedef struct
{
    uint32_t size;
    void (*log)(int32_t level, const char* tag, const char* format, ...);
} HostContext;
#pragma pack(pop)

typedef void (*LogFunction)(int32_t level, const char* tag, const char* format, ...);

static char g_logPath[512];
static char g_configuration[2048];
static char g_descriptor[256];
static long g_shutdownSleepMs;
static LogFunction g_log;

/* Read and written on the engine's queue only, apart from the logging thread's flag. */
static int64_t g_live, g_created, g_destroyed, g_starts, g_resets, g_feeds, g_extracts, g_decodes;
static uint16_t g_framing;
static int32_t g_lastVad = -1;
static uint64_t g_lastCount;
static uint64_t g_checksum;
static char g_lastCreate[128];

static pthread_t g_thread;
static int g_threadRunning; /* atomic builtins only: read by the logging thread */
static int g_threadStarted;

typedef struct
{
    int decoder;
    int16_t buffered[16384];
    size_t count;
} Instance;

static void record(const char* what, const char* detail)
{
    if (g_logPath[0] == '\0')
    {
        return;
    }
    FILE* file = fopen(g_logPath, "a");
    if (file != NULL)
    {
        fprintf(file, "%s %s%s\n", MODULE_NAME, what, detail);
        fclose(file);
    }
}

/* The text of a string key of the flat configuration, "" when absent. */
static void readText(const char* json, const char* key, char* out, size_t size)
{
    char pattern[64];
    snprintf(pattern, sizeof(pattern), "\"%s\":\"", key);
    out[0] = '\0';
    const char* at = strstr(json, pattern);
    if (at == NULL)
    {
        return;
    }
    at += strlen(pattern);
    size_t n = 0;
    while (at[n] != '\0' && at[n] != '"' && n + 1 < size)
    {
        out[n] = at[n];
        ++n;
    }
    out[n] = '\0';
}

static int hasKey(const char* json, const char* key)
{
    char pattern[64];
    snprintf(pattern, sizeof(pattern), "\"%s\":", key);
    return strstr(json, pattern) != NULL;
}

static long readNumber(const char* json, const char* key, long fallback)
{
    char pattern[64];
    snprintf(pattern, sizeof(pattern), "\"%s\":", key);
    const char* at = strstr(json, pattern);
    return at == NULL ? fallback : strtol(at + strlen(pattern), NULL, 10);
}

static int flag(const char* key)
{
    char pattern[64];
    snprintf(pattern, sizeof(pattern), "\"%s\":true", key);
    return strstr(g_configuration, pattern) != NULL;
}

/* Logs from a thread of the module's own until shutdown. */
static void* logLoop(void* unused)
{
    (void)unused;
    long n = 0;
    while (__atomic_load_n(&g_threadRunning, __ATOMIC_ACQUIRE))
    {
        g_log(3, "TestModuleThread", "tick %ld", n++);
        struct timespec pause = {0, 200000L};
        nanosleep(&pause, NULL);
    }
    return NULL;
}

static int32_t initializeModule(const char* configuration)
{
    snprintf(g_configuration, sizeof(g_configuration), "%s", configuration != NULL ? configuration : "");
    readText(g_configuration, "log", g_logPath, sizeof(g_logPath));
    g_shutdownSleepMs = readNumber(g_configuration, "shutdownSleepMs", 0);
    record("init ", g_configuration);
    if (flag("failInit"))
    {
        return -1;
    }
    if (flag("logThread"))
    {
        __atomic_store_n(&g_threadRunning, 1, __ATOMIC_RELEASE);
        g_threadStarted = pthread_create(&g_thread, NULL, logLoop, NULL) == 0;
    }
    return 0;
}

static void shutdownModule(void)
{
    if (g_threadStarted)
    {
        __atomic_store_n(&g_threadRunning, 0, __ATOMIC_RELEASE);
        pthread_join(g_thread, NULL);
        g_threadStarted = 0;
    }
    if (g_shutdownSleepMs > 0)
    {
        struct timespec pause = {g_shutdownSleepMs / 1000, (g_shutdownSleepMs % 1000) * 1000000L};
        nanosleep(&pause, NULL);
    }
    char detail[64] = "";
    if (g_live != 0)
    {
        snprintf(detail, sizeof(detail), " live=%lld", (long long)g_live);
    }
    record("shutdown", detail);
}

static const char* getModuleDescriptor(void)
{
    record("descriptor", "");
    if (flag("badDescriptor"))
    {
        return "not json";
    }
    if (flag("nullDescriptor"))
    {
        return NULL;
    }
    const long payloadType = readNumber(g_configuration, "payloadType", strtol(MODULE_PAYLOAD_TYPE, NULL, 10));
    const long multiplier = readNumber(g_configuration, "multiplier", 1);
    if (flag("omitChannels"))
    {
        snprintf(g_descriptor, sizeof(g_descriptor),
                 "{\"rtpPayloadType\":%ld,\"samplingRate\":8000,\"rtpTsMultiplier\":%ld}", payloadType, multiplier);
    }
    else
    {
        snprintf(g_descriptor, sizeof(g_descriptor),
                 "{\"rtpPayloadType\":%ld,\"samplingRate\":8000,\"channels\":1,\"rtpTsMultiplier\":%ld}", payloadType,
                 multiplier);
    }
    return g_descriptor;
}

static void* create(const char* type)
{
    snprintf(g_lastCreate, sizeof(g_lastCreate), "%s", type != NULL ? type : "(null)");
    if (flag("failCreate") || type == NULL)
    {
        return NULL;
    }
    int decoder;
    if (strcmp(type, "{\"type\":\"encoder\"}") == 0)
    {
        decoder = 0;
    }
    else if (strcmp(type, "{\"type\":\"decoder\"}") == 0)
    {
        decoder = 1;
    }
    else
    {
        return NULL;
    }
    Instance* instance = calloc(1, sizeof(Instance));
    if (instance == NULL)
    {
        return NULL;
    }
    instance->decoder = decoder;
    ++g_live;
    ++g_created;
    return instance;
}

static void destroy(void* instance)
{
    if (instance != NULL)
    {
        free(instance);
        --g_live;
        ++g_destroyed;
    }
}

static int32_t start(void* instance)
{
    (void)instance;
    ++g_starts;
    return 0;
}

static void reset(void* instance)
{
    ((Instance*)instance)->count = 0;
    ++g_resets;
}

static void setFraming(void* instance, uint16_t ms)
{
    (void)instance;
    g_framing = ms;
}

static void feed(void* handle, const int16_t* pcm, uint64_t count, int32_t vad)
{
    Instance* instance = handle;
    ++g_feeds;
    g_lastVad = vad;
    g_lastCount = count;
    for (uint64_t i = 0; i < count; ++i)
    {
        g_checksum = g_checksum * 31u + (uint16_t)pcm[i];
        if (instance->count < sizeof(instance->buffered) / sizeof(instance->buffered[0]))
        {
            instance->buffered[instance->count++] = pcm[i];
        }
    }
}

static uint64_t extract(void* handle, uint8_t* out, uint64_t* samples)
{
    Instance* instance = handle;
    ++g_extracts;
    const size_t packet = (size_t)readNumber(g_configuration, "packetSamples", 160);
    if (packet == 0 || instance->count < packet)
    {
        return 0;
    }
    for (size_t i = 0; i < packet; ++i)
    {
        out[2 * i] = (uint8_t)(instance->buffered[i] & 0xFF);
        out[2 * i + 1] = (uint8_t)((uint16_t)instance->buffered[i] >> 8);
    }
    memmove(instance->buffered, instance->buffered + packet, (instance->count - packet) * sizeof(int16_t));
    instance->count -= packet;
    *samples = packet;
    return hasKey(g_configuration, "extractBytes") ? (uint64_t)readNumber(g_configuration, "extractBytes", 0)
                                                   : 2 * packet;
}

static int32_t decode(void* instance, const uint8_t* payload, uint64_t length, int16_t* pcm, uint64_t capacity)
{
    (void)instance;
    ++g_decodes;
    uint64_t n = length / 2;
    if (n > capacity)
    {
        n = capacity;
    }
    for (uint64_t i = 0; i < n; ++i)
    {
        pcm[i] = (int16_t)(payload[2 * i] | (payload[2 * i + 1] << 8));
    }
    /* A module that claims more than it may write: it writes only what fits. */
    return hasKey(g_configuration, "decodeResult") ? (int32_t)readNumber(g_configuration, "decodeResult", 0)
                                                   : (int32_t)n;
}

int64_t TestCodecModule_counter(const char* name)
{
    const struct
    {
        const char* name;
        int64_t value;
    } counters[] = {{"live", g_live},
                    {"created", g_created},
                    {"destroyed", g_destroyed},
                    {"starts", g_starts},
                    {"resets", g_resets},
                    {"feeds", g_feeds},
                    {"extracts", g_extracts},
                    {"decodes", g_decodes},
                    {"framing", g_framing},
                    {"lastVad", g_lastVad},
                    {"lastCount", (int64_t)g_lastCount},
                    {"checksum", (int64_t)g_checksum}};
    for (size_t i = 0; i < sizeof(counters) / sizeof(counters[0]); ++i)
    {
        if (strcmp(counters[i].name, name) == 0)
        {
            return counters[i].value;
        }
    }
    return -1;
}

const char* TestCodecModule_lastCreate(void)
{
    return g_lastCreate;
}

/* Logs through the engine's function with the module's tag. */
void TestCodecModule_log(int32_t level, const char* message)
{
    if (g_log != NULL)
    {
        g_log(level, "TestModule", "%s", message);
    }
}

int64_t VocadeLM_XVT(HostContext* context, uint8_t* table, uint32_t tableSize)
{
    if (context == NULL || context->size != 12 || tableSize < 512)
    {
        return 1;
    }
    g_log = context->log;
    struct
    {
        size_t offset;
        void* function;
    } slots[] = {{4, (void*)initializeModule}, {12, (void*)shutdownModule}, {20, (void*)getModuleDescriptor},
                 {28, (void*)create},          {36, (void*)destroy},        {52, (void*)start},
                 {84, (void*)reset},           {92, (void*)setFraming},     {100, (void*)feed},
                 {108, (void*)extract},        {116, (void*)decode}};
#ifdef MODULE_WITHOUT_DECODE
    slots[10].function = NULL; /* a slot the engine calls, left empty */
#endif
    /* Offsets 4 + 8n: not 8-byte aligned. */
    for (size_t i = 0; i < sizeof(slots) / sizeof(slots[0]); ++i)
    {
        memcpy(table + slots[i].offset, &slots[i].function, sizeof(void*));
    }
    context->log(3, "TestModule", "entry point of %s", MODULE_NAME);
#ifdef MODULE_ENTRY_HIGH_BITS
    return (int64_t)1 << 32; /* 0 in its low 32 bits only */
#else
    return 0;
#endif
}
