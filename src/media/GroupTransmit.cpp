// The transmit half of a group: admission, talker header, outbound media path and its trailers.
#include "media/Group.h"

#include "audio/AudioGate.h"
#include "audio/AudioInput.h"
#include "audio/AudioRecordingBuffer.h"
#include "engine/ArgumentLogger.h"
#include "engine/Engine.h"
#include "media/BlobPacket.h"
#include "media/RtpUtils.h"
#include "net/IDatagramSocketConnection.h"
#include "net/relay/Leaf.h"
#include "runtime/IHighResTimerNotification.h"
#include "runtime/ILogger.h"
#include "runtime/PCapper.h"
#include "runtime/ReferencedBuffer.h"
#include "runtime/TaskExecutor.h"
#include "runtime/TextUtils.h"
#include "security/Random.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineEvent.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {
constexpr const char* TAG = "Group";

// Receptions younger than this hold a half-duplex channel even against an equal priority.
constexpr uint64_t kNonFdxHangMs = 750;
// A transmission this long after the previous one starts a new RTP stream.
constexpr uint64_t kRtpIdleResetMs = 30000;
constexpr uint8_t RANGER_PACKET_CONTENT[] = {'2', '7', '5', 'R', 'R'};

using TxDetail = ConfigurationObjects::GroupTxDetail;

// The longest prefix of at most max bytes that does not end inside a UTF-8 character.
size_t utf8Prefix(const std::string& text, size_t max)
{
    // Text that fits is returned whole: n then equals text.size(), and the bounds test in the loop
    // keeps text[n] from being read past the end.
    size_t n = std::min(text.size(), max);
    // text[n] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut lies
    // inside a character, so n steps back to that character's lead byte. "aé" is the bytes 61 C3
    // A9. With max 2 the byte at 2 is A9, n drops to 1, C3 is a lead byte, and just the "a" is
    // kept.
    while (n > 0 && n < text.size() && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80)
    {
        --n;
    }
    return n;
}

// The first letter of level picks the log call: "e" for error, "w" for warning, anything else for
// debug. The message goes in as a "%s" argument, so a percent sign inside it is printed and not
// read as a format.
void logAt(const char* level, const char* message)
{
    switch (level[0])
    {
    case 'e':
        Log::e(TAG, "%s", message);
        break;
    case 'w':
        Log::w(TAG, "%s", message);
        break;
    default:
        Log::d(TAG, "%s", message);
        break;
    }
}
} // namespace

// ---------------------------------------------------------------------------------------------------
// Smoothing timer registrant

class Group::TxSmoothingTimerNotification : public IHighResTimerNotification
{
public:
    explicit TxSmoothingTimerNotification(Group* group) : m_group(group)
    {}
    void onHighResTimerPreTick(uint64_t, uint64_t) override
    {}
    void onHighResTimerTick(uint64_t, uint64_t) override
    {
        // The queue is served from the middle one of the three tick callbacks; the pre and post
        // ticks do nothing.
        m_group->onTxSmoothingTick();
    }
    void onHighResTimerPostTick(uint64_t, uint64_t) override
    {}
    // The registration keeps the group alive.
    void onAddHighResTimerReference() override
    {
        m_group->__add_a_reference();
    }
    void onReleaseHighResTimerReference() override
    {
        m_group->__release_a_reference();
    }

private:
    // Plain pointer, not a counted one: the group's lifetime is covered by the two reference
    // callbacks above for as long as the timer holds a reference.
    Group* const m_group;
};

// The notification class is defined in this source file, so elsewhere its type is incomplete. The
// delete has to be here, where the destructor is known.
void Group::deleteTxSmoothingTimer(TxSmoothingTimerNotification* timer)
{
    delete timer;
}

// ---------------------------------------------------------------------------------------------------
// Transmit requests

bool Group::beginTx(int priority, uint32_t flags)
{
    // The simple request is turned into the JSON form and handed to beginTxAdvanced, so both ways
    // in pass the same admission checks and report through the same events.
    ConfigurationObjects::AdvancedTxParams params;
    // Values are cut to the width of their fields and not rejected: a priority of 256 becomes 0,
    // and flag bits above the low 16 are lost.
    params.flags = static_cast<uint16_t>(flags & 0xFFFFu);
    params.priority = static_cast<uint8_t>(priority & 0xFF);
    params.alias = m_config.alias;
    params.muted = m_engine != nullptr && m_engine->getPolicy().audio.muteTxOnTx;
    const std::string json = params.serialize(-1);
    return beginTxAdvanced(json.c_str());
}

// Fills one detail record and picks the engine callback by the text in which. "failed" has no test
// of its own: any text other than "started", "ended" or "usurped" lands in the failure callback,
// so a misspelt name is reported as a failed transmission.
void Group::reportTx(const char* which, int status, int localPriority, int remotePriority, int64_t hangRemaining,
                     uint32_t txId)
{
    if (m_engine == nullptr)
    {
        return;
    }
    TxDetail detail;
    detail.id = m_config.id;
    detail.status = static_cast<TxDetail::TxStatus_t>(status);
    detail.localPriority = localPriority;
    detail.remotePriority = remotePriority;
    detail.nonFdxMsHangRemaining = hangRemaining;
    detail.txId = txId;
    const std::string text = detail.serializeWrapped(-1);
    const char* id = m_config.id.c_str();
    if (std::strcmp(which, "started") == 0)
    {
        m_engine->onGroupTxStarted(m_instanceNumber, id, text.c_str());
    }
    else if (std::strcmp(which, "ended") == 0)
    {
        m_engine->onGroupTxEnded(m_instanceNumber, id, text.c_str());
    }
    else if (std::strcmp(which, "usurped") == 0)
    {
        m_engine->onGroupTxUsurpedByPriority(m_instanceNumber, id, text.c_str());
    }
    else
    {
        m_engine->onGroupTxFailed(m_instanceNumber, id, text.c_str());
    }
}

// The priority and transmit id in the event come from m_txParams, so a caller must store the
// request there, or reset it, before calling this. The result is true even though the request
// failed, which lets beginTxAdvanced return it directly: the refusal itself is told by the event.
bool Group::sendTxFailure(int status, const char* level, const char* message, int remotePriority, int64_t hangRemaining)
{
    if (message != nullptr)
    {
        logAt(level, message);
    }
    reportTx("failed", status, m_txParams.priority, remotePriority, hangRemaining, m_txParams.txId);
    return true;
}

// Runs the admission checks first, then prepares the header, the timeline event and the RTP
// numbering, and subscribes to the audio input near the end. It returns true on refusals too, so
// callers learn the outcome from the started or failed event and not from the return value.
bool Group::beginTxAdvanced(const char* json)
{
    logArguments("bool Group::beginTxAdvanced(const char *)", "AdvancedTxParams", json);
    if (m_config.type != ConfigurationObjects::Group::gtAudio)
    {
        // The request was not read: the event carries no priority or transmit id of it.
        m_txParams = ConfigurationObjects::AdvancedTxParams();
        return sendTxFailure(TxDetail::tsNotAnAudioGroup, "w", "failed to begin tx - not an audio group");
    }
    // A second request does not disturb the running transmission. Its JSON is not parsed, and the
    // event repeats the priority and transmit id already in use, with a status that tells it from
    // a real start.
    if (m_transmitting)
    {
        Log::w(TAG, "already transmitting");
        reportTx("started", TxDetail::tsAlreadyTransmitting, m_txParams.priority, 0, 0, m_txParams.txId);
        return true;
    }

    ConfigurationObjects::AdvancedTxParams params;
    if (json == nullptr || !params.deserialize(json))
    {
        // Parsing filled a local object, so nothing half-read reaches m_txParams. The member is
        // reset so that the failure event does not carry the values of an earlier request.
        m_txParams = ConfigurationObjects::AdvancedTxParams();
        return sendTxFailure(TxDetail::tsInvalidParameters, "w", "failed to begin tx - invalid json data");
    }
    m_txParams = params;

    if (m_gateIn != nullptr)
    {
        m_gateIn->restart();
    }
    // The gate starts closed and the header mask empty, so nothing carries over from the last
    // transmission. The mask is built up again below and in rebuildTxHeaderExtension.
    m_gateOpen = false;
    m_txHeaderMask = 0;
    m_txHeaderExtensionLength = 0;
    // Clears bits 0x0002, 0x0010 and 0x0020 of the caller's flags: 0xFFFF becomes 0xFFCD. This
    // must come before the alias block below, which sets a flag of its own.
    m_txParams.flags &= 0xFFCD;

    // Muting by specializer needs both a nonzero specializer and an alias, since the two are
    // packed into the same field below. Either one missing refuses the request before any input is
    // opened.
    if (m_txParams.receiverRxMuteForAliasSpecializer)
    {
        if (m_txParams.aliasSpecializer == 0)
        {
            return sendTxFailure(TxDetail::tsInvalidParameters, "w",
                                 "failed to begin tx - parameters require rx mute alias specializer but no "
                                 "specializer is present");
        }
        if (m_txParams.alias.empty())
        {
            return sendTxFailure(
                TxDetail::tsInvalidParameters, "w",
                "failed to begin tx - parameters require rx mute alias specializer but no alias is present");
        }
    }

    if (!m_txParams.alias.empty())
    {
        m_txHeaderMask |= RtpUtils::kMaskAlias;
        // The field has a fixed size and no terminator in the plain form: a short alias is padded
        // with spaces, and a long one is cut at a character boundary by utf8Prefix.
        std::memset(m_txAlias.text, ' ', sizeof(m_txAlias.text));
        if (!m_txParams.receiverRxMuteForAliasSpecializer)
        {
            const size_t n = utf8Prefix(m_txParams.alias, sizeof(m_txAlias.text));
            std::memcpy(m_txAlias.text, m_txParams.alias.data(), n);
        }
        else
        {
            // The text, a zero byte and the big-endian specializer share the 16 bytes.
            m_txParams.flags |= RtpUtils::kFlagAliasSpecializer;
            // 13 bytes of text leave room for the zero byte and the two specializer bytes. These
            // follow the text directly and are not at a fixed offset: alias "ab" with specializer
            // 0x0102 puts the zero at index 2, 01 at index 3 and 02 at index 4, and the spaces set
            // above fill the rest.
            const size_t n = utf8Prefix(m_txParams.alias, 13);
            std::memcpy(m_txAlias.text, m_txParams.alias.data(), n);
            m_txAlias.text[n] = 0;
            m_txAlias.text[n + 1] = static_cast<char>(m_txParams.aliasSpecializer >> 8);
            m_txAlias.text[n + 2] = static_cast<char>(m_txParams.aliasSpecializer & 0xFF);
        }
    }

    if (!m_txParams.audioUri.uri.empty())
    {
        // An input may still be held from an earlier request. It is let go before the pointer is
        // replaced, or its reference would be lost.
        releaseUriInput();
        m_uriInput = m_engine->createAudioInput(m_txParams.audioUri.uri.c_str(), m_txParams.audioUri.repeatCount);
        if (m_uriInput == nullptr)
        {
            return sendTxFailure(TxDetail::tsNoAudioSource, "e", "failed to begin tx - cannot subscribe to audio uri");
        }
        // The engine files the input; the group holds a reference of its own.
        m_uriInput->__add_a_reference();
        // From here on the input's events reach onAudioEntityNotification, which ends the
        // transmission when the playback stops, completes or cannot start.
        m_uriInput->m_notificationTarget = this;
    }
    else if (m_input == nullptr)
    {
        return sendTxFailure(TxDetail::tsNoAudioSource, "e", "failed to begin tx - cannot subscribe to microphone");
    }

    if (!m_joined)
    {
        return sendTxFailure(TxDetail::tsNotJoined, "e", "failed to begin tx - not joined/connected");
    }
    if (!isConnected())
    {
        return sendTxFailure(TxDetail::tsNotConnected, "e", "failed to begin tx - not joined/connected");
    }

    const uint64_t now = nowMs();
    const uint8_t priority = m_txParams.priority;
    // Decides whether a reception blocks this request. A zero m_lastRxTickMs means there is no
    // reception to respect, and a priority above the highest received one skips the whole block.
    if (m_lastRxTickMs != 0 && priority <= m_highestRxPriority)
    {
        // Clamped to zero when the receive time is ahead of now, since the unsigned subtraction
        // would otherwise give a huge age and open the channel at once.
        const uint64_t sinceRx = now > m_lastRxTickMs ? now - m_lastRxTickMs : 0;
        // In full duplex the age of the reception does not matter: an equal priority may talk at
        // the same time, and a lower one is refused.
        if (m_config.txAudio.fdx)
        {
            if (priority < m_highestRxPriority)
            {
                return sendTxFailure(TxDetail::tsPriorityTooLow, "w",
                                     "failed to begin tx - fdx and tx priority is too low", m_highestRxPriority);
            }
        }
        else if (sinceRx <= kNonFdxHangMs)
        {
            // Within the hang time a lower priority is refused for its priority, an equal one for
            // the hang time along with the milliseconds left. A reception 200 ms old reports 750 -
            // 200 = 550. Once more than 750 ms have passed, neither is refused here.
            if (priority < m_highestRxPriority)
            {
                return sendTxFailure(TxDetail::tsPriorityTooLow, "w",
                                     "failed to begin tx - non-fdx and tx priority is too low for now",
                                     m_highestRxPriority);
            }
            return sendTxFailure(TxDetail::tsRxHangTime, "w", "failed to begin tx - non-fdx and rx is in hang time", 0,
                                 static_cast<int64_t>(kNonFdxHangMs - sinceRx));
        }
    }

    if (m_timeline != nullptr)
    {
        // An event left over from before is abandoned and its reference dropped, so that the
        // pointer can be reused without leaking it.
        if (m_txTimelineEvent != nullptr)
        {
            Log::f(TAG, "attempt to start a new tx timeline event while one is already in progress");
            m_timeline->abandonEvent(m_txTimelineEvent);
            m_txTimelineEvent->__release_a_reference();
            m_txTimelineEvent = nullptr;
        }
        m_txTimelineEvent = m_timeline->allocateEvent(
            ConfigurationObjects::TimelineEvent::etAudio,
            m_config.timeline.recordAudio ? TimelineEvent::atAudioRecordingBuffer : TimelineEvent::atNothing,
            ConfigurationObjects::TimelineEvent::dirOutbound);
        if (m_txTimelineEvent != nullptr)
        {
            // The group's own reference. It is given back after the commit in endTx, or after
            // abandonEvent if the input subscription below is refused.
            m_txTimelineEvent->__add_a_reference();
            m_txTimelineEvent->setGroupInfo(m_config.id, m_config.name);
        }
    }

    // The burst counts are loaded before the input is subscribed, so a refusal further down leaves
    // them set. endTx therefore also asks whether the transmission really began before it sends
    // trailers.
    m_initialHeadersRemaining = m_config.txAudio.initialHeaderBurst;
    m_trailersRemaining = m_config.txAudio.trailingHeaderBurst;
    // Zero means no smoothing. The real value arrives with onAudioCaptureProvidedInfo, and packets
    // sent before that go straight out.
    m_smoothingTxMs = 0;
    // A zero countdown makes the first encoded packet carry the talker header.
    m_headerCountdown = 0;
    m_txBuildFailureLogged = false;
    // Must follow the alias and flag handling and the creation of the timeline event, because it
    // packs the former into the header and copies the request's details to the latter.
    rebuildTxHeaderExtension();

    // Three ways to number the stream: a full reset when configured or after 30000 ms without
    // transmitting, a reset owed from a lost tie with another talker, or a jump ahead within the
    // same stream. A zero m_lastTxEndMs means there is no end to measure from, so the idle test is
    // skipped.
    if (m_config.txAudio.resetRtpOnTx || (m_lastTxEndMs != 0 && now - m_lastTxEndMs >= kRtpIdleResetMs))
    {
        Log::d(TAG, "resetting rtp because of required reset on tx or after tx idle timeout");
        rtpReset();
        m_rtpResetNeeded = 0;
    }
    else if (m_rtpResetNeeded != 0)
    {
        rtpReset();
        m_rtpResetNeeded = 0;
    }
    else
    {
        continueRtpStream(now);
    }

    m_txStartMs = now;
    // Cleared while transmitting and set again by endTx. It has to stay intact until the RTP
    // decision above has used it.
    m_lastTxEndMs = 0;
    m_txMuted = m_txParams.muted;
    if (m_txMuted)
    {
        m_engine->onGroupTxMuted(m_instanceNumber, m_config.id.c_str(), nullptr);
    }
    else
    {
        m_engine->onGroupTxUnmuted(m_instanceNumber, m_config.id.c_str(), nullptr);
    }

    AudioInput* input = m_uriInput != nullptr ? m_uriInput : m_input;
    if (!m_engine->subscribeToAudioInput(input, this))
    {
        // A microphone that would not start keeps its subscribers; a refused request keeps none.
        m_engine->unsubscribeFromAudioInput(input, this);
        if (m_txTimelineEvent != nullptr)
        {
            m_timeline->abandonEvent(m_txTimelineEvent);
            m_txTimelineEvent->__release_a_reference();
            m_txTimelineEvent = nullptr;
        }
        return sendTxFailure(TxDetail::tsNoAudioSource, "e", "failed to begin tx - cannot subscribe to microphone");
    }

    // Set after the subscription succeeded. A block captured between the two is turned away by
    // onAudioCapturePreEncode, which checks both flags, so nothing goes out for a request that may
    // still be refused.
    m_transmitting = true;
    m_txAudioAllowed = true;
    if (m_txTimelineEvent != nullptr)
    {
        if (AudioRecordingBuffer* buffer = m_txTimelineEvent->getAttachment())
        {
            const auto& audio = m_engine->getPolicy().audio;
            buffer->setSamplingRate(audio.internalRate);
            buffer->setChannels(audio.internalChannels);
            if (m_config.timeline.maxAudioTimeMs > 0)
            {
                buffer->fixSize(static_cast<size_t>(m_config.timeline.maxAudioTimeMs));
            }
        }
    }
    Log::d(TAG, "beginning transmission with a header size of %zu bytes, seq=%u, ts=%u", m_txHeaderExtensionLength,
           static_cast<unsigned>(m_rtpSequence), static_cast<unsigned>(m_rtpTimestamp));
    if (m_txTimelineEvent != nullptr)
    {
        const std::string eventJson = m_txTimelineEvent->toJsonString(false);
        m_timeline->fireEventNotification(1, eventJson.c_str());
    }
    reportTx("started", TxDetail::tsStarted, m_txParams.priority, 0, 0, m_txParams.txId);

    // A nonzero priority uses the priority socket if there is one; the main socket serves the
    // rest. With neither, the result is null and _internal_sendToNetwork turns to the leaf links.
    IDatagramSocketConnection* socket =
        (priority != 0 && m_prioritySocket != nullptr) ? m_prioritySocket : m_mainSocket;
    if (socket != m_txSocket)
    {
        m_txSocket = socket;
        rtpReset();
    }
    return true;
}

// Adds the node id, tag and transmit id bits to m_txHeaderMask, copies the same details to the
// timeline event if there is one, and packs the header bytes. The alias bit is not set here: it
// must already be in the mask. Called at the start of a transmission and again when the gate
// closes.
void Group::rebuildTxHeaderExtension()
{
    if (m_config.txAudio.noHdrExt)
    {
        // With a length of zero onEncodedAudioCaptured attaches no header, and endTx sends no
        // trailers.
        m_txHeaderExtensionLength = 0;
        return;
    }
    TimelineEvent* event = m_txTimelineEvent;
    if (event != nullptr && !m_txParams.alias.empty())
    {
        event->setAlias(m_txParams.alias);
    }
    if (m_txParams.includeNodeId)
    {
        m_txHeaderMask |= RtpUtils::kMaskNodeId;
        const std::string& nodeId = m_engine->getIdentity().nodeId;
        // Cleared first so that the packed id holds no bytes of an earlier one, whatever the
        // parser writes.
        m_txNodeId = _VocadeNodeId_t{};
        Utils::nodeIdFromString(nodeId.c_str(), &m_txNodeId);
        if (event != nullptr)
        {
            event->setNodeId(nodeId);
        }
    }
    if (event != nullptr)
    {
        // Zero stands for "not given" in these four fields, so a zero is not recorded. The fields
        // are set directly on the event, which is why each change is followed by markDirty.
        if (m_txParams.flags != 0)
        {
            event->rxTxFlags.set(m_txParams.flags);
            event->markDirty();
        }
        if (m_txParams.priority != 0)
        {
            event->rxTxPriority.set(m_txParams.priority);
            event->markDirty();
        }
        if (m_txParams.subchannelTag != 0)
        {
            event->rxTxSubchannelTag.set(m_txParams.subchannelTag);
            event->markDirty();
        }
        if (m_txParams.txId != 0)
        {
            event->txId.set(m_txParams.txId);
            event->markDirty();
        }
    }
    if (m_txParams.subchannelTag != 0)
    {
        // This bit also changes the sending rhythm: with a tag present, onEncodedAudioCaptured
        // puts the header on each packet and not just at intervals.
        m_txHeaderMask |= RtpUtils::kMaskTag;
    }
    if (m_txParams.txId != 0)
    {
        m_txHeaderMask |= RtpUtils::kMaskTxId;
    }
    m_txHeaderExtensionLength =
        RtpUtils::buildVocadeHeader(m_txParams.flags, m_txParams.priority, m_txHeaderMask, m_txHeaderExtension,
                                    &m_txAlias, &m_txNodeId, m_txParams.subchannelTag, m_txParams.txId);
}

// Resumes the stream without a full reset. The first packet gets the marker, and the numbers jump
// so that the new audio stands apart from late packets of the last transmission.
void Group::continueRtpStream(uint64_t now)
{
    m_firstPacket = 1;
    // Jumps one past the late-packet range. With sequence 100 and a range of 50 the next is 151.
    // The sum wraps at 16 bits, so 65530 becomes 45.
    const uint16_t sequence =
        static_cast<uint16_t>(m_rtpSequence + static_cast<uint16_t>(m_config.rtpProfile.latePacketSequenceRange) + 1u);
    // A sum that wraps to 0 is raised to 1, so the stream does not resume at sequence zero. The
    // timestamp gets the same treatment below.
    m_rtpSequence = sequence < 2 ? 1 : sequence;
    uint32_t timestamp = m_rtpTimestamp;
    if (m_lastTxEndMs != 0)
    {
        // The timestamp moves on by the silent time in RTP units: 2000 ms at 8 units per
        // millisecond adds 16000. A clock that stepped back counts as no idle time.
        const uint64_t idleMs = now > m_lastTxEndMs ? now - m_lastTxEndMs : 0;
        timestamp = static_cast<uint32_t>(m_rtpTimestamp + idleMs * m_rtpTsMultiplier);
        Log::d(TAG, "%llums since last audio sample, rtpTs goes from %u to %u", static_cast<unsigned long long>(idleMs),
               static_cast<unsigned>(m_rtpTimestamp), static_cast<unsigned>(timestamp));
    }
    else
    {
        // No end time is known here, so there is no gap to add. The timestamp steps back by the
        // late range at 8 units per millisecond, plus one. The arithmetic is unsigned and wraps:
        // from 1 with a range of 1000 ms it becomes 4294959296.
        timestamp = m_rtpTimestamp - (8u * static_cast<uint32_t>(m_config.rtpProfile.latePacketTimestampRangeMs) + 1u);
    }
    m_rtpTimestamp = timestamp < 2 ? 1 : timestamp;
}

void Group::releaseUriInput()
{
    if (m_uriInput == nullptr)
    {
        return;
    }
    // The target is cleared before the reference is given up, so an input that outlives this call
    // no longer points at the group.
    m_uriInput->m_notificationTarget = nullptr;
    releaseAudioInput(m_uriInput);
}

// Ends a transmission and also cleans up after a refused request or a repeated call. In those
// cases inputs, the timeline event and the queue are still released, but no encoder flush,
// trailers or ended event follow. The order matters: flush the encoder, stop accepting audio,
// unsubscribe, commit the event, stop the timer, queue trailers, drain the queue, report.
bool Group::endTx(int status)
{
    if (m_config.type != ConfigurationObjects::Group::gtAudio)
    {
        return false;
    }
    const bool wasTransmitting = m_transmitting;
    // An ordinary end keeps the transmission's last words: what the encoder holds goes out, padded with
    // silence, ahead of the trailers. An end forced by another talker, a fault or the time limit does not.
    if (wasTransmitting && status == TxDetail::tsEnded && m_txAudioAllowed && !m_txMuted)
    {
        AudioInput* input = m_uriInput != nullptr ? m_uriInput : m_input;
        if (input != nullptr)
        {
            // Has to run before the flags are cleared and the input is unsubscribed:
            // onEncodedAudioCaptured drops whatever arrives once m_txAudioAllowed is false.
            input->flushEncoderOf(this);
        }
    }
    m_transmitting = false;
    m_txMuted = false;
    m_txAudioAllowed = false;

    if (m_engine != nullptr)
    {
        if (m_uriInput != nullptr)
        {
            m_engine->unsubscribeFromAudioInput(m_uriInput, this);
            releaseUriInput();
        }
        if (m_input != nullptr)
        {
            m_engine->unsubscribeFromAudioInput(m_input, this);
        }
    }

    if (m_txTimelineEvent != nullptr)
    {
        // The member is cleared before the commit, so no later block is written to an event that
        // is already being closed.
        TimelineEvent* event = m_txTimelineEvent;
        m_txTimelineEvent = nullptr;
        event->commit();
        event->__release_a_reference();
    }

    // The timer stops before the trailers are built, and the queue is then drained here by hand,
    // so the last audio does not wait for further ticks.
    stopTxSmoothing();
    // A request refused after it loaded the burst counts never began: it owes no trailers.
    if (wasTransmitting && m_trailersRemaining > 0 && m_txHeaderExtensionLength >= 4)
    {
        // Byte 1 is the low half of the 16-bit flags, laid out as in sendTrailers. The length test
        // above guarantees that the byte belongs to a built header.
        m_txHeaderExtension[1] |= static_cast<uint8_t>(RtpUtils::kFlagEndOfTransmission);
        // Each trailer here takes its own sequence number, unlike the burst in sendTrailers, while
        // the timestamp stays put because no audio is carried.
        for (; m_trailersRemaining > 0; --m_trailersRemaining)
        {
            RtpPacket* packet = m_engine != nullptr ? m_engine->allocateRtpPacket() : nullptr;
            if (packet == nullptr)
            {
                Log::f(TAG, "cannot allocate outbound rtp packet for TX trailer");
                break;
            }
            if (!buildTxPacket(packet, nullptr, 0, true))
            {
                // No release here: buildTxPacket has already given the packet back when it returns
                // false. After an encryption failure the packet is still ours and is released.
                break;
            }
            if (m_encryptor != nullptr && !packet->encrypt(m_encryptor.get(), &m_txScratch))
            {
                Log::e(TAG, "encryption failure");
                packet->release();
                break;
            }
            // Queued behind the smoothed audio, which goes out below: the timer is not started again.
            if (m_smoothingTxMs > 0 && m_config.txAudio.enableSmoothing)
            {
                pushSmoothed(packet);
            }
            else
            {
                _internal_sendToNetwork(packet, true, false);
            }
            m_firstPacket = 0;
            ++m_rtpSequence;
        }
    }
    m_trailersRemaining = 0;

    int flushed = 0;
    // Sends out what is left in order and without pacing: first the smoothed audio, then any
    // trailers queued behind it.
    while (IPooledPacket* packet = popSmoothed())
    {
        _internal_sendToNetwork(packet, true, false);
        ++flushed;
    }
    Log::d(TAG, "{%p} %s flushed %d packets to the network", static_cast<void*>(this), m_config.id.c_str(), flushed);

    // Kept aside because the parameters are reset before the event is sent, and the event must
    // name the transmission that ended.
    const uint8_t endedPriority = m_txParams.priority;
    const uint32_t endedTxId = m_txParams.txId;
    m_txParams = ConfigurationObjects::AdvancedTxParams();

    if (wasTransmitting)
    {
        reportTx("ended", status, endedPriority, 0, 0, endedTxId);
        if (ILogger* logger = g_logger.load())
        {
            logger->signpostEvent(this, TAG, "endTx");
        }
        // Removing the sockets discards what they still queue, trailers included.
        if (m_leaving && !waitForOutboundFlush(m_leaveFlushWaitMs))
        {
            Log::w(TAG, "{%p} leave exceeded wait time of %llu milliseconds waiting for outbound flush",
                   static_cast<void*>(this), static_cast<unsigned long long>(m_leaveFlushWaitMs));
        }
    }
    m_txStartMs = 0;
    // The next beginTxAdvanced measures its idle time from here, both for the 30-second reset and
    // for the timestamp jump.
    m_lastTxEndMs = nowMs();
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Usurpation and mute

void Group::evaluateTxUsurpation(uint8_t talkerPriority, uint32_t talkerSsrc, uint16_t talkerSequence)
{
    // Compares another talker with our running transmission and gives way if that talker wins. In
    // full duplex a strictly higher priority is needed; in half duplex an equal one goes to the
    // tie-break below.
    if (!m_transmitting)
    {
        return;
    }
    const unsigned mine = m_txParams.priority;
    const unsigned theirs = talkerPriority;
    int localPriority = static_cast<int>(mine);
    int remotePriority = static_cast<int>(theirs);
    if (m_config.txAudio.fdx)
    {
        if (theirs <= mine)
        {
            return;
        }
        Log::d(TAG, "fdx; other talker has higher priority of %u (mine is %u), aborting transmission", theirs, mine);
    }
    else if (theirs > mine)
    {
        Log::w(TAG, "non-fdx; other talker has higher priority of %u (mine is %u), aborting transmission", theirs,
               mine);
    }
    else if (theirs == mine)
    {
        // The SSRC fills the high half, so it decides first and the sequence number counts just
        // between equal SSRCs. Our SSRC 5 against their 7 means we stop; against their 3 we go on.
        // When both sides apply this rule to different values, exactly one gives way. Equal values
        // make us yield.
        const unsigned long long talker = (static_cast<unsigned long long>(talkerSsrc) << 32) | talkerSequence;
        const unsigned long long own = (static_cast<unsigned long long>(m_ssrc) << 32) | m_rtpSequence;
        if (talker < own)
        {
            Log::d(TAG,
                   "non-fdx; other talker with lower algorithmic priority of %llu (mine is %llu) continues to "
                   "transmit",
                   talker, own);
            return;
        }
        Log::d(TAG,
               "non-fdx; other talker has higher algorithmic priority of %llu (mine is %llu), aborting transmission",
               talker, own);
        // After a lost tie the next transmission begins with a reset RTP stream. The event reports
        // both priorities as 0, which sets a tie apart from a loss by priority.
        m_rtpResetNeeded = 1;
        localPriority = 0;
        remotePriority = 0;
    }
    else
    {
        return;
    }
    // Reported before endTx, which resets m_txParams and with it the transmit id. An ended event
    // follows from endTx, so a usurped transmission produces both.
    reportTx("usurped", TxDetail::tsPriorityTooLow, localPriority, remotePriority, 0, m_txParams.txId);
    // The other talker has the channel now: what our encoder still holds is not sent.
    m_txAudioAllowed = false;
    endTx(TxDetail::tsEnded);
}

bool Group::muteTx()
{
    if (m_config.type != ConfigurationObjects::Group::gtAudio)
    {
        Log::w(TAG, "failed to mute tx - not an audio group");
        return false;
    }
    // Muting does not end the transmission: the input stays subscribed and its audio is dropped in
    // the capture callbacks. The setting lasts no longer than the transmission, since endTx clears
    // it and beginTxAdvanced takes it from the request.
    m_txMuted = true;
    if (m_engine != nullptr)
    {
        m_engine->updatePresenceForGroup(m_config.id.c_str());
        m_engine->onGroupTxMuted(m_instanceNumber, m_config.id.c_str(), nullptr);
    }
    return true;
}

bool Group::unmuteTx()
{
    if (m_config.type != ConfigurationObjects::Group::gtAudio)
    {
        Log::w(TAG, "failed to unmute tx - not an audio group");
        return false;
    }
    m_txMuted = false;
    if (m_engine != nullptr)
    {
        m_engine->updatePresenceForGroup(m_config.id.c_str());
        m_engine->onGroupTxUnmuted(m_instanceNumber, m_config.id.c_str(), nullptr);
    }
    return true;
}

bool Group::muteRx()
{
    if (m_config.type != ConfigurationObjects::Group::gtAudio)
    {
        Log::w(TAG, "failed to mute rx - not an audio group");
        return false;
    }
    // Kept in two places, the configuration and the running flag. unmuteRx has to clear the same
    // pair, or the two would disagree.
    m_config.audio.outputMuted = true;
    m_rxMuted = true;
    if (m_engine != nullptr)
    {
        m_engine->updatePresenceForGroup(m_config.id.c_str());
        m_engine->onGroupRxMuted(m_instanceNumber, m_config.id.c_str(), nullptr);
    }
    return true;
}

bool Group::unmuteRx()
{
    if (m_config.type != ConfigurationObjects::Group::gtAudio)
    {
        Log::w(TAG, "failed to unmute rx - not an audio group");
        return false;
    }
    m_config.audio.outputMuted = false;
    m_rxMuted = false;
    if (m_engine != nullptr)
    {
        m_engine->updatePresenceForGroup(m_config.id.c_str());
        m_engine->onGroupRxUnmuted(m_instanceNumber, m_config.id.c_str(), nullptr);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Events of the audio input opened for a transmit audio uri

void Group::onAudioEntityNotification(AudioEntity* entity, NotificationEvent_t event)
{
    // Audio thread: hold the group (submitHeld) and the entity until the task is done or dropped.
    ReferenceCountedObject* counted = dynamic_cast<ReferenceCountedObject*>(entity);
    // The cast gives null for an entity that is not reference counted, and then there is nothing
    // to hold.
    if (counted != nullptr)
    {
        counted->__add_a_reference();
    }
    std::shared_ptr<ReferenceCountedObject> hold(counted, [](ReferenceCountedObject* object) {
        // A shared_ptr built with its own deleter calls it even for a null pointer, so the test is
        // needed for entities that are not counted.
        if (object != nullptr)
        {
            object->__release_a_reference();
        }
    });
    // The lambda carries a copy of hold, so the entity's reference is given back when the last
    // copy is destroyed, whether the task ran or was discarded.
    submitHeld("onAudioEntityNotification", [this, event, hold] {
        switch (event)
        {
        case neNone:
            Log::d(TAG, "onAudioEntityNotification: neNone");
            break;
        case neStartFailed:
            Log::e(TAG, "onAudioEntityNotification: neStartFailed - cannot subscribe to audio uri");
            endTx(TxDetail::tsAudioSourceFailed);
            break;
        case neStarted:
            Log::d(TAG, "onAudioEntityNotification: neStarted");
            break;
        case neStopped:
            Log::d(TAG, "onAudioEntityNotification: neStopped");
            endTx(TxDetail::tsEnded);
            break;
        case nePlaybackCompleted:
            Log::d(TAG, "onAudioEntityNotification: nePlaybackCompleted");
            // Stopping and completing lead to the same call. If both events come for one
            // transmission, the second finds it over and produces no further ended event.
            endTx(TxDetail::tsEnded);
            break;
        }
    });
}

// ---------------------------------------------------------------------------------------------------
// Captured audio

uint32_t Group::onAudioCaptureQueryEncoderKey()
{
    return m_config.txAudio.encoderKey;
}

int Group::onAudioCaptureQueryEncoderFramingSize()
{
    return m_config.txAudio.framingMs;
}

int Group::onAudioCaptureQueryEncoderBlockCount()
{
    return m_config.txAudio.blockCount;
}

bool Group::onAudioCaptureQueryEncoderAllowDtx()
{
    return m_config.txAudio.dtx;
}

void Group::onAudioCaptureProvidedInfo(uint16_t payloadType, uint16_t rtpTsMultiplier, uint16_t framingMs,
                                       uint16_t blockCount, double smoothingTxMs)
{
    // -1 means no custom payload type: the encoder's own is used. Any other value overrides it.
    m_payloadType = m_config.txAudio.customRtpPayloadType == -1
                        ? payloadType
                        : static_cast<uint16_t>(m_config.txAudio.customRtpPayloadType);
    m_rtpTsMultiplier = rtpTsMultiplier;
    m_encoderFramingMs = framingMs;
    m_encoderBlockCount = blockCount;
    // The value that switches pacing on: sendToNetwork queues packets once it is above zero and
    // smoothing is enabled in the configuration.
    m_smoothingTxMs = smoothingTxMs;
}

// Used when the gate closes in the middle of a transmission. It takes the burst length from the
// configuration and leaves m_trailersRemaining to endTx. The first failure abandons the rest of
// the burst.
void Group::sendTrailers(uint16_t flags, bool smoothable, bool rangerEligible, const char* what)
{
    // Header-only packets with the given 4-byte talker header; the burst shares one sequence number.
    uint8_t header[4] = {static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags & 0xFF), 0, 0};
    for (int i = 0; i < m_config.txAudio.trailingHeaderBurst; ++i)
    {
        RtpPacket* packet = m_engine->allocateRtpPacket();
        if (packet == nullptr)
        {
            Log::f(TAG, "{%p} %s cannot allocate outbound rtp packet for TX trailer", static_cast<void*>(this), what);
            return;
        }
        if (!packet->buildSkeleton(header, sizeof(header), nullptr, 0) ||
            !packet->buildHeader(m_payloadType, m_firstPacket != 0, m_ssrc, m_rtpSequence, m_rtpTimestamp, header,
                                 sizeof(header), RtpUtils::kTalkerHeaderProfile))
        {
            if (!m_txBuildFailureLogged)
            {
                m_txBuildFailureLogged = true;
                Log::e(TAG, "{%p} %s cannot build outbound rtp packet with payload type %u", static_cast<void*>(this),
                       what, static_cast<unsigned>(m_payloadType));
            }
            packet->release();
            return;
        }
        if (m_encryptor != nullptr && !packet->encrypt(m_encryptor.get(), &m_txScratch))
        {
            Log::e(TAG, "{%p} %s encryption failure", static_cast<void*>(this), what);
            packet->release();
            return;
        }
        sendToNetwork(packet, true, smoothable, rangerEligible);
    }
}

bool Group::onAudioCapturePreEncode(const short* pcm, size_t count, AudioUtils::Vad::VadResult_t)
{
    // Filters a block of captured audio in turn by mute and state, gate, time limit and target. A
    // block turned away by one of these is also missing from the timeline recording, which is
    // written last.
    if (m_txMuted || !m_transmitting || !m_txAudioAllowed)
    {
        return false;
    }
    if (m_gateIn != nullptr)
    {
        const bool open = m_gateIn->process(pcm, count);
        if (open != m_gateOpen)
        {
            Log::d(TAG, "gateInResult=[%s] last=%8.3f, floor=%8.3f", open ? "AUDIO" : "", m_gateIn->getLevel(),
                   m_gateIn->getThreshold());
        }
        m_gateOpen = open;
        if (!open)
        {
            // A zero m_firstPacket means a packet has gone out since the last marker. Setting it
            // to 1 below makes the trailers go out once per talk spurt and not again for each
            // further block the gate rejects.
            if (m_firstPacket == 0 && m_engine != nullptr)
            {
                if (!m_config.txAudio.noHdrExt)
                {
                    sendTrailers(RtpUtils::kFlagEndOfTransmission, true, true, m_config.id.c_str());
                }
                // The next packet opens a new talk spurt with the marker and the full talker header.
                m_firstPacket = 1;
                m_initialHeadersRemaining = m_config.txAudio.initialHeaderBurst;
                m_trailersRemaining = m_config.txAudio.trailingHeaderBurst;
                m_headerCountdown = 0;
                // The alias bit is set in beginTxAdvanced alone, so it has to survive here. The
                // bits for node id, tag and transmit id are added again by the rebuild.
                m_txHeaderMask &= RtpUtils::kMaskAlias;
                rebuildTxHeaderExtension();
            }
            return false;
        }
    }
    const uint64_t now = nowMs();
    // The start time is checked first because the subtraction is unsigned. A limit of 60 seconds
    // is reached at 60000 ms; zero or less means no limit.
    if (m_config.txAudio.maxTxSecs > 0 && now >= m_txStartMs &&
        now - m_txStartMs >= static_cast<uint64_t>(m_config.txAudio.maxTxSecs) * 1000u)
    {
        Log::w(TAG, "onAudioCapturePreEncode: maximum allowed transmit time reached");
        // Turns away the blocks that come before the end is carried out, so the event is raised
        // once. It also makes endTx skip the encoder flush.
        m_txAudioAllowed = false;
        if (m_engine != nullptr)
        {
            m_engine->onGroupMaxTxTimeExceeded(m_instanceNumber, m_config.id.c_str(), nullptr);
            m_engine->endGroupTx(m_config.id.c_str());
        }
        return false;
    }
    if (m_mainSocket == nullptr && m_leafTrackers.empty())
    {
        Log::w(TAG, "onAudioCapturePreEncode: no target to send to");
        return false;
    }
    if (m_txTimelineEvent != nullptr)
    {
        m_txTimelineEvent->writeAudio(pcm, count);
    }
    return true;
}

// Builds a packet from the current stream state and leaves that state unchanged; the callers
// advance it. On failure the packet is released here, so a caller must not touch it after a false
// result.
bool Group::buildTxPacket(RtpPacket* packet, const uint8_t* payload, size_t length, bool withExtension)
{
    const uint8_t* extension = withExtension ? m_txHeaderExtension : nullptr;
    const size_t extensionLength = withExtension ? m_txHeaderExtensionLength : 0;
    const uint16_t profile = withExtension ? RtpUtils::kTalkerHeaderProfile : 0;
    if (packet->buildSkeleton(extension, extensionLength, payload, length) &&
        packet->buildHeader(m_payloadType, m_firstPacket != 0, m_ssrc, m_rtpSequence, m_rtpTimestamp, extension,
                            extensionLength, profile))
    {
        return true;
    }
    // Logged once per transmission, since the cause would likely repeat with each packet.
    // beginTxAdvanced clears the flag.
    if (!m_txBuildFailureLogged)
    {
        m_txBuildFailureLogged = true;
        Log::e(TAG, "{%p} %s cannot build outbound rtp packet with payload type %u", static_cast<void*>(this),
               m_config.id.c_str(), static_cast<unsigned>(m_payloadType));
    }
    packet->release();
    return false;
}

void Group::onEncodedAudioCaptured(const uint8_t* data, size_t bytes, size_t samples, AudioUtils::Vad::VadResult_t)
{
    if (m_engine == nullptr)
    {
        return;
    }
    RtpPacket* packet = m_engine->allocateRtpPacket();
    if (packet == nullptr)
    {
        Log::f(TAG, "cannot allocate outbound rtp packet");
        return;
    }

    bool carry = false;
    // A negative interval counts as 0. The countdown then stays at zero and each packet carries
    // the header.
    const size_t interval = static_cast<size_t>(std::max<int32_t>(m_config.txAudio.extensionSendInterval, 0));
    if (m_txHeaderMask == 0 || m_txHeaderExtensionLength == 0)
    {
        carry = false;
    }
    else if ((m_txHeaderMask & RtpUtils::kMaskTag) != 0 || m_headerCountdown == 0)
    {
        carry = true;
        if (m_initialHeadersRemaining > 0)
        {
            --m_initialHeadersRemaining;
        }
        m_headerCountdown = interval;
    }
    else
    {
        --m_headerCountdown;
        if (m_initialHeadersRemaining > 0 || m_headerCountdown == 0)
        {
            carry = true;
            if (m_initialHeadersRemaining > 0)
            {
                --m_initialHeadersRemaining;
            }
            m_headerCountdown = interval;
        }
    }

    if (!buildTxPacket(packet, data, bytes, carry))
    {
        return;
    }
    if (m_encryptor != nullptr && !packet->encrypt(m_encryptor.get(), &m_txScratch))
    {
        Log::e(TAG, "encryption failure");
        packet->release();
        return;
    }
    // Checked again after onAudioCapturePreEncode, because audio accepted there can still be
    // inside the encoder when the mute or the time limit takes effect.
    if (m_txMuted || !m_txAudioAllowed)
    {
        // Receivers take the marker after 1, 1 as a new stream.
        m_firstPacket = 1;
        m_rtpSequence = 1;
        m_rtpTimestamp = 1;
        packet->release();
        return;
    }

    // The stream moves on after the packet is built and encrypted. A failure in either step
    // returns earlier and so leaves no gap in the sequence numbers.
    m_firstPacket = 0;
    ++m_rtpSequence;
    if (m_rtpTsMultiplier == 8)
    {
        // Advances by the sample count, rounded down to a multiple of 8: 164 samples add 160.
        m_rtpTimestamp += static_cast<uint32_t>((samples / 8) * 8);
    }
    else
    {
        // These encoders count their samples in the internal format.
        const auto& audio = m_engine->getPolicy().audio;
        // Samples per millisecond over all channels, at least 1 so that the division below is
        // defined. At 16000 Hz in stereo this is 32, so 640 samples with a multiplier of 48 add
        // 640 * 48 / 32 = 960. Multiplying first keeps the fraction from being lost early.
        const uint64_t perMs = static_cast<uint64_t>(std::max<int32_t>(audio.internalChannels, 1)) *
                               static_cast<uint64_t>(std::max<int32_t>(audio.internalRate / 1000, 1));
        m_rtpTimestamp += static_cast<uint32_t>(samples * static_cast<uint64_t>(m_rtpTsMultiplier) / perMs);
    }
    sendToNetwork(packet, true, true, true);
}

// ---------------------------------------------------------------------------------------------------
// Sending

void Group::pushSmoothed(IPooledPacket* packet)
{
    // Also true for a ring that was never used, where both are 0. Growing it first is what keeps
    // the modulo below from dividing by zero. The size starts at 16 and doubles from there.
    if (m_smoothingCount == m_smoothingRing.size())
    {
        std::vector<IPooledPacket*> grown(std::max<size_t>(16, m_smoothingRing.size() * 2), nullptr);
        for (size_t i = 0; i < m_smoothingCount; ++i)
        {
            // Copies the packets oldest first to the start of the new ring, which is why the head
            // can return to 0. A plain copy would split a wrapped queue at the wrong place.
            grown[i] = m_smoothingRing[(m_smoothingHead + i) % m_smoothingRing.size()];
        }
        m_smoothingRing.swap(grown);
        m_smoothingHead = 0;
    }
    // The write position wraps: with 16 slots, head 10 and 6 packets waiting, the next one goes to
    // slot 0.
    m_smoothingRing[(m_smoothingHead + m_smoothingCount) % m_smoothingRing.size()] = packet;
    ++m_smoothingCount;
}

IPooledPacket* Group::popSmoothed()
{
    // Null means empty, which ends the drain loops. It also covers a ring that has no slots yet. A
    // packet that is returned belongs to the caller.
    if (m_smoothingCount == 0)
    {
        return nullptr;
    }
    IPooledPacket* packet = m_smoothingRing[m_smoothingHead];
    m_smoothingRing[m_smoothingHead] = nullptr;
    m_smoothingHead = (m_smoothingHead + 1) % m_smoothingRing.size();
    --m_smoothingCount;
    return packet;
}

// Takes over the packet in each case: it is either queued for the timer or passed on at once. A
// queued packet loses its preferUdp and rangerEligible arguments, since onTxSmoothingTick sends
// with both set to true.
void Group::sendToNetwork(IPooledPacket* packet, bool preferUdp, bool smoothable, bool rangerEligible)
{
    if (packet == nullptr)
    {
        return;
    }
    if (m_smoothingTxMs > 0 && smoothable && m_config.txAudio.enableSmoothing && m_engine != nullptr)
    {
        pushSmoothed(packet);
        // The first queued packet starts the timer, which then runs until stopTxSmoothing even if
        // the queue runs empty in between.
        if (!m_smoothingTimerRunning)
        {
            Log::d(TAG, "{%p} %s starting tx smoothing timer at %f ms", static_cast<void*>(this), m_config.id.c_str(),
                   m_smoothingTxMs);
            if (m_txSmoothingTimer == nullptr)
            {
                m_txSmoothingTimer.reset(new TxSmoothingTimerNotification(this));
            }
            m_smoothingTimerRunning = true;
            // Remembered because unregistering names the period again, and m_smoothingTxMs may
            // have changed by then. 20.0 ms is stored as 20000000.
            m_smoothingTimerPeriodNs = static_cast<uint64_t>(m_smoothingTxMs * 1000000.0);
            m_engine->registerForCoreTimer(m_txSmoothingTimer.get(), m_smoothingTimerPeriodNs);
        }
        return;
    }
    _internal_sendToNetwork(packet, preferUdp, rangerEligible);
}

void Group::onTxSmoothingTick()
{
    // One packet per tick gives the even spacing. A tick with an empty queue does nothing.
    if (IPooledPacket* packet = popSmoothed())
    {
        _internal_sendToNetwork(packet, true, true);
    }
}

void Group::stopTxSmoothing()
{
    if (!m_smoothingTimerRunning)
    {
        return;
    }
    Log::d(TAG, "{%p} %s stopping tx smoothing timer at %f ms", static_cast<void*>(this), m_config.id.c_str(),
           static_cast<double>(m_smoothingTimerPeriodNs) / 1000000.0);
    // The queue is left alone: endTx sends what remains, while releaseSmoothingQueue throws it
    // away.
    m_smoothingTimerRunning = false;
    if (m_engine != nullptr)
    {
        m_engine->unregisterFromHigResTimer(m_txSmoothingTimer.get(), m_smoothingTimerPeriodNs);
    }
}

void Group::releaseSmoothingQueue()
{
    // Gives the waiting packets back without sending them.
    while (IPooledPacket* packet = popSmoothed())
    {
        packet->release();
    }
    // Called as the group leaves: the next join starts without send or transmission history.
    m_lastSendMs = 0;
    m_txStartMs = 0;
    m_lastTxEndMs = 0;
}

void Group::sendRangers(bool preferUdp)
{
    const int count = m_config.rangerPackets.count;
    Log::i(TAG, "sending %d ranger packets", count);
    for (int i = 0; i < count; ++i)
    {
        BlobPacket* blob = m_engine->allocateBlobPacket();
        if (blob == nullptr)
        {
            Log::f(TAG, "cannot allocate ranger blob packet");
            return;
        }
        if (!blob->loadFrom(RANGER_PACKET_CONTENT, sizeof(RANGER_PACKET_CONTENT)))
        {
            Log::f(TAG, "cannot load ranger blob packet");
            blob->release();
            return;
        }
        // Not eligible for rangers itself: otherwise _internal_sendToNetwork could call back into
        // this method while the last send time is still old, and recurse.
        _internal_sendToNetwork(blob, preferUdp, false);
    }
}

// The last step for each outgoing packet: simulated impairment, ranger packets, counting and
// capture, then delivery. It takes over the packet on each path, by enqueueing or releasing it, so
// callers must not use it afterwards.
void Group::_internal_sendToNetwork(IPooledPacket* packet, bool preferUdp, bool rangerEligible)
{
    if (packet == nullptr)
    {
        return;
    }
    const ConfigurationObjects::TransportImpairment& impairment = m_config.txImpairment;
    if (impairment.applicationPercentage > 0 &&
        static_cast<uint32_t>(impairment.applicationPercentage) >= Crypto::random32() % 100u)
    {
        if (impairment.lossPercentage > 0 &&
            static_cast<uint32_t>(impairment.lossPercentage) >= Crypto::random32() % 100u)
        {
            // A dropped packet is not counted, not captured, and does not refresh the last send
            // time.
            Log::w(TAG, "enforced tx loss impairment - dropping packet");
            packet->release();
            return;
        }
        if (impairment.jitterMs > 0)
        {
            // The delay runs from 0 to jitterMs - 1, so 40 gives 0 to 39 ms. The sleep blocks the
            // calling thread.
            const uint32_t delayMs = Crypto::random32() % static_cast<uint32_t>(impairment.jitterMs);
            if (delayMs != 0)
            {
                Log::w(TAG, "enforced tx jitter impairment - delay for %ums", delayMs);
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            }
        }
    }

    const uint64_t now = nowMs();
    const ConfigurationObjects::RangerPackets& rangers = m_config.rangerPackets;
    // Rangers go ahead of the packet on the first send and after a pause of at least
    // hangTimerSecs: a setting of 30 means 30000 ms. Each ranger refreshes m_lastSendMs on its way
    // out.
    if (rangerEligible && rangers.count > 0 && rangers.hangTimerSecs > 0 && m_engine != nullptr &&
        (m_lastSendMs == 0 || now - m_lastSendMs >= static_cast<uint64_t>(rangers.hangTimerSecs) * 1000u))
    {
        sendRangers(preferUdp);
    }

    // Size, counters and capture come before delivery, because the packet is not ours to read once
    // it is enqueued or released.
    const size_t size = packet->getSize();
    ++m_txTraffic.packets;
    m_txTraffic.bytes += size;
    if (m_txCapper != nullptr)
    {
        m_txCapper->writeRecord(packet->getBuffer(), size);
    }

    if (m_txSocket != nullptr)
    {
        m_txSocket->enqueue(packet);
    }
    else if (!m_leafTrackers.empty() && m_engine != nullptr)
    {
        // One buffer serves all the links. The packet is finished with as soon as the buffer has
        // been requested, and the group's own reference to the buffer is dropped after the loop.
        ReferencedBuffer* buffer = m_engine->allocateInboundReferencedBuffer(packet->getBuffer(), size);
        packet->release();
        if (buffer != nullptr)
        {
            for (const _LeafTracker_t& tracker : m_leafTrackers)
            {
                // A zero token means there is no stream to send on, so that link is skipped while
                // the others still get the packet.
                if (tracker.token != 0)
                {
                    tracker.leaf->sendStreamBlob(tracker.token, buffer, preferUdp);
                }
                else
                {
                    Log::w(TAG, "cannot send media, stream token = 0");
                }
            }
            buffer->__release_a_reference();
        }
    }
    else
    {
        packet->release();
    }
    // Read again and not taken from now, since the rangers and the sending itself may have taken
    // time. The ranger pause is measured from here.
    m_lastSendMs = nowMs();
}

// Polls about once a millisecond until the queues are empty or maxMs has passed. The queues are
// checked before the time, so empty ones give true even with a limit of 0.
bool Group::waitForOutboundFlush(uint64_t maxMs)
{
    // A real wait: the group's clock may be a test's stepped one that never moves on its own.
    const auto start = std::chrono::steady_clock::now();
    while (true)
    {
        // Without a main socket (a relay group) only the links' queues count.
        bool empty = m_mainSocket == nullptr || m_mainSocket->isQueueEmpty();
        if (empty)
        {
            for (const _LeafTracker_t& tracker : m_leafTrackers)
            {
                // A link without a token is sent nothing by this group, so its queue is not waited
                // for.
                if (tracker.token != 0 && !tracker.leaf->isOutboundQueueEmpty())
                {
                    empty = false;
                    break;
                }
            }
        }
        if (empty)
        {
            return true;
        }
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (static_cast<uint64_t>(waited) >= maxMs)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
