/*
 * The public C interface of the VocadeEngine library.
 *
 * Every function the library exports is declared here with VOCADE_API and carries the
 * prefix "vocade". Results are integer codes: 0 for success, negative for failures.
 *
 * Threads: the lifecycle calls block the caller (vocadeStop excepted) and must never be called from a
 * callback, the log hook or the host timer callback. Every callback of the event table and the log
 * hook run on the library's notification thread, one at a time, in the order events were raised;
 * texts and payloads handed to them are valid only until they return.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(VOCADE_BUILDING_LIBRARY)
#define VOCADE_API __attribute__((visibility("default")))
#else
#define VOCADE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. Every exported call answers one of these and never lets a failure end the host: a fault
 * inside the library answers -4 (-1 when the host's arguments caused it). Calls that need an initialised
 * library answer -2 while vocadeShutdown runs and after it; vocadeShutdown waits for calls already inside
 * the library (and for event and log deliveries) before it frees anything. */
#define VOCADE_RESULT_OK 0
#define VOCADE_RESULT_INVALID_PARAMETERS -1
#define VOCADE_RESULT_NOT_INITIALIZED -2
#define VOCADE_RESULT_ALREADY_INITIALIZED -3
#define VOCADE_RESULT_GENERAL_FAILURE -4
#define VOCADE_RESULT_NOT_STARTED -5
#define VOCADE_RESULT_ALREADY_STARTED -6
#define VOCADE_RESULT_CRYPTO_MODULE_INITIALIZATION_FAILED -8
#define VOCADE_RESULT_HIGH_RESOLUTION_TIMER_ALREADY_EXISTS -9

/* Log levels of the log hook and vocadeLogMsg. */
#define VOCADE_LOG_LEVEL_FATAL 0
#define VOCADE_LOG_LEVEL_ERROR 1
#define VOCADE_LOG_LEVEL_WARNING 2
#define VOCADE_LOG_LEVEL_INFO 3
#define VOCADE_LOG_LEVEL_DEBUG 4

/* Callback shapes of the event table. Texts are never null; "detail" is a JSON document or "". */
typedef void (*VocadeTextCallback_t)(const char* text);
typedef void (*VocadeIdDetailCallback_t)(const char* id, const char* detail);
typedef void (*VocadeIdDocumentDetailCallback_t)(const char* id, const char* document, const char* detail);
typedef void (*VocadeIdCountDetailCallback_t)(const char* id, size_t count, const char* detail);
typedef void (*VocadeIdDocumentBytesDetailCallback_t)(const char* id, const char* document, const uint8_t* bytes,
                                                      size_t size, const char* detail);
typedef void (*VocadeIdBytesDetailCallback_t)(const char* id, const uint8_t* bytes, size_t size, const char* detail);
typedef void (*VocadeRoundtripCallback_t)(const char* relayHost, uint32_t rtMs, uint32_t rating, const char* detail);
typedef void (*VocadeVolumeCallback_t)(const char* id, int16_t left, int16_t right, const char* detail);
typedef void (*VocadeReservedCallback_t)(void);

/* The host's event table: 68 slots in this order; any member may be null. The library copies the
 * whole table at registration and reads each slot when an event is delivered. */
typedef struct
{
    VocadeTextCallback_t onEngineStarted;                         /* 0 */
    VocadeTextCallback_t onEngineStopped;                         /* 1 */
    VocadeIdDetailCallback_t onJwLeafPausingConnectionAttempt;    /* 2: relay host, detail */
    VocadeIdDetailCallback_t onJwLeafConnecting;                  /* 3 */
    VocadeIdDetailCallback_t onJwLeafConnected;                   /* 4 */
    VocadeIdDetailCallback_t onJwLeafDisconnected;                /* 5 */
    VocadeRoundtripCallback_t onJwLeafRoundtripReport;            /* 6 */
    VocadeIdDetailCallback_t onGroupCreated;                      /* 7 */
    VocadeIdDetailCallback_t onGroupCreateFailed;                 /* 8 */
    VocadeIdDetailCallback_t onGroupDeleted;                      /* 9 */
    VocadeIdDetailCallback_t onGroupConnected;                    /* 10 */
    VocadeIdDetailCallback_t onGroupConnectFailed;                /* 11 */
    VocadeIdDetailCallback_t onGroupDisconnected;                 /* 12 */
    VocadeIdDetailCallback_t onGroupJoined;                       /* 13 */
    VocadeIdDetailCallback_t onGroupJoinFailed;                   /* 14 */
    VocadeIdDetailCallback_t onGroupLeft;                         /* 15 */
    VocadeIdCountDetailCallback_t onGroupMembershipCountChanged;  /* 16 */
    VocadeIdDocumentDetailCallback_t onGroupNodeDiscovered;       /* 17 */
    VocadeIdDocumentDetailCallback_t onGroupNodeRediscovered;     /* 18 */
    VocadeIdDocumentDetailCallback_t onGroupNodeUndiscovered;     /* 19 */
    VocadeIdDetailCallback_t onGroupRxStarted;                    /* 20 */
    VocadeIdDetailCallback_t onGroupRxEnded;                      /* 21 */
    VocadeIdDocumentDetailCallback_t onGroupRxSpeakersChanged;    /* 22 */
    VocadeIdDetailCallback_t onGroupRxMuted;                      /* 23 */
    VocadeIdDetailCallback_t onGroupRxUnmuted;                    /* 24 */
    VocadeIdDetailCallback_t onGroupTxStarted;                    /* 25 */
    VocadeIdDetailCallback_t onGroupTxEnded;                      /* 26 */
    VocadeIdDetailCallback_t onGroupTxFailed;                     /* 27 */
    VocadeIdDetailCallback_t onGroupTxUsurpedByPriority;          /* 28 */
    VocadeIdDetailCallback_t onGroupMaxTxTimeExceeded;            /* 29 */
    VocadeIdDetailCallback_t onGroupTxMuted;                      /* 30 */
    VocadeIdDetailCallback_t onGroupTxUnmuted;                    /* 31 */
    VocadeIdDocumentDetailCallback_t onGroupAssetDiscovered;      /* 32 */
    VocadeIdDocumentDetailCallback_t onGroupAssetRediscovered;    /* 33 */
    VocadeIdDocumentDetailCallback_t onGroupAssetUndiscovered;    /* 34 */
    VocadeReservedCallback_t reserved35;                          /* 35: never called */
    VocadeReservedCallback_t reserved36;                          /* 36 */
    VocadeReservedCallback_t reserved37;                          /* 37 */
    VocadeIdDetailCallback_t onGroupBlobSent;                     /* 38 */
    VocadeIdDetailCallback_t onGroupBlobSendFailed;               /* 39 */
    VocadeIdDocumentBytesDetailCallback_t onGroupBlobReceived;    /* 40 */
    VocadeIdDetailCallback_t onGroupRtpSent;                      /* 41 */
    VocadeIdDetailCallback_t onGroupRtpSendFailed;                /* 42 */
    VocadeIdDocumentBytesDetailCallback_t onGroupRtpReceived;     /* 43 */
    VocadeIdDetailCallback_t onGroupRawSent;                      /* 44 */
    VocadeIdDetailCallback_t onGroupRawSendFailed;                /* 45 */
    VocadeIdBytesDetailCallback_t onGroupRawReceived;             /* 46 */
    VocadeIdDocumentDetailCallback_t onGroupTimelineEventStarted; /* 47 */
    VocadeIdDocumentDetailCallback_t onGroupTimelineEventUpdated; /* 48 */
    VocadeIdDocumentDetailCallback_t onGroupTimelineEventEnded;   /* 49 */
    VocadeIdDocumentDetailCallback_t onGroupTimelineReport;       /* 50 */
    VocadeIdDetailCallback_t onGroupTimelineReportFailed;         /* 51 */
    VocadeIdDocumentDetailCallback_t onGroupTimelineGroomed;      /* 52 */
    VocadeIdDocumentDetailCallback_t onGroupHealthReport;         /* 53 */
    VocadeIdDetailCallback_t onGroupHealthReportFailed;           /* 54 */
    VocadeIdDetailCallback_t onBridgeCreated;                     /* 55 */
    VocadeIdDetailCallback_t onBridgeCreateFailed;                /* 56 */
    VocadeIdDetailCallback_t onBridgeDeleted;                     /* 57 */
    VocadeIdDocumentDetailCallback_t onGroupStatsReport;          /* 58 */
    VocadeIdDetailCallback_t onGroupStatsReportFailed;            /* 59 */
    VocadeVolumeCallback_t onGroupRxVolumeChanged;                /* 60 */
    VocadeIdDocumentDetailCallback_t onGroupRxDtmf;               /* 61 */
    VocadeTextCallback_t onEngineAudioDevicesRefreshed;           /* 62 */
    VocadeIdDetailCallback_t onGroupReconfigured;                 /* 63 */
    VocadeIdDetailCallback_t onGroupReconfigurationFailed;        /* 64 */
    VocadeReservedCallback_t reserved65;                          /* 65 */
    VocadeReservedCallback_t reserved66;                          /* 66 */
    VocadeReservedCallback_t reserved67;                          /* 67 */
} VocadeEvents_t;

/* The host's log hook: level, tag, the complete formatted line. */
typedef void (*VocadeLoggingHook_t)(int32_t level, const char* tag, const char* line);

/* The library's logger, opaque to C hosts. */
typedef struct VocadeLoggerNative VocadeLoggerNative;

/* Lifecycle. vocadeInitialize takes the engine policy and the user identity as JSON and a temporary
 * storage path (each may be null) and blocks until the engine has its policy. vocadeStart blocks until
 * the engine has started; vocadeStop returns at once; vocadeShutdown blocks until everything is gone. */
VOCADE_API int vocadeInitialize(const char* enginePolicyJson, const char* userIdentityJson,
                                const char* tempStoragePath);
VOCADE_API int vocadeStart(void);
VOCADE_API int vocadeStop(void);
VOCADE_API int vocadeShutdown(void);

/* Logging; any thread, no run-state gate. A non-null hook takes every line over (delivered on the
 * notification thread); null gives lines back to the console and the system log. */
VOCADE_API int vocadeSetLoggingOutputOverride(VocadeLoggingHook_t hook);
VOCADE_API int vocadeSetLogLevel(int32_t level);
VOCADE_API int vocadeSetLogTagExtension(const char* text);
VOCADE_API int vocadeEnableSyslog(int32_t enable);
VOCADE_API int vocadeLogMsg(int32_t level, const char* tag, const char* message);
VOCADE_API VocadeLoggerNative* vocadeGetLoggerNative(void);

/* Events; any thread, no gate. The table is copied whole (null: -1, nothing changes). */
VOCADE_API int vocadeRegisterEventCallbacks(const VocadeEvents_t* events);
VOCADE_API int vocadeEnableNotifications(int32_t enable);

/* Queued engine calls: copied, logged and queued on the library's call queue; 0 once queued. They need
 * vocadeInitialize (else -2) but not a started engine. */
/* Switches the engine queue's watchdog probing on (non-zero) or off; jumps ahead of waiting calls. */
VOCADE_API int vocadeEnableWatchdog(int32_t enable);
/* A JSON array of platform change texts, such as "VOCADE_PLATFORM_CHANGE_APP_ENTERED_BACKGROUND_MODE". */
VOCADE_API int vocadePlatformNotifyChanges(const char* changesJson);
/* The mission id handed to relay links of groups created afterwards; null is the all-zero GUID. */
VOCADE_API int vocadeSetMissionId(const char* missionId);

/* The host's high-resolution timer. The callback runs on the engine's thread three times per tick,
 * with phase 1 (pre-tick), 2 (tick) and 3 (post-tick) and a tick count from 1. */
typedef void (*VocadeHighResolutionTimerCallback_t)(uint32_t phase, uint64_t tickCount);
/* Needs a started engine (-2, -5). intervalMs 0 or a null callback unregisters. One registration at a
 * time: -9 while one exists. It survives a stop and ticks again after the next start. */
VOCADE_API int vocadeRegisterForHighResolutionTimerNative(uint32_t intervalMs,
                                                          VocadeHighResolutionTimerCallback_t callback);
/* Needs a started engine (-2, -5); 0 also when nothing is registered. Once it returns no tick reaches
 * the callback: a tick in flight on another thread is waited for (so do not call it while holding
 * anything the callback waits on); called from the callback itself, later phases are skipped. */
VOCADE_API int vocadeUnregisterFromHighResolutionTimerNative(void);

/* Services the host found by browsing (DNS-SD) for the engine's discovery: an id and a JSON document
 * with "id", "type", "name", "address" {"address", "port"}, "uri" and "configurationVersion". Queued;
 * need a started engine (-2, -5); 0 once queued. */
VOCADE_API int vocadePlatformServiceDiscovered(const char* serviceId, const char* serviceJson);
VOCADE_API int vocadePlatformServiceRediscovered(const char* serviceId, const char* serviceJson);
VOCADE_API int vocadePlatformServiceUndiscovered(const char* serviceId);

/* The host's own presence descriptor (a PresenceDescriptor JSON document) for the presence group of that
 * id, or for every presence group when the id is empty; a forceBeacon of 1 announces it at once. Queued;
 * needs a started engine (-2, -5); 0 once queued. */
VOCADE_API int vocadeUpdatePresenceDescriptor(const char* groupId, const char* descriptorJson, int forceBeacon);

/* Host audio devices. The host registers a device with a JSON descriptor ("samplingRate" 8000 or 16000,
 * "channels" 1 or 2, "direction" 1 input or 2 output, plus names) and a control function that the engine
 * calls on its own thread: op 1 creates an instance (instance id 0 in the call; answer the new instance
 * id, at least 1), 2 destroys it, 3 starts it (answer 0 for success), 4 stops it; param is always 0. */
typedef enum
{
    VOCADE_AUDIO_DEVICE_CTL_CREATE = 1,
    VOCADE_AUDIO_DEVICE_CTL_DESTROY = 2,
    VOCADE_AUDIO_DEVICE_CTL_START = 3,
    VOCADE_AUDIO_DEVICE_CTL_STOP = 4
} VocadeAudioDeviceCtlOp_t;
typedef int32_t (*VocadeAudioDeviceCtlFunc_t)(int16_t deviceId, int16_t instanceId, VocadeAudioDeviceCtlOp_t op,
                                              uintptr_t param);
/* Queued (needs a started engine: -2, -5): refreshes the device list from the platform and the policy;
 * the list reaches the host through onEngineAudioDevicesRefreshed. */
VOCADE_API int vocadeRefreshAudioDevices(void);
/* The calls below run on the caller's thread and need vocadeInitialize only (-2 otherwise, also once
 * vocadeShutdown has begun). Device ids are 1..32767. */
/* The new device id, or -2 for a descriptor that does not parse or carries a bad rate, channel count or
 * direction. A "deviceId" in the descriptor is ignored. */
VOCADE_API int vocadeAudioDeviceRegister(const char* descriptorJson, VocadeAudioDeviceCtlFunc_t ctlFunction);
/* 0, also for an unknown id; devices the host did not register stay (an error line). Instances already
 * made from the device keep working. */
VOCADE_API int vocadeAudioDeviceUnregister(int16_t deviceId);
/* Hands sampleCount samples (1..VOCADE_MAX_DEVICE_BUFFER_SAMPLES) in the engine's internal format to the
 * microphone instance; an unknown instance id reaches the device's first microphone. 0 once queued (a
 * write that matches nothing is dropped), -1 for null samples, a count out of range or when no buffer
 * could be had. Never blocks on the engine. */
#define VOCADE_MAX_DEVICE_BUFFER_SAMPLES 32767
VOCADE_API int vocadeAudioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples,
                                            size_t sampleCount);
/* Blocks until the engine has mixed up to sampleCount samples (1..32767) into buffer; answers how many (0
 * while the speaker does not run), -1 for a null buffer or a bad count, -4 when called on the engine's
 * thread (the host timer or control callback), -5 when no host speaker instance matches. */
VOCADE_API int vocadeAudioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t sampleCount);
/* The audio device list as compact JSON ({"list":[...]} in ascending device id); the empty text before
 * vocadeInitialize or while the engine is stopped. The text belongs to the calling thread and stays valid
 * until its next text-returning call. */
VOCADE_API const char* vocadeGetAudioDevices(void);

/* Host network devices: a link of the host's own that carries the engine's datagrams. A group whose
 * "appTransport" "id" equals a registered device's "name" (ignoring case) sends and receives through the
 * device's control function instead of sockets. The control function gets the device id, the operation,
 * the parameters text (always "{}") and five machine words:
 *   START (0) and STOP (1): all words 0; START answers 0 when the link runs, anything else refuses it.
 *   SEND (2): a1 the datagram's address, a2 its size in bytes, a3 a time-out in ms (0); the answer is not
 *     looked at. Called on the thread of the group's owner.
 *   RECV (3): a1 a buffer to fill with one datagram, a2 its capacity (65507), a3 a time-out in ms (500);
 *     answer the datagram's size, or 0 or less when none came in time. Called on the engine's reader
 *     thread "appTransRdr", possibly while a SEND or STOP for the same device runs on another thread;
 *     keep to the time-out, since a transport stops only between two receives.
 * a4 and a5 are always 0. */
typedef enum
{
    VOCADE_NETWORK_DEVICE_CTL_START = 0,
    VOCADE_NETWORK_DEVICE_CTL_STOP = 1,
    VOCADE_NETWORK_DEVICE_CTL_SEND = 2,
    VOCADE_NETWORK_DEVICE_CTL_RECV = 3
} VocadeNetworkDeviceCtlOp_t;
typedef int32_t (*VocadeNetworkDeviceCtlFunc_t)(int16_t deviceId, VocadeNetworkDeviceCtlOp_t op, const char* parameters,
                                                uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5);
/* Caller's thread; need vocadeInitialize only (-2 otherwise, also once vocadeShutdown has begun).
 * The new device id (1..32767, counted apart from audio device ids), or -2 for a descriptor that is not a
 * JSON object. A device registered without a control function is never called: its transports do not
 * start. */
VOCADE_API int vocadeNetworkDeviceRegister(const char* descriptorJson, VocadeNetworkDeviceCtlFunc_t ctlFunction);
/* 0, also for an unknown id. Transports already made from the device keep working. */
VOCADE_API int vocadeNetworkDeviceUnregister(int16_t deviceId);

/* Crypto, signatures, signed RIFF/WAVE files and facts about the library and the device. These run on
 * the caller's thread and work whether or not vocadeInitialize has run. Text results belong to the
 * calling thread and stay valid until its next text-returning call; a failure answers the empty text.
 * A null text counts as the empty text; a null buffer with a length answers -1 (or the empty text). */
/* The most bytes vocadeEncrypt, vocadeDecrypt, vocadeGenerateSignature and vocadeVerifySignature take in
 * one call, so that every count written fits the int answer; a longer length answers -1 (the empty text). */
#define VOCADE_MAX_CRYPTO_BYTES 2147483615
/* AES-256-CBC under the key derived from the hexadecimal password: 16 bytes of IV, then the ciphertext.
 * The output holds length + 32 bytes. The bytes written, or -4 (bad password, failure). */
VOCADE_API int vocadeEncrypt(const uint8_t* input, size_t length, uint8_t* output, const char* passwordHex);
/* The reverse of vocadeEncrypt; the output holds length bytes. The plaintext length, or -4 (bad password,
 * input under 32 bytes, wrong key, an empty plaintext). */
VOCADE_API int vocadeDecrypt(const uint8_t* input, size_t length, uint8_t* output, const char* passwordHex);
/* Descriptor documents of every certificate of a PEM text (or reference) in order, as a JSON array; the
 * empty text when it holds none. */
VOCADE_API const char* vocadeGetArrayOfCertificateDescriptorsFromPem(const char* pem);
/* The descriptor document of the text's first certificate, or the empty text. */
VOCADE_API const char* vocadeGetCertificateDescriptorFromPem(const char* pem);
/* The library's version text (a constant, not the calling thread's text). */
VOCADE_API const char* vocadeGetVersion(void);
/* The host's interface addresses ({"list":[...]}); "family" is the system's address family number. */
VOCADE_API const char* vocadeGetNetworkInterfaceDevices(void);
/* The empty text. */
VOCADE_API const char* vocadeGetHardwareReport(void);
/* An opaque text that identifies this installation, the same across calls and loads of the library. */
VOCADE_API const char* vocadeGetDeviceId(void);
/* Loads the FIPS provider named by {"path":...} (one attempt per process): 0 when it is then available,
 * -1 for settings that do not parse, -4 otherwise (also for every call after the first attempt). */
VOCADE_API int vocadeSetFipsCrypto(const char* settingsJson);
/* 1 when the FIPS provider is loaded and available, else 0. */
VOCADE_API int vocadeIsCryptoFipsValidated(void);
/* 0 when the file reads whole and carries a valid signature by the inline certificate it holds, else -4. */
VOCADE_API int vocadeVerifyRiff(const char* path);
/* The file's description: path, whether it verifies, channels, sample count, metadata, certificate (and
 * its descriptor when it is inline PEM), signature. */
VOCADE_API const char* vocadeGetRiffDescriptor(const char* path);
/* Signs the bytes with {"certificate":...,"key":...}; answers {"certificate":...,"signature":...} (the
 * certificate blocks only, the signature in upper-case hexadecimal), or the empty text. */
VOCADE_API const char* vocadeGenerateSignature(const uint8_t* data, size_t length, const char* securityCertificateJson);
/* Checks the bytes against {"certificate":...,"signature":...}: 0 when the signature matches, -4 when it
 * does not, -1 for a document that does not parse or a certificate that cannot be opened. */
VOCADE_API int vocadeVerifySignature(const uint8_t* data, size_t length, const char* secureSignatureJson);

/* The process-wide certificate store and other store files. These run on the caller's thread, from the
 * library's load to its unload, initialised or not; the store's own lock serialises them with every other
 * user. Passwords are hexadecimal texts (even count of digits, or empty). Integer results: 0 when the
 * store did it, -4 otherwise (the store logs why). A null text counts as the empty text. Text results
 * belong to the calling thread until its next text-returning call. Certificate texts handed out hold
 * only their CERTIFICATE blocks (a certificate reference comes back as stored); private keys never leave
 * the store. Every successful change rewrites the store file; a store set from bytes has no file, so its
 * changes stay in memory and answer -4. */
VOCADE_API int vocadeCreateCertStore(const char* fileName, const char* passwordHex);
VOCADE_API int vocadeOpenCertStore(const char* fileName, const char* passwordHex);
/* Opens the store from an image laid out as its file; the bytes are copied. An image longer than
 * VOCADE_MAX_CERTSTORE_IMAGE_BYTES answers -1 before anything is copied. */
#define VOCADE_MAX_CERTSTORE_IMAGE_BYTES 67108864
VOCADE_API int vocadeSetCertStore(const uint8_t* image, size_t length, const char* passwordHex);
/* Closes the store (always 0). */
VOCADE_API int vocadeCloseCertStore(void);
/* {"id","fileName","version","flags","certificates":[{"id","hasPrivateKey","certificatePem","tags"}]};
 * a closed store gives empty texts, zeros and an empty list. */
VOCADE_API const char* vocadeGetCertStoreDescriptor(void);
/* The same document of another store file, read without touching the process-wide store; the empty
 * text when it does not open. */
VOCADE_API const char* vocadeQueryCertStoreContents(const char* fileName, const char* passwordHex);
VOCADE_API int vocadeSetCertStoreCertificateTags(const char* elementId, const char* tags);
VOCADE_API int vocadeSetCertStoreCertificatePem(const char* elementId, const char* certificatePem,
                                                const char* privateKeyPem, const char* tags);
/* A DER PKCS#12 bundle with its password; null bytes or a size of 0 answer -4, a size above
 * VOCADE_MAX_P12_BYTES answers -1 before anything is copied. */
#define VOCADE_MAX_P12_BYTES 1048576
VOCADE_API int vocadeSetCertStoreCertificateP12(const char* elementId, const uint8_t* p12, size_t size,
                                                const char* p12Password, const char* tags);
VOCADE_API int vocadeDeleteCertStoreCertificate(const char* elementId);
/* The element's certificate text, or the empty text. */
VOCADE_API const char* vocadeGetCertStoreCertificatePem(const char* elementId);
/* Copies an element (certificate and private key, references followed within the source file) of
 * another store file into the process-wide store, which must be open, under a new id and tags. */
VOCADE_API int vocadeImportCertStoreElementFromCertStore(const char* newElementId, const char* sourceElementId,
                                                         const char* sourceFileName, const char* sourcePasswordHex,
                                                         const char* tags);

/* Missions: a whole mission document (a presence group and audioGroupCount audio groups) drawn from the
 * pass phrase and a certificate with its key; equal inputs give equal missions apart from "created" and
 * "execMs". Need vocadeInitialize; the work runs on the library's call queue while the caller waits, so
 * never call them from the host timer callback or a device control function (they answer the empty
 * text). vocadeGenerateMission uses the engine policy's certificate and key;
 * vocadeGenerateMissionUsingCertStore, given a store file, uses its element (an empty id: its first
 * element tagged "-enginedefault") and never falls back to the policy. The mission text, or the empty
 * text when there is no certificate and key or the mission cannot be made. */
VOCADE_API const char* vocadeGenerateMission(const char* passPhrase, int32_t audioGroupCount, const char* relayHost,
                                             const char* missionName);
VOCADE_API const char* vocadeGenerateMissionUsingCertStore(const char* passPhrase, int32_t audioGroupCount,
                                                           const char* relayHost, const char* missionName,
                                                           const char* certStoreFileName,
                                                           const char* certStorePasswordHex,
                                                           const char* certStoreElementId);

/* Groups. Every call needs a started engine (-2, -5), copies its arguments (null texts count as empty)
 * and queues the request: 0 once queued; the outcome reaches the host as group events. The creation
 * document is never logged. The send calls copy the payload (the host may free it on return): a size of
 * 0 or a null payload answers -1, and so does a size above VOCADE_MAX_PAYLOAD_BYTES (checked before
 * anything is copied). */
#define VOCADE_MAX_PAYLOAD_BYTES 65535
VOCADE_API int vocadeCreateGroup(const char* groupJson);
VOCADE_API int vocadeDeleteGroup(const char* groupId);
VOCADE_API int vocadeReconfigureGroup(const char* groupId, const char* groupJson);
VOCADE_API int vocadeJoinGroup(const char* groupId);
VOCADE_API int vocadeLeaveGroup(const char* groupId);
VOCADE_API int vocadeBeginGroupTx(const char* groupId, int32_t txPriority, uint32_t txFlags);
VOCADE_API int vocadeBeginGroupTxAdvanced(const char* groupId, const char* txParamsJson);
VOCADE_API int vocadeEndGroupTx(const char* groupId);
VOCADE_API int vocadeSetGroupRxTag(const char* groupId, uint16_t tag);
VOCADE_API int vocadeMuteGroupRx(const char* groupId);
VOCADE_API int vocadeUnmuteGroupRx(const char* groupId);
VOCADE_API int vocadeMuteGroupTx(const char* groupId);
VOCADE_API int vocadeUnmuteGroupTx(const char* groupId);
VOCADE_API int vocadeSetGroupRxVolume(const char* groupId, int32_t left, int32_t right);
VOCADE_API int vocadeSetGroupRules(const char* groupId, const char* rulesJson);
VOCADE_API int vocadeSendGroupBlob(const char* groupId, const uint8_t* payload, size_t size, const char* blobInfoJson);
VOCADE_API int vocadeSendGroupRtp(const char* groupId, const uint8_t* payload, size_t size, const char* rtpHeaderJson);
VOCADE_API int vocadeSendGroupRaw(const char* groupId, const uint8_t* payload, size_t size, const char* json);
VOCADE_API int vocadeRegisterGroupRtpHandler(const char* groupId, uint16_t payloadId);
VOCADE_API int vocadeUnregisterGroupRtpHandler(const char* groupId, uint16_t payloadId);

/* Bridges between groups. Queued (needs a started engine: -2, -5); 0 once queued; the outcome reaches
 * the host as bridge events (created, creation failed with the status of the bridge creation detail,
 * deleted). The document is {"id", "name", "groups": [2 to 128 group ids], "enabled"} and is never
 * logged; a creation with the id of a bridge replaces it. */
VOCADE_API int vocadeCreateBridge(const char* bridgeJson);
VOCADE_API int vocadeDeleteBridge(const char* bridgeId);

/* File recordings of the default microphone. Queued (needs a started engine: -2, -5); 0 once queued.
 * The request is {"id": text, "fileName": path of the 16-bit PCM WAVE file, "maxMs": at most 60000, the
 * default}: the newest "maxMs" of audio is kept and written when the recording ends, or when the engine
 * stops. A second begin with an id that is recording fails and the first goes on; ending an unknown id
 * does nothing. */
VOCADE_API int vocadeBeginFileRecording(const char* requestJson);
VOCADE_API int vocadeEndFileRecording(const char* recordingId);

/* Group timelines and reports. Queued (needs a started engine: -2, -5); 0 once queued; the outcome
 * arrives as a group event (a report, or its failure for a group that does not exist). The query is
 * {"maxCount", "mostRecentFirst", "startedOnOrAfter", "endedOnOrBefore", "onlyDirection", "onlyType",
 * "onlyCommitted", "onlyAlias", "onlyNodeId", "onlyTxId", "sql"}; a "sql" statement runs only when it is a
 * single read-only SELECT. Payload bytes are copied before the call returns (none when null or size 0); a
 * size above VOCADE_MAX_TIMELINE_PAYLOAD_BYTES answers -1 before anything is copied. */
#define VOCADE_MAX_TIMELINE_PAYLOAD_BYTES 1048576
VOCADE_API int vocadeQueryGroupTimeline(const char* groupId, const char* queryJson);
VOCADE_API int vocadeQueryGroupHealth(const char* groupId);
VOCADE_API int vocadeQueryGroupStats(const char* groupId);
VOCADE_API int vocadeAddGroupTimelineEvent(const char* groupId, const char* eventJson, const uint8_t* payload,
                                           size_t size);
VOCADE_API int vocadeUpdateGroupTimelineEvent(const char* groupId, const char* eventJson, const uint8_t* payload,
                                              size_t size);
VOCADE_API int vocadeDeleteGroupTimelineEvent(const char* groupId, const char* eventId);

#ifdef __cplusplus
}
#endif
