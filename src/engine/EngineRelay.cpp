// The engine's side of relay links and of presence descriptors: link events turned into host events,
// the host's own presence descriptor handed to presence groups, and the presence refresh after a
// presence group connects.
#include "engine/Engine.h"

#include "config/EventDetails.h"
#include "config/PresenceDescriptor.h"
#include "media/Group.h"
#include "net/relay/Leaf.h"
#include "runtime/ILogger.h"

#include <string>
#include <vector>

namespace {
// Carries relay link callbacks and presence work over to tasks queued through submit(). The link
// callbacks all go through raiseLeafEvent(), which copies what it needs from the Leaf on the
// calling thread, so that the task can report to the junction subscriber without touching the link
// again. The presence methods copy their texts in the same way and look at m_groups only inside
// the task.
const char* const TAG = "Engine";

// Reads the link directly, so it needs a non-null leaf. pauseMs is 0 for events other than a
// pausing one.
std::string leafDetail(Leaf* leaf, uint64_t pauseMs)
{
    ConfigurationObjects::JunctionConnectionDetail detail;
    detail.internalId = leaf->getLeafId();
    detail.host = leaf->getHost();
    detail.port = leaf->getPort();
    detail.msToNextConnectionAttempt = pauseMs;
    return detail.serializeWrapped(-1);
}

std::string textOrEmpty(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}
} // namespace

void Engine::raiseLeafEvent(LeafEvent event, Leaf* leaf, uint64_t pauseMs, uint32_t ms, uint32_t rating)
{
    // Indexed by the value of the event, so the order must follow the enumerators of LeafEvent. A
    // new event needs a name here and a case in the switch below.
    static const char* const kNames[] = {"onLeafConnecting", "onLeafPausingConnectionAttempt", "onLeafConnected",
                                         "onLeafDisconnected", "onLeafRoundtripReport"};
    const char* name = kNames[static_cast<int>(event)];
    Log::d(TAG, "{%p} %s %p", static_cast<void*>(this), name, static_cast<void*>(leaf));
    // The log line above prints only the pointer and so copes with null; everything after this
    // reads from the link.
    if (leaf == nullptr)
    {
        return;
    }
    // The captures for host and detail are evaluated here, before the task is queued. The detail
    // therefore shows the link as it was at the event, even if the link has changed or gone by the
    // time the task runs.
    submit(name, [this, event, ms, rating, host = leaf->getHost(), detail = leafDetail(leaf, pauseMs)] {
        // Read when the task runs, not when the event was raised: a subscriber set or removed in
        // between is the one that counts.
        IJunctionNotifications* subscriber = m_junctionSubscriber;
        if (subscriber == nullptr)
        {
            return;
        }
        switch (event)
        {
        case LeafEvent::connecting:
            subscriber->onJwLeafConnecting(host.c_str(), detail.c_str());
            break;
        case LeafEvent::pausing:
            subscriber->onJwLeafPausingConnectionAttempt(host.c_str(), detail.c_str());
            break;
        case LeafEvent::connected:
            subscriber->onJwLeafConnected(host.c_str(), detail.c_str());
            break;
        case LeafEvent::disconnected:
            subscriber->onJwLeafDisconnected(host.c_str(), detail.c_str());
            break;
        case LeafEvent::roundtrip:
            subscriber->onJwLeafRoundtripReport(host.c_str(), ms, rating, detail.c_str());
            break;
        }
    });
}

void Engine::onLeafConnecting(Leaf* leaf, void*)
{
    raiseLeafEvent(LeafEvent::connecting, leaf, 0, 0, 0);
}

void Engine::onLeafPausingConnectionAttempt(Leaf* leaf, void*, uint64_t ms)
{
    raiseLeafEvent(LeafEvent::pausing, leaf, ms, 0, 0);
}

void Engine::onLeafConnected(Leaf* leaf, void*)
{
    raiseLeafEvent(LeafEvent::connected, leaf, 0, 0, 0);
}

void Engine::onLeafDisconnected(Leaf* leaf, void*)
{
    raiseLeafEvent(LeafEvent::disconnected, leaf, 0, 0, 0);
}

void Engine::onLeafRoundtripReport(Leaf* leaf, void*, uint32_t ms, uint32_t rating)
{
    raiseLeafEvent(LeafEvent::roundtrip, leaf, 0, ms, rating);
}

bool Engine::updatePresenceDescriptor(const char* groupId, const char* descriptorJson, bool forceBeacon)
{
    // The result comes from submit() alone. A descriptor that cannot be parsed shows up only as a
    // log line in the task, and no group is updated.
    return submit("updatePresenceDescriptor",
                  [this, forceBeacon, id = textOrEmpty(groupId), json = textOrEmpty(descriptorJson)] {
                      ConfigurationObjects::PresenceDescriptor descriptor;
                      if (!descriptor.deserialize(json.c_str()))
                      {
                          Log::d(TAG, "updatePresenceDescriptor exception detected");
                          return;
                      }
                      for (const auto& entry : m_groups)
                      {
                          Group* group = entry.second;
                          if (group->getType() != ConfigurationObjects::Group::gtPresence)
                          {
                              continue;
                          }
                          // A null or empty groupId addresses every presence group. With "p1" only
                          // that group is updated, and nothing happens if "p1" is of another type,
                          // as the check above has already skipped it.
                          if (id.empty() || id == entry.first)
                          {
                              Log::d(TAG, "updatePresenceDescriptor for %s%s", entry.first.c_str(),
                                     forceBeacon ? " (announcing now)" : "");
                              group->updatePresenceDescriptor(&descriptor, forceBeacon);
                          }
                      }
                  });
}

void Engine::refreshPresenceAfterGroupConnected(const char* groupId, uint64_t instance)
{
    submit("onGroupConnected", [this, instance, id = textOrEmpty(groupId)] {
        // Looked up by id and instance together when the task runs; if no group comes back, the
        // refresh is dropped.
        Group* group = getRaisingGroup(id, instance);
        if (group == nullptr || group->getType() != ConfigurationObjects::Group::gtPresence)
        {
            return;
        }
        Log::d(TAG, "presence group %s connected - refreshing the presence of %zu groups", id.c_str(), m_groups.size());
        // Each call queues its own fold; the ids are copied first, as the registry may change meanwhile.
        std::vector<std::string> ids;
        ids.reserve(m_groups.size());
        for (const auto& entry : m_groups)
        {
            ids.push_back(entry.first);
        }
        // Covers every registered group, whatever its type, including the one that has just
        // connected.
        for (const std::string& other : ids)
        {
            updatePresenceForGroup(other.c_str());
        }
    });
}
