#pragma once

#include "audio/IAudioCapturedNotification.h"
#include "audio/IAudioEntityNotification.h"
#include "audio/codecs/IDecoder.h"
#include "audio/codecs/IEncoder.h"
#include "config/EventDetails.h"
#include "config/Group.h"
#include "config/PresenceDescriptor.h"
#include "config/RequestDocuments.h"
#include "media/IPacketTransformerInformationProvider.h"
#include "media/InboundRtpProcessor.h"
#include "media/RtpPacket.h"
#include "media/SourceProbation.h"
#include "media/TokenBucket.h"
#include "net/IPacketReceiver.h"
#include "net/relay/IStreamNotifications.h"
#include "runtime/ReferenceCountedObject.h"
#include "runtime/VocadeTypes.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class AudioInput;
class AudioOutput;
class Engine;
class IPooledPacket;
class RtpPacket;
class IDatagramSocketConnection;
class Leaf;
class PCapper;
class TaskExecutor;
class Timeline;
class TimelineEvent;
namespace AudioUtils {
class AudioGate;
}
namespace Crypto {
class Transformer;
}

// The runtime talk group: one per group the host created. It keeps its own copy of the group's
// configuration, reaches its peers through the engine's datagram connections or through streams on
// shared relay links, encrypts whole datagrams when the group has a password, owns its audio devices,
// timeline and packet-capture files, and reports every change through the engine's group events.
//
// Threads: every operation, and every task the group queues, runs on the engine's "engineMainQ"; the
// group has no lock of its own. Socket reader threads and relay-link threads enter only through the
// IPacketReceiver and stream callbacks, which touch nothing but the reference count (and the atomic
// main-socket number) and queue the work; each queued task holds a reference on the group until it
// has run or been discarded. The engine deletes a group only by releasing its reference.
class Group : public ReferenceCountedObject,
              public IPacketReceiver,
              public IAudioCapturedNotification,
              public IStreamNotifications,
              public IAudioEntityNotification,
              public IPacketTransformerInformationProvider,
              public IInboundRtpProcessorGroup
{
public:
    // Connection types and states.
    static constexpr int kConnectionMulticast = 1;
    static constexpr int kConnectionRelay = 2;
    static constexpr int kStateNone = 0;
    static constexpr int kStateConnected = 2;
    // Socket contexts: the main, RTCP presence and priority sockets.
    static constexpr uint64_t kMainSocketContext = 0;
    static constexpr uint64_t kRtcpPresenceSocketContext = 1;
    static constexpr uint64_t kPrioritySocketContext = 2;

    // One relay link the group uses, in creation order.
    struct _LeafTracker_t
    {
        Leaf* leaf = nullptr;
        std::string missionId;
        uint16_t token = 0; // 0 while no stream is registered
    };

    Group();
    ~Group() override;

    // Set by the engine before configure.
    void setEngine(Engine* engine);
    void setTaskExecutor(TaskExecutor* executor);
    void setKey(const std::string& key);
    const std::string& getKey() const
    {
        return m_key;
    }
    // The monotonic ms clock every group deadline reads (Utils::getTickMs unless a test steps one).
    void setClock(std::function<uint64_t()> clock);
    // How long a leave waits for queued packets (trailers, a goodbye) to reach the network before the
    // sockets go; 50 ms unless a test on a loaded machine needs more.
    void setLeaveFlushWaitMs(uint64_t ms)
    {
        m_leaveFlushWaitMs = ms;
    }

    // Takes over a configuration at creation; false with the status set when the group cannot run.
    bool configure(const ConfigurationObjects::Group* configuration,
                   ConfigurationObjects::GroupCreationDetail::CreationStatus_t* status);
    // Changes only the audio devices of a live group.
    bool reconfigure(const ConfigurationObjects::Group* configuration,
                     ConfigurationObjects::GroupReconfigurationDetail::ReconfigurationStatus_t* status);

    bool setupEncryption();
    void clearEncryption();

    void addLeaf(Leaf* leaf, const char* missionId);
    void getLeaves(std::vector<Leaf*>& leaves) const;

    bool join();
    bool leave(bool notify);

    void setupDirectDatagramConnection();
    void tearDownDirectDatagramConnection();
    void tearDownJunctionConnection();

    void openCappers();
    void closeCappers();

    // New SSRC, timestamp and sequence number; the next packet carries the marker.
    void rtpReset();

    // Periodic duties, called by engine housekeeping.
    void performHousekeeping();

    // Read and written by the engine alone, on "engineMainQ", so the host hears of each join and each
    // transmission at most once.
    bool joinReported = false;
    bool txStartReported = false;
    // Unique to this object in the process: events it queues are delivered only while it, and not a
    // group created later under the same id, is registered.
    uint64_t instanceNumber() const
    {
        return m_instanceNumber;
    }

    // IPacketReceiver: the three state events come from socket threads and are queued.
    void onPacketReceiverConnected(uint64_t context) override;
    void onPacketReceiverConnectFailed(uint64_t context) override;
    void onPacketReceiverDisconnected(uint64_t context) override;
    void onPacketReceived(uint64_t context, ReferencedBuffer* buffer) override;
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t context, const uint8_t* data,
                                                               size_t length) override;
    void onPacketReceiverDatagramTooLong(uint64_t context, size_t length) override;

    // IAudioCapturedNotification (the outbound media path answers these for real).
    bool onAudioCapturePreEncode(const short* pcm, size_t count, AudioUtils::Vad::VadResult_t vad) override;
    void onEncodedAudioCaptured(const uint8_t* data, size_t bytes, size_t samples,
                                AudioUtils::Vad::VadResult_t vad) override;
    uint32_t onAudioCaptureQueryEncoderKey() override;
    int onAudioCaptureQueryEncoderFramingSize() override;
    int onAudioCaptureQueryEncoderBlockCount() override;
    bool onAudioCaptureQueryEncoderAllowDtx() override;
    void onAudioCaptureProvidedInfo(uint16_t payloadType, uint16_t rtpTsMultiplier, uint16_t framingMs,
                                    uint16_t blockCount, double smoothingTxMs) override;

    // IStreamNotifications: on the link's "leafQ"; connection changes are queued.
    void onStreamConnected(Leaf* leaf, uint16_t clientToken) override;
    void onStreamDisconnected(Leaf* leaf, uint16_t clientToken, DisconnectedReason_t reason) override;
    void onStreamBlobReceived(Leaf* leaf, uint16_t clientToken, uint8_t* data, size_t length) override;

    void onAudioEntityNotification(AudioEntity* entity, NotificationEvent_t event) override;
    int onPacketTransformerRequest(int request, const uint8_t* in, size_t inSize, uint8_t* out,
                                   size_t outSize) override;

    // What the engine and the other group operations read (on "engineMainQ").
    const ConfigurationObjects::Group& getConfiguration() const
    {
        return m_config;
    }
    const std::string& getId() const
    {
        return m_config.id;
    }
    int getType() const
    {
        return static_cast<int>(m_config.type);
    }
    // For the engine's tests, which register groups they never configure.
    void setId(const std::string& id)
    {
        m_config.id = id;
        m_key = id;
    }
    void setType(int type)
    {
        m_config.type = static_cast<ConfigurationObjects::Group::Type_t>(type);
    }
    // Tests only: the group takes over one reference on each (either may be null), as if configured
    // with a timeline and transmitting.
    void adoptTimelineForTest(Timeline* timeline, TimelineEvent* txEvent)
    {
        m_timeline = timeline;
        m_txTimelineEvent = txEvent;
    }
    Timeline* getTimeline() const
    {
        return m_timeline;
    }
    bool isJoined() const
    {
        return m_joined;
    }
    bool isTransmitting() const
    {
        return m_transmitting;
    }
    bool isRxMuted() const
    {
        return m_rxMuted;
    }
    bool isTxMuted() const
    {
        return m_txMuted;
    }
    // Whether the active connection (sockets or relay stream) is up.
    bool isConnected() const;
    int getPrimaryConnectionType() const
    {
        return m_primaryConnectionType;
    }
    int getActiveConnectionType() const
    {
        return m_activeConnectionType;
    }
    uint64_t getFailoverDeadlineMs() const
    {
        return m_failoverDeadlineMs;
    }
    IDatagramSocketConnection* getMainSocket() const
    {
        return m_mainSocket;
    }
    IDatagramSocketConnection* getTxSocket() const
    {
        return m_txSocket;
    }
    // How many of the main, RTCP presence and priority slots hold a socket.
    int getSocketCount() const;
    const std::vector<_LeafTracker_t>& getLeafTrackers() const
    {
        return m_leafTrackers;
    }
    Crypto::Transformer* getEncryptor() const
    {
        return m_encryptor.get();
    }
    Crypto::Transformer* getDecryptor() const
    {
        return m_decryptor.get();
    }
    AudioInput* getAudioInput() const
    {
        return m_input;
    }
    AudioOutput* getAudioOutput() const
    {
        return m_output;
    }
    AudioUtils::AudioGate* getInputGate() const
    {
        return m_gateIn.get();
    }
    PCapper* getRxCapper() const
    {
        return m_rxCapper.get();
    }
    PCapper* getTxCapper() const
    {
        return m_txCapper.get();
    }
    uint32_t getSsrc() const
    {
        return m_ssrc;
    }
    uint32_t getRtpTimestamp() const
    {
        return m_rtpTimestamp;
    }
    uint16_t getRtpSequence() const
    {
        return m_rtpSequence;
    }
    bool isFirstPacket() const
    {
        return m_firstPacket != 0;
    }
    const ConfigurationObjects::PresenceDescriptor& getOwnPresenceDescriptor() const
    {
        return m_ownDescriptor;
    }
    // The directory of the packet-capture files, under the engine's data directory.
    std::string getCaptureDirectory() const;

    // ---- Transmit (GroupTransmit.cpp) ----
    // The receive path's question for each talker packet a processor accepted while the group
    // transmits: may this talker take the channel from us?
    void evaluateTxUsurpation(uint8_t talkerPriority, uint32_t talkerSsrc, uint16_t talkerSequence);

    // Transmit requests: every outcome reaches the host as a transmit event. False only for internal
    // failures (the plain form when its parameters cannot be written).
    bool beginTx(int priority, uint32_t flags);
    bool beginTxAdvanced(const char* json);
    // Ends a transmission with the status reported to the host; false for a non-audio group.
    bool endTx(int status);
    // False for a non-audio group.
    bool muteTx();
    bool unmuteTx();
    bool muteRx();
    bool unmuteRx();

    // The outbound path. The packet passes to it in every case: it is sent or released. sendToNetwork
    // may queue it for transmit smoothing; _internal_sendToNetwork sends at once.
    void sendToNetwork(IPooledPacket* packet, bool preferUdp, bool smoothable, bool rangerEligible);
    void _internal_sendToNetwork(IPooledPacket* packet, bool preferUdp, bool rangerEligible);

    // What tests and diagnostics read of a transmission (on "engineMainQ").
    const ConfigurationObjects::AdvancedTxParams& getTxParams() const
    {
        return m_txParams;
    }
    bool isTxAudioAllowed() const
    {
        return m_txAudioAllowed;
    }
    // The talker header the transmission sends (empty when it sends none).
    const uint8_t* getTxHeaderExtension() const
    {
        return m_txHeaderExtension;
    }
    size_t getTxHeaderExtensionLength() const
    {
        return m_txHeaderExtensionLength;
    }
    size_t getSmoothingQueueLength() const
    {
        return m_smoothingCount;
    }
    bool isSmoothingTimerRunning() const
    {
        return m_smoothingTimerRunning;
    }
    const ConfigurationObjects::TrafficCounter& getTxTrafficCounter() const
    {
        return m_txTraffic;
    }

    // ---- Receive (GroupReceive*.cpp) ----
    // Bounds on what peers can make a group keep.
    static constexpr size_t kMaxTalkerProcessors = 1024; // active and retired together
    static constexpr size_t kMaxRtcpNames = 1024;
    static constexpr size_t kMaxCachedDecoders = 1024;
    static constexpr size_t kMaxPresenceNodes = 4096;
    static constexpr size_t kMaxPendingDatagrams = 4096; // waiting for "engineMainQ"
    static constexpr size_t kMaxPendingBytes = 8u << 20; // their bytes together
    static constexpr size_t kMaxQueuedPackets = 4096;    // in the jitter buffers of all talkers together
    // An audio datagram that waited longer than the jitter window (the jitter buffer's largest target at a
    // steady 20 ms arrival) is shed before it is decoded, so that an engine that cannot decode every talker
    // in time keeps its lag bounded and still plays what is fresh. The window counts as at least the first
    // and at most the second: beyond a quarter second a crowd fills the count bound above (4096 datagrams
    // are 0.4 s of 200 talkers), which drops the newest datagrams instead of the oldest.
    static constexpr uint64_t kMinShedWaitMs = 100;
    static constexpr uint64_t kMaxShedWaitMs = 250;
    static constexpr uint64_t kErrorReportIntervalMs = 30000;
    static constexpr uint64_t kDefaultInboundCheckIntervalMs = 250;
    // New talkers that passed probation: this many at once, then one more per interval (the talker cap stays
    // the ceiling). Only a flood whose made-up sources each send in sequence reaches it: the burst lets a
    // crowd of 200 that presses together in, and bounds what such a flood costs at once (a G.711 talker's
    // rate converter alone is about 0.44 MB); the refill covers four new presses a second, each a new SSRC.
    static constexpr uint32_t kTalkerAdmissionBurst = 200;
    static constexpr uint64_t kTalkerAdmissionIntervalMs = 250;
    // New receive timeline events (each a file): this many at once, then one per interval. Far above what
    // people pressing in turn make, it keeps a flood of talkers from writing hundreds of files and pushing
    // the group's history out of the timeline; a transmission refused its event is played, not recorded.
    static constexpr uint32_t kRxEventBurst = 16;
    static constexpr uint64_t kRxEventIntervalMs = 1000;
    // A returning talker skips probation and the admission budget once it has carried this many packets
    // (half a second of speech at 20 ms packets).
    static constexpr uint64_t kEstablishedTalkerPackets = 25;
    // Sources whose talker header the ignore list matched, remembered so that their packets without a header
    // are refused too; and how long the probation table stays after its last use before it is given back.
    static constexpr size_t kMaxIgnoredSources = 64;
    static constexpr uint64_t kProbationIdleReleaseMs = 10000;
    // Talker list events to the host: this many at once, then one per interval; changes in between are
    // sent, as the list they left, by the next expiry check.
    static constexpr uint32_t kTalkersEventBurst = 10;
    static constexpr uint64_t kTalkersEventIntervalMs = 100;
    // The most talkers retired (each a list rebuild's worth of work and a timeline commit), and the most
    // retired talkers dropped or nodes expired, by one task on "engineMainQ"; the rest follow in a task
    // queued behind whatever else waits.
    static constexpr size_t kMaxRetirementsPerStep = 64;
    static constexpr size_t kMaxRemovalsPerStep = 256;
    static constexpr size_t kTrimAfterReleases = 16;

    // One node heard on a presence group (and this node's own entry).
    struct _NodeTracker_t
    {
        bool self = false;
        uint64_t expiry = 0; // group clock ms; all ones for the own entry
        std::string descriptor;
        // What the host was last told of the node: when, and the descriptor without its announcement times.
        uint64_t reportedMs = 0;
        std::string reportedContent;
    };
    // A talker name learnt from RTCP source descriptions.
    struct _RtcpCnameCacheEntry_t
    {
        uint32_t ssrc = 0;
        uint64_t lastSeen = 0;
        char cname[17] = {}; // 16 bytes, zero-padded, and a terminator
    };
    // A decoder kept per talker and payload type for bridged groups.
    struct _CachedDecoder_t
    {
        std::unique_ptr<IDecoder> decoder;
        uint64_t lastUse = 0; // 0 until first used
    };

    // The reception in progress: time of its last packet (0 when none) and the highest priority heard.
    uint64_t getLastRxTickMs() const
    {
        return m_lastRxTickMs;
    }
    uint8_t getHighestRxPriority() const
    {
        return m_highestRxPriority;
    }
    // For tests of the transmit half, which has no receive path to set them.
    void setReceptionForTest(uint64_t lastRxTickMs, uint8_t highestPriority)
    {
        m_lastRxTickMs = lastRxTickMs;
        m_highestRxPriority = highestPriority;
    }

    // Payload datagrams. With ownsData the group takes the data (an array allocation) in every case.
    bool sendBlob(const uint8_t* data, size_t length, const char* blobInfoJson, bool ownsData);
    bool sendRtp(const uint8_t* data, size_t length, const char* rtpHeaderJson, bool ownsData);
    // sendRaw and forwardRtpPacket are bridging's (below).
    bool registerRtpHandler(uint16_t payloadType);
    bool unregisterRtpHandler(uint16_t payloadType);

    // Steps of the receive task, for its tests (on "engineMainQ"). The datagram is already decrypted.
    void processReceivedDatagram(uint64_t context, const uint8_t* data, size_t length);
    bool processAsBlob(const uint8_t* data, size_t length);
    bool processAsHandledRtp(const uint8_t* data, size_t length);
    // A compound RTCP datagram: the SSRC and CNAME (pointing into data) of its source descriptions.
    bool processRtcpPacket(const uint8_t* data, size_t length, uint32_t* ssrc, const uint8_t** cname,
                           size_t* cnameLength);
    uint16_t translatedRtpPayloadTypeForInbound(uint16_t payloadType) override;
    bool shouldIgnoreBasedOnHeaderExtension(const RtpUtils::_ExtendedParsedVocadeRtpHeaderExtension_t* header) override;

    // Talkers (on "engineMainQ").
    InboundRtpProcessor* addInboundProcessor(uint32_t ssrc);
    void cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(InboundRtpProcessor* processor);
    void notifyInboundRtpProcessorDrained(uint32_t ssrc);
    void makeFinalDeterminationOfRxEnded();
    void rebuildSpeakerListAndNotify();
    std::unique_ptr<ConfigurationObjects::GroupTalkers> buildRxSpeakerInfo() const;
    void setInboundsSilenceBasedOnPriority();
    const std::string& getGroupId() const override
    {
        return m_config.id;
    }
    int32_t getRxVolumePerc(InboundRtpProcessor* processor) override;
    void getRxAudioTraits(bool* muted, int* leftVolume, int* rightVolume, int* gain) override;
    void onNotifyGroupInboundRtpProcessorDrained(const std::string& groupId, uint32_t ssrc) override;
    bool reserveQueuedPacket() override;
    void releaseQueuedPacket() override;
    // Drops retired talkers past their lifetime (all of them for 0), at most limit; true when some
    // past their lifetime remain.
    bool removeZombieInbounds(uint64_t now, size_t limit = SIZE_MAX);
    TimelineEvent* allocateAudioEvent(int direction) override;
    static bool inboundCheckTimerCallbackHook(uint64_t timerId, void* group);
    // Retires at most kMaxRetirementsPerStep expired talkers and queues itself again for the rest.
    void checkForExpiredInbounds();
    // Sends the talker list when changes were held back (any pending one is the current list).
    void flushTalkersChanged();

    // Bridging's decoder cache.
    _CachedDecoder_t* addCachedDecoder(uint32_t ssrc, uint16_t payloadType);
    void removeStaleCachedDecoders(uint64_t now);
    void clearCachedDecoders();

    // The receive side's periodic duties: expired nodes and RTCP names, stale decoders, old zombies
    // (at most kMaxRemovalsPerStep nodes and as many zombies per call; a follow-up task does the rest).
    void performReceiveHousekeeping(uint64_t now);
    void generateHealthReport();

    // What tests and reports read (on "engineMainQ").
    const ConfigurationObjects::GroupHealthReport& getHealthCounters() const
    {
        return m_health;
    }
    const ConfigurationObjects::TrafficCounter& getRxTraffic() const
    {
        return m_rxTraffic;
    }
    bool isReceptionActive() const
    {
        return m_rxActive;
    }
    size_t getActiveInboundCount() const
    {
        return m_inbounds.size();
    }
    size_t getZombieInboundCount() const
    {
        return m_zombies.size();
    }
    // Packets queued by all talkers (any thread), and packets refused because that reached its limit.
    size_t getQueuedPacketCount() const
    {
        return m_rxQueuedPackets.load();
    }
    uint64_t getQueueFullRefusals() const
    {
        return m_rxQueueFullRefusals;
    }
    // Bytes held by the packets of every talker, active and retired (memory accounting and tests).
    size_t getReceiveHeldBytes() const;
    InboundRtpProcessor* findInbound(uint32_t ssrc) const;
    size_t getRtcpNameCount() const
    {
        return m_cnameCache.size();
    }
    const _RtcpCnameCacheEntry_t* findRtcpName(uint32_t ssrc) const;
    size_t getCachedDecoderCount() const
    {
        return m_cachedDecoders.size();
    }
    const std::map<std::string, _NodeTracker_t>& getNodeTrackers() const
    {
        return m_nodeTrackers;
    }
    const std::set<uint16_t>& getRtpHandlers() const
    {
        return m_rtpHandlers;
    }
    const std::string& getLastTalkersDocument() const
    {
        return m_lastTalkersJson;
    }
    uint64_t getInboundCheckTimerId() const
    {
        return m_inboundCheckTimerId;
    }
    // Any thread: datagrams queued for "engineMainQ" and not yet handled, and their bytes.
    size_t getPendingRxDatagrams() const
    {
        return m_rxPending.load();
    }
    size_t getPendingRxBytes() const
    {
        return m_rxPendingBytes.load();
    }
    // Any thread: datagrams the intake dropped at the count or byte bound, and new talkers refused.
    uint64_t getIntakeCountDrops() const
    {
        return m_rxIntakeCountDrops.load();
    }
    uint64_t getIntakeByteDrops() const
    {
        return m_rxIntakeByteDrops.load();
    }
    uint64_t getTalkerAdmissionRefusals() const
    {
        return m_talkerAdmissionRefusals;
    }
    // "engineMainQ": audio datagrams shed after waiting longer than getShedWaitMs, and that wait.
    uint64_t getIntakeLateDrops() const
    {
        return m_health.intakeLateDrops;
    }
    uint64_t getShedWaitMs() const;
    // Transmissions refused a receive event by its budget ("engineMainQ").
    uint64_t getRxEventsRefused() const
    {
        return m_rxEventsRefused;
    }
    // Sources now on probation, and sources that left it without passing ("engineMainQ").
    size_t getSourcesOnProbation() const
    {
        return m_probation.onProbation();
    }
    uint64_t getProbationsFailed() const
    {
        return m_probation.failed();
    }
    // From now on announcements find the packet pool empty (1) or fail to encrypt (2); 0 ends it.
    void setPresenceFaultForTest(int fault);
    // Until the rules, rx tag and bridging have their own writers: tests set them here.
    void setRxVolumeRuleForTest(const std::string& alias, const std::string& nodeId, int32_t level);
    void setRxTagForTest(uint16_t tag);

private:
    // Queues a callback task on "engineMainQ" holding a reference until it has run or been discarded.
    void submitHeld(const char* name, std::function<void()> work);
    void handleSocketEvent(const char* name, uint64_t serial);
    bool holdsStream(const Leaf* leaf, uint16_t token) const;
    void handleStreamConnected(Leaf* leaf, uint16_t token, const std::string& peer);
    void handleStreamDisconnected(Leaf* leaf, uint16_t token, int reason, const std::string& peer);
    void releaseAudioInput(AudioInput*& input);
    void releaseAudioOutput(AudioOutput*& output);
    std::string connectionDetail(int connectionType, const std::string& peer, bool asFailover,
                                 const char* reason) const;
    IDatagramSocketConnection* createSocket(const char* transportId, uint64_t context);
    void removeSocket(IDatagramSocketConnection*& slot);
    void resetJoinState();
    void scheduleFailover(const char* what);
    uint64_t nowMs() const;
    bool configureAudioDevices(ConfigurationObjects::GroupCreationDetail::CreationStatus_t* status);

    // Steps owned by the presence and bridging code. dropBridgingState (leave and destruction) stops and
    // deletes the re-encoding outputs and the mix's encoder; the targets stay the engine's.
    void dropBridgingState();
    void sendPresenceAnnouncement();
    void forgetPresenceNodes();
    void clearPresenceAnnouncementTimes();
    void prepareIgnoredSources();

    // ---- Transmit (GroupTransmit.cpp) ----
    // The registrant of the engine's shared timer of the smoothing period (defined with the transmit code).
    class TxSmoothingTimerNotification;
    static void deleteTxSmoothingTimer(TxSmoothingTimerNotification* timer);
    void stopTxSmoothing();
    bool waitForOutboundFlush(uint64_t maxMs);
    void releaseSmoothingQueue();
    void onTxSmoothingTick();
    void pushSmoothed(IPooledPacket* packet);
    IPooledPacket* popSmoothed();
    void sendTrailers(uint16_t flagsLowByteBits, bool smoothable, bool rangerEligible, const char* what);
    bool buildTxPacket(RtpPacket* packet, const uint8_t* payload, size_t length, bool withExtension);
    void rebuildTxHeaderExtension();
    void reportTx(const char* which, int status, int localPriority, int remotePriority, int64_t hangRemaining,
                  uint32_t txId);
    void sendRangers(bool preferUdp);
    bool sendTxFailure(int status, const char* level, const char* message, int remotePriority = 0,
                       int64_t hangRemaining = 0);
    void continueRtpStream(uint64_t now);
    void releaseUriInput();

    // ---- Receive (GroupReceive*.cpp) ----
    void cancelInboundCheckTimer();
    void unregisterInboundsFromOutput(AudioOutput* output);
    void registerInboundsWithOutput(AudioOutput* output);
    void deleteInbounds();
    template <uint64_t Context> static void runReceiveTask(void* group, void* buffer);
    static void dropReceiveTask(void* group, void* buffer);
    void handleReceivedBuffer(uint64_t context, ReferencedBuffer* buffer);
    // True (and counted) for a talker's datagram that arrived at arrivalMs and has waited too long to be decoded.
    bool shedsLateDatagram(uint64_t arrivalMs);
    void processAudioDatagram(uint64_t context, const uint8_t* data, size_t length);
    void processPresenceDescriptor(const uint8_t* data, size_t length);
    void processRfc4733(const RtpUtils::_ParsedRtpHeader_t& rtp, const uint8_t* data);
    void bridgePerPacket(uint32_t ssrc, uint16_t payloadType, const uint8_t* data, size_t length);
    void updateRtcpName(uint32_t ssrc, const uint8_t* cname, size_t length);
    // The talker of ssrc when it is active (the one-entry cache first).
    InboundRtpProcessor* findActiveInbound(uint32_t ssrc);
    // A source that is not an active talker: its processor once it is admitted, else null (on probation,
    // refused, ignored or of another subchannel: nothing made, only counted). The packets it held that are
    // still worth playing are left in m_heldPackets, to be processed with this one in sequence order.
    InboundRtpProcessor* admitSource(uint64_t context, uint32_t ssrc, const uint8_t* data, size_t length);
    // The checks that cost nothing: true for a packet of a source the group ignores or of another subchannel.
    bool isRefusedBeforeAdmission(uint32_t ssrc, const uint8_t* data, size_t length);
    // One datagram of a talker through its processor and the bookkeeping that follows.
    void processTalkerDatagram(InboundRtpProcessor* processor, const uint8_t* data, size_t length);
    bool makeRoomForInbound();
    // Whether a new talker may be made now (the admission budget, refilled on the group clock).
    bool admitNewTalker();
    // Retires one talker; the list, reception end and priority silencing are left to the caller.
    bool retireInbound(InboundRtpProcessor* processor);
    void afterRetirements();
    // Counts released talkers (retired, which frees their decoders, or dropped) and hands freed memory back
    // to the system after many.
    void noteTalkersReleased(size_t count);
    // Fills the intake counters of the health report from the atomics the receiving threads keep.
    void refreshIntakeCounters();
    void startInboundCheckTimer();
    // Counts an error of one kind; true when its line is to be logged now (a health report went out).
    bool countRxError(uint64_t* counter);
    // The error time and the health report of errors counted elsewhere; true as countRxError.
    bool noteRxError();
    // Housekeeping: too-long datagrams the receiving threads dropped since the last look count as errors.
    void noteTooLongDrops();
    void accountProcessResult(uint8_t result, uint8_t payloadType);
    void reportBlobSendFailed();
    void reportRtpSendFailed();

    const uint64_t m_instanceNumber;
    Engine* m_engine = nullptr;
    TaskExecutor* m_executor = nullptr;
    std::string m_key;
    std::function<uint64_t()> m_clock;

    ConfigurationObjects::Group m_config;
    ConfigurationObjects::PresenceDescriptor m_ownDescriptor;

    uint16_t m_payloadType = 0;
    uint32_t m_ssrc = 0;
    uint32_t m_rtpTimestamp = 0;
    uint16_t m_rtpSequence = 0;
    uint8_t m_firstPacket = 0;
    uint8_t m_rtpResetNeeded = 0;

    int m_primaryConnectionType = 0;
    int m_activeConnectionType = 0;
    int m_multicastState = kStateNone;
    int m_relayState = kStateNone;
    uint64_t m_failoverDeadlineMs = 0;

    IDatagramSocketConnection* m_mainSocket = nullptr;
    IDatagramSocketConnection* m_rtcpPresenceSocket = nullptr;
    IDatagramSocketConnection* m_prioritySocket = nullptr;
    IDatagramSocketConnection* m_txSocket = nullptr;
    // The number of the running main socket, 0 while there is none: published before its start and
    // cleared before its stop, so that events of a socket removed since are recognised and ignored.
    std::atomic<uint64_t> m_mainSocketSerial{0};
    uint64_t m_lastSocketSerial = 0;

    std::vector<_LeafTracker_t> m_leafTrackers;

    std::unique_ptr<Crypto::Transformer> m_encryptor;
    std::unique_ptr<Crypto::Transformer> m_decryptor;
    std::unique_ptr<uint8_t[]> m_ivPool;
    size_t m_ivPoolLength = 0;

    AudioInput* m_input = nullptr;
    AudioInput* m_uriInput = nullptr;
    AudioOutput* m_output = nullptr;
    Timeline* m_timeline = nullptr;
    TimelineEvent* m_txTimelineEvent = nullptr;

    std::unique_ptr<PCapper> m_rxCapper;
    std::unique_ptr<PCapper> m_txCapper;

    std::unique_ptr<AudioUtils::AudioGate> m_gateIn;
    bool m_gateOpen = false;

    bool m_joined = false;
    bool m_transmitting = false;
    bool m_leaving = false;
    uint64_t m_leaveFlushWaitMs = 50;
    bool m_rxMuted = false;
    bool m_txMuted = false;

    // ---- Transmit state ----
    bool m_txAudioAllowed = false;
    ConfigurationObjects::AdvancedTxParams m_txParams;
    // Talker header inputs and the built header (flags, priority, mask, then at most 42 bytes of fields).
    uint8_t m_txHeaderMask = 0;
    _VocadeAlias_t m_txAlias{};
    _VocadeNodeId_t m_txNodeId{};
    uint8_t m_txHeaderExtension[47] = {};
    size_t m_txHeaderExtensionLength = 0;
    int m_initialHeadersRemaining = 0;
    int m_trailersRemaining = 0;
    // Packets until the next periodic talker header.
    size_t m_headerCountdown = 0;
    uint64_t m_txStartMs = 0;
    uint64_t m_lastTxEndMs = 0;
    // What the input's encoder reported.
    uint16_t m_rtpTsMultiplier = 8;
    uint16_t m_encoderFramingMs = 0;
    uint16_t m_encoderBlockCount = 0;
    double m_smoothingTxMs = 0;
    // Smoothing queue: a ring of packets that only grows, so a warm transmission allocates nothing.
    std::vector<IPooledPacket*> m_smoothingRing;
    size_t m_smoothingHead = 0;
    size_t m_smoothingCount = 0;
    bool m_smoothingTimerRunning = false;
    // The period the timer was registered with; unregistering needs the same one.
    uint64_t m_smoothingTimerPeriodNs = 0;
    std::unique_ptr<TxSmoothingTimerNotification, void (*)(TxSmoothingTimerNotification*)> m_txSmoothingTimer{
        nullptr, &Group::deleteTxSmoothingTimer};
    uint64_t m_lastSendMs = 0;
    ConfigurationObjects::TrafficCounter m_txTraffic;
    SmartBuffer<uint8_t> m_txScratch;
    // A packet the header builder refused is logged once per transmission.
    bool m_txBuildFailureLogged = false;

    // ---- Receive state ----
    uint64_t m_lastRxTickMs = 0;
    uint8_t m_highestRxPriority = 0;
    bool m_rxActive = false;
    // Declared before the talkers: a processor gives its places back as it is destroyed.
    std::atomic<size_t> m_rxQueuedPackets{0};
    bool m_rxQueueRefused = false; // the last refusal was the group's limit
    uint64_t m_rxQueueFullRefusals = 0;
    // Talker processors by SSRC, owned; the last one looked up; retired ones that may come back.
    std::map<uint32_t, std::unique_ptr<InboundRtpProcessor>> m_inbounds;
    InboundRtpProcessor* m_lastInbound = nullptr;
    std::map<uint32_t, std::unique_ptr<InboundRtpProcessor>> m_zombies;
    std::string m_lastTalkersJson;
    // The expiry check's timer (0 while none), which holds one group reference.
    uint64_t m_inboundCheckTimerId = 0;
    uint16_t m_rxTag = 0;
    std::map<std::array<char, 16>, int32_t> m_aliasRxVolumes;
    std::map<std::array<uint8_t, 16>, int32_t> m_nodeRxVolumes;
    std::vector<uint8_t> m_rxScratch;
    uint64_t m_rxArrivalMs = 0; // of the datagram being handled, on the group clock; 0 when unknown
    SmartBuffer<uint8_t> m_payloadScratch;
    std::string m_presenceScratch;
    ConfigurationObjects::TrafficCounter m_rxTraffic;
    ConfigurationObjects::GroupHealthReport m_health;
    bool m_errorReported = false;
    uint64_t m_lastErrorReportMs = 0;
    std::set<uint16_t> m_rtpHandlers;
    std::map<uint32_t, _RtcpCnameCacheEntry_t> m_cnameCache;
    std::map<uint64_t, _CachedDecoder_t> m_cachedDecoders;
    std::map<std::string, _NodeTracker_t> m_nodeTrackers;
    // Groups this one passes received media to (bridging fills it).
    std::vector<Group*> m_bridgingTargets;
    // The receive capture is written by every receiving thread and closed by leave.
    std::mutex m_rxCaptureLock;
    std::atomic<size_t> m_rxPending{0};
    std::atomic<size_t> m_rxPendingBytes{0};
    std::atomic<uint64_t> m_rxIntakeCountDrops{0};
    std::atomic<uint64_t> m_rxIntakeByteDrops{0};
    std::atomic<uint64_t> m_rxTooLongDrops{0};
    uint64_t m_rxTooLongDropsNoted = 0; // what housekeeping last counted as errors
    // Admission of new talkers, receive events and the talker list events: budgets on the group clock.
    TokenBucket m_admissionBudget{kTalkerAdmissionBurst, kTalkerAdmissionIntervalMs};
    uint64_t m_talkerAdmissionRefusals = 0;
    TokenBucket m_rxEventBudget{kRxEventBurst, kRxEventIntervalMs};
    uint64_t m_rxEventsRefused = 0;
    // Sources not yet talkers, the packets the one just admitted held on probation (in sequence order, read
    // from the table before its next packet), and the sources ignored lately.
    SourceProbation m_probation;
    uint64_t m_lastProbationUseMs = 0;
    std::array<SourceProbation::Held, SourceProbation::kMaxHeldPackets> m_heldPackets{};
    size_t m_heldPacketCount = 0;
    std::array<uint32_t, kMaxIgnoredSources> m_ignoredSources{};
    size_t m_ignoredSourceCount = 0;
    size_t m_nextIgnoredSource = 0;
    TokenBucket m_talkersEventBudget{kTalkersEventBurst, kTalkersEventIntervalMs};
    bool m_talkersEventPending = false;
    // Follow-up sweep tasks already queued.
    bool m_expiryFollowUpQueued = false;
    bool m_housekeepingFollowUpQueued = false;
    size_t m_releasedSinceTrim = 0;

    // ---- Presence, reports, rules (GroupPresence.cpp, GroupReports.cpp) ----
public:
    // The wall clock in seconds that stamps the own presence descriptor ("ts"); time(nullptr) unless a
    // test steps one.
    void setWallClock(std::function<uint32_t()> clock);

    // The own descriptor: the host's fields (presence groups only; false otherwise), one entry per group
    // of this node (the engine adds and removes them), and the announcement schedule.
    bool updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor* descriptor, bool announceNow);
    void addGroupPresence(const ConfigurationObjects::PresenceDescriptorGroupItem* item);
    void removeGroupPresence(const char* groupId);
    void hastenPresenceAnnouncement();
    // Reports the own descriptor to the host as a node of this group.
    void notifyAppOfPresenceChange();
    // Whether this group is listed in the presence group of that id.
    bool hasPresenceGroupAffinity(const char* presenceGroupId) const;
    // Monotonic ms of the last and the next announcement; 0 while none is scheduled.
    uint64_t getLastPresenceAnnouncementMs() const
    {
        return m_lastPresenceAnnouncementMs;
    }
    uint64_t getNextPresenceAnnouncementMs() const
    {
        return m_nextPresenceAnnouncementMs;
    }

    // Reports to the engine (generateHealthReport is the receive half's).
    void generateStatsReport();
    void generateTimelineReport(const char* query);
    // The host's timeline entry points: only an application event without content is recorded.
    void addTimelineEvent(const char* json, const uint8_t* data, size_t size);
    void updateTimelineEvent(const char* json, const uint8_t* data, size_t size);
    void deleteTimelineEvent(const char* id);

    // Receive volume rules, receive tag and output volume (audio groups for the last two).
    bool setRules(const char* json);
    bool setRxTag(uint16_t tag);
    bool setRxVolume(int left, int right);

private:
    void announcePresenceIfDue(uint64_t now);
    void answerPresenceAnnounceRequest();
    void bringPresenceAnnouncementForward(uint64_t now);
    // Nodes in the table other than this one's own entry, and the spacing the table's size adds.
    size_t foreignNodeCount() const;
    uint64_t presenceSpacingMs() const;
    void resetReportCounters();

    std::function<uint32_t()> m_wallClock;
    int m_presenceFaultForTest = 0;
    uint64_t m_lastPresenceAnnouncementMs = 0;
    uint64_t m_nextPresenceAnnouncementMs = 0;
    // Set once the first announcement since joining or connecting went out (that one asks for answers).
    bool m_firstPresenceAnnouncementSent = false;

    // ---- Bridging (GroupBridging.cpp) ----
public:
    // The period of the engine's shared timer that drives the bridged mix.
    static constexpr uint64_t kBridgingTimerIntervalNs = 10000000;

    // One talker being re-encoded into this group, by source SSRC.
    struct _CachedOutput_t
    {
        std::unique_ptr<IEncoder> encoder;
        uint32_t nextTimestamp = 0;
        uint16_t nextSequence = 0;
        bool markerPending = true;
        uint64_t lastUse = 0;
        uint8_t extension[48] = {};
        size_t extensionLength = 0;
        bool aliasMode = false;
        int32_t extensionCountdown = 0;
    };

    // The engine rebuilds the targets after every bridge or group change (the list holds no
    // references). An audio group with targets is registered with the engine's 10 ms timer, which
    // holds a reference on it; clearing unregisters it.
    void addBridgingTarget(Group* target);
    void clearBridgingTargets();
    const std::vector<Group*>& getBridgingTargets() const
    {
        return m_bridgingTargets;
    }

    // Re-encodes a packet a source group decoded into this group's codec, keeping the talker's SSRC.
    bool forwardRtpPacket(RtpPacket* packet, const _VocadeAlias_t* alias);
    // Sends bytes as they are (encrypted when the group encrypts). Unless forced, only a raw group
    // sends. With takeOver the group frees the data (an array allocation) on every outcome.
    bool sendRaw(const uint8_t* data, size_t length, const char* text, bool takeOver, bool forced);
    // Drops the re-encoding outputs of talkers silent for the inactivity time.
    void removeStaleCachedOutputs(uint64_t nowMs);

    // The three passes of one 10 ms tick (the engine calls each on every registrant before the next).
    void onHighResTimerPreTick_Bridging(uint64_t intervalNs, uint64_t tick);
    void onHighResTimerTick_Bridging(uint64_t intervalNs, uint64_t tick);
    void onHighResTimerPostTick_Bridging(uint64_t intervalNs, uint64_t tick);

    // What tests read (on "engineMainQ").
    size_t getCachedOutputCount() const
    {
        return m_cachedOutputs.size();
    }
    const _CachedOutput_t* findCachedOutput(uint32_t ssrc) const;
    bool hasBridgingEncoder() const
    {
        return m_bridgingEncoder != nullptr;
    }
    bool isBridgingHangTimerRunning() const
    {
        return m_bridgingHangStartMs != 0;
    }

private:
    class BridgingTimerNotification;
    static void deleteBridgingTimer(BridgingTimerNotification* timer);
    // Samples of 10 ms in the internal format (rate / 100 x channels).
    size_t bridgingBlockSamples() const;
    // RTP clock units a frame of that many encoder samples advances, as for the group's own frames.
    uint32_t bridgedTimestampStep(size_t samples) const;
    std::unique_ptr<IEncoder> createBridgingEncoder(bool withBlockCount);
    // A source's mixed block for this target's current tick.
    void acceptBridgedBlock(const short* block, size_t count);
    void endBridgedTx();
    void reportRawSendFailed();
    // Talkers of a mixing group feed the mix while it has targets, and its output otherwise.
    void takeInboundsForBridging();
    void restoreInboundsAfterBridging();
    std::unique_ptr<BridgingTimerNotification, void (*)(BridgingTimerNotification*)> m_bridgingTimer{
        nullptr, &Group::deleteBridgingTimer};
    std::map<uint32_t, _CachedOutput_t> m_cachedOutputs;
    // The mix this group receives from its sources in the current tick (grown on demand, kept).
    std::vector<short> m_bridgedPcm;
    size_t m_bridgedPcmLength = 0;
    bool m_bridgedPcmHoldsAudio = false;
    bool m_bridgedAudioArrived = false;
    // The block a source polls its talkers into.
    std::vector<short> m_bridgingBlock;
    std::unique_ptr<IEncoder> m_bridgingEncoder;
    // Where encoders write a frame (kMaxEncodedBytes, made once).
    std::vector<uint8_t> m_bridgingFrame;
    uint64_t m_bridgingHangStartMs = 0;
    bool m_bridgingGateOpen = false;
};
