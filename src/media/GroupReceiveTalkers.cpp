// The talkers of an audio group: their processors (active and retired), the reception they make up,
// the talker list, priority silencing, receive volumes and the periodic expiry check.
#include "media/Group.h"

#include "audio/AudioOutput.h"
#include "audio/codecs/IDecoder.h"
#include "engine/Engine.h"
#include "media/RtpUtils.h"
#include "runtime/ILogger.h"
#include "runtime/TextUtils.h"
#include "runtime/TimerManager.h"
#include "timeline/Timeline.h"

#include <algorithm>
#include <cstring>
#include <limits>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {
constexpr const char* TAG = "Group";
constexpr const char* kWhitespace = " \t\n\r\f\v";

// Converts signed configuration durations for unsigned time arithmetic. A negative value counts as
// 0: -5 cast directly would become a huge number, and a deadline built from it would be nonsense.
uint64_t nonNegative(int64_t value)
{
    return value < 0 ? 0 : static_cast<uint64_t>(value);
}
} // namespace

// Looks only among the active talkers, so a retired one yields null. The talker found last is
// tried first, because successive packets mostly come from the same source. Being const, this
// lookup leaves m_lastInbound alone, while findActiveInbound updates it.
InboundRtpProcessor* Group::findInbound(uint32_t ssrc) const
{
    if (m_lastInbound != nullptr && m_lastInbound->getSsrc() == ssrc)
    {
        return m_lastInbound;
    }
    const auto found = m_inbounds.find(ssrc);
    return found != m_inbounds.end() ? found->second.get() : nullptr;
}

// Puts a processor for the source into m_inbounds, taken back from m_zombies if one waits there
// and built new otherwise. Moving it out of the retired map keeps a source in one of the two maps
// at a time. It checks neither cap nor budget: admitSource does that first.
InboundRtpProcessor* Group::addInboundProcessor(uint32_t ssrc)
{
    std::unique_ptr<InboundRtpProcessor> processor;
    const auto zombie = m_zombies.find(ssrc);
    if (zombie != m_zombies.end())
    {
        Log::d(TAG, "resurrected inbound zombie processor for %u", ssrc);
        processor = std::move(zombie->second);
        m_zombies.erase(zombie);
        // Clears the deadline set by retireInbound. A revived processor keeps the clock and
        // profile from its creation, as only the other branch sets them.
        processor->setZombieTime(0);
        processor->onTransitionedFromZombieState();
    }
    else
    {
        Log::d(TAG, "created inbound processor for %u", ssrc);
        processor = std::make_unique<InboundRtpProcessor>(m_engine, this, ssrc);
        Log::d(TAG, "forced RTP profile mode to jmReleaseOnTxEnd for %u", ssrc);
        // The mode is written into the group's own configuration, so it also holds for later
        // readers of m_config.rtpProfile.
        m_config.rtpProfile.mode = ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd;
        processor->setClock(m_clock);
        processor->setProfile(m_config.rtpProfile);
    }
    // Done for new and revived processors alike, since the timeline or its limit may have changed
    // while the talker was retired.
    processor->setTimeline(m_timeline);
    processor->setRxEventAudioLimitMs(m_config.timeline.maxAudioTimeMs);
    InboundRtpProcessor* raw = processor.get();
    m_inbounds[ssrc] = std::move(processor);
    return raw;
}

// Room for one more talker at the cap: the retired talker nearest its deadline goes.
bool Group::makeRoomForInbound()
{
    // The zombie time is a deadline, so the smallest one belongs to the talker that would be
    // dropped first anyway. With deadlines 900, 700 and 800 the one at 700 goes. Active talkers
    // are never sacrificed, and false means there was no retired one to drop.
    auto oldest = m_zombies.end();
    for (auto it = m_zombies.begin(); it != m_zombies.end(); ++it)
    {
        if (oldest == m_zombies.end() || it->second->getZombieTime() < oldest->second->getZombieTime())
        {
            oldest = it;
        }
    }
    if (oldest == m_zombies.end())
    {
        return false;
    }
    Log::d(TAG, "removed zombie inbound processor for %u", oldest->first);
    m_zombies.erase(oldest);
    return true;
}

// Takes from the budget on success, so it belongs after all other reasons for refusal; asking
// merely to find out would use up an admission.
bool Group::admitNewTalker()
{
    return m_admissionBudget.take(nowMs());
}

// Same lookup as findInbound, but it remembers the hit for the next packet. Whatever removes a
// processor from m_inbounds must reset m_lastInbound first, as retireInbound and deleteInbounds
// do, or this would read freed memory.
InboundRtpProcessor* Group::findActiveInbound(uint32_t ssrc)
{
    if (m_lastInbound != nullptr && m_lastInbound->getSsrc() == ssrc)
    {
        return m_lastInbound;
    }
    const auto found = m_inbounds.find(ssrc);
    if (found == m_inbounds.end())
    {
        return nullptr;
    }
    m_lastInbound = found->second.get();
    return m_lastInbound;
}

// Refuses a source for one of three reasons: its header extension says to ignore it, it was
// ignored earlier, or its tag differs from the receive tag. Only the first is remembered, so a
// source with the wrong tag is judged afresh with each packet.
bool Group::isRefusedBeforeAdmission(uint32_t ssrc, const uint8_t* data, size_t length)
{
    RtpUtils::_ExtendedParsedVocadeRtpHeaderExtension_t header;
    const bool hasHeader = RtpUtils::parseVocadeHeader(data, length, &header);
    if (hasHeader && shouldIgnoreBasedOnHeaderExtension(&header))
    {
        // Remembered, since the source's later packets need not carry the header that names it.
        if (std::find(m_ignoredSources.begin(), m_ignoredSources.begin() + m_ignoredSourceCount, ssrc) ==
            m_ignoredSources.begin() + m_ignoredSourceCount)
        {
            // The table is a ring: once kMaxIgnoredSources entries are in use, the next source
            // overwrites the oldest. The search before it keeps a source from filling several
            // slots. Only the first m_ignoredSourceCount entries are valid.
            m_ignoredSources[m_nextIgnoredSource] = ssrc;
            m_nextIgnoredSource = (m_nextIgnoredSource + 1) % kMaxIgnoredSources;
            m_ignoredSourceCount = std::min(m_ignoredSourceCount + 1, kMaxIgnoredSources);
        }
        return true;
    }
    if (std::find(m_ignoredSources.begin(), m_ignoredSources.begin() + m_ignoredSourceCount, ssrc) !=
        m_ignoredSources.begin() + m_ignoredSourceCount)
    {
        return true;
    }
    // A packet without the header counts as tag 0, so it passes only when the group's receive tag
    // is 0 too.
    return (hasHeader ? header.tag : 0) != m_rxTag;
}

// Decides whether a source without an active processor becomes a talker, and sets that processor
// up. The order is refusal checks, probation, cap and budget, then creation; null means the packet
// goes no further for now. On success m_heldPackets may hold earlier packets of the source,
// m_heldPacketCount of them. The data must hold at least 8 bytes, as the sequence number and
// timestamp are read at offsets 2 and 4.
InboundRtpProcessor* Group::admitSource(uint64_t context, uint32_t ssrc, const uint8_t* data, size_t length)
{
    // Reset before any return, so that a refused source can't leave the count of packets held for
    // an earlier one.
    m_heldPacketCount = 0;
    // The cheap checks first: a source the group would refuse anyway spends nothing.
    if (isRefusedBeforeAdmission(ssrc, data, length))
    {
        return nullptr;
    }
    const auto zombie = m_zombies.find(ssrc);
    // A talker heard before comes back at once only when it has carried speech: a made-up source admitted
    // once must not come back for free, each time with a new receive event and timeline file.
    const bool established =
        zombie != m_zombies.end() && zombie->second->getAcceptedPacketCount() >= kEstablishedTalkerPackets;
    if (!established)
    {
        // Until it passes probation a source is one entry of the probation table and nothing else: a
        // flood of made-up sources must not take decoders, buffers, timeline events and host events.
        const uint64_t now = nowMs();
        const uint16_t sequence = RtpUtils::readU16(data + 2);
        m_lastProbationUseMs = now;
        if (m_probation.feed(ssrc, sequence, RtpUtils::readU32(data + 4), context, now, data, length) ==
            SourceProbation::vOnProbation)
        {
            return nullptr;
        }
        // The budget is the last guard, against made-up sources that each send in sequence.
        const bool atCap = zombie == m_zombies.end() && m_inbounds.size() + m_zombies.size() >= kMaxTalkerProcessors;
        // The order matters: with no room and nobody to evict, the test stops before
        // admitNewTalker, so a hopeless attempt costs no budget.
        if ((atCap && m_zombies.empty()) || !admitNewTalker())
        {
            ++m_talkerAdmissionRefusals;
            // The packet stays with the probation table, so a later packet of this source can try
            // again without losing this one.
            m_probation.hold(ssrc, sequence, context, now, data, length);
            return nullptr;
        }
        if (atCap)
        {
            // Can't fail here, because the case of a full group with no retired talkers was
            // refused above. It can't drop this source's own processor either, as atCap implies
            // that it has none.
            makeRoomForInbound();
        }
        // What it held longer than the jitter buffer would keep audio, or from before a gap, is never played.
        m_heldPacketCount =
            m_probation.take(ssrc, sequence, now, nonNegative(m_config.rtpProfile.jitterMaxMs), m_heldPackets.data());
        if (m_heldPacketCount != 0)
        {
            // The transmission began with the held packets, so the priority decision below follows
            // the socket context of the first of them, not that of the packet which completed the
            // admission.
            context = m_heldPackets[0].context;
        }
    }
    InboundRtpProcessor* processor = addInboundProcessor(ssrc);
    processor->setRxTag(m_rxTag);
    // With neither an output nor a bridge nothing would consume the queue, so packets aren't
    // queued. registerInboundsWithOutput switches queueing on again when an output arrives.
    if (m_output == nullptr && m_bridgingTargets.empty())
    {
        processor->setQueueingEnabled(false);
    }
    const auto name = m_cnameCache.find(ssrc);
    if (name != m_cnameCache.end())
    {
        Log::d(TAG, "added inbound processor %p for ssrc %u with rtcp cname '%s'", static_cast<void*>(processor), ssrc,
               Utils::repairUtf8(name->second.cname, std::strlen(name->second.cname)).c_str());
        processor->setCachedAlias(name->second.cname);
    }
    else
    {
        Log::d(TAG, "added inbound processor %p for ssrc %u", static_cast<void*>(processor), ssrc);
    }
    if (context == kPrioritySocketContext)
    {
        processor->setPriorityOverride(m_config.priorityTranslation.priority);
    }
    processor->setAliasGenerationPolicy(static_cast<int32_t>(m_config.inboundAliasGenerationPolicy));
    _VocadeAlias_t anonymous{};
    if (!m_config.anonymousAlias.empty())
    {
        // The alias field has a fixed width and is padded with spaces, with no terminator. A
        // longer alias is cut to the field's size.
        std::memset(anonymous.text, ' ', sizeof(anonymous.text));
        std::memcpy(anonymous.text, m_config.anonymousAlias.data(),
                    std::min(m_config.anonymousAlias.size(), sizeof(anonymous.text)));
    }
    processor->setAnonymousAlias(anonymous);
    // Without the timer nothing would retire a talker that falls silent without ending its
    // transmission. The call does nothing if the timer already runs.
    startInboundCheckTimer();
    m_lastInbound = processor;
    return processor;
}

// Retires one talker and brings the group's state up to date. checkForExpiredInbounds uses the two
// halves separately, to retire several talkers with a single update.
void Group::cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(InboundRtpProcessor* processor)
{
    if (retireInbound(processor))
    {
        afterRetirements();
    }
}

// Must run after the retirements, as it looks at who is left in m_inbounds. Priorities are worked
// out again even for a bridged group: if talkers of priority 5 and 3 were active and the first
// leaves, the other must be heard again.
void Group::afterRetirements()
{
    if (m_bridgingTargets.empty())
    {
        makeFinalDeterminationOfRxEnded();
        rebuildSpeakerListAndNotify();
    }
    setInboundsSilenceBasedOnPriority();
}

// Moves a talker from m_inbounds to m_zombies, where it waits to be revived or dropped. True means
// it really moved; null or a processor that isn't the active one for its source gives false. It
// erases from m_inbounds, so don't call it while iterating over that map.
bool Group::retireInbound(InboundRtpProcessor* processor)
{
    if (processor == nullptr)
    {
        return false;
    }
    const uint32_t ssrc = processor->getSsrc();
    Log::d(TAG, "cleanupInboundRtpProcessorAndStopSpeakerIfNecessary for %u {%p} audio=%p", ssrc,
           static_cast<void*>(processor), static_cast<void*>(m_output));
    if (processor->isRegisteredAsSource())
    {
        // The output keeps a plain pointer, so the talker leaves it before anything else happens
        // to the processor. Clearing the flag first keeps a second pass from unregistering it
        // twice.
        processor->setRegisteredAsSource(false);
        if (m_output != nullptr)
        {
            m_output->unregisterSource(processor);
        }
    }
    if (m_lastInbound == processor)
    {
        m_lastInbound = nullptr;
    }
    const auto found = m_inbounds.find(ssrc);
    // The pointers are compared too, since the source may by now have a different processor under
    // the same key.
    if (found == m_inbounds.end() || found->second.get() != processor)
    {
        return false;
    }
    std::unique_ptr<InboundRtpProcessor> retired = std::move(found->second);
    m_inbounds.erase(found);
    retired->setMuted(false);
    Log::d(TAG, "zombified inbound processor for %u", ssrc);
    // Stores the moment of removal, not of retirement. Retired at 10000 with a lifetime of 5000,
    // it gets 15000, and removeZombieInbounds drops it from then on.
    retired->setZombieTime(nowMs() + nonNegative(m_config.rtpProfile.zombieLifetimeMs));
    retired->onTransitionedToZombieState();
    m_zombies[ssrc] = std::move(retired);
    // Its decoder and converter, the largest part of a talker, went with the retirement.
    noteTalkersReleased(1);
    return true;
}

void Group::onNotifyGroupInboundRtpProcessorDrained(const std::string& groupId, uint32_t ssrc)
{
    if (m_engine != nullptr)
    {
        m_engine->onNotifyGroupInboundRtpProcessorDrained(groupId, ssrc);
    }
}

// With enableLazySpeakerClosure a drained talker stays active until checkForExpiredInbounds finds
// it removable. Otherwise it is retired at once; an unknown source gives null, which retireInbound
// turns down.
void Group::notifyInboundRtpProcessorDrained(uint32_t ssrc)
{
    if (m_engine != nullptr && m_engine->getPolicy().internals.enableLazySpeakerClosure)
    {
        Log::d(TAG, "ignoring notifyInboundRtpProcessorDrained for ssrc %u due to enableLazySpeakerClosure", ssrc);
        return;
    }
    cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(findInbound(ssrc));
}

// Reports the end of reception once, when no talker is left playing or sending. m_rxActive guards
// against a second report, and with no active talkers at all both loops pass and the end is
// reported.
void Group::makeFinalDeterminationOfRxEnded()
{
    if (!m_rxActive)
    {
        return;
    }
    const uint64_t now = nowMs();
    for (const auto& entry : m_inbounds)
    {
        // A talker still registered with the output may have audio left to play, even if its
        // transmission has ended.
        if (entry.second->isRegisteredAsSource())
        {
            return;
        }
    }
    for (const auto& entry : m_inbounds)
    {
        // A talker whose end marker was lost must not keep reception open for good, so one whose
        // last timestamp has aged away counts as ended too.
        if (!entry.second->isEndOfTransmissionReceived() && !entry.second->isLastTsAgedAway(now, 1))
        {
            return;
        }
    }
    m_lastRxTickMs = 0;
    m_highestRxPriority = 0;
    m_rxActive = false;
    if (m_engine != nullptr)
    {
        m_engine->onGroupRxEnded(m_instanceNumber, m_config.id.c_str(), nullptr);
    }
}

// Lists the talkers still transmitting, and returns null rather than an empty list when there are
// none; flushTalkersChanged relies on that to tell the two cases apart.
std::unique_ptr<ConfigurationObjects::GroupTalkers> Group::buildRxSpeakerInfo() const
{
    std::unique_ptr<ConfigurationObjects::GroupTalkers> talkers;
    for (const auto& entry : m_inbounds)
    {
        const InboundRtpProcessor& processor = *entry.second;
        if (processor.isEndOfTransmissionReceived())
        {
            continue;
        }
        const RtpUtils::_ExtendedParsedVocadeRtpHeaderExtension_t& header = processor.getTalkerHeader();
        ConfigurationObjects::TalkerInformation talker;
        // Peer bytes: made valid UTF-8 before they go into a document, which would otherwise not serialise.
        std::string alias(header.alias.text, sizeof(header.alias.text));
        Utils::trim(alias, kWhitespace);
        talker.alias = Utils::repairUtf8(alias.data(), alias.size());
        // Trimmed a second time in case the repair leaves whitespace at either end.
        Utils::trim(talker.alias, kWhitespace);
        if (!Utils::isNullNodeId(&header.nodeId))
        {
            Utils::stringFromNodeId(&header.nodeId, &talker.nodeId);
        }
        talker.rxFlags = header.flags;
        talker.txPriority = header.priority;
        talker.txId = header.txId;
        talker.aliasSpecializer = header.specializer;
        talker.rxMuted = processor.isMuted();
        if (!talkers)
        {
            talkers = std::make_unique<ConfigurationObjects::GroupTalkers>();
        }
        bool merged = false;
        for (ConfigurationObjects::TalkerInformation& known : talkers->list)
        {
            // Talkers equal in all of these fields look the same to the host, so they share one
            // entry: three identical ones give a single entry whose duplicateCount was raised
            // twice. A field added to the entry has to be added here as well, or differing talkers
            // would be merged.
            if (known.alias == talker.alias && known.nodeId == talker.nodeId && known.rxFlags == talker.rxFlags &&
                known.txPriority == talker.txPriority && known.txId == talker.txId &&
                known.aliasSpecializer == talker.aliasSpecializer && known.rxMuted == talker.rxMuted)
            {
                ++known.duplicateCount;
                merged = true;
                break;
            }
        }
        if (!merged)
        {
            talkers->list.push_back(std::move(talker));
        }
    }
    return talkers;
}

void Group::rebuildSpeakerListAndNotify()
{
    // A burst of changes, then about one event per interval: a talker list that changes with every
    // datagram must not become a host event per datagram. What is held back goes out with the next check.
    if (!m_talkersEventBudget.take(nowMs()))
    {
        m_talkersEventPending = true;
        // The check timer is what delivers the held-back event, so it must be running even if no
        // talker is active any more.
        startInboundCheckTimer();
        return;
    }
    flushTalkersChanged();
}

// Sends the talker list regardless of the budget, but only if it differs from the last one sent.
// The list is built now, so several held-back changes collapse into one event showing the latest
// state.
void Group::flushTalkersChanged()
{
    m_talkersEventPending = false;
    const std::unique_ptr<ConfigurationObjects::GroupTalkers> talkers = buildRxSpeakerInfo();
    if (talkers)
    {
        std::string text = talkers->serialize(-1);
        if (text != m_lastTalkersJson)
        {
            m_lastTalkersJson = std::move(text);
            if (m_engine != nullptr)
            {
                m_engine->onGroupRxSpeakersChanged(m_instanceNumber, m_config.id.c_str(), m_lastTalkersJson.c_str(),
                                                   nullptr);
            }
        }
    }
    else if (!m_lastTalkersJson.empty())
    {
        m_lastTalkersJson.clear();
        if (m_engine != nullptr)
        {
            m_engine->onGroupRxSpeakersChanged(m_instanceNumber, m_config.id.c_str(), nullptr, nullptr);
        }
    }
}

// Silences talkers below the highest priority present. It takes two passes because the maximum
// must be known before anyone is judged: with priorities 2, 5 and 5, the first is silenced and
// both others are heard. Talkers are unsilenced here too, so it must run whenever a talker or
// priority changes.
void Group::setInboundsSilenceBasedOnPriority()
{
    uint8_t highest = 0;
    for (const auto& entry : m_inbounds)
    {
        highest = std::max(highest, entry.second->getTalkerHeader().priority);
    }
    size_t silenced = 0;
    for (const auto& entry : m_inbounds)
    {
        const bool below = entry.second->getTalkerHeader().priority < highest;
        entry.second->setSilenced(below);
        silenced += below ? 1 : 0;
    }
    Log::d(TAG, "{%p} %s setInboundsSilenceBasedOnPriority processed %zu inbounds, %zu silenced, %zu unsilenced",
           static_cast<const void*>(this), m_config.name.c_str(), m_inbounds.size(), silenced,
           m_inbounds.size() - silenced);
}

// The alias rule wins over the node rule, and without a match the volume is 100 percent.
int32_t Group::getRxVolumePerc(InboundRtpProcessor* processor)
{
    if (processor == nullptr)
    {
        return 100;
    }
    const RtpUtils::_ExtendedParsedVocadeRtpHeaderExtension_t& header = processor->getTalkerHeader();
    if (!m_aliasRxVolumes.empty())
    {
        // The raw 16 bytes are compared, so a match needs the same space padding that setRules
        // gives its keys, as well as the same case.
        std::array<char, 16> alias;
        std::memcpy(alias.data(), header.alias.text, alias.size());
        const auto found = m_aliasRxVolumes.find(alias);
        if (found != m_aliasRxVolumes.end())
        {
            return found->second;
        }
    }
    if (!m_nodeRxVolumes.empty())
    {
        std::array<uint8_t, 16> node;
        std::memcpy(node.data(), header.nodeId.bytes, node.size());
        const auto found = m_nodeRxVolumes.find(node);
        if (found != m_nodeRxVolumes.end())
        {
            return found->second;
        }
    }
    return 100;
}

// Null pointers are skipped, so a caller may ask for just some of the values. Reception is also
// muted while the group transmits, unless fdx is set.
void Group::getRxAudioTraits(bool* muted, int* leftVolume, int* rightVolume, int* gain)
{
    if (muted != nullptr)
    {
        *muted = m_config.audio.outputMuted || (m_transmitting && !m_config.txAudio.fdx);
    }
    if (leftVolume != nullptr)
    {
        *leftVolume = m_config.audio.outputLevelLeft;
    }
    if (rightVolume != nullptr)
    {
        *rightVolume = m_config.audio.outputLevelRight;
    }
    if (gain != nullptr)
    {
        *gain = m_config.audio.outputGain;
    }
}

// Adds to the present rules or overwrites one, whereas setRules replaces the whole set. The keys
// must be formed as in setRules, or getRxVolumePerc won't find them.
void Group::setRxVolumeRuleForTest(const std::string& alias, const std::string& nodeId, int32_t level)
{
    if (!alias.empty())
    {
        std::array<char, 16> key;
        key.fill(' ');
        std::memcpy(key.data(), alias.data(), std::min(alias.size(), key.size()));
        m_aliasRxVolumes[key] = level;
    }
    _VocadeNodeId_t parsed{};
    if (!nodeId.empty() && Utils::nodeIdFromString(nodeId.c_str(), &parsed))
    {
        std::array<uint8_t, 16> key;
        std::memcpy(key.data(), parsed.bytes, key.size());
        m_nodeRxVolumes[key] = level;
    }
}

void Group::setRxTagForTest(uint16_t tag)
{
    m_rxTag = tag;
    for (const auto& entry : m_inbounds)
    {
        entry.second->setRxTag(tag);
    }
}

// Drops retired talkers whose deadline has passed, or regardless of deadline when now is 0. True
// means the limit was reached with at least one more due: with a limit of 2 and three due, two go
// and the result is true; with exactly two due it is false.
bool Group::removeZombieInbounds(uint64_t now, size_t limit)
{
    size_t removed = 0;
    for (auto it = m_zombies.begin(); it != m_zombies.end();)
    {
        if (now == 0 || it->second->getZombieTime() <= now)
        {
            if (removed == limit)
            {
                noteTalkersReleased(removed);
                return true;
            }
            Log::d(TAG, "removed zombie inbound processor for %u", it->first);
            // erase returns the next valid iterator, which is why the loop advances by hand.
            it = m_zombies.erase(it);
            ++removed;
        }
        else
        {
            ++it;
        }
    }
    noteTalkersReleased(removed);
    return false;
}

// Called both when talkers retire and when retired ones are deleted, so one talker can count twice
// on its way out.
void Group::noteTalkersReleased(size_t count)
{
    // The allocator keeps what many talkers freed unless asked; a flood's worth goes back to the system.
    m_releasedSinceTrim += count;
    if (m_releasedSinceTrim >= kTrimAfterReleases)
    {
        m_releasedSinceTrim = 0;
#ifdef __GLIBC__
        malloc_trim(0);
#endif
    }
}

// Null means that the transmission isn't recorded, which callers must accept. The timeline is
// checked first so that a group without one spends no budget, and only inbound events draw on that
// budget.
TimelineEvent* Group::allocateAudioEvent(int direction)
{
    if (m_timeline == nullptr)
    {
        return nullptr;
    }
    if (direction == ConfigurationObjects::TimelineEvent::dirInbound && !m_rxEventBudget.take(nowMs()))
    {
        ++m_rxEventsRefused;
        Log::limited(ILogger::lWarning, this, TAG,
                     "{%p} %s: too many new receive events - a transmission is played but not recorded",
                     static_cast<const void*>(this), m_config.name.c_str());
        return nullptr;
    }
    return m_timeline->allocateEvent(ConfigurationObjects::TimelineEvent::etAudio,
                                     m_config.timeline.recordAudio ? TimelineEvent::atAudioRecordingBuffer
                                                                   : TimelineEvent::atNothing,
                                     static_cast<ConfigurationObjects::TimelineEvent::Direction_t>(direction));
}

// ---------------------------------------------------------------------------------------------------
// The expiry check

void Group::startInboundCheckTimer()
{
    if (m_inboundCheckTimerId != 0 || m_engine == nullptr)
    {
        return;
    }
    int32_t interval = m_engine->getPolicy().internals.rtpExpirationCheckIntervalMs;
    if (interval < 1)
    {
        // 0 would flood "engineMainQ" and a negative one would never expire anybody.
        Log::w(TAG, "{%p} rtpExpirationCheckIntervalMs of %d is not usable - checking every %llu ms",
               static_cast<const void*>(this), interval,
               static_cast<unsigned long long>(kDefaultInboundCheckIntervalMs));
        interval = static_cast<int32_t>(kDefaultInboundCheckIntervalMs);
    }
    // The timer gets a bare pointer to the group, so a reference is held for as long as the timer
    // exists. cancelInboundCheckTimer gives it back.
    __add_a_reference();
    m_inboundCheckTimerId = m_engine->getTimerManager()->setTimer(&Group::inboundCheckTimerCallbackHook, this,
                                                                  static_cast<uint64_t>(interval), true);
}

void Group::cancelInboundCheckTimer()
{
    if (m_inboundCheckTimerId == 0)
    {
        return;
    }
    const uint64_t id = m_inboundCheckTimerId;
    // Cleared first, so the id is given up once and the reference released once, however often
    // this is called.
    m_inboundCheckTimerId = 0;
    // Returns once no callback of the timer can run any more: only then may its reference go.
    if (m_engine != nullptr)
    {
        m_engine->getTimerManager()->cancelTimer(id);
    }
    // This may be the last reference, so nothing here touches the group afterwards.
    __release_a_reference();
}

bool Group::inboundCheckTimerCallbackHook(uint64_t, void* group)
{
    Group* owner = static_cast<Group*>(group);
    // The callback only hands the work on, so the talker maps are touched by the submitted task
    // and not from within the timer.
    owner->submitHeld("checkForExpiredInbounds", [owner] { owner->checkForExpiredInbounds(); });
    return true;
}

// Retires expired talkers in limited steps, sends a held-back talker list and stops the timer once
// it has nothing left to do. Retired talkers are dropped elsewhere, by performReceiveHousekeeping.
void Group::checkForExpiredInbounds()
{
    // Cleared on entry, so that this run can queue a follow-up of its own.
    m_expiryFollowUpQueued = false;
    const uint64_t now = nowMs();
    // Collected first, because retireInbound erases from the map this loop walks. The pointers
    // stay valid, since retirement only moves ownership to m_zombies.
    std::vector<InboundRtpProcessor*> expired;
    bool more = false;
    for (const auto& entry : m_inbounds)
    {
        // Tested before looking at the next talker, so more can be set although no further one has
        // expired. The follow-up then finds nothing and queues no other.
        if (expired.size() == kMaxRetirementsPerStep)
        {
            // The rest waits for a task of its own, so that no single step holds the queue for long.
            more = true;
            break;
        }
        if (entry.second->canBeRemoved(now))
        {
            expired.push_back(entry.second.get());
        }
    }
    if (!expired.empty())
    {
        Log::d(TAG, "{%p} %s cleanup starting", static_cast<const void*>(this), m_config.name.c_str());
        bool retired = false;
        for (InboundRtpProcessor* processor : expired)
        {
            // The call stands on the left so that it runs for each talker; the other way round,
            // the first success would skip the rest.
            retired = retireInbound(processor) || retired;
        }
        if (retired)
        {
            afterRetirements();
        }
        Log::d(TAG, "{%p} %s cleanup ended", static_cast<const void*>(this), m_config.name.c_str());
    }
    // Also catches an event that afterRetirements has just held back, so the list is current at
    // the end of the check.
    if (m_talkersEventPending)
    {
        flushTalkersChanged();
    }
    if (more && !m_expiryFollowUpQueued)
    {
        m_expiryFollowUpQueued = true;
        submitHeld("checkForExpiredInbounds", [this] { checkForExpiredInbounds(); });
    }
    // Last, since it may release a reference. The timer has to outlive the last talker if an event
    // is still waiting.
    if (m_inbounds.empty() && !m_talkersEventPending)
    {
        cancelInboundCheckTimer();
    }
}

// ---------------------------------------------------------------------------------------------------
// The group-wide queue limit (process on "engineMainQ" reserves; any playing thread releases)

bool Group::reserveQueuedPacket()
{
    size_t queued = m_rxQueuedPackets.load();
    do
    {
        if (queued >= kMaxQueuedPackets)
        {
            m_rxQueueRefused = true;
            return false;
        }
    } while (!m_rxQueuedPackets.compare_exchange_weak(queued, queued + 1));
    return true;
}

void Group::releaseQueuedPacket()
{
    // The counter is unsigned: a release without a reservation at 0 would wrap to the largest
    // value, and every later packet would be refused.
    m_rxQueuedPackets.fetch_sub(1);
}

size_t Group::getReceiveHeldBytes() const
{
    size_t bytes = 0;
    // Retired talkers are included, since they can still hold memory until they are dropped.
    for (const auto* talkers : {&m_inbounds, &m_zombies})
    {
        for (const auto& entry : *talkers)
        {
            bytes += entry.second->getSnapshot().heldBytes;
        }
    }
    return bytes;
}

// ---------------------------------------------------------------------------------------------------
// Lifecycle hooks

void Group::unregisterInboundsFromOutput(AudioOutput* output)
{
    for (const auto& entry : m_inbounds)
    {
        InboundRtpProcessor* processor = entry.second.get();
        if (processor->isRegisteredAsSource())
        {
            processor->setRegisteredAsSource(false);
            if (output != nullptr)
            {
                output->unregisterSource(processor);
            }
        }
    }
}

void Group::registerInboundsWithOutput(AudioOutput* output)
{
    if (output == nullptr)
    {
        return;
    }
    for (const auto& entry : m_inbounds)
    {
        InboundRtpProcessor* processor = entry.second.get();
        // admitSource may have turned queueing off for talkers that arrived while there was no
        // output.
        processor->setQueueingEnabled(true);
        processor->setRegisteredAsSource(true);
        output->registerSource(processor);
    }
}

// Clears the receive state without retiring anyone, so neither an end of reception nor an empty
// talker list is reported to the host.
void Group::deleteInbounds()
{
    // Must come before the processors are destroyed, as the output holds plain pointers to them.
    unregisterInboundsFromOutput(m_output);
    m_lastInbound = nullptr;
    noteTalkersReleased(m_inbounds.size());
    m_inbounds.clear();
    // A time of 0 means all retired talkers, whatever their deadline.
    removeZombieInbounds(0);
    clearCachedDecoders();
    m_rxActive = false;
    m_lastRxTickMs = 0;
    m_highestRxPriority = 0;
    m_lastTalkersJson.clear();
    m_talkersEventPending = false;
    m_cnameCache.clear();
    m_probation.release();
    m_heldPacketCount = 0;
    m_ignoredSourceCount = 0;
    m_nextIgnoredSource = 0;
    // Nodes not already reported gone by the presence code are reported here, so none is lost silently.
    if (m_config.type == ConfigurationObjects::Group::gtPresence && m_engine != nullptr)
    {
        for (const auto& node : m_nodeTrackers)
        {
            m_engine->onGroupNodeUndiscovered(m_instanceNumber, m_config.id.c_str(), node.second.descriptor.c_str(),
                                              nullptr);
        }
    }
    m_nodeTrackers.clear();
}

// Expires nodes, cached names, decoders, the probation table and retired talkers. The time must
// not be 0, which removeZombieInbounds takes as an order to drop talkers before their deadline.
void Group::performReceiveHousekeeping(uint64_t now)
{
    m_housekeepingFollowUpQueued = false;
    bool more = false;
    if (m_config.type == ConfigurationObjects::Group::gtPresence && m_engine != nullptr)
    {
        size_t expiredNodes = 0;
        for (auto it = m_nodeTrackers.begin(); it != m_nodeTrackers.end();)
        {
            // The group's own node never expires.
            if (!it->second.self && it->second.expiry <= now)
            {
                if (expiredNodes == kMaxRemovalsPerStep)
                {
                    more = true;
                    break;
                }
                ++expiredNodes;
                // The subtraction wraps but the cast makes it readable: an expiry of 900 at time
                // 1000 logs -100.
                Log::w(TAG, "node '%s' has disappeared (diff=%lld)", it->first.c_str(),
                       static_cast<long long>(it->second.expiry - now));
                // Moved out before the erase because the event still needs the text. The entry is
                // gone before the host hears of it, so the host's handler can't find a
                // half-removed node.
                const std::string descriptor = std::move(it->second.descriptor);
                it = m_nodeTrackers.erase(it);
                m_engine->onGroupNodeUndiscovered(m_instanceNumber, m_config.id.c_str(), descriptor.c_str(), nullptr);
            }
            else
            {
                ++it;
            }
        }
    }
    if (m_config.type == ConfigurationObjects::Group::gtAudio)
    {
        const uint64_t timeout = nonNegative(m_config.rtpProfile.rtcpPresenceTimeoutMs);
        for (auto it = m_cnameCache.begin(); it != m_cnameCache.end();)
        {
            // A follow-up runs with the older time, so lastSeen may lie ahead of now. Without the
            // first test the unsigned difference would wrap and expire a name that was just
            // refreshed.
            if (now >= it->second.lastSeen && now - it->second.lastSeen >= timeout)
            {
                if (InboundRtpProcessor* processor = findInbound(it->first))
                {
                    // The active talker must not go on using a name whose cache entry is about to
                    // disappear.
                    processor->setCachedAlias(nullptr);
                }
                it = m_cnameCache.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }
    removeStaleCachedDecoders(now);
    if (now >= m_lastProbationUseMs && now - m_lastProbationUseMs >= kProbationIdleReleaseMs)
    {
        // A flood's table is given back once it is over; sources then still on probation count as failed.
        m_probation.release();
    }
    // The removal stands on the left so that it runs even if nodes have already set more.
    more = removeZombieInbounds(now, kMaxRemovalsPerStep) || more;
    if (more && !m_housekeepingFollowUpQueued && m_executor != nullptr)
    {
        m_housekeepingFollowUpQueued = true;
        // The same time is passed on, so the follow-ups work off only what was due at the start
        // and come to an end.
        submitHeld("performReceiveHousekeeping", [this, now] { performReceiveHousekeeping(now); });
    }
}
