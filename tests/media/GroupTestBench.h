#pragma once

#include "config/EventDetails.h"
#include "config/Group.h"
#include "engine/Engine.h"
#include "engine/EngineTestPolicy.h"
#include "engine/RecordingSubscribers.h"
#include "media/Group.h"
#include "net/NetTestSupport.h"
#include "support/Patience.h"
#include "support/ScratchDirectory.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// An initialised, unstarted engine with a recording group subscriber and groups configured as the
// engine would configure them, registered through the engine's test accessor. Usable inside a forked
// child (nothing here asserts).
class GroupBench
{
public:
    static constexpr const char* kNodeId = "{0f8c4a6e-1b2d-4e5f-8a9b-0c1d2e3f4a5b}";

    explicit GroupBench(const nlohmann::json& policyPatch = nlohmann::json::object())
    {
        engine.performInitialization();
        engine.setGroupNotificationSubscriber(&events);
        engine.setUserIdentity(
            (std::string(R"({"nodeId":")") + kNodeId + R"(","userId":"u@x","displayName":"Dee"})").c_str());
        setPolicy(policyPatch);
    }
    ~GroupBench()
    {
        engine.stop();
        engine.performCleanup();
    }
    GroupBench(const GroupBench&) = delete;
    GroupBench& operator=(const GroupBench&) = delete;

    void setPolicy(const nlohmann::json& patch)
    {
        nlohmann::json policy = testEnginePolicy(scratch.path());
        policy.merge_patch(patch);
        engine.setPolicy(policy.dump().c_str());
    }

    // A raw group (type 3) on 127.0.0.1 with the given id; callers patch what they test.
    static nlohmann::json rawGroup(const std::string& id, int rxPort, int txPort)
    {
        return nlohmann::json{{"type", 3},
                              {"id", id},
                              {"interfaceName", "lo"},
                              {"name", "name of " + id},
                              {"rx", {{"address", "127.0.0.1"}, {"port", rxPort}}},
                              {"tx", {{"address", "127.0.0.1"}, {"port", txPort}}},
                              {"timeline", {{"enabled", false}}}};
    }

    // A raw group on a free 127.0.0.1 port, sending to that same port.
    static nlohmann::json loopbackGroup(const std::string& id)
    {
        const int port = reserveLoopbackPort(AF_INET);
        return rawGroup(id, port, port);
    }
    // An audio group (G.711 out, no audio devices) on a free 127.0.0.1 port.
    static nlohmann::json loopbackAudioGroup(const std::string& id)
    {
        nlohmann::json g = loopbackGroup(id);
        g["type"] = 1;
        g["audio"] = {{"enabled", false}};
        g["txAudio"] = {{"encoder", 1}};
        return g;
    }

    // Configures a new group on "engineMainQ" and registers it; null (with the status) when refused.
    // adjust changes the parsed configuration as the engine would (its encoder key, say).
    Group* add(const nlohmann::json& document,
               ConfigurationObjects::GroupCreationDetail::CreationStatus_t* status = nullptr,
               const std::function<void(ConfigurationObjects::Group&)>& adjust = {})
    {
        ConfigurationObjects::Group configuration;
        if (!configuration.deserialize(document.dump().c_str()))
        {
            return nullptr;
        }
        if (adjust)
        {
            adjust(configuration);
        }
        auto* group = new Group();
        group->__add_a_reference();
        group->setEngine(&engine);
        group->setTaskExecutor(engine.getTaskExecutor());
        group->setKey(configuration.id);
        bool configured = false;
        ConfigurationObjects::GroupCreationDetail::CreationStatus_t result{};
        run([&] { configured = group->configure(&configuration, &result); });
        if (status != nullptr)
        {
            *status = result;
        }
        if (configured)
        {
            engine.testRegisterGroup(group);
        }
        // Released on "engineMainQ", where a group ends.
        run([group] { group->__release_a_reference(); });
        return configured ? group : nullptr;
    }

    // Runs the function on "engineMainQ" and waits for it.
    void run(const std::function<void()>& function)
    {
        engine.getTaskExecutor()->submitAndWait("test", function);
    }
    void drain()
    {
        run([] {});
    }

    // The names of the events of one group, in order.
    std::vector<std::string> namesFor(const std::string& id) const
    {
        std::vector<std::string> names;
        for (const RecordedEvent& event : events.events())
        {
            if (event.id == id)
            {
                names.push_back(event.name);
            }
        }
        return names;
    }
    std::vector<RecordedEvent> eventsFor(const std::string& id) const
    {
        std::vector<RecordedEvent> out;
        for (const RecordedEvent& event : events.events())
        {
            if (event.id == id)
            {
                out.push_back(event);
            }
        }
        return out;
    }
    bool awaitEvents(const std::string& id, size_t count)
    {
        return patiently([&] { return namesFor(id).size() >= count; });
    }

    ScratchDirectory scratch;
    RecordingGroupSubscriber events;
    Engine engine;
};

// The inner object of a wrapped connection detail.
inline nlohmann::json connectionDetailOf(const RecordedEvent& event)
{
    const nlohmann::json wrapped = nlohmann::json::parse(event.detail, nullptr, false);
    if (!wrapped.is_object() || !wrapped.contains("groupConnectionDetail"))
    {
        return nlohmann::json();
    }
    return wrapped["groupConnectionDetail"];
}
