// What groups ask of the engine: their datagram connections, the use counts of shared relay links,
// advertising and the presence item of a group.
#include "engine/Engine.h"

#include "media/Group.h"
#include "net/UdpSocketConnection.h"
#include "net/discovery/DiscoveryManager.h"
#include "net/relay/Leaf.h"
#include "runtime/ILogger.h"
#include "timeline/TimelineManager.h"

#include <string>

namespace {
// Serves the requests groups make of the engine. Sockets and leaf join counts are handled directly
// in the call, while advertising and presence updates are queued with copied strings and look the
// group up when they run. A leaf starts with its first join and gets a linger deadline after its
// last. Its joinCount is separate from the configured uses that decide when it is deleted.
constexpr const char* TAG = "Engine";
// Five seconds between the last leave and the deadline.
constexpr uint64_t kLeafLingerMs = 5000;

std::string textOf(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}
} // namespace

IDatagramSocketConnection*
Engine::createDirectDatagramSocketConnection(const char* transportId, const char* name,
                                             IDatagramSocketConnection::PacketType_t packetType,
                                             IPacketReceiver* receiver, uint64_t context)
{
    // Only an empty or null transport id gets a plain UDP socket; otherwise the result is null and
    // the caller must handle it. The caller returns the connection through
    // removeDirectDatagramSocketConnection().
    if (transportId == nullptr || transportId[0] == '\0')
    {
        return new UdpSocketConnection(name, packetType, receiver, context);
    }
    return nullptr;
}

void Engine::removeDirectDatagramSocketConnection(IDatagramSocketConnection* connection)
{
    if (connection != nullptr)
    {
        // Stopped before it is deleted; the pointer is invalid afterwards.
        connection->stop();
        delete connection;
    }
}

void Engine::connectLeaf(Leaf* leaf)
{
    if (leaf == nullptr)
    {
        return;
    }
    // Only the step from 0 to 1 starts the leaf. It also clears a pending deadline, so a rejoin
    // within the linger time cancels it.
    if (leaf->joinCount++ == 0)
    {
        leaf->lingerDeadlineMs = 0;
        leaf->start();
    }
}

void Engine::disconnectLeaf(Leaf* leaf)
{
    if (leaf == nullptr)
    {
        return;
    }
    // Going from 2 to 1 changes nothing else. From 1, or from an unmatched call at 0, the count is
    // set to 0 and the deadline to now plus 5000: at 20000 ms it becomes 25000. The leaf is not
    // stopped here.
    if (leaf->joinCount-- <= 1)
    {
        leaf->joinCount = 0;
        leaf->lingerDeadlineMs = nowMs() + kLeafLingerMs;
    }
}

void Engine::advertiseGroup(const char* groupId, int type, const char* rxAddress, int rxPort, const char* txAddress,
                            int txPort)
{
    Log::d(TAG, "{%p} advertiseGroup %s", static_cast<void*>(this), groupId != nullptr ? groupId : "");
    submit("advertiseGroup",
           [this, id = textOf(groupId), type, rx = textOf(rxAddress), rxPort, tx = textOf(txAddress), txPort] {
               // The group may have been deleted while the task waited.
               if (getGroup(id) != nullptr && m_discoveryManager != nullptr)
               {
                   m_discoveryManager->advertiseGroup(id.c_str(), type, rx.c_str(), rxPort, tx.c_str(), txPort);
               }
           });
}

void Engine::unadvertiseGroup(const char* groupId)
{
    Log::d(TAG, "{%p} unadvertiseGroup %s", static_cast<void*>(this), groupId != nullptr ? groupId : "");
    submit("unadvertiseGroup", [this, id = textOf(groupId)] {
        // No registry check here, so a group already deleted can still be withdrawn.
        if (m_discoveryManager != nullptr)
        {
            m_discoveryManager->unadvertiseGroup(id.c_str());
        }
    });
}

ConfigurationObjects::PresenceDescriptorGroupItem Engine::buildPresenceItem(const Group& group)
{
    ConfigurationObjects::PresenceDescriptorGroupItem item;
    item.groupId = group.getId();
    // The status is a set of bits: joined adds 1, connected 2 and, for audio groups, either
    // direction muted 4. Joined, connected and muted gives 7.
    if (group.isJoined())
    {
        item.status |= 0x01;
    }
    if (group.isConnected())
    {
        item.status |= 0x02;
    }
    if (group.getType() == ConfigurationObjects::Group::gtAudio)
    {
        if (group.isRxMuted() || group.isTxMuted())
        {
            item.status |= 0x04;
        }
        item.alias = group.getConfiguration().alias;
    }
    return item;
}

void Engine::updatePresenceForGroup(const char* groupId)
{
    submit("updatePresenceForGroup", [this, id = textOf(groupId)] {
        const Group* group = getGroup(id);
        if (group == nullptr)
        {
            return;
        }
        // Built when the task runs, so it shows the group's state then, not at the time of the
        // call.
        const ConfigurationObjects::PresenceDescriptorGroupItem item = buildPresenceItem(*group);
        for (const auto& entry : m_groups)
        {
            Group* presence = entry.second;
            if (presence->getType() == ConfigurationObjects::Group::gtPresence &&
                group->hasPresenceGroupAffinity(presence->getId().c_str()))
            {
                presence->addGroupPresence(&item);
            }
        }
    });
}

Timeline* Engine::allocateTimeline(const char* groupId, const char* groupName)
{
    // Null without a timeline manager.
    return m_timelineManager ? m_timelineManager->allocateTimeline(groupId, groupName) : nullptr;
}
