// vocade-host: a sample host application. It loads libVocadeEngine with dlopen, initialises and starts
// the engine, prints every event as one JSON line on stdout, tagged with the host's name and the time
// (log lines go to stderr through the log hook), and on Ctrl-C stops, shuts down and unloads. Every
// mistake ends it with status 1 (2 for a wrong command line) and one line on stderr naming the problem
// and the file, option, key or address it concerns; so do a group interface that does not exist and
// another program receiving on the group's unicast port, both checked before the group is created.
// With VOCADE_HOST_PARENT_PID set to its parent's process id it stops when that process ends.
#include "HostRecorder.h"
#include "JsonFile.h"
#include "WaveCompare.h"
#include "vocade/VocadeEngine.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fstream>
#include <ifaddrs.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// Set by the signal handler and by the engine's notification thread (a lock-free atomic is safe in both).
std::atomic<int> g_stopRequested{0};
std::mutex g_outputLock;

// --name: the tag of every JSON line (the demo names its hosts "sender" and "recorder").
std::string g_name = "host";
// The first failure's line is printed; the host then stops with status 1.
std::atomic<bool> g_failed{false};

// How often the group's receiving socket may fail to open before the host gives up, and how long the
// group may take to connect at all.
constexpr int kConnectAttempts = 3;
constexpr auto kConnectDeadline = std::chrono::seconds(15);
std::atomic<int> g_connectFailures{0};
std::atomic<bool> g_connected{false};
std::string g_groupFile;
std::string g_rxEndpoint; // "address:port" of the group's receiving side, for messages
// Set once the group understood something it received (a talker, a node, a payload): until then a health
// report that counts unreadable datagrams points at the group's password, which the host says once.
std::atomic<bool> g_understood{false};
std::atomic<bool> g_saidUnreadable{false};

void printLine(const char* format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof(text), format, args);
    std::lock_guard<std::mutex> guard(g_outputLock);
    std::fprintf(stderr, "vocade-host: %s\n", text);
    std::fflush(stderr);
}

void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

void fail(const char* format, ...)
{
    if (!g_failed.exchange(true))
    {
        va_list args;
        va_start(args, format);
        printLine(format, args);
        va_end(args);
    }
    g_stopRequested = 1;
}

// A line about something the host cannot mend and does not stop for.
void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    printLine(format, args);
    va_end(args);
}

// UTC with milliseconds, as in 2026-12-17T05:03:40.123Z.
std::string timestamp()
{
    timeval now{};
    ::gettimeofday(&now, nullptr);
    std::tm parts{};
    ::gmtime_r(&now.tv_sec, &parts);
    char text[40];
    const size_t length = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof(text) - length, ".%03dZ", static_cast<int>(now.tv_usec / 1000));
    return text;
}

// What a transmission status means, for the failure line.
const char* txStatusText(int status)
{
    switch (status)
    {
    case -1:
        return "not an audio group";
    case -2:
        return "the group is not joined";
    case -3:
        return "the group is not connected";
    case -4:
        return "already transmitting";
    case -5:
        return "invalid transmit parameters";
    case -6:
        return "a talker of higher priority";
    case -7:
        return "the group is still receiving (hang time)";
    case -8:
        return "no audio source";
    case -9:
        return "the group was not found";
    case -10:
        return "the audio file could not be played";
    default:
        return "unknown status";
    }
}

const char* resultText(int result)
{
    switch (result)
    {
    case VOCADE_RESULT_INVALID_PARAMETERS:
        return "invalid parameters";
    case VOCADE_RESULT_NOT_INITIALIZED:
        return "engine not initialized";
    case VOCADE_RESULT_ALREADY_INITIALIZED:
        return "engine already initialized";
    case VOCADE_RESULT_GENERAL_FAILURE:
        return "general failure";
    case VOCADE_RESULT_NOT_STARTED:
        return "engine not started";
    case VOCADE_RESULT_ALREADY_STARTED:
        return "engine already started";
    case VOCADE_RESULT_CRYPTO_MODULE_INITIALIZATION_FAILED:
        return "the crypto module failed to initialize";
    default:
        return "failure";
    }
}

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

void printEvent(const nlohmann::json& fields)
{
    nlohmann::ordered_json line = {{"host", g_name}, {"time", timestamp()}};
    for (auto it = fields.begin(); it != fields.end(); ++it)
    {
        line[it.key()] = it.value();
    }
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

std::string engineReason();
void releasePortLock();

// vocadeShutdown discards the events and log lines not yet delivered: the host waits for the engine's
// stopped event, and for a line of its own that follows the engine's last ones, before it shuts down.
std::mutex g_deliveryLock;
std::condition_variable g_delivered;
bool g_engineStopped = false;
bool g_logFlushed = false;
constexpr auto kDeliveryPatience = std::chrono::seconds(30);
constexpr const char* kFlushTag = "vocade-host-flush";

void markDelivered(bool& flag)
{
    std::lock_guard<std::mutex> guard(g_deliveryLock);
    flag = true;
    g_delivered.notify_all();
}

bool awaitDelivered(const bool& flag)
{
    std::unique_lock<std::mutex> guard(g_deliveryLock);
    return g_delivered.wait_for(guard, kDeliveryPatience, [&flag] { return flag; });
}

// Datagrams that arrive but neither decrypt nor read as RTP are counted in the group's health report,
// which the engine sends at the first of them.
void reportUnreadableTraffic(const char* document)
{
    const nlohmann::json parsed = nlohmann::json::parse(document != nullptr ? document : "", nullptr, false);
    if (!parsed.is_object())
    {
        return;
    }
    const nlohmann::json report = parsed.contains("groupHealthReport") ? parsed["groupHealthReport"] : parsed;
    const auto count = [&report](const char* key) -> uint64_t {
        const auto found = report.find(key);
        return found != report.end() && found->is_number_unsigned() ? found->get<uint64_t>() : 0;
    };
    const uint64_t undecrypted = count("decryptionErrors");
    const uint64_t notRtp = count("notRtpErrors");
    if (undecrypted + notRtp == 0 || g_understood.load() || g_saidUnreadable.exchange(true))
    {
        return;
    }
    say("the group in '%s' receives datagrams it cannot read (health report: %llu that do not decrypt, %llu "
        "that are not RTP): most likely its \"cryptoPassword\" differs from the sender's, or only one side has one",
        g_groupFile.c_str(), static_cast<unsigned long long>(undecrypted), static_cast<unsigned long long>(notRtp));
}

VocadeEvents_t makeEventTable()
{
    VocadeEvents_t events;
    std::memset(&events, 0, sizeof(events));
    events.onEngineStarted = [](const char* text) {
        textEvent("onEngineStarted", text);
        auto create = g_createGroup.load();
        if (create != nullptr && !g_groupDocument.empty())
        {
            const int result = create(g_groupDocument.c_str());
            if (result != VOCADE_RESULT_OK)
            {
                fail("the engine refused the group in '%s': %s (%d)", g_groupFile.c_str(), resultText(result), result);
            }
        }
    };
    events.onEngineStopped = [](const char* text) {
        textEvent("onEngineStopped", text);
        markDelivered(g_engineStopped);
    };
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
            const int result = join(id);
            if (result != VOCADE_RESULT_OK)
            {
                fail("cannot join the group in '%s': %s (%d)", g_groupFile.c_str(), resultText(result), result);
            }
        }
    };
    events.onGroupCreateFailed = [](const char* id, const char* detail) {
        idDetailEvent("onGroupCreateFailed", id, detail);
        fail("the engine refused the group in '%s'%s", g_groupFile.c_str(), engineReason().c_str());
    };
    events.onGroupDeleted = ID_DETAIL_EVENT(onGroupDeleted);
    events.onGroupConnected = [](const char* id, const char* detail) {
        idDetailEvent("onGroupConnected", id, detail);
        g_connected = true;
        // The group's socket is bound: another host probing its port now finds it.
        releasePortLock();
        auto begin = g_beginGroupTxAdvanced.load();
        if (begin != nullptr && !g_txWav.empty() && !g_txBegun.exchange(true))
        {
            const nlohmann::json params = {{"audioUri", {{"uri", g_txWav}, {"repeatCount", 0}}}};
            const int result = begin(id, params.dump().c_str());
            if (result != VOCADE_RESULT_OK)
            {
                fail("cannot transmit '%s': %s (%d)", g_txWav.c_str(), resultText(result), result);
            }
        }
    };
    events.onGroupConnectFailed = [](const char* id, const char* detail) {
        idDetailEvent("onGroupConnectFailed", id, detail);
        if (++g_connectFailures >= kConnectAttempts)
        {
            fail("cannot open %s, the receiving address of the group in '%s', after %d attempts (is the port in "
                 "use by another program, or the address not on this machine?)",
                 g_rxEndpoint.c_str(), g_groupFile.c_str(), kConnectAttempts);
        }
    };
    events.onGroupDisconnected = ID_DETAIL_EVENT(onGroupDisconnected);
    events.onGroupJoined = ID_DETAIL_EVENT(onGroupJoined);
    events.onGroupJoinFailed = [](const char* id, const char* detail) {
        idDetailEvent("onGroupJoinFailed", id, detail);
        fail("cannot join the group in '%s'%s", g_groupFile.c_str(), engineReason().c_str());
    };
    events.onGroupLeft = ID_DETAIL_EVENT(onGroupLeft);
    events.onGroupMembershipCountChanged = [](const char* id, size_t count, const char* detail) {
        printEvent(
            {{"event", "onGroupMembershipCountChanged"}, {"id", id}, {"count", count}, {"detail", embed(detail)}});
    };
    events.onGroupNodeDiscovered = [](const char* id, const char* document, const char* detail) {
        g_understood = true;
        idDocumentEvent("onGroupNodeDiscovered", id, document, detail);
    };
    events.onGroupNodeRediscovered = ID_DOCUMENT_EVENT(onGroupNodeRediscovered);
    events.onGroupNodeUndiscovered = ID_DOCUMENT_EVENT(onGroupNodeUndiscovered);
    events.onGroupRxStarted = [](const char* id, const char* detail) {
        g_understood = true;
        idDetailEvent("onGroupRxStarted", id, detail);
    };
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
            const nlohmann::json parsed = nlohmann::json::parse(detail != nullptr ? detail : "", nullptr, false);
            const int status = parsed.is_object() ? parsed.value("status", 0) : 0;
            fail("cannot transmit '%s': %s (status %d)", g_txWav.c_str(), txStatusText(status), status);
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
        g_understood = true;
        payloadEvent("onGroupBlobReceived", id, document, size, detail);
    };
    events.onGroupRtpSent = ID_DETAIL_EVENT(onGroupRtpSent);
    events.onGroupRtpSendFailed = ID_DETAIL_EVENT(onGroupRtpSendFailed);
    events.onGroupRtpReceived = [](const char* id, const char* document, const uint8_t*, size_t size,
                                   const char* detail) {
        g_understood = true;
        payloadEvent("onGroupRtpReceived", id, document, size, detail);
    };
    events.onGroupRawSent = ID_DETAIL_EVENT(onGroupRawSent);
    events.onGroupRawSendFailed = ID_DETAIL_EVENT(onGroupRawSendFailed);
    events.onGroupRawReceived = [](const char* id, const uint8_t*, size_t size, const char* detail) {
        g_understood = true;
        payloadEvent("onGroupRawReceived", id, nullptr, size, detail);
    };
    events.onGroupTimelineEventStarted = ID_DOCUMENT_EVENT(onGroupTimelineEventStarted);
    events.onGroupTimelineEventUpdated = ID_DOCUMENT_EVENT(onGroupTimelineEventUpdated);
    events.onGroupTimelineEventEnded = ID_DOCUMENT_EVENT(onGroupTimelineEventEnded);
    events.onGroupTimelineReport = ID_DOCUMENT_EVENT(onGroupTimelineReport);
    events.onGroupTimelineReportFailed = ID_DETAIL_EVENT(onGroupTimelineReportFailed);
    events.onGroupTimelineGroomed = ID_DOCUMENT_EVENT(onGroupTimelineGroomed);
    events.onGroupHealthReport = [](const char* id, const char* document, const char* detail) {
        idDocumentEvent("onGroupHealthReport", id, document, detail);
        reportUnreadableTraffic(document);
    };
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

// The engine's last error line (without its time and thread prefix): what a failure line quotes.
std::string g_lastError;

// The engine's reason for a failure, as ": <reason>", or a pointer to the log when it gave none.
std::string engineReason()
{
    std::lock_guard<std::mutex> guard(g_outputLock);
    return g_lastError.empty() ? std::string(" (the log lines above say why)") : ": " + g_lastError;
}

void logHook(int32_t level, const char* tag, const char* line)
{
    if (tag != nullptr && std::strcmp(tag, kFlushTag) == 0)
    {
        markDelivered(g_logFlushed);
        return;
    }
    if (level <= VOCADE_LOG_LEVEL_ERROR && tag != nullptr)
    {
        const std::string marker = std::string("/") + tag + ": ";
        const char* message = std::strstr(line, marker.c_str());
        std::lock_guard<std::mutex> guard(g_outputLock);
        g_lastError = message != nullptr ? message + marker.size() : line;
    }
    // The engine describes its certificates over several lines: the first says which one, enough here.
    const char* described = std::strstr(line, "certificate:\n");
    std::lock_guard<std::mutex> guard(g_outputLock);
    if (described != nullptr)
    {
        std::fprintf(stderr, "%.*s (details not shown)\n", static_cast<int>(described - line + 12), line);
        return;
    }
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

void usage(FILE* to)
{
    std::fprintf(to, "usage: vocade-host [--name NAME] [--library PATH] [--policy FILE] [--identity FILE]\n"
                     "                   [--cert FILE --key FILE] [--group FILE] [--tx-wav FILE]\n"
                     "                   [--record-wav FILE [--compare FILE]]\n"
                     "  --name        tag of every JSON line on stdout (default: host)\n"
                     "  --library     the engine library to load (default: the one built beside this host)\n"
                     "  --policy      engine policy JSON (default: loopback interface, certificate from --cert/--key)\n"
                     "  --identity    user identity JSON (default: a random node id)\n"
                     "  --cert, --key the engine's certificate and private key (PEM), used by the default policy\n"
                     "  --data-dir    where the engine keeps its files, for the default policy\n"
                     "  --group       group JSON to create and join once the engine has started; Ctrl-C deletes it\n"
                     "  --tx-wav      16-bit PCM WAVE file the group transmits once connected; exits when it ends\n"
                     "  --record-wav  WAVE file of what the group plays, written at exit (16000 Hz stereo) when\n"
                     "                anything was heard\n"
                     "  --compare     with --record-wav: a WAVE clip the recording should carry; at exit says how\n"
                     "                much of it was heard and fails when the recording does not carry it\n"
                     "Events are JSON lines on stdout, log lines go to stderr; Ctrl-C stops.\n");
}

template <typename F> F symbol(void* library, const char* name)
{
    return reinterpret_cast<F>(dlsym(library, name));
}

// Relative paths are taken from the directory the host was started in.
std::string absolute(const std::string& path)
{
    if (path.empty() || path.front() == '/')
    {
        return path;
    }
    char cwd[4096];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr)
    {
        return path;
    }
    return std::string(cwd) + "/" + path;
}

// A JSON document from a file; on failure the line names the file and the problem, and quotes none of it.
bool readJsonFile(const char* what, const std::string& path, nlohmann::json& document)
{
    std::string text;
    if (!readFile(path, text))
    {
        fail("cannot read the %s file '%s': %s", what, path.c_str(), std::strerror(errno));
        return false;
    }
    std::string error;
    if (!JsonFile::parse(text, document, error))
    {
        fail("the %s file '%s' %s", what, path.c_str(), error.c_str());
        return false;
    }
    if (!document.is_object())
    {
        fail("the %s file '%s' does not hold a JSON object", what, path.c_str());
        return false;
    }
    return true;
}

// AF_INET or AF_INET6 for an address as the engine reads it, AF_UNSPEC for anything else.
int ipFamily(const std::string& address)
{
    in6_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) == 1)
    {
        return AF_INET;
    }
    return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1 ? AF_INET6 : AF_UNSPEC;
}

// The keys a group needs before the engine sees it, each named when it is wrong.
bool checkGroup(const std::string& path, const nlohmann::json& group)
{
    if (!group.contains("id") || !group["id"].is_string() || group["id"].get<std::string>().empty())
    {
        fail("the group file '%s' needs \"id\", a non-empty string", path.c_str());
        return false;
    }
    if (!group.contains("type") || !group["type"].is_number_integer() || group["type"].get<int64_t>() < 1 ||
        group["type"].get<int64_t>() > 3)
    {
        fail("the group file '%s' needs \"type\": 1 (audio), 2 (presence) or 3 (raw)", path.c_str());
        return false;
    }
    if (group.contains("cryptoPassword"))
    {
        const nlohmann::json& password = group["cryptoPassword"];
        const std::string text = password.is_string() ? password.get<std::string>() : std::string("-");
        const bool hex = text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        if (!password.is_string() || !hex || text.size() % 2 != 0 || text.size() > 512)
        {
            fail("the group file '%s' has a \"cryptoPassword\" that is not hexadecimal (an even number of 0-9 "
                 "and a-f digits, at most 512; empty for no encryption)",
                 path.c_str());
            return false;
        }
    }
    // Without a receiving address the engine only says, seconds later, that an address family is wrong; a
    // group without a sending address discards every packet it "sends". Names are not looked up.
    if (!group.contains("rx"))
    {
        fail("the group file '%s' needs \"rx\", the address and port the group receives on", path.c_str());
        return false;
    }
    if (!g_txWav.empty() && !group.contains("tx"))
    {
        fail("the group file '%s' needs \"tx\", the address and port the group sends to, to transmit '%s'",
             path.c_str(), g_txWav.c_str());
        return false;
    }
    for (const char* side : {"rx", "tx"})
    {
        if (!group.contains(side))
        {
            continue;
        }
        const nlohmann::json& endpoint = group[side];
        const nlohmann::json port = endpoint.is_object() ? endpoint.value("port", nlohmann::json()) : nlohmann::json();
        if (!endpoint.is_object() || !port.is_number_integer() || port.get<int64_t>() < 1 ||
            port.get<int64_t>() > 65535)
        {
            fail("the group file '%s' needs \"%s\".\"port\", a number from 1 to 65535", path.c_str(), side);
            return false;
        }
        const auto address = endpoint.find("address");
        const bool used = std::strcmp(side, "rx") == 0 || !g_txWav.empty();
        if (used &&
            (address == endpoint.end() || !address->is_string() || ipFamily(address->get<std::string>()) == AF_UNSPEC))
        {
            fail("the group file '%s' needs \"%s\".\"address\", an IPv4 or IPv6 address such as 127.0.0.1 (host "
                 "names are not looked up)",
                 path.c_str(), side);
            return false;
        }
    }
    g_rxEndpoint = group["rx"]["address"].get<std::string>() + ":" + std::to_string(group["rx"]["port"].get<int64_t>());
    return true;
}

// The interface the group's sockets use, its own "interfaceName" or else the policy's "defaultNic", must
// exist: the engine would only say that it cannot open the group's address.
bool checkInterface(const std::string& groupPath, const nlohmann::json& group, const std::string& policyPath,
                    const nlohmann::json& policy)
{
    std::string name;
    std::string where;
    const auto own = group.find("interfaceName");
    if (own != group.end() && own->is_string() && !own->get<std::string>().empty())
    {
        name = own->get<std::string>();
        where = "'" + groupPath + "' (\"interfaceName\")";
    }
    else if (!policyPath.empty() && policy.contains("networking") && policy["networking"].is_object())
    {
        const auto nic = policy["networking"].find("defaultNic");
        name = nic != policy["networking"].end() && nic->is_string() ? nic->get<std::string>() : std::string();
        where = "the policy '" + policyPath + "' (\"networking\" \"defaultNic\")";
    }
    if (name.empty() || ::if_nametoindex(name.c_str()) != 0)
    {
        return true;
    }
    std::string present;
    if (struct if_nameindex* names = ::if_nameindex())
    {
        for (const struct if_nameindex* at = names; at->if_index != 0 && at->if_name != nullptr; ++at)
        {
            present += (present.empty() ? "" : ", ") + std::string(at->if_name);
        }
        ::if_freenameindex(names);
    }
    fail("the interface '%s' named in %s does not exist on this machine (it has %s)", name.c_str(), where.c_str(),
         present.empty() ? "none" : present.c_str());
    return false;
}

// The interface a group's sockets use: its own "interfaceName", else the policy's "defaultNic" ("lo" in the
// host's default policy), else the one the engine picks for a policy without it, the first IPv4 interface
// that is up, not loopback and multicast-capable. Empty when there is none.
std::string groupInterface(const nlohmann::json& group, const std::string& policyPath, const nlohmann::json& policy)
{
    const auto own = group.find("interfaceName");
    if (own != group.end() && own->is_string() && !own->get<std::string>().empty())
    {
        return own->get<std::string>();
    }
    if (policyPath.empty())
    {
        return "lo";
    }
    if (policy.contains("networking") && policy["networking"].is_object())
    {
        const auto nic = policy["networking"].find("defaultNic");
        if (nic != policy["networking"].end() && nic->is_string() && !nic->get<std::string>().empty())
        {
            return nic->get<std::string>();
        }
    }
    std::string viable;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0)
    {
        for (const ifaddrs* entry = list; entry != nullptr && viable.empty(); entry = entry->ifa_next)
        {
            const unsigned flags = entry->ifa_flags;
            if (entry->ifa_name != nullptr && entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
                (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0 && (flags & IFF_LOOPBACK) == 0 &&
                (flags & IFF_MULTICAST) != 0)
            {
                viable = entry->ifa_name;
            }
        }
        ::freeifaddrs(list);
    }
    return viable;
}

// The address a unicast group's receiving socket is bound to: not its "rx" address but, as the engine
// picks it, the first address of the interface in that address's family (IPv6 link-local ones skipped).
bool receivingSocketAddress(const std::string& interfaceName, int family, int port, sockaddr_storage& bound,
                            std::string& text)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
    {
        return false;
    }
    bool found = false;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next)
    {
        if (entry->ifa_name == nullptr || interfaceName != entry->ifa_name || entry->ifa_addr == nullptr ||
            entry->ifa_addr->sa_family != family)
        {
            continue;
        }
        if (family == AF_INET6 &&
            IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr))
        {
            continue;
        }
        bound = sockaddr_storage{};
        std::memcpy(&bound, entry->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        char shown[INET6_ADDRSTRLEN] = {};
        if (family == AF_INET)
        {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&bound);
            v4->sin_port = htons(static_cast<uint16_t>(port));
            ::inet_ntop(AF_INET, &v4->sin_addr, shown, sizeof(shown));
            text = std::string(shown) + ":" + std::to_string(port);
        }
        else
        {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&bound);
            v6->sin6_port = htons(static_cast<uint16_t>(port));
            v6->sin6_scope_id = 0;
            ::inet_ntop(AF_INET6, &v6->sin6_addr, shown, sizeof(shown));
            text = "[" + std::string(shown) + "]:" + std::to_string(port);
        }
        found = true;
    }
    ::freeifaddrs(list);
    return found;
}

// Held from before the port is probed until the group is connected (its socket bound) or the host ends,
// so that of two hosts started together the second probes only once the first one's socket is there. An
// abstract local socket: the name goes with the process, however it ends.
std::atomic<int> g_portLock{-1};
constexpr auto kPortLockPatience = std::chrono::seconds(60);

enum class PortLock
{
    taken,
    timedOut,
    interrupted,
    failed
};

PortLock takePortLock(const std::string& boundText)
{
    const int lock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (lock < 0)
    {
        return PortLock::failed;
    }
    const std::string name = "vocade-host/udp/" + boundText;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = std::min(name.size(), sizeof(address.sun_path) - 1);
    std::memcpy(address.sun_path + 1, name.data(), length);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    const auto until = std::chrono::steady_clock::now() + kPortLockPatience;
    while (::bind(lock, reinterpret_cast<const sockaddr*>(&address), size) != 0)
    {
        if (errno != EADDRINUSE || g_stopRequested)
        {
            ::close(lock);
            return g_stopRequested ? PortLock::interrupted : PortLock::failed;
        }
        if (std::chrono::steady_clock::now() > until)
        {
            ::close(lock);
            return PortLock::timedOut;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    g_portLock = lock;
    return PortLock::taken;
}

void releasePortLock()
{
    const int lock = g_portLock.exchange(-1);
    if (lock >= 0)
    {
        ::close(lock);
    }
}

// Another program receiving on the group's unicast port would quietly take a share of its datagrams, since
// the engine's receiving socket allows the port's reuse: a socket bound without reuse, where the engine
// binds, finds that program. Multicast and broadcast receivers share their port by design.
bool checkReceivePortIsFree(const std::string& path, const nlohmann::json& group, const std::string& policyPath,
                            const nlohmann::json& policy)
{
    const std::string address = group["rx"]["address"].get<std::string>();
    const int port = static_cast<int>(group["rx"]["port"].get<int64_t>());
    const int family = ipFamily(address);
    if (family == AF_INET)
    {
        in_addr parsed{};
        ::inet_pton(AF_INET, address.c_str(), &parsed);
        const uint32_t host = ntohl(parsed.s_addr);
        if (IN_MULTICAST(host) || host == INADDR_BROADCAST)
        {
            return true;
        }
    }
    else
    {
        in6_addr parsed{};
        ::inet_pton(AF_INET6, address.c_str(), &parsed);
        if (IN6_IS_ADDR_MULTICAST(&parsed))
        {
            return true;
        }
    }
    const std::string interfaceName = groupInterface(group, policyPath, policy);
    sockaddr_storage bound{};
    std::string boundText;
    if (interfaceName.empty() || !receivingSocketAddress(interfaceName, family, port, bound, boundText))
    {
        // The engine cannot open the group either, and says so.
        return true;
    }
    const PortLock lock = takePortLock(boundText);
    if (lock == PortLock::interrupted)
    {
        return false;
    }
    if (lock == PortLock::timedOut)
    {
        fail("cannot open %s, the receiving address of the group in '%s': another vocade-host has been opening %s "
             "for %lld s",
             g_rxEndpoint.c_str(), path.c_str(), boundText.c_str(), static_cast<long long>(kPortLockPatience.count()));
        return false;
    }
    const int probe = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
    {
        return true;
    }
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    const bool taken = ::bind(probe, reinterpret_cast<const sockaddr*>(&bound), length) != 0 && errno == EADDRINUSE;
    ::close(probe);
    if (taken)
    {
        const std::string where = g_rxEndpoint == boundText ? std::string()
                                                            : "; the group's socket binds " + boundText +
                                                                  ", the address of '" + interfaceName + "'";
        fail("cannot open %s, the receiving address of the group in '%s': another program already receives on port "
             "%d (the two would each get only some of the group's datagrams%s)",
             g_rxEndpoint.c_str(), path.c_str(), port, where.c_str());
    }
    return !taken;
}

// A file to be written at exit: its directory must exist and be writable now.
bool checkOutputPath(const char* what, const std::string& path)
{
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    {
        fail("cannot write the %s '%s': it is a directory", what, path.c_str());
        return false;
    }
    const std::string directory = path.substr(0, path.find_last_of('/'));
    const std::string shown = directory.empty() ? "/" : directory;
    if (::stat(shown.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    {
        fail("cannot write the %s '%s': the directory '%s' does not exist", what, path.c_str(), shown.c_str());
        return false;
    }
    if (::access(shown.c_str(), W_OK | X_OK) != 0)
    {
        fail("cannot write the %s '%s': the directory '%s' is not writable", what, path.c_str(), shown.c_str());
        return false;
    }
    return true;
}

// What the recording carries of the clip: one JSON line, and false when it does not carry it. Nothing
// written: nothing was heard.
bool reportComparison(const std::string& recording, bool written, const std::string& clipPath)
{
    WaveCompare::Pcm clip;
    WaveCompare::Pcm heard;
    std::string error;
    if (!WaveCompare::readWave(clipPath, clip, error))
    {
        fail("the clip to compare with, '%s', %s", clipPath.c_str(), error.c_str());
        return false;
    }
    if (!written || !WaveCompare::readWave(recording, heard, error))
    {
        heard.rate = clip.rate;
        heard.mono.clear();
    }
    const WaveCompare::Result result =
        WaveCompare::compare(clip.mono, WaveCompare::toRate(heard.mono, heard.rate, clip.rate), clip.rate);
    const bool carried =
        result.voicedWindows > 0 && result.heardWindows * 100 >= result.voicedWindows * 90 && result.correlation >= 0.5;
    printEvent({{"compared", clipPath},
                {"recording", written ? nlohmann::json(recording) : nlohmann::json()},
                {"clipSeconds", result.clipSeconds},
                {"heardSeconds", result.heardSeconds},
                {"correlation", result.correlation},
                {"voicedWindows", result.voicedWindows},
                {"heardWindows", result.heardWindows},
                {"carried", carried}});
    if (!carried)
    {
        const std::string what = written ? "the recording '" + recording + "'" : std::string("what was heard");
        fail("%s does not carry the clip '%s': heard %.2f s of %.2f s (%zu of %zu voiced 10 ms windows), "
             "correlation %.2f over what was heard",
             what.c_str(), clipPath.c_str(), result.heardSeconds, result.clipSeconds, result.heardWindows,
             result.voicedWindows, result.correlation);
    }
    return carried;
}

using LogFn = int (*)(int32_t, const char*, const char*);

// Waits until the log lines written so far have reached the hook (the library delivers them in order).
void flushLog(LogFn logMessage)
{
    {
        std::lock_guard<std::mutex> guard(g_deliveryLock);
        g_logFlushed = false;
    }
    if (logMessage(VOCADE_LOG_LEVEL_FATAL, kFlushTag, "") == VOCADE_RESULT_OK)
    {
        awaitDelivered(g_logFlushed);
    }
}

// Where the policy takes the engine's certificate and key from, for a refused initialisation: a file's
// path, never the PEM text itself.
std::string describeEngineIdentity(const nlohmann::json& policy, const char* givenBy)
{
    const nlohmann::json* pair = nullptr;
    if (policy.contains("security") && policy["security"].is_object() && policy["security"].contains("certificate") &&
        policy["security"]["certificate"].is_object())
    {
        pair = &policy["security"]["certificate"];
    }
    const auto describe = [pair](const char* key) -> std::string {
        const auto found = pair != nullptr ? pair->find(key) : nlohmann::json::const_iterator();
        if (pair == nullptr || found == pair->end() || !found->is_string() || found->get<std::string>().empty())
        {
            return "none";
        }
        const std::string value = found->get<std::string>();
        const std::string prefix = "@file://";
        return value.compare(0, prefix.size(), prefix) == 0 ? "'" + value.substr(prefix.size()) + "'"
                                                            : std::string("PEM text in the policy");
    };
    return "the engine's certificate: " + describe("certificate") + ", its key: " + describe("key") + " (" + givenBy +
           ")";
}

struct Options
{
    std::string libraryPath = VOCADE_LIBRARY_PATH;
    std::string policyFile;
    std::string identityFile;
    std::string certFile;
    std::string keyFile;
    std::string groupFile;
    std::string recordWav;
    std::string compareWav;
    std::string dataDirectory;
};

// 0 to go on, else the exit status (--help: 0 after the usage, a wrong command line: 2).
int parseOptions(int argc, char** argv, Options& options, bool& helped)
{
    helped = false;
    const std::pair<const char*, std::string*> valued[] = {{"--name", &g_name},
                                                           {"--library", &options.libraryPath},
                                                           {"--policy", &options.policyFile},
                                                           {"--identity", &options.identityFile},
                                                           {"--cert", &options.certFile},
                                                           {"--key", &options.keyFile},
                                                           {"--group", &options.groupFile},
                                                           {"--tx-wav", &g_txWav},
                                                           {"--record-wav", &options.recordWav},
                                                           {"--compare", &options.compareWav},
                                                           {"--data-dir", &options.dataDirectory}};
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            usage(stdout);
            helped = true;
            return 0;
        }
        bool known = false;
        for (const auto& option : valued)
        {
            if (arg == option.first)
            {
                known = true;
                if (i + 1 >= argc)
                {
                    std::fprintf(stderr, "vocade-host: the option '%s' needs a value (see vocade-host --help)\n",
                                 arg.c_str());
                    return 2;
                }
                *option.second = argv[++i];
            }
        }
        if (!known)
        {
            std::fprintf(stderr, "vocade-host: unknown option '%s' (see vocade-host --help)\n", arg.c_str());
            return 2;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // First of all: a host started in the background by a script inherits an ignored SIGINT, and the
    // script forwards Ctrl-C to it.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // A script that starts the host names itself here, so that the host stops when the script ends,
    // however it ends (killed outright, it could not pass a signal on): else the host would run on,
    // orphaned, holding its port.
    if (const char* parent = std::getenv("VOCADE_HOST_PARENT_PID"); parent != nullptr && *parent != '\0')
    {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (std::to_string(::getppid()) != parent)
        {
            std::fprintf(stderr, "vocade-host: the program that started it (process %s) has already ended\n", parent);
            return 1;
        }
    }
    Options options;
    bool helped = false;
    if (const int status = parseOptions(argc, argv, options, helped); status != 0 || helped)
    {
        return status;
    }
    for (std::string* path :
         {&options.libraryPath, &options.policyFile, &options.identityFile, &options.certFile, &options.keyFile,
          &options.groupFile, &g_txWav, &options.recordWav, &options.compareWav, &options.dataDirectory})
    {
        *path = absolute(*path);
    }
    const std::string& libraryPath = options.libraryPath;
    const std::string& recordWav = options.recordWav;
    g_groupFile = options.groupFile;

    // Everything the command line names is checked before the engine starts.
    if ((!g_txWav.empty() || !recordWav.empty()) && options.groupFile.empty())
    {
        std::fprintf(stderr, "vocade-host: --tx-wav and --record-wav need --group\n");
        return 2;
    }
    if (!options.compareWav.empty() && recordWav.empty())
    {
        std::fprintf(stderr, "vocade-host: --compare needs --record-wav\n");
        return 2;
    }
    if (!options.policyFile.empty() && (!options.certFile.empty() || !options.dataDirectory.empty()))
    {
        std::fprintf(stderr, "vocade-host: --cert, --key and --data-dir belong to the default policy: put them in "
                             "the --policy file instead\n");
        return 2;
    }
    if (options.certFile.empty() != options.keyFile.empty())
    {
        std::fprintf(stderr, "vocade-host: --cert and --key go together\n");
        return 2;
    }
    std::string policy;
    nlohmann::json parsedPolicy = nlohmann::json::object();
    if (!options.policyFile.empty())
    {
        if (!readJsonFile("policy", options.policyFile, parsedPolicy))
        {
            return 1;
        }
        policy = parsedPolicy.dump();
    }
    else
    {
        nlohmann::json defaults = {{"networking", {{"defaultNic", "lo"}}}, {"database", {{"type", 1}}}};
        if (!options.dataDirectory.empty())
        {
            defaults["dataDirectory"] = options.dataDirectory;
        }
        if (!options.certFile.empty())
        {
            for (const std::string* file : {&options.certFile, &options.keyFile})
            {
                std::string unused;
                if (!readFile(*file, unused))
                {
                    fail("cannot read the %s file '%s': %s", file == &options.certFile ? "certificate" : "key",
                         file->c_str(), std::strerror(errno));
                    return 1;
                }
            }
            defaults["security"] = {
                {"certificate",
                 {{"certificate", "@file://" + options.certFile}, {"key", "@file://" + options.keyFile}}}};
        }
        policy = defaults.dump();
        parsedPolicy = defaults;
    }
    std::string identity = "{}";
    if (!options.identityFile.empty())
    {
        nlohmann::json parsed;
        if (!readJsonFile("identity", options.identityFile, parsed))
        {
            return 1;
        }
        identity = parsed.dump();
    }
    nlohmann::json group;
    if (!options.groupFile.empty())
    {
        if (!readJsonFile("group", options.groupFile, group) || !checkGroup(options.groupFile, group) ||
            !checkInterface(options.groupFile, group, options.policyFile, parsedPolicy) ||
            !checkReceivePortIsFree(options.groupFile, group, options.policyFile, parsedPolicy))
        {
            return 1;
        }
    }
    if (!g_txWav.empty())
    {
        WaveCompare::Pcm format;
        std::string error;
        if (!WaveCompare::readWave(g_txWav, format, error, false))
        {
            fail("the transmit file '%s' %s", g_txWav.c_str(), error.c_str());
            return 1;
        }
    }
    if (!options.compareWav.empty())
    {
        WaveCompare::Pcm format;
        std::string error;
        if (!WaveCompare::readWave(options.compareWav, format, error, false))
        {
            fail("the clip to compare with, '%s', %s", options.compareWav.c_str(), error.c_str());
            return 1;
        }
    }
    if (!recordWav.empty() && !checkOutputPath("recording", recordWav))
    {
        return 1;
    }

    void* library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
    {
        fail("cannot load the library '%s': %s", libraryPath.c_str(), dlerror());
        return 1;
    }
    auto setHook = symbol<int (*)(VocadeLoggingHook_t)>(library, "vocadeSetLoggingOutputOverride");
    auto registerEvents = symbol<int (*)(const VocadeEvents_t*)>(library, "vocadeRegisterEventCallbacks");
    auto initialize = symbol<int (*)(const char*, const char*, const char*)>(library, "vocadeInitialize");
    auto start = symbol<int (*)()>(library, "vocadeStart");
    auto stop = symbol<int (*)()>(library, "vocadeStop");
    auto shutdown = symbol<int (*)()>(library, "vocadeShutdown");
    auto logMessage = symbol<LogFn>(library, "vocadeLogMsg");
    g_createGroup = symbol<int (*)(const char*)>(library, "vocadeCreateGroup");
    g_joinGroup = symbol<int (*)(const char*)>(library, "vocadeJoinGroup");
    g_beginGroupTxAdvanced = symbol<int (*)(const char*, const char*)>(library, "vocadeBeginGroupTxAdvanced");
    auto registerDevice = symbol<HostRecorder::RegisterFn>(library, "vocadeAudioDeviceRegister");
    auto readDevice = symbol<HostRecorder::ReadFn>(library, "vocadeAudioDeviceReadBuffer");
    if (!setHook || !registerEvents || !initialize || !start || !stop || !shutdown || !logMessage || !g_createGroup ||
        !g_joinGroup || !g_beginGroupTxAdvanced || !registerDevice || !readDevice)
    {
        fail("the library '%s' lacks the vocade functions", libraryPath.c_str());
        dlclose(library);
        return 1;
    }

    setHook(&logHook);
    const VocadeEvents_t events = makeEventTable();
    registerEvents(&events);
    int result = initialize(policy.c_str(), identity.c_str(), "");
    if (result != VOCADE_RESULT_OK)
    {
        // The engine's own lines say why; they are queued like any line, and shutdown would drop them.
        flushLog(logMessage);
        const std::string policyName =
            options.policyFile.empty() ? std::string("the default policy") : "the policy '" + options.policyFile + "'";
        // The reason of a refused policy is quoted here; that of one that does not parse would quote the text.
        std::string detail;
        if (result == VOCADE_RESULT_GENERAL_FAILURE)
        {
            detail =
                engineReason() + "; " +
                describeEngineIdentity(parsedPolicy, options.policyFile.empty()
                                                         ? "--cert and --key"
                                                         : "\"security\" \"certificate\" \"certificate\" and \"key\"");
        }
        fail("the engine refused to initialize with %s: %s (%d)%s", policyName.c_str(), resultText(result), result,
             detail.c_str());
        shutdown();
        dlclose(library);
        return 1;
    }
    std::unique_ptr<HostRecorder> recorder;
    if (!group.is_null())
    {
        if (!g_txWav.empty() || !recordWav.empty())
        {
            // Sending or recording audio needs the group's audio on.
            group["audio"]["enabled"] = true;
        }
        if (!recordWav.empty())
        {
            // A recording also needs our speaker as the group's output, in the engine's internal format.
            const nlohmann::json audio = parsedPolicy.value("audio", nlohmann::json::object());
            recorder = std::make_unique<HostRecorder>(registerDevice, readDevice, audio.value("internalRate", 16000),
                                                      audio.value("internalChannels", 2));
            const int deviceId = recorder->registerSpeaker();
            if (deviceId < 1)
            {
                fail("cannot register the recording speaker: %s (%d)", resultText(deviceId), deviceId);
                shutdown();
                dlclose(library);
                return 1;
            }
            group["audio"]["outputId"] = deviceId;
        }
        g_groupDocument = group.dump();
    }
    result = start();
    const bool started = result == VOCADE_RESULT_OK;
    if (!started)
    {
        fail("the engine did not start: %s (%d)", resultText(result), result);
    }
    else if (recorder)
    {
        recorder->start();
    }
    const auto startedAt = std::chrono::steady_clock::now();
    while (result == VOCADE_RESULT_OK && !g_stopRequested)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!g_groupDocument.empty() && !g_connected.load() &&
            std::chrono::steady_clock::now() - startedAt > kConnectDeadline)
        {
            fail("the group in '%s' did not connect within %lld s%s", g_groupFile.c_str(),
                 static_cast<long long>(kConnectDeadline.count()), engineReason().c_str());
        }
    }
    if (recorder)
    {
        // Reads go through the library: finished before it stops.
        const HostRecorder::Outcome outcome = recorder->finish(recordWav);
        if (outcome == HostRecorder::Outcome::failed)
        {
            fail("cannot write the recording '%s': %s", recordWav.c_str(), std::strerror(errno));
        }
        else
        {
            const bool written = outcome == HostRecorder::Outcome::written;
            if (written)
            {
                printEvent({{"recording", recordWav}});
            }
            else
            {
                say("heard nothing: the recording '%s' was not written (a file already there is kept)",
                    recordWav.c_str());
            }
            if (!options.compareWav.empty())
            {
                reportComparison(recordWav, written, options.compareWav);
            }
        }
    }
    // An engine that started reports its stop; what it reported until then is delivered before shutdown.
    if (stop() == VOCADE_RESULT_OK && started)
    {
        if (!awaitDelivered(g_engineStopped))
        {
            say("the engine did not report its stop within %lld s: its last events and log lines may be lost",
                static_cast<long long>(kDeliveryPatience.count()));
        }
        flushLog(logMessage);
    }
    shutdown();
    dlclose(library);
    return g_failed.load() ? 1 : 0;
}
