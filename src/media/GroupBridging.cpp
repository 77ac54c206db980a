// Bridging: the targets a group passes received media to, the per-talker re-encoding outputs, the
// 10 ms mix of bridged audio and raw sends.
#include "media/Group.h"

#include "audio/AudioGate.h"
#include "audio/AudioOutput.h"
#include "audio/AudioUtils.h"
#include "engine/Engine.h"
#include "media/BlobPacket.h"
#include "media/RtpPayloadManager.h"
#include "media/RtpUtils.h"
#include "runtime/IHighResTimerNotification.h"
#include "runtime/ILogger.h"
#include "security/Random.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr const char* TAG = "Group";

// 10 ms of silence at the largest internal format (48000 Hz stereo); longer blocks take it in parts.
constexpr size_t kSilenceSamples = 960;
const short SILENCE_PCM_10MS[kSilenceSamples] = {};

// The talker header of a bridged trailer: end of transmission, nothing else.
constexpr uint8_t kTrailerExtension[4] = {0x00, 0x02, 0x00, 0x00};
} // namespace

// ---------------------------------------------------------------------------------------------------
// Bridging timer registrant

class Group::BridgingTimerNotification : public IHighResTimerNotification
{
public:
    // Adapts the engine's high-resolution timer to the group, so that `Group` itself need not
    // implement the timer interface. The three phases carry the mix: pre-tick clears a group's
    // arrival flags, tick hands mixed blocks to the targets, post-tick encodes and sends what a
    // group was handed. This works only if all groups finish one phase before any group starts the
    // next.
    explicit BridgingTimerNotification(Group* group) : m_group(group)
    {}
    void onHighResTimerPreTick(uint64_t intervalNs, uint64_t tick) override
    {
        m_group->onHighResTimerPreTick_Bridging(intervalNs, tick);
    }
    void onHighResTimerTick(uint64_t intervalNs, uint64_t tick) override
    {
        m_group->onHighResTimerTick_Bridging(intervalNs, tick);
    }
    void onHighResTimerPostTick(uint64_t intervalNs, uint64_t tick) override
    {
        m_group->onHighResTimerPostTick_Bridging(intervalNs, tick);
    }
    // A registration, and a tick queued for it, keep the group alive.
    void onAddHighResTimerReference() override
    {
        m_group->__add_a_reference();
    }
    void onReleaseHighResTimerReference() override
    {
        m_group->__release_a_reference();
    }

private:
    // A plain pointer; its lifetime is covered by the reference callbacks above, not by this
    // field.
    Group* const m_group;
};

// The delete stands here because the timer class is defined in this file: its destructor must be
// visible where the object is destroyed.
void Group::deleteBridgingTimer(BridgingTimerNotification* timer)
{
    delete timer;
}

// ---------------------------------------------------------------------------------------------------
// Targets

void Group::addBridgingTarget(Group* target)
{
    // Taken before the push, so the inbounds are switched over once, on the change from no target
    // to one. Targets are not checked for duplicates: a group added twice would be handed each
    // block twice and mix it with itself.
    const bool first = m_bridgingTargets.empty();
    m_bridgingTargets.push_back(target);
    if (first)
    {
        takeInboundsForBridging();
    }
    // The target stays in the list even when no timer is registered. The timer belongs to this
    // group, not to the target; a target sends accepted audio from its own post-tick, so it needs
    // a registration of its own.
    if (m_config.type != ConfigurationObjects::Group::gtAudio || m_engine == nullptr)
    {
        return;
    }
    if (m_bridgingTimer == nullptr)
    {
        // Created once and kept through clearBridgingTargets, so later registrations and the
        // unregistration use the same registrant.
        m_bridgingTimer.reset(new BridgingTimerNotification(this));
    }
    // The engine ignores a second registration of the same registrant.
    m_engine->registerForCoreTimer(m_bridgingTimer.get(), kBridgingTimerIntervalNs);
}

void Group::clearBridgingTargets()
{
    // Remembered before the clear, so a second call does not set the queueing of the inbounds
    // again.
    const bool had = !m_bridgingTargets.empty();
    m_bridgingTargets.clear();
    if (had)
    {
        restoreInboundsAfterBridging();
    }
    if (m_config.type != ConfigurationObjects::Group::gtAudio || m_engine == nullptr || m_bridgingTimer == nullptr)
    {
        return;
    }
    m_engine->unregisterFromHigResTimer(m_bridgingTimer.get(), kBridgingTimerIntervalNs);
}


// Moves the received talkers from the output to the bridging mix. This applies to mixed PCM only;
// in other modes the inbounds are left as they are, since the tick does not poll them.
void Group::takeInboundsForBridging()
{
    if (m_config.type != ConfigurationObjects::Group::gtAudio || m_config.bom != ConfigurationObjects::Group::bomMixedPcm)
    {
        return;
    }
    // A talker polled by both the output and the mix would give each a part of its speech.
    unregisterInboundsFromOutput(m_output);
    // The mix polls these inbounds, so they must queue even if the group has no output of its own.
    for (const auto& entry : m_inbounds)
    {
        entry.second->setQueueingEnabled(true);
    }
    for (const auto& entry : m_zombies)
    {
        entry.second->setQueueingEnabled(true);
    }
}

void Group::restoreInboundsAfterBridging()
{
    if (m_config.type != ConfigurationObjects::Group::gtAudio || m_config.bom != ConfigurationObjects::Group::bomMixedPcm)
    {
        return;
    }
    // As for a new talker: without an output nothing is kept; with one, the next packet registers it.
    const bool queueing = m_output != nullptr;
    for (const auto& entry : m_inbounds)
    {
        entry.second->setQueueingEnabled(queueing);
    }
    for (const auto& entry : m_zombies)
    {
        entry.second->setQueueingEnabled(queueing);
    }
}

// Returns null for an SSRC without an output. The pointer refers into the map, so it is valid only
// until that entry is erased by removeStaleCachedOutputs or dropBridgingState.
const Group::_CachedOutput_t* Group::findCachedOutput(uint32_t ssrc) const
{
    const auto found = m_cachedOutputs.find(ssrc);
    return found != m_cachedOutputs.end() ? &found->second : nullptr;
}

// Drops the encoders and the state of the mix but leaves the target list and the timer
// registration alone. Encoders are stopped before they are destroyed. Later traffic creates new
// ones on demand.
void Group::dropBridgingState()
{
    for (auto& entry : m_cachedOutputs)
    {
        entry.second.encoder->stop();
    }
    m_cachedOutputs.clear();
    if (m_bridgingEncoder != nullptr)
    {
        m_bridgingEncoder->stop();
        m_bridgingEncoder.reset();
    }
    m_bridgedPcmLength = 0;
    m_bridgedPcmHoldsAudio = false;
    m_bridgedAudioArrived = false;
    m_bridgingHangStartMs = 0;
    m_bridgingGateOpen = false;
}

// ---------------------------------------------------------------------------------------------------
// Encoders and numbers

size_t Group::bridgingBlockSamples() const
{
    if (m_engine == nullptr)
    {
        return 80;
    }
    const auto& audio = m_engine->getPolicy().audio;
    // The lower bounds keep the block from becoming empty. Samples count across channels: 48000 Hz
    // stereo gives 48000 / 100 * 2 = 960, and 8000 Hz mono gives 80, the same as the fallback
    // without an engine.
    const size_t rate = static_cast<size_t>(std::max<int32_t>(audio.internalRate, 100));
    const size_t channels = static_cast<size_t>(std::max<int32_t>(audio.internalChannels, 1));
    return rate / 100 * channels;
}

// Converts the sample count reported by the encoder into RTP timestamp units, which both the
// per-talker and the mixed stream add after a frame.
uint32_t Group::bridgedTimestampStep(size_t samples) const
{
    if (m_rtpTsMultiplier == 8 || m_engine == nullptr)
    {
        // With a multiplier of 8 the samples are themselves the timestamp units, rounded down to a
        // multiple of 8: 160 stays 160, 165 becomes 160.
        return static_cast<uint32_t>((samples / 8) * 8);
    }
    // These encoders count their samples in the internal format.
    const auto& audio = m_engine->getPolicy().audio;
    // Samples per millisecond across all channels, at least 1 so that the division below is
    // defined. At 48000 Hz stereo this is 96; 1920 samples are then 20 ms, and a multiplier of 48
    // gives a step of 1920 * 48 / 96 = 960.
    const uint64_t perMs = static_cast<uint64_t>(std::max<int32_t>(audio.internalChannels, 1)) *
                           static_cast<uint64_t>(std::max<int32_t>(audio.internalRate / 1000, 1));
    return static_cast<uint32_t>(samples * static_cast<uint64_t>(m_rtpTsMultiplier) / perMs);
}

// Builds and starts an encoder from the group's transmit settings, or returns null after logging.
// Per-talker outputs leave the block count unset, the mixed stream sets it. Without an engine
// there is no payload map, which ends in the same null result.
std::unique_ptr<IEncoder> Group::createBridgingEncoder(bool withBlockCount)
{
    RtpPayloadManager* map = m_engine != nullptr ? m_engine->getRtpPayloadManager() : nullptr;
    std::unique_ptr<IEncoder> encoder =
        map != nullptr ? map->getEncoderByKey(m_config.txAudio.encoderKey, m_config.txAudio.dtx) : nullptr;
    if (encoder == nullptr)
    {
        Log::e(TAG, "cannot create encoder for bridging");
        return nullptr;
    }
    // Negative settings become 0 before the cast, which would otherwise turn -1 into 65535.
    encoder->setFramingMs(static_cast<uint16_t>(std::max<int32_t>(m_config.txAudio.framingMs, 0)));
    if (withBlockCount)
    {
        encoder->setBlockCount(static_cast<uint16_t>(std::max<int32_t>(m_config.txAudio.blockCount, 0)));
    }
    if (!encoder->start())
    {
        encoder->stop();
        Log::e(TAG, "cannot create encoder for bridging");
        return nullptr;
    }
    // Both sending paths extract into this one buffer. It is sized here, so extracting is allowed
    // only after an encoder was created, and it never shrinks below the largest encoded frame.
    if (m_bridgingFrame.size() < IEncoder::kMaxEncodedBytes)
    {
        m_bridgingFrame.resize(IEncoder::kMaxEncodedBytes);
    }
    // Done before the caller builds its first packet, because the headers and timestamp steps
    // depend on the payload type and multiplier of the encoder in use.
    onAudioCaptureProvidedInfo(encoder->getPayloadType(), encoder->getRtpTsMultiplier(), encoder->getFramingMs(),
                               encoder->getBlockCount(), encoder->getSmoothingTxMs());
    return encoder;
}

// ---------------------------------------------------------------------------------------------------
// Re-encoding per packet

bool Group::forwardRtpPacket(RtpPacket* packet, const _VocadeAlias_t* alias)
{
    // Each talker is re-encoded by its own encoder and sent under its original SSRC, so receivers
    // can still tell talkers apart. False means the packet was not taken up at all; failures of
    // single frames further down do not change the result.
    if (m_config.type != ConfigurationObjects::Group::gtAudio)
    {
        Log::w(TAG, "failed forward RTP packet - not an audio group");
        return false;
    }
    if (packet == nullptr || m_engine == nullptr)
    {
        return false;
    }
    // A packet the RTP check refuses carries no SSRC or extension worth passing on.
    RtpUtils::_ParsedRtpHeader_t rtp{};
    if (!RtpUtils::parseRtpHeader(packet->getBuffer(), packet->getSize(), &rtp))
    {
        return false;
    }
    const uint32_t ssrc = rtp.ssrc;
    auto found = m_cachedOutputs.find(ssrc);
    // The first packet of an SSRC creates its output. If no encoder can be had, nothing is stored,
    // so the next packet tries again.
    if (found == m_cachedOutputs.end())
    {
        std::unique_ptr<IEncoder> encoder = createBridgingEncoder(false);
        if (encoder == nullptr)
        {
            return false;
        }
        _CachedOutput_t output;
        output.encoder = std::move(encoder);
        // Both start values are random plus an offset, in unsigned arithmetic that may wrap. A
        // late range of 500 ms, for example, adds 8 * 500 + 1 = 4001 to the random timestamp.
        output.nextTimestamp =
            Crypto::random32() + 8u * static_cast<uint32_t>(m_config.rtpProfile.latePacketTimestampRangeMs) + 1u;
        output.nextSequence = static_cast<uint16_t>(
            Crypto::random16() + static_cast<uint16_t>(m_config.rtpProfile.latePacketSequenceRange) + 1u);
        output.markerPending = true;
        found = m_cachedOutputs.emplace(ssrc, std::move(output)).first;
    }
    _CachedOutput_t& output = found->second;
    // Renewed by each accepted packet, even one without PCM; removeStaleCachedOutputs measures
    // inactivity from here.
    output.lastUse = nowMs();

    if (alias != nullptr)
    {
        // The alias header is built once and then reused. If a received talker header is still
        // waiting to go out, the alias has to wait until that has been sent. Once set, alias mode
        // lasts as long as the output, and received headers are ignored.
        if (output.extensionLength == 0)
        {
            output.aliasMode = true;
            output.extensionCountdown = 0;
            output.extensionLength =
                RtpUtils::buildVocadeHeader(0, 0, RtpUtils::kMaskAlias, output.extension, alias, nullptr, 0, 0);
        }
    }
    else if (!output.aliasMode && rtp.extension)
    {
        const size_t bytes = static_cast<size_t>(rtp.extensionWords) * 4u;
        // A header of another profile, or one of 12 words or more, clears a pending header instead
        // of being cut short; the longest one accepted is 11 * 4 = 44 bytes. A packet without any
        // extension leaves a pending header in place, so it survives until the encoder has a full
        // frame.
        if (rtp.extensionProfile == RtpUtils::kTalkerHeaderProfile && rtp.extensionWords < 12 &&
            bytes <= sizeof(output.extension))
        {
            std::memcpy(output.extension, packet->getBuffer() + 16, bytes);
            output.extensionLength = bytes;
        }
        else
        {
            output.extensionLength = 0;
        }
    }

    const int16_t* pcm = packet->getPcmReadPosition();
    const size_t count = packet->getPcmRemaining();
    // Without PCM the feed is skipped, but frames the encoder already holds are still taken out
    // below.
    if (pcm != nullptr && count > 0)
    {
        output.encoder->feed(pcm, count, AudioUtils::Vad::VadResult_t::vrNotUsed);
    }
    size_t samples = 0;
    size_t bytes = 0;
    // The decoded length need not match the transmit framing, so one packet can yield no frame,
    // one or several. The loop empties the encoder so that speech does not pile up in it.
    while ((bytes = output.encoder->extract(m_bridgingFrame.data(), &samples)) > 0)
    {
        const bool marker = output.markerPending;
        const uint16_t sequence = output.nextSequence;
        const uint32_t timestamp = output.nextTimestamp;
        // Every frame uses up its numbers, sent or not, so receivers see a loss rather than a jump.
        output.markerPending = false;
        ++output.nextSequence;
        output.nextTimestamp += bridgedTimestampStep(samples);

        const uint8_t* extension = nullptr;
        size_t extensionLength = 0;
        if (!m_config.txAudio.noHdrExt)
        {
            if (output.aliasMode)
            {
                // Reads the old value and then counts down. With an interval of 3 the values are 0
                // (send, reload 3), then 3, 2, 1 (send, reload 3), so frames 1, 4 and 7 carry the
                // alias. Repeating it lets a receiver that joins late learn it.
                const int32_t was = output.extensionCountdown--;
                if (was <= 1)
                {
                    extension = output.extension;
                    extensionLength = output.extensionLength;
                    output.extensionCountdown = m_config.txAudio.extensionSendInterval;
                }
            }
            else if (output.extensionLength != 0)
            {
                // A received talker header is passed on once.
                extension = output.extension;
                extensionLength = output.extensionLength;
                output.extensionLength = 0;
            }
        }

        RtpPacket* outbound = m_engine->allocateRtpPacket();
        if (outbound == nullptr)
        {
            Log::f(TAG, "cannot allocate outbound rtp packet");
            continue;
        }
        if (!outbound->buildSkeleton(extension, extensionLength, m_bridgingFrame.data(), bytes) ||
            !outbound->buildHeader(m_payloadType, marker, ssrc, sequence, timestamp, extension, extensionLength,
                                   extensionLength > 0 ? RtpUtils::kTalkerHeaderProfile : 0))
        {
            // Logged once only, since a payload type that cannot be built would fail again on each
            // frame.
            if (!m_txBuildFailureLogged)
            {
                m_txBuildFailureLogged = true;
                Log::e(TAG, "{%p} %s cannot build outbound rtp packet with payload type %u", static_cast<void*>(this),
                       m_config.id.c_str(), static_cast<unsigned>(m_payloadType));
            }
            outbound->release();
            continue;
        }
        // Encryption comes after the header and payload are complete. On failure the packet is
        // released rather than sent in the clear.
        if (m_encryptor != nullptr && !outbound->encrypt(m_encryptor.get(), &m_txScratch))
        {
            Log::e(TAG, "encryption failure");
            outbound->release();
            continue;
        }
        _internal_sendToNetwork(outbound, true, true);
    }
    return true;
}

// Stops and erases the outputs of talkers that have been quiet for the inactivity time. A negative
// setting counts as 0, which removes each output not used later than `nowMs`.
void Group::removeStaleCachedOutputs(uint64_t nowMs)
{
    const int32_t inactivity = m_config.rtpProfile.inboundProcessorInactivityMs;
    const uint64_t limit = inactivity < 0 ? 0 : static_cast<uint64_t>(inactivity);
    for (auto it = m_cachedOutputs.begin(); it != m_cachedOutputs.end();)
    {
        // The first test guards the unsigned subtraction: with a `lastUse` of 8 and a `nowMs` of 5
        // the difference would wrap to a huge value and drop an output that was just used.
        if (nowMs >= it->second.lastUse && nowMs - it->second.lastUse >= limit)
        {
            it->second.encoder->stop();
            // Erasing invalidates the iterator, so the loop goes on from the one that erase
            // returns.
            it = m_cachedOutputs.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// The 10 ms mix

void Group::onHighResTimerPreTick_Bridging(uint64_t, uint64_t)
{
    // Both flags are set by acceptBridgedBlock in the tick phase. Clearing them later than this
    // would lose blocks that another group had already delivered for the same tick.
    m_bridgedPcmHoldsAudio = false;
    m_bridgedAudioArrived = false;
}

void Group::onHighResTimerTick_Bridging(uint64_t, uint64_t)
{
    // With no inbounds nothing is delivered, not even silence; the missing block is what starts
    // the hang time in a target.
    if (m_bridgingTargets.empty() || m_config.bom != ConfigurationObjects::Group::bomMixedPcm || m_inbounds.empty())
    {
        return;
    }
    const size_t count = bridgingBlockSamples();
    if (m_bridgingBlock.size() < count)
    {
        m_bridgingBlock.resize(count);
    }
    short* block = m_bridgingBlock.data();
    bool first = true;
    for (const auto& entry : m_inbounds)
    {
        if (first)
        {
            // The first inbound overwrites the block, which still holds the previous tick's mix,
            // and the rest is zeroed: if 300 of 960 samples are delivered, the last 660 become
            // silence. The inbounds after it are polled with the mix flag set and add to this.
            const size_t delivered = entry.second->pollSourceAudio(block, count, false);
            if (delivered < count)
            {
                std::memset(block + delivered, 0, (count - delivered) * sizeof(short));
            }
            first = false;
        }
        else
        {
            entry.second->pollSourceAudio(block, count, true);
        }
    }
    if (m_gateIn != nullptr)
    {
        // The gate judges the finished mix of all talkers, not each one. While it is closed the
        // targets get no block, so for them it is the same as no one talking.
        const bool open = m_gateIn->process(block, count);
        // Logs on changes of state only, not every 10 ms.
        if (open != m_bridgingGateOpen)
        {
            if (open)
            {
                Log::d(TAG, "{%p} - audio detected, will bridge", static_cast<void*>(this));
            }
            else
            {
                Log::d(TAG, "{%p} - no audio, not bridging", static_cast<void*>(this));
            }
            m_bridgingGateOpen = open;
        }
        if (!open)
        {
            return;
        }
    }
    for (Group* target : m_bridgingTargets)
    {
        target->acceptBridgedBlock(block, count);
    }
}

// Called on the target by each group that bridges into it, possibly several times in one tick. The
// block belongs to the caller and is reused on its next tick, so the samples are copied or mixed
// in at once.
void Group::acceptBridgedBlock(const short* block, size_t count)
{
    if (m_bridgedPcm.size() < count)
    {
        m_bridgedPcm.resize(count);
    }
    m_bridgedPcmLength = std::max(m_bridgedPcmLength, count);
    // The first block of a tick replaces the old samples, later ones are mixed on top. The buffer
    // is never cleared, so the flag reset in the pre-tick keeps old audio out.
    if (m_bridgedPcmHoldsAudio)
    {
        AudioUtils::mixMonoAudio(block, m_bridgedPcm.data(), count);
    }
    else
    {
        std::memcpy(m_bridgedPcm.data(), block, count * sizeof(short));
        m_bridgedPcmHoldsAudio = true;
    }
    m_bridgedAudioArrived = true;
}

void Group::onHighResTimerPostTick_Bridging(uint64_t, uint64_t)
{
    if (m_config.bom != ConfigurationObjects::Group::bomMixedPcm || m_engine == nullptr)
    {
        return;
    }
    // From here the tick has three outcomes: audio arrived and is encoded, silence is encoded
    // during the hang time, or the transmission ends or was not running.
    const uint64_t now = nowMs();
    if (m_bridgedAudioArrived)
    {
        if (m_bridgingHangStartMs != 0)
        {
            Log::d(TAG, "hang time reset");
        }
        m_bridgingHangStartMs = 0;
    }
    else
    {
        // A nonzero value means that no packet of this transmission has gone out yet, so there is
        // neither a hang time to run nor a trailer to send.
        if (m_firstPacket != 0)
        {
            return;
        }
        const int32_t hangMs = m_config.txAudio.smoothedHangTimeMs;
        // Without a hang time the first tick that brings no audio ends the transmission.
        if (hangMs <= 0)
        {
            endBridgedTx();
            return;
        }
        // Starts the hang time and goes on to encode silence, so a short pause does not split the
        // transmission. With 500 ms started at 1000, the first tick at 1500 or later ends it,
        // unless a block arrives before that and resets the start to 0.
        if (m_bridgingHangStartMs == 0)
        {
            Log::d(TAG, "{%p} %s hang time starting", static_cast<void*>(this), m_config.id.c_str());
            // The clock may read 0 on a test's stepped clock; 0 means stopped.
            m_bridgingHangStartMs = now != 0 ? now : 1;
        }
        else if (now >= m_bridgingHangStartMs && now - m_bridgingHangStartMs >= static_cast<uint64_t>(hangMs))
        {
            Log::d(TAG, "{%p} %s hang time expired - ending tx", static_cast<void*>(this), m_config.id.c_str());
            endBridgedTx();
            return;
        }
    }

    // Created on first need and kept across transmissions. If that fails, the next tick that has
    // something to encode tries again.
    if (m_bridgingEncoder == nullptr)
    {
        m_bridgingEncoder = createBridgingEncoder(true);
        if (m_bridgingEncoder == nullptr)
        {
            return;
        }
    }
    if (m_bridgedAudioArrived)
    {
        m_bridgingEncoder->feed(m_bridgedPcm.data(), m_bridgedPcmLength, AudioUtils::Vad::VadResult_t::vrNotUsed);
        m_bridgedPcmLength = 0;
    }
    else
    {
        // One block of silence, the same length as a block of audio, keeps the stream's timing
        // even. 960 samples take one pass; 96000 Hz stereo needs 1920 and takes two.
        for (size_t left = bridgingBlockSamples(); left > 0;)
        {
            const size_t part = std::min(left, kSilenceSamples);
            m_bridgingEncoder->feed(SILENCE_PCM_10MS, part, AudioUtils::Vad::VadResult_t::vrNotUsed);
            left -= part;
        }
    }

    size_t samples = 0;
    const size_t bytes = m_bridgingEncoder->extract(m_bridgingFrame.data(), &samples);
    // Nothing to send until the encoder has gathered a full frame, which can take several ticks;
    // the samples fed so far stay in the encoder.
    if (bytes == 0)
    {
        return;
    }
    RtpPacket* packet = m_engine->allocateRtpPacket();
    if (packet == nullptr)
    {
        Log::f(TAG, "cannot allocate outbound rtp packet");
        return;
    }
    // The mix goes out under the group's own SSRC and without a talker header, as it may hold
    // several talkers at once. The marker is set on the first packet of a transmission.
    if (!packet->buildSkeleton(nullptr, 0, m_bridgingFrame.data(), bytes) ||
        !packet->buildHeader(m_payloadType, m_firstPacket != 0, m_ssrc, m_rtpSequence, m_rtpTimestamp, nullptr, 0, 0))
    {
        if (!m_txBuildFailureLogged)
        {
            m_txBuildFailureLogged = true;
            Log::e(TAG, "{%p} %s cannot build outbound rtp packet with payload type %u", static_cast<void*>(this),
                   m_config.id.c_str(), static_cast<unsigned>(m_payloadType));
        }
        packet->release();
        return;
    }
    if (m_encryptor != nullptr && !packet->encrypt(m_encryptor.get(), &m_txScratch))
    {
        Log::e(TAG, "encryption failure");
        packet->release();
        return;
    }
    // Advanced only once the packet is built and encrypted. A packet that fails before this leaves
    // no gap in the sequence, and the marker is kept for the next one.
    m_firstPacket = 0;
    ++m_rtpSequence;
    m_rtpTimestamp += bridgedTimestampStep(samples);
    sendToNetwork(packet, true, true, true);
}

// Ends the transmission: trailers, reset of the RTP state, then whatever the smoothing queue still
// holds. `m_engine` is used without a check, so the caller must have made sure it is set, as the
// post-tick does. The encoder is kept for the next transmission.
void Group::endBridgedTx()
{
    const char* id = m_config.id.c_str();
    if (!m_config.txAudio.noHdrExt)
    {
        // The trailer is repeated so that receivers learn of the end even if some are lost; a
        // burst of 0 or less sends none. Each copy takes its own sequence number, but the
        // timestamp stands still because no audio is carried.
        for (int i = 0; i < m_config.txAudio.trailingHeaderBurst; ++i)
        {
            RtpPacket* packet = m_engine->allocateRtpPacket();
            if (packet == nullptr)
            {
                Log::f(TAG, "{%p} %s cannot allocate outbound rtp packet for TX trailer", static_cast<void*>(this), id);
                break;
            }
            if (!packet->buildSkeleton(kTrailerExtension, sizeof(kTrailerExtension), nullptr, 0) ||
                !packet->buildHeader(m_payloadType, m_firstPacket != 0, m_ssrc, m_rtpSequence, m_rtpTimestamp,
                                     kTrailerExtension, sizeof(kTrailerExtension), RtpUtils::kTalkerHeaderProfile))
            {
                packet->release();
                // Gives up the remaining copies only; the cleanup below must still run.
                break;
            }
            if (m_encryptor != nullptr && !packet->encrypt(m_encryptor.get(), &m_txScratch))
            {
                Log::e(TAG, "{%p} %s encryption failure", static_cast<void*>(this), id);
                packet->release();
                break;
            }
            m_firstPacket = 0;
            ++m_rtpSequence;
            sendToNetwork(packet, true, true, true);
        }
    }
    // Must follow the trailers, which are numbered as part of the stream that is ending.
    rtpReset();
    Log::d(TAG, "{%p} %s ended TX", static_cast<void*>(this), id);
    stopTxSmoothing();
    // Packets still waiting in the smoothing queue are sent at once, in the order they are popped,
    // so the end of the speech is not held back once smoothing has stopped.
    while (IPooledPacket* packet = popSmoothed())
    {
        _internal_sendToNetwork(packet, true, false);
    }
    m_txParams = ConfigurationObjects::AdvancedTxParams();
    m_txStartMs = 0;
    m_lastTxEndMs = nowMs();
    // 0 means no hang time is running, so the next pause starts a full one.
    m_bridgingHangStartMs = 0;
}

// ---------------------------------------------------------------------------------------------------
// Raw sends

void Group::reportRawSendFailed()
{
    // Reported even with packet events disabled: those silence what was sent, a lost send must not look sent.
    if (m_engine != nullptr)
    {
        m_engine->onGroupRawSendFailed(m_instanceNumber, m_config.id.c_str(), nullptr);
    }
}

// Sends the bytes as a blob without an RTP header, encrypted if the group has an encryptor.
// `forced` lifts the restriction to raw groups. With `takeOver` the data must come from `new[]`,
// as it is freed with `delete[]` when this returns; otherwise it stays the caller's.
bool Group::sendRaw(const uint8_t* data, size_t length, const char*, bool takeOver, bool forced)
{
    // Taken-over data is the group's on every outcome.
    const std::unique_ptr<const uint8_t[]> owned(takeOver ? data : nullptr);
    if (!forced && m_config.type != ConfigurationObjects::Group::gtRaw)
    {
        Log::e(TAG, "failed to send raw  - not a raw group");
        reportRawSendFailed();
        return false;
    }
    if (m_engine == nullptr)
    {
        // No failure is reported here, because the report itself goes through the engine.
        return false;
    }
    BlobPacket* packet = m_engine->allocateBlobPacket();
    if (packet == nullptr)
    {
        Log::f(TAG, "cannot allocate outbound packet");
        reportRawSendFailed();
        return false;
    }
    if (!packet->loadFrom(data, length))
    {
        Log::e(TAG, "raw data load failure");
        packet->release();
        reportRawSendFailed();
        return false;
    }
    if (m_encryptor != nullptr && !packet->encrypt(m_encryptor.get(), &m_txScratch))
    {
        Log::e(TAG, "encryption failure");
        packet->release();
        reportRawSendFailed();
        return false;
    }
    // The setting silences this success event only; the failures above are reported regardless.
    if (!m_config.disablePacketEvents)
    {
        m_engine->onGroupRawSent(m_instanceNumber, m_config.id.c_str(), nullptr);
    }
    _internal_sendToNetwork(packet, false, false);
    return true;
}
