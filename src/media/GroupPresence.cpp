// The presence of this node in presence groups: its own descriptor, the announcement schedule and the
// presence datagram, the entries of the node's groups, and the own entry in the node table.
#include "media/Group.h"

#include "engine/Engine.h"
#include "media/BlobPacket.h"
#include "runtime/ILogger.h"
#include "security/Random.h"

#include <strings.h>

#include <ctime>
#include <limits>

namespace {
constexpr const char* TAG = "Group";
// Nodes per extra second of announcement spacing, so that large groups do not flood each other.
constexpr uint64_t kNodesPerExtraSecond = 50;
constexpr uint64_t kHastenWindowMs = 5000;

uint32_t wallClockSeconds()
{
    return static_cast<uint32_t>(std::time(nullptr));
}

// Seconds of configuration as ms; a negative count is 0 and a large one cannot overflow.
uint64_t secondsToMs(int32_t seconds)
{
    return seconds < 0 ? 0 : static_cast<uint64_t>(seconds) * 1000u;
}
} // namespace

void Group::setWallClock(std::function<uint32_t()> clock)
{
    m_wallClock = clock ? std::move(clock) : std::function<uint32_t()>(&wallClockSeconds);
}

size_t Group::foreignNodeCount() const
{
    const auto own = m_nodeTrackers.find(m_ownDescriptor.identity.nodeId);
    const bool hasOwn = own != m_nodeTrackers.end() && own->second.self;
    return m_nodeTrackers.size() - (hasOwn ? 1 : 0);
}

uint64_t Group::presenceSpacingMs() const
{
    return static_cast<uint64_t>(m_nodeTrackers.size() / kNodesPerExtraSecond) * 1000u;
}

// ---------------------------------------------------------------------------------------------------
// Announcements

void Group::sendPresenceAnnouncement()
{
    if (!isConnected() || m_config.presence.listenOnly || m_engine == nullptr)
    {
        return;
    }
    const uint64_t now = nowMs();
    m_nextPresenceAnnouncementMs =
        now + secondsToMs(m_config.presence.intervalSecs) + presenceSpacingMs() + Crypto::random16() % 1000u;
    m_lastPresenceAnnouncementMs = now;

    const uint32_t ts = m_wallClock ? m_wallClock() : wallClockSeconds();
    m_ownDescriptor.ts = ts;
    if (m_leaving)
    {
        m_ownDescriptor.nextUpdate = 0;
    }
    else
    {
        // Receivers keep the node for 1.5 times the announced spacing: the promise carries about 5% of slack
        // on top of the jitter. Saturated rather than wrapped, since a wrapped time reads as a departure.
        const uint64_t d = m_nextPresenceAnnouncementMs - now + 1000u;
        uint64_t y = d + d / 2;
        y += y / 20;
        const uint64_t next = static_cast<uint64_t>(ts) + y / 1000u;
        m_ownDescriptor.nextUpdate =
            static_cast<uint32_t>(std::min<uint64_t>(next, std::numeric_limits<uint32_t>::max()));
    }
    m_ownDescriptor.announceOnReceive = !m_firstPresenceAnnouncementSent;
    m_firstPresenceAnnouncementSent = true;

    const std::string text = m_ownDescriptor.serialize(-1);
    BlobPacket* packet = m_presenceFaultForTest == 1 ? nullptr : m_engine->allocateBlobPacket();
    if (packet == nullptr)
    {
        Log::f(TAG, "cannot allocate outbound presence packet");
        return;
    }
    // The text and its terminating zero byte.
    if (!packet->loadFrom(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1))
    {
        Log::e(TAG, "presence data load failure");
        packet->release();
        return;
    }
    if (m_encryptor != nullptr && (m_presenceFaultForTest == 2 || !packet->encrypt(m_encryptor.get(), &m_txScratch)))
    {
        Log::e(TAG, "encryption failure");
        packet->release();
        return;
    }
    _internal_sendToNetwork(packet, false, false);
    notifyAppOfPresenceChange();
}

void Group::setPresenceFaultForTest(int fault)
{
    m_presenceFaultForTest = fault;
}

void Group::clearPresenceAnnouncementTimes()
{
    m_lastPresenceAnnouncementMs = 0;
    m_nextPresenceAnnouncementMs = 0;
    m_firstPresenceAnnouncementSent = false;
}

void Group::announcePresenceIfDue(uint64_t now)
{
    if (m_config.type != ConfigurationObjects::Group::gtPresence || !m_joined || !isConnected() ||
        m_config.presence.listenOnly)
    {
        return;
    }
    if (now >= m_nextPresenceAnnouncementMs)
    {
        sendPresenceAnnouncement();
    }
}

// Brings the next announcement forward to within the hasten window, unless one went out or is due
// within the least spacing; announces at once when the new time comes before the next housekeeping run.
void Group::bringPresenceAnnouncementForward(uint64_t now)
{
    const uint64_t m = secondsToMs(m_config.presence.minIntervalSecs);
    const uint64_t sinceLast = now > m_lastPresenceAnnouncementMs ? now - m_lastPresenceAnnouncementMs : 0;
    const uint64_t untilNext = m_nextPresenceAnnouncementMs > now ? m_nextPresenceAnnouncementMs - now : 0;
    if (sinceLast <= m || untilNext <= m)
    {
        return;
    }
    const uint64_t candidate = now + Crypto::random64() % kHastenWindowMs + presenceSpacingMs();
    if (candidate >= m_nextPresenceAnnouncementMs)
    {
        return;
    }
    m_nextPresenceAnnouncementMs = candidate;
    if (m_engine != nullptr && candidate < m_engine->getNextHouseKeeperTs())
    {
        sendPresenceAnnouncement();
    }
}

void Group::hastenPresenceAnnouncement()
{
    bringPresenceAnnouncementForward(nowMs());
}

void Group::answerPresenceAnnounceRequest()
{
    const uint64_t now = nowMs();
    if (now >= m_nextPresenceAnnouncementMs)
    {
        Log::d(TAG, "node asked for us to announce ourselves, but we just sent one - ignoring");
        return;
    }
    bringPresenceAnnouncementForward(now);
}

// ---------------------------------------------------------------------------------------------------
// The own descriptor

void Group::addGroupPresence(const ConfigurationObjects::PresenceDescriptorGroupItem* item)
{
    if (item == nullptr)
    {
        return;
    }
    bool replaced = false;
    for (ConfigurationObjects::PresenceDescriptorGroupItem& entry : m_ownDescriptor.groupAliases)
    {
        if (entry.groupId == item->groupId)
        {
            entry = *item;
            replaced = true;
            break;
        }
    }
    if (!replaced)
    {
        m_ownDescriptor.groupAliases.push_back(*item);
    }
    hastenPresenceAnnouncement();
    notifyAppOfPresenceChange();
}

void Group::removeGroupPresence(const char* groupId)
{
    if (groupId == nullptr)
    {
        return;
    }
    auto& entries = m_ownDescriptor.groupAliases;
    for (auto it = entries.begin(); it != entries.end(); ++it)
    {
        if (it->groupId == groupId)
        {
            entries.erase(it);
            break;
        }
    }
    hastenPresenceAnnouncement();
    notifyAppOfPresenceChange();
}

bool Group::updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor* descriptor, bool announceNow)
{
    if (m_config.type != ConfigurationObjects::Group::gtPresence)
    {
        Log::e(TAG, "failed to update presence descriptor - not a presence group");
        return false;
    }
    if (m_config.presence.listenOnly || descriptor == nullptr)
    {
        return true;
    }
    // The node id is the engine's, and the schedule and group entries are this group's own.
    m_ownDescriptor.identity.userId = descriptor->identity.userId;
    m_ownDescriptor.identity.displayName = descriptor->identity.displayName;
    m_ownDescriptor.identity.avatar = descriptor->identity.avatar;
    m_ownDescriptor.comment = descriptor->comment;
    m_ownDescriptor.disposition = descriptor->disposition;
    m_ownDescriptor.location = descriptor->location;
    m_ownDescriptor.custom = descriptor->custom;
    m_ownDescriptor.connectivity = descriptor->connectivity;
    m_ownDescriptor.power = descriptor->power;
    if (announceNow)
    {
        sendPresenceAnnouncement();
    }
    return true;
}

void Group::notifyAppOfPresenceChange()
{
    if (m_engine == nullptr)
    {
        return;
    }
    m_ownDescriptor.self = true;
    const std::string text = m_ownDescriptor.serialize(-1);
    m_ownDescriptor.self = false;
    const std::string& nodeId = m_ownDescriptor.identity.nodeId;
    // The own entry is kept outside the table's bound on peers.
    auto found = m_nodeTrackers.find(nodeId);
    const bool isNew = found == m_nodeTrackers.end();
    if (isNew)
    {
        found = m_nodeTrackers.emplace(nodeId, _NodeTracker_t()).first;
    }
    found->second.self = true;
    found->second.descriptor = text;
    found->second.expiry = std::numeric_limits<uint64_t>::max();
    if (isNew)
    {
        m_engine->onGroupNodeDiscovered(m_instanceNumber, m_config.id.c_str(), text.c_str(), nullptr);
    }
    else
    {
        m_engine->onGroupNodeRediscovered(m_instanceNumber, m_config.id.c_str(), text.c_str(), nullptr);
    }
}

bool Group::hasPresenceGroupAffinity(const char* presenceGroupId) const
{
    if (m_config.presenceGroupAffinities.empty())
    {
        return true;
    }
    if (presenceGroupId == nullptr)
    {
        return false;
    }
    for (const std::string& affinity : m_config.presenceGroupAffinities)
    {
        if (::strcasecmp(affinity.c_str(), presenceGroupId) == 0)
        {
            return true;
        }
    }
    return false;
}
