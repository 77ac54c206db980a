/*
 * Turns the library's callbacks into recorded events and gives the test fixture its set-up,
 * shutdown and waiting. Each callback copies its arguments into a HostEvent tagged with a slot
 * number and hands it to the process-wide HostRecorder, which tests read afterwards. SetUp empties
 * that recorder before it registers the table, so a test starts with no events of an earlier one.
 * The two JSON builders give group and policy documents that keep the engine on the loopback
 * interface.
 */
#include "ApiTestSupport.h"
#include "api/ApiState.h"
#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"
#include "support/LoopbackPorts.h"
#include "support/TestCertificates.h"

#include <nlohmann/json.hpp>

#include <cstring>

namespace {

// The callback signatures have no room for a context pointer, so the slot number is a template
// argument: each instantiation is a plain function of its own that knows its number. The text must
// not be null, since a std::string is built from it.
template <int Slot> void textSlot(const char* text)
{
    HostRecorder::instance().add({Slot, text, "", ""});
}

template <int Slot> void idDetailSlot(const char* id, const char* detail)
{
    HostRecorder::instance().add({Slot, id, "", detail});
}

template <int Slot> void idDocumentSlot(const char* id, const char* document, const char* detail)
{
    HostRecorder::instance().add({Slot, id, document, detail});
}

// The bytes are copied while the callback runs, so the event stays valid whatever becomes of the
// buffer after the return.
template <int Slot>
void payloadSlot(const char* id, const char* document, const uint8_t* bytes, size_t size, const char* detail)
{
    HostEvent e{Slot, id, document, detail};
    e.bytes.assign(bytes, bytes + size);
    HostRecorder::instance().add(std::move(e));
}

// Not a template: only one table entry has this signature, so its slot number, 46, is fixed here.
void rawSlot(const char* id, const uint8_t* bytes, size_t size, const char* detail)
{
    HostEvent e{46, id, "", detail};
    e.bytes.assign(bytes, bytes + size);
    HostRecorder::instance().add(std::move(e));
}

// The count travels in the event's number a; b stays 0.
void countSlot(const char* id, size_t count, const char* detail)
{
    HostEvent e{16, id, "", detail};
    e.a = static_cast<long long>(count);
    HostRecorder::instance().add(std::move(e));
}

void roundtripSlot(const char* host, uint32_t ms, uint32_t rating, const char* detail)
{
    HostEvent e{6, host, "", detail};
    e.a = ms;
    e.b = rating;
    HostRecorder::instance().add(std::move(e));
}

// Widening to long long keeps the sign, so a volume of -1 is recorded as -1.
void volumeSlot(const char* id, int16_t left, int16_t right, const char* detail)
{
    HostEvent e{60, id, "", detail};
    e.a = left;
    e.b = right;
    HostRecorder::instance().add(std::move(e));
}

} // namespace

VocadeEvents_t recordingEventTable()
{
    VocadeEvents_t t;
    // Entries not assigned below stay null. The numbers 35 to 37 are given to no recorder, so no
    // event ever carries them.
    std::memset(&t, 0, sizeof(t));
    t.onEngineStarted = textSlot<0>;
    t.onEngineStopped = textSlot<1>;
    t.onJwLeafPausingConnectionAttempt = idDetailSlot<2>;
    t.onJwLeafConnecting = idDetailSlot<3>;
    t.onJwLeafConnected = idDetailSlot<4>;
    t.onJwLeafDisconnected = idDetailSlot<5>;
    t.onJwLeafRoundtripReport = roundtripSlot;
    t.onGroupCreated = idDetailSlot<7>;
    t.onGroupCreateFailed = idDetailSlot<8>;
    t.onGroupDeleted = idDetailSlot<9>;
    t.onGroupConnected = idDetailSlot<10>;
    t.onGroupConnectFailed = idDetailSlot<11>;
    t.onGroupDisconnected = idDetailSlot<12>;
    t.onGroupJoined = idDetailSlot<13>;
    t.onGroupJoinFailed = idDetailSlot<14>;
    t.onGroupLeft = idDetailSlot<15>;
    t.onGroupMembershipCountChanged = countSlot;
    t.onGroupNodeDiscovered = idDocumentSlot<17>;
    t.onGroupNodeRediscovered = idDocumentSlot<18>;
    t.onGroupNodeUndiscovered = idDocumentSlot<19>;
    t.onGroupRxStarted = idDetailSlot<20>;
    t.onGroupRxEnded = idDetailSlot<21>;
    t.onGroupRxSpeakersChanged = idDocumentSlot<22>;
    t.onGroupRxMuted = idDetailSlot<23>;
    t.onGroupRxUnmuted = idDetailSlot<24>;
    t.onGroupTxStarted = idDetailSlot<25>;
    t.onGroupTxEnded = idDetailSlot<26>;
    t.onGroupTxFailed = idDetailSlot<27>;
    t.onGroupTxUsurpedByPriority = idDetailSlot<28>;
    t.onGroupMaxTxTimeExceeded = idDetailSlot<29>;
    t.onGroupTxMuted = idDetailSlot<30>;
    t.onGroupTxUnmuted = idDetailSlot<31>;
    t.onGroupAssetDiscovered = idDocumentSlot<32>;
    t.onGroupAssetRediscovered = idDocumentSlot<33>;
    t.onGroupAssetUndiscovered = idDocumentSlot<34>;
    t.onGroupBlobSent = idDetailSlot<38>;
    t.onGroupBlobSendFailed = idDetailSlot<39>;
    t.onGroupBlobReceived = payloadSlot<40>;
    t.onGroupRtpSent = idDetailSlot<41>;
    t.onGroupRtpSendFailed = idDetailSlot<42>;
    t.onGroupRtpReceived = payloadSlot<43>;
    t.onGroupRawSent = idDetailSlot<44>;
    t.onGroupRawSendFailed = idDetailSlot<45>;
    t.onGroupRawReceived = rawSlot;
    t.onGroupTimelineEventStarted = idDocumentSlot<47>;
    t.onGroupTimelineEventUpdated = idDocumentSlot<48>;
    t.onGroupTimelineEventEnded = idDocumentSlot<49>;
    t.onGroupTimelineReport = idDocumentSlot<50>;
    t.onGroupTimelineReportFailed = idDetailSlot<51>;
    t.onGroupTimelineGroomed = idDocumentSlot<52>;
    t.onGroupHealthReport = idDocumentSlot<53>;
    t.onGroupHealthReportFailed = idDetailSlot<54>;
    t.onBridgeCreated = idDetailSlot<55>;
    t.onBridgeCreateFailed = idDetailSlot<56>;
    t.onBridgeDeleted = idDetailSlot<57>;
    t.onGroupStatsReport = idDocumentSlot<58>;
    t.onGroupStatsReportFailed = idDetailSlot<59>;
    t.onGroupRxVolumeChanged = volumeSlot;
    t.onGroupRxDtmf = idDocumentSlot<61>;
    t.onEngineAudioDevicesRefreshed = textSlot<62>;
    t.onGroupReconfigured = idDetailSlot<63>;
    t.onGroupReconfigurationFailed = idDetailSlot<64>;
    return t;
}

std::string loopbackGroup(const std::string& id)
{
    const std::string port = std::to_string(reserveLoopbackPort());
    return R"({"type":3,"id":")" + id + R"(","interfaceName":"lo",)" + R"("rx":{"address":"127.0.0.1","port":)" + port +
           R"(},"tx":{"address":"127.0.0.1","port":)" + port + "}}";
}

std::string loopbackPolicy()
{
    nlohmann::json policy =
        nlohmann::json::parse(R"({"networking":{"defaultNic":"lo"},"database":{"type":0},"internals":{"watchdog":)" +
                              std::string(kPatientWatchdog) + "}}");
    // Set through the JSON object rather than pasted into the text, because PEM holds line breaks
    // that dump() has to escape.
    policy["security"]["certificate"] = {{"certificate", TestCertificates::pki().leaf.certificatePem},
                                         {"key", TestCertificates::pki().leaf.keyPem}};
    return policy.dump();
}

void RecordingHost::SetUp()
{
    HostRecorder::instance().clear();
    const VocadeEvents_t table = recordingEventTable();
    ASSERT_EQ(vocadeRegisterEventCallbacks(&table), VOCADE_RESULT_OK);
    vocadeEnableNotifications(1);
}

void RecordingHost::TearDown()
{
    vocadeShutdown();
}

void RecordingHost::settle()
{
    // An empty task that is waited for returns once the tasks queued before it have run. The order
    // matters: API calls can queue engine work, and that can queue notifications, so draining the
    // notification queue earlier could miss events.
    g_apiCallTaskExecutor.load()->submitAndWait("settle", [] {});
    // Without an engine there is no such queue to drain. The other two executors are used
    // unchecked, so they must exist when a test calls this.
    if (Engine* engine = g_pEngine.load())
    {
        engine->getTaskExecutor()->submitAndWait("settle", [] {});
    }
    g_notificationTaskExecutor.load()->submitAndWait("settle", [] {});
}
