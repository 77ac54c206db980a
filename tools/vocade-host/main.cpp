// vocade-host: a sample host application. It loads libVocadeEngine with dlopen, initialises and starts
// the engine, prints every event as one JSON line on stdout (log lines go to stderr through the log
// hook), and on Ctrl-C stops, shuts down and unloads.
#include "HostRecorder.h"
#include "vocade/VocadeEngine.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

volatile std::sig_atomic_t g_stopRequested = 0;
std::mutex g_outputLock;

// --group: the document to create once the engine has started, and the calls that create and join it
// (resolved from the library; the events arrive on the library's notification thread).
std::string g_groupDocument;
std::atomic<int (*)(const char*)> g_createGroup{nullptr};
std::atomic<int (*)(const char*)> g_joinGroup{nullptr};

// --tx-wav: the file transmitted once the group is connected; the host exits when that transmission ends.
std::string g_txWav;
std::atomic<int (*)(const char*, const char*)> g_beginGroupTxAdvanced{nullptr};
std::atomic<bool> g_txBegun{false};

void onSignal(int)
{
    g_stopRequested = 1;
}

// A detail or document that is JSON is embedded as JSON, anything else as text.
nlohmann::json embed(const char* text)
{
    if (text == nullptr || *text == '\0')
    {
        return nullptr;
    }
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded())
    {
        return std::string(text);
    }
    return parsed;
}

void printEvent(nlohmann::json line)
{
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard<std::mutex> guard(g_outputLock);
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
}

void textEvent(const char* name, const char* text)
{
    printEvent({{"event", name}, {"detail", embed(text)}});
}

void idDetailEvent(const char* name, const char* id, const char* detail)
{
    printEvent({{"event", name}, {"id", id}, {"detail", embed(detail)}});
}

void idDocumentEvent(const char* name, const char* id, const char* document, const char* detail)
{
    printEvent({{"event", name}, {"id", id}, {"document", embed(document)}, {"detail", embed(detail)}});
}

void payloadEvent(const char* name, const char* id, const char* document, size_t size, const char* detail)
{
    printEvent(
        {{"event", name}, {"id", id}, {"document", embed(document)}, {"bytes", size}, {"detail", embed(detail)}});
}

#define TEXT_EVENT(n) [](const char* text) { textEvent(#n, text); }
#define ID_DETAIL_EVENT(n) [](const char* id, const char* detail) { idDetailEvent(#n, id, detail); }
#define ID_DOCUMENT_EVENT(n)                                                                                           \
    [](const char* id, const char* document, const char* detail) { idDocumentEvent(#n, id, document, detail); }

VocadeEvents_t makeEventTable()
{
    VocadeEvents_t events;
    std::memset(&events, 0, sizeof(events));
    events.onEngineStarted = [](const char* text) {
        textEvent("onEngineStarted", text);
        auto create = g_createGroup.load();
        if (create != nullptr && !g_groupDocument.empty())
        {
            create(g_groupDocument.c_str());
        }
    };
    events.onEngineStopped = TEXT_EVENT(onEngineStopped);
    events.onEngineAudioDevicesRefreshed = TEXT_EVENT(onEngineAudioDevicesRefreshed);
    events.onJwLeafPausingConnectionAttempt = ID_DETAIL_EVENT(onJwLeafPausingConnectionAttempt);
    events.onJwLeafConnecting = ID_DETAIL_EVENT(onJwLeafConnecting);
    events.onJwLeafConnected = ID_DETAIL_EVENT(onJwLeafConnected);
    events.onJwLeafDisconnected = ID_DETAIL_EVENT(onJwLeafDisconnected);
    events.onJwLeafRoundtripReport = [](const char* host, uint32_t rtMs, uint32_t rating, const char* detail) {
        printEvent({{"event", "onJwLeafRoundtripReport"},
                    {"host", host},
                    {"ms", rtMs},
                    {"rating", rating},
                    {"detail", embed(detail)}});
    };
    events.onGroupCreated = [](const char* id, const char* detail) {
        idDetailEvent("onGroupCreated", id, detail);
        auto join = g_joinGroup.load();
        if (join != nullptr)
        {
            join(id);
        }
    };
    events.onGroupCreateFailed = ID_DETAIL_EVENT(onGroupCreateFailed);
    events.onGroupDeleted = ID_DETAIL_EVENT(onGroupDeleted);
    events.onGroupConnected = [](const char* id, const char* detail) {
        idDetailEvent("onGroupConnected", id, detail);
        auto begin = g_beginGroupTxAdvanced.load();
        if (begin != nullptr && !g_txWav.empty() && !g_txBegun.exchange(true))
        {
            const nlohmann::json params = {{"audioUri", {{"uri", g_txWav}, {"repeatCount", 0}}}};
            begin(id, params.dump().c_str());
        }
    };
    events.onGroupConnectFailed = ID_DETAIL_EVENT(onGroupConnectFailed);
    events.onGroupDisconnected = ID_DETAIL_EVENT(onGroupDisconnected);
    events.onGroupJoined = ID_DETAIL_EVENT(onGroupJoined);
    events.onGroupJoinFailed = ID_DETAIL_EVENT(onGroupJoinFailed);
    events.onGroupLeft = ID_DETAIL_EVENT(onGroupLeft);
    events.onGroupMembershipCountChanged = [](const char* id, size_t count, const char* detail) {
        printEvent(
            {{"event", "onGroupMembershipCountChanged"}, {"id", id}, {"count", count}, {"detail", embed(detail)}});
    };
    events.onGroupNodeDiscovered = ID_DOCUMENT_EVENT(onGroupNodeDiscovered);
    events.onGroupNodeRediscovered = ID_DOCUMENT_EVENT(onGroupNodeRediscovered);
    events.onGroupNodeUndiscovered = ID_DOCUMENT_EVENT(onGroupNodeUndiscovered);
    events.onGroupRxStarted = ID_DETAIL_EVENT(onGroupRxStarted);
    events.onGroupRxEnded = ID_DETAIL_EVENT(onGroupRxEnded);
    events.onGroupRxSpeakersChanged = ID_DOCUMENT_EVENT(onGroupRxSpeakersChanged);
    events.onGroupRxMuted = ID_DETAIL_EVENT(onGroupRxMuted);
    events.onGroupRxUnmuted = ID_DETAIL_EVENT(onGroupRxUnmuted);
    events.onGroupTxStarted = ID_DETAIL_EVENT(onGroupTxStarted);
    events.onGroupTxEnded = [](const char* id, const char* detail) {
        idDetailEvent("onGroupTxEnded", id, detail);
        if (g_txBegun.load())
        {
            g_stopRequested = 1;
        }
    };
    events.onGroupTxFailed = [](const char* id, const char* detail) {
        idDetailEvent("onGroupTxFailed", id, detail);
        if (g_txBegun.load())
        {
            g_stopRequested = 1;
        }
    };
    events.onGroupTxUsurpedByPriority = ID_DETAIL_EVENT(onGroupTxUsurpedByPriority);
    events.onGroupMaxTxTimeExceeded = ID_DETAIL_EVENT(onGroupMaxTxTimeExceeded);
    events.onGroupTxMuted = ID_DETAIL_EVENT(onGroupTxMuted);
    events.onGroupTxUnmuted = ID_DETAIL_EVENT(onGroupTxUnmuted);
    events.onGroupAssetDiscovered = ID_DOCUMENT_EVENT(onGroupAssetDiscovered);
    events.onGroupAssetRediscovered = ID_DOCUMENT_EVENT(onGroupAssetRediscovered);
    events.onGroupAssetUndiscovered = ID_DOCUMENT_EVENT(onGroupAssetUndiscovered);
    events.onGroupBlobSent = ID_DETAIL_EVENT(onGroupBlobSent);
    events.onGroupBlobSendFailed = ID_DETAIL_EVENT(onGroupBlobSendFailed);
    events.onGroupBlobReceived = [](const char* id, const char* document, const uint8_t*, size_t size,
                                    const char* detail) {
        payloadEvent("onGroupBlobReceived", id, document, size, detail);
    };
    events.onGroupRtpSent = ID_DETAIL_EVENT(onGroupRtpSent);
    events.onGroupRtpSendFailed = ID_DETAIL_EVENT(onGroupRtpSendFailed);
    events.onGroupRtpReceived = [](const char* id, const char* document, const uint8_t*, size_t size,
                                   const char* detail) {
        payloadEvent("onGroupRtpReceived", id, document, size, detail);
    };
    events.onGroupRawSent = ID_DETAIL_EVENT(onGroupRawSent);
    events.onGroupRawSendFailed = ID_DETAIL_EVENT(onGroupRawSendFailed);
    events.onGroupRawReceived = [](const char* id, const uint8_t*, size_t size, const char* detail) {
        payloadEvent("onGroupRawReceived", id, nullptr, size, detail);
    };
    events.onGroupTimelineEventStarted = ID_DOCUMENT_EVENT(onGroupTimelineEventStarted);
    events.onGroupTimelineEventUpdated = ID_DOCUMENT_EVENT(onGroupTimelineEventUpdated);
    events.onGroupTimelineEventEnded = ID_DOCUMENT_EVENT(onGroupTimelineEventEnded);
    events.onGroupTimelineReport = ID_DOCUMENT_EVENT(onGroupTimelineReport);
    events.onGroupTimelineReportFailed = ID_DETAIL_EVENT(onGroupTimelineReportFailed);
    events.onGroupTimelineGroomed = ID_DOCUMENT_EVENT(onGroupTimelineGroomed);
    events.onGroupHealthReport = ID_DOCUMENT_EVENT(onGroupHealthReport);
    events.onGroupHealthReportFailed = ID_DETAIL_EVENT(onGroupHealthReportFailed);
    events.onBridgeCreated = ID_DETAIL_EVENT(onBridgeCreated);
    events.onBridgeCreateFailed = ID_DETAIL_EVENT(onBridgeCreateFailed);
    events.onBridgeDeleted = ID_DETAIL_EVENT(onBridgeDeleted);
    events.onGroupStatsReport = ID_DOCUMENT_EVENT(onGroupStatsReport);
    events.onGroupStatsReportFailed = ID_DETAIL_EVENT(onGroupStatsReportFailed);
    events.onGroupRxVolumeChanged = [](const char* id, int16_t left, int16_t right, const char* detail) {
        printEvent({{"event", "onGroupRxVolumeChanged"},
                    {"id", id},
                    {"left", left},
                    {"right", right},
                    {"detail", embed(detail)}});
    };
    events.onGroupRxDtmf = ID_DOCUMENT_EVENT(onGroupRxDtmf);
    events.onGroupReconfigured = ID_DETAIL_EVENT(onGroupReconfigured);
    events.onGroupReconfigurationFailed = ID_DETAIL_EVENT(onGroupReconfigurationFailed);
    return events;
}

void logHook(int32_t, const char*, const char* line)
{
    std::lock_guard<std::mutex> guard(g_outputLock);
    std::fprintf(stderr, "%s\n", line);
}

bool readFile(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return true;
}

void usage()
{
    std::fprintf(stderr,
                 "usage: vocade-host [--library PATH] [--policy FILE] [--identity FILE] [--cert FILE --key FILE]\n"
                 "                   [--group FILE] [--tx-wav FILE] [--record-wav FILE]\n"
                 "  --policy    engine policy JSON (default: loopback interface, certificate from --cert/--key)\n"
                 "  --identity  user identity JSON (default: a random node id)\n"
                 "  --group     group JSON to create and join once the engine has started; Ctrl-C deletes it\n"
                 "  --tx-wav    16-bit PCM WAVE (or raw) file the group transmits once connected; exits when it ends\n"
                 "  --record-wav  WAVE file of what the group plays, written at exit (16000 Hz stereo)\n");
}

template <typename F> F symbol(void* library, const char* name)
{
    return reinterpret_cast<F>(dlsym(library, name));
}

} // namespace

int main(int argc, char** argv)
{
    std::string libraryPath = VOCADE_LIBRARY_PATH;
    std::string policyFile;
    std::string identityFile;
    std::string certFile;
    std::string keyFile;
    std::string groupFile;
    std::string recordWav;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--library" && hasValue)
            libraryPath = argv[++i];
        else if (arg == "--policy" && hasValue)
            policyFile = argv[++i];
        else if (arg == "--identity" && hasValue)
            identityFile = argv[++i];
        else if (arg == "--cert" && hasValue)
            certFile = argv[++i];
        else if (arg == "--key" && hasValue)
            keyFile = argv[++i];
        else if (arg == "--group" && hasValue)
            groupFile = argv[++i];
        else if (arg == "--tx-wav" && hasValue)
            g_txWav = argv[++i];
        else if (arg == "--record-wav" && hasValue)
            recordWav = argv[++i];
        else
        {
            usage();
            return 2;
        }
    }

    std::string policy;
    if (!policyFile.empty())
    {
        if (!readFile(policyFile, policy))
        {
            std::fprintf(stderr, "vocade-host: cannot read policy file '%s'\n", policyFile.c_str());
            return 1;
        }
    }
    else
    {
        nlohmann::json defaults = {{"networking", {{"defaultNic", "lo"}}}, {"database", {{"type", 1}}}};
        if (!certFile.empty())
        {
            defaults["security"] = {
                {"certificate", {{"certificate", "@file://" + certFile}, {"key", "@file://" + keyFile}}}};
        }
        policy = defaults.dump();
    }
    std::string identity = "{}";
    if (!identityFile.empty() && !readFile(identityFile, identity))
    {
        std::fprintf(stderr, "vocade-host: cannot read identity file '%s'\n", identityFile.c_str());
        return 1;
    }

    if (!groupFile.empty() && !readFile(groupFile, g_groupDocument))
    {
        std::fprintf(stderr, "vocade-host: cannot read group file '%s'\n", groupFile.c_str());
        return 1;
    }

    void* library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
    {
        std::fprintf(stderr, "vocade-host: cannot load '%s': %s\n", libraryPath.c_str(), dlerror());
        return 1;
    }
    auto setHook = symbol<int (*)(VocadeLoggingHook_t)>(library, "vocadeSetLoggingOutputOverride");
    auto registerEvents = symbol<int (*)(const VocadeEvents_t*)>(library, "vocadeRegisterEventCallbacks");
    auto initialize = symbol<int (*)(const char*, const char*, const char*)>(library, "vocadeInitialize");
    auto start = symbol<int (*)()>(library, "vocadeStart");
    auto stop = symbol<int (*)()>(library, "vocadeStop");
    auto shutdown = symbol<int (*)()>(library, "vocadeShutdown");
    g_createGroup = symbol<int (*)(const char*)>(library, "vocadeCreateGroup");
    g_joinGroup = symbol<int (*)(const char*)>(library, "vocadeJoinGroup");
    g_beginGroupTxAdvanced = symbol<int (*)(const char*, const char*)>(library, "vocadeBeginGroupTxAdvanced");
    auto registerDevice = symbol<HostRecorder::RegisterFn>(library, "vocadeAudioDeviceRegister");
    auto readDevice = symbol<HostRecorder::ReadFn>(library, "vocadeAudioDeviceReadBuffer");
    if (!setHook || !registerEvents || !initialize || !start || !stop || !shutdown || !g_createGroup || !g_joinGroup ||
        !g_beginGroupTxAdvanced || !registerDevice || !readDevice)
    {
        std::fprintf(stderr, "vocade-host: '%s' lacks the vocade functions\n", libraryPath.c_str());
        dlclose(library);
        return 1;
    }

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    setHook(&logHook);
    const VocadeEvents_t events = makeEventTable();
    registerEvents(&events);
    int result = initialize(policy.c_str(), identity.c_str(), "");
    if (result != VOCADE_RESULT_OK)
    {
        std::fprintf(stderr, "vocade-host: vocadeInitialize failed with %d\n", result);
        shutdown();
        dlclose(library);
        return 1;
    }
    std::unique_ptr<HostRecorder> recorder;
    if (!g_txWav.empty() || !recordWav.empty())
    {
        // Sending or recording audio needs the group's audio on; a recording also needs our speaker as
        // the group's output, in the engine's internal format.
        nlohmann::json group = nlohmann::json::parse(g_groupDocument, nullptr, false);
        if (!group.is_object())
        {
            std::fprintf(stderr, "vocade-host: --tx-wav and --record-wav need a --group document\n");
            shutdown();
            dlclose(library);
            return 1;
        }
        group["audio"]["enabled"] = true;
        if (!recordWav.empty())
        {
            const nlohmann::json parsedPolicy = nlohmann::json::parse(policy, nullptr, false);
            const nlohmann::json audio = parsedPolicy.is_object()
                                             ? parsedPolicy.value("audio", nlohmann::json::object())
                                             : nlohmann::json::object();
            recorder = std::make_unique<HostRecorder>(registerDevice, readDevice, audio.value("internalRate", 16000),
                                                      audio.value("internalChannels", 2));
            const int deviceId = recorder->registerSpeaker();
            if (deviceId < 1)
            {
                std::fprintf(stderr, "vocade-host: cannot register the recording speaker (%d)\n", deviceId);
                shutdown();
                dlclose(library);
                return 1;
            }
            group["audio"]["outputId"] = deviceId;
        }
        g_groupDocument = group.dump();
    }
    result = start();
    if (result != VOCADE_RESULT_OK)
    {
        std::fprintf(stderr, "vocade-host: vocadeStart failed with %d\n", result);
    }
    else if (recorder)
    {
        recorder->start();
    }
    while (result == VOCADE_RESULT_OK && !g_stopRequested)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (recorder)
    {
        // Reads go through the library: finished before it stops.
        if (recorder->finish(recordWav))
        {
            printEvent({{"recording", recordWav}});
        }
        else
        {
            std::fprintf(stderr, "vocade-host: cannot write the recording '%s'\n", recordWav.c_str());
            result = VOCADE_RESULT_GENERAL_FAILURE;
        }
    }
    stop();
    shutdown();
    dlclose(library);
    return result == VOCADE_RESULT_OK ? 0 : 1;
}
