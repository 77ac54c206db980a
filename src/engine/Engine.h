#pragma once

#include "config/DeviceDescriptors.h"
#include "config/EnginePolicy.h"
#include "config/Identity.h"
#include "config/PresenceDescriptor.h"
#include "config/RequestDocuments.h"
#include "engine/EngineNotifications.h"
#include "media/BlobPacket.h"
#include "media/RtpPacket.h"
#include "net/IDatagramSocketConnection.h"
#include "net/discovery/IDiscoveryListener.h"
#include "net/relay/ILeafNotifications.h"
#include "runtime/BufferPool.h"
#include "runtime/HighResolutionTimer.h"
#include "runtime/IHighResTimerNotification.h"
#include "runtime/IPooledPacket.h"
#include "runtime/ReferenceCountedObject.h"
#include "runtime/TaskExecutor.h"
#include "runtime/ThreadsafeObjectPool.h"
#include "runtime/TimerManager.h"
#include "runtime/VocadeTypes.h"
#include "timeline/IGroupTimelineEventNotifier.h"
#include "vocade/VocadeEngine.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

class ApplicationSpeaker;
class AudioInput;
class AudioOutput;
class Bridge;
class CachedAudioResource;
class CertStore;
class IAudioCapturedNotification;
class DiscoveryManager;
class Group;
class Leaf;
class LoadableModule;
class Recording;
class RtpPayloadManager;
class TimelineManager;
class Timeline;
class IPacketReceiver;
struct sqlite3;
namespace AudioUtils {
struct _AudioDeviceInfo_t;
}
namespace ConfigurationObjects {
class JunctionCluster;
}

// The version text of the library, as vocadeGetVersion answers it.
extern const char* const kVocadeVersionText;

// The one engine of the library. The C interface creates it in vocadeInitialize and deletes it in
// vocadeShutdown; between the two it owns every runtime component. Engine state is touched only by
// tasks on its queue "engineMainQ"; the event entry points (the notification overrides) may be called
// from any thread and only copy their arguments and queue a task. The pools are safe from any thread;
// the device registries are guarded by the recursive device lock.
class Engine : public IGroupNotifications,
               public ILeafNotifications,
               public IDiscoveryListener,
               public IPooledPacket::IAllocator,
               public IGroupTimelineEventNotifier,
               public IEngineNotifications,
               public IAudioRecordingNotifications
{
public:
    // What the C interface installs to be told that the engine stopped (the host's onEngineStopped).
    using StopNoticeHook = void (*)();
    static void setStopNoticeHook(StopNoticeHook hook);

    // A clock for "engineMainQ" (its timings and its watchdog) is for tests; null is the monotonic clock.
    explicit Engine(TaskExecutor::Clock* queueClock = nullptr);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine() override;

    // The calling order the C interface keeps: constructor, performInitialization, setCertStore, the
    // subscriber setters, setTempStoragePath, setUserIdentity, setPolicy; then start/stop pairs; at
    // shutdown stop, performCleanup, destructor. The waiting calls never run on "engineMainQ".
    void performInitialization();
    void setCertStore(CertStore* store);
    void setTempStoragePath(const char* path);
    void setUserIdentity(const char* json);
    bool setPolicy(const char* json);
    // False when the engine's queue is closed (stopped) and the request was not taken.
    bool setMissionId(const char* missionId);
    bool platformNotifyChanges(const char* json);
    bool start();
    void stop();
    void performCleanup();

    // Mission generation (EngineMission.cpp): the certificate and key of the named store file's element
    // (or its first "-enginedefault" element), or else the policy's, handed to a MissionGenerator of its
    // own. The mission text, or "" with an error line when no certificate and key are available. Any
    // thread but "engineMainQ" (the C interface runs it on "apiCallQ"); reads only the policy's
    // certificate, which is settled at initialisation. Every text may be null.
    std::string generateMission(const char* passPhrase, int32_t audioGroupCount, const char* relayHost,
                                const char* missionName, const char* certStoreFile, const char* certStorePassword,
                                const char* certStoreElement) const;

    // The watchdog of "engineMainQ": probing on or off, the thread keeps running (API call queue).
    void enableWatchdog(bool on);

    // Housekeeping: queues one "performHousekeeping" task (any thread). The next housekeeping time in
    // ms on the Utils::getTickMs scale, for groups that schedule by it (any thread).
    void performHousekeeping();
    uint64_t getNextHouseKeeperTs() const;

    // Core timers, one HighResolutionTimer per distinct interval in ns shared by its registrants; ticks
    // reach the registrants on "engineMainQ" in three passes. Both calls take any thread and hold a
    // reference on the target until their task has run or been discarded. Registration needs a
    // started engine (otherwise it is dropped); a stop ends every core timer.
    void registerForCoreTimer(IHighResTimerNotification* target, uint64_t intervalNs);
    void unregisterFromHigResTimer(IHighResTimerNotification* target, uint64_t intervalNs);
    // Queues the tick task of an interval (any thread; what each timer's callback does).
    void notifyHighResTimerRegistrants(uint64_t intervalNs);

    // What housekeeping keeps, for tests and diagnostics (read on "engineMainQ").
    struct HousekeepingTimes
    {
        uint64_t lastHousekeepingMs;
        uint64_t lastStatisticsMs;
        uint64_t lastTimelineHousekeepingMs;
        uint64_t lastDiscoveryHousekeepingMs;
        uint64_t lastRoundTripTestMs;
    };
    HousekeepingTimes getHousekeepingTimes() const;
    // Tests only: the ms clock housekeeping reads (null restores Utils::getTickMs); set while stopped.
    void setHousekeepingClock(std::function<uint64_t()> clock);
    // The number of core timers and whether the one of an interval runs (on "engineMainQ").
    size_t getCoreTimerCount() const
    {
        return m_coreTimers.size();
    }
    bool isCoreTimerRunning(uint64_t intervalNs) const;
    // The open database connection, or null (on "engineMainQ"); the maintenance flag of the last open.
    sqlite3* getDatabaseHandle() const
    {
        return m_database;
    }
    bool getLastMaintenanceDecision() const
    {
        return m_lastMaintenanceDecision;
    }
    // The loaded external modules, in load order (on "engineMainQ").
    size_t getModuleCount() const
    {
        return m_modules.size();
    }
    const LoadableModule* getModule(size_t index) const;

    // Subscribers: stored by a task on "engineMainQ"; null removes. They must outlive the engine.
    void setEngineNotificationSubscriber(IEngineNotifications* subscriber);
    void setGroupNotificationSubscriber(IGroupNotifications* subscriber);
    void setBridgeNotificationSubscriber(IBridgeNotifications* subscriber);
    void setJunctionNotificationSubscriber(IJunctionNotifications* subscriber);
    void setAudioRecordingNotificationSubscriber(IAudioRecordingNotifications* subscriber);

    // Pools, from any thread.
    IPooledPacket* allocatePooledPacket(IPooledPacket::PooledPacketType_t type) override;
    RtpPacket* allocateRtpPacket();
    // Packets waiting in the RTP packet pool (tests and diagnostics).
    size_t getFreeRtpPacketCount() const
    {
        return m_rtpPacketPool.freeCount();
    }
    // Each packet pool keeps at most this many free packets; the rest are deleted on return.
    static constexpr size_t kMaxFreePooledPackets = 4096;
    // The RTP packet pool, for memory accounting (bytes held, packets made).
    const ThreadsafeObjectPool<RtpPacket>& getRtpPacketPool() const
    {
        return m_rtpPacketPool;
    }
    BlobPacket* allocateBlobPacket();
    ReferencedBuffer* allocateInboundReferencedBuffer(const uint8_t* data, size_t length);
    // A copy of count 16-bit samples (2 x count bytes) from the input-audio pool, reference count 1.
    ReferencedBuffer* allocateInputAudioReferencedBuffer(const int16_t* samples, size_t count);
    // Buffers waiting in the input-audio pool (diagnostics and tests).
    size_t getInputAudioPoolFreeCount() const
    {
        return m_inputAudioPool.freeCount();
    }
    RtpPayloadManager* getRtpPayloadManager();

    // The group registered under the exact id, or null. On "engineMainQ" only.
    Group* getGroup(const std::string& id) const;

    // The group registry (EngineGroupRegistry.cpp). Any thread: each call copies its arguments, queues
    // one task named after itself on "engineMainQ" and returns; the outcome reaches the group
    // subscriber as events.
    void createGroup(const char* json);
    void deleteGroup(const char* id);
    void reconfigureGroup(const char* id, const char* json);
    void leaveAllGroups();
    void deleteAllGroups();
    // The relay links groups share, oldest first (on "engineMainQ"; tests and diagnostics).
    const std::vector<Leaf*>& getLeaves() const
    {
        return m_leaves;
    }
    size_t getGroupCount() const
    {
        return m_groups.size();
    }

    // Operations on one registered group (EngineGroupOperations.cpp). Any thread, queued the same way;
    // an id that is not registered is answered here (a line, and for join and transmit an event).
    // Payloads are arrays allocated with new[] that the engine owns from the call on: the group takes
    // them, or they are deleted when the group is missing or the task is dropped.
    void joinGroup(const char* id);
    void leaveGroup(const char* id);
    void beginGroupTx(const char* id, int32_t txPriority, uint32_t txFlags);
    void beginGroupTxAdvanced(const char* id, const char* json);
    void endGroupTx(const char* id);
    void setGroupRxTag(const char* id, uint16_t tag);
    void muteGroupRx(const char* id);
    void unmuteGroupRx(const char* id);
    void muteGroupTx(const char* id);
    void unmuteGroupTx(const char* id);
    void setGroupRxVolume(const char* id, int32_t left, int32_t right);
    void setGroupRules(const char* id, const char* json);
    void sendGroupBlob(const char* id, uint8_t* payload, size_t size, const char* blobInfoJson);
    void sendGroupRtp(const char* id, uint8_t* payload, size_t size, const char* rtpHeaderJson);
    void sendGroupRaw(const char* id, uint8_t* payload, size_t size, const char* json);
    void registerGroupRtpHandler(const char* id, uint16_t payloadId);
    void unregisterGroupRtpHandler(const char* id, uint16_t payloadId);

    // Reading the settled policy, identity and state (on "engineMainQ", or before the first start).
    const ConfigurationObjects::EnginePolicy& getPolicy() const
    {
        return m_policy;
    }
    const ConfigurationObjects::Identity& getIdentity() const
    {
        return m_identity;
    }
    const _VocadeNodeId_t& getNodeId() const
    {
        return m_nodeId;
    }
    const std::string& getMissionId() const
    {
        return m_missionId;
    }
    const std::string& getDatabaseName() const
    {
        return m_databaseName;
    }
    uint64_t getSystemFlags() const
    {
        return m_systemFlags;
    }
    DiscoveryManager* getDiscoveryManager() const
    {
        return m_discoveryManager;
    }
    bool isStarted() const
    {
        return m_started.load();
    }
    TaskExecutor* getTaskExecutor() const
    {
        return m_queue.load();
    }
    // True on the thread of "engineMainQ".
    bool isOnEngineThread() const
    {
        return std::this_thread::get_id() == m_queueThread.load();
    }

    // Group events (from any thread): copied, queued on "engineMainQ", handed to the group subscriber.
    // These forms are for raisers that are no runtime group (timelines, discovery, tests): the event
    // reaches whichever group holds the id at delivery.
    VOCADE_GROUP_EVENTS(VOCADE_EVENT_OVERRIDE)
    // The same events as a runtime group raises them, with its instanceNumber() in front: dropped at
    // delivery when another instance holds the id by then, so a group created later under the id of a
    // deleted one neither hears what the deleted one queued nor has its reported flags changed by it.
    // An instance of 0 binds nothing. The asset events are never a group's own and ignore it.
    VOCADE_GROUP_EVENTS(VOCADE_EVENT_BOUND)

    // Services the host found itself (EngineDiscovery.cpp): copied and queued for the discovery manager.
    void platformServiceDiscovered(const char* id, const char* json);
    void platformServiceRediscovered(const char* id, const char* json);
    void platformServiceUndiscovered(const char* id);

    // Discovery and relay link events: handled by the discovery and relay glue.
    void onAssetDiscovered(const char* id, const char* json) override;
    void onAssetRediscovered(const char* id, const char* json) override;
    void onAssetUndiscovered(const char* id, const char* json) override;
    void onGroupDiscovered(const char* id, const char* json) override;
    void onGroupRediscovered(const char* id, const char* json) override;
    void onGroupUndiscovered(const char* id, const char* json) override;
    void onForwardWayfarerQueryToActiveDiscoveryManager(const char* json) override;
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* radioJson, const char* gatewayJson) override;
    void onLeafConnecting(Leaf* leaf, void* ctx) override;
    void onLeafPausingConnectionAttempt(Leaf* leaf, void* ctx, uint64_t ms) override;
    void onLeafConnected(Leaf* leaf, void* ctx) override;
    void onLeafDisconnected(Leaf* leaf, void* ctx) override;
    void onLeafRoundtripReport(Leaf* leaf, void* ctx, uint32_t ms, uint32_t rating) override;

    VOCADE_RECORDING_EVENTS(VOCADE_EVENT_OVERRIDE)

    VOCADE_ENGINE_EVENTS(VOCADE_EVENT_OVERRIDE)

    // Microphones and speakers, shared per device id and counted by usage (on "engineMainQ" only). A
    // created instance comes with one usage for the caller and a reference the caller releases after
    // giving the usage back with destroyAudioInput/destroyAudioOutput. Null when audio is off or no
    // device fits; the file form never answers null.
    AudioOutput* createAudioOutput(int16_t deviceId);
    void destroyAudioOutput(AudioOutput* output);
    AudioInput* createAudioInput(int16_t deviceId);
    AudioInput* createAudioInput(const char* uri, int repeatCount);
    void destroyAudioInput(AudioInput* input);
    // The first subscriber starts a microphone, the last one leaving closes it (at once or delayed).
    bool subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target);
    void unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target);
    void addDelayedAudioInput(const char* who, AudioInput* input);
    // A cached clip with a reference for the caller, or null when it cannot be loaded.
    CachedAudioResource* getAudioResource(const char* uri);
    // Closes the delayed microphones whose deadline (Utils::getTickMs scale) is at or before nowMs.
    void checkOnDelayedAudioInputs(uint64_t nowMs);
    // Nothing to set up or feed on this platform: 0, and 0 samples.
    int audioSystemInit();
    int onWriteAndroidMicrophoneAudio(const int16_t* samples, size_t sampleCount);
    int onReadAndroidSpeakerAudio(int16_t* buffer, size_t sampleCount);

    // The audio device registry: platform devices, the policy's named devices and the host's own devices.
    // An entry is reference counted; the registry holds one reference on each.
    class RegistryAudioDevice : public ReferenceCountedObject
    {
    public:
        ConfigurationObjects::AudioDeviceDescriptor descriptor;
        VocadeAudioDeviceCtlFunc_t ctlFunction = nullptr; // host devices only
    };
    // Host threads, under the device lock. The new id (1..32767) or -2.
    int audioDeviceRegister(const char* descriptorJson, VocadeAudioDeviceCtlFunc_t ctlFunction);
    // Always 0; platform and named devices stay (an error line).
    int audioDeviceUnregister(int16_t deviceId);
    // Copies the samples and queues their delivery on "engineMainQ": 0, or -1 for null samples with a
    // count or when no pool buffer could be had.
    int audioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples, size_t sampleCount);
    // Blocks until the host speaker instance has mixed a buffer: the sample count; -1 for a null buffer or
    // a count of 0 or above 32767, -4 on "engineMainQ" (it would wait for itself), -5 without a matching
    // host speaker.
    int audioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t sampleCount);
    // Instance look-ups of host buffer traffic (base id 0). A microphone falls back to the first one of
    // the device when the instance id matches nothing (device id not 0). "engineMainQ", or under the
    // device lock for speakers.
    AudioInput* getMicrophone(int16_t deviceId, int16_t instanceId);
    AudioOutput* getSpeaker(int16_t deviceId, int16_t instanceId);
    // Refills the registry from the platform and the policy (when audio and hardware are enabled).
    void buildAudioDeviceRegistry(bool clearFirst);
    // The caller holds the device lock.
    void mergeAudioDeviceRegistry(const std::vector<AudioUtils::_AudioDeviceInfo_t>& inputs,
                                  const std::vector<AudioUtils::_AudioDeviceInfo_t>& outputs);
    void clearAudioDeviceRegistry();
    // Queues "refreshAudioDevices"; the list reaches onEngineAudioDevicesRefreshed.
    void refreshAudioDevices();
    // The device list as compact JSON; empty while "engineMainQ" takes no tasks. Any thread; on
    // "engineMainQ" itself it is built in place.
    void getAudioDevicesJson(std::string& out);
    // The same, built directly; the caller holds the device lock.
    void _internal_getAudioDevicesJson(std::string& out);
    // The recursive lock of the device registries.
    std::recursive_mutex& getDeviceLock()
    {
        return m_deviceLock;
    }

    // Tests only: the next device id is taken after this value.
    void testSetAudioDeviceIdCounter(int32_t value)
    {
        std::lock_guard<std::recursive_mutex> guard(m_deviceLock);
        m_audioDeviceIdCounter = value;
    }

    // ---- Host network devices (EngineNetworkDevices.cpp) ----
    // A host link registered to carry datagrams; the registry holds one reference on each.
    class RegistryNetworkDevice : public ReferenceCountedObject
    {
    public:
        ConfigurationObjects::NetworkDeviceDescriptor descriptor;
        VocadeNetworkDeviceCtlFunc_t ctlFunction = nullptr;
    };
    // Host threads, under the device lock. The new id (1..32767, its own counter) or -2.
    int networkDeviceRegister(const char* descriptorJson, VocadeNetworkDeviceCtlFunc_t ctlFunction);
    // Always 0; transports made from the device keep their copies.
    int networkDeviceUnregister(int16_t deviceId);
    // True when a registered device's name equals the text, ignoring case.
    bool isRegisteredTransportId(const char* name);
    // The lowest-id device whose name equals the text, ignoring case: its id and control function.
    bool findNetworkDevice(const char* name, int16_t& deviceId, VocadeNetworkDeviceCtlFunc_t& ctlFunction);
    // ---- end of host network devices ----

    // What groups ask of the engine (EngineGroups.cpp). On "engineMainQ" unless said otherwise.
    // A new, unstarted datagram connection: a UdpSocketConnection for an empty transport id, an
    // AppTransport over the lowest-id registered network device named by the id (ignoring case), or null.
    IDatagramSocketConnection* createDirectDatagramSocketConnection(const char* transportId, const char* name,
                                                                    IDatagramSocketConnection::PacketType_t packetType,
                                                                    IPacketReceiver* receiver, uint64_t context);
    // Stops and deletes a connection the factory made; null does nothing.
    void removeDirectDatagramSocketConnection(IDatagramSocketConnection* connection);
    // Counted use of a shared relay link by joined groups: the first starts it, the last leaves it
    // lingering for 5000 ms before housekeeping stops it.
    void connectLeaf(Leaf* leaf);
    void disconnectLeaf(Leaf* leaf);
    // Queue the discovery manager's advert of a joined group and its withdrawal (any thread).
    void advertiseGroup(const char* groupId, int type, const char* rxAddress, int rxPort, const char* txAddress,
                        int txPort);
    void unadvertiseGroup(const char* groupId);
    // Queues the fold of a group's state into its presence item (any thread).
    void updatePresenceForGroup(const char* groupId);
    // The presence item of a group: "groupId", "alias" (audio groups), "status" 0x01 joined, 0x02 connected,
    // 0x04 transmit or receive muted (audio groups).
    static ConfigurationObjects::PresenceDescriptorGroupItem buildPresenceItem(const Group& group);
    // The group's timeline, or null while there is no timeline manager to give one.
    Timeline* allocateTimeline(const char* groupId, const char* groupName);

    // --- Timeline and report requests (EngineTimelines.cpp) ---
    // Called from "apiCallQ" (any thread): each logs, copies its arguments and queues a task named after
    // itself on "engineMainQ" that calls the group, or answers for a group that is not registered. A
    // payload (allocated with new[], or null) belongs to the request from the call on and is freed after
    // the group call, for an unknown group, and when the task is dropped unrun.
    void requestGroupTimelineReport(const char* id, const char* queryJson);
    void requestGroupHealthReport(const char* id);
    void requestGroupStatsReport(const char* id);
    void addGroupTimelineEvent(const char* id, const char* eventJson, uint8_t* payload, size_t size);
    void updateGroupTimelineEvent(const char* id, const char* eventJson, uint8_t* payload, size_t size);
    void deleteGroupTimelineEvent(const char* id, const char* eventId);
    // The timeline manager, null while timelines are not recorded (on "engineMainQ").
    TimelineManager* getTimelineManager() const
    {
        return m_timelineManager.get();
    }
    // --- end of timeline requests ---

    // File recordings of the default microphone, kept by request id (EngineRecordings.cpp). Called from
    // "apiCallQ" (or on "engineMainQ" itself); each does its work in a waited task on "engineMainQ".
    // A begin whose id is already recording fails and leaves the first recording going.
    void beginFileRecording(const char* requestJson);
    void endFileRecording(const char* recordingId);
    // The ids with an entry (on "engineMainQ").
    size_t getFileRecordingCount() const
    {
        return m_recordings.size();
    }

    // Tests only: registers a group (one reference) without creating it, on "engineMainQ".
    void testRegisterGroup(Group* group);

    // ---- Bridges (EngineBridges.cpp) ----
    // Any thread: each copies its argument and queues one task ("createBridge", "deleteBridge") on
    // "engineMainQ"; the outcome reaches the bridge subscriber. A creation with the id of a registered
    // bridge replaces it; a refused one leaves bridges and wiring as they were.
    void createBridge(const char* json);
    void deleteBridge(const char* id);
    // The bridge registered under the exact id, or null (on "engineMainQ").
    Bridge* getBridge(const std::string& id) const;
    size_t getBridgeCount() const
    {
        return m_bridges.size();
    }
    // ---- end of bridges ----

    // Group receive paths (EngineGroupReceive.cpp). The engine's ms timers (any thread).
    TimerManager* getTimerManager()
    {
        return &m_timerManager;
    }
    // A talker's buffer drained after its end of transmission: queued (any thread), then handed to the
    // group on "engineMainQ".
    void onNotifyGroupInboundRtpProcessorDrained(const std::string& groupId, uint32_t ssrc);

    // ---- Relay link events and presence descriptors (EngineRelay.cpp) ----
    // Queues the host's own presence descriptor for the presence group of that id, or for every presence
    // group when the id is empty; true once queued.
    bool updatePresenceDescriptor(const char* groupId, const char* descriptorJson, bool forceBeacon);

private:
    enum class LeafEvent
    {
        connecting,
        pausing,
        connected,
        disconnected,
        roundtrip
    };
    // The link's detail document, built on the calling thread, delivered to the junction subscriber.
    void raiseLeafEvent(LeafEvent event, Leaf* leaf, uint64_t pauseMs, uint32_t ms, uint32_t rating);
    // After a presence group connects, every group's presence item is folded in again (instance: as for
    // the group events).
    void refreshPresenceAfterGroupConnected(const char* groupId, uint64_t instance);
    // ---- end of relay block ----

private:
    using SimpleGroupOp = void (IGroupNotifications::*)(const char*, const char*);
    using DocumentGroupOp = void (IGroupNotifications::*)(const char*, const char*, const char*);
    using PayloadGroupOp = void (IGroupNotifications::*)(const char*, const char*, const uint8_t*, size_t, const char*);
    enum class PayloadKind
    {
        blob,
        rtp,
        raw
    };
    enum class Follow
    {
        none,
        signpost,
        joined,
        left,
        txStarted,
        txEnded
    };

    using RecordingOp = void (IAudioRecordingNotifications::*)(const char*, const char*);

    bool submit(const char* name, TaskExecutor::Task task);
    // instance: the raising group's instance number, or 0 for whichever group has the id at delivery.
    template <SimpleGroupOp op>
    void raiseSimple(uint64_t instance, const char* name, const char* id, const char* detail, Follow follow);
    // lookup: delivered only while the raising group is registered; otherwise also when no group is.
    template <DocumentGroupOp op>
    void raiseDocument(uint64_t instance, const char* name, const char* id, const char* document, const char* detail,
                       bool lookup);
    template <DocumentGroupOp op>
    void raiseReport(uint64_t instance, const char* name, const char* id, const char* document, const char* detail);
    void raisePayload(uint64_t instance, const char* name, const char* id, const char* document, const uint8_t* payload,
                      size_t size, const char* detail, PayloadKind kind);
    // The group registered under the id if it is the raising instance (whichever group for 0), or null.
    Group* getRaisingGroup(const std::string& id, uint64_t instance) const;
    template <RecordingOp op> void raiseRecording(const char* name, const char* id, const char* detail);
    bool isBlobForAnotherNode(const std::string& blobInfoJson, bool& readable) const;

    void initialize();
    void deinitialize();
    void _internal_stop();
    void notifyInterfaceThatEngineHasStopped();
    void setAcceptingTasks(bool accepting);

    // Steps owned by the database, housekeeping, discovery, audio, group, bridge and module code.
    void openDatabase();
    void closeDatabase();
    void setupAndStartDiscovery();
    bool loadModules();
    void unloadModules();
    void startHouseKeeper();
    void stopHouseKeeper();
    void startWatchdog();
    void stopWatchdog();
    void clearAllTimers();
    void setupDatabase();
    void verifyDatabase();
    void performHousekeepingTask();
    uint64_t nowMs() const;
    void housekeepSpeakers();
    void startTimer(uint64_t intervalNs);
    void stopTimer(uint64_t intervalNs);
    static bool houseKeeperTimerCallbackHook(uint64_t timerId, void* engine);
    static bool highResTimerCallbackHook(void* engine, uint64_t intervalNs);
    void audioSystemShutdown();
    void stopAllDelayedAudioInputs();
    void releaseCachedAudioResources();
    void releaseAudioDeviceRegistry();
    void _internal_deleteGroup(const std::string& id);
    // Runs a recording operation on "engineMainQ" and waits for it.
    void runRecordingTask(const char* name, std::function<void()> work);
    // Stops, writes and forgets one recording; answers whether its file was written.
    bool finishFileRecording(const std::string& id);
    // At stop: every recording is written and its end delivered before audio shuts down.
    void endAllFileRecordings();
    // Group registry tasks (EngineGroupRegistry.cpp), on "engineMainQ".
    // A discovered group's relay entries keep their own (possibly empty) certificate and key.
    void _internal_createGroup(const std::string& json, bool discovered = false);
    void _internal_reconfigureGroup(const std::string& id, const std::string& json);
    void _internal_leaveAllGroups();
    void _internal_deleteAllGroups();
    // Shares or makes the relay link of a cluster and counts the use; releases one use.
    Leaf* acquireLeaf(const ConfigurationObjects::JunctionCluster& cluster);
    void releaseLeaf(Leaf* leaf);
    // Raises a group event straight to the host-facing subscriber (on "engineMainQ").
    void notifyGroupSubscriber(SimpleGroupOp op, const std::string& id, const char* detail);
    // Ends a transmission the host was told of, before a departing group's onGroupLeft.
    void reportTxEndedOnDeparture(Group* group);
    // Bridges (EngineBridges.cpp), on "engineMainQ". Every registered group's bridging targets are
    // rebuilt from the bridges: after bridge creation and deletion and after group creation and deletion.
    void wireUpBridges();
    void _internal_createBridge(const std::string& json);
    // The payload sends (EngineGroupOperations.cpp): one task record owning the copies and the payload.
    struct GroupSend;
    void queueGroupSend(const char* name, PayloadKind kind, const char* id, uint8_t* payload, size_t size,
                        const char* json);
    static void runGroupSend(void* engine, void* send);
    static void dropGroupSend(void* engine, void* send);
    void _internal_deleteBridge(const std::string& id, bool notify);

    ConfigurationObjects::EnginePolicy m_policy;
    ConfigurationObjects::Identity m_identity;
    _VocadeNodeId_t m_nodeId{};
    uint64_t m_systemFlags = 0;
    CertStore* m_certStore = nullptr;
    std::string m_tempStoragePath;
    std::string m_missionId;
    // Read off "engineMainQ" by timer threads and registrars.
    std::atomic<bool> m_started{false};

    std::atomic<TaskExecutor*> m_queue{nullptr};
    std::atomic<std::thread::id> m_queueThread{};
    TimerManager m_timerManager;
    std::unique_ptr<RtpPayloadManager> m_payloadManager;
    DiscoveryManager* m_discoveryManager = nullptr;
    // Ids of registered groups that discovered assets created; only those leave with their asset.
    std::set<std::string> m_assetGroupIds;
    std::unique_ptr<TimelineManager> m_timelineManager;

    std::map<std::string, Group*> m_groups;
    std::map<std::string, Bridge*> m_bridges;
    std::vector<Leaf*> m_leaves;

    IEngineNotifications* m_engineSubscriber = nullptr;
    IGroupNotifications* m_groupSubscriber = nullptr;
    IBridgeNotifications* m_bridgeSubscriber = nullptr;
    IJunctionNotifications* m_junctionSubscriber = nullptr;
    IAudioRecordingNotifications* m_recordingSubscriber = nullptr;

    // Guards the audio and network device registries.
    std::recursive_mutex m_deviceLock;
    // Audio devices and their instances: the registry under the device lock; the maps on "engineMainQ"
    // (the speaker map also under the device lock, for host reads).
    using AudioInstanceKey = std::tuple<uint64_t, int16_t, int16_t>; // (base id, device id, instance id)
    struct DelayedAudioInput
    {
        AudioInput* input;
        uint64_t deadlineMs;
    };
    int16_t takeAudioDeviceId();
    // The next free id after counter (1..32767, wrapping to 1), stored back in counter; 0 when none is
    // free. Shared by the audio and network registries; the caller holds the device lock.
    static int16_t chooseDeviceId(int32_t& counter, const std::function<bool(int16_t)>& taken);
    static void deliverHostWrite(void* engine, void* buffer);
    static void dropHostWrite(void* engine, void* buffer);
    RegistryAudioDevice* pickAudioDevice(const char* call, int16_t deviceId, uint32_t direction);
    std::map<int16_t, RegistryAudioDevice*> m_audioDevices;
    int32_t m_audioDeviceIdCounter = 0;
    // Host network devices, under the device lock; the entries are released with the engine.
    struct NetworkDeviceRegistry
    {
        std::map<int16_t, RegistryNetworkDevice*> entries;
        int32_t idCounter = 0;
        ~NetworkDeviceRegistry();
    };
    NetworkDeviceRegistry m_networkDevices;
    std::map<AudioInstanceKey, AudioInput*> m_microphones;
    std::map<AudioInstanceKey, AudioOutput*> m_speakers;
    std::vector<DelayedAudioInput> m_delayedAudioInputs;
    uint64_t m_fileMicrophoneCounter = 0;
    std::map<std::string, CachedAudioResource*> m_audioResources;
    // The running file recordings, on "engineMainQ" only.
    struct _RecordingTracker_t
    {
        AudioInput* input;    // one usage of ours
        Recording* recording; // owned
    };
    std::map<std::string, _RecordingTracker_t> m_recordings;

    sqlite3* m_database = nullptr;
    std::string m_databaseName;
    bool m_maintenance = false;
    bool m_lastMaintenanceDecision = false;

    bool m_houseKeeperActive = false;
    uint64_t m_houseKeeperTimerId = 0;
    // The period in force: the policy's, or 1000 when the policy's is below 1.
    std::atomic<uint64_t> m_houseKeeperIntervalMs{1000};
    std::atomic<uint64_t> m_lastHousekeepingMs{0};
    uint64_t m_lastStatisticsMs = 0;
    uint64_t m_lastTimelineHousekeepingMs = 0;
    uint64_t m_lastDiscoveryHousekeepingMs = 0;
    uint64_t m_lastRoundTripTestMs = 0;
    std::function<uint64_t()> m_clockMs;

    struct _TimerRegistrantTracker_t
    {
        IHighResTimerNotification* target;
        uint64_t tickCount;
    };
    struct _TimerTracker_t
    {
        bool running = false;
        std::unique_ptr<HighResolutionTimer> timer;
        std::vector<_TimerRegistrantTracker_t> registrants;
    };
    std::map<uint64_t, _TimerTracker_t> m_coreTimers;

    // A loaded module and the descriptor the engine attached to it (the engine owns both).
    struct ModuleSlot
    {
        std::unique_ptr<ConfigurationObjects::ExternalCodecDescriptor> descriptor;
        std::unique_ptr<LoadableModule> module;
    };
    std::vector<ModuleSlot> m_modules;

    ThreadsafeObjectPool<RtpPacket> m_rtpPacketPool{kMaxFreePooledPackets};
    ThreadsafeObjectPool<BlobPacket> m_blobPacketPool{kMaxFreePooledPackets};
    BufferPool m_inputAudioPool;
    // Received datagrams: a flood's large ones are not kept.
    BufferPool m_inboundPool{kMaxFreePooledPackets, 8192};
};
