#pragma once

// Every event of the notification interfaces, described once: its name and its signature kind, in the
// list of the interface it belongs to. The interfaces, the host forwarders (with their callback slots)
// and the engine's declarations all expand these lists, so an event is added or changed here only.
//
// A kind names its parameter list (VOCADE_EVENT_PARAMS_<kind>), the same names as arguments
// (VOCADE_EVENT_ARGS_<kind>) and, on the host's side, its callback type Vocade<kind>Callback_t.
// Texts are borrowed for the call; the last text is the detail. Payloads are pointer and length.

#define VOCADE_EVENT_PARAMS_Text (const char* text)
#define VOCADE_EVENT_ARGS_Text text
#define VOCADE_EVENT_PARAMS_IdDetail (const char* id, const char* detail)
#define VOCADE_EVENT_ARGS_IdDetail id, detail
#define VOCADE_EVENT_PARAMS_IdDocumentDetail (const char* id, const char* document, const char* detail)
#define VOCADE_EVENT_ARGS_IdDocumentDetail id, document, detail
#define VOCADE_EVENT_PARAMS_IdCountDetail (const char* id, size_t count, const char* detail)
#define VOCADE_EVENT_ARGS_IdCountDetail id, count, detail
#define VOCADE_EVENT_PARAMS_IdDocumentBytesDetail                                                                      \
    (const char* id, const char* document, const uint8_t* payload, size_t size, const char* detail)
#define VOCADE_EVENT_ARGS_IdDocumentBytesDetail id, document, payload, size, detail
#define VOCADE_EVENT_PARAMS_IdBytesDetail (const char* id, const uint8_t* payload, size_t size, const char* detail)
#define VOCADE_EVENT_ARGS_IdBytesDetail id, payload, size, detail
// The first text is the relay host; the round trip in milliseconds and its rating.
#define VOCADE_EVENT_PARAMS_Roundtrip (const char* id, uint32_t rtMs, uint32_t rating, const char* detail)
#define VOCADE_EVENT_ARGS_Roundtrip id, rtMs, rating, detail
// Left and right volume; the host receives them as 16-bit values.
#define VOCADE_EVENT_PARAMS_Volume (const char* id, int left, int right, const char* detail)
#define VOCADE_EVENT_ARGS_Volume id, left, right, detail

// One event's declaration in an interface, and in a class that implements it.
#define VOCADE_EVENT_PURE(name, kind) virtual void name VOCADE_EVENT_PARAMS_##kind = 0;
#define VOCADE_EVENT_OVERRIDE(name, kind) void name VOCADE_EVENT_PARAMS_##kind override;
// The same event with the raiser's instance number in front (see Engine).
#define VOCADE_EVENT_SPREAD(...) __VA_ARGS__
#define VOCADE_EVENT_LIST(params) VOCADE_EVENT_SPREAD params
#define VOCADE_EVENT_BOUND(name, kind) void name(uint64_t instance, VOCADE_EVENT_LIST(VOCADE_EVENT_PARAMS_##kind));

// Engine state. The text of onEngineAudioDevicesRefreshed is a ListOfAudioDeviceDescriptor document.
#define VOCADE_ENGINE_EVENTS(X)                                                                                        \
    X(onEngineStarted, Text)                                                                                           \
    X(onEngineStopped, Text)                                                                                           \
    X(onEngineAudioDevicesRefreshed, Text)

// Groups; the first text is the group id. The documents: talkers (RxSpeakersChanged), a node or an
// asset (the discovery events), a timeline event, report or grooming, a health or statistics report,
// DTMF; blob info or RTP header before a payload.
#define VOCADE_GROUP_EVENTS(X)                                                                                         \
    X(onGroupCreated, IdDetail)                                                                                        \
    X(onGroupCreateFailed, IdDetail)                                                                                   \
    X(onGroupDeleted, IdDetail)                                                                                        \
    X(onGroupConnected, IdDetail)                                                                                      \
    X(onGroupConnectFailed, IdDetail)                                                                                  \
    X(onGroupDisconnected, IdDetail)                                                                                   \
    X(onGroupJoined, IdDetail)                                                                                         \
    X(onGroupJoinFailed, IdDetail)                                                                                     \
    X(onGroupLeft, IdDetail)                                                                                           \
    X(onGroupTxStarted, IdDetail)                                                                                      \
    X(onGroupTxEnded, IdDetail)                                                                                        \
    X(onGroupTxFailed, IdDetail)                                                                                       \
    X(onGroupTxUsurpedByPriority, IdDetail)                                                                            \
    X(onGroupMaxTxTimeExceeded, IdDetail)                                                                              \
    X(onGroupRxStarted, IdDetail)                                                                                      \
    X(onGroupRxEnded, IdDetail)                                                                                        \
    X(onGroupRxSpeakersChanged, IdDocumentDetail)                                                                      \
    X(onGroupRxMuted, IdDetail)                                                                                        \
    X(onGroupRxUnmuted, IdDetail)                                                                                      \
    X(onGroupTxMuted, IdDetail)                                                                                        \
    X(onGroupTxUnmuted, IdDetail)                                                                                      \
    X(onGroupMembershipCountChanged, IdCountDetail)                                                                    \
    X(onGroupNodeDiscovered, IdDocumentDetail)                                                                         \
    X(onGroupNodeRediscovered, IdDocumentDetail)                                                                       \
    X(onGroupNodeUndiscovered, IdDocumentDetail)                                                                       \
    X(onGroupAssetDiscovered, IdDocumentDetail)                                                                        \
    X(onGroupAssetRediscovered, IdDocumentDetail)                                                                      \
    X(onGroupAssetUndiscovered, IdDocumentDetail)                                                                      \
    X(onGroupBlobSent, IdDetail)                                                                                       \
    X(onGroupBlobSendFailed, IdDetail)                                                                                 \
    X(onGroupBlobReceived, IdDocumentBytesDetail)                                                                      \
    X(onGroupRtpSent, IdDetail)                                                                                        \
    X(onGroupRtpSendFailed, IdDetail)                                                                                  \
    X(onGroupRtpReceived, IdDocumentBytesDetail)                                                                       \
    X(onGroupRawSent, IdDetail)                                                                                        \
    X(onGroupRawSendFailed, IdDetail)                                                                                  \
    X(onGroupRawReceived, IdBytesDetail)                                                                               \
    X(onGroupTimelineEventStarted, IdDocumentDetail)                                                                   \
    X(onGroupTimelineEventUpdated, IdDocumentDetail)                                                                   \
    X(onGroupTimelineEventEnded, IdDocumentDetail)                                                                     \
    X(onGroupTimelineReport, IdDocumentDetail)                                                                         \
    X(onGroupTimelineReportFailed, IdDetail)                                                                           \
    X(onGroupTimelineGroomed, IdDocumentDetail)                                                                        \
    X(onGroupHealthReport, IdDocumentDetail)                                                                           \
    X(onGroupHealthReportFailed, IdDetail)                                                                             \
    X(onGroupStatsReport, IdDocumentDetail)                                                                            \
    X(onGroupStatsReportFailed, IdDetail)                                                                              \
    X(onGroupRxVolumeChanged, Volume)                                                                                  \
    X(onGroupRxDtmf, IdDocumentDetail)                                                                                 \
    X(onGroupReconfigured, IdDetail)                                                                                   \
    X(onGroupReconfigurationFailed, IdDetail)

// Bridges; the first text is the bridge id.
#define VOCADE_BRIDGE_EVENTS(X)                                                                                        \
    X(onBridgeCreated, IdDetail)                                                                                       \
    X(onBridgeCreateFailed, IdDetail)                                                                                  \
    X(onBridgeDeleted, IdDetail)

// Relay links; the first text is the relay host, the detail the link's JunctionConnectionDetail.
#define VOCADE_JUNCTION_EVENTS(X)                                                                                      \
    X(onJwLeafConnecting, IdDetail)                                                                                    \
    X(onJwLeafPausingConnectionAttempt, IdDetail)                                                                      \
    X(onJwLeafConnected, IdDetail)                                                                                     \
    X(onJwLeafDisconnected, IdDetail)                                                                                  \
    X(onJwLeafRoundtripReport, Roundtrip)

// File recordings; the first text is the recording's id, the detail "{}". No host slot: the C
// interface does not subscribe to them.
#define VOCADE_RECORDING_EVENTS(X)                                                                                     \
    X(onAudioRecordingStarted, IdDetail)                                                                               \
    X(onAudioRecordingFailed, IdDetail)                                                                                \
    X(onAudioRecordingEnded, IdDetail)
