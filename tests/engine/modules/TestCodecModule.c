/* An external codec module for the engine's tests. What it does is steered by its configuration text
 * and by compile-time switches, and it appends every call to the file named by "log" so that tests can
 * read the order of calls even after the library has been closed. */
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

static char g_logPath[512];
static char g_configuration[2048];
static long g_shutdownSleepMs;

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

static long readNumber(const char* json, const char* key)
{
    char pattern[64];
    snprintf(pattern, sizeof(pattern), "\"%s\":", key);
    const char* at = strstr(json, pattern);
    return at == NULL ? 0 : strtol(at + strlen(pattern), NULL, 10);
}

static int32_t initializeModule(const char* configuration)
{
    snprintf(g_configuration, sizeof(g_configuration), "%s", configuration != NULL ? configuration : "");
    readText(g_configuration, "log", g_logPath, sizeof(g_logPath));
    g_shutdownSleepMs = readNumber(g_configuration, "shutdownSleepMs");
    record("init ", g_configuration);
    return strstr(g_configuration, "\"failInit\":true") != NULL ? -1 : 0;
}

static void shutdownModule(void)
{
    if (g_shutdownSleepMs > 0)
    {
        struct timespec pause = {g_shutdownSleepMs / 1000, (g_shutdownSleepMs % 1000) * 1000000L};
        nanosleep(&pause, NULL);
    }
    record("shutdown", "");
}

static const char* getModuleDescriptor(void)
{
    record("descriptor", "");
    if (strstr(g_configuration, "\"badDescriptor\":true") != NULL)
    {
        return "not json";
    }
    return "{\"rtpPayloadType\":" MODULE_PAYLOAD_TYPE ",\"samplingRate\":8000,\"channels\":1,\"rtpTsMultiplier\":1}";
}

int64_t VocadeLM_XVT(HostContext* context, uint8_t* table, uint32_t tableSize)
{
    if (context == NULL || context->size != 12 || tableSize < 512)
    {
        return 1;
    }
    void* functions[3] = {(void*)initializeModule, (void*)shutdownModule, (void*)getModuleDescriptor};
    /* Offsets 4, 12 and 20: not 8-byte aligned. */
    for (int i = 0; i < 3; ++i)
    {
        memcpy(table + 4 + 8 * i, &functions[i], sizeof(void*));
    }
    context->log(3, "TestModule", "entry point of %s", MODULE_NAME);
#ifdef MODULE_ENTRY_HIGH_BITS
    return (int64_t)1 << 32; /* 0 in its low 32 bits only */
#else
    return 0;
#endif
}
