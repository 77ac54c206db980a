// The presence of this node in presence groups: its own descriptor, the announcement schedule and the
// presence datagram, the entries of the node's groups, and the own entry in the node table.
#include "media/Group.h"

#include "runtime/ILogger.h"

#include <ctime>

namespace {
constexpr const char* TAG = "Group";

uint32_t wallClockSeconds()
{
    return static_cast<uint32_t>(std::time(nullptr));
}
} // namespace

void Group::setWallClock(std::function<uint32_t()> clock)
{
    m_wallClock = clock ? std::move(clock) : std::function<uint32_t()>(&wallClockSeconds);
}

bool Group::updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor*, bool)
{
    Log::e(TAG, "failed to update presence descriptor - not a presence group");
    return false;
}

void Group::addGroupPresence(const ConfigurationObjects::PresenceDescriptorGroupItem*)
{}

void Group::removeGroupPresence(const char*)
{}

void Group::hastenPresenceAnnouncement()
{}

void Group::notifyAppOfPresenceChange()
{}

bool Group::hasPresenceGroupAffinity(const char*) const
{
    return false;
}

void Group::announcePresenceIfDue(uint64_t)
{}

void Group::answerPresenceAnnounceRequest()
{}
