#pragma once

#include "engine/EngineNotifications.h"

// The host-side subscribers: each event is copied and queued on "apiNotificationQ", where its slot of
// the host's callback table is read and called. Stateless apart from their log tags; one process-wide
// instance each, made on first use.
class MyEngineNotifications : public IEngineNotifications
{
public:
    void onEngineStarted(const char* detail) override;
    void onEngineStopped(const char* detail) override;
    void onEngineAudioDevicesRefreshed(const char* deviceListJson) override;
};

class MyGroupNotifications : public IGroupNotifications
{
public:
    void onGroupCreated(const char* id, const char* detail) override;
    void onGroupCreateFailed(const char* id, const char* detail) override;
    void onGroupDeleted(const char* id, const char* detail) override;
    void onGroupConnected(const char* id, const char* detail) override;
    void onGroupConnectFailed(const char* id, const char* detail) override;
    void onGroupDisconnected(const char* id, const char* detail) override;
    void onGroupJoined(const char* id, const char* detail) override;
    void onGroupJoinFailed(const char* id, const char* detail) override;
    void onGroupLeft(const char* id, const char* detail) override;
    void onGroupTxStarted(const char* id, const char* detail) override;
    void onGroupTxEnded(const char* id, const char* detail) override;
    void onGroupTxFailed(const char* id, const char* detail) override;
    void onGroupTxUsurpedByPriority(const char* id, const char* detail) override;
    void onGroupMaxTxTimeExceeded(const char* id, const char* detail) override;
    void onGroupRxStarted(const char* id, const char* detail) override;
    void onGroupRxEnded(const char* id, const char* detail) override;
    void onGroupRxSpeakersChanged(const char* id, const char* talkersJson, const char* detail) override;
    void onGroupRxMuted(const char* id, const char* detail) override;
    void onGroupRxUnmuted(const char* id, const char* detail) override;
    void onGroupTxMuted(const char* id, const char* detail) override;
    void onGroupTxUnmuted(const char* id, const char* detail) override;
    void onGroupMembershipCountChanged(const char* id, size_t count, const char* detail) override;
    void onGroupNodeDiscovered(const char* id, const char* nodeJson, const char* detail) override;
    void onGroupNodeRediscovered(const char* id, const char* nodeJson, const char* detail) override;
    void onGroupNodeUndiscovered(const char* id, const char* nodeJson, const char* detail) override;
    void onGroupAssetDiscovered(const char* id, const char* assetJson, const char* detail) override;
    void onGroupAssetRediscovered(const char* id, const char* assetJson, const char* detail) override;
    void onGroupAssetUndiscovered(const char* id, const char* assetJson, const char* detail) override;
    void onGroupBlobSent(const char* id, const char* detail) override;
    void onGroupBlobSendFailed(const char* id, const char* detail) override;
    void onGroupBlobReceived(const char* id, const char* blobInfoJson, const uint8_t* payload, size_t size,
                             const char* detail) override;
    void onGroupRtpSent(const char* id, const char* detail) override;
    void onGroupRtpSendFailed(const char* id, const char* detail) override;
    void onGroupRtpReceived(const char* id, const char* rtpHeaderJson, const uint8_t* payload, size_t size,
                            const char* detail) override;
    void onGroupRawSent(const char* id, const char* detail) override;
    void onGroupRawSendFailed(const char* id, const char* detail) override;
    void onGroupRawReceived(const char* id, const uint8_t* payload, size_t size, const char* detail) override;
    void onGroupTimelineEventStarted(const char* id, const char* eventJson, const char* detail) override;
    void onGroupTimelineEventUpdated(const char* id, const char* eventJson, const char* detail) override;
    void onGroupTimelineEventEnded(const char* id, const char* eventJson, const char* detail) override;
    void onGroupTimelineReport(const char* id, const char* reportJson, const char* detail) override;
    void onGroupTimelineReportFailed(const char* id, const char* detail) override;
    void onGroupTimelineGroomed(const char* id, const char* groomingJson, const char* detail) override;
    void onGroupHealthReport(const char* id, const char* reportJson, const char* detail) override;
    void onGroupHealthReportFailed(const char* id, const char* detail) override;
    void onGroupStatsReport(const char* id, const char* statsJson, const char* detail) override;
    void onGroupStatsReportFailed(const char* id, const char* detail) override;
    void onGroupRxVolumeChanged(const char* id, int left, int right, const char* detail) override;
    void onGroupRxDtmf(const char* id, const char* dtmfJson, const char* detail) override;
    void onGroupReconfigured(const char* id, const char* detail) override;
    void onGroupReconfigurationFailed(const char* id, const char* detail) override;
};

class MyBridgeNotifications : public IBridgeNotifications
{
public:
    void onBridgeCreated(const char* id, const char* detail) override;
    void onBridgeCreateFailed(const char* id, const char* detail) override;
    void onBridgeDeleted(const char* id, const char* detail) override;
};

class MyJunctionNotifications : public IJunctionNotifications
{
public:
    void onJwLeafConnecting(const char* host, const char* detail) override;
    void onJwLeafPausingConnectionAttempt(const char* host, const char* detail) override;
    void onJwLeafConnected(const char* host, const char* detail) override;
    void onJwLeafDisconnected(const char* host, const char* detail) override;
    void onJwLeafRoundtripReport(const char* host, uint32_t rtMs, uint32_t rating, const char* detail) override;
};

MyEngineNotifications& engineForwarder();
MyGroupNotifications& groupForwarder();
MyBridgeNotifications& bridgeForwarder();
MyJunctionNotifications& junctionForwarder();
