#pragma once

#include "audio/IAudioSource.h"
#include "config/EnginePolicyNetworking.h"
#include "media/RtpUtils.h"
#include "runtime/Attacher.h"
#include "runtime/VocadeTypes.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Engine;
class IDecoder;
class InboundRtpProcessor;
class RtpPacket;
class Timeline;
class TimelineEvent;

// What an inbound processor asks of the group that owns it. The runtime Group implements it;
// DefaultInboundRtpProcessorGroup answers for a processor made without a group.
// Called on "engineMainQ", from inside the processor's calls (the drained notice outside its lock).
class IInboundRtpProcessorGroup
{
public:
    virtual ~IInboundRtpProcessorGroup() = default;

    // The group id, as the drained notice carries it.
    virtual const std::string& getGroupId() const = 0;
    // True when the group's ignore list matches the talker header.
    virtual bool
    shouldIgnoreBasedOnHeaderExtension(const RtpUtils::_ExtendedParsedVocadeRtpHeaderExtension_t* header) = 0;
    // The group's own payload type for a received one.
    virtual uint16_t translatedRtpPayloadTypeForInbound(uint16_t payloadType) = 0;
    // The talker's receive volume in percent (100 leaves the samples as they are).
    virtual int32_t getRxVolumePerc(InboundRtpProcessor* processor) = 0;
    // How the group's output treats its talkers: muted (output muted, or transmitting half duplex),
    // left and right volume in percent, gain in percent added.
    virtual void getRxAudioTraits(bool* muted, int* leftVolume, int* rightVolume, int* gain) = 0;
    // The engine's onNotifyGroupInboundRtpProcessorDrained: the talker's buffer drained after its end of
    // transmission. Called without the processor's lock held.
    virtual void onNotifyGroupInboundRtpProcessorDrained(const std::string& groupId, uint32_t ssrc) = 0;
    // A place for one more queued packet among all of the group's talkers: false when they already hold
    // the group's limit. Every place taken is given back with releaseQueuedPacket (from any thread that
    // plays or drops the packet). Without a limit: always true.
    virtual bool reserveQueuedPacket()
    {
        return true;
    }
    virtual void releaseQueuedPacket()
    {}
    // A new open audio event of the group's timeline in the given direction (the timeline's list owns
    // it), or null when the group keeps no timeline or refuses one now.
    virtual TimelineEvent* allocateAudioEvent(int direction)
    {
        (void)direction;
        return nullptr;
    }
};

// A group that ignores nobody, translates nothing, plays at volume 100 unmuted and keeps no timeline; its
// drained notice is only logged, since there is nobody to retire the talker.
class DefaultInboundRtpProcessorGroup : public IInboundRtpProcessorGroup
{
public:
    explicit DefaultInboundRtpProcessorGroup(std::string id = std::string()) : m_id(std::move(id))
    {}
    const std::string& getGroupId() const override
    {
        return m_id;
    }
    bool shouldIgnoreBasedOnHeaderExtension(const RtpUtils::_ExtendedParsedVocadeRtpHeaderExtension_t*) override
    {
        return false;
    }
    uint16_t translatedRtpPayloadTypeForInbound(uint16_t payloadType) override
    {
        return payloadType;
    }
    int32_t getRxVolumePerc(InboundRtpProcessor*) override
    {
        return 100;
    }
    void getRxAudioTraits(bool* muted, int* leftVolume, int* rightVolume, int* gain) override;
    void onNotifyGroupInboundRtpProcessorDrained(const std::string& groupId, uint32_t ssrc) override;

private:
    std::string m_id;
};

// One remote talker (SSRC) of an audio group: reads the talker header, decodes every packet on arrival,
// detects talk spurts, late and duplicate packets, keeps the decoded packets in an adaptive jitter buffer
// and plays them out as an audio source of the group's output.
//
// Every call arrives on "engineMainQ"; the lock guards the queue, the current entry, the counters and the
// targets against the packet intake, the polls and the expiry check all the same. Thresholds taken from
// the RTP profile use 8 samples per millisecond whatever the internal audio format. Sequence numbers and
// timestamps compare as serial numbers (RFC 1982), so both wrap without breaking the spurt.
class InboundRtpProcessor : public IAudioSource, public Attacher
{
public:
    // Result codes of process.
    enum ProcessResult_t : uint8_t
    {
        prAccepted = 0,
        prOtherSubchannel = 4,
        prHeaderOnly = 5,
        prNoDecoder = 6,
        prNothingDecoded = 7,
        prNoPacket = 8,
        prCannotLoad = 9,
        prDecoderStartFailed = 10,
        prLate = 11,
        prDuplicateOrNoPlace = 12,
        prIgnoredSource = 16
    };

    // A decoded packet waiting in the queue.
    struct QueueEntry
    {
        RtpPacket* packet = nullptr;
        uint64_t arrivalMs = 0;
        uint32_t timestamp = 0;
        uint16_t sequence = 0;
    };

    // What tests, benchmarks and statistics read of the buffer (taken under the lock).
    struct Snapshot
    {
        size_t queuedPackets;
        size_t samplesInQueue;
        // The remaining samples of the queued packets, counted one by one.
        size_t queuedSampleSum;
        bool hasCurrent;
        size_t currentRemaining;
        bool released;
        bool draining;
        size_t minimumTarget;
        size_t maximumTarget;
        size_t optimumBlock;
        size_t queueBound;
        double jitterMs;
        uint64_t underruns;
        size_t totalTrimmed;
        // Bytes held by the queued packets and the one playing (memory accounting).
        size_t heldBytes;
        bool hasExtracted;
        uint16_t lastExtractedSequence;
        uint32_t lastExtractedTimestamp;
    };

    using Clock = std::function<uint64_t()>;

    // group may be null: the processor then answers as DefaultInboundRtpProcessorGroup does.
    InboundRtpProcessor(Engine* engine, IInboundRtpProcessorGroup* group, uint32_t ssrc);
    InboundRtpProcessor(const InboundRtpProcessor&) = delete;
    InboundRtpProcessor& operator=(const InboundRtpProcessor&) = delete;
    ~InboundRtpProcessor() override;

    // IAudioSource
    void getSourceAudioTraits(bool* muted, int* leftVolume, int* rightVolume, int* gain) override;
    // Delivers up to maxSamples samples of the internal format (copied, or mixed in with saturation);
    // answers how many, 0 while silenced (the audio is consumed all the same).
    size_t pollSourceAudio(short* destination, size_t maxSamples, bool mix) override;

    // One received RTP datagram with CC 0, already decrypted. Answers a ProcessResult_t. The out flags
    // start false, except endOfTransmission, which starts as the end-of-transmission state.
    uint8_t process(const uint8_t* data, size_t length, bool* accepted, bool* flagsChanged, bool* priorityChanged,
                    bool* aliasChanged, bool* nodeIdChanged, bool* endOfTransmission, bool* restarted,
                    bool* transmissionIdChanged);

    // Expiry: whether the group may retire the talker now (ms on the process clock's scale); may force
    // the release of a stalled buffer so that its audio still plays.
    bool canBeRemoved(uint64_t now);
    bool isLastTsAgedAway(uint64_t now, uint64_t multiplier);

    // The alias taken from outside the talker header (an RTCP name): 16 bytes, padded with spaces.
    void setCachedAlias(const char* text);

    void onTransitionedToZombieState();
    void onTransitionedFromZombieState();

    // Written by the group on "engineMainQ".
    void setProfile(const ConfigurationObjects::RtpProfile& profile);
    void setPriorityOverride(int32_t priority);
    void setSilenced(bool silenced);
    void setRxTag(uint16_t tag);
    void setMuted(bool muted);
    void setAnonymousAlias(const _VocadeAlias_t& alias);
    void setAliasGenerationPolicy(int32_t policy);
    void setQueueingEnabled(bool enabled);
    void setRegisteredAsSource(bool registered);
    void setZombieTime(uint64_t ms);
    // The group's timeline (not owned; null records no receive events) and the longest audio a receive
    // event keeps in ms (0 or less: no limit).
    void setTimeline(Timeline* timeline);
    void setRxEventAudioLimitMs(int32_t ms);

    uint32_t getSsrc() const
    {
        return m_ssrc;
    }
    bool isSilenced() const
    {
        return m_silenced;
    }
    bool isMuted() const
    {
        return m_muted;
    }
    bool isRegisteredAsSource() const
    {
        return m_registeredAsSource;
    }
    bool isQueueingEnabled() const
    {
        return m_queueingEnabled;
    }
    uint64_t getZombieTime() const
    {
        return m_zombieTime;
    }
    bool hasSeenTalkerHeader() const
    {
        return m_hasSeenTalkerHeader;
    }
    bool isEndOfTransmissionReceived() const
    {
        return m_endOfTransmissionReceived;
    }
    const RtpUtils::_ExtendedParsedVocadeRtpHeaderExtension_t& getTalkerHeader() const
    {
        return m_talkerHeader;
    }
    const ConfigurationObjects::RtpProfile& getProfile() const
    {
        return m_profile;
    }
    const char* getLogTag() const
    {
        return m_logTag;
    }
    Snapshot getSnapshot();
    // Packets process accepted since the processor was made ("engineMainQ").
    uint64_t getAcceptedPacketCount() const
    {
        return m_acceptedPackets;
    }
    // The open receive event, not counted for the caller; null when none.
    TimelineEvent* getRxEvent() const
    {
        return m_rxEvent;
    }

    // Tests and benchmarks: the ms clock of process (null restores Utils::getTickMs).
    void setClock(Clock clock);

    // Threshold in samples for a profile value in ms: 8 per ms, negative values as 0, saturated.
    static size_t msToSamples(int64_t ms);

private:
    using Lock = std::unique_lock<std::mutex>;

    uint64_t nowMs() const;
    void resetQueue();
    void resetKeepingMarkerRun();
    void recomputeTargets();
    size_t optimumBlock() const;
    size_t queueBound() const;
    void trimQueue(uint64_t now);
    void releaseCurrent();
    size_t deliver(RtpPacket* packet, short* destination, size_t count, bool mix, int32_t volume);
    void clearTalkerHeader();
    bool isAliasEmpty(const _VocadeAlias_t& alias) const;
    uint64_t inactivityMs() const;

    // Queue storage: a ring that grows (doubling) up to the bound and is kept, so a warm processor
    // allocates nothing per packet.
    QueueEntry& at(size_t index)
    {
        return m_ring[(m_head + index) & (m_ring.size() - 1)];
    }
    bool insertAt(size_t index, const QueueEntry& entry);
    QueueEntry popFront();

    Engine* m_engine;
    IInboundRtpProcessorGroup* m_group;
    DefaultInboundRtpProcessorGroup m_defaultGroup;
    const uint32_t m_ssrc;
    std::unique_ptr<IDecoder> m_decoder;
    int m_internalChannels = 2;

    bool m_queueingEnabled = true;
    int32_t m_priorityOverride = 0;
    bool m_silenced = false;
    uint64_t m_pollCount = 0;
    uint64_t m_pollTotal = 0;
    bool m_hasSeenTalkerHeader = false;
    uint64_t m_acceptedPackets = 0;

    std::mutex m_lock;
    std::vector<QueueEntry> m_ring;
    size_t m_head = 0;
    size_t m_count = 0;
    RtpPacket* m_current = nullptr;
    uint16_t m_lastReceivedSequence = 0;
    uint32_t m_lastReceivedTimestamp = 0;
    // Nothing extracted yet (or since a reset, an end of transmission or a return): 0 is a valid value.
    bool m_hasExtracted = false;
    uint16_t m_lastExtractedSequence = 0;
    uint32_t m_lastExtractedTimestamp = 0;
    bool m_hasLastArrival = false;
    uint64_t m_lastArrival = 0;
    uint64_t m_lastActivity = 0;
    uint32_t m_lateSequenceRange = 0;
    uint32_t m_lateTimestampRange = 0;
    uint64_t m_underrunAger = 0;
    uint64_t m_playedSinceBuffering = 0;
    uint64_t m_markerRun = 0;
    uint64_t m_clipTimer = 0;
    RtpUtils::_ExtendedParsedVocadeRtpHeaderExtension_t m_talkerHeader{};
    bool m_aliasPending = false;
    bool m_endOfTransmissionReceived = false;
    uint16_t m_rxTag = 0;
    bool m_registeredAsSource = false;
    size_t m_minimumTarget = 0;
    size_t m_maximumTarget = 0;
    size_t m_totalTrimmed = 0;
    uint64_t m_underruns = 0;
    size_t m_samplesInQueue = 0;
    double m_jitter = 0.0;
    _VocadeAlias_t m_anonymousAlias{};
    uint64_t m_zombieTime = 0;
    ConfigurationObjects::RtpProfile m_profile;
    bool m_muted = false;
    uint8_t m_stickyStatus = 0;
    char m_logTag[64] = {};
    std::FILE* m_csvFile = nullptr;
    int32_t m_aliasGenerationPolicy = 0;
    bool m_draining = false;
    bool m_released = false;

    Clock m_clock;

    // Timeline: the receive event of the current transmission (one reference held) and its owner.
    void updateRxEvent(bool flagsChanged, bool priorityChanged, bool aliasChanged, bool nodeIdChanged,
                       bool transmissionIdChanged, bool started);
    void commitRxEvent();
    Timeline* m_timeline = nullptr;
    int32_t m_rxEventAudioLimitMs = 0;
    TimelineEvent* m_rxEvent = nullptr;
    // This transmission's event was refused: none is asked for again until the transmission ends.
    bool m_rxEventDeclined = false;
};
