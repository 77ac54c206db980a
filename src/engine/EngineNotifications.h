#pragma once

#include <cstddef>
#include <cstdint>

// The engine's notification interfaces. Texts are borrowed for the call (copy to keep); the last text
// of every operation is its detail, where null and "" mean the same. Payloads are pointer and length,
// borrowed likewise, and may be empty. No operation blocks its caller for long: callers are queues.

class IEngineNotifications
{
public:
    virtual ~IEngineNotifications() = default;
    virtual void onEngineStarted(const char* detail) = 0;
    virtual void onEngineStopped(const char* detail) = 0;
    // The audio device list as a ListOfAudioDeviceDescriptor document.
    virtual void onEngineAudioDevicesRefreshed(const char* deviceListJson) = 0;
};

// Used both ways: runtime groups report to the engine through it, and the engine reports the same
// operation to its group subscriber once the event is on "engineMainQ". The first text is the group id.
class IGroupNotifications
{
public:
    virtual ~IGroupNotifications() = default;
    virtual void onGroupCreated(const char* id, const char* detail) = 0;
    virtual void onGroupCreateFailed(const char* id, const char* detail) = 0;
    virtual void onGroupDeleted(const char* id, const char* detail) = 0;
    virtual void onGroupConnected(const char* id, const char* detail) = 0;
    virtual void onGroupConnectFailed(const char* id, const char* detail) = 0;
    virtual void onGroupDisconnected(const char* id, const char* detail) = 0;
    virtual void onGroupJoined(const char* id, const char* detail) = 0;
    virtual void onGroupJoinFailed(const char* id, const char* detail) = 0;
    virtual void onGroupLeft(const char* id, const char* detail) = 0;
    virtual void onGroupTxStarted(const char* id, const char* detail) = 0;
    virtual void onGroupTxEnded(const char* id, const char* detail) = 0;
    virtual void onGroupTxFailed(const char* id, const char* detail) = 0;
    virtual void onGroupTxUsurpedByPriority(const char* id, const char* detail) = 0;
    virtual void onGroupMaxTxTimeExceeded(const char* id, const char* detail) = 0;
    virtual void onGroupRxStarted(const char* id, const char* detail) = 0;
    virtual void onGroupRxEnded(const char* id, const char* detail) = 0;
    virtual void onGroupRxSpeakersChanged(const char* id, const char* talkersJson, const char* detail) = 0;
    virtual void onGroupRxMuted(const char* id, const char* detail) = 0;
    virtual void onGroupRxUnmuted(const char* id, const char* detail) = 0;
    virtual void onGroupTxMuted(const char* id, const char* detail) = 0;
    virtual void onGroupTxUnmuted(const char* id, const char* detail) = 0;
    virtual void onGroupMembershipCountChanged(const char* id, size_t count, const char* detail) = 0;
    virtual void onGroupNodeDiscovered(const char* id, const char* nodeJson, const char* detail) = 0;
    virtual void onGroupNodeRediscovered(const char* id, const char* nodeJson, const char* detail) = 0;
    virtual void onGroupNodeUndiscovered(const char* id, const char* nodeJson, const char* detail) = 0;
    virtual void onGroupAssetDiscovered(const char* id, const char* assetJson, const char* detail) = 0;
    virtual void onGroupAssetRediscovered(const char* id, const char* assetJson, const char* detail) = 0;
    virtual void onGroupAssetUndiscovered(const char* id, const char* assetJson, const char* detail) = 0;
    virtual void onGroupBlobSent(const char* id, const char* detail) = 0;
    virtual void onGroupBlobSendFailed(const char* id, const char* detail) = 0;
    virtual void onGroupBlobReceived(const char* id, const char* blobInfoJson, const uint8_t* payload, size_t size,
                                     const char* detail) = 0;
    virtual void onGroupRtpSent(const char* id, const char* detail) = 0;
    virtual void onGroupRtpSendFailed(const char* id, const char* detail) = 0;
    virtual void onGroupRtpReceived(const char* id, const char* rtpHeaderJson, const uint8_t* payload, size_t size,
                                    const char* detail) = 0;
    virtual void onGroupRawSent(const char* id, const char* detail) = 0;
    virtual void onGroupRawSendFailed(const char* id, const char* detail) = 0;
    virtual void onGroupRawReceived(const char* id, const uint8_t* payload, size_t size, const char* detail) = 0;
    virtual void onGroupTimelineEventStarted(const char* id, const char* eventJson, const char* detail) = 0;
    virtual void onGroupTimelineEventUpdated(const char* id, const char* eventJson, const char* detail) = 0;
    virtual void onGroupTimelineEventEnded(const char* id, const char* eventJson, const char* detail) = 0;
    virtual void onGroupTimelineReport(const char* id, const char* reportJson, const char* detail) = 0;
    virtual void onGroupTimelineReportFailed(const char* id, const char* detail) = 0;
    virtual void onGroupTimelineGroomed(const char* id, const char* groomingJson, const char* detail) = 0;
    virtual void onGroupHealthReport(const char* id, const char* reportJson, const char* detail) = 0;
    virtual void onGroupHealthReportFailed(const char* id, const char* detail) = 0;
    virtual void onGroupStatsReport(const char* id, const char* statsJson, const char* detail) = 0;
    virtual void onGroupStatsReportFailed(const char* id, const char* detail) = 0;
    virtual void onGroupRxVolumeChanged(const char* id, int left, int right, const char* detail) = 0;
    virtual void onGroupRxDtmf(const char* id, const char* dtmfJson, const char* detail) = 0;
    virtual void onGroupReconfigured(const char* id, const char* detail) = 0;
    virtual void onGroupReconfigurationFailed(const char* id, const char* detail) = 0;
};

// Bridge events towards the host; the first text is the bridge id.
class IBridgeNotifications
{
public:
    virtual ~IBridgeNotifications() = default;
    virtual void onBridgeCreated(const char* id, const char* detail) = 0;
    virtual void onBridgeCreateFailed(const char* id, const char* detail) = 0;
    virtual void onBridgeDeleted(const char* id, const char* detail) = 0;
};

// Relay link events towards the host; the first text is the relay host, the detail the wrapped
// JunctionConnectionDetail of the link.
class IJunctionNotifications
{
public:
    virtual ~IJunctionNotifications() = default;
    virtual void onJwLeafConnecting(const char* host, const char* detail) = 0;
    virtual void onJwLeafPausingConnectionAttempt(const char* host, const char* detail) = 0;
    virtual void onJwLeafConnected(const char* host, const char* detail) = 0;
    virtual void onJwLeafDisconnected(const char* host, const char* detail) = 0;
    virtual void onJwLeafRoundtripReport(const char* host, uint32_t rtMs, uint32_t rating, const char* detail) = 0;
};

// File recording events; the first text is the recording's id, the detail "{}".
class IAudioRecordingNotifications
{
public:
    virtual ~IAudioRecordingNotifications() = default;
    virtual void onAudioRecordingStarted(const char* id, const char* detail) = 0;
    virtual void onAudioRecordingFailed(const char* id, const char* detail) = 0;
    virtual void onAudioRecordingEnded(const char* id, const char* detail) = 0;
};
