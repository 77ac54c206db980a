// The receive half of a group: datagram intake, decryption and dispatch by group type, RTCP names,
// application RTP, RFC 4733 events and presence descriptors. Talkers live in GroupReceiveTalkers.cpp,
// payload datagrams in GroupReceivePayloads.cpp.
#include "media/Group.h"

#include "audio/AudioOutput.h"
#include "config/PresenceDescriptor.h"
#include "config/RequestDocuments.h"
#include "engine/Engine.h"
#include "media/BlobHeader.h"
#include "media/RtpPayloadManager.h"
#include "media/RtpUtils.h"
#include "runtime/ILogger.h"
#include "runtime/PCapper.h"
#include "runtime/ReferencedBuffer.h"
#include "runtime/TaskExecutor.h"
#include "runtime/TextUtils.h"
#include "security/Random.h"
#include "security/Transformer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {
constexpr const char* TAG = "Group";
constexpr uint8_t kCistechPayloadType = 123;
constexpr uint8_t kRtcpSdes = 202;
constexpr uint8_t kSdesCname = 1;
// What a transmitting group sends ahead of its first datagram after a pause; receivers drop it.
constexpr char kRangerContent[] = "275RR";
// The length leaves out the array's terminating zero, so a datagram matches only when it is
// exactly these five bytes.
constexpr size_t kRangerLength = 5;

// Event codes index the table directly: 0 to 9 are the digits, 10 is '*', 11 is '#' and 12 to 15
// are 'A' to 'D'. Anything from 16 up prints as '?', which also keeps the index inside the table.
char rfc4733Symbol(uint8_t event)
{
    static const char symbols[] = "0123456789*#ABCD";
    return event < 16 ? symbols[event] : '?';
}

// The %p conversion takes a void pointer, so the const is cast away for log arguments; nothing is
// written through the result.
void* self(const Group* group)
{
    return const_cast<Group*>(group);
}
} // namespace

// ---------------------------------------------------------------------------------------------------
// Intake on the receiving threads

ReferencedBuffer* Group::onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* data, size_t length)
{
    // A group whose queue is this far behind drops datagrams before copying them.
    if (m_engine == nullptr)
    {
        return nullptr;
    }
    // This early test reserves nothing, so several receiving threads can pass it together. The
    // binding test is the fetch_add in onPacketReceived; this one only spares the copy when the
    // queue is already full.
    if (m_rxPending.load() >= kMaxPendingDatagrams)
    {
        m_rxIntakeCountDrops.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    if (m_rxPendingBytes.load() + length > kMaxPendingBytes)
    {
        m_rxIntakeByteDrops.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    return m_engine->allocateInboundReferencedBuffer(data, length);
}

void Group::onPacketReceiverDatagramTooLong(uint64_t, size_t)
{
    // Counted here, reported as an error by housekeeping: nothing is queued for a datagram already dropped.
    m_rxTooLongDrops.fetch_add(1, std::memory_order_relaxed);
}

// Takes over the caller's reference to the buffer: each early exit releases it, and once the
// datagram is counted as pending the release is left to dropReceiveTask. Runs on the receiving
// thread, so only the intake limits and the cheapest checks are done here; decryption and parsing
// wait for the queued task.
void Group::onPacketReceived(uint64_t context, ReferencedBuffer* buffer)
{
    if (buffer == nullptr)
    {
        return;
    }
    const ConfigurationObjects::TransportImpairment& impairment = m_config.rxImpairment;
    // The first draw decides whether this datagram is impaired at all; loss and jitter are then
    // considered only for those it picks. A lost datagram never reaches the capture or the pending
    // counters.
    if (impairment.applicationPercentage > 0 &&
        impairment.applicationPercentage >= static_cast<int32_t>(Crypto::random32() % 100u))
    {
        if (impairment.lossPercentage > 0 &&
            impairment.lossPercentage >= static_cast<int32_t>(Crypto::random32() % 100u))
        {
            Log::limited(ILogger::lWarning, this, TAG, "enforced rx loss impairment - dropping packet");
            buffer->__release_a_reference();
            return;
        }
        if (impairment.jitterMs > 0)
        {
            // The delay lies between 0 and jitterMs - 1. The sleep blocks the receiving thread
            // itself, so datagrams that this thread would read next are held up as well.
            const uint32_t delay = Crypto::random32() % static_cast<uint32_t>(impairment.jitterMs);
            if (delay != 0)
            {
                Log::limited(ILogger::lWarning, this, TAG, "enforced rx jitter impairment - delay for %ums", delay);
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            }
        }
    }

    const uint8_t* data = buffer->data().data();
    const size_t length = buffer->data().length();
    {
        // The lock spans both the test and the write, so that the capturer cannot be exchanged
        // between them by another holder of the lock. Records are taken before decryption and
        // before the ranger check, so they show the datagram as it came from the network.
        std::lock_guard<std::mutex> guard(m_rxCaptureLock);
        if (m_rxCapper != nullptr && length > 0)
        {
            m_rxCapper->writeRecord(data, length);
        }
    }
    if (length == 0)
    {
        Log::w(TAG, "{%p} no data in inbound packet", self(this));
        buffer->__release_a_reference();
        return;
    }
    // Dropped before the pending counters are touched, so these packets use no queue space and
    // never reach the decryptor, which would count them as errors if it could not decrypt them.
    if (length == kRangerLength && std::memcmp(data, kRangerContent, kRangerLength) == 0)
    {
        buffer->__release_a_reference();
        Log::d(TAG, "{%p} not processing inbound ranger packet", self(this));
        return;
    }

    // At most so many datagrams and bytes wait for "engineMainQ": a stalled queue must not take all memory.
    if (m_rxPending.fetch_add(1) >= kMaxPendingDatagrams)
    {
        m_rxPending.fetch_sub(1);
        m_rxIntakeCountDrops.fetch_add(1, std::memory_order_relaxed);
        buffer->__release_a_reference();
        return;
    }
    // The byte total is tested with this datagram included. On refusal both reservations are
    // undone, since the place in the count was already taken above.
    if (m_rxPendingBytes.fetch_add(length) + length > kMaxPendingBytes)
    {
        m_rxPendingBytes.fetch_sub(length);
        m_rxPending.fetch_sub(1);
        m_rxIntakeByteDrops.fetch_add(1, std::memory_order_relaxed);
        buffer->__release_a_reference();
        return;
    }
    // The task function receives just the group and the buffer, so the socket context is compiled
    // into the function chosen here. A context that is neither of the two tested below is handled
    // as the main socket.
    TaskExecutor::TaskFunction run = &Group::runReceiveTask<kMainSocketContext>;
    if (context == kRtcpPresenceSocketContext)
    {
        run = &Group::runReceiveTask<kRtcpPresenceSocketContext>;
    }
    else if (context == kPrioritySocketContext)
    {
        run = &Group::runReceiveTask<kPrioritySocketContext>;
    }
    // The waiting time in the queue is measured from this stamp, so it must be set before the task
    // is submitted; shedsLateDatagram later compares it with the current time.
    buffer->setStampMs(nowMs());
    // The queued task holds its own reference to the group, so the group outlives a task that is
    // still waiting. It must be taken before submission, because the task may run and release it
    // before submitFunction has returned.
    __add_a_reference();
    TaskExecutor* executor = m_executor;
    // Without an executor, or when it refuses the task, the buffer, both reservations and the
    // group reference are given back here, just as they would be after a run.
    if (executor == nullptr ||
        !executor->submitFunction("onPacketReceived", run, &Group::dropReceiveTask, this, buffer))
    {
        dropReceiveTask(this, buffer);
    }
}

// Pairs the handler with dropReceiveTask, so handleReceivedBuffer may return early at any point
// without releasing anything itself.
template <uint64_t Context> void Group::runReceiveTask(void* group, void* buffer)
{
    Group* owner = static_cast<Group*>(group);
    owner->handleReceivedBuffer(Context, static_cast<ReferencedBuffer*>(buffer));
    dropReceiveTask(group, buffer);
}

// Undoes what onPacketReceived set up for one queued datagram. The order matters: the length is
// read while the buffer is still held, and the group reference goes last, because it may be the
// final one and the counters are members of the group.
void Group::dropReceiveTask(void* group, void* buffer)
{
    Group* owner = static_cast<Group*>(group);
    ReferencedBuffer* held = static_cast<ReferencedBuffer*>(buffer);
    owner->m_rxPendingBytes.fetch_sub(held->data().length());
    held->__release_a_reference();
    owner->m_rxPending.fetch_sub(1);
    owner->__release_a_reference();
}

// ---------------------------------------------------------------------------------------------------
// The receive task on "engineMainQ"

void Group::handleReceivedBuffer(uint64_t context, ReferencedBuffer* buffer)
{
    // Traffic is counted before the state check, so datagrams that arrive while the group is not
    // joined, is leaving or is disconnected still show up in the packet and byte totals.
    const uint8_t* data = buffer->data().data();
    size_t length = buffer->data().length();
    ++m_rxTraffic.packets;
    m_rxTraffic.bytes += length;
    if (!m_joined || m_leaving || !isConnected())
    {
        Log::d(TAG, "{%p} packet received but we're not processing it", self(this));
        return;
    }
    if (m_decryptor != nullptr)
    {
        // The scratch buffer only grows here and is reused from datagram to datagram, which avoids
        // an allocation for each one. It is kept at least 32 bytes larger than the encrypted
        // input.
        if (m_rxScratch.size() < length + 32)
        {
            m_rxScratch.resize(length + 32);
        }
        // A result of zero means that decryption failed, and the datagram ends here. Otherwise
        // data points into the scratch buffer, which the next encrypted datagram overwrites, so
        // whoever needs the bytes longer must copy them.
        const size_t clear = m_decryptor->transform(data, length, 0, m_rxScratch.data());
        if (clear == 0)
        {
            if (countRxError(&m_health.decryptionErrors))
            {
                Log::e(TAG, "{%p} failed to decrypt inbound packet of %zu bytes", self(this), length);
            }
            return;
        }
        data = m_rxScratch.data();
        length = clear;
    }
    // Read by the audio path, which sheds what waited too long to be decoded.
    m_rxArrivalMs = buffer->getStampMs();
    processReceivedDatagram(context, data, length);
    // Zero stands for no known arrival time, and shedsLateDatagram then keeps the datagram.
    // Resetting it stops a later direct call of processReceivedDatagram from being judged by this
    // datagram's age.
    m_rxArrivalMs = 0;
}

uint64_t Group::getShedWaitMs() const
{
    // The jitter buffer's largest target once arrivals settle at 20 ms: (jitterMinMs + 10) x jitterMaxFactor.
    const ConfigurationObjects::RtpProfile& profile = m_config.rtpProfile;
    // Negative settings count as 0 for the minimum, and factors below 1 count as 1. For example,
    // jitterMinMs 100 and jitterMaxFactor 8 give (100 + 10) x 8 = 880 ms, which is then held
    // between kMinShedWaitMs and kMaxShedWaitMs.
    const uint64_t minimum = static_cast<uint64_t>(std::max<int64_t>(0, profile.jitterMinMs)) + 10;
    const uint64_t factor = static_cast<uint64_t>(std::max<int64_t>(1, profile.jitterMaxFactor));
    return std::max(kMinShedWaitMs, std::min(minimum * factor, kMaxShedWaitMs));
}

bool Group::shedsLateDatagram(uint64_t arrivalMs)
{
    // What waited longest goes first, undecoded: the queue then catches up, and what is fresh still plays.
    // Only a talker's audio (or a bridged packet) is shed, where the decoding costs: RTCP carries the talkers'
    // names, and a source on probation costs little and must be able to become a talker during a crowd.
    if (arrivalMs == 0)
    {
        return false;
    }
    const uint64_t now = nowMs();
    const uint64_t limit = getShedWaitMs();
    // The first test keeps the unsigned subtraction from wrapping when the clock reads no later
    // than the arrival. With a limit of 880 ms, a datagram stamped 1000 is kept at 1880 and shed
    // from 1881 on.
    if (now <= arrivalMs || now - arrivalMs <= limit)
    {
        return false;
    }
    if (countRxError(&m_health.intakeLateDrops))
    {
        Log::e(TAG, "{%p} cannot keep up: shedding datagrams that waited more than %llu ms", self(this),
               static_cast<unsigned long long>(limit));
    }
    return true;
}

void Group::processReceivedDatagram(uint64_t context, const uint8_t* data, size_t length)
{
    if (data == nullptr || length == 0)
    {
        return;
    }
    switch (m_config.type)
    {
    case ConfigurationObjects::Group::gtRaw:
        if (!m_config.disablePacketEvents && m_engine != nullptr)
        {
            m_engine->onGroupRawReceived(m_instanceNumber, m_config.id.c_str(), data, length, nullptr);
        }
        // Forwarding does not depend on disablePacketEvents: that setting silences the host event
        // alone, and bridged groups still get the bytes.
        for (Group* target : m_bridgingTargets)
        {
            target->sendRaw(data, length, nullptr, false, true);
        }
        break;
    case ConfigurationObjects::Group::gtPresence:
        if (!m_bridgingTargets.empty())
        {
            Log::w(TAG, "need eatForwardPresenceToBridges");
            break;
        }
        // A false answer means that the datagram is not a blob, and it is then read as a
        // descriptor. A blob meant for another node returns true, so it is not mistaken for broken
        // presence data.
        if (!processAsBlob(data, length))
        {
            processPresenceDescriptor(data, length);
        }
        break;
    case ConfigurationObjects::Group::gtAudio:
        processAudioDatagram(context, data, length);
        break;
    default:
        Log::f(TAG, "received a packet but don't know what type of group this is");
        break;
    }
}

// ---------------------------------------------------------------------------------------------------
// Errors

bool Group::countRxError(uint64_t* counter)
{
    // The counter goes up on each error, while the result only tells the caller whether to write
    // its log line now. The increment comes first, so that a health report raised by noteRxError
    // already contains this error.
    ++*counter;
    return noteRxError();
}

void Group::noteTooLongDrops()
{
    // The receiving threads only raise the atomic counter; this compares it with the total last
    // noted, so a run without new drops reports nothing. The logged number is the running total:
    // after 3 drops and then 2 more, the second line says 5.
    const uint64_t dropped = m_rxTooLongDrops.load(std::memory_order_relaxed);
    if (dropped == m_rxTooLongDropsNoted)
    {
        return;
    }
    m_rxTooLongDropsNoted = dropped;
    m_health.tooLongDatagrams = dropped;
    if (noteRxError())
    {
        Log::e(TAG, "{%p} %llu datagrams longer than %zu bytes dropped", self(this),
               static_cast<unsigned long long>(dropped), kLargestDatagramBytes);
    }
}

bool Group::noteRxError()
{
    const uint64_t now = nowMs();
    m_health.lastErrorTs = now;
    // One interval is shared by all kinds of error. After a decryption error has been reported, a
    // decoder error within the interval is counted but neither logged nor reported at once; it
    // appears in the next health report. The flag lets the very first error through whatever the
    // clock reads.
    if (m_errorReported && now - m_lastErrorReportMs < kErrorReportIntervalMs)
    {
        return false;
    }
    m_errorReported = true;
    m_lastErrorReportMs = now;
    generateHealthReport();
    return true;
}

// Maps the outcome of a packet that was not accepted to its health counter. Only the payload type
// as received is passed in, so the log names what the sender used, not its translation.
void Group::accountProcessResult(uint8_t result, uint8_t payloadType)
{
    void* me = self(this);
    switch (result)
    {
    case InboundRtpProcessor::prHeaderOnly:
        break;
    case InboundRtpProcessor::prNoDecoder:
        if (countRxError(&m_health.unsupportDecoderErrors))
        {
            Log::e(TAG, "{%p} cannot locate decoder for payload type %u", me, static_cast<unsigned>(payloadType));
        }
        break;
    case InboundRtpProcessor::prNothingDecoded:
        if (countRxError(&m_health.decoderFailures))
        {
            Log::e(TAG, "{%p} cannot decode payload", me);
        }
        break;
    case InboundRtpProcessor::prNoPacket:
        if (countRxError(&m_health.inboundRtpPacketAllocationFailures))
        {
            Log::e(TAG, "{%p} cannot allocate RTP packet", me);
        }
        break;
    case InboundRtpProcessor::prCannotLoad:
        if (countRxError(&m_health.inboundRtpPacketLoadFailures))
        {
            Log::e(TAG, "{%p} cannot load RTP packet", me);
        }
        break;
    case InboundRtpProcessor::prDecoderStartFailed:
        if (countRxError(&m_health.decoderStartFailures))
        {
            Log::e(TAG, "{%p} cannot start decoder", me);
        }
        break;
    case InboundRtpProcessor::prLate:
        if (countRxError(&m_health.latePacketsDiscarded))
        {
            Log::e(TAG, "{%p} late packet discarded", me);
        }
        break;
    case InboundRtpProcessor::prDuplicateOrNoPlace:
        // processTalkerDatagram clears this flag before each process call, so when it is set here
        // it belongs to the current packet. It tells a full queue apart from a duplicate or
        // unplaceable packet; both raise the same health counter, and the full queue also has a
        // count of its own.
        if (m_rxQueueRefused)
        {
            m_rxQueueRefused = false;
            ++m_rxQueueFullRefusals;
            if (countRxError(&m_health.jitterBufferInsertionFailures))
            {
                Log::e(TAG, "{%p} no place in the queue: the talkers hold %zu packets", me, kMaxQueuedPackets);
            }
        }
        else if (countRxError(&m_health.jitterBufferInsertionFailures))
        {
            Log::e(TAG, "{%p} jitter buffer insertion failure", me);
        }
        break;
    default:
        if (countRxError(&m_health.generalErrors))
        {
            Log::e(TAG, "{%p} general error", me);
        }
        break;
    }
}

void Group::generateHealthReport()
{
    if (m_engine == nullptr)
    {
        return;
    }
    m_health.id = m_config.id;
    // Intake drops are counted on the receiving threads and outside m_health, so they have to be
    // copied in before the document is serialized.
    refreshIntakeCounters();
    m_engine->onGroupHealthReport(m_instanceNumber, m_config.id.c_str(), m_health.serializeWrapped(-1).c_str(),
                                  nullptr);
}

void Group::refreshIntakeCounters()
{
    // Relaxed loads are enough because each value is an independent total and no other data is
    // read on the strength of it. The totals may therefore be from slightly different moments.
    m_health.intakeCountDrops = m_rxIntakeCountDrops.load(std::memory_order_relaxed);
    m_health.intakeByteDrops = m_rxIntakeByteDrops.load(std::memory_order_relaxed);
    m_health.tooLongDatagrams = m_rxTooLongDrops.load(std::memory_order_relaxed);
    m_health.talkerAdmissionRefusals = m_talkerAdmissionRefusals;
    m_health.sourcesOnProbation = m_probation.onProbation();
    m_health.probationsFailed = m_probation.failed();
}

// ---------------------------------------------------------------------------------------------------
// Audio groups

void Group::processAudioDatagram(uint64_t context, const uint8_t* data, size_t length)
{
    void* me = self(this);
    // The RTP check; RTCP needs only the length and the version.
    bool rtp = length >= RtpUtils::kFixedHeaderSize && (data[0] >> 6) == 2;
    if (rtp && context != kRtcpPresenceSocketContext)
    {
        // Datagrams with contributing sources are refused: the low four bits hold their count, and
        // a nonzero count would move everything after the fixed header.
        if ((data[0] & 0x0F) != 0)
        {
            rtp = false;
        }
        else if ((data[0] & 0x10) != 0)
        {
            // The extension header follows the 12 fixed bytes, and its length at offset 14 counts
            // 32-bit words. A count of 3 therefore needs at least 16 + 12 = 28 bytes. The length
            // test stands first so that offset 14 is not read from a shorter datagram.
            rtp = length >= 16 && length >= 16 + 4 * static_cast<size_t>(RtpUtils::readU16(data + 14));
        }
    }
    if (!rtp)
    {
        if (countRxError(&m_health.notRtpErrors))
        {
            Log::e(TAG, "{%p} not RTP", me);
        }
        return;
    }

    const uint8_t payloadType = data[1] & 0x7F;
    const uint32_t timestamp = RtpUtils::readU32(data + 4);
    const uint32_t ssrc = RtpUtils::readU32(data + 8);
    if (payloadType == kCistechPayloadType && ssrc == 0 && timestamp == 0)
    {
        Log::d(TAG, "{%p} discarding what seems to be Cistech presence RTP", me);
        return;
    }
    if (!m_config.allowLoopback && ssrc == m_ssrc)
    {
        return;
    }

    if (context == kRtcpPresenceSocketContext)
    {
        // RTCP ends here whatever the result, so it never reaches the bridges, the handlers or a
        // decoder. The name pointer refers to bytes inside the datagram, and updateRtcpName copies
        // them before the buffer is reused.
        uint32_t rtcpSsrc = 0;
        const uint8_t* cname = nullptr;
        size_t cnameLength = 0;
        if (!processRtcpPacket(data, length, &rtcpSsrc, &cname, &cnameLength))
        {
            Log::d(TAG, "{%p} failed to process rtcp packet", me);
        }
        else if (cname != nullptr)
        {
            updateRtcpName(rtcpSsrc, cname, cnameLength);
        }
        return;
    }

    if (!m_bridgingTargets.empty())
    {
        if (m_config.bom == ConfigurationObjects::Group::bomNone)
        {
            return;
        }
        // Every mode except mixed PCM forwards the packet undecoded and stops here. Mixed PCM
        // needs decoded audio and goes on through the normal talker path, where
        // processTalkerDatagram leaves out registration and host events for a bridging group.
        if (m_config.bom != ConfigurationObjects::Group::bomMixedPcm)
        {
            if (shedsLateDatagram(m_rxArrivalMs))
            {
                return;
            }
            bridgePerPacket(ssrc, translatedRtpPayloadTypeForInbound(payloadType), data, length);
            return;
        }
    }

    // Registered handlers and blobs come before the decoder lookup, since their payload types need
    // not have a decoder and would otherwise be counted as unsupported.
    if (processAsHandledRtp(data, length) || processAsBlob(data, length))
    {
        return;
    }

    RtpUtils::_ParsedRtpHeader_t parsed{};
    const bool parsedOk = RtpUtils::parseRtpHeader(data, length, &parsed);
    // A configured payload id of 0 turns event handling off, so payload type 0 can never be taken
    // for events. At least one whole event of 4 bytes is required.
    if (parsedOk && m_config.rfc4733RtpPayloadId != 0 && m_config.rfc4733RtpPayloadId == payloadType &&
        parsed.payloadLength >= 4)
    {
        processRfc4733(parsed, data);
        return;
    }

    // The decoder lookup uses the translated type, while the error names the type that was on the
    // wire. A missing map is treated like an unsupported type.
    const uint16_t translated = translatedRtpPayloadTypeForInbound(payloadType);
    RtpPayloadManager* map = m_engine != nullptr ? m_engine->getRtpPayloadManager() : nullptr;
    if (map == nullptr || !map->isSupportedPayloadType(translated))
    {
        if (countRxError(&m_health.unsupportDecoderErrors))
        {
            Log::e(TAG, "{%p} cannot locate decoder for payload type %u", me, static_cast<unsigned>(payloadType));
        }
        return;
    }

    InboundRtpProcessor* processor = findActiveInbound(ssrc);
    if (processor == nullptr)
    {
        // No processor means that the source has not been admitted as a talker, and the datagram
        // needs nothing further here. This path skips the shedding test, so an old datagram can
        // still bring a new talker in.
        processor = admitSource(context, ssrc, data, length);
        if (processor == nullptr)
        {
            return;
        }
        // What the talker sent on probation goes with this packet in sequence order, so that its first words
        // are heard too and none of them counts as late.
        const uint16_t sequence = RtpUtils::readU16(data + 2);
        size_t held = 0;
        // The difference is taken in 16 bits and read as signed, so the order survives the wrap of
        // the sequence number: held 65534 against current 1 gives -3 and is played first. The
        // index carries over into the second loop, so each held packet is processed once.
        for (; held < m_heldPacketCount &&
               static_cast<int16_t>(static_cast<uint16_t>(m_heldPackets[held].sequence - sequence)) < 0;
             ++held)
        {
            processTalkerDatagram(processor, m_heldPackets[held].data, m_heldPackets[held].length);
        }
        processTalkerDatagram(processor, data, length);
        for (; held < m_heldPacketCount; ++held)
        {
            processTalkerDatagram(processor, m_heldPackets[held].data, m_heldPackets[held].length);
        }
        // Emptied so that the next source to be admitted does not replay this talker's packets.
        m_heldPacketCount = 0;
        return;
    }
    if (shedsLateDatagram(m_rxArrivalMs))
    {
        return;
    }
    processTalkerDatagram(processor, data, length);
}

// Feeds one packet to its talker and acts on the reported changes: counters and errors first, then
// reception state and registration, the end of the transmission, and last muting and the speaker
// list. The datagram must already have passed the RTP check, since the header bytes are read
// without a length test.
void Group::processTalkerDatagram(InboundRtpProcessor* processor, const uint8_t* data, size_t length)
{
    const uint8_t payloadType = data[1] & 0x7F;
    const uint32_t ssrc = processor->getSsrc();
    // Read before process, which may change it. Only the step from not ended to ended rebuilds the
    // speaker list, so repeated end packets do not notify the host again.
    const bool wasAtEnd = processor->isEndOfTransmissionReceived();
    bool accepted = false, flagsChanged = false, priorityChanged = false, aliasChanged = false, nodeIdChanged = false,
         endOfTransmission = false, restarted = false, txIdChanged = false;
    m_rxQueueRefused = false;
    const uint8_t result = processor->process(data, length, &accepted, &flagsChanged, &priorityChanged, &aliasChanged,
                                              &nodeIdChanged, &endOfTransmission, &restarted, &txIdChanged);
    if (result == InboundRtpProcessor::prOtherSubchannel || result == InboundRtpProcessor::prIgnoredSource)
    {
        return;
    }
    if (result != InboundRtpProcessor::prAccepted)
    {
        // The range test relies on the order of the result values: those from prHeaderOnly to
        // prDuplicateOrNoPlace count as traffic errors. A packet that was not accepted can still
        // carry the end of the transmission, and that must take effect here because the code below
        // is not reached.
        if (result >= InboundRtpProcessor::prHeaderOnly && result <= InboundRtpProcessor::prDuplicateOrNoPlace)
        {
            ++m_rxTraffic.errors;
            if (endOfTransmission)
            {
                if (!wasAtEnd)
                {
                    rebuildSpeakerListAndNotify();
                }
                makeFinalDeterminationOfRxEnded();
            }
        }
        accountProcessResult(result, payloadType);
        return;
    }

    const RtpUtils::_ExtendedParsedVocadeRtpHeaderExtension_t& talker = processor->getTalkerHeader();
    m_lastRxTickMs = nowMs();
    if (priorityChanged)
    {
        // The highest priority is only ever raised here, and it must be up to date before the
        // inbounds are silenced by comparison with it.
        m_highestRxPriority = std::max(m_highestRxPriority, talker.priority);
        setInboundsSilenceBasedOnPriority();
    }
    if (!m_bridgingTargets.empty())
    {
        return;
    }

    if (!processor->isRegisteredAsSource())
    {
        // Raised when reception turns active; a talker that plays nowhere is never registered.
        if (!m_rxActive)
        {
            // The flag keeps the host from getting one start event per packet, because a talker
            // without an output stays unregistered and comes through this branch each time. The
            // host is told before the source is registered with the output.
            m_rxActive = true;
            m_engine->onGroupRxStarted(m_instanceNumber, m_config.id.c_str(), nullptr);
        }
        if (m_output != nullptr)
        {
            processor->setRegisteredAsSource(true);
            m_output->registerSource(processor);
        }
    }

    if (endOfTransmission)
    {
        if (!wasAtEnd)
        {
            rebuildSpeakerListAndNotify();
        }
        makeFinalDeterminationOfRxEnded();
        return;
    }

    if (aliasChanged || nodeIdChanged || restarted || flagsChanged || priorityChanged || txIdChanged)
    {
        // With the specializer flag set, a talker is muted when its specializer is listed in this
        // group's affinities. For affinities 5 and 7, specializer 7 mutes it and 6 does not; 0
        // counts as no specializer.
        if (!processor->isMuted() && (talker.flags & RtpUtils::kFlagAliasSpecializer) != 0)
        {
            if (talker.hasSpecializer && talker.specializer != 0)
            {
                const std::vector<uint16_t>& affinities = m_config.specializerAffinities;
                if (std::find(affinities.begin(), affinities.end(), talker.specializer) != affinities.end())
                {
                    Log::i(TAG, "received specializer of %u which requires local rx mute",
                           static_cast<unsigned>(talker.specializer));
                    processor->setMuted(true);
                    rebuildSpeakerListAndNotify();
                }
            }
            else
            {
                Log::w(TAG, "received indication of specializer-based RX mute but no specializer is present or "
                            "indicated");
            }
        }
        rebuildSpeakerListAndNotify();
        // A talker that starts again is already registered, so the branch above does not run for
        // it. Without this, reception that had gone inactive would resume with no start event for
        // the host.
        if (restarted && !m_rxActive)
        {
            m_rxActive = true;
            m_engine->onGroupRxStarted(m_instanceNumber, m_config.id.c_str(), nullptr);
        }
    }

    if (m_transmitting)
    {
        // Only reached for accepted packets that do not end a transmission, so a talker that is
        // just finishing does not contest this node's own transmission.
        evaluateTxUsurpation(talker.priority, ssrc, RtpUtils::readU16(data + 2));
    }
}

void Group::processRfc4733(const RtpUtils::_ParsedRtpHeader_t& rtp, const uint8_t* data)
{
    const uint8_t* payload = data + rtp.payloadOffset;
    // Each event takes 4 bytes and a remainder is ignored, so 10 payload bytes give 2 events. In
    // the second byte the top bit marks the end, the next is reserved and the low six are the
    // volume: 0x8A reads as end 1, reserved 0, volume 10.
    const size_t events = rtp.payloadLength / 4;
    for (size_t i = 0; i < events; ++i)
    {
        const uint8_t* event = payload + 4 * i;
        Log::i(TAG,
               "RFC4733: ssrc=%u, ts=%u, eventId:%u ('%c'), endOfEventFlag:%u, reserved:%u, volume:%u, "
               "duration=%u\n",
               rtp.ssrc, rtp.timestamp, static_cast<unsigned>(event[0]), rfc4733Symbol(event[0]),
               static_cast<unsigned>((event[1] >> 7) & 1), static_cast<unsigned>((event[1] >> 6) & 1),
               static_cast<unsigned>(event[1] & 0x3F), static_cast<unsigned>(RtpUtils::readU16(event + 2)));
    }
    if (!m_bridgingTargets.empty())
    {
        Log::w(TAG, "need eatForwardAudioToBridgesWithRfc4733");
    }
}

uint16_t Group::translatedRtpPayloadTypeForInbound(uint16_t payloadType)
{
    // The first matching entry wins, so order matters if an external type is listed twice. A type
    // that is not listed passes through unchanged.
    for (const ConfigurationObjects::RtpPayloadTypeTranslation& entry : m_config.inboundRtpPayloadTypeTranslations)
    {
        if (entry.external == payloadType)
        {
            return entry.vocade;
        }
    }
    return payloadType;
}

bool Group::shouldIgnoreBasedOnHeaderExtension(const RtpUtils::_ExtendedParsedVocadeRtpHeaderExtension_t* header)
{
    if (header == nullptr)
    {
        return false;
    }
    for (const ConfigurationObjects::Source& source : m_config.ignoreSources)
    {
        // A source with a node id is matched by that id alone; its alias is consulted only when
        // the id is null. The whole fixed alias field is compared, so the bytes after the text
        // have to agree too.
        if (!Utils::isNullNodeId(&source.parsedNodeId))
        {
            if (std::memcmp(source.parsedNodeId.bytes, header->nodeId.bytes, sizeof(header->nodeId.bytes)) == 0)
            {
                return true;
            }
        }
        else if (!source.alias.empty() &&
                 std::memcmp(source.parsedAlias.text, header->alias.text, sizeof(header->alias.text)) == 0)
        {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------
// RTCP

bool Group::processRtcpPacket(const uint8_t* data, size_t length, uint32_t* ssrc, const uint8_t** cname,
                              size_t* cnameLength)
{
    // Walks the packets of a compound datagram. A wrong version or a size beyond the data ends it
    // with false at once, while a malformed SDES packet only turns the answer false and the walk
    // goes on. Outputs are left untouched when nothing is found, so the caller presets them; if
    // several names occur, the last one stays.
    bool answer = true;
    size_t offset = 0;
    while (data != nullptr && length - offset >= 4)
    {
        const uint8_t* packet = data + offset;
        if ((packet[0] >> 6) != 2)
        {
            return false;
        }
        const size_t words = RtpUtils::readU16(packet + 2);
        // The length field counts the 32-bit words after the first, so a value of 6 means 28
        // bytes. The size is never below 4, which guarantees that the walk advances. Fewer than 4
        // bytes at the end are ignored.
        const size_t size = 4 + 4 * words;
        if (size > length - offset)
        {
            return false;
        }
        if (packet[1] == kRtcpSdes)
        {
            // Nothing is read past the packet: no SSRC without a word for it, no item without its header.
            if (words < 1)
            {
                answer = false;
            }
            else
            {
                if (ssrc != nullptr)
                {
                    *ssrc = RtpUtils::readU32(packet + 4);
                }
                if (words < 2)
                {
                    answer = false;
                }
                else
                {
                    const uint8_t type = packet[8];
                    const size_t itemLength = packet[9];
                    // The item text starts at offset 10 of a packet of 4 + 4 x words bytes, which
                    // leaves 4 x words - 6. With 2 words that is 2 bytes. The test for at least 2
                    // words keeps this subtraction from wrapping. Only the first item of the first
                    // chunk is looked at.
                    if (itemLength > 4 * words - 6)
                    {
                        answer = false;
                    }
                    else if (type == kSdesCname)
                    {
                        if (cname != nullptr)
                        {
                            *cname = packet + 10;
                        }
                        if (cnameLength != nullptr)
                        {
                            *cnameLength = itemLength;
                        }
                    }
                }
            }
        }
        offset += size;
    }
    return answer;
}

void Group::updateRtcpName(uint32_t ssrc, const uint8_t* cname, size_t length)
{
    const uint64_t now = nowMs();
    // Names are stored as 16 bytes filled up with zeros, and anything longer is cut. The zero fill
    // is what makes comparing the whole field meaningful.
    char padded[16] = {};
    std::memcpy(padded, cname, std::min<size_t>(16, length));
    auto found = m_cnameCache.find(ssrc);
    if (found != m_cnameCache.end())
    {
        // Refreshed even when the name is unchanged, so the entry's age follows the last report
        // and not the last change.
        found->second.lastSeen = now;
        // The whole padded name: a shorter name that merely begins the stored one is still a change.
        if (std::memcmp(found->second.cname, padded, sizeof(padded)) == 0)
        {
            return;
        }
        std::memcpy(found->second.cname, padded, sizeof(padded));
    }
    else
    {
        // A full cache refuses new sources but goes on updating the ones it holds, which bounds
        // the memory that ever-changing SSRCs can take.
        if (m_cnameCache.size() >= kMaxRtcpNames)
        {
            return;
        }
        _RtcpCnameCacheEntry_t entry;
        entry.ssrc = ssrc;
        entry.lastSeen = now;
        std::memcpy(entry.cname, padded, sizeof(padded));
        found = m_cnameCache.emplace(ssrc, entry).first;
    }
    Log::d(TAG, "{%p} rtcp caused cname to change to [%s] for ssrc %u", self(this),
           Utils::repairUtf8(found->second.cname, std::strlen(found->second.cname)).c_str(), ssrc);
    // The name may arrive before the talker does. It then stays in the cache, where findRtcpName
    // can look it up later.
    if (InboundRtpProcessor* processor = findInbound(ssrc))
    {
        processor->setCachedAlias(found->second.cname);
    }
}

// Returns a pointer into the cache, or null for an unknown SSRC. It is valid only as long as the
// entry stays in the cache, so it should be used at once and not stored.
const Group::_RtcpCnameCacheEntry_t* Group::findRtcpName(uint32_t ssrc) const
{
    const auto found = m_cnameCache.find(ssrc);
    return found != m_cnameCache.end() ? &found->second : nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Application RTP and blobs

bool Group::processAsHandledRtp(const uint8_t* data, size_t length)
{
    // The length test protects the read of the second byte, whose low seven bits are the payload
    // type. True means consumed: the datagram then goes to neither the blob check nor a decoder,
    // even if there is no engine to tell. A header that does not parse gives false, and the normal
    // path continues.
    if (m_rtpHandlers.empty() || data == nullptr || length < 2 || m_rtpHandlers.count(data[1] & 0x7F) == 0)
    {
        return false;
    }
    RtpUtils::_ParsedRtpHeader_t rtp{};
    if (!RtpUtils::parseRtpHeader(data, length, &rtp))
    {
        return false;
    }
    ConfigurationObjects::RtpHeader header;
    header.pt = rtp.payloadType;
    header.marker = rtp.marker;
    header.seq = rtp.sequence;
    header.ssrc = rtp.ssrc;
    header.ts = rtp.timestamp;
    if (m_engine != nullptr)
    {
        m_engine->onGroupRtpReceived(m_instanceNumber, m_config.id.c_str(), header.serialize(-1).c_str(),
                                     data + rtp.payloadOffset, rtp.payloadLength, nullptr);
    }
    return true;
}

bool Group::processAsBlob(const uint8_t* data, size_t length)
{
    // True means that the datagram is dealt with, including when it is dropped on purpose; false
    // lets the caller try another reading. Audio and presence groups carry blobs in different
    // datagram layouts, hence the two readers, and other group types carry none.
    BlobHeader::_ReceivedBlob_t blob;
    const bool audio = m_config.type == ConfigurationObjects::Group::gtAudio;
    if (audio)
    {
        if (!BlobHeader::readRtpDatagram(data, length, &blob))
        {
            return false;
        }
    }
    else if (m_config.type == ConfigurationObjects::Group::gtPresence)
    {
        if (!BlobHeader::readPresenceDatagram(data, length, &blob))
        {
            return false;
        }
    }
    else
    {
        return false;
    }
    if (blob.blobLength == 0)
    {
        Log::limited(ILogger::lWarning, this, TAG, "{%p} no blob bytes in processAsBlob", self(this));
        return true;
    }
    if (blob.header.version != BlobHeader::kVersion)
    {
        return false;
    }
    if (m_engine == nullptr)
    {
        return true;
    }
    const _VocadeNodeId_t& own = m_engine->getNodeId();
    // A null target addresses every node. A blob for some other node is dropped without a log line
    // or an error, since on a shared group that is ordinary traffic.
    if (!Utils::isNullNodeId(&blob.header.target) &&
        std::memcmp(blob.header.target.bytes, own.bytes, sizeof(own.bytes)) != 0)
    {
        return true;
    }
    ConfigurationObjects::BlobInfo info;
    info.size = blob.blobLength;
    info.payloadType = static_cast<ConfigurationObjects::BlobInfo::PayloadType_t>(blob.header.payloadType);
    if (!Utils::stringFromNodeId(&blob.header.source, &info.source))
    {
        Log::limited(ILogger::lWarning, this, TAG, "{%p} invalid source node in processAsBlob", self(this));
        return false;
    }
    if (!Utils::stringFromNodeId(&blob.header.target, &info.target))
    {
        Log::limited(ILogger::lWarning, this, TAG, "{%p} invalid target node in processAsBlob", self(this));
        return false;
    }
    // The RTP fields are filled in for audio groups alone, because the presence layout is not read
    // through the RTP reader.
    if (audio)
    {
        info.rtpHeader.pt = blob.rtp.payloadType;
        info.rtpHeader.marker = blob.rtp.marker;
        info.rtpHeader.seq = blob.rtp.sequence;
        info.rtpHeader.ssrc = blob.rtp.ssrc;
        info.rtpHeader.ts = blob.rtp.timestamp;
    }
    m_engine->onGroupBlobReceived(m_instanceNumber, m_config.id.c_str(), info.serialize(-1).c_str(), blob.blob,
                                  blob.blobLength, nullptr);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Presence descriptors

void Group::processPresenceDescriptor(const uint8_t* data, size_t length)
{
    // Up to the terminating zero byte, which the sender puts after the text.
    const void* zero = std::memchr(data, 0, length);
    // Without a zero byte the whole datagram is taken as text. Copying it into the scratch string
    // supplies the terminator that deserialize needs, and the same copy is later handed to the
    // host as it was received.
    const size_t textLength = zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : length;
    m_presenceScratch.assign(reinterpret_cast<const char*>(data), textLength);
    ConfigurationObjects::PresenceDescriptor descriptor;
    if (!descriptor.deserialize(m_presenceScratch.c_str()))
    {
        Log::limited(ILogger::lWarning, this, TAG, "not a valid presence descriptor - %zu bytes", length);
        if (countRxError(&m_health.presenceDeserializationFailures))
        {
            Log::e(TAG, "{%p} failed to deserialize presence data", self(this));
        }
        return;
    }
    const std::string& nodeId = descriptor.identity.nodeId;
    if (nodeId.empty())
    {
        // Nothing to track it under.
        Log::limited(ILogger::lWarning, this, TAG, "not a valid presence descriptor - %zu bytes", length);
        if (countRxError(&m_health.generalErrors))
        {
            Log::e(TAG, "{%p} general error", self(this));
        }
        return;
    }
    const char* id = m_config.id.c_str();
    const uint64_t now = nowMs();
    // Saved now because the field is cleared below, before the content is serialized for
    // comparison.
    const bool announceRequested = descriptor.announceOnReceive;
    auto found = m_nodeTrackers.find(nodeId);
    // A next update later than the announcement's own time means that the node is present;
    // anything else is a departure, which sendPresenceAnnouncement signals with 0. Both times come
    // from the sender, and only their difference is used, so the clocks of the nodes need not
    // agree.
    if (descriptor.nextUpdate > descriptor.ts)
    {
        const uint64_t interval = static_cast<uint64_t>(descriptor.nextUpdate - descriptor.ts);
        // Seconds times 1500 is one and a half intervals in ms. With ts 1000 and nextUpdate 1049
        // the interval is 49 s, and the node goes stale 73500 ms from now.
        const uint64_t stale = now + interval * 1500u;
        // What the node says of itself, apart from when it said it.
        descriptor.ts = 0;
        descriptor.nextUpdate = 0;
        descriptor.announceOnReceive = false;
        std::string content = descriptor.serialize(-1);
        if (found == m_nodeTrackers.end())
        {
            // The limit applies to peers alone, as foreignNodeCount leaves out this node's own
            // entry. Nodes already in the table are still refreshed when it is full.
            if (foreignNodeCount() >= kMaxPresenceNodes)
            {
                Log::d(TAG, "{%p} node table full - not tracking '%s'", self(this), nodeId.c_str());
                return;
            }
            found = m_nodeTrackers.emplace(nodeId, _NodeTracker_t()).first;
            found->second.expiry = stale;
            found->second.descriptor = m_presenceScratch;
            found->second.reportedMs = now;
            found->second.reportedContent = std::move(content);
            Log::d(TAG, "new node: staleVal=%llu", static_cast<unsigned long long>(stale));
            m_engine->onGroupNodeDiscovered(m_instanceNumber, id, m_presenceScratch.c_str(), nullptr);
        }
        else
        {
            _NodeTracker_t& node = found->second;
            // The own entry keeps the unlimited expiry that notifyAppOfPresenceChange gave it; a
            // copy of this node's announcement coming back from the network must not make it
            // expire.
            if (!node.self)
            {
                node.expiry = stale;
            }
            // Stored even when the host is not told, so that a later departure event carries the
            // latest descriptor.
            node.descriptor = m_presenceScratch;
            Log::d(TAG, "rediscovered node: staleVal=%llu", static_cast<unsigned long long>(stale));
            // The host hears of a node again at most once per its announced interval, unless what it says of
            // itself changed: repeated presence must not become a host event per datagram.
            if (content != node.reportedContent || now < node.reportedMs || now - node.reportedMs >= interval * 1000u)
            {
                node.reportedMs = now;
                node.reportedContent = std::move(content);
                m_engine->onGroupNodeRediscovered(m_instanceNumber, id, m_presenceScratch.c_str(), nullptr);
            }
        }
    }
    else if (found != m_nodeTrackers.end() && found->second.self)
    {
        // Only this node says when it leaves: a departure in its name from the network changes nothing.
        Log::d(TAG, "{%p} ignoring a departure naming this node", self(this));
    }
    else if (found != m_nodeTrackers.end())
    {
        Log::d(TAG, "node indicated departure");
        // The text is moved out first because erasing destroys the entry, and the host gets it
        // with the event. A departure of a node that is not in the table matches no branch and
        // changes nothing.
        const std::string stored = std::move(found->second.descriptor);
        m_nodeTrackers.erase(found);
        m_engine->onGroupNodeUndiscovered(m_instanceNumber, id, stored.c_str(), nullptr);
    }
    if (announceRequested)
    {
        // Answered after the table is updated, because bringing the announcement forward may send
        // it at once, and its spacing depends on the number of nodes in the table.
        answerPresenceAnnounceRequest();
    }
}
