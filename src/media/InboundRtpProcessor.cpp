/*
 * Turns one talker's RTP packets into PCM that a mixer can poll, through a jitter buffer.
 * process() takes the talker header, checks the packet, decodes it and queues it in sequence
 * order; pollSourceAudio() holds playback back until enough is queued, then hands samples out.
 * Both sides share the ring, the sample count and the last extracted position under one lock.
 * Underruns and arrival gaps seen on either side move the buffer's targets. While a timeline is
 * set, accepted audio is also recorded into a receive event, which an end of transmission, a
 * retirement or a change of timeline closes.
 */
#include "media/InboundRtpProcessor.h"

#include "audio/AudioRecordingBuffer.h"
#include "audio/AudioUtils.h"
#include "audio/codecs/IDecoder.h"
#include "engine/Engine.h"
#include "media/RtpPacket.h"
#include "media/RtpPayloadManager.h"
#include "runtime/ILogger.h"
#include "runtime/ProcessUtils.h"
#include "runtime/TextUtils.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineEvent.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <limits>

namespace {
// Every conversion between milliseconds and samples here uses this figure, so 20 ms is 160
// samples.
constexpr uint64_t kSamplesPerMs = 8;
constexpr size_t kDefaultOptimumBlock = 4800;
// After this many polls the running average of poll sizes starts afresh, so that optimumBlock()
// follows a changed poll size.
constexpr uint64_t kPollWindow = 999;
// Also the ring's first capacity. It has to stay a power of two, since popFront() wraps the head
// with a mask and insertAt() only ever doubles.
constexpr size_t kMinimumQueueBound = 16;
constexpr size_t kCsvNameMax = 1024;
const char* const kCsvEnvironmentVariable = "VOCADE_RTP_CSV_LOG_BASE_NAME";

// Pins an overflowing product to the largest size_t, so that a huge setting becomes a limit that
// is never reached instead of wrapping round to a small one.
size_t saturatingMultiply(size_t a, uint64_t b)
{
    size_t out = 0;
    if (__builtin_mul_overflow(a, b, &out))
    {
        return std::numeric_limits<size_t>::max();
    }
    return out;
}

// Negative settings count as 0, as a plain cast would turn -1 into an enormous unsigned limit.
uint64_t nonNegative(int64_t value)
{
    return value < 0 ? 0 : static_cast<uint64_t>(value);
}

// Serial-number order: a is before b when the signed difference is negative.
bool sequenceBefore(uint16_t a, uint16_t b)
{
    // The 16-bit difference carries the order across the wrap: 65534 against 2 gives 65532, which
    // is -4 when signed, so 65534 comes first. Numbers exactly 32768 apart each count as before
    // the other.
    return static_cast<int16_t>(static_cast<uint16_t>(a - b)) < 0;
}
} // namespace

// Neutral answers for a processor that was given no group: not muted, full volume on both sides,
// no gain. Null outputs are skipped.
void DefaultInboundRtpProcessorGroup::getRxAudioTraits(bool* muted, int* leftVolume, int* rightVolume, int* gain)
{
    if (muted != nullptr)
    {
        *muted = false;
    }
    if (leftVolume != nullptr)
    {
        *leftVolume = 100;
    }
    if (rightVolume != nullptr)
    {
        *rightVolume = 100;
    }
    if (gain != nullptr)
    {
        *gain = 0;
    }
}

void DefaultInboundRtpProcessorGroup::onNotifyGroupInboundRtpProcessorDrained(const std::string& groupId, uint32_t ssrc)
{
    Log::d("InboundRtpProcessor", "drained notice for ssrc %u of group '%s': no group to retire the talker", ssrc,
           groupId.c_str());
}

// Negative times give 0 and overlarge ones saturate; 100 ms gives 800.
size_t InboundRtpProcessor::msToSamples(int64_t ms)
{
    return saturatingMultiply(static_cast<size_t>(nonNegative(ms)), kSamplesPerMs);
}

// A null group is replaced by the built-in default one, which is why m_group is used without a
// null check from here on. The engine may be null and is tested at each use.
InboundRtpProcessor::InboundRtpProcessor(Engine* engine, IInboundRtpProcessorGroup* group, uint32_t ssrc)
    : m_engine(engine), m_group(group != nullptr ? group : &m_defaultGroup), m_ssrc(ssrc)
{
    std::snprintf(m_logTag, sizeof(m_logTag), "IRP:%p:%u", static_cast<void*>(this), ssrc);
    RtpUtils::clearParsedVocadeHeader(&m_talkerHeader);
    if (m_engine != nullptr)
    {
        // At least 1, because trimQueue() takes a remainder by this number and would otherwise
        // divide by zero.
        m_internalChannels = std::max(1, static_cast<int>(m_engine->getPolicy().audio.internalChannels));
    }
    Log::d(m_logTag, "created inbound processor");
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Also derives the late ranges and the targets from the initial profile, so that they hold
        // before the first packet or a call to setProfile().
        resetQueue();
    }

    char csvName[kCsvNameMax + 1] = {};
    // The packet log is opened only when the environment variable names a file. If the open fails,
    // m_csvFile stays null and the processor runs on without a log.
    if (Utils::copyEnvVar(kCsvEnvironmentVariable, csvName, sizeof(csvName)) && csvName[0] != 0)
    {
        m_csvFile = std::fopen(csvName, "w");
        if (m_csvFile != nullptr)
        {
            Log::i(m_logTag, "logging rtp packets to csv file [%s]", csvName);
            std::fputs("wallclock,wallclock_delta,jitter,marker,seq,ts\n", m_csvFile);
            std::fflush(m_csvFile);
        }
    }
}

// Emptying the queue gives each reservation back to the group, so the group has to outlive this
// object.
InboundRtpProcessor::~InboundRtpProcessor()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_decoder)
        {
            m_decoder->stop();
            m_decoder.reset();
        }
        resetQueue();
        commitRxEvent();
    }
    // Called after the block above has let go of m_lock, since setTimeline() takes the same lock
    // itself. It gives back the reference held on the timeline.
    setTimeline(nullptr);
    if (m_csvFile != nullptr)
    {
        std::fclose(m_csvFile);
        m_csvFile = nullptr;
    }
    Log::d(m_logTag, "deleted inbound processor");
}

void InboundRtpProcessor::setClock(Clock clock)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_clock = std::move(clock);
}

uint64_t InboundRtpProcessor::nowMs() const
{
    // The injected clock comes first; an empty one falls back to the system tick.
    return m_clock ? m_clock() : Utils::getTickMs();
}

// m_current is the packet being played. It has already left the ring and its samples are no longer
// in m_samplesInQueue, so releasing it needs no change to the counts.
void InboundRtpProcessor::releaseCurrent()
{
    if (m_current != nullptr)
    {
        m_current->release();
        m_current = nullptr;
    }
}

// Drops all buffered audio and forgets the playback position, arrival history and marker run, so
// that the next packet is judged as a first one. Underruns, the talker header, the draining state
// and the decoder are kept. The caller holds the lock, except where no other thread can reach the
// object.
void InboundRtpProcessor::resetQueue()
{
    releaseCurrent();
    while (m_count > 0)
    {
        popFront().packet->release();
    }
    m_head = 0;
    m_samplesInQueue = 0;
    m_released = false;
    m_hasExtracted = false;
    m_lastReceivedSequence = 0;
    m_lastReceivedTimestamp = 0;
    m_lastExtractedSequence = 0;
    m_lastExtractedTimestamp = 0;
    m_jitter = 0.0;
    m_clipTimer = 0;
    m_hasLastArrival = false;
    m_lastArrival = 0;
    m_markerRun = 0;
    m_lateSequenceRange = static_cast<uint32_t>(
        std::min<uint64_t>(nonNegative(m_profile.latePacketSequenceRange), std::numeric_limits<uint32_t>::max()));
    m_lateTimestampRange = static_cast<uint32_t>(
        std::min<uint64_t>(msToSamples(m_profile.latePacketTimestampRangeMs), std::numeric_limits<uint32_t>::max()));
    // Has to follow the clearing of m_jitter, or the targets would still carry the old arrival
    // history.
    recomputeTargets();
}

// A spurt started by a marker keeps counting the marker run, so that a sender marking every packet
// restarts the spurt at most four times instead of on every packet.
void InboundRtpProcessor::resetKeepingMarkerRun()
{
    const uint64_t run = m_markerRun;
    resetQueue();
    m_markerRun = run;
}

// Derives the buffer depths from arrival gaps, underruns and profile. With m_jitter at 2.0 and a
// minimum of 100 ms, the result is 106 ms or 848 samples; three underruns make it 2544, and a
// maximum factor of 4 puts the upper target at 10176. It must run again whenever one of those
// inputs changes.
void InboundRtpProcessor::recomputeTargets()
{
    // The share added for uneven arrival stops growing at 10 ms, which is reached when m_jitter is
    // about 3.3.
    const double smoothing = std::min(3.0 * m_jitter, 10.0);
    const double minimumMs = smoothing + static_cast<double>(nonNegative(m_profile.jitterMinMs));
    size_t minimum = saturatingMultiply(static_cast<size_t>(minimumMs), kSamplesPerMs);
    // A single underrun leaves the target alone; from the second on, the count itself is the
    // multiplier.
    if (m_underruns >= 2)
    {
        minimum = saturatingMultiply(minimum, m_underruns);
    }
    m_minimumTarget = minimum;
    // A factor of 0 or 1 would put the maximum at or below the minimum, so it is raised to equal
    // it. trimQueue() relies on this when it subtracts one from the other.
    m_maximumTarget = std::max(minimum, saturatingMultiply(minimum, nonNegative(m_profile.jitterMaxFactor)));
}

// The amount worth having before playback starts: twice the average poll, multiplied by one more
// than the underruns. Polls of 160 samples with one underrun give 160 * 2 * 2 = 640. Before any
// poll has been counted, the forced-trim setting or the default stands in.
size_t InboundRtpProcessor::optimumBlock() const
{
    if (m_pollCount != 0 && m_pollTotal != 0)
    {
        const size_t perPoll = static_cast<size_t>(m_pollTotal / m_pollCount);
        const size_t block = saturatingMultiply(saturatingMultiply(perPoll, m_underruns + 1), 2);
        return block == 0 ? kDefaultOptimumBlock : block;
    }
    const size_t forced = msToSamples(m_profile.jitterForceTrimAtMs);
    return forced > 0 ? forced : kDefaultOptimumBlock;
}

size_t InboundRtpProcessor::queueBound() const
{
    // One packet for every 10 ms of the maximum depth: 1000 ms allows 100 packets, while anything
    // under 170 ms gets the floor of 16.
    return std::max(kMinimumQueueBound, static_cast<size_t>(nonNegative(m_profile.jitterMaxMs) / 10));
}

// Puts an entry at a position between 0 and m_count and moves the later ones back by one. The
// caller has already reserved the packet's place with the group, and adds its samples to
// m_samplesInQueue itself.
bool InboundRtpProcessor::insertAt(size_t index, const QueueEntry& entry)
{
    if (m_count == m_ring.size())
    {
        const size_t capacity = m_ring.empty() ? kMinimumQueueBound : m_ring.size() * 2;
        std::vector<QueueEntry> grown(capacity);
        // Copied in queue order while at() still reads the old ring and head. The oldest entry
        // lands in slot 0, so the head must go to 0 together with the swap.
        for (size_t i = 0; i < m_count; ++i)
        {
            grown[i] = at(i);
        }
        m_ring.swap(grown);
        m_head = 0;
    }
    // Runs from the back, so that no entry is overwritten before it has been moved.
    for (size_t i = m_count; i > index; --i)
    {
        at(i) = at(i - 1);
    }
    at(index) = entry;
    ++m_count;
    return true;
}

// The caller makes sure that the ring is not empty, and takes over the duty to release the packet.
// Only the group's reservation is given back here; m_samplesInQueue is left to the caller.
InboundRtpProcessor::QueueEntry InboundRtpProcessor::popFront()
{
    const QueueEntry entry = at(0);
    at(0) = QueueEntry();
    m_head = (m_head + 1) & (m_ring.size() - 1);
    --m_count;
    if (m_count == 0)
    {
        m_head = 0;
    }
    m_group->releaseQueuedPacket();
    return entry;
}

void InboundRtpProcessor::clearTalkerHeader()
{
    RtpUtils::clearParsedVocadeHeader(&m_talkerHeader);
}

bool InboundRtpProcessor::isAliasEmpty(const _VocadeAlias_t& alias) const
{
    // Blank means a leading zero byte or exactly the filler that setCachedAlias() starts from.
    return alias.text[0] == 0 || std::memcmp(alias.text, RtpUtils::EMPTY_ALIAS_SPACES, sizeof(alias.text)) == 0;
}

uint64_t InboundRtpProcessor::inactivityMs() const
{
    // Once a talker header has been parsed, the limit for signalled talkers applies instead of the
    // general one.
    return nonNegative(m_hasSeenTalkerHeader ? m_profile.signalledInboundProcessorInactivityMs
                                             : m_profile.inboundProcessorInactivityMs);
}

// Takes one packet from header to queue and answers a status. Talker changes are taken over before
// the payload is looked at, so the change outputs can be set even when the status refuses the
// packet; accepted is set only once the packet has passed every check. The group is called with
// m_lock held, so its methods must not call back into a locking method of this object.
uint8_t InboundRtpProcessor::process(const uint8_t* data, size_t length, bool* accepted, bool* flagsChanged,
                                     bool* priorityChanged, bool* aliasChanged, bool* nodeIdChanged,
                                     bool* endOfTransmission, bool* restarted, bool* transmissionIdChanged)
{
    bool unusedAccepted = false, unusedFlags = false, unusedPriority = false, unusedAlias = false, unusedNodeId = false,
         unusedEnd = false, unusedRestarted = false, unusedTxId = false;
    // Outputs the caller did not ask for go to locals, so the code below can write them without a
    // check.
    accepted = accepted != nullptr ? accepted : &unusedAccepted;
    flagsChanged = flagsChanged != nullptr ? flagsChanged : &unusedFlags;
    priorityChanged = priorityChanged != nullptr ? priorityChanged : &unusedPriority;
    aliasChanged = aliasChanged != nullptr ? aliasChanged : &unusedAlias;
    nodeIdChanged = nodeIdChanged != nullptr ? nodeIdChanged : &unusedNodeId;
    endOfTransmission = endOfTransmission != nullptr ? endOfTransmission : &unusedEnd;
    restarted = restarted != nullptr ? restarted : &unusedRestarted;
    transmissionIdChanged = transmissionIdChanged != nullptr ? transmissionIdChanged : &unusedTxId;
    *accepted = false;
    *flagsChanged = false;
    *priorityChanged = false;
    *aliasChanged = false;
    *nodeIdChanged = false;
    *restarted = false;
    *transmissionIdChanged = false;

    // Once the group has chosen to ignore this source, later packets get the same answer without
    // being parsed.
    if (m_stickyStatus != 0)
    {
        *endOfTransmission = m_endOfTransmissionReceived;
        return m_stickyStatus;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    *endOfTransmission = m_endOfTransmissionReceived;

    // Tests the talker already held; the header in the packet gets its own test below, before any
    // of it is stored.
    if (m_group->shouldIgnoreBasedOnHeaderExtension(&m_talkerHeader))
    {
        m_stickyStatus = prIgnoredSource;
        return m_stickyStatus;
    }

    // The talker header.
    uint16_t packetTag = 0;
    RtpUtils::_ExtendedParsedVocadeRtpHeaderExtension_t header;
    if (RtpUtils::parseVocadeHeader(data, length, &header))
    {
        if (m_group->shouldIgnoreBasedOnHeaderExtension(&header))
        {
            m_stickyStatus = prIgnoredSource;
            return m_stickyStatus;
        }
        m_hasSeenTalkerHeader = true;
        // Acts on a change of flags only, so repeated end-of-transmission packets do not arm
        // draining again after the drained notice has gone out.
        if (header.flags != m_talkerHeader.flags)
        {
            m_talkerHeader.flags = header.flags;
            *flagsChanged = true;
            if ((header.flags & RtpUtils::kFlagEndOfTransmission) != 0)
            {
                Log::d(m_logTag, "received notification of end of TX");
                m_endOfTransmissionReceived = true;
                m_draining = true;
                *endOfTransmission = true;
                // Forgets the playback position, so that packets after the end are not refused as
                // late or duplicate against the finished transmission.
                m_hasExtracted = false;
                m_lastExtractedSequence = 0;
                m_lastExtractedTimestamp = 0;
                if (!m_released)
                {
                    Log::d(m_logTag, "rtp profile caused jitter buffer to release based on end of TX");
                    // What is left may never grow to the target, so it is released now. With a
                    // target of 800 samples, a last 320 would otherwise stay unheard.
                    m_released = true;
                }
            }
            else if (m_endOfTransmissionReceived)
            {
                Log::d(m_logTag, "RX restarted after previous end");
                m_endOfTransmissionReceived = false;
                // Cancels a drained notice still waiting from the previous end, as the talker is
                // speaking again.
                m_draining = false;
                *endOfTransmission = false;
                *restarted = true;
                m_hasExtracted = false;
                m_lastExtractedSequence = 0;
                m_lastExtractedTimestamp = 0;
                // With the held header cleared, the comparisons below report priority, alias, node
                // id and transmission id again wherever they differ from the cleared values.
                clearTalkerHeader();
            }
        }
        if (header.priority != m_talkerHeader.priority)
        {
            m_talkerHeader.priority = header.priority;
            *priorityChanged = true;
        }
        if (std::memcmp(header.alias.text, m_talkerHeader.alias.text, sizeof(header.alias.text)) != 0 ||
            header.hasSpecializer != m_talkerHeader.hasSpecializer || header.specializer != m_talkerHeader.specializer)
        {
            m_talkerHeader.alias = header.alias;
            m_talkerHeader.hasSpecializer = header.hasSpecializer;
            m_talkerHeader.specializer = header.specializer;
            *aliasChanged = true;
        }
        // A header without a node id leaves the one already held, whereas a header without a
        // transmission id sets that to 0.
        if ((header.mask & RtpUtils::kMaskNodeId) != 0 &&
            std::memcmp(header.nodeId.bytes, m_talkerHeader.nodeId.bytes, sizeof(header.nodeId.bytes)) != 0)
        {
            m_talkerHeader.nodeId = header.nodeId;
            *nodeIdChanged = true;
        }
        const uint32_t txId = (header.mask & RtpUtils::kMaskTxId) != 0 ? header.txId : 0;
        if (txId != m_talkerHeader.txId)
        {
            m_talkerHeader.txId = txId;
            *transmissionIdChanged = true;
        }
        // The mask gathers what the talker has ever sent since the last clearing; updateRxEvent()
        // reads it to tell whether a node id is held.
        m_talkerHeader.mask = static_cast<uint8_t>(m_talkerHeader.mask | header.mask);
        m_talkerHeader.tag = header.tag;
        packetTag = header.tag;
    }

    // Comes after the header so that the override wins over the packet's own priority. Zero or a
    // negative value switches it off, and anything above 255 is cut to fit the byte.
    if (m_priorityOverride > 0 && m_priorityOverride != static_cast<int32_t>(m_talkerHeader.priority))
    {
        m_talkerHeader.priority = static_cast<uint8_t>(std::min<int32_t>(m_priorityOverride, 255));
        *priorityChanged = true;
    }

    if (isAliasEmpty(m_talkerHeader.alias))
    {
        if (m_aliasGenerationPolicy == 1)
        {
            char text[32];
            // Twelve hex digits after the prefix: an SSRC of 0x1234ABCD gives SSRC00001234ABCD.
            // The copy below reads the full width of the alias field, so that field may not be
            // wider than this buffer.
            std::snprintf(text, sizeof(text), "SSRC%012X", m_ssrc);
            std::memcpy(m_talkerHeader.alias.text, text, sizeof(m_talkerHeader.alias.text));
            m_aliasPending = true;
        }
        else if (m_aliasGenerationPolicy == 0 && !isAliasEmpty(m_anonymousAlias))
        {
            m_talkerHeader.alias = m_anonymousAlias;
            m_aliasPending = true;
        }
    }
    // Reports an alias that did not come from this packet: one filled in just above, or one left
    // by setCachedAlias().
    if (m_aliasPending)
    {
        *aliasChanged = true;
        m_aliasPending = false;
    }

    if (m_endOfTransmissionReceived)
    {
        // Stands ahead of the returns below, so that an end-of-transmission packet without audio
        // still closes the recording.
        commitRxEvent();
    }

    // packetTag stays 0 when the packet has no talker header, so such packets pass only while
    // m_rxTag is 0.
    if (packetTag != m_rxTag)
    {
        return prOtherSubchannel;
    }

    RtpUtils::_ParsedRtpHeader_t rtp;
    if (!RtpUtils::parseRtpHeader(data, length, &rtp))
    {
        return prCannotLoad;
    }
    if (rtp.payloadLength == 0)
    {
        return prHeaderOnly;
    }

    const uint16_t payloadType = m_group->translatedRtpPayloadTypeForInbound(rtp.payloadType);
    const uint64_t now = nowMs();

    // Compares the number after the group's translation. A decoder keeps state for its own codec,
    // so a switch drops it and the block below makes another.
    if (m_decoder && m_decoder->getPayloadType() != payloadType)
    {
        Log::limited(ILogger::lWarning, m_group, m_logTag, "transmitter has switched codecs, compensating");
        m_decoder->stop();
        m_decoder.reset();
    }
    if (!m_decoder)
    {
        // Without an engine there is no payload map, and the packet ends as prNoDecoder.
        RtpPayloadManager* map = m_engine != nullptr ? m_engine->getRtpPayloadManager() : nullptr;
        std::unique_ptr<IDecoder> decoder = map != nullptr ? map->getDecoderByPayloadType(payloadType) : nullptr;
        if (!decoder)
        {
            return prNoDecoder;
        }
        // Stamps the decoder with the number it was looked up by, because the codec check compares
        // against it on the next packet.
        decoder->setPayloadType(payloadType);
        if (!decoder->start())
        {
            decoder->stop();
            // m_decoder is still empty here, so the next packet with audio tries to make a decoder
            // again.
            return prDecoderStartFailed;
        }
        m_decoder = std::move(decoder);
        // A new decoder starts with an empty buffer; nothing decoded by the previous one, or left
        // from before a retirement, is played after it.
        resetQueue();
    }

    // The packet just played, once more: it must not play twice (a marker would otherwise restart the spurt).
    if (m_hasExtracted && rtp.sequence == m_lastExtractedSequence && rtp.timestamp == m_lastExtractedTimestamp)
    {
        Log::d(m_logTag, "duplicate packet %u, discarding", static_cast<unsigned>(rtp.sequence));
        return prDuplicateOrNoPlace;
    }

    IPooledPacket* pooled = m_engine != nullptr ? m_engine->allocatePooledPacket(IPooledPacket::pptRtpPacket) : nullptr;
    if (pooled == nullptr)
    {
        return prNoPacket;
    }
    RtpPacket* packet = static_cast<RtpPacket*>(pooled);
    // From here on the packet is held by this function, and each early return has to release it
    // until the queue takes it over.
    if (!packet->loadFrom(data, length))
    {
        packet->release();
        return prCannotLoad;
    }
    // Decoding comes before the late, duplicate and space checks, so the decoder also sees packets
    // that are then dropped.
    const size_t samples = packet->decodeToPcm(m_decoder.get());
    // No samples is a failure unless the decoder reports an empty conversion. Such a packet is
    // still queued, and playback passes over it.
    if (samples == 0 && m_decoder->getDecodeStatus() != IDecoder::dsConversionEmpty)
    {
        packet->release();
        return prNothingDecoded;
    }

    // Talk spurts.
    bool markerStart = false;
    if (rtp.marker)
    {
        ++m_markerRun;
        // The fifth marked packet in a row no longer counts as a start and goes through the
        // ordinary comparisons below.
        if (m_markerRun <= 4)
        {
            Log::d(m_logTag, "new talk spurt based on marker bit");
            markerStart = true;
        }
    }
    else
    {
        m_markerRun = 0;
    }
    // Compares against the packet last handed to playback, not the last one received. A reset here
    // drops queued audio that has not been played, but not the packet in hand, which is not queued
    // yet.
    if (m_hasExtracted)
    {
        if (!markerStart && rtp.timestamp != m_lastExtractedTimestamp && rtp.sequence == m_lastExtractedSequence)
        {
            Log::d(m_logTag, "new talk spurt based on same sequence but different timestamp");
            resetQueue();
        }
        else if (!markerStart && rtp.timestamp == m_lastExtractedTimestamp && rtp.sequence != m_lastExtractedSequence)
        {
            Log::d(m_logTag, "new talk spurt based on same timestamp but different sequence");
            resetQueue();
        }
        else if (!markerStart)
        {
            const int64_t tsDiff = static_cast<int32_t>(m_lastExtractedTimestamp - rtp.timestamp);
            // Positive means that this packet lies behind playback. With sequence 2 played last,
            // an arriving 65534 gives 4, so the wrap does not look like a jump. Packets ahead give
            // a negative number and never reach the limit.
            const int64_t seqDiff = static_cast<int16_t>(static_cast<uint16_t>(m_lastExtractedSequence - rtp.sequence));
            const int64_t tsLimit = static_cast<int64_t>(m_lateTimestampRange) * static_cast<int64_t>(kSamplesPerMs);
            const int64_t seqLimit = static_cast<int64_t>(m_lateSequenceRange);
            if (tsDiff >= tsLimit || seqDiff >= seqLimit)
            {
                Log::d(m_logTag,
                       "new talk spurt based on range difference in timestamp and/or sequence number, "
                       "tsDiff=%lld/ts=%lld, l=%lld, seqDiff=%lld/l=%lld",
                       static_cast<long long>(tsDiff), static_cast<long long>(rtp.timestamp),
                       static_cast<long long>(tsLimit), static_cast<long long>(seqDiff),
                       static_cast<long long>(seqLimit));
                // A packet this far behind is taken as a sender that has started over. Without the
                // reset, the late check below would go on dropping its packets.
                resetQueue();
            }
        }
        else
        {
            resetKeepingMarkerRun();
        }
    }
    else if (markerStart)
    {
        resetKeepingMarkerRun();
    }

    // Arrival jitter.
    uint64_t gap = 0;
    if (m_hasLastArrival)
    {
        gap = now > m_lastArrival ? now - m_lastArrival : 0;
        // A running mean of the gap between arrivals with a weight of 1/16: from 0, gaps of 20 ms
        // give 1.25 and then about 2.42. A clock that steps back counts as a gap of 0, and the
        // first packet after a reset only sets the starting point.
        m_jitter += (static_cast<double>(gap) - m_jitter) * 0.0625;
    }
    else
    {
        m_jitter = 0.0;
    }
    recomputeTargets();
    if (m_csvFile != nullptr)
    {
        std::fprintf(m_csvFile, "%llu,%llu,%f,%d,%u,%u\n", static_cast<unsigned long long>(now),
                     static_cast<unsigned long long>(gap), m_jitter, rtp.marker ? 1 : 0,
                     static_cast<unsigned>(rtp.sequence), static_cast<unsigned>(rtp.timestamp));
        std::fflush(m_csvFile);
    }

    // The signed 32-bit difference keeps the order across a timestamp wrap. A late packet counts
    // as an underrun, so the targets grow from the second one on.
    if (m_hasExtracted && static_cast<int32_t>(rtp.timestamp - m_lastExtractedTimestamp) < 0)
    {
        ++m_underruns;
        Log::limited(ILogger::lWarning, m_group, m_logTag,
                     "late packet (timestamp before already-extracted packet), discarding");
        packet->release();
        recomputeTargets();
        return prLate;
    }

    // Refused late packets do not get here, so the next gap is measured from the last packet that
    // was in time.
    m_hasLastArrival = true;
    m_lastArrival = now;
    m_lastReceivedSequence = rtp.sequence;
    m_lastReceivedTimestamp = rtp.timestamp;

    if (m_queueingEnabled)
    {
        if (m_count >= queueBound())
        {
            Log::d(m_logTag, "no place in the queue for packet %u, discarding", static_cast<unsigned>(rtp.sequence));
            packet->release();
            return prDuplicateOrNoPlace;
        }
        // The usual case appends at the end. Only a packet not after the newest entry is searched
        // for: with 10, 11 and 13 queued, a 12 stops at the 13 and takes index 2.
        size_t index = m_count;
        if (m_count != 0 && !sequenceBefore(at(m_count - 1).sequence, rtp.sequence))
        {
            for (index = 0; index < m_count; ++index)
            {
                const uint16_t queued = at(index).sequence;
                if (queued == rtp.sequence)
                {
                    Log::d(m_logTag, "duplicate packet %u, discarding", static_cast<unsigned>(rtp.sequence));
                    packet->release();
                    return prDuplicateOrNoPlace;
                }
                if (sequenceBefore(rtp.sequence, queued))
                {
                    break;
                }
            }
            if (index == m_count)
            {
                Log::d(m_logTag, "could not find an insertion point for this packet, discarding");
                packet->release();
                return prDuplicateOrNoPlace;
            }
        }
        // The group's talkers together queue a bounded number of packets.
        if (!m_group->reserveQueuedPacket())
        {
            Log::d(m_logTag, "no place in the group's queues for packet %u, discarding",
                   static_cast<unsigned>(rtp.sequence));
            packet->release();
            return prDuplicateOrNoPlace;
        }
        // The group's reservation was the last check, so no refusal has to give it back;
        // popFront() does that when the entry leaves.
        QueueEntry entry;
        entry.packet = packet;
        entry.arrivalMs = now;
        entry.sequence = rtp.sequence;
        entry.timestamp = rtp.timestamp;
        insertAt(index, entry);
        // Keeps m_samplesInQueue equal to the PCM left in the queued packets. Trimming and polling
        // subtract from it, and both reset the queue when it no longer fits.
        m_samplesInQueue += samples;
    }

    *accepted = true;
    // Only accepted packets count as activity. Header-only or refused ones do not put off the
    // removal of this processor.
    m_lastActivity = now;
    ++m_acceptedPackets;

    if (m_timeline != nullptr)
    {
        updateRxEvent(*flagsChanged, *priorityChanged, *aliasChanged, *nodeIdChanged, *transmissionIdChanged,
                      m_rxEvent == nullptr);
        if (m_rxEvent != nullptr && samples > 0)
        {
            // Recorded before trimQueue(), which may shorten or release this very packet, and
            // before playback scales its samples in place. m_rxEvent can still be null when the
            // group declined an event.
            m_rxEvent->writeAudio(packet->getPcmReadPosition(), samples);
        }
    }

    if (!m_queueingEnabled)
    {
        packet->release();
    }
    else
    {
        trimQueue(now);
    }
    return prAccepted;
}

// Cuts the oldest audio once the queue reaches the profile's maximum time. A queue far above the
// upper target for long enough is clipped back to midway between the targets; otherwise only a
// percentage of that midpoint is taken. The caller holds the lock.
void InboundRtpProcessor::trimQueue(uint64_t now)
{
    if (m_samplesInQueue < msToSamples(m_profile.jitterMaxMs))
    {
        return;
    }
    Log::limited(ILogger::lWarning, m_group, m_logTag, "jitter buffer overflow detected - forcing trim & release");
    m_released = true;

    size_t amount = 0;
    bool clip = false;
    if (m_profile.jitterMaxExceededClipPerc > 0)
    {
        // With 10 percent and an upper target of 8000 samples, clipping is considered from 8800.
        const double threshold = (static_cast<double>(m_profile.jitterMaxExceededClipPerc) + 100.0) * 0.01 *
                                 static_cast<double>(m_maximumTarget);
        if (static_cast<double>(m_samplesInQueue) < threshold)
        {
            // Falling below the threshold restarts the wait, so a short burst is not clipped. Zero
            // means that no wait is running.
            m_clipTimer = 0;
        }
        else
        {
            if (m_clipTimer == 0)
            {
                m_clipTimer = now;
            }
            // The first comparison keeps the unsigned subtraction from wrapping if the clock has
            // gone back.
            if (now >= m_clipTimer && now - m_clipTimer >= nonNegative(m_profile.jitterMaxExceededClipHangMs))
            {
                m_clipTimer = 0;
                // With targets of 2000 and 8000 this keeps 5000, so a queue of 9000 loses 4000.
                const size_t keep = m_maximumTarget - (m_maximumTarget - m_minimumTarget) / 2;
                amount = m_samplesInQueue > keep ? m_samplesInQueue - keep : 0;
                Log::limited(ILogger::lWarning, m_group, m_logTag,
                             "samples in queue of %zu significantly exceeds max of %zu, should clip %zu samples",
                             m_samplesInQueue, m_maximumTarget, amount);
                clip = true;
            }
        }
    }
    if (!clip)
    {
        const size_t middle = m_minimumTarget + (m_maximumTarget - m_minimumTarget) / 2;
        // The gentle trim leaves a queue alone that is no deeper than the midpoint or than the
        // block wanted for smooth polling. A percentage of 0 switches it off.
        if (m_samplesInQueue <= middle || m_profile.jitterTrimPercentage <= 0 || m_samplesInQueue <= optimumBlock())
        {
            return;
        }
        amount = static_cast<size_t>(static_cast<double>(m_profile.jitterTrimPercentage) * 0.01 *
                                     static_cast<double>(middle));
    }
    // Whole frames only, so that the channels stay in place.
    amount -= amount % static_cast<size_t>(m_internalChannels);
    if (amount == 0)
    {
        return;
    }
    const size_t maxTrim = msToSamples(m_profile.jitterMaxTrimMs);
    if (amount > maxTrim)
    {
        Log::d(m_logTag, "samples to be removed of %zu exceeds jitterMaxTrimMs - adjusting to %d", amount,
               m_profile.jitterMaxTrimMs);
        // Rounded a second time, as the cap need not be whole frames: 40 samples with 3 channels
        // become 39. A cap of 0 trims nothing.
        amount = maxTrim - maxTrim % static_cast<size_t>(m_internalChannels);
    }
    if (amount == 0)
    {
        return;
    }

    size_t removedTotal = 0;
    while (amount > 0)
    {
        if (m_count == 0)
        {
            // Samples on the books without a packet to hold them mean that the count has drifted,
            // so the buffer starts over instead of carrying the error along.
            if (m_samplesInQueue > 0)
            {
                Log::limited(ILogger::lError, m_group, m_logTag,
                             "out-of-sync [1] detected in jitter buffer - resetting");
                resetQueue();
                return;
            }
            break;
        }
        RtpPacket* head = at(0).packet;
        // May take less than asked when the packet is short; the loop goes on with the next one.
        // The playback position is not moved by audio that is cut.
        const size_t removed = head->trimPcmBuffer(amount);
        if (head->getPcmRemaining() == 0)
        {
            popFront().packet->release();
        }
        // Subtracting more than the count holds would wrap it to a huge value and make the buffer
        // look full.
        if (removed > m_samplesInQueue)
        {
            Log::limited(ILogger::lError, m_group, m_logTag, "out-of-sync [2] detected in jitter buffer - resetting");
            resetQueue();
            return;
        }
        m_totalTrimmed += removed;
        m_samplesInQueue -= removed;
        amount -= removed;
        removedTotal += removed;
    }
    if (removedTotal > 0)
    {
        m_released = true;
    }
}

// Hands count samples from the packet to the destination and consumes them. The count must not
// exceed what the packet has left. Samples are consumed even when silenced or muted, so the buffer
// keeps pace with real time.
size_t InboundRtpProcessor::deliver(RtpPacket* packet, short* destination, size_t count, bool mix, int32_t volume)
{
    if (count == 0)
    {
        return 0;
    }
    short* source = packet->getPcmReadPosition();
    if (!m_silenced && source != nullptr)
    {
        if (volume != 100)
        {
            const int channels = m_internalChannels == 2 ? 2 : 1;
            // Scales the packet's own buffer. Only the samples trimmed off below are touched, so
            // the rest of the packet is not scaled twice when a later poll reads it. The length is
            // given per channel.
            AudioUtils::applyVolume(source, count / static_cast<size_t>(channels), channels, volume, volume);
        }
        if (mix)
        {
            // When mixing, a muted talker leaves the destination as the other talkers filled it;
            // when not mixing, it has to be zeroed instead.
            if (!m_muted)
            {
                AudioUtils::mixAudio(source, destination, count);
            }
        }
        else if (m_muted)
        {
            std::memset(destination, 0, count * sizeof(short));
        }
        else
        {
            std::memcpy(destination, source, count * sizeof(short));
        }
    }
    packet->trimPcmBuffer(count);
    return count;
}

// Fills up to maxSamples: first from the packet left over by the previous poll, then from the ring
// once it is released. The answer may be less than asked, and what lies beyond it in the
// destination is not written.
size_t InboundRtpProcessor::pollSourceAudio(short* destination, size_t maxSamples, bool mix)
{
    bool notifyDrained = false;
    size_t delivered = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_pollCount;
        if (m_pollCount > kPollWindow)
        {
            // The average restarts from this poll, so old poll sizes stop weighing on
            // optimumBlock().
            m_pollCount = 1;
            m_pollTotal = maxSamples;
        }
        else
        {
            m_pollTotal += maxSamples;
        }
        if (maxSamples == 0 || destination == nullptr)
        {
            Log::f(m_logTag, "maxSamples == 0");
            return 0;
        }

        const int32_t volume = m_silenced ? 100 : m_group->getRxVolumePerc(this);
        if (m_current != nullptr)
        {
            // If this packet outlasts the request, the loop below does not run. The loop therefore
            // always finds m_current empty and can set it without losing a packet.
            const size_t n = std::min(m_current->getPcmRemaining(), maxSamples);
            delivered += deliver(m_current, destination, n, mix, volume);
            if (m_current->getPcmRemaining() == 0)
            {
                releaseCurrent();
            }
        }

        bool served = false;
        while (delivered < maxSamples)
        {
            if (!m_released)
            {
                // Both marks must be met. With polls of 160 and no underruns the block is 320, so
                // a minimum target of 800 decides.
                if (m_samplesInQueue >= optimumBlock() && m_samplesInQueue >= m_minimumTarget)
                {
                    m_released = true;
                }
                else
                {
                    m_playedSinceBuffering = 0;
                    break;
                }
            }
            if (m_count == 0)
            {
                // Released but empty: playback has caught up with arrival. The underrun is counted
                // once, since holding back again ends the released state, and the targets are
                // worked out anew.
                ++m_underruns;
                m_underrunAger = nonNegative(m_profile.jitterUnderrunReductionAger);
                m_released = false;
                recomputeTargets();
                m_playedSinceBuffering = 0;
                break;
            }
            const QueueEntry head = at(0);
            const size_t samples = head.packet->getPcmRemaining();
            // Guards the subtraction below against wrapping when the count and the packets
            // disagree.
            if (m_samplesInQueue < samples)
            {
                Log::e(m_logTag, "pollSourceAudio - _samplesInQueue %zu is less than the packet we're extracting %zu",
                       m_samplesInQueue, samples);
                resetQueue();
                break;
            }
            popFront();
            m_current = head.packet;
            // The whole packet leaves the count at once, even if only part of it fits this poll.
            // Of 320 samples with 160 asked, the other 160 wait in m_current.
            m_samplesInQueue -= samples;
            m_hasExtracted = true;
            // The position that process() checks for duplicates, late packets and new talk spurts.
            m_lastExtractedSequence = head.sequence;
            m_lastExtractedTimestamp = head.timestamp;
            const size_t n = std::min(samples, maxSamples - delivered);
            delivered += deliver(m_current, destination + delivered, n, mix, volume);
            if (m_current->getPcmRemaining() == 0)
            {
                releaseCurrent();
            }
            // Only a request that was completed from the ring counts towards forgiving underruns.
            served = delivered == maxSamples;
        }

        if (served)
        {
            m_playedSinceBuffering += delivered / kSamplesPerMs;
            // After enough playback without rebuffering, each served poll lowers the ager by one,
            // and one underrun is forgiven when it reaches 0. An ager of 50 means 50 such polls
            // per underrun. The lower target takes effect when the next packet recomputes it.
            if (m_playedSinceBuffering >= nonNegative(m_profile.jitterUnderrunReductionThresholdMs) && m_underruns > 0)
            {
                if (m_underrunAger > 0)
                {
                    --m_underrunAger;
                }
                if (m_underrunAger == 0)
                {
                    --m_underruns;
                    m_underrunAger = nonNegative(m_profile.jitterUnderrunReductionAger);
                }
            }
        }

        // The talker's last packet plays out before the group hears that the buffer drained.
        if (m_draining && m_count == 0 && m_current == nullptr)
        {
            // Cleared first, so that each end of transmission gives one notice.
            m_draining = false;
            notifyDrained = true;
        }
    }
    // Sent after m_lock is released, so that the group can call back into this processor, for
    // instance to retire it, without a deadlock.
    if (notifyDrained)
    {
        m_group->onNotifyGroupInboundRtpProcessorDrained(m_group->getGroupId(), m_ssrc);
    }
    // While silenced the buffer has been drained without writing to the destination, so the caller
    // is told that there is nothing to use.
    return m_silenced ? 0 : delivered;
}

void InboundRtpProcessor::getSourceAudioTraits(bool* muted, int* leftVolume, int* rightVolume, int* gain)
{
    m_group->getRxAudioTraits(muted, leftVolume, rightVolume, gain);
}

// True when the last accepted packet is older than the inactivity limit times the multiplier: 2000
// ms and 3 give true from 6001 ms. A limit too large to represent is never passed.
bool InboundRtpProcessor::isLastTsAgedAway(uint64_t now, uint64_t multiplier)
{
    const uint64_t idle = now > m_lastActivity ? now - m_lastActivity : 0;
    uint64_t limit = 0;
    if (__builtin_mul_overflow(inactivityMs(), multiplier, &limit))
    {
        return false;
    }
    return idle > limit;
}

// Asked repeatedly while a talker is idle, and may change state: an idle queue still held back is
// released, so that its rest can play before a later call allows removal.
bool InboundRtpProcessor::canBeRemoved(uint64_t now)
{
    const uint64_t inactivity = inactivityMs();
    const uint64_t idle = now > m_lastActivity ? now - m_lastActivity : 0;
    if (idle <= inactivity)
    {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // With nothing queued, or no registered source to play it, there is no audio left to wait for.
    if (m_samplesInQueue == 0 || !m_registeredAsSource)
    {
        return true;
    }
    if (m_released)
    {
        uint64_t limit = 0;
        // Released audio gets five times the inactivity limit to play out, so 2000 ms becomes
        // 10000. After that the queue is given up even if nobody polls it.
        if (__builtin_mul_overflow(inactivity, static_cast<uint64_t>(5), &limit) || idle <= limit)
        {
            return false;
        }
        Log::d(m_logTag,
               "queue has aged away, samples are still in queue, but the queue is too old - allowing removal");
        return true;
    }
    Log::d(m_logTag, "queue not released but no recent activity - forcing queue release");
    m_released = true;
    return false;
}

void InboundRtpProcessor::setCachedAlias(const char* text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Filled first, so that a short name leaves no rest of the previous one behind it. A null text
    // leaves the alias blank.
    std::memcpy(m_talkerHeader.alias.text, RtpUtils::EMPTY_ALIAS_SPACES, sizeof(m_talkerHeader.alias.text));
    if (text != nullptr)
    {
        // A name as long as the field is stored without a terminator, so readers have to bound its
        // length as updateRxEvent() does.
        const size_t length = strnlen(text, sizeof(m_talkerHeader.alias.text));
        std::memcpy(m_talkerHeader.alias.text, text, length);
    }
    // Makes process() report the alias with the next packet, although that packet may not carry
    // it.
    m_aliasPending = true;
}

void InboundRtpProcessor::onTransitionedToZombieState()
{
    std::lock_guard<std::mutex> guard(m_lock);
    Log::d(m_logTag, "transitioned to zombie state");
    commitRxEvent();
    // The decoder (and its rate converter, the largest part of a talker) is made again if it returns.
    if (m_decoder)
    {
        // The queue is left as it is; process() empties it when it makes the next decoder.
        m_decoder->stop();
        m_decoder.reset();
    }
}

// Brings a retired talker back as if newly heard. With the header cleared its details are reported
// again, and the underruns and poll average start from nothing.
void InboundRtpProcessor::onTransitionedFromZombieState()
{
    std::lock_guard<std::mutex> guard(m_lock);
    Log::d(m_logTag, "transitioned from zombie state");
    clearTalkerHeader();
    m_endOfTransmissionReceived = false;
    // A draining left over from before the retirement would retire the talker again at its first poll.
    m_draining = false;
    m_silenced = false;
    m_released = false;
    m_hasExtracted = false;
    m_lastExtractedSequence = 0;
    m_lastExtractedTimestamp = 0;
    m_pollCount = 0;
    m_pollTotal = 0;
    m_underruns = 0;
    // Also lifts an earlier refusal, so the returning talker may ask for a recording again.
    commitRxEvent();
}

// Keeps one reference on the timeline it holds. The new one is counted before the old one is
// released, so passing the same timeline again cannot drop its last reference, and an open event
// then stays open.
void InboundRtpProcessor::setTimeline(Timeline* timeline)
{
    // Counted, so that an event still open when the group lets its timeline go can still commit into it.
    if (timeline != nullptr)
    {
        timeline->__add_a_reference();
    }
    Timeline* previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (timeline != m_timeline)
        {
            // Committed while m_timeline still holds the old timeline, as the event belongs to it.
            commitRxEvent();
        }
        previous = m_timeline;
        m_timeline = timeline;
    }
    if (previous != nullptr)
    {
        // Outside the lock, so that whatever a last release sets off does not run with m_lock
        // held.
        previous->__release_a_reference();
    }
}

void InboundRtpProcessor::setRxEventAudioLimitMs(int32_t ms)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Read when an event opens; one already open keeps its limit.
    m_rxEventAudioLimitMs = ms;
}

// Ends the open receive event (the caller holds the lock).
void InboundRtpProcessor::commitRxEvent()
{
    // Cleared even when no event is open, because a refused transmission has none and the next one
    // must be able to ask again.
    m_rxEventDeclined = false;
    TimelineEvent* event = m_rxEvent;
    if (event == nullptr)
    {
        return;
    }
    m_rxEvent = nullptr;
    event->commit();
    // Gives back the reference taken when the event was opened.
    event->__release_a_reference();
}

// Opens the receive event of a transmission or carries this packet's talker changes into it (the caller
// holds the lock).
void InboundRtpProcessor::updateRxEvent(bool flagsChanged, bool priorityChanged, bool aliasChanged, bool nodeIdChanged,
                                        bool transmissionIdChanged, bool started)
{
    if (started)
    {
        // A transmission refused its event stays unrecorded: a recording from its middle would pass for the
        // whole.
        if (m_rxEventDeclined)
        {
            return;
        }
        TimelineEvent* event = m_group->allocateAudioEvent(ConfigurationObjects::TimelineEvent::dirInbound);
        // The refusal is remembered until commitRxEvent() runs, so the group is not asked again
        // for each packet.
        if (event == nullptr)
        {
            m_rxEventDeclined = true;
            return;
        }
        // Keeps the event alive across packets until commitRxEvent() releases it.
        event->__add_a_reference();
        m_rxEvent = event;
        // Needs a timeline; process() calls this method only when one is set.
        event->setGroupInfo(m_group->getGroupId(), m_timeline->getGroupName());
        if (AudioRecordingBuffer* buffer = event->getAttachment())
        {
            if (m_engine != nullptr)
            {
                const auto& audio = m_engine->getPolicy().audio;
                buffer->setSamplingRate(audio.internalRate);
                buffer->setChannels(audio.internalChannels);
            }
            if (m_rxEventAudioLimitMs > 0)
            {
                buffer->fixSize(static_cast<size_t>(m_rxEventAudioLimitMs));
            }
        }
        // A new event takes the talker as it stands.
        flagsChanged = true;
        priorityChanged = true;
        aliasChanged = true;
        nodeIdChanged = (m_talkerHeader.mask & RtpUtils::kMaskNodeId) != 0;
    }

    TimelineEvent* event = m_rxEvent;
    bool changed = false;
    if (flagsChanged)
    {
        event->rxTxFlags.set(m_talkerHeader.flags);
        changed = true;
    }
    if (priorityChanged)
    {
        event->rxTxPriority.set(m_talkerHeader.priority);
        changed = true;
    }
    if (aliasChanged)
    {
        // The alias may fill its field with no zero at the end, so the length is bounded.
        const size_t length = strnlen(m_talkerHeader.alias.text, sizeof(m_talkerHeader.alias.text));
        std::string alias(m_talkerHeader.alias.text, length);
        Utils::trim(alias, " \t\n\r\f\v");
        // The alias bytes come from the packet and end up in JSON, so padding is trimmed and
        // broken UTF-8 repaired first.
        event->setAlias(Utils::repairUtf8(alias.data(), alias.size()));
        changed = true;
    }
    if (nodeIdChanged)
    {
        std::string text;
        if (Utils::stringFromNodeId(&m_talkerHeader.nodeId, &text))
        {
            event->setNodeId(text);
            changed = true;
        }
    }
    // The transmission id is written only as the event opens; a change during the event is not
    // carried into it.
    if (started && transmissionIdChanged)
    {
        event->txId.set(m_talkerHeader.txId);
    }
    if (changed)
    {
        event->markDirty();
    }
    // A new event is always announced, a running one only when something in it changed, so plain
    // audio packets send no notification.
    if (started)
    {
        const std::string json = event->toJsonString(false);
        m_timeline->fireEventNotification(Timeline::entStarted, json.c_str());
    }
    else if (changed)
    {
        const std::string json = event->toJsonString(false);
        m_timeline->fireEventNotification(Timeline::entUpdated, json.c_str());
    }
}

// Takes effect on the running buffer without dropping audio. The late ranges and targets are
// cached values, so they are derived again here as in resetQueue().
void InboundRtpProcessor::setProfile(const ConfigurationObjects::RtpProfile& profile)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_profile = profile;
    m_lateSequenceRange = static_cast<uint32_t>(
        std::min<uint64_t>(nonNegative(m_profile.latePacketSequenceRange), std::numeric_limits<uint32_t>::max()));
    m_lateTimestampRange = static_cast<uint32_t>(
        std::min<uint64_t>(msToSamples(m_profile.latePacketTimestampRangeMs), std::numeric_limits<uint32_t>::max()));
    recomputeTargets();
}

void InboundRtpProcessor::setPriorityOverride(int32_t priority)
{
    m_priorityOverride = priority;
}

void InboundRtpProcessor::setSilenced(bool silenced)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Silencing still consumes audio but makes polls answer 0, whereas muting goes on reporting
    // the samples as delivered.
    m_silenced = silenced;
}

void InboundRtpProcessor::setRxTag(uint16_t tag)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Applies to packets still to come; audio already queued under the previous tag plays on.
    m_rxTag = tag;
}

void InboundRtpProcessor::setMuted(bool muted)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_muted = muted;
}

void InboundRtpProcessor::setAnonymousAlias(const _VocadeAlias_t& alias)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Used only under alias policy 0, and only for a talker whose own alias is blank.
    m_anonymousAlias = alias;
}

void InboundRtpProcessor::setAliasGenerationPolicy(int32_t policy)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // 1 builds an alias from the SSRC, 0 uses the anonymous alias, and any other value leaves a
    // blank one blank.
    m_aliasGenerationPolicy = policy;
}

void InboundRtpProcessor::setQueueingEnabled(bool enabled)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // When off, packets are still decoded and recorded but not kept for playback.
    m_queueingEnabled = enabled;
}

void InboundRtpProcessor::setRegisteredAsSource(bool registered)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_registeredAsSource = registered;
}

void InboundRtpProcessor::setZombieTime(uint64_t ms)
{
    m_zombieTime = ms;
}

// Reads everything under one lock, so the figures belong to the same moment. samplesInQueue and
// queuedSampleSum are obtained separately and should agree; the packet in play is counted in
// neither, but its memory is part of heldBytes.
InboundRtpProcessor::Snapshot InboundRtpProcessor::getSnapshot()
{
    std::lock_guard<std::mutex> guard(m_lock);
    Snapshot s{};
    s.queuedPackets = m_count;
    s.samplesInQueue = m_samplesInQueue;
    for (size_t i = 0; i < m_count; ++i)
    {
        s.queuedSampleSum += at(i).packet->getPcmRemaining();
    }
    s.hasCurrent = m_current != nullptr;
    s.currentRemaining = m_current != nullptr ? m_current->getPcmRemaining() : 0;
    s.released = m_released;
    s.draining = m_draining;
    s.minimumTarget = m_minimumTarget;
    s.maximumTarget = m_maximumTarget;
    s.optimumBlock = optimumBlock();
    s.queueBound = queueBound();
    s.jitterMs = m_jitter;
    s.underruns = m_underruns;
    s.totalTrimmed = m_totalTrimmed;
    s.heldBytes = m_current != nullptr ? m_current->getHeldBytes() : 0;
    for (size_t i = 0; i < m_count; ++i)
    {
        s.heldBytes += at(i).packet->getHeldBytes();
    }
    s.hasExtracted = m_hasExtracted;
    s.lastExtractedSequence = m_lastExtractedSequence;
    s.lastExtractedTimestamp = m_lastExtractedTimestamp;
    return s;
}
